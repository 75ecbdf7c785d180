// The real AshkarraPatcher in its window on a private X display: a published sample game on
// nginx, an installation with the product's movie, snapshots of the screen, a drag with the
// pointer, clicks on links, buttons and settings, and a close from outside.
//
// ASHKARRA_SNAPSHOT_DIR=<folder> keeps a PNG of each window for a person to look at.
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <signal.h>
#include <sys/stat.h>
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

  // With pathFirst, that folder comes first in PATH (stand-ins for desktop programs).
  bool Start(const std::string& folder, const std::string& display, const std::string& pathFirst = {}) {
    m_LogPath = folder + "/../patcher.log";
    std::string command =
        "cd " + AppTest_n::ShellQuote(folder) + " && exec env -u WAYLAND_DISPLAY -u ASHKARRAPATCHERCOMMANDLINE";
    if (!pathFirst.empty())
      command += " PATH=" +
                 AppTest_n::ShellQuote(pathFirst + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"));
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
    std::string output = Test_n::RunCommand("mkdir -p " + AppTest_n::ShellQuote(install + "/Data/Gui/Default") +
                                                " && cp -r " + AppTest_n::ShellQuote(std::string(MOVIE_FOLDER)) + " " +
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
bool FindPatcherWindow(XServer_c& server, WindowFrame_s& frame) { return server.FindWindow(WINDOW_TITLE, frame); }

// A press on the window's corner (no shape there) and a move of the pointer: the movie asks for a
// window move, and the window follows the pointer.
void DragFromCorner(XServer_c& server, const WindowFrame_s& frame, RunningPatcher_c& patcher) {
  WindowFrame_s start = frame;
  WindowFrame_s moved = frame;
  int nPressX = 0;
  int nPressY = 0;
  // A press the movie did not see (it is still loading) starts nothing: release and press again
  // until a drag takes the window along. A drag the movie started late may have ended with the
  // release: each attempt presses the corner where the window is now, and looks for a move from
  // there.
  bool bMoved = WaitUntil(
      [&] {
        if (!FindPatcherWindow(server, start)) return false;
        nPressX = start.m_nX + 2;
        nPressY = start.m_nY + 2;
        (void)server.XDoTool("mousemove " + std::to_string(nPressX) + " " + std::to_string(nPressY) + " mousedown 1");
        for (int nStep = 1; nStep <= 20; ++nStep) {
          // The drag starts when the movie's answer arrives; keep moving until the window follows.
          (void)server.XDoTool("mousemove " + std::to_string(nPressX - 2 * nStep) + " " +
                               std::to_string(nPressY + nStep));
          if (FindPatcherWindow(server, moved) && moved.m_nX != start.m_nX) return true;
        }
        (void)server.XDoTool("mouseup 1");
        return false;
      },
      60000);
  if (bMoved) {
    (void)server.XDoTool("mousemove " + std::to_string(nPressX - 120) + " " + std::to_string(nPressY + 60));
    EXPECT_TRUE(WaitUntil([&] { return FindPatcherWindow(server, moved) && moved.m_nX == start.m_nX - 120; }, 10000));
    (void)server.XDoTool("mouseup 1");
  }
  EXPECT_TRUE(bMoved) << patcher.Log();
  EXPECT_EQ(moved.m_nX, start.m_nX - 120);
  EXPECT_EQ(moved.m_nY, start.m_nY + 60);
}

// Presses and releases the first button at a point of the window (movie coordinates). The
// pointer moves there first: the page learns where the pointer is from its motion.
void ClickAt(XServer_c& server, const WindowFrame_s& frame, int nX, int nY) {
  std::string x = std::to_string(frame.m_nX + nX);
  std::string y = std::to_string(frame.m_nY + nY);
  (void)server.XDoTool("mousemove " + std::to_string(frame.m_nX + nX + 3) + " " + y);
  (void)server.XDoTool("mousemove " + x + " " + y + " sleep 0.2 mousedown 1 sleep 0.1 mouseup 1");
}

// Clicks at a point again and again until fDone: for what the movie shows only once the run got
// that far (a link of the licence, a button the texts bring). Clicks there must be harmless.
template <typename Condition_t>
bool ClickUntil(XServer_c& server, const WindowFrame_s& frame, int nX, int nY, Condition_t fDone) {
  return WaitUntil(
      [&] {
        ClickAt(server, frame, nX, nY);
        return WaitUntil(fDone, 1500);
      },
      kWindowTimeoutMs);
}

// The share of pixels that differ between two snapshots of the same size.
double ChangedShare(const Snapshot_s& a, const Snapshot_s& b) {
  if (a.m_Pixels.size() != b.m_Pixels.size() || a.m_Pixels.empty()) return 1.0;
  size_t nChanged = 0;
  for (size_t i = 0; i < a.m_Pixels.size(); ++i) nChanged += a.m_Pixels[i] == b.m_Pixels[i] ? 0 : 1;
  return static_cast<double>(nChanged) / static_cast<double>(a.m_Pixels.size());
}

void KeepSnapshot(const Snapshot_s& shot, const std::string& name) {
  if (const char* pzFolder = std::getenv("ASHKARRA_SNAPSHOT_DIR"))
    (void)shot.WritePng(std::string(pzFolder) + "/" + name + ".png");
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
    ASSERT_TRUE(
        WaitUntil([&] { return FindPatcherWindow(server, frame) || patcher.HasEnded(nExitCode); }, kWindowTimeoutMs))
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
    KeepSnapshot(shot, std::string("window-") + (c.m_bCompositing ? "composited" : "opaque"));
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
  ASSERT_NE(s_pGame, nullptr) << s_SetupError;
  XServer_c server;
  std::string error;
  if (!server.Start(true, error)) GTEST_SKIP() << "no display server: " << error;
  std::string install = MakeInstallation();
  RunningPatcher_c patcher;
  ASSERT_TRUE(patcher.Start(install, server.Name()));
  WindowFrame_s frame;
  auto panelShown = [&] {
    return FindPatcherWindow(server, frame) &&
           !ShowsScreen(server.Snapshot(frame.m_nX + 400, frame.m_nY + 300, 1, 1).At(0, 0));
  };
  ASSERT_TRUE(WaitUntil(panelShown, kWindowTimeoutMs)) << patcher.Log();

  ASSERT_TRUE(patcher.KillWebProcesses());
  EXPECT_TRUE(
      WaitUntil([&] { return patcher.Log().find("loading the movie again") != std::string::npos; }, kWindowTimeoutMs));
  EXPECT_TRUE(WaitUntil(panelShown, kWindowTimeoutMs)) << patcher.Log();
  // The last frame may stay on the screen; a movie that answers the pointer is a live one.
  DragFromCorner(server, frame, patcher);
  ASSERT_TRUE(WaitUntil([&] { return FindPatcherWindow(server, frame); }, kWindowTimeoutMs));

  int nExitCode = -1;
  ASSERT_TRUE(server.RequestClose(frame.m_nWindow));
  ASSERT_TRUE(WaitUntil([&] { return patcher.HasEnded(nExitCode); }, kWindowTimeoutMs)) << patcher.Log();
  EXPECT_EQ(nExitCode, 0) << patcher.Log();
}

// A fresh installation (only "LocalConfig.xml") in the window, as a player meets it: the link of
// the licence and the Support button open their pages in the player's browser, the settings show
// the languages and content packs the first update brought and keep a pack switched on, and the
// DirectX choice opens its list. Snapshots: the first-run settings and the DirectX choice.
TEST_F(PatcherWindowTest, FirstRunSettingsLinksAndTheDirectXChoiceInTheWindow) {
  ASSERT_NE(s_pGame, nullptr) << s_SetupError;
  XServer_c server;
  std::string error;
  if (!server.Start(true, error)) GTEST_SKIP() << "no display server: " << error;
  std::string install = s_pGame->MakeFreshInstallation(m_Folder);
  // The desktop's URL handler: records what it was asked to open.
  std::string bin = m_Folder / "bin";
  Test_n::WriteFile(bin + "/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> OpenedURLs.txt\n");
  ASSERT_EQ(chmod((bin + "/xdg-open").c_str(), 0755), 0);
  auto opened = [&](const std::string& url) {
    return Test_n::ReadFile(install + "/OpenedURLs.txt").find(url + "\n") != std::string::npos;
  };

  RunningPatcher_c patcher;
  ASSERT_TRUE(patcher.Start(install, server.Name(), bin));
  WindowFrame_s frame;
  ASSERT_TRUE(WaitUntil([&] { return FindPatcherWindow(server, frame); }, kWindowTimeoutMs)) << patcher.Log();

  // The licence of a new installation comes first; its link opens outside.
  EXPECT_TRUE(ClickUntil(server, frame, 100, 231, [&] { return opened("https://ashkarra.example/licence"); }))
      << patcher.Log();
  // Support shows once the update brought the texts (its address is one of them).
  EXPECT_TRUE(ClickUntil(server, frame, 640, 35, [&] { return opened("https://ashkarra.example/support"); }))
      << patcher.Log();

  // A click that changes more than the given share of the window; the window as it then shows.
  auto clickAndSee = [&](int nX, int nY, double fShare) {
    Snapshot_s before = server.Snapshot(frame.m_nX, frame.m_nY, frame.m_nWidth, frame.m_nHeight);
    ClickAt(server, frame, nX, nY);
    Snapshot_s after;
    EXPECT_TRUE(WaitUntil(
        [&] {
          after = server.Snapshot(frame.m_nX, frame.m_nY, frame.m_nWidth, frame.m_nHeight);
          return ChangedShare(before, after) > fShare;
        },
        kWindowTimeoutMs))
        << "a click at " << nX << "," << nY;
    return after;
  };

  // The settings: the page changes; the content packs carry their names and switch.
  (void)clickAndSee(687, 35, 0.05);
  // "Desert Expansion" starts off; a click turns its switch teal.
  auto desertOn = [&] {
    Rgb_s track = server.Snapshot(frame.m_nX + 554, frame.m_nY + 164, 1, 1).At(0, 0);
    return track.m_nGreen > 150 && track.m_nBlue > 140 && track.m_nRed < 120;
  };
  EXPECT_FALSE(desertOn());
  ClickAt(server, frame, 564, 164);
  EXPECT_TRUE(WaitUntil(desertOn, kWindowTimeoutMs));
  KeepSnapshot(server.Snapshot(frame.m_nX, frame.m_nY, frame.m_nWidth, frame.m_nHeight), "window-first-run-settings");

  // The DirectX choice opens its list over the page.
  KeepSnapshot(clickAndSee(148, 217, 0.002), "window-directx-choice");
  (void)server.XDoTool("key Escape");

  int nExitCode = -1;
  ASSERT_TRUE(server.RequestClose(frame.m_nWindow));
  ASSERT_TRUE(WaitUntil([&] { return patcher.HasEnded(nExitCode); }, kWindowTimeoutMs)) << patcher.Log();
  EXPECT_EQ(nExitCode, 0) << patcher.Log();
  std::string prefs = Test_n::ReadFile(install + "/.xdg/Vantor/AshkarraSample/Prefs/Prefs_3.xml");
  EXPECT_NE(prefs.find("<Int32 name=\"Desert Expansion\" value=\"1\"/>"), std::string::npos) << prefs;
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
