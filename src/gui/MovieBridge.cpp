/*
 * Translates between JSON and movie values and runs external calls on that basis. HandleCallText
 * parses the request and passes it to HandleCall, which builds the argument list and dispatches it
 * with this view as the receiver of the result. The result comes back through
 * SetExternalInterfaceRetVal into m_Result during the dispatch, so m_Result belongs to one call at
 * a time.
 */
#include "gui/MovieBridge.h"

#include "core/Debug.h"

namespace {

constexpr const char* kUndefinedMarker = "$undefined";

// An object with further members beside the marker stays an ordinary movie object; the marker's
// own value is not looked at.
bool IsUndefinedMarker(const nlohmann::json& value) {
  return value.is_object() && value.size() == 1 && value.contains(kUndefinedMarker);
}

nlohmann::json Failure(const char* pzError) { return nlohmann::json { { "ok", false }, { "error", pzError } }; }

}  // namespace

MovieValue_t MovieValueFromJson(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null: return MovieValue_t::Null();
    case nlohmann::json::value_t::boolean: return MovieValue_t::Boolean(value.get<bool>());
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    // Integers become doubles as well, so whole numbers beyond 2^53 may lose their last digits.
    case nlohmann::json::value_t::number_float: return MovieValue_t::Number(value.get<double>());
    case nlohmann::json::value_t::string: return MovieValue_t::Text(value.get<std::string>());
    case nlohmann::json::value_t::object:
      if (IsUndefinedMarker(value)) return {};
      // Composite values travel as JSON text. The replace handler matters because dump would
      // otherwise throw on invalid UTF-8.
      return MovieValue_t::Composite(MOVIEVALUE_Object,
                                     value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    case nlohmann::json::value_t::array:
      return MovieValue_t::Composite(MOVIEVALUE_Array,
                                     value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    default: return {};
  }
}

nlohmann::json MovieValueToJson(const MovieValue_t& value) {
  switch (value.GetKind()) {
    case MOVIEVALUE_Null: return nullptr;
    case MOVIEVALUE_Boolean: return value.GetBool();
    case MOVIEVALUE_Number: return value.GetNumber();
    case MOVIEVALUE_String: return value.GetText();
    case MOVIEVALUE_Object:
    case MOVIEVALUE_Array: {
      // Parses without exceptions; text that is not valid JSON becomes null.
      nlohmann::json parsed = nlohmann::json::parse(value.GetText(), nullptr, false);
      return parsed.is_discarded() ? nlohmann::json(nullptr) : parsed;
    }
    default: return nlohmann::json { { kUndefinedMarker, true } };
  }
}

nlohmann::json MovieArgumentsToJson(const std::vector<MovieValue_t>& args) {
  nlohmann::json array = nlohmann::json::array();
  for (const MovieValue_t& arg : args) array.push_back(MovieValueToJson(arg));
  return array;
}

nlohmann::json BridgeMovieView_c::HandleCall(const nlohmann::json& call) {
  if (!call.is_object()) return Failure("a call is a JSON object");
  auto itMethod = call.find("method");
  if (itMethod == call.end() || !itMethod->is_string()) return Failure("the call has no method name");
  std::vector<MovieValue_t> args;
  auto itClass = call.find("class");
  // The class takes the first slot even when it is missing, so the call's own arguments start at
  // index 1: class "Patcher" with args [5] gives "Patcher", 5.
  args.push_back(itClass == call.end() ? MovieValue_t() : MovieValueFromJson(*itClass));
  auto itArgs = call.find("args");
  if (itArgs != call.end()) {
    if (!itArgs->is_array()) return Failure("the call's arguments are not an array");
    for (const nlohmann::json& arg : *itArgs) args.push_back(MovieValueFromJson(arg));
  }
  // Keeps this view alive while the call runs (a call may close the movie).
  Ptr_c<MovieView_c> pSelf = Ptr_c<MovieView_c>::FromExisting(this);
  // Cleared first, so a call that sets no result cannot return that of an earlier one.
  m_Result = MovieValue_t();
  DispatchExternalCall(itMethod->get<std::string>(), args.data(), static_cast<uint32_t>(args.size()), this);
  nlohmann::json answer { { "ok", true } };
  if (!m_Result.IsUndefined()) answer["value"] = MovieValueToJson(m_Result);
  // The value is in the answer now; keeping it would hold its text until the next call.
  m_Result = MovieValue_t();
  return answer;
}

String BridgeMovieView_c::HandleCallText(std::string_view requestText) {
  // With exceptions off, malformed text gives a discarded value, which has to be caught before
  // HandleCall sees it.
  nlohmann::json call = nlohmann::json::parse(requestText, nullptr, false);
  nlohmann::json answer = call.is_discarded() ? Failure("the request is not JSON") : HandleCall(call);
  return answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
