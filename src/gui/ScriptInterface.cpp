/*
 * Keeps the script objects by class name, the current movie and the movie listeners in one
 * process-wide registry, and routes the movie's external calls through it. DispatchExternalCall
 * finds the object named by the first argument, then its callback, which converts the remaining
 * arguments with the MovieValueTo functions and sets the result on the movie. SetMovie has to run
 * before the Create and Get helpers can give anything but undefined. Nothing here locks, so
 * callers must stay on one thread.
 */
#include "gui/ScriptInterface.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include "core/Debug.h"

namespace {

constexpr const char* kCategory = "Scaleform";

// Objects and the movie are held by counted references. Listeners are raw pointers that the
// registry does not own, so a listener must be removed before it dies.
struct ScriptRegistry_s {
  std::map<String, Ptr_c<ObsoleteActionScriptClass>> m_Objects;
  Ptr_c<MovieView_c> m_pMovie;
  std::vector<MovieChangeListener_c*> m_Listeners;
};

ScriptRegistry_s& Registry() {
  static ScriptRegistry_s* s_pRegistry = new ScriptRegistry_s;  // lives until the process ends
  return *s_pRegistry;
}

// atoi of the text with 32-bit wrap-around instead of undefined overflow.
int32_t TextToInt(const String& text) {
  errno = 0;
  long long nValue = std::strtoll(text.c_str(), nullptr, 10);
  // Keeps the low 32 bits: "4294967297" gives 1. Text beyond 64 bits is clamped by strtoll first,
  // so a huge positive number gives -1 and a huge negative one 0. Text without leading digits
  // gives 0.
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<unsigned long long>(nValue)));
}

// Truncation toward 0 with the 32-bit wrap-around of an integer conversion; values no integer
// holds (NaN, infinities, beyond 64 bits) saturate instead of being undefined.
int32_t NumberToInt(double fValue) {
  if (std::isnan(fValue)) return 0;
  fValue = std::trunc(fValue);
  int64_t nValue;
  // As a double this constant rounds up to 2^63, so >= catches the first value the cast below
  // could not hold.
  if (fValue >= 9223372036854775807.0) {
    nValue = INT64_MAX;
  } else if (fValue <= -9223372036854775808.0) {
    nValue = INT64_MIN;
  } else {
    nValue = static_cast<int64_t>(fValue);
  }
  // 4294967298.7 gives 2. The saturated ends are cut down as well: +infinity becomes -1 and
  // -infinity becomes 0.
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(nValue)));
}

// Text for log lines only; it differs from MovieValueToString, which gives "1" for true and leaves
// strings unquoted.
String ArgumentText(const MovieValue_t& value) {
  switch (value.GetKind()) {
    case MOVIEVALUE_Undefined: return "undefined";
    case MOVIEVALUE_Null: return "NULL";
    case MOVIEVALUE_Boolean: return value.GetBool() ? "true" : "false";
    case MOVIEVALUE_Number: return StringPrintf("%f", value.GetNumber());
    case MOVIEVALUE_String: return "\"" + value.GetText() + "\"";
    default: return StringPrintf("unknown type: %d", static_cast<int>(value.GetKind()));
  }
}

}  // namespace

// ---- conversions -------------------------------------------------------------------------------

int32_t MovieValueToInt(const MovieValue_t& value) {
  switch (value.GetKind()) {
    case MOVIEVALUE_Boolean: return value.GetBool() ? 1 : 0;
    case MOVIEVALUE_Number: return NumberToInt(value.GetNumber());
    case MOVIEVALUE_String: return TextToInt(value.GetText());
    default: return 0;
  }
}

// The detour through int32_t loses nothing: 3000000000 wraps to -1294967296 and the cast brings it
// back. -1 becomes 4294967295.
uint32_t MovieValueToUnsigned(const MovieValue_t& value) { return static_cast<uint32_t>(MovieValueToInt(value)); }

// Numbers are compared untruncated, so 0.5 is true although MovieValueToInt gives 0. Strings count
// by their leading integer, so "1" is true but the text "true" is false.
bool MovieValueToBool(const MovieValue_t& value) {
  switch (value.GetKind()) {
    case MOVIEVALUE_Boolean: return value.GetBool();
    case MOVIEVALUE_Number: return value.GetNumber() != 0.0;
    case MOVIEVALUE_String: return TextToInt(value.GetText()) != 0;
    default: return false;
  }
}

String MovieValueToString(const MovieValue_t& value) {
  switch (value.GetKind()) {
    case MOVIEVALUE_Boolean: return value.GetBool() ? "1" : "0";
    case MOVIEVALUE_Number: return StringPrintf("%f", value.GetNumber());
    case MOVIEVALUE_String: return value.GetText();
    default: return {};
  }
}

// ---- helpers -----------------------------------------------------------------------------------

MovieValue_t CreateMovieString(const String& text) {
  // Callbacks returning String come through here, so their result depends on the current movie and
  // not just on the view passed to the dispatch.
  if (!Registry().m_pMovie) {
    dbPrint(DBLEVEL_Error, kCategory,
            "ActionScriptClass::CreateString. No SFMovieWrapper pointer create variable in.\n");
    return {};
  }
  return MovieValue_t::Text(text);
}

MovieValue_t GetMovieVariable(const String& name) {
  MovieView_c* pMovie = Registry().m_pMovie.Get();
  if (!pMovie) {
    dbPrint(DBLEVEL_Error, kCategory,
            "ActionScriptClass::GetVariable. No SFMovieWrapper pointer to get variable :\"%s\".\n", name.c_str());
    return {};
  }
  MovieValue_t value;
  (void)pMovie->GetVariable(name, value);
  return value;
}

MovieValue_t CreateMovieObject() {
  MovieView_c* pMovie = Registry().m_pMovie.Get();
  if (!pMovie) {
    dbPrint(DBLEVEL_Error, kCategory, "ActionScriptClass::CreateObject(): Framework clip not loaded.\n");
    return {};
  }
  return pMovie->CreateObject();
}

// ---- registry ----------------------------------------------------------------------------------

void RegisterScriptObject(const String& className, Ptr_c<ObsoleteActionScriptClass> pObject) {
  // An existing entry is replaced, and its old object is released only after the new one is in
  // place. An empty pObject leaves an entry that the dispatch reports as not registered.
  Registry().m_Objects[className] = std::move(pObject);
}

void UnregisterScriptObject(const String& className) {
  Ptr_c<ObsoleteActionScriptClass> pObject;  // released after the entry is gone
  auto it = Registry().m_Objects.find(className);
  if (it == Registry().m_Objects.end()) return;
  // Moving the pointer out means erase destroys no script object; a destructor that calls back
  // into the registry then finds the map intact.
  pObject = std::move(it->second);
  Registry().m_Objects.erase(it);
}

Ptr_c<ObsoleteActionScriptClass> FindScriptObject(const String& className) {
  auto it = Registry().m_Objects.find(className);
  return it == Registry().m_Objects.end() ? Ptr_c<ObsoleteActionScriptClass>() : it->second;
}

// Empties only the object map; the current movie and the listeners stay.
void ClearScriptRegistry() {
  std::map<String, Ptr_c<ObsoleteActionScriptClass>> objects;
  objects.swap(Registry().m_Objects);  // objects die after the registry is empty
}

// Duplicates are not filtered: a listener added twice is told twice, and one removal drops both
// entries.
void AddMovieChangeListener(MovieChangeListener_c* pListener) { Registry().m_Listeners.push_back(pListener); }

void RemoveMovieChangeListener(MovieChangeListener_c* pListener) {
  auto& listeners = Registry().m_Listeners;
  listeners.erase(std::remove(listeners.begin(), listeners.end(), pListener), listeners.end());
}

// Setting the movie that is already current does nothing. Otherwise the order is: removal notice,
// switch, install notice, one zero-length advance, installed notice. Passing null stops after the
// switch.
void SetMovie(MovieView_c* pMovie) {
  ScriptRegistry_s& registry = Registry();
  if (registry.m_pMovie.Get() == pMovie) return;
  // A copy, so listeners may add or remove entries from inside a notification. One removed midway
  // is still called in this round and must stay alive until it ends.
  std::vector<MovieChangeListener_c*> listeners = registry.m_Listeners;
  // Runs while the old movie is still current, and also when there was none before.
  for (MovieChangeListener_c* pListener : listeners) pListener->OnMovieRemoved();
  // FromExisting expects a movie that already has an owner; one never adopted would keep its
  // construction count and not be deleted by the later release.
  registry.m_pMovie = pMovie ? Ptr_c<MovieView_c>::FromExisting(pMovie) : Ptr_c<MovieView_c>();
  if (!pMovie) return;
  for (MovieChangeListener_c* pListener : listeners) pListener->OnMovieInstall(pMovie);
  pMovie->Advance(0.0f, 0);
  for (MovieChangeListener_c* pListener : listeners) pListener->OnMovieInstalled();
}

// A borrowed pointer: a later SetMovie may drop the last reference to it.
MovieView_c* GetMovie() { return Registry().m_pMovie.Get(); }

// ---- dispatch ----------------------------------------------------------------------------------

String DescribeExternalCall(const String* pMethod, const MovieValue_t* pArgs, uint32_t nCount) {
  // Method "Start" with arguments "Patcher", 3 and "x" gives: Patcher.Start( 3.000000 ,"x" )
  // followed by a space. With nCount 0, pArgs is not read.
  String description = (nCount > 0 && pArgs[0].IsString()) ? pArgs[0].GetText() : String("undefined");
  description += ".";
  description += pMethod ? *pMethod : String("undefined");
  description += "(";
  for (uint32_t i = 1; i < nCount; ++i) {
    description += (i == 1) ? " " : ",";
    description += ArgumentText(pArgs[i]);
    description += " ";
  }
  description += ") ";
  return description;
}

void DispatchExternalCall(const String& method, const MovieValue_t* pArgs, uint32_t nCount, MovieView_c* pMovie) {
  // Has to come first: the code below reads pArgs[0] and computes nCount - 1, which would wrap
  // around at 0.
  if (nCount == 0) {
    dbPrint(DBLEVEL_Error, kCategory, "ActionScriptClass::DispatchCall. Zero arguments passed. Function: %s\n",
            DescribeExternalCall(&method, pArgs, nCount).c_str());
    return;
  }
  if (!pArgs[0].IsString()) {
    dbPrint(DBLEVEL_Error, kCategory,
            "ActionScriptClass::DispatchCall. First param is not a string classname! Funtion: %s\n",
            DescribeExternalCall(&method, pArgs, nCount).c_str());
    return;
  }
  const String& className = pArgs[0].GetText();
  // Held for the call: the function may release the object's last other reference.
  Ptr_c<ObsoleteActionScriptClass> pObject = FindScriptObject(className);
  if (!pObject) {
    dbPrint(DBLEVEL_Error, kCategory, "ActionScriptClass::DispatchCall. Class %s not registered! Function: %s\n",
            className.c_str(), DescribeExternalCall(&method, pArgs, nCount).c_str());
    return;
  }
  // Asked beforehand so that the description is not built for each call when this level is off.
  if (_dbShouldOutput(DBLEVEL_Detail1, kCategory)) {
    dbPrint(DBLEVEL_Detail1, kCategory, "ActionScriptClass::DispatchCall. Funtion: %s\n",
            DescribeExternalCall(&method, pArgs, nCount).c_str());
  }
  // A counted copy, so the callback survives if the called function replaces its own table entry.
  Ptr_c<SFCallbackBase> pCallback = pObject->GetInterface()->Find(method);
  if (!pCallback) {
    dbPrint(DBLEVEL_Error, kCategory, "SFActionScriptInterface::Callback. Method not found in class! Funtion:%s\n",
            DescribeExternalCall(&method, pArgs, nCount).c_str());
    return;
  }
  // Only too few arguments are refused. With nCount 4 and a callback taking 2, the third function
  // argument is ignored.
  if (nCount - 1 < pCallback->GetArgCount()) {
    dbPrint(DBLEVEL_Error, kCategory,
            "SFActionScriptInterface::Callback. Method found in class, but the number of arguments did not match! "
            "Wanted %u args. Function:%s\n",
            pCallback->GetArgCount(), DescribeExternalCall(&method, pArgs, nCount).c_str());
    return;
  }
  // A callback whose function is gone throws; the exception must not cross into the movie
  // runtime's event loop, so it ends here with a log line and an undefined result.
  try {
    // Skips the class name, so the function's first parameter comes from pArgs[1].
    pCallback->Invoke(pMovie, pArgs + 1, nCount - 1);
  } catch (const std::runtime_error& error) {
    dbPrint(DBLEVEL_Error, kCategory, "ActionScriptClass::DispatchCall. %s. Function: %s\n", error.what(),
            DescribeExternalCall(&method, pArgs, nCount).c_str());
  }
}
