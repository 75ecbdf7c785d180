// MovieWindow_c: the desktop window that shows the HTML movie, on GTK 3 and WebKitGTK 4.1.
//
// An undecorated top-level window with an RGBA visual and a web view with a transparent
// background, so the movie is drawn with per-pixel alpha wherever a compositing manager runs (the
// owner asks IsComposited and tells the movie to draw an opaque background when there is none).
// The window is sized from the movie's declared size and centred on the screen. The page is
// loaded from a file; the main frame never navigates anywhere else, and a link the user follows
// to a web address opens in the desktop's browser instead.
//
// The bridge: the page posts its calls to the script message handler "patcher" of WebKit, which
// answers each with a reply; the call ({"class", "method", "args"}) goes to Settings_s::m_OnCall
// and its return value is the answer the page's promise resolves with. RunScript evaluates script
// text in the page (the signals, built by the movie host from JSON-encoded arguments).
//
// GTK runs no loop of its own: Pump iterates GTK's default main context while events are
// pending, from the main loop's frame step, so the application's main loop stays the only loop.
// A close from outside (the window manager's close button, the end of the session) reaches
// m_OnCloseRequest and leaves the window open; Destroy closes it and m_OnDestroyed follows.
//
// Main thread only: the thread that calls Open owns GTK for the rest of the process.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

enum MovieCursor_e : int32_t {
  MOVIECURSOR_Arrow = 0,
  MOVIECURSOR_Hand = 1,
  MOVIECURSOR_TextBeam = 2,
};

class MovieWindow_c {
 public:
  struct Settings_s {
    std::string m_Title;
    std::string m_MoviePath;  // absolute path of the page ("…/Patcher.html")
    int32_t m_nWidth { 800 };
    int32_t m_nHeight { 600 };
    std::function<nlohmann::json(const nlohmann::json& call)> m_OnCall;
    std::function<void()> m_OnCloseRequest;
    std::function<void()> m_OnDestroyed;
    // The compositing manager came or went (the movie's background follows).
    std::function<void(bool bComposited)> m_OnCompositedChanged;
  };

  MovieWindow_c();
  ~MovieWindow_c();
  MovieWindow_c(const MovieWindow_c&) = delete;
  MovieWindow_c& operator=(const MovieWindow_c&) = delete;

  // True when GTK can open the display (the result is remembered; GTK is initialised once).
  [[nodiscard]] static bool InitialiseToolkit();

  // Creates the window, starts loading the page and shows the window. False (one log line) when
  // there is no display, the page is missing, or the window cannot be made.
  [[nodiscard]] bool Open(const Settings_s& settings);
  // Handles every pending event of GTK and WebKit without waiting.
  static void Pump();
  // Evaluates script text in the page; a script error is logged.
  void RunScript(const std::string& script);

  // A window move that follows the pointer while the button pressed last in the window stays
  // down (the window manager moves it, or GTK where there is none). Nothing when no button is
  // down.
  void BeginMove();
  void MoveBy(int32_t nDeltaX, int32_t nDeltaY);
  void Minimize();
  void SetCursor(int32_t nShape);
  // Closes the window (m_OnDestroyed follows). Safe to call twice.
  void Destroy();

  bool IsOpen() const;
  bool IsComposited() const;
  // Milliseconds (monotonic clock) when the window first drew the loaded page; 0 before.
  uint64_t GetFirstPaintMs() const;
  // The window's position and size on the screen.
  void GetFrame(int32_t& nX, int32_t& nY, int32_t& nWidth, int32_t& nHeight) const;
  // The screen's size in pixels (0 by 0 before Open).
  void GetScreenSize(int32_t& nWidth, int32_t& nHeight) const;

  struct State_s;

 private:
  std::unique_ptr<State_s> m_pState;
};
