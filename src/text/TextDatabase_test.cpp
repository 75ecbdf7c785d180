/*
 * Drives the text database from files to rendered text: a test writes language and category files
 * into a temporary folder, runs InitTextDatabase on it and checks what the lookups return. The
 * database, the named values, the configuration, the assert handler and the report sender belong
 * to the process, so the fixture resets them before and after each test. Files, configuration and
 * named values have to exist before InitTextDatabase, because it reads them to pick the language
 * and its categories. Failures are observed through the recorded log, the captured assertions and
 * the captured reports.
 */
#include "text/TextDatabase.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "config/ConfigTree.h"
#include "config/DistributedValue.h"
#include "core/Assert.h"
#include "core/FileSystem.h"
#include "core/IOBuffer.h"
#include "crash/HTTPSubmit.h"
#include "http/TestLogRecorder.h"
#include "rdb/store/LocalRDBSource.h"
#include "rdb/store/RDBHashIndex.h"
#include "rdb/store/ResourceManager.h"
#include "rdb/update/UpdatePlanner.h"
#include "support/TestSupport.h"
#include "text/RemoteEntry.h"
#include "text/TextTestSupport.h"

namespace {

using namespace TextTest_n;

// Copies of what the assert handler receives; strings rather than pointers, so a test can compare
// them after the call has returned.
struct Assertion_s {
  std::string m_Expression;
  std::string m_File;
  int m_nLine;
  uint32_t m_nFlags;
};
std::vector<Assertion_s> g_Assertions;
// The sender is a plain function pointer, so its lambda cannot capture the fixture; the reports go
// into this global instead.
std::vector<std::string> g_Reports;

class TextDatabaseTest : public ::testing::Test {
 protected:
  // Empties the process-wide state first, so a test does not depend on what ran before it, and
  // only then installs the recording handler and sender.
  void SetUp() override {
    ShutdownTextDatabase();
    DistributedValue_c::ResetRegistry();
    cfg::ResetConfig();
    // Paths are made by plain concatenation, so the base folder has to end in a slash.
    m_Base = m_Folder.Path() + "/";
    g_Assertions.clear();
    g_Reports.clear();
    ResetAssertSites();
    m_pPreviousHandler =
        SetAssertHandler([](const char* pzExpression, const char* pzFile, int nLine, uint32_t nFlags, const void*) {
          g_Assertions.push_back({ pzExpression, pzFile, nLine, nFlags });
          return 1;
        });
    TextDatabase_n::SetMissingTextSender(
        [](std::unique_ptr<HTTPSubmit_c> pReport) { g_Reports.push_back(pReport->GetDocument()); });
  }
  // Takes the recording hooks out before the final shutdown; a null sender brings the default one
  // back.
  void TearDown() override {
    TextDatabase_n::SetMissingTextSender(nullptr);
    SetAssertHandler(m_pPreviousHandler);
    ShutdownTextDatabase();
    DistributedValue_c::ResetRegistry();
    cfg::ResetConfig();
  }

  std::string LanguagePath(const std::string& code) { return m_Base + "text/" + code + ".tdbl"; }
  // The category is padded to eight digits: code "en" and category 14000 give
  // "text/en/00014000.tdbc" below the base folder.
  std::string CategoryPath(const std::string& code, uint32_t nCategory) {
    return m_Base + StringPrintf("text/%s/%08u.tdbc", code.c_str(), nCategory);
  }
  void WriteLanguage(const Language_s& language) {
    Test_n::WriteFile(LanguagePath(language.m_Code), LanguageFile(language));
  }
  // nFlags lands in the header of the category file; the encryption test passes
  // TEXTFILEFLAG_Encrypted, the others leave it 0.
  void WriteCategory(const std::string& code, uint32_t nCategory, const std::vector<Text_s>& texts,
                     uint32_t nFlags = 0) {
    Test_n::WriteFile(CategoryPath(code, nCategory), CategoryFile(nCategory, nFlags, texts));
  }
  // English and German with the status text 1 each.
  void WriteTwoLanguages() {
    // Each pair is a category and the instance of its text resource. No resource manager exists in
    // the tests that use this helper, so the texts come from the category files.
    WriteLanguage(Language("en", "English", { { 14000, 1 } }));
    WriteLanguage(Language("de", "Deutsch", { { 14000, 2 } }));
    WriteCategory("en", 14000, { { 1, "All done." } });
    WriteCategory("de", 14000, { { 1, "Fertig." } });
  }
  // Has to run before InitTextDatabase, which takes the starting language from this value and uses
  // "en" without it.
  void DefineLanguageValue(const char* pzCode) {
    DistributedValue_c::DefineValue("Language", Variant(pzCode), nullptr, nullptr);
  }

  Test_n::TempFolder_c m_Folder;
  std::string m_Base;
  AssertHandler_t m_pPreviousHandler { nullptr };
};

TEST_F(TextDatabaseTest, LanguageSwitchChangesTextsAndTellsObservers) {
  WriteTwoLanguages();
  DefineLanguageValue("de");
  EXPECT_EQ(InitTextDatabase(m_Base), 0);
  EXPECT_EQ(GetTextLanguageCode(), "de");
  EXPECT_EQ(TextDatabase_n::GetPatcherText(1), "Fertig.");

  // The observer is added after the initialisation, so the choice of the first language is not
  // among the recorded changes.
  std::vector<std::pair<String, String>> changes;
  int nHandle = AddTextLanguageObserver(
      [&changes](const String& newCode, const String& oldCode) { changes.emplace_back(newCode, oldCode); });
  EXPECT_EQ(SetTextLanguage("en"), 0);
  EXPECT_EQ(SetTextLanguage("en"), 0);  // already current: nothing happens
  EXPECT_EQ(TextDatabase_n::GetPatcherText(1), "All done.");
  EXPECT_EQ(DistributedValue_c::GetValueText("Language"), "en");
  // Two calls with "en" leave one record, which shows that selecting the current language tells
  // nobody.
  EXPECT_EQ(changes, (std::vector<std::pair<String, String>> { { "en", "de" } }));

  TestLogRecorder_c log;
  EXPECT_EQ(SetTextLanguage("xx"), TEXTERROR_UnknownLanguage);
  EXPECT_TRUE(log.Contains("Could not find language with code xx."));
  // A refused switch leaves the current language as it was.
  EXPECT_EQ(GetTextLanguageCode(), "en");
  // The observer holds a reference to the local vector, so it must be gone before the test
  // returns.
  RemoveTextLanguageObserver(nHandle);

  std::vector<TextLanguage_s> languages = GetTextLanguages();
  ASSERT_EQ(languages.size(), 2u);
  // "de" was written after "en" but comes first, because the list is ordered by code.
  EXPECT_EQ(languages[0].m_Code, "de");
  EXPECT_EQ(languages[0].m_DisplayName, "Deutsch");
}

TEST_F(TextDatabaseTest, DamagedFilesAreDeletedAndEnglishDefaultsServe) {
  WriteLanguage(Language("en", "English", { { 14000, 1 } }));
  // An empty category list makes ParseLanguageFile return TEXTERROR_LanguageBad, so this file
  // counts as damaged although its bytes are complete.
  WriteLanguage(Language("fr", "Francais", {}));
  std::string category = CategoryFile(14000, 0, { { 1, "Custom done." } });
  // The magic (4 bytes), four numbers (16) and the digest (16) fill the first 36 bytes, so index
  // 40 is the fifth byte of the block.
  category[40] ^= 0x01;  // a byte of the data block: the digest no longer matches
  Test_n::WriteFile(CategoryPath("en", 14000), category);

  TestLogRecorder_c log;
  EXPECT_NE(InitTextDatabase(m_Base), 0);
  EXPECT_TRUE(log.Contains("Textdata is corrupted."));
  EXPECT_TRUE(log.Contains("Loading category 14000 failed with errorcode: 2."));
  EXPECT_FALSE(Test_n::Exists(CategoryPath("en", 14000)));
  EXPECT_FALSE(Test_n::Exists(LanguagePath("fr")));
  ASSERT_EQ(GetTextLanguages().size(), 1u);
  // With its only category file gone, the language has no text 1 and the built-in English default
  // answers. The file said "Custom done.", so the two sources cannot be confused.
  EXPECT_EQ(TextDatabase_n::GetPatcherText(1), "Ashkarra is now up-to-date.");
  EXPECT_EQ(TextDatabase_n::GetPatcherText(301), "Cancel");
  // An unlisted number gives a visible placeholder, while number 0 means "no text" and gives the
  // empty string.
  EXPECT_EQ(TextDatabase_n::GetPatcherText(77777), "Text not found");
  EXPECT_EQ(TextDatabase_n::GetPatcherText(0), "");
  EXPECT_EQ(TextDatabase_n::TextByKey("initFailTitle"), "Initialization Error");
}

TEST_F(TextDatabaseTest, LanguageWithoutFileFallsBackToEnglish) {
  WriteTwoLanguages();
  // No file for "sv" is written, so the initialisation has to log the fall-back and go on with
  // "en".
  DefineLanguageValue("sv");
  TestLogRecorder_c log;
  (void)InitTextDatabase(m_Base);
  EXPECT_TRUE(log.Contains("SetTextLanguage failed: falling back to English."));
  EXPECT_EQ(GetTextLanguageCode(), "en");
  EXPECT_EQ(TextDatabase_n::GetPatcherText(1), "All done.");
}

TEST_F(TextDatabaseTest, StripListAndRedirectListApply) {
  Language_s english = Language("en", "English", { { 100, 3 }, { 14000, 1 }, { 14500, 2 } });
  // Stripping applies to the categories in this list: "  [word] two words  " loses the bracketed
  // part and then the outer spaces, which leaves "two words".
  english.m_StripList = { 14000 };
  // A lookup in a redirected category is answered from category 100 under the same number, so
  // (14500, 9) reads (100, 9). Category 14500 gets a file with a different text, so reading it
  // would show up in the check.
  english.m_RedirectList = { 14500 };
  english.m_Keys = { { ElfHash("Play"), { "Patcher", "Play" } } };
  WriteLanguage(english);
  WriteCategory("en", 14000, { { 4, "  [word] two words  " } });
  WriteCategory("en", 100, { { 9, "from common" } });
  WriteCategory("en", 14500, { { 9, "never read" } });
  (void)InitTextDatabase(m_Base);
  EXPECT_EQ(GetText(14000, 4), "two words");
  EXPECT_EQ(GetText(14500, 9), "from common");
}

TEST_F(TextDatabaseTest, RenderingCollapsesSpacesButReferencesKeepThem) {
  WriteLanguage(Language("en", "English", { { 14000, 1 } }));
  WriteCategory("en", 14000, { { 5, "a   b" }, { 6, "Hi {name}!" } });
  (void)InitTextDatabase(m_Base);
  EXPECT_EQ(GetText(14000, 5), "a b");
  // The reference path returns the stored text without rendering, so the three spaces survive here
  // while GetText reduces them to one.
  EXPECT_EQ(RemoteEntry_c::FromString("<localized id=\"5\" category=\"Patcher\" >").GetString(), "a   b");
  // The variable "name" has an empty text in this program, so only the characters around it
  // remain.
  EXPECT_EQ(GetText(14000, 6), "Hi !");
}

TEST_F(TextDatabaseTest, MissingTextIsReportedOnce) {
  WriteLanguage(Language("en", "English", { { 14000, 1 } }));
  WriteCategory("en", 14000, { { 1, "x" } });
  (void)InitTextDatabase(m_Base);
  TestLogRecorder_c log;
  EXPECT_EQ(GetText(14000, 999), "");
  EXPECT_EQ(GetText(14000, 999), "");
  // The second lookup of the same pair returns the same empty text but must not write a second log
  // line.
  EXPECT_EQ(log.Count("LDB: (14000:999) not found."), 1);
  EXPECT_EQ(GetTextLastError(), "LDB: (14000:999) not found");
  bool bNotFound = false;
  // Passing the flag makes the caller responsible for the miss, so nothing is logged for 998.
  EXPECT_EQ(GetText(14000, 998, &bNotFound), "");
  EXPECT_TRUE(bNotFound);
  EXPECT_EQ(log.Count("(14000:998)"), 0);
  EXPECT_TRUE(g_Reports.empty());  // not a developer universe: no bug report
}

TEST_F(TextDatabaseTest, DeveloperUniverseSendsTheMissingTextReport) {
  Test_n::WriteFile(
      m_Base + "LocalConfig.xml",
      "<Config><IsDeveloperUniverse>Yes</IsDeveloperUniverse><UniverseAddr>dev.universe</UniverseAddr></Config>");
  ASSERT_TRUE(cfg::LoadConfig((m_Base + "LocalConfig.xml").c_str()));
  // The user name is expected in the report, so the value is defined before the lookup that
  // triggers it.
  DistributedValue_c::DefineValue("Login_UserName", Variant("mira"), nullptr, nullptr);
  WriteLanguage(Language("en", "English", { { 14000, 1 } }));
  WriteCategory("en", 14000, { { 1, "x" } });
  (void)InitTextDatabase(m_Base);
  EXPECT_EQ(RemoteEntry_c(14000, "NoSuchKey").GetString(), "");
  // A second reference object with the same category and key is still the same miss, because the
  // record is kept per category and number and not per object.
  EXPECT_EQ(RemoteEntry_c(14000, "NoSuchKey").GetString(), "");
  ASSERT_EQ(g_Reports.size(), 1u);
  const std::string& report = g_Reports[0];
  // The report identifies the text by one number, category * 65536 + hash. 14000 * 65536 is
  // 917504000 and ElfHash stays below 2^28, so the sum fits into 32 bits.
  std::vector<std::string> parts { "LDBError",  StringPrintf("%u", 14000u * 65536u + ElfHash("NoSuchKey")),
                                   "NoSuchKey", "dev.universe",
                                   "mira",      "RawCallstack.txt" };
  // Searches for the parts one by one, so the check does not depend on their order or on the
  // layout around them.
  for (const std::string& part : parts) EXPECT_NE(report.find(part), std::string::npos) << part;
}

// Writes no language file at all: the conversion of digits and the category-name table have to
// work even when the initialisation finds no language.
TEST_F(TextDatabaseTest, CategoryByNameDigitsTableAndUnknown) {
  (void)InitTextDatabase(m_Base);
  EXPECT_EQ(CategoryByName("14000"), 14000u);
  EXPECT_EQ(CategoryByName("Patcher"), 14000u);
  EXPECT_EQ(CategoryByName("GenericGUI"), 100u);
  // Checked before the unknown name, to show that the successful conversions raise no assertion.
  EXPECT_TRUE(g_Assertions.empty());
  EXPECT_EQ(CategoryByName("Nowhere"), 0u);
  ASSERT_EQ(g_Assertions.size(), 1u);
  EXPECT_EQ(g_Assertions[0].m_Expression, "false\nLDB: category Nowhere not found\n\n");
  // The assertion carries this fixed file name and line instead of its place in the source, so
  // both are compared literally.
  EXPECT_EQ(g_Assertions[0].m_File, "ldbface");
  EXPECT_EQ(g_Assertions[0].m_nLine, 1226);
  EXPECT_NE(g_Assertions[0].m_nFlags & ASSERTFLAG_Silent, 0u);
  // This message keeps its line break, unlike the one of a failed text lookup.
  EXPECT_EQ(GetTextLastError(), "LDB: category Nowhere not found\n");
}

TEST_F(TextDatabaseTest, ReferencesFromMarkupAndBack) {
  WriteLanguage(Language("en", "English", { { 100, 2 }, { 14000, 1 } }));
  WriteCategory("en", 14000, { { 5, "five" }, { ElfHash("Play"), "Play!" } });
  WriteCategory("en", 100, { { ElfHash("Title"), "common title" } });
  (void)InitTextDatabase(m_Base);

  RemoteEntry_c byId = RemoteEntry_c::FromString("<localized id=\"5\" category=\"Patcher\" flags=\"bA3\" >");
  EXPECT_EQ(byId.GetCategory(), 14000u);
  EXPECT_EQ(byId.GetString(), "five");
  // Writing back normalises the reference: the category name becomes its number, the flags "bA3"
  // become lower case and sorted as "ab3", and a reference without a key gets the default key.
  EXPECT_EQ(byId.ToMarkup(), "<localized id=\"5\" category=\"14000\" flags=\"ab3\" key=\"Ashkarra-Lore-Seal01\" >");

  // Covers single quotes, a token in place of an id, and an entity inside the key. The token is
  // hashed with ElfHash, which is why the category file stores the text under that hash.
  RemoteEntry_c byToken = RemoteEntry_c::FromString("<localized token='Play' category='14000' key='a&amp;$' >");
  EXPECT_EQ(byToken.GetString(), "Play!");
  // The ampersand and the dollar sign of the key are both written as entities; reading the markup
  // again must give the same key.
  EXPECT_EQ(byToken.ToMarkup(), "<localized token=\"Play\" category=\"14000\" flags=\"\" key=\"a&amp;&#36;\" >");
  EXPECT_EQ(RemoteEntry_c::FromString(byToken.ToMarkup()).GetKeyString(), "a&$");

  // Plain text that is no markup is taken as a token of category 100.
  EXPECT_EQ(RemoteEntry_c::FromString("Title").GetString(), "common title");
  TestLogRecorder_c log;
  (void)RemoteEntry_c::FromString("<localized category=\"Patcher\" >");
  EXPECT_TRUE(
      log.Contains("Error creating RemoteEntry from HTML. Missing ID/Token in '<localized category=\"Patcher\" >'."));
}

TEST_F(TextDatabaseTest, EncryptedTextReadsWithItsKeyOnly) {
  // Twenty characters fill all four key words, and the first five go through the substitute
  // letters v to z of TextKeyDigit.
  const char* pzKey = "vwxyzSecretKey-12345";
  uint32_t aKey[4];
  TextKeyToWords(pzKey, aKey);
  std::string secret = "Hidden text";
  // The 11 characters grow to 16 bytes, two TEA blocks; EncryptText would leave an incomplete last
  // block unencrypted.
  secret.resize(16, '\0');  // padded to whole blocks
  EncryptText(secret.data(), secret.size(), aKey);
  WriteLanguage(Language("en", "English", { { 14000, 1 } }));
  WriteCategory("en", 14000, { { 8, secret } }, TEXTFILEFLAG_Encrypted);
  (void)InitTextDatabase(m_Base);
  // The order of the three lookups matters: the keyed one in the middle decrypts the stored text
  // for good, so this check only holds before it.
  EXPECT_EQ(GetText(14000, 8), "");  // still encrypted: no segments
  std::string markup = StringPrintf("<localized id=\"8\" category=\"14000\" key=\"%s\" >", pzKey);
  EXPECT_EQ(RemoteEntry_c::FromString(markup).GetString(), "Hidden text");
  EXPECT_EQ(GetText(14000, 8), "Hidden text");  // decrypted in place once
}

// Each lookup has to see one complete language. An empty text or the English default would mean
// that the reader got in between the dropping and the reloading of the texts.
TEST_F(TextDatabaseTest, LookupsFromTwoThreadsDuringLanguageSwitches) {
  WriteTwoLanguages();
  (void)InitTextDatabase(m_Base);
  std::atomic<bool> bStop { false };
  std::atomic<int> nBad { 0 };
  std::thread reader([&] {
    while (!bStop.load()) {
      String text = TextDatabase_n::GetPatcherText(1);
      if (text != "All done." && text != "Fertig.") ++nBad;
    }
  });
  // Starts with "de" while "en" is current and then alternates, so each of the 200 calls is a real
  // switch that drops the loaded texts.
  for (int i = 0; i < 200; ++i) (void)SetTextLanguage(i % 2 ? "en" : "de");
  // The reader loops until it sees the flag, so the flag has to be set before the join.
  bStop.store(true);
  reader.join();
  EXPECT_EQ(nBad.load(), 0);
}

// Text resources (type 1030002) in the resource database against category files: the resource
// first, unless "tdbc_override" puts the file first; a resource that does not parse is marked
// broken and the file serves.
TEST_F(TextDatabaseTest, TextResourcesAndCategoryFilesInTheirOrder) {
  std::filesystem::path oldFolder = std::filesystem::current_path();
  // The database is initialised with an empty base folder below, so "text/..." resolves against
  // the current folder.
  std::filesystem::current_path(m_Folder.Path());
  // A text resource has 12 bytes in front of the category data, which the category file does not
  // have.
  std::string good = std::string(12, '\0') + CategoryFile(14000, 0, { { 1, "from the resource" } });
  // "TDC9" is neither of the two known magics, so ParseCategoryData stops with TEXTERROR_NoHeader.
  std::string bad = std::string(12, '\0') + "TDC9 not a category";
  struct Case_s {
    const char* m_pzName;
    const std::string* m_pResource;
    bool m_bOverride;
    const char* m_pzText;
    bool m_bBroken;
  } cases[] = {
    { "resource first", &good, false, "from the resource", false },
    { "override: file first", &good, true, "from the file", false },
    { "broken resource: file", &bad, false, "from the file", true },
  };
  for (const Case_s& test : cases) {
    SCOPED_TRACE(test.m_pzName);
    // Each case starts with an empty database, fresh named values and no resource folder, so a
    // broken mark from one case cannot reach the next.
    ShutdownTextDatabase();
    DistributedValue_c::ResetRegistry();
    DistributedValue_c::DefineValue("tdbc_override", Variant(test.m_bOverride), nullptr, nullptr);
    (void)DeleteDirectoryTree(m_Folder.Path() + "/RDB");
    ASSERT_TRUE(CreateResourceManager());
    auto* pSource = dynamic_cast<LocalRDBSource_c*>(FindSourceByKind(RDBSOURCEKIND_Local));
    ASSERT_NE(pSource, nullptr);
    RDBHashIndex index;
    index.m_RootHash.m_aBytes.fill(0x42);
    HashEntry entry;
    entry.m_nType = 1030002;
    entry.m_nInstance = 1;
    entry.m_nSize = static_cast<uint32_t>(test.m_pResource->size());
    // Size and digest match the bytes even for the bad resource, so it fails in the parser and not
    // in an integrity check of the store.
    entry.m_Hash = ComputeMD5(test.m_pResource->data(), test.m_pResource->size());
    index.m_Entries.push_back(entry);
    ASSERT_TRUE(ImportHashIndex(*pSource, index));
    IOBuffer data(test.m_pResource->data(), test.m_pResource->size());
    ASSERT_TRUE(pSource->InsertResource(data, ResourceID_t(1030002, 1)));
    WriteLanguage(Language("en", "English", { { 14000, 1 } }));
    // The file is there in every case; only the order of the sources and the state of the resource
    // decide which text wins.
    WriteCategory("en", 14000, { { 1, "from the file" } });

    (void)InitTextDatabase("");
    EXPECT_EQ(GetText(14000, 1), test.m_pzText);
    RDBLocation_s location;
    ASSERT_TRUE(pSource->FindLocation(ResourceID_t(1030002, 1), false, &location));
    EXPECT_EQ(location.AnyFlagsSet(RDBLOCATIONFLAG_Broken | RDBLOCATIONFLAG_OutOfDate), test.m_bBroken);
    ShutdownTextDatabase();
    DestroyResourceManager();
  }
  // The current folder belongs to the whole process, so later tests would inherit the temporary
  // one.
  std::filesystem::current_path(oldFolder);
}

}  // namespace
