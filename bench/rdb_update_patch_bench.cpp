// Resource patches in process against the xdelta3 program on the same data:
//  - 1,000 patches of 4 KiB resources: ApplyResourcePatch on a real local source (read the
//    stored copy, MD5, decode, MD5, insert), DecodeVCDIFF alone, and `xdelta3 -d` run once per
//    patch (old, patch and result as files, as the program needs them);
//  - one resource of 20 MB: DecodeVCDIFF against `xdelta3 -d` (the program's own decode, with
//    its file reads and writes).
// Medians over repetitions; the target is at least 20 times faster for the 1,000 patches and
// within 1.2 times the program's time for the 20 MB resource.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "core/Debug.h"
#include "core/Hash.h"
#include "core/IOBuffer.h"
#include "platform/Process.h"
#include "rdb/store/LocalRDBSource.h"
#include "rdb/update/ResourcePatch.h"
#include "support/TestSupport.h"

extern "C" {
#include <xdelta3.h>
}

namespace {

constexpr uint32_t kPatches = 1000;
constexpr uint32_t kSmallSize = 4096;
constexpr size_t kLargeSize = 20 << 20;

// Text-like bytes (so that patches hold copies and adds, as real resource changes do).
std::string TextBytes(size_t nSize, uint32_t nSeed) {
  std::string text;
  text.reserve(nSize + 64);
  uint32_t n = nSeed;
  while (text.size() < nSize) {
    n = n * 1103515245u + 12345u;
    text += "entry " + std::to_string(n % 100000) + " value " + std::to_string((n >> 8) % 977) + ";\n";
  }
  text.resize(nSize);
  return text;
}

std::string Changed(const std::string& old, uint32_t nSeed) {
  std::string now = old;
  for (size_t at = nSeed % 97; at < now.size(); at += 700 + nSeed % 300)
    now[at] = static_cast<char>('A' + (at + nSeed) % 26);
  return now.substr(0, now.size() / 2) + "inserted line " + std::to_string(nSeed) + "\n" + now.substr(now.size() / 2);
}

std::string EncodePatch(const std::string& old, const std::string& now) {
  std::string patch(now.size() + 4096, '\0');
  usize_t nSize = 0;
  if (xd3_encode_memory(reinterpret_cast<const uint8_t*>(now.data()), static_cast<usize_t>(now.size()),
                        reinterpret_cast<const uint8_t*>(old.data()), static_cast<usize_t>(old.size()),
                        reinterpret_cast<uint8_t*>(patch.data()), &nSize, static_cast<usize_t>(patch.size()),
                        XD3_ADLER32) != 0) {
    return {};
  }
  patch.resize(nSize);
  return patch;
}

bool RunXdelta3(const std::vector<std::string>& arguments) {
  Platform_n::SpawnRequest_s request;
  request.m_Program = "xdelta3";
  request.m_Arguments = arguments;
  int nPid = -1, nExit = -1;
  return Platform_n::SpawnProcess(request, &nPid) && Platform_n::WaitForChild(nPid, UINT32_MAX, &nExit) && nExit == 0;
}

// The 1,000 small resources: old and new versions and the patches between them, in memory and
// as files for the program.
struct SmallSet_s {
  Test_n::TempFolder_c m_Folder;
  std::vector<std::string> m_Old, m_New, m_Patches;

  SmallSet_s() {
    for (uint32_t n = 0; n < kPatches; ++n) {
      m_Old.push_back(TextBytes(kSmallSize, n + 1));
      m_New.push_back(Changed(m_Old.back(), n));
      m_Patches.push_back(EncodePatch(m_Old.back(), m_New.back()));
      Test_n::WriteFile(m_Folder / ("old" + std::to_string(n)), m_Old.back());
      Test_n::WriteFile(m_Folder / ("patch" + std::to_string(n)), m_Patches.back());
    }
  }
};

SmallSet_s& Small() {
  static SmallSet_s s_Set;
  return s_Set;
}

void BM_ApplyResourcePatch_1000x4KiB(benchmark::State& state) {
  dbResetConfig();
  SmallSet_s& set = Small();
  Test_n::TempFolder_c folder;
  LocalRDBSource_c source(0, folder.Path() + "/RDB/");
  LocalRDBSource_c::Tables_s tables;
  for (uint32_t n = 0; n < kPatches; ++n) {
    tables.m_Index.push_back({ 7, n });
    RDBLocation_s location;
    location.m_ExpectedHash = ComputeMD5(set.m_Old[n].data(), set.m_Old[n].size());
    tables.m_Locations.push_back(location);
  }
  if (!source.ReplaceTables(tables)) state.SkipWithError("tables");
  for (uint32_t n = 0; n < kPatches; ++n) {
    IOBuffer data(set.m_Old[n].data(), set.m_Old[n].size());
    if (!source.InsertResource(data, n)) state.SkipWithError("insert");
  }
  // The stored old copies, now expected in their new version.
  LocalRDBSource_c::Tables_s before = source.WithTables([](const LocalRDBSource_c::Tables_s& t) { return t; });
  for (uint32_t n = 0; n < kPatches; ++n) {
    before.m_Locations[n].m_ExpectedHash = ComputeMD5(set.m_New[n].data(), set.m_New[n].size());
    before.m_Locations[n].m_nFlags |= RDBLOCATIONFLAG_OutOfDate;
  }
  for (auto _ : state) {
    state.PauseTiming();
    if (!source.ReplaceTables(before)) state.SkipWithError("tables");
    state.ResumeTiming();
    for (uint32_t n = 0; n < kPatches; ++n) {
      if (!ApplyResourcePatch(source, ResourceID_t(7, n), set.m_Patches[n])) state.SkipWithError("apply");
    }
  }
  state.counters["patches/s"] =
      benchmark::Counter(static_cast<double>(kPatches), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ApplyResourcePatch_1000x4KiB)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->Repetitions(5)
    ->UseRealTime()
    ->ReportAggregatesOnly(true);

void BM_DecodeVCDIFF_1000x4KiB(benchmark::State& state) {
  dbResetConfig();
  SmallSet_s& set = Small();
  IOBuffer output;
  for (auto _ : state) {
    for (uint32_t n = 0; n < kPatches; ++n) {
      output.Clear();
      if (!DecodeVCDIFF(set.m_Old[n], set.m_Patches[n], output)) state.SkipWithError("decode");
    }
  }
  state.counters["patches/s"] =
      benchmark::Counter(static_cast<double>(kPatches), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_DecodeVCDIFF_1000x4KiB)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->Repetitions(5)
    ->UseRealTime()
    ->ReportAggregatesOnly(true);

void BM_Xdelta3Program_1000x4KiB(benchmark::State& state) {
  SmallSet_s& set = Small();
  const std::string folder = set.m_Folder.Path() + "/";
  for (auto _ : state) {
    for (uint32_t n = 0; n < kPatches; ++n) {
      const std::string number = std::to_string(n);
      if (!RunXdelta3(
              { "-d", "-f", "-s", folder + "old" + number, folder + "patch" + number, folder + "out" + number })) {
        state.SkipWithError("xdelta3 -d failed");
      }
    }
  }
  state.counters["patches/s"] =
      benchmark::Counter(static_cast<double>(kPatches), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_Xdelta3Program_1000x4KiB)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(5)
    ->UseRealTime()
    ->ReportAggregatesOnly(true);

// One resource of 20 MB; the patch comes from the program with its default settings.
struct LargeSet_s {
  Test_n::TempFolder_c m_Folder;
  std::string m_Old, m_New, m_Patch;

  LargeSet_s() {
    m_Old = TextBytes(kLargeSize, 99);
    m_New = Changed(m_Old, 5);
    // Besides the small edits, 4 KiB of new bytes every 128 KiB: the patch carries real data.
    const std::string fresh = Test_n::RandomBytes(kLargeSize / 32, 6);
    for (size_t at = 0, n = 0; at + 4096 < m_New.size(); at += 131072, n += 4096)
      m_New.replace(at, 4096, fresh, n, 4096);
    Test_n::WriteFile(m_Folder / "old", m_Old);
    Test_n::WriteFile(m_Folder / "new", m_New);
    if (RunXdelta3({ "-e", "-f", "-s", m_Folder / "old", m_Folder / "new", m_Folder / "patch" }))
      m_Patch = Test_n::ReadFile(m_Folder / "patch");
  }
};

LargeSet_s& Large() {
  static LargeSet_s s_Set;
  return s_Set;
}

void BM_DecodeVCDIFF_20MB(benchmark::State& state) {
  dbResetConfig();
  LargeSet_s& set = Large();
  if (set.m_Patch.empty()) state.SkipWithError("no patch");
  IOBuffer output;
  for (auto _ : state) {
    output.Clear();
    if (!DecodeVCDIFF(set.m_Old, set.m_Patch, output) || output.View() != set.m_New) state.SkipWithError("decode");
  }
  state.counters["patch bytes"] = static_cast<double>(set.m_Patch.size());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * set.m_New.size()));
}
BENCHMARK(BM_DecodeVCDIFF_20MB)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->Repetitions(5)
    ->UseRealTime()
    ->ReportAggregatesOnly(true);

void BM_Xdelta3Program_20MB(benchmark::State& state) {
  LargeSet_s& set = Large();
  if (set.m_Patch.empty()) state.SkipWithError("no patch");
  for (auto _ : state) {
    if (!RunXdelta3({ "-d", "-f", "-s", set.m_Folder / "old", set.m_Folder / "patch", set.m_Folder / "out" })) {
      state.SkipWithError("xdelta3 -d failed");
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * set.m_New.size()));
}
BENCHMARK(BM_Xdelta3Program_20MB)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->Repetitions(5)
    ->UseRealTime()
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
