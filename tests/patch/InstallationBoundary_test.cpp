// Update runs against what the disk holds besides the installation's files: modes the player set,
// links planted by another local user, folders linked to other places.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "PatchRunFixture.h"
#include "patch/PatcherText.h"
#include "support/TestSupport.h"

namespace PatchRun_n {
namespace {

namespace fs = std::filesystem;

class InstallationBoundaryTest : public PatchRunFixture {
 protected:
  // Installs version 1 (edited by editOne), then publishes version 2 (edited by editTwo); the
  // test changes the disk and runs the update.
  void InstallOneAndPublishTwo(const std::function<void(const std::string&)>& editOne,
                               const std::function<void(const std::string&)>& editTwo) {
    Publish(1, editOne);
    StartServer();
    PrepareInstallation();
    RunResult_s install = Run();
    ASSERT_EQ(install.m_nState, uint32_t { PATCHSTATE_Done }) << install.m_Status.m_StatusText;
    Publish(2, editTwo);
    PointTreeAtServer();
  }
  static unsigned ModeOf(const std::string& path) { return static_cast<unsigned>(fs::status(path).permissions()); }
  // Every file below folder, by its relative name, with its content.
  static std::map<std::string, std::string> Contents(const std::string& folder) {
    std::map<std::string, std::string> files;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder)) {
      files[entry.path().lexically_relative(folder).string()] =
          entry.is_regular_file() ? Test_n::ReadFile(entry.path().string()) : std::string("<folder>");
    }
    return files;
  }
};

TEST_F(InstallationBoundaryTest, ReplacedFilesKeepTheirModeAndNoPlantedLinkIsFollowed) {
  ASSERT_NO_FATAL_FAILURE(InstallOneAndPublishTwo({}, {}));
  // Both change in every release.
  struct Case_s {
    const char* m_pzName;
    unsigned m_nMode;  // set by the player
    unsigned m_nExpected;
  };
  const Case_s cases[] = { { "Ashkarra.exe", 04755, 0755 }, { "Version.txt", 0640, 0640 } };
  const std::string victim = m_Work / "victim.txt";
  Test_n::WriteFile(victim, "another user's file");
  for (const Case_s& c : cases) {
    fs::permissions(InstallFile(c.m_pzName), fs::perms(c.m_nMode), fs::perm_options::replace);
    // Where the new file is written before it replaces the old one.
    fs::create_symlink(victim, InstallFile(std::string(c.m_pzName) + ".tmp"));
  }
  RunResult_s run = Run();
  EXPECT_EQ(run.m_nState, uint32_t { PATCHSTATE_Done }) << run.m_Status.m_StatusText;
  EXPECT_FALSE(run.m_Status.m_bFailed);
  ExpectLooseFilesInPlace();
  for (const Case_s& c : cases) {
    SCOPED_TRACE(c.m_pzName);
    EXPECT_EQ(ModeOf(InstallFile(c.m_pzName)), c.m_nExpected);
    EXPECT_FALSE(fs::exists(fs::symlink_status(InstallFile(std::string(c.m_pzName) + ".tmp"))));
  }
  EXPECT_EQ(Test_n::ReadFile(victim), "another user's file");
}

TEST_F(InstallationBoundaryTest, FolderLinkedOutOfTheInstallationReceivesAndLosesNothing) {
  // "Linked" is moved elsewhere and linked back; "Inner" is linked to a folder of the
  // installation. Version 2 changes, adds and removes files in both.
  auto releaseOne = [](const std::string& build) {
    for (const char* pzFolder : { "Linked", "Inner" }) {
      std::string folder = build + "/install/" + pzFolder;
      Test_n::WriteFile(folder + "/changed.txt", "one");
      Test_n::WriteFile(folder + "/kept.txt", "kept");
      Test_n::WriteFile(folder + "/removed.txt", "removed in two");
    }
  };
  auto releaseTwo = [](const std::string& build) {
    for (const char* pzFolder : { "Linked", "Inner" }) {
      std::string folder = build + "/install/" + pzFolder;
      Test_n::WriteFile(folder + "/changed.txt", "two");
      Test_n::WriteFile(folder + "/kept.txt", "kept");
      Test_n::WriteFile(folder + "/added.txt", "added in two");
    }
  };
  ASSERT_NO_FATAL_FAILURE(InstallOneAndPublishTwo(releaseOne, releaseTwo));
  const std::string outside = m_Work / "outside";
  fs::rename(InstallFile("Linked"), outside);
  fs::create_directory_symlink(outside, InstallFile("Linked"));
  fs::rename(InstallFile("Inner"), InstallFile("InnerFolder"));
  fs::create_directory_symlink("InnerFolder", InstallFile("Inner"));
  const std::map<std::string, std::string> before = Contents(outside);

  RunResult_s run = Run();
  EXPECT_TRUE(run.m_Status.m_bFailed);
  EXPECT_TRUE(run.m_Status.m_StatusText.starts_with("Fatal Error: Failed to download Linked/"))
      << run.m_Status.m_StatusText;
  EXPECT_EQ(run.m_nLooseFailures, 2u) << "changed.txt and added.txt";
  EXPECT_TRUE(run.LogContains("Refusing to write " + InstallFile("Linked/changed.txt")));
  EXPECT_TRUE(run.LogContains("Leaving " + InstallFile("Linked/removed.txt") + " alone"));
  EXPECT_EQ(Contents(outside), before);
  EXPECT_TRUE(fs::is_symlink(InstallFile("Linked")));
  // The link that stays inside works as a folder of the installation.
  EXPECT_TRUE(fs::is_symlink(InstallFile("Inner")));
  const std::map<std::string, std::string> updated { { "added.txt", "added in two" },
                                                     { "changed.txt", "two" },
                                                     { "kept.txt", "kept" } };
  EXPECT_EQ(Contents(InstallFile("InnerFolder")), updated);
}

}  // namespace
}  // namespace PatchRun_n
