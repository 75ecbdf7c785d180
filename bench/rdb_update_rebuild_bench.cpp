// Index rebuild over 2 GiB of data files (two data files of 1 GiB full of resources of 4 KiB
// to 1 MiB, page cache warm) against md5sum over the same files: VerifyAndRebuild without
// compaction (target: at least 90% of md5sum's throughput) and with compaction (target: at
// least 150 MB/s). Throughputs count the data files' bytes.
#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include "core/Debug.h"
#include "core/Hash.h"
#include "platform/File.h"
#include "platform/Process.h"
#include "rdb/store/IndexRebuild.h"
#include "rdb/store/LocalRDBSource.h"
#include "rdb/store/RDBFormats.h"
#include "rdb/store/RDBHashIndex.h"
#include "support/TestSupport.h"

namespace {

// RunMd5sum names exactly two files, so raising this count also means extending its command;
// otherwise the two sides would read different amounts of data.
constexpr uint32_t kFiles = 2;
constexpr uint64_t kFileSize = RDBDATA_FileCapacity;

struct Data_s {
  // Must stay declared before m_RDB, whose initializer calls m_Folder.Path(); members are
  // initialized in declaration order.
  Test_n::TempFolder_c m_Folder;
  std::string m_RDB;
  // Counts whole files, including the unused tail, because md5sum reads that too.
  uint64_t m_nBytes { 0 };
  uint32_t m_nResources { 0 };
  // Goes false on any failure while the data is built. A constructor cannot return a result, so
  // the benchmarks check this flag before they run.
  bool m_bOk { true };

  // The fixed "0" gives two-digit names only for n below 10. m_RDB already ends in a slash.
  std::string DataFile(uint32_t n) const { return m_RDB + "0" + std::to_string(n) + ".rdbdata"; }

  Data_s() : m_RDB(m_Folder.Path() + "/RDB/") {
    (void)Platform_n::CreateFolders(m_RDB);
    const std::string pool = Test_n::RandomBytes(4 << 20, 5);
    RDBHashIndex index;
    // A fixed start value makes sizes and contents the same in every run, so results can be
    // compared.
    uint32_t nState = 12345;
    std::vector<uint8_t> buffer;
    for (uint32_t nFile = 0; nFile < kFiles; ++nFile) {
      Platform_n::File_c file;
      if (!file.Open(DataFile(nFile),
                     Platform_n::FILEOPEN_Write | Platform_n::FILEOPEN_Create | Platform_n::FILEOPEN_Truncate)) {
        m_bOk = false;
        return;
      }
      buffer.assign({ 'R', 'D', 'B', '0' });
      // Tracks the position in the file, not in the buffer, which is emptied on the way. It starts
      // at 4, after the tag written above.
      uint64_t nOffset = 4;
      for (uint32_t nInstance = 0;; ++nInstance) {
        nState = nState * 1103515245u + 12345u;
        // Sizes run from 4096 to 4096 + 1048575 = 1052671 bytes.
        const uint32_t nSize = 4096 + (nState >> 8) % (1 << 20);
        // The loop's only normal exit. A record needs its 16-byte header and padded payload, and
        // must leave another 16 bytes plus 1 MiB free at the end of the file.
        if (nOffset + 16 + RoundUp4(nSize) + 16 > kFileSize - (1 << 20)) break;
        // The modulus shrinks with the size, so pData + nSize never passes the end of the pool.
        const char* pData = pool.data() + (nState >> 4) % (pool.size() - nSize);
        uint8_t aHeader[16];
        StoreLE32(aHeader, 3000 + nFile);
        StoreLE32(aHeader + 4, nInstance);
        StoreLE32(aHeader + 8, nSize);
        // The header holds both the true and the padded length: a resource of 4097 bytes is stored
        // as 4100, with three zero bytes after it.
        StoreLE32(aHeader + 12, static_cast<uint32_t>(RoundUp4(nSize)));
        buffer.insert(buffer.end(), aHeader, aHeader + 16);
        buffer.insert(buffer.end(), pData, pData + nSize);
        buffer.resize(buffer.size() + (RoundUp4(nSize) - nSize));
        HashEntry entry;
        entry.m_nType = 3000 + nFile;
        entry.m_nInstance = nInstance;
        entry.m_nSize = nSize;
        // The hash covers the true size only, without the padding.
        entry.m_Hash = ComputeMD5(pData, nSize);
        index.m_Entries.push_back(entry);
        nOffset += 16 + RoundUp4(nSize);
        ++m_nResources;
        // Writing in portions bounds the memory to about 64 MiB plus one record instead of a whole
        // 1 GiB file.
        if (buffer.size() > (64 << 20)) {
          m_bOk = m_bOk && file.Write(buffer.data(), buffer.size()) == buffer.size();
          buffer.clear();
        }
      }
      // Writes what is left in the buffer, then extends the file to its full size. A failure
      // earlier on skips both.
      m_bOk = m_bOk && file.Write(buffer.data(), buffer.size()) == buffer.size() && file.SetSize(kFileSize);
      m_nBytes += kFileSize;
    }
    m_bOk = m_bOk && WriteHashIndexFile(m_RDB + "RDBHashIndex.bin", index);
  }
};

// The files are built once, on first use, and shared by all benchmarks here. Each benchmark calls
// this before its timed loop, so the building is not measured.
Data_s& Data() {
  static Data_s s_Data;
  return s_Data;
}

// CPU seconds of the children that have been waited for (cutime + cstime, USER_HZ = 100).
double ChildCpuSeconds() {
  std::string stat = Test_n::ReadFile("/proc/self/stat");
  // The process name stands in parentheses and may itself hold spaces or parentheses, so the
  // search goes for the last one.
  size_t nAt = stat.rfind(')');
  if (nAt == std::string::npos) return 0;
  std::vector<std::string> fields;
  for (size_t n = nAt + 2; n < stat.size();) {
    size_t nEnd = stat.find(' ', n);
    fields.push_back(stat.substr(n, nEnd - n));
    // Must come before the step below: npos + 1 wraps to 0 and would start the scan again.
    if (nEnd == std::string::npos) break;
    n = nEnd + 1;
  }
  // Fields after the name start at field 3 (state); cutime and cstime are fields 16 and 17.
  if (fields.size() < 15) return 0;
  // fields[0] is field 3, so field 16 is at index 13 and field 17 at index 14.
  return (std::stod(fields[13]) + std::stod(fields[14])) / 100.0;
}

bool RunMd5sum(const Data_s& data) {
  Platform_n::SpawnRequest_s request;
  request.m_Program = "sh";
  // With "sh -c", the arguments after the command text become $0 and $1, so the shell does not
  // parse the paths as code.
  request.m_Arguments = { "-c", "md5sum \"$0\" \"$1\" >/dev/null", data.DataFile(0), data.DataFile(1) };
  int nPid = -1, nExit = -1;
  // The wait matters for the CPU figure as well: the kernel adds a child's time to the parent's
  // totals only once it has been waited for.
  return Platform_n::SpawnProcess(request, &nPid) && Platform_n::WaitForChild(nPid, UINT32_MAX, &nExit) && nExit == 0;
}

void BM_Md5sum_2GiB(benchmark::State& state) {
  Data_s& data = Data();
  if (!data.m_bOk) state.SkipWithError("data");
  // The totals also hold children from earlier runs, hence the difference.
  const double fCpuBefore = ChildCpuSeconds();
  for (auto _ : state) {
    if (!RunMd5sum(data)) state.SkipWithError("md5sum");
  }
  const double fCpu = ChildCpuSeconds() - fCpuBefore;
  state.counters["cpu MB/s"] =
      fCpu > 0 ? static_cast<double>(state.iterations() * data.m_nBytes) / 1048576.0 / fCpu : 0;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.m_nBytes));
}
// Wall time is needed because the work happens in a child process, which the benchmark's own CPU
// clock does not see.
BENCHMARK(BM_Md5sum_2GiB)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(5)
    ->UseRealTime()
    ->ReportAggregatesOnly(true);

// md5sum and the rebuild back to back in each repetition, so that both see the same load on a
// shared machine: "ratio" is the rebuild's throughput over md5sum's.
void BM_RebuildAgainstMd5sum_2GiB(benchmark::State& state) {
  dbResetConfig();
  dbApplyConfigLine("DebugLevel=5");
  Data_s& data = Data();
  if (!data.m_bOk) state.SkipWithError("data");
  double fMd5sum = 0, fRebuild = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    if (!RunMd5sum(data)) state.SkipWithError("md5sum");
    auto middle = std::chrono::steady_clock::now();
    {
      LocalRDBSource_c source(0, data.m_RDB);
      (void)source.Open(false, true);
      if (!VerifyAndRebuild(source, false, nullptr)) state.SkipWithError("rebuild");
    }
    auto end = std::chrono::steady_clock::now();
    fMd5sum += std::chrono::duration<double>(middle - start).count();
    fRebuild += std::chrono::duration<double>(end - middle).count();
  }
  const double fMB = static_cast<double>(state.iterations() * data.m_nBytes) / 1048576.0;
  state.counters["md5sum MB/s"] = fMB / fMd5sum;
  state.counters["rebuild MB/s"] = fMB / fRebuild;
  // Both sides cover the same bytes, so the times alone give the ratio: 4 s for md5sum and 5 s for
  // the rebuild make 0.8.
  state.counters["ratio"] = fMd5sum / fRebuild;
}
BENCHMARK(BM_RebuildAgainstMd5sum_2GiB)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(7)
    ->UseRealTime()
    ->ReportAggregatesOnly(true);

void Rebuild(benchmark::State& state, bool bCompact) {
  dbResetConfig();
  dbApplyConfigLine("DebugLevel=5");
  Data_s& data = Data();
  if (!data.m_bOk) state.SkipWithError("data");
  // On Linux this counts the CPU time of all threads in the process, so work done on several
  // threads is fully charged.
  const std::clock_t nCpuBefore = std::clock();
  for (auto _ : state) {
    LocalRDBSource_c source(0, data.m_RDB);
    (void)source.Open(false, true);
    if (!VerifyAndRebuild(source, bCompact, nullptr)) state.SkipWithError("rebuild");
    // Compares with the number of records generated, so a fast rebuild that drops resources is
    // reported as an error.
    if (source.GetResourceCount() != data.m_nResources) state.SkipWithError("resources lost");
  }
  const double fCpu = static_cast<double>(std::clock() - nCpuBefore) / CLOCKS_PER_SEC;
  state.counters["cpu MB/s"] =
      fCpu > 0 ? static_cast<double>(state.iterations() * data.m_nBytes) / 1048576.0 / fCpu : 0;
  state.counters["resources"] = data.m_nResources;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.m_nBytes));
}

void BM_VerifyAndRebuild_2GiB(benchmark::State& state) { Rebuild(state, false); }
BENCHMARK(BM_VerifyAndRebuild_2GiB)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(5)
    ->UseRealTime()
    ->ReportAggregatesOnly(true);

void BM_VerifyAndRebuildCompacting_2GiB(benchmark::State& state) { Rebuild(state, true); }
BENCHMARK(BM_VerifyAndRebuildCompacting_2GiB)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(5)
    ->UseRealTime()
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
