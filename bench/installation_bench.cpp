// Validation of a real installation's resource database: VerifyAndRebuild without compaction
// over the "RDB/" folder of the installation named by ASHKARRA_BENCH_INSTALL (scripts/bench
// installs a sample game with AshkarraPatcher and times this program beside md5sum over the
// same data files). One repetition of one iteration per start: the caller repeats and
// alternates. Without the variable the benchmark is skipped.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "core/Debug.h"
#include "platform/File.h"
#include "rdb/store/IndexRebuild.h"
#include "rdb/store/LocalRDBSource.h"

namespace {

void BM_ValidateInstallation(benchmark::State& state) {
  dbResetConfig();
  dbApplyConfigLine("DebugLevel=5");
  const char* pzInstall = std::getenv("ASHKARRA_BENCH_INSTALL");
  if (pzInstall == nullptr || *pzInstall == '\0') {
    state.SkipWithError("ASHKARRA_BENCH_INSTALL names no installation");
    return;
  }
  const std::string rdb = std::string(pzInstall) + "/RDB/";
  std::vector<Platform_n::FolderEntry_s> entries;
  uint64_t nBytes = 0;
  if (Platform_n::ListFolder(rdb, "*.rdbdata", entries)) {
    for (const Platform_n::FolderEntry_s& entry : entries) nBytes += entry.m_nSize;
  }
  const std::clock_t nCpuBefore = std::clock();
  uint32_t nResources = 0;
  for (auto _ : state) {
    LocalRDBSource_c source(0, rdb);
    if (!source.Open(false, true)) state.SkipWithError("the installation's index cannot be opened");
    if (!VerifyAndRebuild(source, false, nullptr)) state.SkipWithError("validation failed");
    nResources = source.GetResourceCount();
  }
  const double fCpu = static_cast<double>(std::clock() - nCpuBefore) / CLOCKS_PER_SEC;
  state.counters["resources"] = nResources;
  state.counters["data MB"] = static_cast<double>(nBytes) / 1048576.0;
  state.counters["cpu s"] = fCpu;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * nBytes));
}
BENCHMARK(BM_ValidateInstallation)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
