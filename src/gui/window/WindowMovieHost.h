// WindowMovieHost_c: the movie host of the desktop window. Signals are evaluated in the page as
// script built from their JSON-encoded arguments (BuildSignalScript); the cursor shape the movie asks for is set on the
// window; once the movie is ready, and whenever compositing comes or goes, the movie is told
// whether to draw an opaque background (a display without compositing cannot show per-pixel
// alpha).
//
// MovieWindowFunctions_c: the window functions of the script object. "BeginMoveWindow" (the
// movie calls it on a press on a spot without shape) hands the press to the window manager,
// which moves the window until the button is released, so "EndMoveWindow" needs nothing;
// "MoveWindow" and "MinimizeWindow" act on the window. "Cancel" and "StartGame" post WM_CLOSE to
// the main queue.
//
// Both hold a reference to a window that outlives them. Main thread only.
#pragma once

#include "gui/ASPatcher.h"
#include "gui/MovieHost.h"
#include "gui/window/MovieWindow.h"

// The movie function that switches the opaque background (see MovieHost.h).
inline constexpr const char* WINDOWHOST_SetOpaqueFunction = "_global.com.PatcherInterface.Host.SetOpaque";

class WindowMovieHost_c final : public MovieHost_c {
 public:
  explicit WindowMovieHost_c(MovieWindow_c& window) : m_Window(window) {}

  // Tells a ready movie whether it must draw an opaque background.
  void SetOpaque(bool bOpaque);

 protected:
  void DeliverSignal(const std::string& method, const nlohmann::json& args) override;
  void OnSetCursor(int32_t nShape) override { m_Window.SetCursor(nShape); }
  void OnReady() override { SetOpaque(!m_Window.IsComposited()); }

 private:
  MovieWindow_c& m_Window;
};

class MovieWindowFunctions_c final : public PatcherWindow_c {
 public:
  explicit MovieWindowFunctions_c(MovieWindow_c& window) : m_Window(window) {}
  void BeginMove() override { m_Window.BeginMove(); }
  void MoveBy(int32_t nDeltaX, int32_t nDeltaY) override { m_Window.MoveBy(nDeltaX, nDeltaY); }
  void Minimize() override { m_Window.Minimize(); }

 private:
  MovieWindow_c& m_Window;
};
