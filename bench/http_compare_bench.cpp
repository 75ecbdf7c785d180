// The download manager against its peers on the same nginx, file sets written to an ext4 folder:
// curl --parallel (the same libcurl engine) and aria2c. Every tool runs as its own process and is
// measured the same way: wall time, and user + system CPU of the process (wait4). Run with
// repetitions and random interleaving (the defaults below) so the tools alternate; read the
// medians.
//
//   http_compare_bench                        all sets, 2 and 16 connections, three tools
//   HTTP_BENCH_SETS=small,medium,large HTTP_BENCH_TOOLS=ours,curl,aria2c HTTP_BENCH_CONNECTIONS=2,16
//   HTTP_BENCH_DIR=/path (default /tmp/ashkarra-http-bench; the sets are kept there between runs)
//   HTTP_BENCH_LOG=/path/file: the manager logs as the update manager does (else no log output)
//
// Counters: MB/s and files/s over the wall time, cpu_ms_per_MB, max_rss_MB (peak resident size
// of the tool's process). "http_compare_bench --fetch <list> <base URL> <N>" is the manager's own
// download run (used by the benchmark; the list holds "url<TAB>target<TAB>size" lines).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/Debug.h"
#include "http/HTTPManager.h"
#include "support/Nginx.h"

namespace {

namespace fs = std::filesystem;

struct FileSet_s {
  const char* m_pzName;
  int m_nFiles;
  uint64_t m_nFileSize;
};

const FileSet_s kSets[] = {
  { "small", 20000, 8 * 1024 },
  { "medium", 2000, 256 * 1024 },
  { "large", 4, 256ull * 1024 * 1024 },
};

std::vector<std::string> SplitList(const char* pzVariable, const char* pzDefault) {
  const char* pzValue = getenv(pzVariable);
  std::string text = pzValue && *pzValue ? pzValue : pzDefault;
  std::vector<std::string> items;
  std::stringstream stream(text);
  for (std::string item; std::getline(stream, item, ',');) {
    if (!item.empty()) items.push_back(item);
  }
  return items;
}

// Content-addressed names like the loose-file tree: "ab/cdef0123...".
std::string FileName(const FileSet_s& set, int nIndex) {
  std::mt19937_64 generator(static_cast<uint64_t>(nIndex) * 7919u + set.m_nFileSize);
  char name[64];
  snprintf(name, sizeof(name), "%016llx%016llx", static_cast<unsigned long long>(generator()),
           static_cast<unsigned long long>(generator()));
  return std::string(set.m_pzName) + "/" + std::string(name, 2) + "/" + std::string(name + 2);
}

// Writes the set once under root (kept between runs) and the three tools' input lists.
void PrepareSet(const std::string& root, const std::string& work, const FileSet_s& set) {
  std::string marker = root + "/" + set.m_pzName + ".done";
  if (!fs::exists(marker)) {
    std::vector<char> data(set.m_nFileSize);
    std::mt19937 generator(1234);
    for (int i = 0; i < set.m_nFiles; ++i) {
      for (size_t j = 0; j < data.size(); j += 4) {
        uint32_t nValue = generator();
        memcpy(data.data() + j, &nValue, std::min<size_t>(4, data.size() - j));
      }
      std::string path = root + "/" + FileName(set, i);
      fs::create_directories(fs::path(path).parent_path());
      std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
    }
    std::ofstream(marker) << "ok\n";
  }
  std::ofstream ours(work + "/" + set.m_pzName + ".ours");
  std::ofstream curl(work + "/" + set.m_pzName + ".curl");
  std::ofstream aria(work + "/" + set.m_pzName + ".aria2");
  for (int i = 0; i < set.m_nFiles; ++i) {
    std::string name = FileName(set, i);
    ours << name << '\t' << name << '\t' << set.m_nFileSize << '\n';
    curl << "url = \"BASE" << name << "\"\noutput = \"OUT/" << name << "\"\n";
    aria << "BASE" << name << "\n  out=" << name << '\n';
  }
}

// The lists hold placeholders for the server address and the output folder.
std::string Instantiate(const std::string& path, const std::string& base, const std::string& out) {
  std::ifstream input(path);
  std::stringstream text;
  text << input.rdbuf();
  std::string contents = text.str();
  std::string replaced;
  replaced.reserve(contents.size() * 2);
  for (size_t n = 0; n < contents.size();) {
    if (contents.compare(n, 4, "BASE") == 0) {
      replaced += base;
      n += 4;
    } else if (contents.compare(n, 3, "OUT") == 0) {
      replaced += out;
      n += 3;
    } else {
      replaced += contents[n++];
    }
  }
  contents.swap(replaced);
  std::string result = path + ".run";
  std::ofstream(result) << contents;
  return result;
}

struct RunResult_s {
  bool m_bOk { false };
  double m_fWall { 0 };
  double m_fCpu { 0 };
  double m_fMaxRssMB { 0 };
};

RunResult_s RunProcess(const std::vector<std::string>& command) {
  RunResult_s result;
  std::vector<char*> argv;
  for (const std::string& argument : command) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  auto start = std::chrono::steady_clock::now();
  pid_t nPid = fork();
  if (nPid == 0) {
    int nNull = open("/dev/null", O_RDWR);
    dup2(nNull, STDIN_FILENO);
    dup2(nNull, STDOUT_FILENO);
    dup2(nNull, STDERR_FILENO);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int nStatus = 0;
  rusage usage {};
  if (nPid < 0 || wait4(nPid, &nStatus, 0, &usage) != nPid) return result;
  result.m_fWall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  result.m_fCpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                  static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  result.m_fMaxRssMB = static_cast<double>(usage.ru_maxrss) / 1024.0;
  result.m_bOk = WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0;
  return result;
}

// Every file of the set arrived with its size.
bool CheckOutput(const std::string& out, const FileSet_s& set) {
  int nCount = 0;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(out, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    if (!it->is_regular_file()) continue;
    if (it->file_size() != set.m_nFileSize) return false;
    ++nCount;
  }
  return nCount == set.m_nFiles;
}

struct Environment_s {
  std::string m_Work;
  std::string m_Root;
  std::string m_Self;
  std::unique_ptr<Test_n::Nginx_c> m_pNginx;
};
Environment_s s_Environment;

void BM_Download(benchmark::State& state, const FileSet_s* pSet, std::string tool, int nConnections) {
  const Environment_s& env = s_Environment;
  std::string out = env.m_Work + "/out-" + tool;
  std::string base = env.m_pNginx->BaseURL();
  std::string connections = std::to_string(nConnections);
  std::vector<std::string> command;
  if (tool == "ours") {
    command = { env.m_Self, "--fetch", env.m_Work + "/" + pSet->m_pzName + ".ours", base, connections, out };
  } else if (tool == "curl") {
    command = { "curl",          "--silent",   "--fail",
                "--create-dirs", "--parallel", "--parallel-max",
                connections,     "-K",         Instantiate(env.m_Work + "/" + pSet->m_pzName + ".curl", base, out) };
  } else {
    command = { "aria2c",
                "-j",
                connections,
                "-i",
                Instantiate(env.m_Work + "/" + pSet->m_pzName + ".aria2", base, out),
                "-d",
                out,
                "--quiet=true",
                "--allow-overwrite=true",
                "--auto-file-renaming=false" };
  }
  double fBytes = static_cast<double>(pSet->m_nFiles) * static_cast<double>(pSet->m_nFileSize);
  double fCpu = 0;
  double fRss = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::error_code error;
    fs::remove_all(out, error);
    fs::create_directories(out);
    sync();
    state.ResumeTiming();
    RunResult_s result = RunProcess(command);
    state.SetIterationTime(result.m_fWall);
    if (!result.m_bOk || !CheckOutput(out, *pSet)) {
      state.SkipWithError((tool + " failed or left incomplete files").c_str());
      break;
    }
    fCpu += result.m_fCpu;
    fRss = std::max(fRss, result.m_fMaxRssMB);
  }
  double fIterations = static_cast<double>(state.iterations());
  state.counters["MB/s"] = benchmark::Counter(fBytes / 1e6 * fIterations, benchmark::Counter::kIsRate);
  state.counters["files/s"] = benchmark::Counter(pSet->m_nFiles * fIterations, benchmark::Counter::kIsRate);
  state.counters["cpu_ms_per_MB"] = fCpu * 1000.0 / (fBytes / 1e6 * fIterations);
  state.counters["max_rss_MB"] = fRss;
}

// --- the manager's own run (child process) ---------------------------------------------------

int Fetch(const std::string& listPath, const std::string& base, int nConnections, const std::string& out) {
  // HTTP_BENCH_LOG=<file>: the program's standard log settings, lines to that file (one
  // "Downloaded" line per file, as the update manager writes them); otherwise no log output.
  if (const char* pzLog = getenv("HTTP_BENCH_LOG"); pzLog != nullptr && *pzLog != '\0') {
    dbResetConfig();
    (void)dbOpenLogFile(pzLog);
  }
  HTTPManager_c& manager = HTTPManager_c::Instance();
  manager.SetMaxRetries(20);
  if (!manager.Initialise()) return 2;
  manager.SetBaseURL(base);
  manager.SetMaxConnections(static_cast<uint32_t>(nConnections));
  std::ifstream list(listPath);
  for (std::string line; std::getline(list, line);) {
    size_t nTab1 = line.find('\t');
    size_t nTab2 = line.find('\t', nTab1 + 1);
    // Loose files of the installation: no notifier, known size, no duplicate look-up.
    if (!manager.RequestDownload(nullptr, out + "/" + line.substr(nTab1 + 1, nTab2 - nTab1 - 1), line.substr(0, nTab1),
                                 HTTPTASKFLAG_AllowDuplicate, nullptr, std::stoll(line.substr(nTab2 + 1)))) {
      return 3;
    }
  }
  while (manager.GetPendingTaskCount() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  int nFailed = manager.GetStatistics().m_nFilesFailed;
  manager.Shutdown();
  return nFailed == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::string(argv[1]) == "--fetch") return Fetch(argv[2], argv[3], atoi(argv[4]), argv[5]);

  std::vector<char*> arguments(argv, argv + argc);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  std::string repetitions = "--benchmark_repetitions=3";
  bool bHasRepetitions = false;
  for (int i = 1; i < argc; ++i) bHasRepetitions |= std::string(argv[i]).rfind("--benchmark_repetitions", 0) == 0;
  arguments.push_back(interleave.data());
  if (!bHasRepetitions) arguments.push_back(repetitions.data());
  int nArguments = static_cast<int>(arguments.size());
  benchmark::Initialize(&nArguments, arguments.data());

  const char* pzDir = getenv("HTTP_BENCH_DIR");
  s_Environment.m_Work = pzDir && *pzDir ? pzDir : "/tmp/ashkarra-http-bench";
  s_Environment.m_Root = s_Environment.m_Work + "/root";
  s_Environment.m_Self = fs::canonical("/proc/self/exe").string();
  fs::create_directories(s_Environment.m_Root);
  std::vector<std::string> sets = SplitList("HTTP_BENCH_SETS", "small,medium,large");
  std::vector<std::string> tools = SplitList("HTTP_BENCH_TOOLS", "ours,curl,aria2c");
  std::vector<std::string> connections = SplitList("HTTP_BENCH_CONNECTIONS", "2,16");
  for (const FileSet_s& set : kSets) {
    if (std::find(sets.begin(), sets.end(), set.m_pzName) == sets.end()) continue;
    PrepareSet(s_Environment.m_Root, s_Environment.m_Work, set);
    for (const std::string& connection : connections) {
      for (const std::string& tool : tools) {
        std::string name = std::string("Download/") + set.m_pzName + "/N" + connection + "/" + tool;
        benchmark::RegisterBenchmark(name.c_str(), BM_Download, &set, tool, std::stoi(connection))
            ->UseManualTime()
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond);
      }
    }
  }
  s_Environment.m_pNginx = std::make_unique<Test_n::Nginx_c>();
  Test_n::Nginx_c::Options_s options;
  options.m_nWorkers = 1;
  if (!s_Environment.m_pNginx->Start(s_Environment.m_Root, options)) {
    fprintf(stderr, "nginx could not be started: %s\n", s_Environment.m_pNginx->ErrorLog().c_str());
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  s_Environment.m_pNginx->Stop();
  return 0;
}
