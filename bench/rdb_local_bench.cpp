// The local resource database on a real folder (page cache): "le.idx" save and load of
// 1,000,000 locations, InsertResource of 100,000 resources of 4 KiB, FetchResource of the
// same with the MD5 check, and FindLocation.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <string>

#include "core/Hash.h"
#include "core/IOBuffer.h"
#include "rdb/store/LocalRDBSource.h"
#include "rdb/store/ResourceManager.h"
#include "support/TestSupport.h"

namespace {

// The benchmarks that only touch the index use the million entries; those that move resource bytes
// use the smaller set, which comes to 409,600,000 bytes per pass.
constexpr uint32_t kLocations = 1000000;
constexpr uint32_t kResources = 100000;
constexpr uint32_t kResourceSize = 4096;

// Tables of nCount resources of 4 KiB: types of 1000 instances each.
LocalRDBSource_c::Tables_s MakeTables(uint32_t nCount, bool bStored) {
  LocalRDBSource_c::Tables_s tables;
  tables.m_Index.reserve(nCount);
  tables.m_Locations.reserve(nCount);
  for (uint32_t n = 0; n < nCount; ++n) {
    // Entry 1234 becomes type 2000001, instance 234, so the pairs are unique and in rising order.
    // The find and fetch loops rebuild the ID from n with the same formula, so it must change in
    // all three places.
    tables.m_Index.push_back({ 2000000 + n / 1000, n % 1000 });
    RDBLocation_s location;
    if (bStored) {
      location.m_nRDBFile = static_cast<uint8_t>(n % 200);
      // Entries are dealt over 200 file numbers, and each record takes 16 + 4096 = 4112 bytes.
      // Entry 999999 lands in file 199 at 20 + 4999 * 4112 = 20555908. The data files themselves
      // are not created, so these tables serve only work on the index.
      location.m_nOffset = 20 + (n / 200) * 4112;
      location.m_nSize = kResourceSize;
    } else {
      location.m_nFlags = RDBLOCATIONFLAG_OutOfDate;
    }
    // Only the low 16 bits of n go in, so entries 65536 apart get the same two bytes. This is a
    // placeholder: NewSource replaces the expected hash where content is checked.
    location.m_ExpectedHash.m_aBytes[0] = static_cast<uint8_t>(n);
    location.m_ExpectedHash.m_aBytes[1] = static_cast<uint8_t>(n >> 8);
    location.m_StoredHash = location.m_ExpectedHash;
    tables.m_Locations.push_back(location);
  }
  return tables;
}

const std::string& Pool() {
  // Built on the first call and kept until the program ends, so pointers from ResourceBytes stay
  // valid across benchmarks.
  static const std::string s_Pool = Test_n::RandomBytes(1 << 20, 11);
  return s_Pool;
}
// The modulus is 1044480, so the start plus 4096 bytes stays inside the pool. Resource 20000
// starts at 1220000 - 1044480 = 175520. Neighbours start 61 bytes apart and overlap, but no two of
// the resources share a start.
const char* ResourceBytes(uint32_t n) { return Pool().data() + (n * 61u) % ((1u << 20) - kResourceSize); }

void BM_SaveIndex(benchmark::State& state) {
  Test_n::TempFolder_c folder;
  LocalRDBSource_c source(0, folder.Path() + "/RDB");
  if (!source.ReplaceTables(MakeTables(kLocations, true))) state.SkipWithError("tables");
  for (auto _ : state) {
    if (!source.SaveIndices(true)) state.SkipWithError("save failed");
  }
  state.counters["locations"] = kLocations;
}
BENCHMARK(BM_SaveIndex)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(5)->ReportAggregatesOnly(true);

// bWriteable: the main source also copies "le.idx" to "le.idx.previous" on each load.
void BM_LoadIndex(benchmark::State& state) {
  const bool bWriteable = state.range(0) != 0;
  Test_n::TempFolder_c folder;
  {
    // The inner scope destroys the writer before the measured source opens the same folder.
    LocalRDBSource_c writer(0, folder.Path() + "/RDB");
    if (!writer.ReplaceTables(MakeTables(kLocations, true)) || !writer.SaveIndices(true)) state.SkipWithError("save");
  }
  LocalRDBSource_c source(0, folder.Path() + "/RDB");
  if (!bWriteable) source.ClearFlags(RDBSOURCEFLAG_Writeable);
  for (auto _ : state) {
    if (!source.LoadIndex(false)) state.SkipWithError("load failed");
  }
  // Taken from the loaded source rather than from the constant, so the report shows what the load
  // really produced.
  state.counters["locations"] = static_cast<double>(source.GetResourceCount());
}
BENCHMARK(BM_LoadIndex)
    ->Arg(1)
    ->Arg(0)
    ->ArgName("with_previous_copy")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

void BM_FindLocation(benchmark::State& state) {
  Test_n::TempFolder_c folder;
  LocalRDBSource_c source(0, folder.Path() + "/RDB");
  source.ClearFlags(RDBSOURCEFLAG_Writeable);
  if (!source.ReplaceTables(MakeTables(kLocations, true))) state.SkipWithError("tables");
  // The fixed seed gives the same sequence of lookups in every run.
  std::mt19937 generator(3);
  uint64_t nFound = 0;
  RDBLocation_s location;
  for (auto _ : state) {
    // The remainder keeps n within the table, so the lookups ask for existing IDs and the cost of
    // a miss is not measured. Drawing the number is part of the timed work.
    uint32_t n = generator() % kLocations;
    nFound += source.FindLocation(ResourceID_t(2000000 + n / 1000, n % 1000), true, &location);
  }
  benchmark::DoNotOptimize(nFound);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FindLocation);

// A source of kResources resources of 4 KiB, not yet stored, with their expected MD5.
std::unique_ptr<LocalRDBSource_c> NewSource(const std::string& folder) {
  auto pSource = std::make_unique<LocalRDBSource_c>(0, folder);
  // These entries carry no file, offset or size, only the out-of-date flag. The real MD5s set
  // below are what the content check in the fetch benchmark compares against.
  LocalRDBSource_c::Tables_s tables = MakeTables(kResources, false);
  for (uint32_t n = 0; n < kResources; ++n)
    tables.m_Locations[n].m_ExpectedHash = ComputeMD5(ResourceBytes(n), kResourceSize);
  (void)pSource->ReplaceTables(std::move(tables));
  return pSource;
}

// Here n is the position in the tables, not a resource ID, so this relies on MakeTables and
// NewSource using the same numbering. It stops at the first failed insert.
bool InsertAll(LocalRDBSource_c& source) {
  for (uint32_t n = 0; n < kResources; ++n) {
    IOBuffer data(ResourceBytes(n), kResourceSize);
    if (!source.InsertResource(data, n)) return false;
  }
  return true;
}

void BM_InsertResource(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    // Inserting changes both the folder and the tables, so each iteration starts from fresh ones.
    // The 100,000 MD5s that NewSource computes fall in the paused part.
    auto pFolder = std::make_unique<Test_n::TempFolder_c>();
    auto pSource = NewSource(pFolder->Path() + "/RDB");
    pSource->ClearFlags(RDBSOURCEFLAG_Writeable);  // no index save at the end
    pSource->SetFlags(RDBSOURCEFLAG_Writeable);
    state.ResumeTiming();
    if (!InsertAll(*pSource)) state.SkipWithError("insert failed");
    state.PauseTiming();
    pSource->ClearFlags(RDBSOURCEFLAG_Writeable);
    // The source goes before the folder because its files live there.
    pSource.reset();
    pFolder.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * uint64_t { kResources } * kResourceSize);
}
BENCHMARK(BM_InsertResource)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_FetchResource(benchmark::State& state) {
  Test_n::TempFolder_c folder;
  auto pSource = NewSource(folder.Path() + "/RDB");
  if (!InsertAll(*pSource)) state.SkipWithError("insert failed");
  pSource->ClearFlags(RDBSOURCEFLAG_Writeable);
  // One buffer serves all fetches, so acquiring and releasing it stays outside the timed loop.
  ResourceBuffer* pBuffer = AcquireResourceBuffer();
  for (auto _ : state) {
    // Resources are read in the order they were inserted, so this measures sequential rather than
    // random access.
    for (uint32_t n = 0; n < kResources; ++n) {
      if (pSource->FetchResource(ResourceID_t(2000000 + n / 1000, n % 1000), *pBuffer, 0) != RDBFETCH_Ok) {
        state.SkipWithError("fetch failed");
        break;
      }
    }
  }
  ReleaseResourceBuffer(pBuffer);
  state.SetBytesProcessed(state.iterations() * uint64_t { kResources } * kResourceSize);
}
BENCHMARK(BM_FetchResource)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
