#include "app/shell/ConsoleFrontEnd.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "patch/ProcessValues.h"
#include "platform/MessageQueue.h"

namespace {

// The console front end writing into memory, with its own timer service.
struct ConsoleFixture : ::testing::Test {
  void SetUp() override {
    m_pOut = open_memstream(&m_pzOut, &m_nOut);
    m_pErr = open_memstream(&m_pzErr, &m_nErr);
    Platform_n::GetMainMessageQueue().Clear();
    ProcessValues_n::Reset();
  }
  void TearDown() override {
    m_pConsole.reset();
    std::fclose(m_pOut);
    std::fclose(m_pErr);
    std::free(m_pzOut);
    std::free(m_pzErr);
    Platform_n::GetMainMessageQueue().Clear();
    ProcessValues_n::Reset();
  }
  void Make(bool bTerminal, bool bPlay) {
    ConsoleFrontEnd_c::Settings_s settings;
    settings.m_bPlay = bPlay;
    settings.m_pOut = m_pOut;
    settings.m_pErr = m_pErr;
    settings.m_nTerminal = bTerminal ? 1 : 0;
    settings.m_nColumns = 60;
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

  TimerService_c m_Timers;
  std::unique_ptr<ConsoleFrontEnd_c> m_pConsole;
  std::FILE* m_pOut { nullptr };
  std::FILE* m_pErr { nullptr };
  char* m_pzOut { nullptr };
  char* m_pzErr { nullptr };
  size_t m_nOut { 0 };
  size_t m_nErr { 0 };
};

TEST_F(ConsoleFixture, StatusTextsBecomeLinesAndSuccessEndsWithZero) {
  Make(false, false);
  Status().SetStatusText(11);
  m_Timers.RunTimers();
  Status().SetStatusText(4);
  Status().SetProgress(0.5f, "Downloaded 1 MB of 2 MB");
  m_Timers.RunTimers();
  m_Timers.RunTimers();  // nothing changed: nothing printed
  EXPECT_FALSE(QuitPosted());
  Status().SetPatchingDone();
  m_Timers.RunTimers();
  std::string out = Out();
  EXPECT_EQ(out.rfind("Starting\nDownloading patch information...\nProgress  50%  Downloaded 1 MB of 2 MB\n"
                      "Ashkarra is now up-to-date.\nUpdate finished in ", 0), 0u) << out;
  EXPECT_TRUE(Err().empty());
  EXPECT_TRUE(QuitPosted());
  EXPECT_EQ(m_pConsole->GetExitCode(), SHELLEXIT_Success);
  EXPECT_TRUE(ProcessValues_n::IsHoldClientLaunch());  // no -play: the client stays on hold
}

TEST_F(ConsoleFixture, FatalErrorGoesToStandardErrorWithStatusOne) {
  Make(false, false);
  Status().SetStatusText(4);
  Status().SetFatalError(105);
  Status().SetStatusText(7);  // ignored after the error
  m_Timers.RunTimers();
  EXPECT_EQ(Out(), "");
  EXPECT_EQ(Err(), "Fatal Error: Failed to download patch information file.\n");
  EXPECT_EQ(m_pConsole->GetExitCode(), SHELLEXIT_FatalError);
  EXPECT_TRUE(QuitPosted());
}

TEST_F(ConsoleFixture, PlayActsLikeTheStartGameButton) {
  Make(false, true);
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

TEST_F(ConsoleFixture, TerminalBarIsClearedBeforeALine) {
  Make(true, false);
  Status().SetProgress(0.25f, "scanning");
  m_Timers.RunTimers();
  std::string bar = Out();
  EXPECT_EQ(bar.rfind("\r[#####---------------]  25%  scanning", 0), 0u) << bar;
  Status().SetStatusText(7);
  m_Timers.RunTimers();
  std::string out = Out().substr(bar.size());
  // Cleared, the line, then the bar again.
  EXPECT_EQ(out.rfind("\r\033[KPatching local files...\n\r[", 0), 0u) << out;
}

TEST_F(ConsoleFixture, CloseBeforeTheEndIsACancel) {
  Make(false, false);
  m_pConsole->HandleMessage({ Platform_n::WM_CLOSE, 0, 0 });
  EXPECT_EQ(m_pConsole->GetExitCode(), SHELLEXIT_Cancelled);
  EXPECT_TRUE(QuitPosted());
  Status().SetPatchingDone();
  m_Timers.RunTimers();
  EXPECT_EQ(m_pConsole->GetExitCode(), SHELLEXIT_Cancelled);
}

}  // namespace
