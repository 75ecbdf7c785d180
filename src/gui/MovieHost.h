// MovieHost_c: the transport-independent host of the HTML movie ("Patcher.html"). It owns the
// script object ASPatcher (registered as "Patcher"), is the current movie of the script-class
// system, answers the movie's calls and hands the ten signals to a transport. The window front end
// (WebKitGTK) and the browser transport derive from it and implement DeliverSignal.
//
// Life: the front end makes one host (MakePtr), calls Create in its Initialise, Update on every
// main-loop pass (RenderFrame) and Release before it drops its reference (Release breaks the
// reference cycle host -> ASPatcher -> movie view -> host).
//
// Calls from the movie, in the wire format of MovieBridge.h ({"class", "method", "args"}), go to
// HandleMovieCall. Calls whose class is "Host" are the host's own:
//   "Ready"        args []          The movie has loaded and installed its signal receivers. The
//                                   host gives ASPatcher its movie view, emits SignalInitialize,
//                                   then every signal queued before, then the pending changes on
//                                   the next Update. A second "Ready" (the page was reloaded)
//                                   emits SignalInitialize again and replays the last value of
//                                   every state signal (status text, progress, patch notes, RDB
//                                   status, licence, download size, patching done) so a fresh page
//                                   shows the current state. Answer value: {"width", "height"}.
//   "Translate"    args [key]       The key through PatcherTranslator. Answer value:
//                                   {"text": string, "html": bool, "translated": bool}; an
//                                   untranslated key comes back unchanged with translated false.
//   "GetMovieSize" args []          {"width", "height"}: the size the movie declares (below).
//   "SetCursor"    args [shape]     0 arrow, 1 hand, 2 text beam (OnSetCursor).
//   "Log"          args [text]      One log line (category "Scaleform"), e.g. a script error.
// Unknown "Host" methods answer {"ok": false, "error": ...}. Every other class goes to
// BridgeMovieView_c::HandleCall (ASPatcher's 41 functions under the class "Patcher"). After
// "SelectLanguage" the text database switches to the chosen language, so the movie's next
// "Translate" calls (and the status texts) follow it at once.
//
// Signals towards the movie: ASPatcher calls Invoke with the method name
// "_global.com.PatcherInterface.Patcher.<Signal>.Emit". Before "Ready" Invoke queues the call;
// afterwards it goes straight to DeliverSignal(method, args), args being the JSON array of the
// arguments (MovieArgumentsToJson). The window evaluates BuildSignalScript(method, args); the
// browser sends {"method", "args"} as one Server-Sent Event. The movie's receiver is the function
// at that path: _global.com.PatcherInterface.Patcher.<Signal>.Emit(...args).
//
// Functions of the movie the hosts may call (script text evaluated in the page):
//   _global.com.PatcherInterface.Host.SetOpaque(true)   draw an opaque background (a display
//                                                       without compositing); false: transparent.
//
// The movie's size is declared in Patcher.html's head as
//   <meta name="ashkarra-movie-size" content="800x600">
// ReadMovieSize reads it from the file; the window sizes itself from it before the page loads.
//
// Threads: main thread only (like the script-class dispatch). Transports marshal their calls onto
// the main thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/String.h"
#include "gui/DisplayModes.h"
#include "gui/MovieBridge.h"
#include "gui/PtrTarget.h"

class ASPatcher;
class PatcherWindow_c;

inline constexpr const char* MOVIEHOST_ClassName = "Host";
inline constexpr const char* MOVIEHOST_MovieFile = "Patcher.html";
// The movie installed with the program, beside it (the build copies data/Gui/Default/Flash there).
inline constexpr const char* MOVIEHOST_ProgramMovieFolder = "Gui/Default/Flash";
inline constexpr int32_t MOVIEHOST_DefaultWidth = 800;
inline constexpr int32_t MOVIEHOST_DefaultHeight = 600;

// The size declared by the movie file at path (the "ashkarra-movie-size" meta tag). False (and
// 800 by 600) when the file cannot be read or declares no valid size (each side 1 to 8192).
[[nodiscard]] bool ReadMovieSize(const String& path, int32_t& nWidth, int32_t& nHeight);

// Script text that calls the movie method with the JSON-encoded arguments:
//   <method>(<arg0>, <arg1>, ...)
// The method must be a dotted path of identifiers (letters, digits, "_" and "$"); otherwise the
// result is empty and nothing must be evaluated. JSON text is a valid script expression, so no
// argument is ever pasted into script text as code.
[[nodiscard]] std::string BuildSignalScript(const std::string& method, const nlohmann::json& args);

class MovieHost_c : public BridgeMovieView_c {
 public:
  MovieHost_c();
  ~MovieHost_c() override;

  // Creates ASPatcher with pWindow (nullptr: "Cancel" and "StartGame" post WM_CLOSE to the main
  // queue) and the display (modes, screen size), registers it as "Patcher", makes this host the
  // current movie and reads the movie's path and size through the URL builder; when the
  // installation has no movie yet (a fresh one), the movie installed with the program
  // (<program folder>/Gui/Default/Flash/) is used. False when neither exists.
  [[nodiscard]] bool Create(PatcherWindow_c* pWindow, const DisplayInfo_s& display);
  // Unregisters and releases ASPatcher, stops being the current movie. Safe to call twice.
  void Release();

  // Once per main-loop pass: delivers the pending signals (ASPatcher::UpdateSignals) while the
  // movie is ready.
  void Update();

  // One call of the movie (see above); the answer in the wire format.
  [[nodiscard]] nlohmann::json HandleMovieCall(const nlohmann::json& call);
  // The same from and to text; text that is not JSON gets {"ok": false, ...}.
  [[nodiscard]] String HandleMovieCallText(std::string_view requestText);

  // MovieView_c: a signal of ASPatcher (queued until the movie is ready).
  bool Invoke(const String& method, const std::vector<MovieValue_t>& args) override;

  bool IsReady() const { return m_bReady; }
  ASPatcher* GetPatcher() const { return m_pPatcher.Get(); }
  // The movie file (base folder of the URL builder + "Patcher.html") and its folder.
  const String& GetMoviePath() const { return m_MoviePath; }
  const String& GetMovieFolder() const { return m_MovieFolder; }
  int32_t GetMovieWidth() const { return m_nWidth; }
  int32_t GetMovieHeight() const { return m_nHeight; }

 protected:
  // Hands one signal to the movie. Main thread; called only while the movie is ready.
  virtual void DeliverSignal(const std::string& method, const nlohmann::json& args) = 0;
  virtual void OnSetCursor(int32_t nShape) { (void)nShape; }
  // After the host handled "Ready" (signals already delivered).
  virtual void OnReady() {}

 private:
  nlohmann::json HandleHostCall(const std::string& method, const nlohmann::json& args);
  void OnMovieReady();
  void Deliver(const std::string& method, const nlohmann::json& args);
  void FollowLanguage();

  Ptr_c<ASPatcher> m_pPatcher;
  bool m_bReady { false };
  bool m_bCurrentMovie { false };
  std::vector<std::pair<std::string, nlohmann::json>> m_Queued;  // signals before "Ready"
  std::map<std::string, nlohmann::json> m_LastState;             // last value of each state signal
  String m_MoviePath;
  String m_MovieFolder;
  int32_t m_nWidth { MOVIEHOST_DefaultWidth };
  int32_t m_nHeight { MOVIEHOST_DefaultHeight };
};
