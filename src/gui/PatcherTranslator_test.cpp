/*
 * Checks the key translation against a small English text database built in a temporary folder.
 * The single test writes the language and category files, starts the database and runs a table of
 * keys through it. The current folder, value registry and text database are shared by the whole
 * process, so they are reset before use and again at the end.
 */
#include "gui/PatcherTranslator.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "config/DistributedValue.h"
#include "support/TestSupport.h"
#include "text/TextDatabase.h"
#include "text/TextTestSupport.h"

namespace {

using namespace TextTest_n;

TEST(PatcherTranslator, KeysFollowTheFourRules) {
  Test_n::TempFolder_c folder;
  std::filesystem::path oldFolder = std::filesystem::current_path();
  std::filesystem::current_path(folder.Path());
  DistributedValue_c::ResetRegistry();
  ShutdownTextDatabase();
  Test_n::WriteFile("text/en.tdbl", LanguageFile(Language("en", "English", { { 100, 1 }, { 14000, 1 } })));
  // "Back" ends in a mix of \r and \n, so stripping has to remove several characters and both
  // kinds.
  Test_n::WriteFile("text/en/00014000.tdbc",
                    CategoryFile(14000, 0, { { ElfHash("uiBack"), "Back\r\n\n" }, { 300, "<b>Play</b>" } }));
  Test_n::WriteFile("text/en/00000100.tdbc", CategoryFile(100, 0, { { ElfHash("Highlands"), "The Highlands" } }));
  ASSERT_EQ(InitTextDatabase(""), 0);

  // Only the first three rows expect untranslated keys; a well-formed key with no stored text
  // expects an empty text with translated true.
  const struct {
    const char* m_pzKey;
    const char* m_pzText;
    bool m_bHtml;
    bool m_bTranslated;
  } kCases[] = {
    { "", "", false, false },
    { "$", "$", false, false },
    { "Play", "Play", false, false },
    { "$$Play", "$Play", false, true },
    { "$Patcher:uiBack", "Back", false, true },      // trailing line breaks stripped
    { "$14000:uiBack", "Back", false, true },        // the category as a number
    { "$Highlands", "The Highlands", false, true },  // a plain key of category 100
    { "$<localized id=\"300\" category=\"Patcher\" >", "<b>Play</b>", true, true },
    { "$Patcher:noSuchKey", "", false, true },
    { "$Patcher:", "", false, true },
  };
  for (const auto& test : kCases) {
    SCOPED_TRACE(test.m_pzKey);
    Translation_s translation = PatcherTranslator::Translate(test.m_pzKey);
    EXPECT_EQ(translation.m_Text, test.m_pzText);
    EXPECT_EQ(translation.m_bHtml, test.m_bHtml);
    EXPECT_EQ(translation.m_bTranslated, test.m_bTranslated);
  }
  ShutdownTextDatabase();
  DistributedValue_c::ResetRegistry();
  // Leaves the temporary folder before its object is destroyed at the end of the test.
  std::filesystem::current_path(oldFolder);
}

}  // namespace
