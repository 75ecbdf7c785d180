#include "app/shell/StartupChecks.h"

#include <gtest/gtest.h>

#include "core/FileSystem.h"
#include "core/XMLDataContainer.h"
#include "platform/Environment.h"
#include "support/TestSupport.h"

namespace {

TEST(StartupChecks, CrashMarkerIsAnExactWord) {
  struct Case_s {
    std::string m_Contents;
    bool m_bMarker;
  } cases[] = {
    { "Crashed", true },
    { std::string("Crashed\0", 8), true },
    { "Asserted", true },
    { "Broken", true },
    { std::string("Broken\0junk", 11), true },
    { "Crashed\n", false },
    { "crashed", false },
    { "Crash", false },
    { "", false },
    { " Crashed", false },
  };
  for (const Case_s& test : cases) {
    SCOPED_TRACE(test.m_Contents);
    EXPECT_EQ(IsCrashMarker(test.m_Contents), test.m_bMarker);
  }
}

TEST(StartupChecks, RegionalPatcherFromPatcherXml) {
  Test_n::TempFolder_c folder;
  Test_n::WriteFile(
      folder / "Gui/Default/Patcher.xml",
      "<Root>\n"
      "  <Patcher filename=\"Western.exe\"/>\n"
      "  <Patcher filename=\"Second.exe\"/>\n"
      "  <Region code=\"kr\"><Patcher filename=\"KR1.exe\"/><Other/><Patcher filename=\"KR2.exe\"/></Region>\n"
      "  <Region code=\"jp\"><Patcher filename=\"JP.exe\"/></Region>\n"
      "</Root>\n");
  ClearSearchFolders();
  ASSERT_TRUE(AddSearchFolder(folder.Path().c_str()));
  EXPECT_EQ(FindRegionalPatcher("kr"), "KR2.exe");      // the last one of the region wins
  EXPECT_EQ(FindRegionalPatcher("cn"), "Western.exe");  // the first top-level one
  ClearSearchFolders();
}

TEST(StartupChecks, InstallFolderIsTheCurrentFolder) {
  Test_n::TempFolder_c folder;
  std::string previous = Platform_n::GetCurrentFolder();
  ASSERT_TRUE(Platform_n::SetCurrentFolder(folder.Path()));
  ClearSearchFolders();
  EXPECT_TRUE(FindInstallFolder());
  ASSERT_EQ(GetSearchFolders().size(), 2u);
  EXPECT_EQ(GetSearchFolders()[0], folder.Path() + "/");
  EXPECT_EQ(GetSearchFolders()[1], folder.Path() + "/Data/");
  // A folder deleted after the start is no installation folder.
  std::string gone = folder / "gone";
  ASSERT_TRUE(Platform_n::CreateFolder(gone));
  ASSERT_TRUE(Platform_n::SetCurrentFolder(gone));
  ASSERT_TRUE(Platform_n::RemoveFolder(gone));
  ClearSearchFolders();
  EXPECT_FALSE(FindInstallFolder());
  ClearSearchFolders();
  ASSERT_TRUE(Platform_n::SetCurrentFolder(previous));
}

TEST(StartupChecks, MissingGraphicsRuntimeFailsTheCheck) {
  ASSERT_TRUE(Platform_n::SetEnv(STARTUP_GraphicsRuntimeVariable, "libNoSuchRuntime.so.7"));
  EXPECT_FALSE(CheckDirectX());
  ASSERT_TRUE(Platform_n::SetEnv(STARTUP_GraphicsRuntimeVariable, "libc.so.6"));
  EXPECT_TRUE(CheckDirectX());
  (void)Platform_n::UnsetEnv(STARTUP_GraphicsRuntimeVariable);
}

}  // namespace
