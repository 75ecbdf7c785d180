// Power cuts during an update: the real AshkarraPatcher updates an installation from version 1
// to 2 with the power-cut library preloaded, and the power goes at one operation after another
// on the files that must survive: the resource index "le.idx", the configuration
// "LocalConfig.xml" and the player's preference file. Afterwards each of them must be the old
// file or a complete new one, never a mix or an empty file, and the next run must complete.
// The resource data files lose what was not synced too: every resource the index calls current
// must still read back with its MD5.
//
// Every cut point is tried when ASHKARRA_POWERCUT_ALL=1; otherwise about a dozen spread over
// the run.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>

#include "soak/SoakSupport.h"

namespace {

using namespace Soak_n;

constexpr uint32_t kResources = 60;
constexpr int kCutExitCode = 99;
constexpr uint64_t kCutAtExit = UINT64_MAX;

const char* const kWatchedNames[] = { "RDB/le.idx", "LocalConfig.xml", ".xdg/Vantor/AshkarraSample/Prefs/Prefs_3.xml" };
// Their operations are no cut points (there are many), but they keep only what was synced.
const char* const kDataNames[] = { "RDB/00.rdbdata", "RDB/01.rdbdata" };

class PowerCutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Test_n::Nginx_c::FindProgram().empty()) GTEST_SKIP() << "nginx is not installed";
    m_Programs = { PATCHER_PROGRAM, PUBLISH_PROGRAM };
    std::string error;
    ASSERT_TRUE(m_Server.Start(m_Programs, m_Work.Path(), error)) << error;
    ASSERT_TRUE(m_Server.Publish(1, kResources, 0, error)) << error;
    m_Base = m_Work / "base";
    Test_n::WriteFile(m_Base + "/LocalConfig.xml", Test_n::ReadFile(m_Server.Tree() + "/control/live/LocalConfig.xml"));
    PatcherRun_s first = RunPatcher(m_Programs, m_Base, {});
    ASSERT_EQ(first.m_nExitCode, 0) << first.m_LastLine;
    ASSERT_TRUE(m_Server.Publish(2, kResources, 0, error)) << error;
    // Each watched file gets other bytes from the update: the configuration a new comment, the
    // preference file is rewritten from a differently laid out copy.
    std::string config = m_Server.Tree() + "/control/live/LocalConfig.xml";
    Test_n::WriteFile(config, Test_n::ReadFile(config) + "<!-- release 2 -->\n");
    std::string prefs = m_Base + "/" + kWatchedNames[2];
    ASSERT_TRUE(Test_n::Exists(prefs));
    Test_n::WriteFile(prefs, Test_n::ReadFile(prefs) + "\n\n");
    for (const char* pzName : kWatchedNames) m_Old.push_back(Test_n::ReadFile(m_Base + "/" + pzName));
  }

  struct CutRun_s {
    PatcherRun_s m_Run;
    uint64_t m_nEvents { 0 };
    bool m_bCut { false };
    std::map<int, std::set<std::string>> m_Versions;  // per watched file: the complete versions meant
  };

  // A copy of the version 1 installation updated with the power cut at operation nCutAt (0: none;
  // kCutAtExit: right after the program ended).
  CutRun_s RunWithCut(const std::string& install, uint64_t nCutAt) {
    CutRun_s result;
    std::string record = install + "-record";
    RemoveTree(install);
    RemoveTree(record);
    EXPECT_TRUE(CopyTree(m_Base, install));
    std::filesystem::create_directories(record);
    auto pathList = [&](const auto& names) {
      std::string list;
      for (const char* pzName : names) list += (list.empty() ? "" : ":") + install + "/" + pzName;
      return list;
    };
    result.m_Run = RunPatcher(m_Programs, install, {},
                              { { "LD_PRELOAD", POWERCUT_LIBRARY },
                                { "ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=0" },
                                { "ASHKARRA_POWERCUT_FILES", pathList(kWatchedNames) },
                                { "ASHKARRA_POWERCUT_KEPT", pathList(kDataNames) },
                                { "ASHKARRA_POWERCUT_AT", nCutAt == kCutAtExit ? "exit" : std::to_string(nCutAt) },
                                { "ASHKARRA_POWERCUT_RECORD", record } });
    (void)m_Server.TakeBytesServed();
    result.m_nEvents = std::strtoull(Test_n::ReadFile(record + "/events").c_str(), nullptr, 10);
    result.m_bCut = Test_n::Exists(record + "/cut");
    for (const auto& entry : std::filesystem::directory_iterator(record)) {
      std::string name = entry.path().filename().string();
      if (name == "events" || name == "cut") continue;
      result.m_Versions[std::stoi(name.substr(0, name.find('.')))].insert(Test_n::ReadFile(entry.path().string()));
    }
    return result;
  }

  Test_n::TempFolder_c m_Work;
  Programs_s m_Programs;
  SoakServer_c m_Server;
  std::string m_Base;
  std::vector<std::string> m_Old;
};

TEST_F(PowerCutTest, IndexConfigurationAndPreferencesAreOldOrNewAfterACutAndTheNextRunCompletes) {
  // The whole run without a cut: how many operations, and each file really gets a new version.
  CutRun_s whole = RunWithCut(m_Work / "whole", 0);
  ASSERT_EQ(whole.m_Run.m_nExitCode, 0) << whole.m_Run.m_LastLine;
  ASSERT_FALSE(whole.m_bCut);
  ASSERT_GT(whole.m_nEvents, 3u);
  for (size_t i = 0; i < std::size(kWatchedNames); ++i) {
    SCOPED_TRACE(kWatchedNames[i]);
    EXPECT_FALSE(whole.m_Versions[static_cast<int>(i)].empty());
    EXPECT_EQ(whole.m_Versions[static_cast<int>(i)].count(m_Old[i]), 0u);
  }
  {
    // A cut right after a run that reported success keeps every new file: what the run saved
    // was made durable before it ended.
    SCOPED_TRACE("power cut after the run");
    std::string install = m_Work / "after";
    CutRun_s after = RunWithCut(install, kCutAtExit);
    EXPECT_EQ(after.m_Run.m_nExitCode, kCutExitCode);
    for (size_t i = 0; i < std::size(kWatchedNames); ++i) {
      SCOPED_TRACE(kWatchedNames[i]);
      std::string bytes = Test_n::ReadFile(install + "/" + kWatchedNames[i]);
      EXPECT_NE(bytes, m_Old[i]);
      EXPECT_EQ(after.m_Versions[static_cast<int>(i)].count(bytes), 1u)
          << bytes.size() << " bytes, not a complete new version";
    }
    IndexCheck_s index = CheckIndex(install);
    EXPECT_TRUE(index.m_bLoaded);
    EXPECT_EQ(index.m_nCorrupt, 0u) << index.m_Detail;
    EXPECT_EQ(index.m_nCurrent, CheckIndex(m_Work / "whole").m_nCurrent);
  }
  std::vector<uint64_t> cuts;
  bool bAll = std::getenv("ASHKARRA_POWERCUT_ALL") != nullptr;
  uint64_t nStep = bAll ? 1 : std::max<uint64_t>(1, whole.m_nEvents / 12);
  for (uint64_t nAt = 1; nAt <= whole.m_nEvents; nAt += nStep) cuts.push_back(nAt);
  if (cuts.back() != whole.m_nEvents) cuts.push_back(whole.m_nEvents);

  uint32_t nCuts = 0;
  std::vector<uint32_t> oldCount(std::size(kWatchedNames)), newCount(std::size(kWatchedNames));
  for (uint64_t nAt : cuts) {
    SCOPED_TRACE("power cut at operation " + std::to_string(nAt) + " of " + std::to_string(whole.m_nEvents));
    std::string install = m_Work / "cut";
    CutRun_s cut = RunWithCut(install, nAt);
    // The threads' order varies a little from run to run: a run may end before the cut.
    if (!cut.m_bCut) {
      EXPECT_EQ(cut.m_Run.m_nExitCode, 0) << cut.m_Run.m_LastLine;
      continue;
    }
    EXPECT_EQ(cut.m_Run.m_nExitCode, kCutExitCode);
    ++nCuts;
    for (size_t i = 0; i < std::size(kWatchedNames); ++i) {
      SCOPED_TRACE(kWatchedNames[i]);
      std::string bytes = Test_n::ReadFile(install + "/" + kWatchedNames[i]);
      bool bOld = bytes == m_Old[i];
      bool bNew = cut.m_Versions[static_cast<int>(i)].count(bytes) != 0;
      EXPECT_TRUE(bOld || bNew) << bytes.size() << " bytes, neither the old file nor a complete new one";
      oldCount[i] += bOld;
      newCount[i] += bNew && !bOld;
    }
    IndexCheck_s index = CheckIndex(install);
    EXPECT_TRUE(index.m_bLoaded);
    EXPECT_EQ(index.m_nCorrupt, 0u) << index.m_Detail;
    PatcherRun_s next = RunPatcher(m_Programs, install, {});
    (void)m_Server.TakeBytesServed();
    EXPECT_EQ(next.m_nExitCode, 0) << next.m_LastLine;
  }
  EXPECT_GT(nCuts, cuts.size() / 2);
  // The cuts saw both sides of each replacement.
  for (size_t i = 0; i < std::size(kWatchedNames); ++i) {
    SCOPED_TRACE(kWatchedNames[i]);
    EXPECT_GT(oldCount[i], 0u);
    if (bAll) {
      EXPECT_GT(newCount[i], 0u);
    }
  }
  std::printf(
      "power cuts: %u of %zu cut points (%llu operations); old/new after the cut: le.idx %u/%u, "
      "LocalConfig.xml %u/%u, preferences %u/%u\n",
      nCuts, cuts.size(), static_cast<unsigned long long>(whole.m_nEvents), oldCount[0], newCount[0], oldCount[1],
      newCount[1], oldCount[2], newCount[2]);
}

}  // namespace
