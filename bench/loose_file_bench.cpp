// New loose files in one big folder, through the path an update takes for them: the new file
// hash list is merged (each new file looked for on disk), local copies are reused, the tree is
// applied and its downloads are queued, and the download manager fetches each file from nginx
// on loopback and writes it, until the last one is on disk.
//
// The installation's folder "Data/GUI/Big" already holds N files (listed, unchanged) and the
// update adds N more; the lists name the folders "data/gui/big", as installation data does, so
// every name is resolved without regard to letter case. BM_NewLooseFiles downloads the new
// files; BM_MovedLooseFiles gives them the content of files elsewhere in the installation, so
// they are copied, not downloaded. "per_file_us" is the time of the update over the new files:
// it should stay nearly flat from 200 to 20,000 files.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/Debug.h"
#include "core/IOBuffer.h"
#include "http/HTTPManager.h"
#include "patch/FileHashListFormat.h"
#include "patch/FileTree.h"
#include "platform/File.h"
#include "support/Nginx.h"
#include "support/TestSupport.h"

namespace {

constexpr const char* kListedFolder = "data/gui/big";
constexpr const char* kDiskFolder = "Data/GUI/Big";

std::string FileName(const char* pzStem, int64_t n) {
  char name[32];
  std::snprintf(name, sizeof(name), "%s%06lld.dat", pzStem, static_cast<long long>(n));
  return name;
}

// Small and larger files alike: the larger ones are streamed to disk as they arrive.
std::string Content(const char* pzKind, int64_t n) {
  std::string text = std::string(pzKind) + " loose file " + std::to_string(n) + "\n";
  text.resize(n % 2 == 0 ? 200 : 3000, static_cast<char>('a' + n % 26));
  return text;
}

bool WriteWhole(const std::string& path, const std::string& bytes) {
  Platform_n::File_c file;
  return Platform_n::CreateFolders(path.substr(0, path.rfind('/'))) &&
         file.Open(path, Platform_n::FILEOPEN_Write | Platform_n::FILEOPEN_Create | Platform_n::FILEOPEN_Truncate) &&
         file.Write(bytes.data(), bytes.size()) == bytes.size();
}

FileHashListNode_s& Folder(FileHashListNode_s& parent, const std::string& name) {
  for (FileHashListNode_s& child : parent.m_Children) {
    if (child.m_bFolder && child.m_Name == name) return child;
  }
  FileHashListNode_s& folder = parent.m_Children.emplace_back();
  folder.m_bFolder = true;
  folder.m_Name = name;
  return folder;
}

// "data/gui/big" in a list root.
FileHashListNode_s& BigFolder(FileHashListNode_s& root) { return Folder(Folder(Folder(root, "data"), "gui"), "big"); }

void AddFile(FileHashListNode_s& folder, const std::string& name, const std::string& content) {
  FileHashListNode_s& file = folder.m_Children.emplace_back();
  file.m_Name = name;
  file.m_nSize = static_cast<uint32_t>(content.size());
  file.m_Hash = ComputeMD5(content.data(), content.size());
}

// The served contents of the new files (made once per size) and one download manager.
class Server_c {
 public:
  bool Prepare(int64_t nFiles) {
    if (!m_Nginx.IsRunning()) {
      Test_n::Nginx_c::Options_s options;
      options.m_nWorkers = 2;
      if (!m_Nginx.Start(m_Tree.Path(), options) || !m_Http.Initialise()) return false;
      m_Http.SetBaseURL(m_Nginx.BaseURL());
      m_Http.SetMaxConnections(8);
      m_Http.SetMaxRetries(0);
      m_Http.SetDrainedListener(&Server_c::OnDrained, this);
    }
    for (; m_nServed < nFiles; ++m_nServed) {
      std::string content = Content("new", m_nServed);
      if (!WriteWhole(m_Tree / MakeClientURL(ComputeMD5(content.data(), content.size())), content)) return false;
    }
    return true;
  }
  HTTPManager_c& Http() { return m_Http; }
  // Until the tree has heard of every download it queued.
  void WaitFor(const FileTree_c& tree) {
    std::unique_lock<std::mutex> lock(m_Lock);
    auto done = [&] { return tree.GetCompletedDownloads() + tree.GetFailedDownloads() >= tree.GetQueuedDownloads(); };
    while (!done()) m_Drained.wait_for(lock, std::chrono::milliseconds(100));
  }
  ~Server_c() {
    m_Http.ClearDrainedListener(this);
    m_Http.Shutdown();
  }

 private:
  static void OnDrained(void* pContext) {
    auto* pServer = static_cast<Server_c*>(pContext);
    std::lock_guard<std::mutex> guard(pServer->m_Lock);
    pServer->m_Drained.notify_all();
  }

  Test_n::TempFolder_c m_Tree;
  Test_n::Nginx_c m_Nginx;
  HTTPManager_c m_Http;
  int64_t m_nServed { 0 };
  std::mutex m_Lock;
  std::condition_variable m_Drained;
};

Server_c& TheServer() {
  static Server_c s_Server;
  return s_Server;
}

// One update: the installation with N listed files in the big folder (and, for moves, N files
// elsewhere whose content the new files take), and the lists before and after.
struct Update_s {
  std::unique_ptr<Test_n::TempFolder_c> m_pInstall;
  std::string m_OldListPath;
  std::string m_NewList;
};

bool MakeUpdate(int64_t nFiles, bool bMoved, Update_s& update) {
  update.m_pInstall = std::make_unique<Test_n::TempFolder_c>();
  const Test_n::TempFolder_c& install = *update.m_pInstall;
  FileHashListNode_s oldRoot, newRoot;
  oldRoot.m_bFolder = newRoot.m_bFolder = true;
  FileHashListNode_s& oldBig = BigFolder(oldRoot);
  FileHashListNode_s& newBig = BigFolder(newRoot);
  FileHashListNode_s& oldElsewhere = Folder(oldRoot, "elsewhere");
  FileHashListNode_s& newElsewhere = Folder(newRoot, "elsewhere");
  for (int64_t n = 0; n < nFiles; ++n) {
    std::string existing = Content("existing", n);
    if (!WriteWhole(install / (std::string(kDiskFolder) + "/" + FileName("old", n)), existing)) return false;
    AddFile(oldBig, FileName("old", n), existing);
    AddFile(newBig, FileName("old", n), existing);
    std::string added = Content(bMoved ? "moved" : "new", n);
    AddFile(newBig, FileName("new", n), added);
    if (bMoved) {
      // The source stays listed where it is: the new file is a copy of it.
      if (!WriteWhole(install / ("Elsewhere/" + FileName("src", n)), added)) return false;
      AddFile(oldElsewhere, FileName("src", n), added);
      AddFile(newElsewhere, FileName("src", n), added);
    }
  }
  IOBuffer oldList, newList;
  update.m_OldListPath = install / "FileHashes";
  if (!WriteFileHashList(oldRoot, oldList) || !IOBuffer::SaveFile(oldList, update.m_OldListPath.c_str()) ||
      !WriteFileHashList(newRoot, newList)) {
    return false;
  }
  update.m_NewList = std::string(newList.View());
  return true;
}

// The terminal of a run shows warnings and errors only; the benchmark's shows nothing.
class QuietConsole_c final : public dbConsole_c {
 public:
  void WriteLogLine(int, bool, std::string_view) override {}
  void WriteDebuggerLine(std::string_view) override {}
};

// The log goes to a file, as in a run ("Patcher.log"), with the default configuration.
void OpenLog() {
  static Test_n::TempFolder_c s_LogFolder;
  static QuietConsole_c s_Console;
  static const bool s_bOpen = [] {
    dbResetConfig();
    dbSetConsole(&s_Console);
    return dbOpenLogFile((s_LogFolder / "Patcher.log").c_str());
  }();
  (void)s_bOpen;
}

void RunUpdates(benchmark::State& state, bool bMoved) {
  OpenLog();
  const int64_t nFiles = state.range(0);
  Server_c& server = TheServer();
  if (!bMoved && !server.Prepare(nFiles)) {
    state.SkipWithError("nginx could not serve the files");
    return;
  }
  double fMicrosecondsPerFile = 0.0;
  for (auto _ : state) {
    Update_s update;
    if (!MakeUpdate(nFiles, bMoved, update)) {
      state.SkipWithError("the installation could not be written");
      return;
    }
    FileTree_c tree;
    tree.Reset(update.m_pInstall->Path());
    (void)tree.ReadOldList(update.m_OldListPath, nullptr, nullptr);

    const auto start = std::chrono::steady_clock::now();
    IOBuffer body(update.m_NewList.data(), update.m_NewList.size());
    if (tree.MergeNewList(body, nullptr, nullptr) != FileListResult_e::Ok) {
      state.SkipWithError("the new list was refused");
      return;
    }
    (void)tree.ReuseLocalCopies();
    ApplyTreeResult_s applied = tree.ApplyTree("en");
    (void)tree.RequestDownloads(server.Http(), applied.m_Downloads);
    server.WaitFor(tree);
    const double fSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    state.SetIterationTime(fSeconds);
    fMicrosecondsPerFile += fSeconds * 1e6 / static_cast<double>(nFiles);
    if (tree.GetFailedDownloads() != 0 || applied.m_Downloads.size() != (bMoved ? 0u : static_cast<size_t>(nFiles))) {
      state.SkipWithError("not every new file was made");
      return;
    }
    state.PauseTiming();
    update.m_pInstall.reset();
    state.ResumeTiming();
  }
  state.counters["per_file_us"] = benchmark::Counter(fMicrosecondsPerFile, benchmark::Counter::kAvgIterations);
  state.SetItemsProcessed(state.iterations() * nFiles);
}

void BM_NewLooseFiles(benchmark::State& state) { RunUpdates(state, false); }
void BM_MovedLooseFiles(benchmark::State& state) { RunUpdates(state, true); }

BENCHMARK(BM_NewLooseFiles)->Arg(200)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NewLooseFiles)->Arg(2000)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NewLooseFiles)->Arg(20000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MovedLooseFiles)->Arg(200)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MovedLooseFiles)->Arg(2000)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MovedLooseFiles)->Arg(20000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
