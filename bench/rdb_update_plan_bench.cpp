// Update planning over a large database: UpdateResources over 1,000,000 locations with a
// 100,000-entry patch map (target: under 1 s), and the merge of a 1,000,000-entry hash index
// into a source that holds the previous version (ImportHashIndex).
//
// Of the million resources 5% are out of date: half of those have a patch in the map, the
// rest are fetched whole. The requests go to a running HTTP download manager whose server
// refuses connections (so the queueing cost is real); its tasks are dropped after each pass.
#include <benchmark/benchmark.h>

#include <set>
#include <string>

#include "core/Debug.h"
#include "core/Hash.h"
#include "http/HTTPManager.h"
#include "rdb/store/LocalRDBSource.h"
#include "rdb/store/RDBHashIndex.h"
#include "rdb/update/UpdatePlanner.h"
#include "support/Nginx.h"
#include "support/TestSupport.h"

namespace {

constexpr uint32_t kLocations = 1000000;
constexpr uint32_t kPatchMap = 100000;
constexpr uint32_t kOutOfDateEvery = 20;  // 5%

// Distinct, evenly spread hashes (as real MD5s are) without computing MD5s.
MD5Hash_t HashFor(uint32_t n, uint8_t nVersion) {
  MD5Hash_t hash;
  uint64_t x = (uint64_t { n } << 8 | nVersion) * 0x9E3779B97F4A7C15ull;
  for (int i = 0; i < 16; ++i) {
    x ^= x >> 29;
    x *= 0xBF58476D1CE4E5B9ull;
    hash.m_aBytes[i] = static_cast<uint8_t>(x >> 56);
  }
  return hash;
}

struct Data_s {
  RDBHashIndex m_Index;                 // version 2 of everything
  RDBHashIndex m_PreviousIndex;         // version 1
  LocalRDBSource_c::Tables_s m_Tables;  // stored in version 1 where out of date, else current

  Data_s() {
    m_Index.m_RootHash = HashFor(0, 2);
    m_PreviousIndex.m_RootHash = HashFor(0, 1);
    m_Index.m_Entries.reserve(kLocations);
    m_PreviousIndex.m_Entries.reserve(kLocations);
    m_Tables.m_Index.reserve(kLocations);
    m_Tables.m_Locations.reserve(kLocations);
    uint32_t nPatches = 0;
    for (uint32_t n = 0; n < kLocations; ++n) {
      const bool bOutOfDate = n % kOutOfDateEvery == 0;
      HashEntry entry;
      entry.m_nType = 1000000 + n / 1000;
      entry.m_nInstance = n % 1000;
      entry.m_nSize = 4096;
      entry.m_nFlags = HASHENTRYFLAG_FetchDuringUpdate;
      entry.m_Hash = HashFor(n, bOutOfDate ? 2 : 1);
      m_Index.m_Entries.push_back(entry);
      entry.m_Hash = HashFor(n, 1);
      m_PreviousIndex.m_Entries.push_back(entry);

      m_Tables.m_Index.push_back({ entry.m_nType, entry.m_nInstance });
      RDBLocation_s location;
      location.m_nRDBFile = static_cast<uint8_t>(n % 200);
      location.m_nOffset = 20 + (n / 200) * 4112;
      location.m_nSize = 4096;
      location.m_nFlags = bOutOfDate ? RDBLOCATIONFLAG_FetchDuringUpdate | RDBLOCATIONFLAG_OutOfDate
                                     : RDBLOCATIONFLAG_FetchDuringUpdate;
      location.m_StoredHash = HashFor(n, 1);
      location.m_ExpectedHash = HashFor(n, bOutOfDate ? 2 : 1);
      m_Tables.m_Locations.push_back(location);
      // Half of the out-of-date resources have a patch.
      if (bOutOfDate && (n / kOutOfDateEvery) % 2 == 0) {
        m_Index.m_Patches.push_back({ HashFor(n, 1), HashFor(n, 2), 700 });
        ++nPatches;
      }
    }
    // The rest of the patch map: patches between versions nobody has.
    for (uint32_t n = 0; nPatches < kPatchMap; ++n, ++nPatches)
      m_Index.m_Patches.push_back({ HashFor(n, 7), HashFor(n, 8), 500 });
    std::sort(m_Index.m_Patches.begin(), m_Index.m_Patches.end(), [](const PatchEntry_s& a, const PatchEntry_s& b) {
      return a.m_OldHash != b.m_OldHash ? a.m_OldHash < b.m_OldHash : a.m_NewHash < b.m_NewHash;
    });
  }
};

Data_s& Data() {
  static Data_s s_Data;
  return s_Data;
}

void BM_UpdateResources_1M(benchmark::State& state) {
  dbResetConfig();
  Data_s& data = Data();
  Test_n::TempFolder_c folder;
  LocalRDBSource_c source(0, folder.Path() + "/RDB/");
  HTTPManager_c http;
  http.SetMaxConnections(1);
  // A port nobody listens on: transfers end at once with "failed to connect".
  http.SetBaseURL("http://127.0.0.1:" + std::to_string(Test_n::FindFreeLoopbackPort()) + "/");
  uint32_t nRequests = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (!http.Initialise()) state.SkipWithError("http");
    if (!source.ReplaceTables(data.m_Tables)) state.SkipWithError("tables");
    UpdatePlanner_c planner(http, { &source });
    state.ResumeTiming();
    (void)planner.UpdateResources(source, {}, data.m_Index, "en");
    state.PauseTiming();
    UpdatePlanStatistics_s stats = planner.GetPlanStatistics();
    nRequests = stats.m_nPlanned;
    http.Shutdown();  // drops the queued tasks; the planner may go
    state.ResumeTiming();
  }
  state.counters["locations"] = kLocations;
  state.counters["patch map"] = static_cast<double>(data.m_Index.m_Patches.size());
  state.counters["requests"] = nRequests;
}
BENCHMARK(BM_UpdateResources_1M)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(5)
    ->UseRealTime()
    ->ReportAggregatesOnly(true);

void BM_ImportHashIndex_1M(benchmark::State& state) {
  dbResetConfig();
  Data_s& data = Data();
  Test_n::TempFolder_c folder;
  // The 200 data files the locations name, empty: the free-space pass of the import skips them.
  for (uint32_t n = 0; n < 200; ++n)
    Test_n::WriteFile(folder.Path() + "/RDB/" + (n < 10 ? "0" : "") + std::to_string(n) + ".rdbdata", "");
  LocalRDBSource_c source(0, folder.Path() + "/RDB/");
  for (auto _ : state) {
    state.PauseTiming();
    if (!source.ReplaceTables(data.m_Tables)) state.SkipWithError("tables");
    state.ResumeTiming();
    if (!ImportHashIndex(source, data.m_Index)) state.SkipWithError("import");
  }
  state.counters["entries"] = kLocations;
}
BENCHMARK(BM_ImportHashIndex_1M)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(5)
    ->UseRealTime()
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
