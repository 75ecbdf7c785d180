/*
 * Tests the handler from AssertFailed down to the request that arrives at a local bug server.
 * AssertFixture replaces the dialog front end and the quit function, so answers are scripted and
 * quitting becomes a counter. Most cases fail through the shared FailAtOneSite, which is why the
 * list of known sites is reset before each test. The dialog layout and the id text are checked
 * directly, and the real end of a process is checked in a child.
 */
#include "crash/AssertHandler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "core/Assert.h"
#include "core/MemoryManager.h"
#include "crash/HTTPSubmit.h"
#include "crash/TestBugServer.h"
#include "platform/Environment.h"
#include "support/TestSupport.h"

namespace {

using namespace ClientAssert_n;

// Installs the full handler with the current folder in a temporary folder and the reports going
// to a loopback server; the dialog front end answers with nAnswer and records what it saw.
class AssertFixture : public testing::Test {
 protected:
  void SetUp() override {
    m_Previous = Platform_n::GetCurrentFolder();
    ASSERT_TRUE(Platform_n::SetCurrentFolder(m_Folder.Path()));
    m_SavedSettings = GetBugReportSettings();
    BugReportSettings_s settings = m_SavedSettings;
    settings.m_Host = "127.0.0.1";
    settings.m_nPort = m_Server.Port();
    SetBugReportSettings(settings);
    // A site is handled once, and the fixture's tests all fail at the same one. Without this
    // reset, only the first test in the process would reach the handler.
    ResetAssertSites();
    InstallAssertHandler();
    // The replacement returns, unlike the real quit function, so the handler goes on and returns 1
    // to the test.
    SetQuitFunction([] { s_nQuits++; });
    s_nQuits = 0;
    Platform_n::SetDialogFrontEnd([this](Platform_n::Dialog_s& dialog, int* pResult) {
      ++m_nDialogs;
      // Copied before the answers are filled in, so m_Dialog shows what the handler built.
      m_Dialog = dialog;
      if (m_bTickNoReport) dialog.SetChecked(ASSERTDIALOG_NoReport, true);
      dialog.SetFieldValue(ASSERTDIALOG_Comment, "it broke <here>");
      dialog.SetFieldValue(ASSERTDIALOG_Email, "tester@example.com");
      *pResult = m_nAnswer;
      return true;
    });
  }
  // Waits up to 5000 ms for background reports first, while the settings and folder they may use
  // are still in place. The front end captures this fixture, so it must be removed before the
  // fixture is destroyed.
  void TearDown() override {
    (void)WaitForBackgroundReports(5000);
    Platform_n::SetDialogFrontEnd(nullptr);
    SetQuitFunction(nullptr);
    (void)SetAssertHandler(nullptr);
    SetBugReportSettings(m_SavedSettings);
    ASSERT_TRUE(Platform_n::SetCurrentFolder(m_Previous));
  }

  Test_n::TempFolder_c m_Folder;
  Test_n::TestBugServer_c m_Server;
  std::string m_Previous;
  BugReportSettings_s m_SavedSettings;
  int m_nAnswer { ASSERTDIALOG_Continue };
  bool m_bTickNoReport { false };
  int m_nDialogs { 0 };
  Platform_n::Dialog_s m_Dialog;
  // Static because the quit function is a plain function pointer: its lambda cannot capture the
  // fixture.
  static inline std::atomic<int> s_nQuits { 0 };
};

int g_nSiteLine = 0;

// Kept out of line so that the function has a frame of its own, and its name appears in the call
// stack.
__attribute__((noinline)) int FailAtOneSite(uint32_t nFlags) {
  // The AssertFailed call must stay on the very next line: the silent test compares this number
  // with the line in the symbolised stack.
  g_nSiteLine = __LINE__ + 1;
  int nResult = AssertFailed("pBucket->m_nCount < 8", "Bucket.cpp", 77, nFlags);
  // Leaves work to do after the call, so it cannot become a tail call, which would remove this
  // function from the stack.
  asm volatile("" ::: "memory");
  return nResult;
}

TEST_F(AssertFixture, SameSiteTwiceShowsAndReportsOnce) {
  EXPECT_EQ(FailAtOneSite(ASSERTFLAG_ReturnToBreak), 1);
  EXPECT_EQ(FailAtOneSite(ASSERTFLAG_ReturnToBreak), 1);
  EXPECT_EQ(m_nDialogs, 1);
  ASSERT_TRUE(m_Server.WaitForRequests(1, 5000));
  // Waits 300 ms for a second request that should not come; a report arriving later than that
  // would go unnoticed.
  EXPECT_FALSE(m_Server.WaitForRequests(2, 300)) << "the second failure of the site is not reported";

  EXPECT_EQ(m_Dialog.m_Caption, "Assertion Failed...");
  EXPECT_EQ(m_Dialog.FieldValue(ASSERTDIALOG_FileLine), "Bucket.cpp (77)");
  EXPECT_EQ(m_Dialog.FieldValue(ASSERTDIALOG_Expression), "pBucket->m_nCount < 8");
  std::string callstack = m_Dialog.FieldValue(ASSERTDIALOG_Callstack);
  EXPECT_NE(callstack.find("FailAtOneSite"), std::string::npos) << callstack;
  EXPECT_EQ(callstack.find("HandleAssertFailure"), std::string::npos) << "the stack starts at the caller";
  // Looks only at the text before the first line break, which is the first frame.
  EXPECT_NE(callstack.substr(0, callstack.find("\r\n")).find("FailAtOneSite"), std::string::npos)
      << "the first frame is the assertion's caller";

  std::string body = m_Server.Requests().front().m_Body;
  EXPECT_EQ(body.find("<Type>"), std::string::npos) << "assertion reports carry no type";
  EXPECT_NE(body.find("<Email>tester@example.com</Email>"), std::string::npos);
  EXPECT_NE(body.find("\r\n<UserComment>it broke &lt;here&gt;</UserComment>\r\n"), std::string::npos);
  EXPECT_NE(body.find("<RawCallstack.txt>"), std::string::npos);
  EXPECT_NE(body.find("<Assert.log>"), std::string::npos);
  EXPECT_NE(body.find("<MiniDump.dmp mimeType=\"application/octetstream\">"), std::string::npos);
  EXPECT_NE(body.find("\r\n<IsPatcher>True</IsPatcher>\r\n"), std::string::npos)
      << "Submit adds the standard attachments";
  EXPECT_EQ(body.find("IsSilentAssert"), std::string::npos);
  EXPECT_TRUE(Test_n::Exists(m_Folder / "MiniDump.dmp"));
}

// The box is ticked here even though it is visible only under a debugger. The tick becomes
// ASSERTFLAG_NoReport, so the handler continues and returns 1 without sending.
TEST_F(AssertFixture, TickedNoReportBoxContinuesWithoutReport) {
  m_bTickNoReport = true;
  EXPECT_EQ(FailAtOneSite(0), 1);
  EXPECT_EQ(m_nDialogs, 1);
  EXPECT_FALSE(m_Server.WaitForRequests(1, 300));
  EXPECT_EQ(s_nQuits.load(), 0);
}

TEST_F(AssertFixture, QuitClientMarksStatusReportsAndEnds) {
  m_nAnswer = ASSERTDIALOG_Quit;
  FailAtOneSite(ASSERTFLAG_ReturnToBreak);
  EXPECT_EQ(s_nQuits.load(), 1);
  // Nine bytes: the eight letters and the terminating zero.
  EXPECT_EQ(Test_n::ReadFile(m_Folder / "status.bin"), std::string("Asserted", 9));
  ASSERT_TRUE(m_Server.WaitForRequests(1, 5000));
  EXPECT_NE(m_Server.Requests().front().m_Body.find("it broke &lt;here&gt;"), std::string::npos)
      << "the comment typed before quitting is kept";
}

TEST_F(AssertFixture, SilentAssertionIsSentInTheBackgroundWithoutDialog) {
  EXPECT_EQ(FailAtOneSite(ASSERTFLAG_Silent), 1);
  EXPECT_EQ(m_nDialogs, 0);
  ASSERT_TRUE(m_Server.WaitForRequests(1, 5000));
  std::string body = m_Server.Requests().front().m_Body;
  EXPECT_NE(body.find("\r\n<IsSilentAssert>Yes</IsSilentAssert>\r\n"), std::string::npos);
  EXPECT_NE(body.find("\r\n<IsPatcher>True</IsPatcher>\r\n"), std::string::npos);

  // The assertion log, decoded.
  std::string decoded = Test_n::Attachment(body, "Assert.log");
  // Searching backwards from position 0 can match only at the start, so a result of 0 means the
  // log begins with this text.
  EXPECT_EQ(decoded.rfind(
                "[File]\r\nBucket.cpp (77)\r\n\r\n[Details]\r\npBucket->m_nCount < 8\r\n\r\n[Last 100 Errors]\r\n", 0),
            0u)
      << decoded.substr(0, 300);
  size_t nCallstack = decoded.find("[Callstack]\r\n[0x");
  ASSERT_NE(nCallstack, std::string::npos);
  EXPECT_NE(decoded.find("FailAtOneSite", nCallstack), std::string::npos);
  // The frame holds a return address, yet the line of the call is expected, because the lookup
  // uses the address minus one.
  EXPECT_NE(decoded.find("AssertHandler_test.cpp at line " + std::to_string(g_nSiteLine) + "."), std::string::npos);
}

TEST_F(AssertFixture, AssertionInsideTheMemoryManagerWritesNoDump) {
  {
    // Makes the nesting count of this thread non-zero while the assertion fails, which is the
    // condition that skips the dump.
    MemoryNestingScope_c nesting;
    EXPECT_EQ(FailAtOneSite(ASSERTFLAG_Silent), 1);
  }
  ASSERT_TRUE(m_Server.WaitForRequests(1, 5000));
  EXPECT_FALSE(Test_n::Exists(m_Folder / "MiniDump.dmp"));
  EXPECT_EQ(m_Server.Requests().front().m_Body.find("<MiniDump.dmp"), std::string::npos);
}

TEST(AssertDialog, FatalAndNoContinueHideAttemptToContinue) {
  struct Case_s {
    uint32_t m_nFlags;
    bool m_bDebugger;
    bool m_bContinue;
    int m_nDefault;
  };
  // Covers each flag that removes the Continue button on its own, and a debugger case where the
  // Debug button and the report box appear.
  const Case_s cases[] = {
    { 0, false, true, ASSERTDIALOG_Continue },
    { ASSERTFLAG_Fatal, false, false, ASSERTDIALOG_Quit },
    { ASSERTFLAG_NoContinue, false, false, ASSERTDIALOG_Quit },
    { ASSERTFLAG_ReturnToBreak, true, true, ASSERTDIALOG_Continue },
  };
  for (const Case_s& c : cases) {
    SCOPED_TRACE(c.m_nFlags);
    Platform_n::Dialog_s dialog = MakeAssertDialog("f.cpp (1)", "x", "", c.m_nFlags, c.m_bDebugger);
    EXPECT_EQ(dialog.FindButton(ASSERTDIALOG_Continue)->m_bVisible, c.m_bContinue);
    EXPECT_EQ(dialog.FindButton(ASSERTDIALOG_Debug)->m_bVisible, c.m_bDebugger);
    EXPECT_EQ(dialog.FindItem(ASSERTDIALOG_NoReport)->m_bVisible, c.m_bDebugger);
    EXPECT_TRUE(dialog.FindButton(ASSERTDIALOG_Quit)->m_bVisible);
    EXPECT_EQ(dialog.m_nDefaultButton, c.m_nDefault);
    EXPECT_FALSE(dialog.m_bEnterTakesDefault);
  }
  // The signature 5 is ignored because the flag is fatal. In the next check, 0xFFFFFFFE read as a
  // signed number is -2.
  EXPECT_EQ(AssertReportId(ASSERTFLAG_Fatal, 5), "-559039810");
  EXPECT_EQ(AssertReportId(0, 0xFFFFFFFE), "-2");
  EXPECT_EQ(AssertReportId(0, 77), "77");
}

// Runs in a child because the default quit function ends the whole process. Without a terminal the
// dialog takes its default button, which is "Quit Client" for a fatal assertion.
TEST(AssertHandler, FatalAssertionInAChildQuitsWithAssertedMarkerAndFixedId) {
  Test_n::TestBugServer_c server;
  Test_n::TempFolder_c folder;
  int nExit = -1;
  std::string output = Test_n::RunCommand(std::string("ASAN_OPTIONS=detect_leaks=0 '") + CRASH_FIXTURE_PATH +
                                              "' assert-fatal -folder '" + folder.Path() +
                                              "' -report none -bugserver " + server.Address() + " 2>&1",
                                          {}, &nExit);
  EXPECT_EQ(nExit, 0) << output;
  EXPECT_EQ(Test_n::ReadFile(folder / "status.bin"), std::string("Asserted", 9));
  EXPECT_NE(output.find("[answered \"Quit Client\" without a terminal]"), std::string::npos) << output;
  ASSERT_TRUE(server.WaitForRequests(1, 5000));
  EXPECT_NE(server.Requests().front().m_Body.find("<UniqueID>-559039810</UniqueID>"), std::string::npos);
  EXPECT_FALSE(server.WaitForRequests(2, 200)) << "one report only";
}

}  // namespace
