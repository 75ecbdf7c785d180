// Questions asked before any window exists, on a private X display: the crash-report process
// and a start-up failure of the update manager show GTK dialogs that a person answers there.
//
// ASHKARRA_SNAPSHOT_DIR=<folder> keeps a PNG of each dialog for a person to look at.
#include <cstdlib>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "app/PatcherE2ESupport.h"
#include "crash/TestBugServer.h"
#include "support/TestSupport.h"
#include "ui-window/XServer.h"

namespace WindowTest_n {
namespace {

constexpr int kDialogTimeoutMs = 90000;
constexpr const char* kCrashCaption = "The Update Manager has encountered a problem and needs to close...";

struct Ended_s {
  std::string m_Output;
  int m_nExitCode { -1 };
};

// Runs the command line without a terminal (standard input is a pipe) until it ends.
std::future<Ended_s> RunInBackground(const std::string& command) {
  return std::async(std::launch::async, [command] {
    Ended_s ended;
    ended.m_Output = Test_n::RunCommand(command + " 2>&1", {}, &ended.m_nExitCode);
    return ended;
  });
}

std::string DisplayEnvironment(const XServer_c& server, const std::string& home) {
  return "env -u WAYLAND_DISPLAY -u ASHKARRAPATCHERCOMMANDLINE DISPLAY=" + server.Name() +
         " XDG_DATA_HOME=" + AppTest_n::ShellQuote(home) +
         " LSAN_OPTIONS=suppressions=" + AppTest_n::ShellQuote(std::string(WINDOW_TEST_FIXTURES) + "/lsan.supp");
}

// Waits until the dialog with this title is shown and drawn (something other than the root's
// colour in its middle), and keeps its picture when asked to.
bool WaitForDialog(XServer_c& server, const std::string& title, const char* pzSnapshotName, WindowFrame_s& frame) {
  Snapshot_s shot;
  auto drawn = [&] {
    if (!server.FindWindow(title, frame) || frame.m_nWidth < 50 || frame.m_nHeight < 50) return false;
    shot = server.Snapshot(frame.m_nX, frame.m_nY, frame.m_nWidth, frame.m_nHeight);
    return !shot.m_Pixels.empty() && !(shot.At(frame.m_nWidth / 2, frame.m_nHeight / 2) == ROOT_Colour);
  };
  if (!WaitUntil(drawn, kDialogTimeoutMs)) return false;
  if (const char* pzFolder = std::getenv("ASHKARRA_SNAPSHOT_DIR")) {
    (void)shot.WritePng(std::string(pzFolder) + "/" + pzSnapshotName + ".png");
  }
  return true;
}

// The crash-report process, started on a display without a terminal as a desktop session starts
// it, asks on the display: first a dialog closed from outside sends nothing (closing is no
// consent), then a comment typed and "Send" sends the report with it.
TEST(DesktopDialogTest, CrashReportProcessAsksOnTheDisplayAndSendsOnlyWhenTold) {
  std::future<Ended_s> report;  // ends after the display (a stuck dialog dies with it)
  XServer_c server;
  std::string error;
  if (!server.Start(false, error)) GTEST_SKIP() << "no display server: " << error;
  Test_n::TestBugServer_c bugServer;
  Test_n::TempFolder_c folder;
  // What the crash handler leaves for the report process (no dump: its absence is only logged).
  Test_n::WriteFile(folder / "CrashLog.txt", "Access Violation (0xC0000005) in <Unknown>\r\n\r\n\r\nCallstack\r\n");
  Test_n::WriteFile(folder / "RawCallstack.txt", "0000000000401000\r\n");
  const std::string command = DisplayEnvironment(server, folder / ".xdg") + " " +
                              AppTest_n::ShellQuote(CRASH_REPORT_PROGRAM) + " " + AppTest_n::ShellQuote(folder.Path()) +
                              " -bugserver " + bugServer.Address();

  const struct {
    const char* m_pzCase;
    bool m_bSend;
  } kCases[] = { { "closed", false }, { "sent", true } };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.m_pzCase);
    report = RunInBackground(command);
    WindowFrame_s frame;
    ASSERT_TRUE(WaitForDialog(server, kCrashCaption, c.m_bSend ? "crash-dialog" : "crash-dialog-closed", frame));
    if (c.m_bSend) {
      // The comment box has the focus; Ctrl+Tab leaves it for the address, where Enter takes the
      // default button, "Send Report to Vantor".
      std::string find = "search --sync --name 'The Update Manager has encountered' ";
      ASSERT_TRUE(server.XDoTool(find + "windowfocus --sync type --delay 20 'it broke'"));
      ASSERT_TRUE(server.XDoTool(find + "windowfocus --sync key ctrl+Tab Return"));
    } else {
      ASSERT_TRUE(server.RequestClose(frame.m_nWindow));
    }
    Ended_s ended = report.get();
    EXPECT_EQ(ended.m_nExitCode, 0) << ended.m_Output;
    EXPECT_EQ(ended.m_Output.find("without a terminal"), std::string::npos) << ended.m_Output;
    if (c.m_bSend) {
      ASSERT_TRUE(bugServer.WaitForRequests(1, 30000)) << ended.m_Output;
      std::string body = bugServer.Requests().front().m_Body;
      EXPECT_NE(body.find("<UserComment>it broke</UserComment>"), std::string::npos) << body.substr(0, 2000);
      EXPECT_NE(body.find("<Type>PatcherCrash</Type>"), std::string::npos);
    } else {
      EXPECT_EQ(bugServer.ConnectionCount(), 0u) << ended.m_Output;
    }
  }
}

// A start-up failure comes before the window: "LocalConfig.xml" missing is told in a dialog on
// the display, and the program ends when it is answered.
TEST(DesktopDialogTest, StartupFailureBeforeTheWindowIsShownOnTheDisplay) {
  std::future<Ended_s> patcher;
  XServer_c server;
  std::string error;
  if (!server.Start(false, error)) GTEST_SKIP() << "no display server: " << error;
  Test_n::TempFolder_c folder;  // an installation folder without "LocalConfig.xml"
  patcher = RunInBackground("cd " + AppTest_n::ShellQuote(folder.Path()) + " && exec " +
                            DisplayEnvironment(server, folder / ".xdg") + " " + AppTest_n::ShellQuote(PATCHER_PROGRAM));
  WindowFrame_s frame;
  ASSERT_TRUE(WaitForDialog(server, WINDOW_TITLE, "startup-dialog", frame));
  // The dialog is a message box, not the movie's window.
  EXPECT_LT(frame.m_nWidth, 800);
  ASSERT_TRUE(server.XDoTool("search --sync --name '" + std::string(WINDOW_TITLE) + "' windowfocus --sync key Return"));
  Ended_s ended = patcher.get();
  EXPECT_EQ(ended.m_nExitCode, 0) << ended.m_Output;
  EXPECT_EQ(ended.m_Output.find("without a terminal"), std::string::npos) << ended.m_Output;
  EXPECT_NE(Test_n::ReadFile(folder / "Patcher.log").find("Could not load LocalConfig.xml"), std::string::npos);
}

}  // namespace
}  // namespace WindowTest_n
