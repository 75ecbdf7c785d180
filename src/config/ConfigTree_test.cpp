#include "config/ConfigTree.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "config/ConfigTestSupport.h"
#include "config/UniverseConfig.h"
#include "core/FileSystem.h"
#include "support/TestSupport.h"

using ConfigTest_n::LogCapture_c;
using Test_n::TempFolder_c;
using Test_n::WriteFile;

namespace {

// Server gets indices 0 and 1, and only index 0 has an Addr. Region gets 5 from its ID and 1 from
// its one earlier sibling, so its list has no index 0.
const char* const kLocalConfig =
    "<?xml version=\"1.0\"?>\n"
    "<Config>\n"
    "  <HttpPatchAddr>http://patch.example/</HttpPatchAddr>\n"
    "  <Server><Addr>first</Addr><Port>1</Port></Server>\n"
    "  <Server><Port>2</Port></Server>\n"
    "  <Region ID=\"5\"><Code>kr</Code></Region>\n"
    "  <Region><Code>second</Code></Region>\n"
    "  <Empty></Empty>\n"
    "  <Deep><A><B>leaf</B></A></Deep>\n"
    "</Config>\n";

TEST(ConfigTreeTest, LookUpsFallBackToTheFirstElementAndDropTheRightmostIndex) {
  ConfigTree_t tree;
  ASSERT_TRUE(tree.LoadText(kLocalConfig));
  const std::pair<const char*, const char*> aCases[] = {
    { "HttpPatchAddr", "http://patch.example/" },
    { "Server/Addr", "first" },
    { "Server[3]/Addr", "first" },  // only two servers: the first is used
    { "Server[1]/Addr", "first" },  // the second lacks "Addr": retried without the index
    { "Server[1]/Port", "2" },
    { "Server[0x1]/Port", "2" },  // hexadecimal index
    { "Server[01]/Port", "2" },   // octal index
    { "Server[010]/Port", "1" },  // octal 8: beyond the end
    { "Server[-1]/Port", "1" },
    { "Region[5]/Code", "kr" },      // index from "ID"
    { "Region[1]/Code", "second" },  // index from the earlier siblings of that name
    { "Deep/A/B", "leaf" },
    { "Deep/A[2]/B[7]", "leaf" },
    { "Deep/A/C", "default" },
    { "Missing", "default" },
    { "Empty", "default" },
    { "Server/Port/Nothing", "default" },
  };
  for (const auto& [pzPath, pzExpected] : aCases) {
    SCOPED_TRACE(pzPath);
    EXPECT_EQ(tree.GetString(pzPath, "default"), pzExpected);
  }
  EXPECT_TRUE(tree.HasKey("Empty"));
  EXPECT_TRUE(tree.HasKey("Server[9]"));
  EXPECT_TRUE(tree.HasKey("Deep/A"));
  EXPECT_FALSE(tree.HasKey("Missing"));
  EXPECT_FALSE(tree.HasKey("Deep/B"));
}

TEST(ConfigTreeTest, RootOtherThanConfigIsItselfATopLevelKey) {
  ConfigTree_t tree;
  ASSERT_TRUE(tree.LoadText("<Universe><Name>Test</Name></Universe>"));
  EXPECT_TRUE(tree.HasKey("Universe"));
  EXPECT_EQ(tree.GetString("Universe/Name"), "Test");
  EXPECT_FALSE(tree.HasKey("Name"));
}

TEST(ConfigTreeTest, BoolIsTrueOnlyForYesOrTrueInAnyCase) {
  const std::pair<const char*, bool> aCases[] = {
    { "yes", true }, { "TRUE", true }, { "True", true }, { "YeS", true },    { "1", false },
    { "no", false }, { "on", false },  { "", false },    { "true ", false },
  };
  for (const auto& [pzText, bExpected] : aCases) {
    SCOPED_TRACE(pzText);
    ConfigTree_t tree;
    ASSERT_TRUE(tree.LoadText(std::string("<Config><EnableDownloadLog>") + pzText + "</EnableDownloadLog></Config>"));
    EXPECT_EQ(tree.GetBool("EnableDownloadLog"), bExpected);
  }
  EXPECT_FALSE(ConfigTree_t().GetBool("EnableDownloadLog"));
}

class ConfigFileTest : public ::testing::Test {
 protected:
  // A load merges into the existing tree, so keys of an earlier test would otherwise still be
  // found.
  void SetUp() override { cfg::ResetConfig(); }
  void TearDown() override { cfg::ResetConfig(); }
  TempFolder_c m_Folder;
};

TEST_F(ConfigFileTest, ReloadKeepsKeysTheNewFileLacksAndJoinsLines) {
  std::string path = m_Folder / "LocalConfig.xml";
  WriteFile(path,
            "<Config>\r\n<HttpPatchAddr>http://old/</HttpPatchAddr>\r\n<PatchVersion>1</PatchVersion>\r\n</Config>");
  ASSERT_TRUE(cfg::LoadConfig(path.c_str()));
  EXPECT_EQ(cfg::GetString("PatchVersion"), "1");

  // The value split over lines reads as one text without the line ends.
  WriteFile(path, "<Config>\n<PatchVersion>\n2\n</PatchVersion>\n<HttpPatchFolder>live</HttpPatchFolder>\n</Config>\n");
  ASSERT_TRUE(cfg::LoadConfig(path.c_str()));
  EXPECT_EQ(cfg::GetString("PatchVersion"), "2");
  EXPECT_EQ(cfg::GetString("HttpPatchFolder"), "live");
  EXPECT_EQ(cfg::GetString("HttpPatchAddr"), "http://old/");
}

TEST_F(ConfigFileTest, UnreadableFileFailsWithALogLineAndKeepsTheOldTree) {
  std::string path = m_Folder / "LocalConfig.xml";
  WriteFile(path, "<Config><PatchVersion>7</PatchVersion></Config>");
  ASSERT_TRUE(cfg::LoadConfig(path.c_str()));
  // Holding the snapshot keeps the old tree alive, so the pointer comparison at the end cannot
  // match a new tree at a reused address.
  auto pBefore = cfg::GetSnapshot();
  LogCapture_c log;
  // The closing Config tag is missing, so reading succeeds and parsing fails; missing.xml below
  // fails at reading instead.
  WriteFile(path, "<Config><PatchVersion>8</PatchVersion>");
  EXPECT_FALSE(cfg::LoadConfig(path.c_str()));
  EXPECT_TRUE(log.Contains("Failed to parse " + path));
  EXPECT_FALSE(cfg::LoadConfig((m_Folder / "missing.xml").c_str()));
  EXPECT_TRUE(log.Contains("Could not read the configuration file"));
  EXPECT_EQ(cfg::GetString("PatchVersion"), "7");
  // Compares pointers, not contents: a failed load must not swap in even an equal copy.
  EXPECT_EQ(cfg::GetSnapshot(), pBefore);
}

TEST_F(ConfigFileTest, ReadersNeverSeeAHalfBuiltTree) {
  // Two files that set the same forty keys to "a" or to "b": every snapshot must hold one
  // letter throughout.
  std::string a = "<Config>";
  std::string b = "<Config>";
  for (int i = 0; i < 40; ++i) {
    a += "<K" + std::to_string(i) + ">a</K" + std::to_string(i) + ">";
    b += "<K" + std::to_string(i) + ">b</K" + std::to_string(i) + ">";
  }
  WriteFile(m_Folder / "a.xml", a + "</Config>");
  WriteFile(m_Folder / "b.xml", b + "</Config>");
  // Loaded before the readers start, so that K0 has a letter from their first snapshot on.
  ASSERT_TRUE(cfg::LoadConfig((m_Folder / "a.xml").c_str()));
  std::atomic<bool> bStop { false };
  std::atomic<int> nMixed { 0 };
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      while (!bStop.load()) {
        // One snapshot serves all forty look-ups; separate cfg::GetString calls could fall on both
        // sides of a swap and mix the letters.
        auto pTree = cfg::GetSnapshot();
        std::string first = pTree->GetString("K0");
        for (int i = 1; i < 40; ++i) {
          if (pTree->GetString("K" + std::to_string(i)) != first) ++nMixed;
        }
      }
    });
  }
  for (int i = 0; i < 100; ++i) {
    // i = 0 loads b.xml over the a.xml from above, and the files alternate from there, so each
    // load changes all forty keys.
    ASSERT_TRUE(cfg::LoadConfig((m_Folder / (i % 2 != 0 ? "a.xml" : "b.xml")).c_str()));
  }
  bStop.store(true);
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(nMixed.load(), 0);
}

class UniverseConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ClearSearchFolders();
    ASSERT_TRUE(AddSearchFolder(m_Folder.Path().c_str()));
    UniverseConfig_n::Reset();
  }
  void TearDown() override {
    ClearSearchFolders();
    UniverseConfig_n::Reset();
  }
  TempFolder_c m_Folder;
};

TEST_F(UniverseConfigTest, ThreeFilesInOrderAndUniversalOnlyWithoutAUniverseKey) {
  WriteFile(m_Folder / "UniversalConfig.xml",
            "<Config><UniverseAddr>universal</UniverseAddr><Extra>x</Extra></Config>");
  WriteFile(m_Folder / "localconfig.xml", "<Config><IsDeveloperUniverse>Yes</IsDeveloperUniverse></Config>");
  EXPECT_EQ(UniverseConfig_n::GetUniverseAddr(), "universal");
  EXPECT_TRUE(UniverseConfig_n::IsDeveloperUniverse());

  UniverseConfig_n::Reset();
  WriteFile(m_Folder / "SelfConfig.xml", "<Universe><Name>self</Name></Universe>");
  WriteFile(m_Folder / "localconfig.xml", "<Config><UniverseAddr>local</UniverseAddr></Config>");
  EXPECT_EQ(UniverseConfig_n::GetString("Universe/Name"), "self");
  EXPECT_FALSE(UniverseConfig_n::HasKey("Extra"));  // UniversalConfig.xml was not read
  EXPECT_EQ(UniverseConfig_n::GetUniverseAddr(), "local");
  EXPECT_FALSE(UniverseConfig_n::IsDeveloperUniverse());
}

}  // namespace
