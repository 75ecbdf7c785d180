#include "app/shell/ClientLaunch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "config/ConfigTree.h"
#include "core/Tea.h"
#include "platform/Environment.h"
#include "platform/Process.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

namespace {

// Works backwards from the text: the key is correct if deciphering it with the same TEA key gives
// the time twice.
TEST(LaunchKey, DecryptsToTheTimeInBothHalves) {
  const TeaKey_t& key = GetBuiltInLaunchTeaKey();
  String text = MakeLaunchKey(0x5F5E1234u, key);
  ASSERT_EQ(text.size(), 16u);
  // Each group of eight hex digits is one 32-bit word, the first group being block[0]; TeaDecipher
  // then works on the two words in place.
  uint32_t block[2] = { static_cast<uint32_t>(std::stoul(text.substr(0, 8), nullptr, 16)),
                        static_cast<uint32_t>(std::stoul(text.substr(8, 8), nullptr, 16)) };
  TeaDecipher(block, key.data());
  EXPECT_EQ(block[0], 0x5F5E1234u);
  EXPECT_EQ(block[1], 0x5F5E1234u);
  // Parsing with stoul would accept capitals too, so the lower-case form is checked separately.
  EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), String::npos);
  // Halves with leading zero digits keep them.
  for (uint32_t nTime = 0; nTime < 2000; ++nTime) ASSERT_EQ(MakeLaunchKey(nTime, key).size(), 16u);
}

TEST(LaunchKey, ConfiguredKeyReplacesTheBuiltInOne) {
  TeaKey_t key {};
  EXPECT_TRUE(ParseLaunchTeaKey("00112233445566778899AABBccddeeff", key));
  EXPECT_EQ(key, (TeaKey_t { 0x00112233, 0x44556677, 0x8899AABB, 0xCCDDEEFF }));
  // The bad values are an empty text, 4 digits, 34 digits, and one of the right length, 32, with
  // an X in it, so both the length and each digit have to be checked.
  for (const char* pzBad : { "", "0011", "00112233445566778899aabbccddeeffAA", "0011223344556677889Xaabbccddeeff" }) {
    SCOPED_TRACE(pzBad);
    // The output starts as a valid key, so a parser that stored some words before it rejected the
    // text would be noticed.
    TeaKey_t unchanged = key;
    EXPECT_FALSE(ParseLaunchTeaKey(pzBad, unchanged));
    EXPECT_EQ(unchanged, key);
  }

  // With nothing configured the built-in key is expected; the reset drops whatever an earlier test
  // loaded.
  cfg::ResetConfig();
  EXPECT_EQ(GetLaunchTeaKey(), GetBuiltInLaunchTeaKey());
  Test_n::TempFolder_c folder;
  Test_n::WriteFile(folder / "good.xml",
                    "<Config><ClientLaunchKey>0123456789abcdef0123456789ABCDEF</ClientLaunchKey></Config>");
  ASSERT_TRUE(cfg::LoadConfig((folder / "good.xml").c_str()));
  // Eight digits make one word, in reading order, and upper and lower case count the same.
  EXPECT_EQ(GetLaunchTeaKey(), (TeaKey_t { 0x01234567, 0x89abcdef, 0x01234567, 0x89abcdef }));
  // A malformed value falls back to the built-in key rather than to a half-parsed one.
  Test_n::WriteFile(folder / "bad.xml", "<Config><ClientLaunchKey>not a key</ClientLaunchKey></Config>");
  ASSERT_TRUE(cfg::LoadConfig((folder / "bad.xml").c_str()));
  EXPECT_EQ(GetLaunchTeaKey(), GetBuiltInLaunchTeaKey());
  cfg::ResetConfig();
}

TEST(SystemTweaker, NameLeavingTheInstallationIsNeitherMadeExecutableNorRun) {
  namespace fs = std::filesystem;
  // There are two copies of the program, one beside the installation and one inside it, so a
  // refused name still points to a file that exists and could run.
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
  // The refused names cover an absolute path, a direct step up, a step up hidden behind an
  // existing subfolder, and a backslash as separator. The last case shows that a plain name still
  // works.
  const Case_s cases[] = {
    { folder / "tweak", folder / "tweak", false },  { "../tweak", folder / "tweak", false },
    { "sub/../../tweak", folder / "tweak", false }, { "..\\tweak", folder / "tweak", false },
    { "tweak", install + "/tweak", true },
  };
  const std::string previous = Platform_n::GetCurrentFolder();
  // The installation becomes the current folder, so "tweak" means install/tweak and "../tweak" the
  // copy outside it.
  ASSERT_TRUE(Platform_n::SetCurrentFolder(install));
  Test_n::LogCapture_c log;
  for (const Case_s& c : cases) {
    SCOPED_TRACE(c.m_Name);
    log.Clear();
    // The cases share two files, so the execute bits are taken away every time; a bit found
    // afterwards was set by this case's call.
    fs::permissions(c.m_Program, fs::perms(0644), fs::perm_options::replace);
    Test_n::WriteFile(folder / "config.xml",
                      "<Config><SystemTweakerFileName>" + c.m_Name + "</SystemTweakerFileName></Config>");
    cfg::ResetConfig();
    EXPECT_TRUE(cfg::LoadConfig((folder / "config.xml").c_str()));
    EXPECT_EQ(StartSystemTweaker("--maxfilecachesize=104857600 "), c.m_bRuns);
    const bool bExecutable = (fs::status(c.m_Program).permissions() & fs::perms::owner_exec) != fs::perms::none;
    EXPECT_EQ(bExecutable, c.m_bRuns);
    // A refusal has to be logged, and a successful start must not leave the error line.
    EXPECT_EQ(log.Contains("Error running SystemTweaker"), !c.m_bRuns);
  }
  // Goes back before the temporary folder is removed at the end of the scope, as the current
  // folder would otherwise no longer exist.
  EXPECT_TRUE(Platform_n::SetCurrentFolder(previous));
  cfg::ResetConfig();
}

}  // namespace

// A Windows client ("MZ") starts through its runner: the configured one with its own arguments,
// else wine from PATH; with neither, nothing starts and the log says what to do.
TEST(ClientRunner, WindowsClientStartsThroughItsRunner) {
  namespace fs = std::filesystem;
  Test_n::TempFolder_c folder;
  const std::string client = folder / "Ashkarra.exe";
  const std::string record = folder / "argv.txt";
  // The script writes its own path and its arguments, one per line, to a .tmp file and then
  // renames it. The record therefore appears complete, and the waiting loop below cannot read half
  // of it.
  Test_n::WriteFile(folder / "bin/runner", "#!/bin/sh\nfor a in \"$0\" \"$@\"; do printf '%s\\n' \"$a\"; done > " +
                                               record + ".tmp\nmv " + record + ".tmp " + record + "\n");
  fs::permissions(folder / "bin/runner", fs::perms(0755), fs::perm_options::replace);
  fs::create_directories(folder / "wine");
  fs::create_directories(folder / "empty");
  // Copied after the permissions are set, because copy_file carries the mode over and wine has to
  // be executable to be found.
  fs::copy_file(folder / "bin/runner", folder / "wine/wine");
  const std::string oldPath = Platform_n::GetEnv("PATH").value_or("/usr/bin:/bin");
  struct Case_s {
    const char* m_pzName;
    std::string m_Content;   // of the client
    std::string m_Runner;    // "ClientRunner"
    std::string m_Path;      // PATH
    std::string m_Expected;  // the argument vector the runner saw, before the launch key; empty: no start
  };
  // The configured runner is split like a command line, so "a b" arrives as one argument without
  // its marks. The wine case keeps the old PATH behind its folder because the script needs mv; the
  // last case has only an empty folder, which hides a wine installed on the machine.
  const Case_s cases[] = {
    { "configured runner", "MZ\x90", folder / "bin/runner --prefix \"a b\"", oldPath,
      folder / "bin/runner\n--prefix\na b\n" + client + "\n-noconsole\n" },
    { "wine from PATH", "MZ\x90", "", folder / "wine:" + oldPath, folder / "wine/wine\n" + client + "\n-noconsole\n" },
    { "neither", "MZ\x90", "", folder / "empty", "" },
  };
  Test_n::LogCapture_c log;
  for (const Case_s& c : cases) {
    SCOPED_TRACE(c.m_pzName);
    Test_n::WriteFile(client, c.m_Content);
    // Without this the record of the previous case would end the wait at once.
    fs::remove(record);
    Test_n::WriteFile(folder / "config.xml", "<Config><ClientRunner>" + c.m_Runner + "</ClientRunner></Config>");
    cfg::ResetConfig();
    ASSERT_TRUE(cfg::LoadConfig((folder / "config.xml").c_str()));
    ASSERT_TRUE(Platform_n::SetEnv("PATH", c.m_Path));
    log.Clear();
    const bool bStarted = StartClientProcess("-noconsole", client, 0);
    // PATH is put back before the checks, since a failing ASSERT leaves the test immediately.
    ASSERT_TRUE(Platform_n::SetEnv("PATH", oldPath));
    EXPECT_EQ(bStarted, !c.m_Expected.empty());
    if (c.m_Expected.empty()) {
      EXPECT_TRUE(
          log.Contains("is a Windows program: install wine, or name the program that runs it as \"ClientRunner\""));
      continue;
    }
    // The runner is a separate process, so its record is awaited for up to 400 x 50 ms, about 20
    // seconds.
    for (int i = 0; i < 400 && !Test_n::Exists(record); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(Test_n::Exists(record));
    const std::string seen = Test_n::ReadFile(record);
    // Only the beginning is compared because the launch key at the end differs between starts; the
    // next check looks for the "-key" argument alone.
    EXPECT_EQ(seen.substr(0, c.m_Expected.size()), c.m_Expected);
    EXPECT_NE(seen.find("\n-key\n"), std::string::npos) << seen;
  }
  // A program that runs as it is needs no runner.
  Test_n::WriteFile(client, "#!/bin/sh\n");
  // Starts as true so that the call has to clear it.
  bool bNeeded = true;
  EXPECT_TRUE(FindClientRunner(client, bNeeded).empty());
  EXPECT_FALSE(bNeeded);
  cfg::ResetConfig();
}
