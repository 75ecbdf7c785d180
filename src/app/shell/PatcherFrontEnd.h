// The user-interface host as the application shell drives it, and the choice of front end.
//
// Front ends: the window (the movie in a desktop window; the default when a display is present
// and the window front end is built in) and the console (status lines and a progress bar; with
// "-headless", or when there is no display). The shell makes the front end at start-up, calls
// Initialise (which creates the status object the patch engine reports to, ASPatcherStatus_c or
// the script object derived from it, and shows the interface), RenderFrame once per main-loop
// pass, HandleMessage for every message of the main queue except WM_QUIT, and destroys it at
// shutdown. Main thread only.
//
// Our own options always begin with "-" so the command-line parser ignores them like any unknown
// option: "-headless" (console front end), "-play" (start the client when the update is done, as
// the play button does), "-browser" (the movie in the user's browser through a loopback server;
// "-browser-noopen" serves it and prints its address without opening a browser), "-verbose" and
// "-quiet" (what of the log the terminal shows), "-h", "-help", "--help" (the usage) and
// "--version". Any other option that the launcher's parser ignores is unknown to both: the
// program goes on without it (a launcher may pass options of its own) and names it on a terminal.
#pragma once

#include <memory>
#include <vector>

#include "app/shell/ConsoleOutput.h"
#include "core/String.h"
#include "platform/MessageQueue.h"

// Exit statuses of the process. The window front end always ends with 0, as the original
// program did; the console front end tells automation how the run ended.
// clang-format off
enum : int {
  SHELLEXIT_Success       = 0,
  SHELLEXIT_FatalError    = 1,    // the update run ended with a fatal error
  SHELLEXIT_StartupFailed = 2,    // a start-up check failed (see the start-up failure table)
  SHELLEXIT_Cancelled     = 130,  // closed (SIGINT, SIGTERM, SIGHUP) before the run ended
};
// clang-format on

struct FrontEndOptions_s {
  bool m_bHeadless { false };    // "-headless"
  bool m_bPlay { false };        // "-play"
  bool m_bBrowser { false };     // "-browser" or "-browser-noopen"
  bool m_bOpenBrowser { true };  // false with "-browser-noopen"
  bool m_bHasDisplay { false };
  ConsoleVerbosity_e m_eVerbosity { ConsoleVerbosity_e::Normal };  // "-verbose", "-quiet" (the last given)
  bool m_bUsage { false };                                         // "-h", "-help", "--help"
  bool m_bVersion { false };                                       // "--version"
  std::vector<String> m_UnknownOptions;  // ignored options that are not ours either, as written
  // The console front end is used (headless, no display, or no window front end built in).
  bool UseConsole() const;
};

// Our own options among the program's arguments (index 0 is the program): those that the
// launcher's parser ignores (ParseArguments), so the value of a forwarding option ("-charname
// -h") is never one. Leaves m_bHasDisplay false. Pure.
[[nodiscard]] FrontEndOptions_s ParseOwnOptions(const std::vector<String>& arguments);
// ParseOwnOptions, and whether a display (and the window module) can be used.
[[nodiscard]] FrontEndOptions_s ReadFrontEndOptions(const std::vector<String>& arguments);

class PatcherFrontEnd_c {
 public:
  PatcherFrontEnd_c() = default;
  virtual ~PatcherFrontEnd_c() = default;
  PatcherFrontEnd_c(const PatcherFrontEnd_c&) = delete;
  PatcherFrontEnd_c& operator=(const PatcherFrontEnd_c&) = delete;

  // Creates the status object and shows the interface. False: the start-up failure "user
  // interface failed" follows.
  [[nodiscard]] virtual bool Initialise() = 0;
  // One frame (advance and draw, deliver pending signals).
  virtual void RenderFrame() = 0;
  // A message of the main queue. The default turns WM_CLOSE into WM_QUIT, as the window's close
  // path does.
  virtual void HandleMessage(const Platform_n::QueuedMessage_s& message);
  // The process's exit status once the main loop has ended.
  virtual int GetExitCode() const { return SHELLEXIT_Success; }
};

// The front end the options ask for; the console front end writes through output.
[[nodiscard]] std::unique_ptr<PatcherFrontEnd_c> CreateFrontEnd(const FrontEndOptions_s& options,
                                                                ConsoleOutput_c& output);
