// WindowFrontEnd_c: the movie in a desktop window (the default front end when a display is
// present). It opens the GTK/WebKit window of the window module (MovieWindow.h) at the movie's declared size with
// title text 400, hosts the movie through WindowMovieHost_c (the script object ASPatcher, its
// signals, the window functions). The program's dialogs are GTK dialogs on its display from
// before the window opens (the shell arranges that, DesktopDialogs.h).
//
// The main loop drives it: RenderFrame handles GTK's pending events (the window has no loop of
// its own) and delivers the movie's pending signals. Closing: "Cancel", "StartGame", a close from
// the window manager and a close signal all arrive as WM_CLOSE, which destroys the window; the
// destroyed window posts WM_QUIT, ending the main loop. The exit status is always 0, as the
// original window program's.
//
// Main thread only.
#pragma once

#include <memory>

#include "app/shell/PatcherFrontEnd.h"
#include "gui/PtrTarget.h"

class MovieWindow_c;
class MovieWindowFunctions_c;
class WindowMovieHost_c;
struct WindowToolkit_s;

class WindowFrontEnd_c final : public PatcherFrontEnd_c {
 public:
  WindowFrontEnd_c();
  ~WindowFrontEnd_c() override;

  [[nodiscard]] bool Initialise() override;
  void RenderFrame() override;
  void HandleMessage(const Platform_n::QueuedMessage_s& message) override;

 private:
  const WindowToolkit_s* m_pToolkit;  // nullptr when the window module cannot be loaded
  std::unique_ptr<MovieWindow_c> m_pWindow;
  std::unique_ptr<MovieWindowFunctions_c> m_pWindowFunctions;
  Ptr_c<WindowMovieHost_c> m_pHost;
  bool m_bFirstPaintLogged { false };
  uint64_t m_nCreatedMs { 0 };
};
