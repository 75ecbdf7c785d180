// A private X display for the window tests: Xvfb on a display number of its own choice
// (-displayfd), a root painted in one known colour (so a transparent pixel of a window shows that
// colour), optionally the xcompmgr compositing manager, snapshots of the screen through Xlib, and
// pointer input through xdotool.
//
// The processes die with the test (parent-death signal) and are stopped by the destructor. Main
// thread of the test.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace WindowTest_n {

struct Rgb_s {
  uint8_t m_nRed { 0 };
  uint8_t m_nGreen { 0 };
  uint8_t m_nBlue { 0 };
  bool operator==(const Rgb_s&) const = default;
};

// The root's colour: a magenta no movie draws.
inline constexpr Rgb_s ROOT_Colour { 255, 0, 255 };

struct Snapshot_s {
  int m_nWidth { 0 };
  int m_nHeight { 0 };
  std::vector<Rgb_s> m_Pixels;  // rows top to bottom
  Rgb_s At(int nX, int nY) const { return m_Pixels[static_cast<size_t>(nY * m_nWidth + nX)]; }
  // Writes a PNG (for a person to look at).
  bool WritePng(const std::string& path) const;
};

struct WindowFrame_s {
  unsigned long m_nWindow { 0 };
  int m_nX { 0 };
  int m_nY { 0 };
  int m_nWidth { 0 };
  int m_nHeight { 0 };
};

class XServer_c {
 public:
  static constexpr int kScreenWidth = 1280;
  static constexpr int kScreenHeight = 1024;

  XServer_c() = default;
  ~XServer_c();
  XServer_c(const XServer_c&) = delete;
  XServer_c& operator=(const XServer_c&) = delete;

  // Starts Xvfb (and xcompmgr when bCompositing) and paints the root. False with a reason when a
  // display server cannot be started here.
  [[nodiscard]] bool Start(bool bCompositing, std::string& error);
  void Stop();
  // ":<n>", for DISPLAY.
  const std::string& Name() const { return m_Name; }

  // The screen (or a part of it) as it is shown.
  Snapshot_s Snapshot(int nX, int nY, int nWidth, int nHeight);
  // The mapped top-level window with this title, and where it is.
  bool FindWindow(const std::string& title, WindowFrame_s& frame);
  // Asks the window to close, as a window manager's close button does (WM_DELETE_WINDOW).
  bool RequestClose(unsigned long nWindow);
  // Runs xdotool with these arguments on this display; true when it succeeded.
  bool XDoTool(const std::string& arguments);

 private:
  int m_nXvfbPid { -1 };
  int m_nCompositorPid { -1 };
  std::string m_Name;
  void* m_pDisplay { nullptr };  // Display*
};

// Polls fCondition until it is true or nTimeoutMs passed (a wait for something a real program
// does, never a measure of speed).
template <typename Condition_t>
bool WaitUntil(Condition_t fCondition, int nTimeoutMs, void (*pStep)() = nullptr);

}  // namespace WindowTest_n

#include <chrono>
#include <thread>

template <typename Condition_t>
bool WindowTest_n::WaitUntil(Condition_t fCondition, int nTimeoutMs, void (*pStep)()) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(nTimeoutMs);
  for (;;) {
    if (pStep != nullptr) pStep();
    if (fCondition()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}
