// The real AshkarraPatcher in its window on a private X display: a published sample game on
// nginx, an installation with the product's movie, snapshots of the screen, a drag with the
// pointer and a close from outside.
//
// ASHKARRA_SNAPSHOT_DIR=<folder> keeps a PNG of each window for a person to look at.
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "app/PatcherE2ESupport.h"
#include "support/TestSupport.h"
#include "ui-window/XServer.h"

namespace WindowTest_n {
namespace {

// Waits are generous: the ASan build starts WebKit's processes slowly on a loaded machine.
constexpr int kWindowTimeoutMs = 90000;

int ParentOf(int nPid) {
  // "<pid> (<name>) <state> <ppid> ...": the name may hold spaces, so read after the last ")".
  std::string stat = Test_n::ReadFile("/proc/" + std::to_string(nPid) + "/stat");
  size_t nEnd = stat.rfind(')');
  if (nEnd == std::string::npos) return 0;
  int nParent = 0;
  return std::sscanf(stat.c_str() + nEnd + 1, " %*c %d", &nParent) == 1 ? nParent : 0;
}

class RunningPatcher_c {
 public:
  ~RunningPatcher_c() {
    if (m_nPid > 0) {
      kill(m_nPid, SIGKILL);
      waitpid(m_nPid, nullptr, 0);
    }
  }

  bool Start(const std::string& folder, const std::string& display) {
    m_LogPath = folder + "/../patcher.log";
    std::string command = "cd " + AppTest_n::ShellQuote(folder) + " && exec env -u WAYLAND_DISPLAY -u ASHKARRAPATCHERCOMMANDLINE";
    command += " DISPLAY=" + display + " XDG_DATA_HOME=" + AppTest_n::ShellQuote(folder + "/.xdg");
    command += " LSAN_OPTIONS=suppressions=" + AppTest_n::ShellQuote(std::string(WINDOW_TEST_FIXTURES) + "/lsan.supp");
    command += " " + AppTest_n::ShellQuote(PATCHER_PROGRAM) + " >" + AppTest_n::ShellQuote(m_LogPath) + " 2>&1";
    m_nPid = fork();
    if (m_nPid == 0) {
      execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    return m_nPid > 0;
  }

  // True once the program has ended; its exit status in nExitCode.
  bool HasEnded(int& nExitCode) {
    int nStatus = 0;
    if (m_nPid <= 0 || waitpid(m_nPid, &nStatus, WNOHANG) != m_nPid) return false;
    m_nPid = -1;
    nExitCode = WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : 128 + WTERMSIG(nStatus);
    return true;
  }

  std::string Log() const { return Test_n::ReadFile(m_LogPath); }

  // Kills the program's web content processes (WebKit starts them below the program, perhaps
  // through its sandbox); true when one was found.
  bool KillWebProcesses() {
    bool bKilled = false;
    for (const auto& process : std::filesystem::directory_iterator("/proc")) {
      std::string entry = process.path().filename().string();
      if (entry.find_first_not_of("0123456789") != std::string::npos) continue;
      if (Test_n::ReadFile("/proc/" + entry + "/cmdline").find("WebKitWebProcess") == std::string::npos) continue;
      int nAncestor = std::stoi(entry);
      for (int i = 0; i < 6 && nAncestor > 1 && nAncestor != m_nPid; ++i) nAncestor = ParentOf(nAncestor);
      if (nAncestor == m_nPid && kill(std::stoi(entry), SIGKILL) == 0) bKilled = true;
    }
    return bKilled;
  }

  pid_t Pid() const { return m_nPid; }

 private:
  pid_t m_nPid { -1 };
  std::string m_LogPath;
};

class PatcherWindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_pGame = new AppTest_n::PublishedGame_c();
    if (!s_pGame->Start(s_SetupError)) {
      delete s_pGame;
      s_pGame = nullptr;
    }
  }
  static void TearDownTestSuite() {
    delete s_pGame;
    s_pGame = nullptr;
  }

  // An up-to-date installation holding the product's movie, as an installed game has it.
  std::string MakeInstallation() {
    std::string install = s_pGame->MakeUpdatedInstallation(m_Folder);
    int nExit = -1;
    std::string output = Test_n::RunCommand("mkdir -p " + AppTest_n::ShellQuote(install + "/Data/Gui/Default") + " && cp -r " +
                                                AppTest_n::ShellQuote(std::string(MOVIE_FOLDER)) + " " +
                                                AppTest_n::ShellQuote(install + "/Data/Gui/Default/Flash") + " 2>&1",
                                            {}, &nExit);
    EXPECT_EQ(nExit, 0) << output;
    return install;
  }

  static AppTest_n::PublishedGame_c* s_pGame;
  static std::string s_SetupError;
  Test_n::TempFolder_c m_Folder;
};

AppTest_n::PublishedGame_c* PatcherWindowTest::s_pGame = nullptr;
std::string PatcherWindowTest::s_SetupError;

bool IsRoot(Rgb_s pixel) { return pixel == ROOT_Colour; }
// The screen behind shows through: the root's magenta, perhaps darkened by the panel's shadow. No
// colour of the movie has that hue.
bool ShowsScreen(Rgb_s pixel) { return pixel.m_nRed > pixel.m_nGreen + 80 && pixel.m_nBlue > pixel.m_nGreen + 80; }

// The window is found by its title, the patcher's text 400.
bool FindPatcherWindow(XServer_c& server, WindowFrame_s& frame) {
  return server.FindWindow(WINDOW_TITLE, frame);
}

// A press on the window's corner (no shape there) and a move of the pointer: the movie asks for a
// window move, and the window follows the pointer.
void DragFromCorner(XServer_c& server, const WindowFrame_s& frame, RunningPatcher_c& patcher) {
  int nPressX = frame.m_nX + 2;
  int nPressY = frame.m_nY + 2;
  WindowFrame_s moved = frame;
  // A press the movie did not see (it is still loading) starts nothing: release and press again
  // until a drag takes the window along.
  bool bMoved = WaitUntil(
      [&] {
        (void)server.XDoTool("mousemove " + std::to_string(nPressX) + " " + std::to_string(nPressY) + " mousedown 1");
        for (int nStep = 1; nStep <= 20; ++nStep) {
          // The drag starts when the movie's answer arrives; keep moving until the window follows.
          (void)server.XDoTool("mousemove " + std::to_string(nPressX - 2 * nStep) + " " + std::to_string(nPressY + nStep));
          if (FindPatcherWindow(server, moved) && moved.m_nX != frame.m_nX) return true;
        }
        (void)server.XDoTool("mouseup 1");
        return false;
      },
      60000);
  if (bMoved) {
    (void)server.XDoTool("mousemove " + std::to_string(nPressX - 120) + " " + std::to_string(nPressY + 60));
    EXPECT_TRUE(WaitUntil([&] { return FindPatcherWindow(server, moved) && moved.m_nX == frame.m_nX - 120; }, 10000));
    (void)server.XDoTool("mouseup 1");
  }
  EXPECT_TRUE(bMoved) << patcher.Log();
  EXPECT_EQ(moved.m_nX, frame.m_nX - 120);
  EXPECT_EQ(moved.m_nY, frame.m_nY + 60);
}

// With a compositing manager the rounded panel's corners show the screen behind the window;
// without one the movie is told to draw an opaque background, so no pixel of the window shows
// the screen. Either way a press on a spot of the movie without shape drags the window, and a
// close from outside ends the program with status 0.
TEST_F(PatcherWindowTest, WindowIsSizedCentredTransparentOnlyWhenCompositedDragsAndCloses) {
  ASSERT_NE(s_pGame, nullptr) << s_SetupError;
  const struct {
    const char* m_pzName;
    bool m_bCompositing;
  } kCases[] = { { "composited", true }, { "no compositing manager", false } };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.m_pzName);
    XServer_c server;
    std::string error;
    if (!server.Start(c.m_bCompositing, error)) GTEST_SKIP() << "no display server: " << error;
    std::string install = MakeInstallation();
    RunningPatcher_c patcher;
    ASSERT_TRUE(patcher.Start(install, server.Name()));

    WindowFrame_s frame;
    int nExitCode = -1;
    ASSERT_TRUE(WaitUntil([&] { return FindPatcherWindow(server, frame) || patcher.HasEnded(nExitCode); }, kWindowTimeoutMs))
        << patcher.Log();
    ASSERT_NE(frame.m_nWindow, 0u) << "the program ended with " << nExitCode << ": " << patcher.Log();
    // The movie declares 800 by 600; the window is centred on the screen.
    EXPECT_EQ(frame.m_nWidth, 800);
    EXPECT_EQ(frame.m_nHeight, 600);
    EXPECT_EQ(frame.m_nX, (XServer_c::kScreenWidth - 800) / 2);
    EXPECT_EQ(frame.m_nY, (XServer_c::kScreenHeight - 600) / 2);

    // The movie has drawn once its panel covers the middle of the window (and, without
    // compositing, once the opaque background reached the corner).
    Snapshot_s shot;
    auto drawn = [&] {
      shot = server.Snapshot(frame.m_nX, frame.m_nY, frame.m_nWidth, frame.m_nHeight);
      bool bPanel = !shot.m_Pixels.empty() && !IsRoot(shot.At(400, 300)) && shot.At(400, 300) != Rgb_s {};
      return bPanel && (c.m_bCompositing || shot.At(1, 1) != Rgb_s {});
    };
    EXPECT_TRUE(WaitUntil(drawn, kWindowTimeoutMs)) << patcher.Log();
    if (const char* pzFolder = std::getenv("ASHKARRA_SNAPSHOT_DIR")) {
      (void)shot.WritePng(std::string(pzFolder) + "/window-" + (c.m_bCompositing ? "composited" : "opaque") + ".png");
    }
    for (auto [nX, nY] : { std::pair { 1, 1 }, std::pair { 798, 1 }, std::pair { 1, 598 }, std::pair { 798, 598 } }) {
      SCOPED_TRACE("corner " + std::to_string(nX) + "," + std::to_string(nY));
      EXPECT_EQ(ShowsScreen(shot.At(nX, nY)), c.m_bCompositing);
    }
    EXPECT_FALSE(ShowsScreen(shot.At(400, 300)));

    // A press on the corner (no shape there) and a move drag the window along.
    DragFromCorner(server, frame, patcher);

    // The window manager's close: the program ends normally.
    ASSERT_TRUE(server.RequestClose(frame.m_nWindow));
    ASSERT_TRUE(WaitUntil([&] { return patcher.HasEnded(nExitCode); }, kWindowTimeoutMs)) << patcher.Log();
    EXPECT_EQ(nExitCode, 0) << patcher.Log();
  }
}

// A web content process that dies (a crash, the out-of-memory killer) leaves an empty window; the
// window loads the movie again, which answers the pointer once more, and still closes normally.
TEST_F(PatcherWindowTest, MovieComesBackAfterItsWebProcessDies) {
#if defined(WINDOW_TEST_SANITIZED)
  // JavaScriptCore (built without type information) releases its shared_ptr control blocks through
  // the instantiation our instrumented program exports, and UBSan's vptr check stops the program
  // when the page's script context goes with its dead web process: a false report.
  GTEST_SKIP() << "needs a build without the undefined-behaviour sanitizer";
#endif
  ASSERT_NE(s_pGame, nullptr) << s_SetupError;
  XServer_c server;
  std::string error;
  if (!server.Start(true, error)) GTEST_SKIP() << "no display server: " << error;
  std::string install = MakeInstallation();
  RunningPatcher_c patcher;
  ASSERT_TRUE(patcher.Start(install, server.Name()));
  WindowFrame_s frame;
  auto panelShown = [&] {
    return FindPatcherWindow(server, frame) && !ShowsScreen(server.Snapshot(frame.m_nX + 400, frame.m_nY + 300, 1, 1).At(0, 0));
  };
  ASSERT_TRUE(WaitUntil(panelShown, kWindowTimeoutMs)) << patcher.Log();

  ASSERT_TRUE(patcher.KillWebProcesses());
  EXPECT_TRUE(WaitUntil([&] { return patcher.Log().find("loading the movie again") != std::string::npos; }, kWindowTimeoutMs));
  EXPECT_TRUE(WaitUntil(panelShown, kWindowTimeoutMs)) << patcher.Log();
  // The last frame may stay on the screen; a movie that answers the pointer is a live one.
  DragFromCorner(server, frame, patcher);
  ASSERT_TRUE(WaitUntil([&] { return FindPatcherWindow(server, frame); }, kWindowTimeoutMs));

  int nExitCode = -1;
  ASSERT_TRUE(server.RequestClose(frame.m_nWindow));
  ASSERT_TRUE(WaitUntil([&] { return patcher.HasEnded(nExitCode); }, kWindowTimeoutMs)) << patcher.Log();
  EXPECT_EQ(nExitCode, 0) << patcher.Log();
}

// A display named in the environment that cannot be opened (a stale DISPLAY) counts as none: the
// console runs the update and tells how it ended.
TEST_F(PatcherWindowTest, DisplayThatCannotBeOpenedFallsBackToTheConsole) {
  ASSERT_NE(s_pGame, nullptr) << s_SetupError;
  std::string install = MakeInstallation();
  AppTest_n::RunOptions_s options;
  options.m_Environment = { { "DISPLAY", ":4095" },
                            { "LSAN_OPTIONS", "suppressions=" + std::string(WINDOW_TEST_FIXTURES) + "/lsan.supp" } };
  AppTest_n::RunResult_s result = AppTest_n::RunPatcher(install, options);
  EXPECT_EQ(result.m_nExitCode, 0) << result.m_Err;
  EXPECT_NE(result.m_Out.find("up-to-date"), std::string::npos) << result.m_Out;
}

}  // namespace
}  // namespace WindowTest_n
