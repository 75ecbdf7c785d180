// The "Scanning local files..." phase: the MD5 of every file the old file hash list names, read
// in 64 KiB blocks on a small pool of threads (FileTree_c::ReadOldList), beside the plain tool
// over the same tree, `find | xargs md5sum`, one file after another. The tree is 20,000 files
// of 2 GB in all (ASHKARRA_SCAN_FILES and ASHKARRA_SCAN_MB change it), written once per run
// into a temporary folder, with the page cache warm for both.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>

#include "core/IOBuffer.h"
#include "patch/FileHashListFormat.h"
#include "patch/FileTree.h"
#include "platform/File.h"
#include "support/TestSupport.h"

namespace {

uint64_t EnvNumber(const char* pzName, uint64_t nDefault) {
  const char* pzValue = std::getenv(pzName);
  return pzValue != nullptr && *pzValue != '\0' ? std::strtoull(pzValue, nullptr, 10) : nDefault;
}

// The tree: 100 folders of files whose sizes vary around the mean, and its list "FileHashes".
class ScanTree_c {
 public:
  ScanTree_c() {
    const uint64_t nFiles = EnvNumber("ASHKARRA_SCAN_FILES", 20000);
    const uint64_t nTotal = EnvNumber("ASHKARRA_SCAN_MB", 2048) << 20;
    const uint64_t nMean = nTotal / nFiles;
    std::string block(nMean * 2, '\0');
    uint32_t nState = 2166136261u;
    for (char& c : block) {
      nState = nState * 1664525 + 1013904223;
      c = static_cast<char>(nState >> 24);
    }
    FileHashListNode_s root;
    root.m_bFolder = true;
    const uint64_t nFolders = 100;
    for (uint64_t nFolder = 0; nFolder < nFolders; ++nFolder) {
      FileHashListNode_s& folder = root.m_Children.emplace_back();
      folder.m_bFolder = true;
      folder.m_Name = "folder" + std::to_string(nFolder);
      (void)Platform_n::CreateFolders(m_Folder / ("tree/" + folder.m_Name));
    }
    for (uint64_t n = 0; n < nFiles; ++n) {
      // Sizes from half to one and a half of the mean; pairs average out to the mean.
      uint64_t nSize = n % 2 == 0 ? nMean / 2 + (n * 7919) % nMean : 0;
      if (n % 2 == 1) nSize = 2 * nMean - (nMean / 2 + ((n - 1) * 7919) % nMean);
      FileHashListNode_s& folder = root.m_Children[n % nFolders];
      FileHashListNode_s& file = folder.m_Children.emplace_back();
      file.m_Name = "file" + std::to_string(n) + ".dat";
      file.m_nSize = static_cast<uint32_t>(nSize);
      Platform_n::File_c out;
      std::string path = m_Folder / ("tree/" + folder.m_Name + "/" + file.m_Name);
      if (!out.Open(path, Platform_n::FILEOPEN_Write | Platform_n::FILEOPEN_Create | Platform_n::FILEOPEN_Truncate) ||
          out.Write(block.data() + (n % nMean), nSize) != nSize) {
        m_bOk = false;
        return;
      }
      m_nBytes += nSize;
    }
    IOBuffer list;
    m_bOk = WriteFileHashList(root, list) && IOBuffer::SaveFile(list, ListPath().c_str());
  }

  bool IsOk() const { return m_bOk; }
  std::string TreePath() const { return m_Folder / "tree"; }
  std::string ListPath() const { return m_Folder / "FileHashes"; }
  uint64_t GetBytes() const { return m_nBytes; }

 private:
  Test_n::TempFolder_c m_Folder;
  uint64_t m_nBytes { 0 };
  bool m_bOk { true };
};

// Made on first use and removed at exit.
ScanTree_c& Tree() {
  static ScanTree_c s_Tree;
  static const bool s_bWarm = [] {
    // Warm the page cache before either contender runs.
    (void)Test_n::RunCommand("find '" + s_Tree.TreePath() + "' -type f -print0 | xargs -0 cat > /dev/null 2>&1");
    return true;
  }();
  (void)s_bWarm;
  return s_Tree;
}

void BM_ScanOldFileList(benchmark::State& state) {
  ScanTree_c& tree = Tree();
  if (!tree.IsOk()) {
    state.SkipWithError("the scan tree could not be written");
    return;
  }
  for (auto _ : state) {
    FileTree_c fileTree;
    fileTree.Reset(tree.TreePath());
    bool bRead = fileTree.ReadOldList(tree.ListPath(), nullptr, nullptr);
    benchmark::DoNotOptimize(bRead);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * tree.GetBytes()));
}
BENCHMARK(BM_ScanOldFileList)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_FindXargsMd5sum(benchmark::State& state) {
  ScanTree_c& tree = Tree();
  if (!tree.IsOk()) {
    state.SkipWithError("the scan tree could not be written");
    return;
  }
  for (auto _ : state) {
    int nExitCode = -1;
    (void)Test_n::RunCommand("cd '" + tree.TreePath() + "' && find . -type f -print0 | xargs -0 md5sum > /dev/null", {},
                             &nExitCode);
    if (nExitCode != 0) state.SkipWithError("md5sum failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * tree.GetBytes()));
}
BENCHMARK(BM_FindXargsMd5sum)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Both contenders in each iteration, one right after the other, so that a machine whose load
// changes over minutes treats them alike: "ratio" is our wall time over md5sum's. The CPU
// seconds of each (ours: the whole process, both hashing threads; md5sum: find, xargs and
// md5sum) tell what the two cores give when the machine is not shared: our wall time then comes
// near our CPU time divided by the threads, md5sum's near its CPU time.
void BM_ScanVersusMd5sumPaired(benchmark::State& state) {
  ScanTree_c& tree = Tree();
  if (!tree.IsOk()) {
    state.SkipWithError("the scan tree could not be written");
    return;
  }
  double fOurs = 0.0, fTheirs = 0.0, fOursCpu = 0.0, fTheirsCpu = 0.0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    std::clock_t nCpuStart = std::clock();
    FileTree_c fileTree;
    fileTree.Reset(tree.TreePath());
    benchmark::DoNotOptimize(fileTree.ReadOldList(tree.ListPath(), nullptr, nullptr));
    fOursCpu += static_cast<double>(std::clock() - nCpuStart) / CLOCKS_PER_SEC;
    auto middle = std::chrono::steady_clock::now();
    std::string cpu = Test_n::RunCommand("bash -c \"TIMEFORMAT='%3U %3S'; time (cd '" + tree.TreePath() +
                                         "' && find . -type f -print0 | xargs -0 md5sum > /dev/null)\" 2>&1");
    auto end = std::chrono::steady_clock::now();
    double fUser = 0.0, fSystem = 0.0;
    if (std::sscanf(cpu.c_str(), "%lf %lf", &fUser, &fSystem) == 2) fTheirsCpu += fUser + fSystem;
    fOurs += std::chrono::duration<double>(middle - start).count();
    fTheirs += std::chrono::duration<double>(end - middle).count();
  }
  double fIterations = static_cast<double>(state.iterations());
  state.counters["ours_s"] = fOurs / fIterations;
  state.counters["md5sum_s"] = fTheirs / fIterations;
  state.counters["ratio"] = fTheirs > 0.0 ? fOurs / fTheirs : 0.0;
  state.counters["ours_cpu_s"] = fOursCpu / fIterations;
  state.counters["md5sum_cpu_s"] = fTheirsCpu / fIterations;
}
BENCHMARK(BM_ScanVersusMd5sumPaired)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
