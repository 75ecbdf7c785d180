// MovieWindow_c: the desktop window that shows the HTML movie, on GTK 3 and WebKitGTK 4.1.
//
// GTK and WebKitGTK (with the nearly two hundred libraries they bring) live in a module of their
// own, "libashkarra-window.so" beside the program, loaded only when a window or a dialog is
// shown on a display (DesktopDialogs.h): runs on the console, in the browser and the crash-report
// process start without them, and a machine without WebKitGTK still updates on the console. The module hands over its
// functions as one table (WindowToolkit_s); MovieWindow_c is the interface of its windows.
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

#include "platform/Dialog.h"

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

  virtual ~MovieWindow_c() = default;

  // Creates the window, starts loading the page and shows the window. False (one log line) when
  // there is no display, the page is missing, or the window cannot be made.
  [[nodiscard]] virtual bool Open(const Settings_s& settings) = 0;
  // Evaluates script text in the page; a script error is logged.
  virtual void RunScript(const std::string& script) = 0;

  // A window move that follows the pointer while the button pressed last in the window stays
  // down (the window manager moves it, or GTK where there is none). Nothing when no button is
  // down.
  virtual void BeginMove() = 0;
  virtual void MoveBy(int32_t nDeltaX, int32_t nDeltaY) = 0;
  virtual void Minimize() = 0;
  virtual void SetCursor(int32_t nShape) = 0;
  // Closes the window (m_OnDestroyed follows). Safe to call twice.
  virtual void Destroy() = 0;

  virtual bool IsOpen() const = 0;
  virtual bool IsComposited() const = 0;
  // Milliseconds (monotonic clock) when the window first drew the loaded page; 0 before.
  virtual uint64_t GetFirstPaintMs() const = 0;
  // The window's position and size on the screen.
  virtual void GetFrame(int32_t& nX, int32_t& nY, int32_t& nWidth, int32_t& nHeight) const = 0;
  // The primary screen's size in pixels (0 by 0 without a display; before Open, that of the
  // display the toolkit opened).
  virtual void GetScreenSize(int32_t& nWidth, int32_t& nHeight) const = 0;
};

// The functions of the window module. Main thread only, like GTK.
struct WindowToolkit_s {
  uint32_t m_nVersion;  // WINDOWTOOLKIT_Version of the module's build
  // True when GTK can open the display (the result is remembered; GTK is initialised once).
  bool (*m_pfnInitialise)();
  // Handles every pending event of GTK and WebKit without waiting.
  void (*m_pfnPump)();
  // A new, unopened window.
  std::unique_ptr<MovieWindow_c> (*m_pfnCreateWindow)();
  // The GTK dialogs (see GtkDialogs.h).
  void (*m_pfnInstallDialogs)();
  void (*m_pfnRemoveDialogs)();
  bool (*m_pfnShowDialog)(Platform_n::Dialog_s& dialog, int* pResult);
};
// Changes whenever WindowToolkit_s, MovieWindow_c or Dialog_s changes: a module of another build
// is refused.
inline constexpr uint32_t WINDOWTOOLKIT_Version = 2;
// The file name of the module, beside the program.
inline constexpr const char* WINDOWTOOLKIT_ModuleName = "libashkarra-window.so";

// The module's table (defined by the module; programs that link the GTK code call it directly).
extern "C" const WindowToolkit_s* AshkarraWindowToolkit();

// Loads the window module beside the program once: its table, or nullptr (with one log line
// saying why) when it is missing, cannot be loaded or comes from another build.
const WindowToolkit_s* LoadWindowToolkit();
