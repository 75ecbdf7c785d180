// The hash index in memory: ParseHashIndex of a 1,000,000-entry version 6 index held in
// memory (time, and the heap it leaves allocated), FindHashEntry on random keys, and
// MergeHashIndexDiff of a diff touching 10% of the entries.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <random>
#include <string>

#include "core/IOBuffer.h"
#include "rdb/store/RDBHashIndex.h"

namespace {

// Multiplied as uint32_t, the two constants give 1,000,000 entries. The diff in
// BM_MergeHashIndexDiff names instance slots up to 149 in each type, so fewer than 150 instances
// per type would leave some replacements without an existing entry.
constexpr uint32_t kTypes = 1000;
constexpr uint32_t kInstancesPerType = 1000;

class Writer_c {
 public:
  void U8(uint8_t n) { m_Bytes.push_back(static_cast<char>(n)); }
  // Low byte first, and U32 builds on this: U16(0x6564) appends 0x64, then 0x65.
  void U16(uint16_t n) {
    U8(static_cast<uint8_t>(n));
    U8(static_cast<uint8_t>(n >> 8));
  }
  void U32(uint32_t n) {
    U16(static_cast<uint16_t>(n));
    U16(static_cast<uint16_t>(n >> 16));
  }
  // Sixteen bytes standing in for a digest: four consecutive words from a wrapping product. The
  // multiplier is odd, so different seeds always give different first words.
  void Hash(uint32_t nSeed) {
    for (int n = 0; n < 4; ++n) U32(nSeed * 2654435761u + static_cast<uint32_t>(n));
  }
  // Appends neither terminator nor length; a caller that needs a length writes it first, as the
  // bundle names do.
  void Raw(const char* pz) { m_Bytes.append(pz); }
  std::string m_Bytes;
};

// Version 6: 1000 types of 1000 instances, 100 packs of 100 instances, 10 bundles.
const std::string& IndexBytes() {
  static const std::string s_Bytes = [] {
    Writer_c w;
    // The finished index is about 31.1 MB (31 bytes for each entry), so this reservation avoids
    // regrowth.
    w.m_Bytes.reserve(40 << 20);
    w.Raw("RDHI");
    w.U32(6);
    w.U32(kTypes * kInstancesPerType);
    w.U32(kTypes);
    for (uint32_t nType = 0; nType < kTypes; ++nType) {
      w.U32(1000000 + nType * 7);
      w.U32(kInstancesPerType);
      for (uint32_t nInstance = 0; nInstance < kInstancesPerType; ++nInstance) {
        // Instance ids are multiples of 3, from 0 to 2997. The gaps provide the misses in
        // BM_FindHashEntry and the new ids in the diff.
        w.U32(nInstance * 3);
        w.U32(4096 + nInstance);
        w.U32(0);
        w.Hash(nType * kInstancesPerType + nInstance);
        w.U8(0x01);
        w.U16(nInstance % 5 == 0 ? 0x6564 : 0);
      }
    }
    w.U32(100);
    for (uint32_t nPack = 0; nPack < 100; ++nPack) {
      // Packs and bundles reuse the type and instance formulas above, so each reference names an
      // existing entry.
      w.U32(1000000 + nPack * 7);
      w.U32(1 << 20);
      w.Hash(nPack);
      w.U32(100);
      for (uint32_t n = 0; n < 100; ++n) w.U32(n * 3);
    }
    w.U32(10);
    for (uint32_t nBundle = 0; nBundle < 10; ++nBundle) {
      w.U32(6);
      w.Raw("Bundle");
      w.U8(nBundle == 0);
      w.U32(1000);
      for (uint32_t n = 0; n < 1000; ++n) {
        w.U32(1000000 + nBundle * 7);
        w.U32(n * 3);
      }
    }
    return w.m_Bytes;
  }();
  return s_Bytes;
}

size_t HeapInUse() {
  struct mallinfo2 info = mallinfo2();
  // glibc counts mmapped blocks apart from arena memory, and large arrays usually land there, so
  // both are summed.
  return info.uordblks + info.hblkhd;
}

void BM_ParseHashIndex(benchmark::State& state) {
  const std::string& bytes = IndexBytes();
  size_t nExtra = 0;
  for (auto _ : state) {
    size_t nBefore = HeapInUse();
    RDBHashIndex index;
    IOBuffer reader(bytes.data(), bytes.size());
    if (!ParseHashIndex(index, reader)) state.SkipWithError("parse failed");
    // Read while index is still alive, so this is what parsing leaves allocated; the last
    // iteration's figure is reported.
    nExtra = HeapInUse() - nBefore;
    benchmark::DoNotOptimize(index.m_Entries.data());
  }
  state.counters["entries"] = static_cast<double>(kTypes * kInstancesPerType);
  state.counters["extra_MB"] = static_cast<double>(nExtra) / 1e6;
  state.counters["input_MB"] = static_cast<double>(bytes.size()) / 1e6;
}
BENCHMARK(BM_ParseHashIndex)->Unit(benchmark::kMillisecond)->Iterations(5)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_FindHashEntry(benchmark::State& state) {
  RDBHashIndex index;
  IOBuffer reader(IndexBytes().data(), IndexBytes().size());
  if (!ParseHashIndex(index, reader)) state.SkipWithError("parse failed");
  std::mt19937 generator(7);
  uint64_t nFound = 0;
  for (auto _ : state) {
    uint32_t nType = 1000000 + (generator() % kTypes) * 7;
    // The type always exists, but only ids divisible by 3 do, so about one look-up in three hits.
    uint32_t nInstance = (generator() % (kInstancesPerType * 3));
    nFound += FindHashEntry(index, nType, nInstance) != nullptr;
  }
  benchmark::DoNotOptimize(nFound);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FindHashEntry);

void BM_MergeHashIndexDiff(benchmark::State& state) {
  // 50,000 removed, 50,000 replaced, 50,000 new entries.
  Writer_c w;
  w.Raw("RDDF");
  w.U32(2);
  w.U32(0);
  w.U32(50000);
  // Removes instances 0, 3, ... 147 of each type, cycling through all types before moving to the
  // next instance.
  for (uint32_t n = 0; n < 50000; ++n) {
    w.U32(1000000 + (n % kTypes) * 7);
    w.U32((n / kTypes) * 3);
  }
  // Each type appears as two groups, replacements (300 to 447) and additions (1 to 148), neither
  // overlapping the removals.
  w.U32(2 * kTypes);
  for (uint32_t nType = 0; nType < kTypes; ++nType) {
    w.U32(1000000 + nType * 7);
    w.U32(50);
    for (uint32_t n = 0; n < 50; ++n) {  // replaced
      w.U32((100 + n) * 3);
      w.U32(1);
      w.U32(2);
      w.Hash(n);
      w.U8(0);
    }
    w.U32(1000000 + nType * 7);
    w.U32(50);
    for (uint32_t n = 0; n < 50; ++n) {  // new instances between the existing ones
      w.U32(n * 3 + 1);
      w.U32(1);
      w.U32(2);
      w.Hash(n);
      w.U8(0);
    }
  }
  RDBHashIndex base;
  IOBuffer reader(IndexBytes().data(), IndexBytes().size());
  if (!ParseHashIndex(base, reader)) state.SkipWithError("parse failed");
  for (auto _ : state) {
    state.PauseTiming();
    // The merge changes index in place, so each iteration starts from an untimed copy; otherwise
    // later rounds would merge into an already updated index.
    RDBHashIndex index = base;
    state.ResumeTiming();
    IOBuffer diff(w.m_Bytes.data(), w.m_Bytes.size());
    if (!MergeHashIndexDiff(index, diff)) state.SkipWithError("merge failed");
    benchmark::DoNotOptimize(index.m_Entries.data());
  }
}
BENCHMARK(BM_MergeHashIndexDiff)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
