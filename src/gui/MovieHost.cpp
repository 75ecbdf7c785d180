/*
 * Hosts the HTML movie: finds its file, connects it with the ASPatcher script object, sends
 * signals to the page and answers the page's calls. Signals enter through Invoke and wait in
 * m_Queued until the page calls Ready; from then on they go to DeliverSignal at once. m_LastState
 * keeps the last arguments of each state signal so that a reloaded page can be brought up to date.
 * Create makes the host the current movie, and Release undoes this and drops the references to it.
 */
#include "gui/MovieHost.h"

#include <cctype>
#include <cstdlib>

#include "config/DistributedValue.h"
#include "core/Debug.h"
#include "core/FileSystem.h"
#include "core/IOFile.h"
#include "gui/ASPatcher.h"
#include "gui/PatcherTranslator.h"
#include "gui/ScaleformURLBuilder.h"
#include "platform/Environment.h"
#include "text/TextDatabase.h"

namespace {

constexpr const char* kCategory = "Scaleform";
constexpr const char* kSignalPrefix = "_global.com.PatcherInterface.Patcher.";
constexpr const char* kProgressSignal = "_global.com.PatcherInterface.Patcher.SignalProgressChanged.Emit";
constexpr size_t kMaxMovieHead = 64 * 1024;  // the meta tag sits in the head
constexpr int32_t kMaxMovieSide = 8192;

// The signals whose last value is the movie's state (replayed to a reloaded page).
bool IsStateSignal(const std::string& method) {
  static const char* const kStateSignals[] = {
    "SignalStatusTextChanged", "SignalProgressChanged",     "SignalPatchNotesDownloaded", "SignalRDBStatusChanged",
    "SignalEULADownloaded",    "SignalDownloadSizeChanged", "SignalPatchingDone",
  };
  for (const char* pzSignal : kStateSignals) {
    // Compares the full path, for example the prefix, then "SignalPatchingDone", then ".Emit".
    if (method == std::string(kSignalPrefix) + pzSignal + ".Emit") return true;
  }
  return false;
}

// The cast is needed because isalnum is undefined for negative char values, which bytes of
// non-ASCII text can be.
bool IsIdentifierChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$'; }

nlohmann::json Failure(const std::string& error) { return nlohmann::json { { "ok", false }, { "error", error } }; }

nlohmann::json SizeValue(int32_t nWidth, int32_t nHeight) {
  return nlohmann::json { { "width", nWidth }, { "height", nHeight } };
}

}  // namespace

// Sets the default size first and replaces it only after every check has passed, so the caller has
// a usable size even when this returns false.
bool ReadMovieSize(const String& path, int32_t& nWidth, int32_t& nHeight) {
  nWidth = MOVIEHOST_DefaultWidth;
  nHeight = MOVIEHOST_DefaultHeight;
  IOFile file;
  if (!file.Open(IOFILEFLAG_Read | IOFILEFLAG_ExplicitPath, path.c_str())) return false;
  std::string head(kMaxMovieHead, '\0');
  uint64_t nRead = file.Read(head.data(), head.size());
  (void)file.Close();
  // Drops the unread rest of the buffer, which would otherwise be searched as zero bytes.
  head.resize(static_cast<size_t>(nRead));
  size_t nName = head.find("name=\"ashkarra-movie-size\"");
  if (nName == std::string::npos) return false;
  // Widens the match to the whole tag, so content may stand before or after name.
  size_t nTagStart = head.rfind('<', nName);
  size_t nTagEnd = head.find('>', nName);
  if (nTagStart == std::string::npos || nTagEnd == std::string::npos) return false;
  std::string tag = head.substr(nTagStart, nTagEnd - nTagStart);
  size_t nContent = tag.find("content=\"");
  if (nContent == std::string::npos) return false;
  // 9 is the length of content=" including the quote. From content="1024x768" the two strtol calls
  // read 1024 and 768.
  const char* pzValue = tag.c_str() + nContent + 9;
  char* pzEnd = nullptr;
  long nW = std::strtol(pzValue, &pzEnd, 10);
  if (pzEnd == pzValue || *pzEnd != 'x') return false;
  const char* pzHeight = pzEnd + 1;
  long nH = std::strtol(pzHeight, &pzEnd, 10);
  // The closing quote must follow directly, so "800x600px" is refused.
  if (pzEnd == pzHeight || *pzEnd != '"') return false;
  if (nW < 1 || nH < 1 || nW > kMaxMovieSide || nH > kMaxMovieSide) return false;
  nWidth = static_cast<int32_t>(nW);
  nHeight = static_cast<int32_t>(nH);
  return true;
}

// Builds the call as script text: "a.b.Emit" with [1, "x"] gives a.b.Emit(1, "x"). Each argument
// is written as a JSON literal, so quotes inside a text stay escaped and cannot end it early. An
// empty result means that the name was refused.
std::string BuildSignalScript(const std::string& method, const nlohmann::json& args) {
  // Refusing a dot at the end also keeps method[i + 1] below within the name.
  if (method.empty() || method.front() == '.' || method.back() == '.') return {};
  for (size_t i = 0; i < method.size(); ++i) {
    if (method[i] == '.') {
      if (method[i + 1] == '.') return {};
    } else if (!IsIdentifierChar(method[i])) {
      return {};
    }
  }
  std::string script = method + "(";
  // Arguments that are not an array are dropped, which gives a call with empty parentheses.
  if (args.is_array()) {
    bool bFirst = true;
    for (const nlohmann::json& arg : args) {
      if (!bFirst) script += ", ";
      bFirst = false;
      // ASCII only: U+2028 and U+2029 are line ends in older script engines.
      script += arg.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
    }
  }
  script += ")";
  return script;
}

MovieHost_c::MovieHost_c() = default;

MovieHost_c::~MovieHost_c() {
  // Only reached without the references Create hands out (the current movie, ASPatcher's view),
  // so nothing here may take a reference to this host.
  if (m_pPatcher) {
    // Another host may have registered its own object under this name since; that one has to stay.
    if (FindScriptObject(ASPATCHER_ClassName).Get() == m_pPatcher.Get()) UnregisterScriptObject(ASPATCHER_ClassName);
    m_pPatcher.Reset();
  }
}

// A missing movie returns false before anything is registered, so there is nothing to undo. A
// movie without a declared size is no failure, just a warning.
bool MovieHost_c::Create(PatcherWindow_c* pWindow, const DisplayInfo_s& display) {
  ScaleformURLBuilder_c urlBuilder;
  m_MovieFolder = urlBuilder.GetBaseFolder();
  m_MoviePath = urlBuilder.BuildURL(MOVIEHOST_MovieFile);
  if (!FileExists(m_MoviePath)) {
    // A fresh installation has no movie until the first update brings it: the one installed
    // with the program is shown.
    String programFolder = GetFolderPart(Platform_n::GetExecutablePath());
    // The slash is added because the movie's file name is appended to this text directly.
    String installed = JoinPath(programFolder, MOVIEHOST_ProgramMovieFolder) + "/";
    if (programFolder.empty() || !FileExists(installed + MOVIEHOST_MovieFile)) {
      dbPrint(DBLEVEL_Error, kCategory, "The movie %s does not exist, nor in %s\n", m_MoviePath.c_str(),
              installed.c_str());
      return false;
    }
    m_MovieFolder = installed;
    m_MoviePath = installed + MOVIEHOST_MovieFile;
  }
  if (!ReadMovieSize(m_MoviePath, m_nWidth, m_nHeight)) {
    dbPrint(DBLEVEL_Warning, kCategory, "The movie %s declares no size; using %dx%d\n", m_MoviePath.c_str(), m_nWidth,
            m_nHeight);
  }
  m_pPatcher = MakePtr<ASPatcher>(pWindow, display);
  RegisterScriptObject(ASPATCHER_ClassName, m_pPatcher);
  // From here on the host is held from outside, so it takes Release to let it go.
  SetMovie(this);
  m_bCurrentMovie = true;
  return true;
}

// A second call does nothing more, because the pointer and the flag are cleared the first time.
void MovieHost_c::Release() {
  // Keeps this host alive while the references to it are dropped.
  Ptr_c<MovieView_c> pSelf = Ptr_c<MovieView_c>::FromExisting(this);
  if (m_pPatcher) {
    m_pPatcher->SetMovieView(nullptr);
    UnregisterScriptObject(ASPATCHER_ClassName);
    m_pPatcher.Reset();
  }
  if (m_bCurrentMovie) {
    // Another movie may have become the current one in the meantime and must not be removed.
    if (GetMovie() == this) SetMovie(nullptr);
    m_bCurrentMovie = false;
  }
  m_bReady = false;
  m_Queued.clear();
}

void MovieHost_c::Update() {
  // Until the page is ready, changes stay pending in ASPatcher instead of filling the queue.
  if (m_bReady && m_pPatcher) m_pPatcher->UpdateSignals();
}

// Reports success for a signal that was queued or left out as a repeat, too; true does not mean
// that the page has seen it.
bool MovieHost_c::Invoke(const String& method, const std::vector<MovieValue_t>& args) {
  nlohmann::json jsonArgs = MovieArgumentsToJson(args);
  if (IsStateSignal(method)) {
    auto it = m_LastState.find(method);
    // The progress signal comes on every pass while downloading; a repeat of the value on screen
    // is not sent again.
    if (m_bReady && it != m_LastState.end() && it->second == jsonArgs && method == kProgressSignal) return true;
    // Stored before the signal is queued or sent, so a reload during delivery already finds the
    // new value.
    m_LastState[method] = jsonArgs;
  }
  if (!m_bReady) {
    m_Queued.emplace_back(method, std::move(jsonArgs));
    return true;
  }
  Deliver(method, jsonArgs);
  return true;
}

void MovieHost_c::Deliver(const std::string& method, const nlohmann::json& args) {
  // A signal may close the movie (Release); keep this host until the call returned.
  Ptr_c<MovieView_c> pSelf = Ptr_c<MovieView_c>::FromExisting(this);
  DeliverSignal(method, args);
}

void MovieHost_c::OnMovieReady() {
  // A Ready from a page that was ready before means that it was loaded again and has lost its
  // state.
  bool bReload = m_bReady;
  // Set before anything is emitted; otherwise signals raised below would pass through Invoke into
  // the queue.
  m_bReady = true;
  // After Release there is no ASPatcher: nothing is emitted and OnReady is not called.
  if (!m_pPatcher) return;
  // The state of a reloaded page is rebuilt from the last value of each state signal; signals
  // not yet emitted stay pending in ASPatcher and follow on the next Update.
  std::map<std::string, nlohmann::json> lastState = m_LastState;
  // The copy above is taken before this, since emitting and delivering can come back into Invoke
  // and change m_LastState while it is being walked.
  m_pPatcher->SetMovieView(this);
  m_pPatcher->EmitInitialize();
  if (bReload) {
    // The map is ordered by method name, so the replay does not follow the order in which the
    // signals were first sent.
    for (const auto& [method, args] : lastState) Deliver(method, args);
  }
  // Taken out of the member before the loop, because a delivered signal may call Release, which
  // clears m_Queued.
  std::vector<std::pair<std::string, nlohmann::json>> queued = std::move(m_Queued);
  m_Queued.clear();
  for (const auto& [method, args] : queued) Deliver(method, args);
  OnReady();
}

nlohmann::json MovieHost_c::HandleHostCall(const std::string& method, const nlohmann::json& args) {
  // A missing argument reads as null, which the branches below treat like one of the wrong type.
  auto Arg = [&args](size_t nIndex) -> nlohmann::json {
    return nIndex < args.size() ? args[nIndex] : nlohmann::json();
  };
  nlohmann::json answer { { "ok", true } };
  if (method == "Ready") {
    // The signals go out before the answer to Ready is returned, so the page must be able to
    // receive them while it still waits for the size.
    OnMovieReady();
    answer["value"] = SizeValue(m_nWidth, m_nHeight);
  } else if (method == "Translate") {
    nlohmann::json key = Arg(0);
    if (!key.is_string()) return Failure("Translate takes a key string");
    Translation_s translation = PatcherTranslator::Translate(key.get<std::string>());
    answer["value"] = nlohmann::json { { "text", translation.m_Text },
                                       { "html", translation.m_bHtml },
                                       { "translated", translation.m_bTranslated } };
  } else if (method == "GetMovieSize") {
    answer["value"] = SizeValue(m_nWidth, m_nHeight);
  } else if (method == "SetCursor") {
    nlohmann::json shape = Arg(0);
    // Anything but a number selects shape 0.
    OnSetCursor(shape.is_number() ? shape.get<int32_t>() : 0);
  } else if (method == "Log") {
    nlohmann::json text = Arg(0);
    dbPrint(DBLEVEL_Warning, kCategory, "Movie: %s\n",
            text.is_string() ? text.get<std::string>().c_str() : text.dump().c_str());
  } else {
    return Failure("the host has no method " + method);
  }
  return answer;
}

// Splits calls by class: those for MOVIEHOST_ClassName are answered here, all others go through
// HandleCall to the dispatch. A missing "args" counts as an empty list.
nlohmann::json MovieHost_c::HandleMovieCall(const nlohmann::json& call) {
  if (call.is_object()) {
    auto itClass = call.find("class");
    auto itMethod = call.find("method");
    if (itClass != call.end() && itClass->is_string() && *itClass == MOVIEHOST_ClassName && itMethod != call.end() &&
        itMethod->is_string()) {
      auto itArgs = call.find("args");
      nlohmann::json args = itArgs == call.end() ? nlohmann::json::array() : *itArgs;
      if (!args.is_array()) return Failure("the call's arguments are not an array");
      // Keeps this host alive while the call runs.
      Ptr_c<MovieView_c> pSelf = Ptr_c<MovieView_c>::FromExisting(this);
      return HandleHostCall(itMethod->get<std::string>(), args);
    }
  }
  nlohmann::json answer = HandleCall(call);
  // The labels follow the language at once: the text database switches to the chosen one.
  if (call.is_object() && call.value("method", std::string()) == "SelectLanguage") FollowLanguage();
  return answer;
}

void MovieHost_c::FollowLanguage() {
  String wanted = DistributedValue_c::GetValueText("Language");
  // Nothing to do without a chosen language or when the texts already use it.
  if (wanted.empty() || wanted == GetTextLanguageCode()) return;
  // A result other than 0 is a failure. It is only logged, so the page's answer stays the same.
  if (SetTextLanguage(wanted) != 0)
    dbPrint(DBLEVEL_Warning, kCategory, "The texts cannot follow the language %s\n", wanted.c_str());
}

String MovieHost_c::HandleMovieCallText(std::string_view requestText) {
  nlohmann::json call = nlohmann::json::parse(requestText, nullptr, false);
  // Goes through HandleMovieCall, so the host's own methods can be reached from text; the
  // inherited HandleCallText would send them to the dispatch.
  nlohmann::json answer = call.is_discarded() ? Failure("the request is not JSON") : HandleMovieCall(call);
  return answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
