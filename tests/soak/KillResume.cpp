// kill_resume: the update manager killed with SIGKILL at random moments, again and again, on one
// installation, and the installation still right in the end.
//
//   kill_resume [options] <AshkarraPatcher> <ashkarra-publish>
//     --kills N      kills in all (default: $ASHKARRA_SOAK_KILLS, else 6)
//     --seed S       seed of the kill moments (default: $ASHKARRA_SOAK_SEED, else 1)
//     --resources R  resources of the sample game (default: $ASHKARRA_SOAK_RESOURCES, else 300)
//     --size-mb M    their bytes in all (default: $ASHKARRA_SOAK_SIZE_MB, else the sample's)
//     --keep         keep the work folder
//   kill_resume --compact <installation>   (a helper run: validation with compaction, as the
//                                           patch engine runs it; killed by the soak)
//   kill_resume --compare <installation> <reference> <tree>   (the final check alone)
//
// A sample game is published version after version (every second version also as a prepatch
// that the installation finds in its "prepatches" folder). For each version a reference
// installation is updated once without faults; it gives the phases of a run (the status lines
// and when they appeared) and the bytes of a clean update. A fresh installation of the last
// version gives the resources expected in the end. The soaked
// installation is then updated with kills: each kill picks one phase of the reference run (the
// start, each status line, the index save after the last one) and a moment inside it. Every
// tenth kill falls into a validation run (the crash marker answered yes), every tenth from the
// fifth into a validation with compaction. After every kill the index must load and every
// resource it calls current must pass the fetch path's MD5 check. In the end one run goes
// through and the next start too (which takes the full index after an update by diff), and
// every loose file and every resource of the reference must be right.
//
// Prints one line per run and a summary; exit status 0 when nothing was corrupt or missing and
// the download stayed within 1.5 times the clean updates.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/Debug.h"
#include "core/String.h"
#include "platform/Environment.h"
#include "platform/File.h"
#include "rdb/store/IndexRebuild.h"
#include "rdb/store/LocalRDBSource.h"
#include "soak/SoakSupport.h"
#include "support/TestSupport.h"

namespace {

using namespace Soak_n;

constexpr double kMaxDownloadRatio = 1.5;

uint64_t EnvNumber(const char* pzName, uint64_t nDefault) {
  const char* pzValue = std::getenv(pzName);
  return (pzValue != nullptr && *pzValue != '\0') ? std::strtoull(pzValue, nullptr, 10) : nDefault;
}

// The compaction helper: the patch engine's validation with compaction, on its own source. Its
// log (down to the rebuild's per-copy lines) goes to standard error, which the soak keeps.
int RunCompaction(const std::string& install) {
  dbResetConfig();
  dbApplyConfigLine("Win32Debug=true");
  dbApplyConfigLine("DebugLevel=2");
  dbPrint(DBLEVEL_Important, "Soak", "compaction of %s", install.c_str());
  if (!Platform_n::SetCurrentFolder(install)) return 2;
  LocalRDBSource_c source(0, String());
  // Like the patch engine, nothing is validated while no index opens (a kill before the first
  // save leaves none).
  if (!source.Open(false, true)) return 0;
  return VerifyAndRebuild(source, true, [](uint64_t, uint64_t) { return true; }) ? 0 : 1;
}

// One phase of a reference run: it begins when a line containing m_Trigger appears (at the
// start when empty) and lasts about m_nDurationMs.
struct Phase_s {
  std::string m_Trigger;
  int64_t m_nStartMs { 0 };  // in the reference run
  int64_t m_nDurationMs { 0 };
};

std::vector<Phase_s> PhasesOf(const PatcherRun_s& run) {
  std::vector<Phase_s> phases;
  int64_t nPrevious = 0;
  std::string trigger;
  for (const StatusLine_s& line : run.m_Lines) {
    // A phase starts with a status line not seen before; progress lines and the download size
    // change from run to run.
    if (line.m_Text.rfind("Progress", 0) == 0 || line.m_Text.rfind("Download size", 0) == 0) continue;
    bool bSeen = line.m_Text == trigger;
    for (const Phase_s& phase : phases) bSeen = bSeen || phase.m_Trigger == line.m_Text;
    if (bSeen) continue;
    phases.push_back({ trigger, nPrevious, std::max<int64_t>(1, line.m_nAtMs - nPrevious) });
    trigger = line.m_Text;
    nPrevious = line.m_nAtMs;
  }
  phases.push_back({ trigger, nPrevious, std::max<int64_t>(1, run.m_nDurationMs - nPrevious) });
  return phases;
}

struct Totals_s {
  uint32_t m_nKills { 0 };
  uint32_t m_nValidationKills { 0 };
  uint32_t m_nCompactionKills { 0 };
  uint32_t m_nIndexUnreadable { 0 };     // after a kill
  uint32_t m_nCorruptAlongTheWay { 0 };  // current in the index, refused by the fetch
  uint32_t m_nFailedRuns { 0 };          // runs that ended with an error on their own
  uint64_t m_nBytesSoak { 0 };
  uint64_t m_nBytesClean { 0 };
};

class Soak_c {
 public:
  Soak_c(Programs_s programs, std::string self, uint32_t nKills, uint32_t nSeed, uint32_t nResources, uint32_t nSizeMB)
      : m_Programs(std::move(programs)),
        m_Self(std::move(self)),
        m_nKills(nKills),
        m_Random(nSeed),
        m_nResources(nResources),
        m_nSizeMB(nSizeMB) {}

  int Run(const std::string& work) {
    m_Work = work;
    std::string error;
    if (!m_Server.Start(m_Programs, work, error)) return Fail(error);
    m_Reference = work + "/reference";
    m_Install = work + "/install";
    uint32_t nStageKills = std::max<uint32_t>(2, (m_nKills + 3) / 4);
    for (uint32_t nVersion = 1; nVersion == 1 || m_Totals.m_nKills < m_nKills; ++nVersion) {
      if (!StartVersion(nVersion, error)) return Fail(error);
      uint32_t nQuota = std::min(nStageKills, m_nKills - m_Totals.m_nKills);
      for (uint32_t n = 0; n < nQuota;) {
        int nOutcome = KillOnce(nVersion);
        if (nOutcome < 0) return Fail("the soak could not go on");
        if (nOutcome == 0) break;  // the update went through before the kill: next version
        ++n;
      }
    }
    // The last run goes through; so does the start after it, as a player's next start would:
    // after an update by diff the index keeps the bundle lists of the release before, so what the
    // diff added to no bundle it knew arrives with the full index that start takes.
    PatcherRun_s last = RunPatcher(m_Programs, m_Install, {});
    m_Totals.m_nBytesSoak += m_Server.TakeBytesServed();
    std::printf("final run: exit %d after %lld ms: %s\n", last.m_nExitCode, static_cast<long long>(last.m_nDurationMs),
                last.m_LastLine.c_str());
    if (last.m_nExitCode == 0) {
      last = RunPatcher(m_Programs, m_Install, {});
      m_Totals.m_nBytesSoak += m_Server.TakeBytesServed();
      std::printf("next start: exit %d after %lld ms: %s\n", last.m_nExitCode,
                  static_cast<long long>(last.m_nDurationMs), last.m_LastLine.c_str());
    }
    // What the last version needs: a fresh installation updated once (the stage references went
    // through diffs, which may plan other resources than a full index does).
    std::string fresh = m_Work + "/fresh";
    Test_n::WriteFile(fresh + "/LocalConfig.xml", Test_n::ReadFile(m_Server.Tree() + "/control/live/LocalConfig.xml"));
    PatcherRun_s freshRun = RunPatcher(m_Programs, fresh, {});
    (void)m_Server.TakeBytesServed();
    if (freshRun.m_nExitCode != 0)
      return Fail("the fresh installation of the last version failed: " + freshRun.m_LastLine);
    InstallationCheck_s check = CheckInstallation(m_Install, fresh, m_Server.Tree());
    return Report(last, check);
  }

 private:
  int Fail(const std::string& error) {
    std::fprintf(stderr, "kill_resume: %s\n", error.c_str());
    return 2;
  }

  bool StartVersion(uint32_t nVersion, std::string& error) {
    uint32_t nPrepatchFrom = (nVersion >= 3 && nVersion % 2 == 1) ? nVersion - 1 : 0;
    if (!m_Server.Publish(nVersion, m_nResources, nPrepatchFrom, error, m_nSizeMB)) return false;
    if (nVersion == 1) {
      std::string config = Test_n::ReadFile(m_Server.Tree() + "/control/live/LocalConfig.xml");
      Test_n::WriteFile(m_Reference + "/LocalConfig.xml", config);
      Test_n::WriteFile(m_Install + "/LocalConfig.xml", config);
    }
    if (nPrepatchFrom != 0) {
      for (const auto& entry : std::filesystem::directory_iterator(m_Server.Tree() + "/prepatches")) {
        std::string name = entry.path().filename().string();
        if (name.find("-" + std::to_string(nPrepatchFrom) + "-" + std::to_string(nVersion) + ".") == std::string::npos)
          continue;
        for (const std::string& install : { m_Reference, m_Install }) {
          Test_n::WriteFile(install + "/prepatches/" + name, Test_n::ReadFile(entry.path().string()));
        }
      }
    }
    (void)m_Server.TakeBytesServed();
    PatcherRun_s reference = RunPatcher(m_Programs, m_Reference, {});
    uint64_t nBytes = m_Server.TakeBytesServed();
    if (reference.m_nExitCode != 0) {
      error = "the reference update to version " + std::to_string(nVersion) + " failed (exit " +
              std::to_string(reference.m_nExitCode) + "): " + reference.m_LastLine;
      return false;
    }
    m_Totals.m_nBytesClean += nBytes;
    m_Phases = PhasesOf(reference);
    std::printf("version %u: clean update %.2f MB in %lld ms, %zu phases\n", nVersion, nBytes / 1048576.0,
                static_cast<long long>(reference.m_nDurationMs), m_Phases.size());
    // How long a validation and a compaction of the reference take.
    std::string scratch = m_Work + "/scratch";
    RemoveTree(scratch);
    if (!CopyTree(m_Reference, scratch)) {
      error = "cannot copy the reference";
      return false;
    }
    Test_n::WriteFile(scratch + "/status.bin", "Crashed");
    m_nValidationMs = RunPatcher(m_Programs, scratch, {}).m_nDurationMs;
    (void)m_Server.TakeBytesServed();
    m_nCompactionMs =
        RunProgram({ m_Self, "--compact", scratch }, scratch, {}, m_Work + "/compact-stderr.log", {}).m_nDurationMs;
    RemoveTree(scratch);
    return true;
  }

  int64_t Uniform(int64_t nMax) {
    return std::uniform_int_distribution<int64_t>(0, std::max<int64_t>(0, nMax))(m_Random);
  }

  // One run with a kill. 1: killed; 0: the update went through first; -1: cannot go on.
  int KillOnce(uint32_t nVersion) {
    uint32_t nNumber = m_Totals.m_nKills + 1;
    KillPlan_s plan;
    plan.m_bKill = true;
    std::string kind;
    PatcherRun_s run;
    if (nNumber % 10 == 5) {
      kind = "compaction";
      plan.m_nAfterMs = Uniform(m_nCompactionMs);
      run = RunProgram({ m_Self, "--compact", m_Install }, m_Install, {}, m_Work + "/compact-stderr.log", plan);
    } else {
      if (nNumber % 10 == 0) {
        kind = "validation";
        Test_n::WriteFile(m_Install + "/status.bin", "Crashed");
        plan.m_nAfterMs = Uniform(m_nValidationMs);
      } else {
        const Phase_s& phase = m_Phases[static_cast<size_t>(Uniform(static_cast<int64_t>(m_Phases.size()) - 1))];
        kind = phase.m_Trigger.empty() ? std::string("start") : phase.m_Trigger;
        plan.m_Trigger = phase.m_Trigger;
        plan.m_nAfterMs = Uniform(phase.m_nDurationMs);
        plan.m_nDeadlineMs = phase.m_nStartMs + plan.m_nAfterMs;
      }
      run = RunPatcher(m_Programs, m_Install, plan);
    }
    const uint64_t nRunBytes = m_Server.TakeBytesServed();
    m_Totals.m_nBytesSoak += nRunBytes;
    if (run.m_nExitCode == kSpawnFailed) {
      std::fprintf(stderr, "kill_resume: %s\n", run.m_LastLine.c_str());
      return -1;
    }
    if (!run.m_bKilled) {
      std::printf("  v%u %-45.45s +%5lld ms: ended first (exit %d) %s\n", nVersion, kind.c_str(),
                  static_cast<long long>(plan.m_nAfterMs), run.m_nExitCode, run.m_LastLine.c_str());
      if (kind == "compaction") return run.m_nExitCode == 0 ? 1 : -1;
      if (run.m_nExitCode != 0) {
        ++m_Totals.m_nFailedRuns;
        return 1;
      }
      return 0;
    }
    ++m_Totals.m_nKills;
    if (kind == "validation") ++m_Totals.m_nValidationKills;
    if (kind == "compaction") ++m_Totals.m_nCompactionKills;
    IndexCheck_s check = CheckIndex(m_Install);
    // An index that was never written (a kill before the first save) is no fault.
    bool bHadIndex =
        Platform_n::PathExists(m_Install + "/RDB/le.idx") || Platform_n::PathExists(m_Install + "/RDB/le.idx.previous");
    if (!check.m_bLoaded && bHadIndex) ++m_Totals.m_nIndexUnreadable;
    m_Totals.m_nCorruptAlongTheWay += check.m_nCorrupt;
    std::printf("  v%u %-45.45s +%5lld ms: killed #%u after %.2f MB, index %s, %u current, %u refused%s\n", nVersion,
                kind.c_str(), static_cast<long long>(plan.m_nAfterMs), m_Totals.m_nKills, nRunBytes / 1048576.0,
                check.m_bLoaded ? "loads" : (bHadIndex ? "DOES NOT LOAD" : "not written yet"), check.m_nCurrent,
                check.m_nCorrupt, check.m_Detail.c_str());
    std::fflush(stdout);
    if (kind == "compaction") {
      // Marks the kill in the helper's log, after the lines it wrote until then.
      if (FILE* pLog = std::fopen((m_Work + "/compact-stderr.log").c_str(), "a")) {
        std::fprintf(pLog, "== killed #%u at +%lld ms: %u current\n", m_Totals.m_nKills,
                     static_cast<long long>(plan.m_nAfterMs), check.m_nCurrent);
        std::fclose(pLog);
      }
    }
    return 1;
  }

  int Report(const PatcherRun_s& last, const InstallationCheck_s& check) {
    double fRatio =
        m_Totals.m_nBytesClean == 0 ? 0.0 : static_cast<double>(m_Totals.m_nBytesSoak) / m_Totals.m_nBytesClean;
    std::printf("\n== kill_resume summary ==\n");
    std::printf("kills survived                 %u (validation %u, compaction %u)\n", m_Totals.m_nKills,
                m_Totals.m_nValidationKills, m_Totals.m_nCompactionKills);
    std::printf("runs that failed on their own  %u\n", m_Totals.m_nFailedRuns);
    std::printf("index unreadable after a kill  %u\n", m_Totals.m_nIndexUnreadable);
    std::printf("refused by the fetch (MD5)     %u\n", m_Totals.m_nCorruptAlongTheWay);
    std::printf("final run                      exit %d\n", last.m_nExitCode);
    std::printf("loose files checked / wrong    %u / %u\n", check.m_nLooseChecked, check.m_nLooseWrong);
    std::printf("resources checked / missing / corrupt  %u / %u / %u%s\n", check.m_nResourcesChecked,
                check.m_nResourcesMissing, check.m_nResourcesCorrupt, check.m_Detail.c_str());
    std::printf("downloaded %.2f MB, clean updates %.2f MB: %.2fx (goal <= %.1fx)\n", m_Totals.m_nBytesSoak / 1048576.0,
                m_Totals.m_nBytesClean / 1048576.0, fRatio, kMaxDownloadRatio);
    bool bOk = last.m_nExitCode == 0 && check.Ok() && m_Totals.m_nIndexUnreadable == 0 &&
               m_Totals.m_nCorruptAlongTheWay == 0 && fRatio <= kMaxDownloadRatio && m_Totals.m_nKills >= m_nKills;
    std::printf("%s\n", bOk ? "PASSED" : "FAILED");
    return bOk ? 0 : 1;
  }

  Programs_s m_Programs;
  std::string m_Self;
  uint32_t m_nKills;
  std::mt19937 m_Random;
  uint32_t m_nResources;
  uint32_t m_nSizeMB;
  std::string m_Work;
  std::string m_Reference;
  std::string m_Install;
  SoakServer_c m_Server;
  std::vector<Phase_s> m_Phases;
  int64_t m_nValidationMs { 1000 };
  int64_t m_nCompactionMs { 1000 };
  Totals_s m_Totals;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  if (arguments.size() == 2 && arguments[0] == "--compact") return RunCompaction(arguments[1]);
  if (arguments.size() == 4 && arguments[0] == "--compare") {
    // kill_resume --compare <installation> <reference installation> <tree>: the final check alone.
    InstallationCheck_s check = CheckInstallation(arguments[1], arguments[2], arguments[3]);
    std::printf("loose files %u wrong %u, resources %u missing %u corrupt %u:%s\n", check.m_nLooseChecked,
                check.m_nLooseWrong, check.m_nResourcesChecked, check.m_nResourcesMissing, check.m_nResourcesCorrupt,
                check.m_Detail.c_str());
    return check.Ok() ? 0 : 1;
  }
  uint32_t nKills = static_cast<uint32_t>(EnvNumber("ASHKARRA_SOAK_KILLS", 6));
  uint32_t nSeed = static_cast<uint32_t>(EnvNumber("ASHKARRA_SOAK_SEED", 1));
  uint32_t nResources = static_cast<uint32_t>(EnvNumber("ASHKARRA_SOAK_RESOURCES", 300));
  uint32_t nSizeMB = static_cast<uint32_t>(EnvNumber("ASHKARRA_SOAK_SIZE_MB", 0));
  bool bKeep = false;
  std::vector<std::string> programs;
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    bool bHasValue = i + 1 < arguments.size();
    if (argument == "--kills" && bHasValue) {
      nKills = static_cast<uint32_t>(std::stoul(arguments[++i]));
    } else if (argument == "--seed" && bHasValue) {
      nSeed = static_cast<uint32_t>(std::stoul(arguments[++i]));
    } else if (argument == "--resources" && bHasValue) {
      nResources = static_cast<uint32_t>(std::stoul(arguments[++i]));
    } else if (argument == "--size-mb" && bHasValue) {
      nSizeMB = static_cast<uint32_t>(std::stoul(arguments[++i]));
    } else if (argument == "--keep") {
      bKeep = true;
    } else {
      programs.push_back(std::filesystem::absolute(argument).string());
    }
  }
  if (programs.size() != 2) {
    std::fprintf(stderr,
                 "usage: kill_resume [--kills N] [--seed S] [--resources R] [--size-mb M] [--keep] <AshkarraPatcher> "
                 "<ashkarra-publish>\n");
    return 2;
  }
  std::printf("kill_resume: %u kills, seed %u, %u resources, %s MB\n", nKills, nSeed, nResources,
              nSizeMB != 0 ? std::to_string(nSizeMB).c_str() : "default");
  auto pWork = std::make_unique<Test_n::TempFolder_c>();
  std::string work = pWork->Path();
  int nResult =
      Soak_c({ programs[0], programs[1] }, Platform_n::GetExecutablePath(), nKills, nSeed, nResources, nSizeMB)
          .Run(work);
  if (bKeep || nResult != 0) {
    // Keep the evidence: move the folder out of the temporary folder's reach.
    std::string kept = work + "-kept";
    std::error_code error;
    std::filesystem::rename(work, kept, error);
    if (!error) {
      std::filesystem::create_directory(work, error);
      std::printf("work folder kept: %s\n", kept.c_str());
    }
  }
  return nResult;
}
