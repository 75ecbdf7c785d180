#include "app/shell/ConsoleFrontEnd.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "patch/ProcessValues.h"
#include "platform/Environment.h"
#include "platform/MessageQueue.h"
#include "support/TestSupport.h"

namespace {

// The console front end writing into memory through its own console output, with its own timer
// service, in a current folder of its own (the status object keeps its licence marker file
// there, and the tests of this program run side by side).
struct ConsoleFixture : ::testing::Test {
  void SetUp() override {
    m_PreviousFolder = Platform_n::GetCurrentFolder();
    ASSERT_TRUE(Platform_n::SetCurrentFolder(m_Folder.Path()));
    m_pOut = open_memstream(&m_pzOut, &m_nOut);
    m_pErr = open_memstream(&m_pzErr, &m_nErr);
    Platform_n::GetMainMessageQueue().Clear();
    ProcessValues_n::Reset();
  }
  void TearDown() override {
    m_pConsole.reset();
    m_pOutput.reset();
    std::fclose(m_pOut);
    std::fclose(m_pErr);
    std::free(m_pzOut);
    std::free(m_pzErr);
    Platform_n::GetMainMessageQueue().Clear();
    ProcessValues_n::Reset();
    (void)Platform_n::SetCurrentFolder(m_PreviousFolder);
  }
  void Make(bool bTerminal, bool bPlay) {
    ConsoleOutput_c::Settings_s output;
    output.m_pOut = m_pOut;
    output.m_pErr = m_pErr;
    output.m_nOutTerminal = bTerminal ? 1 : 0;
    output.m_nErrTerminal = bTerminal ? 1 : 0;
    output.m_nColumns = 60;
    m_pOutput = std::make_unique<ConsoleOutput_c>(output);
    ConsoleFrontEnd_c::Settings_s settings;
    settings.m_bPlay = bPlay;
    settings.m_pOutput = m_pOutput.get();
    settings.m_pTimerService = &m_Timers;
    m_pConsole = std::make_unique<ConsoleFrontEnd_c>(settings);
    ASSERT_TRUE(m_pConsole->Initialise());
    ASSERT_NE(ASPatcherStatus_c::GetInstance(), nullptr);
  }
  ASPatcherStatus_c& Status() { return *ASPatcherStatus_c::GetInstance(); }
  std::string Out() {
    std::fflush(m_pOut);
    return std::string(m_pzOut, m_nOut);
  }
  std::string Err() {
    std::fflush(m_pErr);
    return std::string(m_pzErr, m_nErr);
  }
  bool QuitPosted() {
    Platform_n::QueuedMessage_s message;
    bool bQuit = false;
    while (Platform_n::GetMainMessageQueue().Peek(message)) bQuit |= message.m_nMessage == Platform_n::WM_QUIT;
    return bQuit;
  }

  Test_n::TempFolder_c m_Folder;
  std::string m_PreviousFolder;
  // Declared before m_pConsole and so destroyed after it: a timer keeps a reference to its service
  // and uses it in its destructor.
  TimerService_c m_Timers;
  std::unique_ptr<ConsoleOutput_c> m_pOutput;
  std::unique_ptr<ConsoleFrontEnd_c> m_pConsole;
  std::FILE* m_pOut { nullptr };
  std::FILE* m_pErr { nullptr };
  char* m_pzOut { nullptr };
  char* m_pzErr { nullptr };
  size_t m_nOut { 0 };
  size_t m_nErr { 0 };
};

// Without a terminal: a line per status text and one per tenth of a phase's progress.
TEST_F(ConsoleFixture, PlainLinesForStatusTextsAndEachTenthOfProgress) {
  Make(false, false);
  Status().SetStatusText(11);
  m_Timers.RunTimers();
  Status().SetStatusText(4);
  for (auto [fProgress, pzText] :
       { std::pair { 0.05f, "a" }, { 0.07f, "b" }, { 0.12f, "c" }, { 0.5f, "d" }, { 0.55f, "e" } }) {
    Status().SetProgress(fProgress, pzText);
    m_Timers.RunTimers();
  }
  m_Timers.RunTimers();       // nothing changed: nothing printed
  Status().SetStatusText(7);  // a new phase counts its tenths anew
  Status().SetProgress(0.01f, "f");
  m_Timers.RunTimers();
  EXPECT_FALSE(QuitPosted());
  Status().SetPatchingDone();
  m_Timers.RunTimers();
  std::string out = Out();
  EXPECT_EQ(
      out.rfind("Starting\nDownloading patch information...\nProgress   5%  a\nProgress  12%  c\nProgress  50%  d\n"
                "Patching local files...\nProgress   1%  f\nAshkarra is now up-to-date.\nUpdate finished in ",
                0),
      0u)
      << out;
  EXPECT_EQ(out.find('\r'), std::string::npos);
  EXPECT_TRUE(Err().empty());
  EXPECT_TRUE(QuitPosted());
  EXPECT_EQ(m_pConsole->GetExitCode(), SHELLEXIT_Success);
  EXPECT_TRUE(ProcessValues_n::IsHoldClientLaunch());  // no -play: the client stays on hold
}

// The status text as the window shows it, then what to do next; exit status 1.
TEST_F(ConsoleFixture, FatalErrorGoesToStandardErrorWithWhatToDoNext) {
  Make(false, false);
  Status().SetStatusText(4);
  Status().SetFatalError(105);
  Status().SetStatusText(7);  // ignored after the error
  m_Timers.RunTimers();
  EXPECT_EQ(Out(), "");  // the fatal text replaced the status text before it was read
  EXPECT_EQ(Err(), "Fatal Error: Failed to download patch information file.\nCheck your connection and start again.\n");
  EXPECT_EQ(m_pConsole->GetExitCode(), SHELLEXIT_FatalError);
  EXPECT_TRUE(QuitPosted());
}

TEST(ConsoleHints, FatalErrorsSayWhatToDoNext) {
  struct Case_s {
    uint32_t m_nText;
    uint64_t m_nStillNeeded;
    const char* m_pzHint;
  } cases[] = {
    { 100, 0, "Check your connection and start again." },
    { 121, 0, "Check your connection and start again." },
    { 117, 12 * 1024 * 1024 + 1, "Free at least 13 MB on /games/Ashkarra and start again." },
    { 117, 0, "Free disk space on /games/Ashkarra and start again." },
    { 107, 0, "Check that /games/Ashkarra/RDB can be written and has free space, then start again." },
    { 112, 0,
      "The update server's files are unusable. Start again later; if this stays, report it with "
      "/games/Ashkarra/Patcher.log." },
  };
  for (const Case_s& test : cases) {
    SCOPED_TRACE(test.m_nText);
    EXPECT_EQ(FatalErrorHint(test.m_nText, "/games/Ashkarra/", test.m_nStillNeeded), test.m_pzHint);
  }
}

// The bar keeps what matters when the terminal is narrow, and is never as wide as the terminal.
TEST(ConsoleBar, FitsTheTerminalDroppingTheLeastUsefulFirst) {
  ProgressFigures_s figures;
  figures.m_bKnown = true;
  figures.m_nBytesDone = 3485000;   // 3.32 MB
  figures.m_nBytesTotal = 8160000;  // 7.78 MB
  figures.m_nFilesDone = 77;
  figures.m_nFilesQueued = 197;
  figures.m_nBytesPerSecond = 845209;  // 825 KB
  figures.m_nSecondsLeft = 65;
  const String phase = "Patching resource database...";
  struct Case_s {
    int m_nColumns;
    const char* m_pzExpected;
  } cases[] = {
    { 120,
      "Patching resource database [############------------------]  42%  3.32/7.78 MB  77/197 files  825 KB/s  1:05 "
      "left" },
    { 80, "Patching resource database [####------]  42%  3.32/7.78 MB  825 KB/s  1:05 left" },
    { 70, "Patching reso... [####------]  42%  3.32/7.78 MB  825 KB/s  1:05 left" },
    { 60, "[####------]  42%  3.32/7.78 MB  825 KB/s  1:05 left" },
    { 40, "[####------]  42%  3.32/7.78 MB  825 KB" },
  };
  for (const Case_s& test : cases) {
    SCOPED_TRACE(test.m_nColumns);
    String bar = FormatConsoleBar(phase, 0.427f, figures, "ignored while the figures are known", test.m_nColumns);
    EXPECT_EQ(bar, test.m_pzExpected);
    EXPECT_LT(bar.size(), static_cast<size_t>(test.m_nColumns));
  }
  // Without figures the window's text takes their place (a retry being waited for).
  EXPECT_EQ(FormatConsoleBar("Starting", 0.0f, ProgressFigures_s(), "Retrying X: attempt 2 of 21 in 1 s", 80),
            "Starting [----------]   0%  Retrying X: attempt 2 of 21 in 1 s");
}

TEST_F(ConsoleFixture, PlayActsLikeTheStartGameButton) {
  Make(false, true);
  // The licence is still pending here. With play set, the front end mentions it in its output, and
  // finishing the patch clears the flag and releases the hold on the client.
  Status().SetShowEULAFlag(true);
  Status().SetStatusText(11);
  m_Timers.RunTimers();
  EXPECT_NE(Out().find("licence"), std::string::npos);
  Status().SetPatchingDone();
  m_Timers.RunTimers();
  EXPECT_FALSE(ProcessValues_n::IsHoldClientLaunch());
  EXPECT_FALSE(Status().GetStatus().m_bShowEULA);
  EXPECT_TRUE(QuitPosted());
}

TEST_F(ConsoleFixture, TerminalBarIsClearedBeforeAnyOtherLine) {
  Make(true, false);
  Status().SetStatusText(4);
  Status().SetProgress(0.25f, "scanning");
  m_Timers.RunTimers();
  std::string bar = Out();
  EXPECT_EQ(bar, "Downloading patch information...\n\rDownloading patch information [##--------]  25%  scanning\033[K")
      << bar;
  // A log line on standard error: the bar is cleared, the line written, the bar drawn again.
  m_pOutput->WriteLogLine(DBLEVEL_Warning, false, "disk is slow\n");
  EXPECT_EQ(Out().substr(bar.size()), "\r\033[K\rDownloading patch information [##--------]  25%  scanning\033[K");
  EXPECT_EQ(Err(), "Warning: disk is slow\n");
  // The next phase: its line above, the bar below.
  size_t nBefore = Out().size();
  Status().SetStatusText(7);
  m_Timers.RunTimers();
  std::string out = Out().substr(nBefore);
  EXPECT_EQ(out.rfind("\r\033[KPatching local files...\n\r", 0), 0u) << out;
  EXPECT_NE(out.find("\rPatching local files ["), std::string::npos) << out;
}

TEST_F(ConsoleFixture, CloseBeforeTheEndIsACancel) {
  Make(false, false);
  // Handed over directly, without the queue, so that QuitPosted() sees only what the front end
  // posts in answer.
  m_pConsole->HandleMessage({ Platform_n::WM_CLOSE, 0, 0 });
  EXPECT_EQ(m_pConsole->GetExitCode(), SHELLEXIT_Cancelled);
  EXPECT_TRUE(QuitPosted());
  // A patch that finishes after the cancel must not turn the exit code into success.
  Status().SetPatchingDone();
  m_Timers.RunTimers();
  EXPECT_EQ(m_pConsole->GetExitCode(), SHELLEXIT_Cancelled);
}

}  // namespace
