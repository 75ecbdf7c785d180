/*
 * Runs the preference loader and saver on real files in a temporary folder that serves as both the
 * installation and the player's data folder. The named-value registry and the configuration are
 * shared by the whole process, so the fixture empties both around each test. A test then works in
 * a fixed order: write the default files, name a preference folder if user files matter, write
 * those, and load. Results are read back from the registry, the captured log and the saved file.
 * The last test loads the default files of the source tree instead.
 */
#include "config/Preferences.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "config/ConfigTestSupport.h"
#include "config/ConfigTree.h"
#include "config/DistributedValue.h"
#include "config/InstallFolder.h"
#include "core/FileSystem.h"
#include "core/Message.h"
#include "support/TestSupport.h"

using ConfigTest_n::EnvironmentScope_c;
using ConfigTest_n::LogCapture_c;
using Test_n::Exists;
using Test_n::ReadFile;
using Test_n::TempFolder_c;
using Test_n::WriteFile;

namespace {

// The body is inserted unescaped. A string variant therefore needs its own double quotes inside a
// single-quoted attribute.
std::string PrefsFile(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<Root>\n" + body + "</Root>\n";
}

class PreferencesTest : public ::testing::Test {
 protected:
  // Values left in the registry by an earlier test would turn the defaults of this one into
  // redefinitions. The members are constructed before SetUp runs, so XDG_DATA_HOME already points
  // into the temporary folder.
  void SetUp() override {
    DistributedValue_c::ResetRegistry();
    cfg::ResetConfig();
    SetInstallFolder(m_Folder / "install");
  }
  void TearDown() override {
    DistributedValue_c::ResetRegistry();
    cfg::ResetConfig();
    SetInstallFolder("");
  }
  // Tests that skip this call run with an empty PreferencesName, which switches the user files
  // off.
  void UsePreferencesName(const std::string& name) {
    WriteFile(m_Folder / "LocalConfig.xml", "<Config><PreferencesName>" + name + "</PreferencesName></Config>");
    ASSERT_TRUE(cfg::LoadConfig((m_Folder / "LocalConfig.xml").c_str()));
  }
  // The default files, written with other letter case than the names the loader asks for.
  void WriteDefaults() {
    // The throttle is the one value here with limits; the first test relies on its maximum of 100.
    WriteFile(m_Folder / "install/data/GUI/default/MainPrefs.xml",
              PrefsFile("<Value name='BackgroundDownloadThrottle' value='0' min='0' max='100'/>\n"
                        "<Value name='DisplayResolution' value='IPoint(0,0)'/>\n"
                        "<Value name='Login_UserName' value='\"\"'/>\n"
                        "<Value name='LowQualityAudio' value='false'/>\n"));
    WriteFile(m_Folder / "install/data/GUI/default/languageprefs.xml",
              PrefsFile("<Value name='Language' value='\"en\"'/>\n"));
    WriteFile(m_Folder / "install/data/GUI/default/BundlePrefs.xml",
              PrefsFile("<Archive name='SelectedBundleGroups'><Int32 name='Base' value='1'/></Archive>\n"));
  }
  // Spells out the path the loader must derive from XDG_DATA_HOME. It ends in a slash, so a
  // relative file name can be appended directly.
  std::string UserFolder(const std::string& name) { return m_Folder / ("share/Vantor/" + name + "/"); }

  TempFolder_c m_Folder;
  // Must stay below m_Folder: members are initialised in declaration order, and this initialiser
  // uses the folder.
  EnvironmentScope_c m_DataHome { "XDG_DATA_HOME", m_Folder / "share" };
};

// Language passes through all three stages: "en" from the defaults, "de" from the older file, "fr"
// from the user file.
TEST_F(PreferencesTest, DefaultsThenTheFilteredOlderFileThenTheUserFileWhichWins) {
  WriteDefaults();
  UsePreferencesName("Live");
  WriteFile(UserFolder("Live") + "Prefs/Prefs_2.xml",
            PrefsFile("<Value name='Language' value='\"de\"'/>\n"
                      "<Value name='DisplayResolution' value='IPoint(800,600)'/>\n"  // not one of the eight
                      "<Value name='BackgroundDownloadThrottle' value='500'/>\n"
                      "<Value name='Login_UserName' value='\"old\"'/>\n"));
  // The odd letter case of the element names must not matter, and neither the nameless element nor
  // the unknown name may stop the elements after them from being applied.
  WriteFile(UserFolder("Live") + "Prefs/Prefs_3.xml",
            PrefsFile("<value name='Language' value='\"fr\"'/>\n"
                      "<Value value='\"nameless\"'/>\n"
                      "<Value name='Bogus' value='1'/>\n"
                      "<ARCHIVE name='SelectedBundleGroups'><Int32 name='Base' value='0'/><Int32 name='Extra' "
                      "value='1'/></ARCHIVE>\n"));
  LogCapture_c log;
  LoadPreferences();

  // GetValueText gives a string bare, while ToText gives the quoted form used in the files.
  EXPECT_EQ(DistributedValue_c::GetValueText("Language"), "fr");
  EXPECT_EQ(DistributedValue_c::GetValue("Language").ToText(), "\"fr\"");
  EXPECT_EQ(DistributedValue_c::GetValue("DisplayResolution"), Variant(IPoint_t { 0, 0 }));
  // The older file asks for 500 and the user file does not name the throttle, so the default
  // file's maximum of 100 decides.
  EXPECT_EQ(DistributedValue_c::GetValue("BackgroundDownloadThrottle"), Variant(int32_t { 100 }));
  EXPECT_EQ(DistributedValue_c::GetValueText("Login_UserName"), "old");
  Message selection = DistributedValue_c::GetValue("SelectedBundleGroups").ToMessage();
  int32_t nBase = -1;
  int32_t nExtra = -1;
  // The returned 0 means found; the number itself arrives in the second argument. Starting from -1
  // tells an absent entry from a stored 0.
  EXPECT_EQ(selection.FindInt("Base", nBase), 0);
  EXPECT_EQ(selection.FindInt("Extra", nExtra), 0);
  EXPECT_EQ(nBase, 0);
  EXPECT_EQ(nExtra, 1);

  // A user file naming a value no default file defined: a warning, no new value.
  EXPECT_FALSE(DistributedValue_c::ValueExists("Bogus"));
  EXPECT_TRUE(log.Contains("LoadFromFile( " + UserFolder("Live") +
                           "Prefs/Prefs_3.xml ) referencing non existing variable Bogus"));

  DistributedValueInfo_s info;
  ASSERT_TRUE(DistributedValue_c::GetValueInfo("Language", info));
  // User files set the current value only: the default stays "en" although the value now reads
  // "fr".
  EXPECT_EQ(info.m_Default, Variant("en"));
  EXPECT_EQ(info.m_nCategory, DVCATEGORY_Preference);
  ASSERT_TRUE(DistributedValue_c::GetValueInfo("BackgroundDownloadThrottle", info));
  EXPECT_TRUE(info.m_bHasMin && info.m_bHasMax);
  EXPECT_EQ(info.m_Max, Variant(int32_t { 100 }));

  // Defining a name a second time is reported.
  log.Clear();
  // A redefinition is only logged, so the load still succeeds.
  EXPECT_TRUE(LoadPreferenceFile(GetInstallFolder() + "/Data/Gui/Default/LanguagePrefs.xml", true, nullptr));
  EXPECT_TRUE(log.Contains("redefine variable Language"));
}

TEST_F(PreferencesTest, SaveWritesSavablePreferenceValuesInNameOrderAndReadsBack) {
  WriteDefaults();
  UsePreferencesName("Live");
  LoadPreferences();
  DistributedValue_c::SetValue("Language", Variant("de"));
  DistributedValue_c::SetValue("BackgroundDownloadThrottle", Variant(int32_t { 42 }));
  (void)DistributedValue_c::GetOrCreateValue("RuntimeOnly");  // category 0: not saved
  DistributedValue_c::SetValue("RuntimeOnly", Variant(int32_t { 3 }));
  {
    // The enclosing block keeps the observer alive during the save.
    DistributedValue_c observer("ObservedOnly");  // category 4: not saved
    ASSERT_TRUE(SavePreferences());
  }

  std::string saved = ReadFile(UserFolder("Live") + "Prefs/Prefs_3.xml");
  // Values never changed since loading are written too, such as DisplayResolution. The archive
  // takes its place in the name order, and the quotes of string variants become entities.
  EXPECT_EQ(saved,
            "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
            "<Root>\n"
            "    <Value name=\"BackgroundDownloadThrottle\" value=\"42\"/>\n"
            "    <Value name=\"DisplayResolution\" value=\"IPoint(0,0)\"/>\n"
            "    <Value name=\"Language\" value=\"&quot;de&quot;\"/>\n"
            "    <Value name=\"Login_UserName\" value=\"&quot;&quot;\"/>\n"
            "    <Value name=\"LowQualityAudio\" value=\"false\"/>\n"
            "    <Archive name=\"SelectedBundleGroups\">\n"
            "        <Int32 name=\"Base\" value=\"1\"/>\n"
            "    </Archive>\n"
            "</Root>\n");

  // A fresh start reads the saved values back.
  DistributedValue_c::ResetRegistry();
  // The defaults must be loaded again as well: after the reset no name is defined, and a user
  // file's value for an undefined name is ignored.
  LoadPreferences();
  EXPECT_EQ(DistributedValue_c::GetValueText("Language"), "de");
  EXPECT_EQ(DistributedValue_c::GetValue("BackgroundDownloadThrottle"), Variant(int32_t { 42 }));
}

TEST_F(PreferencesTest, EmptyPreferencesNameWritesNothingAndKeepsTheDefaults) {
  WriteDefaults();
  LoadPreferences();
  EXPECT_EQ(DistributedValue_c::GetValueText("Language"), "en");
  // True here only means that no write failed, so the folder check below is what proves nothing
  // was written.
  EXPECT_TRUE(SavePreferences());
  EXPECT_FALSE(Exists(m_Folder / "share/Vantor"));
}

TEST_F(PreferencesTest, BadUserFilesKeepTheOldValuesWithALogLine) {
  WriteDefaults();
  UsePreferencesName("Live");
  WriteFile(UserFolder("Live") + "Prefs/Prefs_2.xml", PrefsFile("<Value name='Language' value='\"de\"'/>\n"));
  // Root is never closed, so the whole file is refused and its readable "fr" is not applied. The
  // "de" of the older file stays.
  WriteFile(UserFolder("Live") + "Prefs/Prefs_3.xml", "<Root><Value name='Language' value='\"fr\"'/>");
  LogCapture_c log;
  LoadPreferences();
  EXPECT_EQ(DistributedValue_c::GetValueText("Language"), "de");
  EXPECT_TRUE(log.Contains("Failed to parse " + UserFolder("Live") + "Prefs/Prefs_3.xml"));

  std::string archive;
  // The 2000 entries add up to 68890 characters of XML.
  for (int i = 0; i < 2000; ++i) archive += "<Int32 name='Group" + std::to_string(i) + "' value='1'/>";
  std::string path = m_Folder / "Huge.xml";
  WriteFile(path, PrefsFile("<Value name='Language' value='\"" + std::string(70000, 'x') +
                            "\"'/>\n"
                            "<Archive name='SelectedBundleGroups'>" +
                            archive + "</Archive>\n"));
  log.Clear();
  // The file is well-formed, so the load returns true. Only the oversized string and archive are
  // left out, and each keeps its earlier value.
  EXPECT_TRUE(LoadPreferenceFile(path, false, nullptr));
  EXPECT_EQ(DistributedValue_c::GetValueText("Language"), "de");
  EXPECT_TRUE(log.Contains("archive SelectedBundleGroups of"));
  int32_t nBase = 0;
  EXPECT_EQ(DistributedValue_c::GetValue("SelectedBundleGroups").ToMessage().FindInt("Base", nBase), 0);
  EXPECT_EQ(nBase, 1);
}

TEST_F(PreferencesTest, PreferencesNameThatIsAPathIsRefused) {
  WriteDefaults();
  UsePreferencesName("../../escape");
  LogCapture_c log;
  String folder;
  EXPECT_FALSE(GetPrefsFolder(folder));
  EXPECT_TRUE(log.Contains("PreferencesName '../../escape' is not a folder name"));
  // A refused name counts as having no preference folder, so no write is attempted and the result
  // is true.
  EXPECT_TRUE(SavePreferences());
  // From share/Vantor/, the two upward steps in the name would lead exactly here.
  EXPECT_FALSE(Exists(m_Folder / "escape"));
}

TEST_F(PreferencesTest, ShippedDefaultFilesDefineTheNamesTheUpdateManagerUses) {
  // The source tree holds data/Gui/Default, found as "Data/Gui/Default".
  const char* pzSource = getenv("ASHKARRA_SOURCE_DIR");
  // Without the variable, three steps strip the file name, "config" and "src" from this source
  // path, leaving the root of the tree.
  SetInstallFolder(pzSource != nullptr ? std::string(pzSource) : GetFolderPart(GetFolderPart(GetFolderPart(__FILE__))));
  LogCapture_c log;
  LoadPreferences();
  EXPECT_FALSE(log.Contains("redefine"));
  struct Case_s {
    const char* m_pzName;
    VariantType_e m_nType;
    const char* m_pzText;
  };
  // The archive's text form is expected to be empty, so its entries are checked separately after
  // the loop.
  const Case_s aCases[] = {
    { "Language", T_STRING, "\"en\"" },
    { "SelectedBundleGroups", T_ARCHIVE, "" },
    { "LowQualityTextures", T_BOOL, "false" },
    { "LowQualityAudio", T_BOOL, "false" },
    { "AudioMasterOnOff", T_BOOL, "true" },
    { "AudioSpeakerMode", T_INT32, "1" },
    { "BackgroundDownloadThrottle", T_INT32, "0" },
    { "Login_UserName", T_STRING, "\"\"" },
    { "RenderSetting_DirectXVersion", T_INT32, "0" },
    { "DisplayResolution", T_IPOINT, "IPoint(0,0)" },
    { "CustomGui", T_STRING, "\"\"" },
  };
  for (const Case_s& test : aCases) {
    SCOPED_TRACE(test.m_pzName);
    DistributedValueInfo_s info;
    // Stops the test at the first missing name, since the checks below need a filled info.
    ASSERT_TRUE(DistributedValue_c::GetValueInfo(test.m_pzName, info));
    EXPECT_EQ(info.m_nCategory, DVCATEGORY_Preference);
    EXPECT_EQ(info.m_Current.GetType(), test.m_nType);
    EXPECT_EQ(info.m_Current.ToText(), test.m_pzText);
  }
  EXPECT_EQ(DistributedValue_c::GetValueText("Language"), "en");
  // The game's bundle groups start undecided (2): each one's default applies at the first run.
  Message selection = DistributedValue_c::GetValue("SelectedBundleGroups").ToMessage();
  for (const char* pzGroup : { "Highlands", "Desert Expansion" }) {
    int32_t nDecision = -1;
    EXPECT_EQ(selection.FindInt(pzGroup, nDecision), 0) << pzGroup;
    EXPECT_EQ(nDecision, 2) << pzGroup;
  }
  // Setting 5 must give 1, which shows that the shipped file's upper limit is loaded and applied.
  DistributedValue_c::SetValue("RenderSetting_DirectXVersion", Variant(int32_t { 5 }));
  EXPECT_EQ(DistributedValue_c::GetValue("RenderSetting_DirectXVersion"), Variant(int32_t { 1 }));
}

}  // namespace
