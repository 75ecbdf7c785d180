#include "app/shell/ClientLaunch.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "app/ConfigTree.h"
#include "core/Tea.h"
#include "platform/Environment.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

namespace {

TEST(LaunchKey, DecryptsToTheTimeInBothHalves) {
  const TeaKey_t& key = GetBuiltInLaunchTeaKey();
  String text = MakeLaunchKey(0x5F5E1234u, key);
  ASSERT_EQ(text.size(), 16u);
  uint32_t block[2] = { static_cast<uint32_t>(std::stoul(text.substr(0, 8), nullptr, 16)),
                        static_cast<uint32_t>(std::stoul(text.substr(8, 8), nullptr, 16)) };
  TeaDecipher(block, key.data());
  EXPECT_EQ(block[0], 0x5F5E1234u);
  EXPECT_EQ(block[1], 0x5F5E1234u);
  EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), String::npos);
  // Halves with leading zero digits keep them.
  for (uint32_t nTime = 0; nTime < 2000; ++nTime) ASSERT_EQ(MakeLaunchKey(nTime, key).size(), 16u);
}

TEST(LaunchKey, ConfiguredKeyReplacesTheBuiltInOne) {
  TeaKey_t key {};
  EXPECT_TRUE(ParseLaunchTeaKey("00112233445566778899AABBccddeeff", key));
  EXPECT_EQ(key, (TeaKey_t { 0x00112233, 0x44556677, 0x8899AABB, 0xCCDDEEFF }));
  for (const char* pzBad : { "", "0011", "00112233445566778899aabbccddeeffAA", "0011223344556677889Xaabbccddeeff" }) {
    SCOPED_TRACE(pzBad);
    TeaKey_t unchanged = key;
    EXPECT_FALSE(ParseLaunchTeaKey(pzBad, unchanged));
    EXPECT_EQ(unchanged, key);
  }

  cfg::ResetConfig();
  EXPECT_EQ(GetLaunchTeaKey(), GetBuiltInLaunchTeaKey());
  Test_n::TempFolder_c folder;
  Test_n::WriteFile(folder / "good.xml", "<Config><ClientLaunchKey>0123456789abcdef0123456789ABCDEF</ClientLaunchKey></Config>");
  ASSERT_TRUE(cfg::LoadConfig((folder / "good.xml").c_str()));
  EXPECT_EQ(GetLaunchTeaKey(), (TeaKey_t { 0x01234567, 0x89abcdef, 0x01234567, 0x89abcdef }));
  // A malformed value falls back to the built-in key rather than to a half-parsed one.
  Test_n::WriteFile(folder / "bad.xml", "<Config><ClientLaunchKey>not a key</ClientLaunchKey></Config>");
  ASSERT_TRUE(cfg::LoadConfig((folder / "bad.xml").c_str()));
  EXPECT_EQ(GetLaunchTeaKey(), GetBuiltInLaunchTeaKey());
  cfg::ResetConfig();
}

TEST(SystemTweaker, NameLeavingTheInstallationIsNeitherMadeExecutableNorRun) {
  namespace fs = std::filesystem;
  Test_n::TempFolder_c folder;
  const std::string install = folder / "install";
  fs::create_directories(install + "/sub");
  // A program the kernel starts itself (no interpreter reading it later, after the folder went).
  fs::copy_file("/bin/true", folder / "tweak");
  fs::copy_file("/bin/true", install + "/tweak");
  struct Case_s {
    std::string m_Name;     // "SystemTweakerFileName"
    std::string m_Program;  // the file it names
    bool m_bRuns;
  };
  const Case_s cases[] = {
    { folder / "tweak", folder / "tweak", false },
    { "../tweak", folder / "tweak", false },
    { "sub/../../tweak", folder / "tweak", false },
    { "..\\tweak", folder / "tweak", false },
    { "tweak", install + "/tweak", true },
  };
  const std::string previous = Platform_n::GetCurrentFolder();
  ASSERT_TRUE(Platform_n::SetCurrentFolder(install));
  Test_n::LogCapture_c log;
  for (const Case_s& c : cases) {
    SCOPED_TRACE(c.m_Name);
    log.Clear();
    fs::permissions(c.m_Program, fs::perms(0644), fs::perm_options::replace);
    Test_n::WriteFile(folder / "config.xml",
                      "<Config><SystemTweakerFileName>" + c.m_Name + "</SystemTweakerFileName></Config>");
    cfg::ResetConfig();
    EXPECT_TRUE(cfg::LoadConfig((folder / "config.xml").c_str()));
    EXPECT_EQ(StartSystemTweaker("--maxfilecachesize=104857600 "), c.m_bRuns);
    const bool bExecutable = (fs::status(c.m_Program).permissions() & fs::perms::owner_exec) != fs::perms::none;
    EXPECT_EQ(bExecutable, c.m_bRuns);
    EXPECT_EQ(log.Contains("Error running SystemTweaker"), !c.m_bRuns);
  }
  EXPECT_TRUE(Platform_n::SetCurrentFolder(previous));
  cfg::ResetConfig();
}

}  // namespace
