/*
 * Checks the bytes that the writer leaves on disk. The marker name is relative, so the fixture
 * makes a temporary folder the current one before each test.
 */
#include "core/StatusFile.h"

#include <gtest/gtest.h>

#include "platform/Environment.h"
#include "support/TestSupport.h"

namespace {

// Runs each test inside a fresh current folder, as the program runs in its installation folder.
class StatusFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_OldFolder = Platform_n::GetCurrentFolder();
    ASSERT_TRUE(Platform_n::SetCurrentFolder(m_Folder.Path()));
  }
  // Runs before the members are destroyed, so the process has left the temporary folder by the
  // time m_Folder goes away.
  void TearDown() override { ASSERT_TRUE(Platform_n::SetCurrentFolder(m_OldFolder)); }

  Test_n::TempFolder_c m_Folder;
  std::string m_OldFolder;
};

}  // namespace

TEST_F(StatusFileTest, WritesTextAndOneZeroByteOverAnOlderMarker) {
  Test_n::WriteFile(m_Folder / "status.bin", "a much longer older marker text");
  ASSERT_TRUE(WriteStatusFile("Broken"));
  // Length 7 includes the zero byte, and an exact match shows nothing of the longer text remains.
  EXPECT_EQ(Test_n::ReadFile(m_Folder / "status.bin"), std::string("Broken\0", 7));
}

TEST_F(StatusFileTest, EmptyTextLeavesAnEmptyFile) {
  Test_n::WriteFile(m_Folder / "status.bin", "Crashed");
  ASSERT_TRUE(WriteStatusFile(""));
  EXPECT_TRUE(Test_n::Exists(m_Folder / "status.bin"));
  EXPECT_EQ(Test_n::ReadFile(m_Folder / "status.bin"), "");
}
