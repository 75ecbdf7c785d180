// The sample game's text database, read by the game's own parsers: both language files, every
// category file and the text resources carry the update manager's texts in English and German.
#include "SampleTexts.h"

#include <gtest/gtest.h>

#include "SampleGame.h"
#include "support/TestSupport.h"
#include "text/TextFormats.h"

namespace {

// The first text with the number wins. Its bytes are cut from the data block by offset and length,
// so the result does not depend on a terminator.
std::string TextOf(const CategoryData_s& category, uint32_t nNumber) {
  for (const CategoryText_s& text : category.m_Texts) {
    if (text.m_nNumber == nNumber) return std::string(category.m_pBlock.get() + text.m_nOffset, text.m_nLength);
  }
  // A plain value instead of an exception lets one helper serve both the checks for an exact text
  // and the check for mere presence.
  return "(missing)";
}

TEST(SampleTextDatabase, GamesParsersReadEveryLanguageAndCategory) {
  Test_n::TempFolder_c folder;
  SampleOptions_s options;
  options.m_OutFolder = folder / "build";
  options.m_nVersion = 4;
  options.m_nResources = 40;
  options.m_bProgress = false;
  SampleReport_s report;
  std::vector<std::string> errors;
  // gtest evaluates the streamed message only on failure, so errors[0] is not touched after a
  // successful run, when the vector may be empty.
  ASSERT_TRUE(GenerateSample(options, report, errors)) << errors[0];
  const struct {
    const char* pzCode;
    const char* pzDisplayName;
    const char* pzUpToDate;
  } kLanguages[] = { { "en", "English", "Ashkarra is now up-to-date." },
                     { "de", "Deutsch", "Ashkarra ist jetzt auf dem neuesten Stand." } };
  for (const auto& language : kLanguages) {
    SCOPED_TRACE(language.pzCode);
    std::string bytes = Test_n::ReadFile(folder / ("build/install/text/" + std::string(language.pzCode) + ".tdbl"));
    LanguageEntry_s entry;
    // ASSERT ends the test on failure, because the loop below runs over the categories this call
    // fills in.
    ASSERT_EQ(ParseLanguageFile(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), entry), TEXTERROR_None);
    EXPECT_EQ(entry.m_Code, language.pzCode);
    EXPECT_EQ(entry.m_DisplayName, language.pzDisplayName);
    ASSERT_EQ(entry.m_Categories.count(TEXTCATEGORY_PatcherTexts), 1u);
    for (const auto& [nCategory, nInstance] : entry.m_Categories) {
      SCOPED_TRACE(nCategory);
      // The category is padded to eight digits: 14000 gives "text/en/00014000.tdbc".
      std::string file =
          Test_n::ReadFile(folder / StringPrintf("build/install/text/%s/%08u.tdbc", language.pzCode, nCategory));
      std::string resource =
          Test_n::ReadFile(folder / StringPrintf("build/resources/text/%s/%08u.res", language.pzCode, nCategory));
      // substr throws when its start lies past the end, so the length is checked before the prefix
      // is cut off.
      ASSERT_GT(resource.size(), TEXTRESOURCE_SkippedPrefix);
      EXPECT_EQ(resource.substr(TEXTRESOURCE_SkippedPrefix), file) << "the resource is the file after its prefix";
      CategoryData_s category;
      ASSERT_EQ(ParseCategoryData(reinterpret_cast<const uint8_t*>(file.data()), file.size(), category),
                TEXTERROR_None);
      EXPECT_EQ(category.m_nCategory, nCategory);
      if (nCategory == TEXTCATEGORY_PatcherTexts) {
        EXPECT_EQ(TextOf(category, 1), language.pzUpToDate);
        EXPECT_NE(TextOf(category, ElfHash("initFailTitle")), "(missing)");
      }
      if (nCategory == TEXTCATEGORY_Common) {
        // m_nVersion is 4 above, so this digit must turn up in the text.
        EXPECT_NE(TextOf(category, 2).find('4'), std::string::npos) << "names the version";
      }
    }
  }
}

}  // namespace
