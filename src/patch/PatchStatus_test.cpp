// The status side of the patcher script object: change flags, the fatal-error freeze, the licence
// marker file and the end of a run in automatic launch mode.
#include "patch/PatchStatus.h"

#include <gtest/gtest.h>

#include "patch/PatchTestSupport.h"
#include "platform/File.h"
#include "platform/MessageQueue.h"

namespace {

// The inherited fixture resets the process values before a test body runs, so the launch mode set
// in the last test does not reach another test.
class ASPatcherTest : public PatchTest_n::InstallFixture {};

TEST_F(ASPatcherTest, FatalErrorFreezesStatusAndProgressAndFlagsPatchingDone) {
  ASPatcherStatus_c status;
  status.SetStatusText(4);
  status.SetProgress(0.5f, "half");
  // Both setters leave their bit, and taking the changes clears them, so the bits expected after
  // the error come from SetFatalError.
  EXPECT_EQ(status.TakeChanges(), uint32_t { ASPATCHERCHANGE_StatusText | ASPATCHERCHANGE_Progress });

  status.SetFatalError(105);
  ASPatcherStatus_s after = status.GetStatus();
  EXPECT_TRUE(after.m_bFailed);
  EXPECT_EQ(after.m_StatusText, "Fatal Error: Failed to download patch information file.");
  EXPECT_EQ(after.m_fProgress, 0.0f);
  EXPECT_EQ(after.m_ProgressText, "");
  EXPECT_EQ(status.TakeChanges(),
            uint32_t { ASPATCHERCHANGE_StatusText | ASPATCHERCHANGE_Progress | ASPATCHERCHANGE_PatchingDone });

  status.SetStatusText(1);
  status.SetProgress(1.0f, "done");
  status.SetStatusTextDirect("direct");
  status.SetFatalError(116);  // a second error does not replace the first
  ASPatcherStatus_s frozen = status.GetStatus();
  EXPECT_EQ(frozen.m_StatusText, after.m_StatusText);
  EXPECT_EQ(frozen.m_fProgress, 0.0f);
  // The refused text and progress calls leave no bit of their own; PatchingDone alone is reported
  // again.
  EXPECT_EQ(status.TakeChanges(), uint32_t { ASPATCHERCHANGE_PatchingDone });
}

TEST_F(ASPatcherTest, LicenceFlagFollowsTheMarkerFile) {
  {
    // The scope destroys this object before the next one is built, so the flag can only come back
    // through the file.
    ASPatcherStatus_c status;
    EXPECT_FALSE(status.GetStatus().m_bShowEULA);
    status.SetShowEULAFlag(true);
    EXPECT_TRUE(Test_n::Exists(Path(ASPATCHER_EULAMarkerFile)));
  }
  {
    ASPatcherStatus_c status;  // a new start reads the marker
    EXPECT_TRUE(status.GetStatus().m_bShowEULA);
    status.SetShowEULAFlag(false);
    EXPECT_FALSE(Test_n::Exists(Path(ASPATCHER_EULAMarkerFile)));
  }
}

TEST_F(ASPatcherTest, RDBStatusTogglesOnceEachWay) {
  ASPatcherStatus_c status;
  status.SetRDBReady();  // already 1: nothing
  EXPECT_EQ(status.TakeChanges(), 0u);
  status.ClearRDBStatus();
  status.ClearRDBStatus();
  EXPECT_EQ(status.TakeChanges(), uint32_t { ASPATCHERCHANGE_RDBStatus });
  EXPECT_EQ(status.GetStatus().m_nRDBStatus, 0);
  status.SetRDBReady();
  EXPECT_EQ(status.GetStatus().m_nRDBStatus, 1);
  EXPECT_EQ(status.TakeChanges(), uint32_t { ASPATCHERCHANGE_RDBStatus });
}

TEST_F(ASPatcherTest, PatchingDoneInAutoLaunchModeReleasesClientAndQuits) {
  // The fixture does not empty the queue; without this an older message could be the one peeked at
  // below.
  Platform_n::GetMainMessageQueue().Clear();
  ProcessValues_n::SetAutoLaunchMode(true);
  ASPatcherStatus_c status;
  // Switched on first, so that the later check shows SetPatchingDone switching it off.
  status.SetShowEULAFlag(true);
  status.SetPatchingDone();
  ASPatcherStatus_s done = status.GetStatus();
  EXPECT_EQ(done.m_StatusText, "Ashkarra is now up-to-date.");
  EXPECT_EQ(done.m_fProgress, 1.0f);
  EXPECT_FALSE(done.m_bShowEULA);
  EXPECT_FALSE(ProcessValues_n::IsHoldClientLaunch());
  Platform_n::QueuedMessage_s message;
  // An assertion that ends the test, because the message has no meaning when nothing was queued.
  ASSERT_TRUE(Platform_n::GetMainMessageQueue().Peek(message));
  EXPECT_EQ(message.m_nMessage, uint32_t { Platform_n::WM_QUIT });
}

}  // namespace
