/*
 * Builds a temporary folder tree, then constructs a builder for each table row and compares its
 * base folder and three built URLs. The builder reads the named value and search folders only in
 * its constructor, so each row sets both up first. Registry, search folders and working directory
 * are process-wide and are put back at the end.
 */
#include "gui/ScaleformURLBuilder.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "config/DistributedValue.h"
#include "core/FileSystem.h"
#include "support/TestSupport.h"

namespace {

TEST(ScaleformURLBuilder, BaseFolderComesFromCustomGuiOrTheSearchFolders) {
  Test_n::TempFolder_c folder;
  Test_n::WriteFile(folder / "first/Gui/Default/Flash/Patcher.html", "a");  // letter case differs
  Test_n::WriteFile(folder / "custom/Patcher.html", "b");
  // The table keeps a pointer into this string, so it has to live as long as kCases.
  const std::string custom = folder / "custom";
  const struct {
    const char* m_pzName;
    const char* m_pzCustomGui;  // nullptr: no named value
    std::string m_Expected;
  } kCases[] = {
    { "custom folder exists", custom.c_str(), folder / "custom/" },
    { "no custom value", nullptr, folder / "first/Gui/Default/Flash/" },
    { "empty custom value", "", folder / "first/Gui/Default/Flash/" },
    { "custom folder missing", "nowhere", folder / "first/Gui/Default/Flash/" },
  };
  std::filesystem::path oldFolder = std::filesystem::current_path();
  std::filesystem::current_path(folder.Path());
  for (const auto& test : kCases) {
    SCOPED_TRACE(test.m_pzName);
    DistributedValue_c::ResetRegistry();
    ClearSearchFolders();
    ASSERT_TRUE(AddSearchFolder((folder / "empty").c_str()));
    // Nothing is written under the earlier folder "empty", so the lookup has to go on to this one.
    ASSERT_TRUE(AddSearchFolder((folder / "first").c_str()));
    if (test.m_pzCustomGui)
      DistributedValue_c::DefineValue(URLBUILDER_CustomGuiKey, Variant(test.m_pzCustomGui), nullptr, nullptr);
    ScaleformURLBuilder_c builder;
    EXPECT_EQ(builder.GetBaseFolder(), test.m_Expected);
    EXPECT_EQ(builder.BuildURL("Patcher.html"), test.m_Expected + "Patcher.html");
    EXPECT_EQ(builder.BuildURL("rdb:12345"), "rdb:12345");
    // Only lower-case "rdb:" is passed through; this one is treated as a file name.
    EXPECT_EQ(builder.BuildURL("RDB:1"), test.m_Expected + "RDB:1");
  }
  ClearSearchFolders();
  DistributedValue_c::ResetRegistry();
  std::filesystem::current_path(oldFolder);
}

}  // namespace
