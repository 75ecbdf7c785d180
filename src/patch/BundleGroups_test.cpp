// Bundle groups: the file, the stored selection with its defaults, the conversion of the old
// selection and the enabled bundle set.
#include "patch/BundleGroups.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "config/Preferences.h"
#include "core/Message.h"
#include "patch/PatchStatus.h"
#include "patch/PatchTestSupport.h"
#include "patch/PatcherText.h"
#include "rdb/store/LocalRDBSource.h"

namespace {

// Runs the bundle group functions against a real groups file and a real stored selection. SetUp
// defines an empty selection and writes a file with three groups but does not load it, so the
// conversion tests can store an old selection before LoadBundleGroups runs. Select and Stored
// write and read the same named value that the tested functions use. The bundle "shared" sits in
// both Music and Extras, and "core" is required but in no group, so the expected sets tell the
// group rule from the required rule.
class BundleGroupsTest : public PatchTest_n::InstallFixture {
 protected:
  void SetUp() override {
    InstallFixture::SetUp();
    ASSERT_TRUE(Platform_n::SetEnv("XDG_DATA_HOME", Path("appdata")));
    LoadConfig("<PreferencesName>Tester</PreferencesName>");
    DistributedValue_c::DefineValue(BUNDLEGROUPS_SelectionName, Variant(Message()), nullptr, nullptr);
    Test_n::WriteFile(
        Path(BUNDLEGROUPS_FileName),
        "<BundleGroups>"
        "<Group name=\"Music\" enabledbydefault=\"false\"><Bundle name=\"music\"/><Bundle name=\"shared\"/></Group>"
        "<Group name=\"Voices\" enabledbydefault=\"true\"><Bundle name=\"voices\"/></Group>"
        "<Group name=\"Extras\" enabledbydefault=\"1\"><Bundle name=\"extras\"/><Bundle name=\"shared\"/></Group>"
        "</BundleGroups>");
    m_pSource = std::make_unique<LocalRDBSource_c>(0, Path("RDB"));
    m_pSource->SetBundles({ { "core", true, {} }, { "music", false, {} } });
  }
  void TearDown() override {
    // Reverse of SetUp: the source was built after the base fixture, so it is released before it.
    m_pSource.reset();
    InstallFixture::TearDown();
  }
  // Replaces the whole stored message instead of merging into it, so a group left out of fields
  // has no entry afterwards. SetUp defines only the current name; the old selection's value is
  // defined here on first use.
  void Select(std::initializer_list<std::pair<const char*, int32_t>> fields,
              const char* pzName = BUNDLEGROUPS_SelectionName) {
    Message selection;
    for (auto [pzField, nValue] : fields) ASSERT_GE(selection.AddVariant(pzField, Variant(nValue)), 0);
    if (!DistributedValue_c::ValueExists(pzName))
      DistributedValue_c::DefineValue(pzName, Variant(Message()), nullptr, nullptr);
    DistributedValue_c::SetValue(pzName, Variant(selection));
  }
  int32_t Stored(const char* pzGroup) {
    // -1 stands for a group without a field, which keeps it apart from the stored values 0, 1 and
    // 2.
    int32_t nValue = -1;
    (void)DistributedValue_c::GetValue(BUNDLEGROUPS_SelectionName).ToMessage().FindInt(pzGroup, nValue);
    return nValue;
  }

  std::unique_ptr<LocalRDBSource_c> m_pSource;
};

TEST_F(BundleGroupsTest, FileBuildsGroupsInOrderWithDefaults) {
  ASSERT_TRUE(LoadBundleGroups(*m_pSource));
  std::vector<LocalRDBSource_c::BundleGroup> groups = m_pSource->GetBundleGroups();
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[0].m_Name, "Music");
  EXPECT_FALSE(groups[0].m_bDefaultSelected);
  EXPECT_TRUE(groups[1].m_bDefaultSelected);
  EXPECT_TRUE(groups[2].m_bDefaultSelected);
  EXPECT_EQ(groups[0].m_BundleNames, (std::vector<String> { "music", "shared" }));
  // Overwrites the good file after a successful load, so the failing second load has an existing
  // list that it could damage.
  Test_n::WriteFile(Path(BUNDLEGROUPS_FileName), "not xml <");
  EXPECT_FALSE(LoadBundleGroups(*m_pSource));
  EXPECT_EQ(m_pSource->GetBundleGroups().size(), 3u);  // the old list stays
}

TEST_F(BundleGroupsTest, SelectionRulesGiveTheEnabledSet) {
  ASSERT_TRUE(LoadBundleGroups(*m_pSource));
  struct Case_s {
    const char* pzName;
    std::initializer_list<std::pair<const char*, int32_t>> fields;
    std::set<String> enabled;
  } cases[] = {
    // Groups the selection does not name are on, whatever their default.
    { "empty selection", {}, { "core", "music", "shared", "voices", "extras" } },
    { "music off", { { "Music", 0 } }, { "core", "shared", "voices", "extras" } },
    // A bundle of two groups is on when either is.
    { "music and extras off", { { "Music", 0 }, { "Extras", 0 } }, { "core", "voices" } },
    { "undecided takes defaults",
      { { "Music", 2 }, { "Voices", 2 }, { "Extras", 2 } },
      { "core", "shared", "voices", "extras" } },
  };
  for (const Case_s& c : cases) {
    SCOPED_TRACE(c.pzName);
    // Select drops the fields of the case before, so the cases do not depend on their order.
    Select(c.fields);
    // With false the stored 2s stay undecided. In the last case Music falls to its default, off,
    // while Extras is on and still brings in "shared"; only "music" is missing from the set.
    EXPECT_EQ(ComputeEnabledBundles(*m_pSource, false), c.enabled);
  }
}

TEST_F(BundleGroupsTest, UndecidedGroupIsDecidedOnceAndSaved) {
  ASSERT_TRUE(LoadBundleGroups(*m_pSource));
  Select({ { "Music", 2 }, { "Voices", 2 } });
  (void)ComputeEnabledBundles(*m_pSource, false);
  EXPECT_EQ(Stored("Music"), 2);  // nothing stored without storeDefaults
  (void)ComputeEnabledBundles(*m_pSource, true);
  // The 2s are replaced by the defaults of the file: "false" for Music becomes 0, "true" for
  // Voices becomes 1.
  EXPECT_EQ(Stored("Music"), 0);
  EXPECT_EQ(Stored("Voices"), 1);
  String folder;
  ASSERT_TRUE(GetPrefsFolder(folder));
  // Reads the preferences file itself, since the named value in memory would look the same if the
  // selection had not been saved.
  EXPECT_NE(Test_n::ReadFile(folder + PREFS_UserFile).find("Music"), std::string::npos);
}

TEST_F(BundleGroupsTest, OldSelectionAllOnSwitchesEveryGroupOnAndDisappears) {
  Select({ { "Music", 0 } });
  // The old selection has bundle names as its fields, not group names: "music" here, against the
  // group "Music".
  Select({ { "music", 1 }, { "voices", 1 } }, BUNDLEGROUPS_OldSelectionName);
  ASSERT_TRUE(LoadBundleGroups(*m_pSource));
  // The stored 0 is overridden, and Extras gets a 1 although neither selection mentions it.
  EXPECT_EQ(Stored("Music"), 1);
  EXPECT_EQ(Stored("Voices"), 1);
  EXPECT_EQ(Stored("Extras"), 1);
  EXPECT_FALSE(DistributedValue_c::ValueExists(BUNDLEGROUPS_OldSelectionName));
  String folder;
  ASSERT_TRUE(GetPrefsFolder(folder));
  EXPECT_EQ(Test_n::ReadFile(folder + PREFS_UserFile).find(BUNDLEGROUPS_OldSelectionName), std::string::npos);
}

TEST_F(BundleGroupsTest, OldSelectionWithAnOffEntryKeepsStoredValuesAndStillDisappears) {
  Select({ { "Music", 0 } });
  Select({ { "music", 1 }, { "voices", 0 } }, BUNDLEGROUPS_OldSelectionName);
  ASSERT_TRUE(LoadBundleGroups(*m_pSource));
  // A single 0 in the old selection stops the conversion for every group: Music keeps its 0, and
  // Voices gets no field at all, not even an off.
  EXPECT_EQ(Stored("Music"), 0);
  EXPECT_EQ(Stored("Voices"), -1);
  EXPECT_FALSE(DistributedValue_c::ValueExists(BUNDLEGROUPS_OldSelectionName));
}

// The end of the bundle groups download of state 3 (made when the local file is missing): a file
// that loads becomes the group list; 404, another failure and a file that does not load are
// fatal (118, 119, 120) and keep the list there was.
TEST_F(BundleGroupsTest, DownloadedFileIsLoadedAndItsFailuresAreFatal) {
  struct Case_s {
    const char* pzName;
    const char* pzFile;  // nullptr: no file arrived
    bool bNotFound;
    bool bFailed;
    uint32_t nFatal;
  } cases[] = {
    { "served", "<BundleGroups><Group name=\"Only\"><Bundle name=\"b\"/></Group></BundleGroups>", false, false, 0 },
    { "not found", nullptr, true, true, PATCHERTEXT_BundleGroupsNotFound },
    { "failed", nullptr, false, true, PATCHERTEXT_BundleGroupsFailed },
    { "not XML", "<<<", false, false, PATCHERTEXT_BundleGroupsUnreadable },
  };
  for (const Case_s& c : cases) {
    SCOPED_TRACE(c.pzName);
    // Without this, the file of the "served" case would still be there for the cases in which no
    // file arrived.
    std::filesystem::remove(Path(BUNDLEGROUPS_FileName));
    if (c.pzFile != nullptr) Test_n::WriteFile(Path(BUNDLEGROUPS_FileName), c.pzFile);
    ResetXMLDataContainerLoader();
    // A new source for each case starts with no groups, so an empty list after a failure shows
    // that nothing was added.
    LocalRDBSource_c source(0, Path("RDB"));
    // The "not found" case sets both flags and expects the not-found text, so that flag has to win
    // over the general failure.
    EXPECT_EQ(TakeDownloadedBundleGroups(source, c.bNotFound, c.bFailed), c.nFatal);
    if (c.nFatal == 0) {
      ASSERT_EQ(source.GetBundleGroups().size(), 1u);
      EXPECT_EQ(source.GetBundleGroups()[0].m_Name, "Only");
    } else {
      EXPECT_TRUE(source.GetBundleGroups().empty());
    }
  }
  EXPECT_EQ(GetPatcherText(PATCHERTEXT_BundleGroupsNotFound), "Fatal Error: Bundle groups file not found on server.");
}

}  // namespace
