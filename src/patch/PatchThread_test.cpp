// The run loop of the patch thread against a scripted server: a tiny release (patch information,
// configuration, an empty loose-file list, bundle groups, an empty resource hash index) served
// from memory on loopback, answers changed per case. Each run takes milliseconds, so every
// transition of the state table, the fatal paths, validation and restart are covered here; the
// runs of a real published game are the end-to-end tests under tests/patch.
#include "patch/PatchThread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/Hash.h"
#include "core/IOBuffer.h"
#include "http/HTTPManager.h"
#include "patch/FileHashListFormat.h"
#include "patch/PatchEngine.h"
#include "patch/PatchStatus.h"
#include "patch/PatchTestSupport.h"
#include "patch/PatcherText.h"
#include "rdb/store/RDBHashIndex.h"
#include "support/FaultServer.h"

namespace {

// The bytes of an empty resource hash index, as the publisher writes it.
std::string EmptyHashIndex(const std::string& scratchPath) {
  RDBHashIndex index;
  EXPECT_TRUE(WriteHashIndexFile(scratchPath, index));
  return Test_n::ReadFile(scratchPath);
}

std::string EmptyFileList() {
  IOBuffer list;
  FileHashListNode_s root;
  root.m_bFolder = true;
  EXPECT_TRUE(WriteFileHashList(root, list));
  return std::string(list.View());
}

std::string Md5Hex(const std::string& bytes) { return HashToHex(ComputeMD5(bytes.data(), bytes.size())); }

class PatchThreadTest : public PatchTest_n::InstallFixture {
 protected:
  void SetUp() override {
    InstallFixture::SetUp();
    ASSERT_TRUE(m_Server.Start());
    m_Config = "<ControlHttpPatchAddr>" + m_Server.BaseURL() + "control</ControlHttpPatchAddr>" +
               "<HttpPatchFolder>live</HttpPatchFolder><HttpPatchAddr>" + m_Server.BaseURL() +
               "patch</HttpPatchAddr><PreferencesName>Tester</PreferencesName>";
    FreshInstallation("install");
    m_FileList = EmptyFileList();
    m_HashIndex = EmptyHashIndex(Path("scratch-index.bin"));
    ResetRelease();
  }
  // The release as published: every file served.
  void ResetRelease() {
    m_RootHash = Md5Hex(m_FileList);
    m_RDBHash = Md5Hex(m_HashIndex);
    std::lock_guard<std::mutex> guard(m_Lock);
    m_Files = {
      { "/control/live/PatchInfoClient.txt",
        "PatchVersion=1.0.0\nRootHash=" + m_RootHash + "\nRDBHash=" + m_RDBHash + "\n" },
      { "/control/live/LocalConfig.xml", "<Config>" + m_Config + "</Config>" },
      { "/patch/client/" + m_RootHash.substr(0, 2) + "/" + m_RootHash.substr(2), m_FileList },
      { "/patch/rdb/bundlegroups/" + m_RDBHash, "<BundleGroups></BundleGroups>" },
      { "/patch/rdb/full/" + m_RDBHash, m_HashIndex },
    };
  }
  void TearDown() override {
    m_Server.Stop();
    InstallFixture::TearDown();
  }

  // What the server answers for path from now on (Remove: 404).
  void Serve(const std::string& path, std::string body) {
    std::lock_guard<std::mutex> guard(m_Lock);
    m_Files[path] = std::move(body);
  }
  void Remove(const std::string& path) {
    std::lock_guard<std::mutex> guard(m_Lock);
    m_Files.erase(path);
  }

  struct Run_s {
    std::vector<std::string> m_Transitions;  // "From -> To"
    std::vector<std::string> m_StatusTexts;
    std::set<std::string> m_StepThreads;
    uint32_t m_nState { 0 };
    ASPatcherStatus_s m_Status;
    uint32_t m_nDoneCount { 0 };
    uint32_t m_nValidationRuns { 0 };
    bool m_bEnded { false };
    std::string m_Log;

    // True when the texts occur in this order (others may lie between them).
    bool HasStatusSequence(const std::vector<String>& texts) const {
      auto it = m_StatusTexts.begin();
      for (const String& text : texts) {
        it = std::find(it, m_StatusTexts.end(), text);
        if (it == m_StatusTexts.end()) return false;
      }
      return true;
    }
  };

  // Makes the installation folder (and the current folder) a new, empty one with the
  // configuration alone, as a fresh installation starts.
  void FreshInstallation(const std::string& name) {
    std::string folder = Path(name);
    Test_n::WriteFile(folder + "/LocalConfig.xml", "<Config>" + m_Config + "</Config>");
    ASSERT_TRUE(Platform_n::SetCurrentFolder(folder));
    SetInstallFolder(folder);
    cfg::ResetConfig();
    ASSERT_TRUE(cfg::LoadConfig((folder + "/LocalConfig.xml").c_str()));
  }

  // One run of the patch thread on an engine of its own, until fEnd (default: state 12 or a
  // fatal error) says it has ended. fEnd is asked every few milliseconds and may make requests
  // of the thread.
  Run_s RunPatchThread(const std::function<bool(PatchThread_c&, ASPatcherStatus_c&)>& fEnd = {}) {
    Run_s run;
    PatchTest_n::LogLines_c log;
    HTTPManager_c http;
    http.SetMaxRetries(0);
    PatchEngine_c engine(http);
    EXPECT_TRUE(engine.Start());
    {
      ASPatcherStatus_c status;
      PatchStatusPort_c port;
      port.Attach(&status);
      PatchThread_c thread(engine, port);
      thread.SetLocalPatchVersion("1.0.0");
      EXPECT_TRUE(thread.Start());
      auto ended = fEnd ? fEnd : [](PatchThread_c& patch, ASPatcherStatus_c& state) {
        return patch.GetState() == PATCHSTATE_Done || state.IsFailed();
      };
      for (int i = 0; i < 3000 && !run.m_bEnded; ++i) {
        run.m_bEnded = ended(thread, status);
        if (!run.m_bEnded) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      // The shell's order: the patch thread, then the engine (its download manager, whose
      // notifiers fill the thread's inbox), and only then the thread object goes.
      thread.Stop();
      engine.Stop();
      run.m_nState = thread.GetState();
      run.m_Status = status.GetStatus();
      run.m_nDoneCount = thread.GetDoneCount();
      run.m_nValidationRuns = thread.GetValidationRuns();
    }
    run.m_Log = log.All();
    run.m_StepThreads = log.ThreadsOf("Patch state ");
    run.m_StepThreads.merge(log.ThreadsOf("Status: "));
    for (const auto& [pzMark, list] :
         { std::pair { "Patch state ", &run.m_Transitions }, std::pair { "Status: ", &run.m_StatusTexts } }) {
      for (size_t nAt = 0; (nAt = run.m_Log.find(pzMark, nAt)) != std::string::npos;) {
        nAt += std::string_view(pzMark).size();
        list->push_back(run.m_Log.substr(nAt, run.m_Log.find('\n', nAt) - nAt));
      }
    }
    EXPECT_TRUE(run.m_bEnded) << run.m_Log;
    return run;
  }

  Test_n::FaultServer_c m_Server { [this](const Test_n::FaultRequest_s& request) {
    std::lock_guard<std::mutex> guard(m_Lock);
    auto it = m_Files.find(request.m_Path);
    return it == m_Files.end() ? Test_n::FaultResponse_s::Status(404) : Test_n::FaultResponse_s::Ok(it->second);
  } };
  std::string m_Config;
  std::string m_FileList;
  std::string m_HashIndex;
  std::string m_RootHash;
  std::string m_RDBHash;
  std::mutex m_Lock;
  std::map<std::string, std::string> m_Files;  // guarded by m_Lock
};

// A fresh installation: every state of the normal path in order, the whole index downloaded,
// every step on the worker; the next run finds its index current and downloads none.
TEST_F(PatchThreadTest, NormalRunPassesTheStateTableInOrderAndTheNextKeepsTheIndex) {
  Run_s first = RunPatchThread();
  EXPECT_EQ(first.m_nState, uint32_t { PATCHSTATE_Done }) << first.m_Log;
  EXPECT_EQ(first.m_Transitions,
            (std::vector<std::string> { "FetchPatchInfo -> Idle", "Idle -> PatchInfoReady", "PatchInfoReady -> Idle",
                                        "Idle -> PatchingLocalFiles", "PatchingLocalFiles -> Idle",
                                        "Idle -> FetchingHashIndex", "FetchingHashIndex -> IndexUpdated",
                                        "IndexUpdated -> SelectBundles", "SelectBundles -> DownloadingResources",
                                        "DownloadingResources -> Done" }));
  EXPECT_EQ(first.m_StepThreads, (std::set<std::string> { "Patcher Utility" }));
  EXPECT_FALSE(first.m_Status.m_bFailed);
  EXPECT_TRUE(first.m_Status.m_nChanges & ASPATCHERCHANGE_BundleGroupsUpdated);
  EXPECT_EQ(m_Server.RequestCount("/patch/rdb/full/" + m_RDBHash), 1);

  Run_s second = RunPatchThread();
  EXPECT_EQ(second.m_nState, uint32_t { PATCHSTATE_Done }) << second.m_Log;
  EXPECT_EQ(second.m_Transitions,
            (std::vector<std::string> { "FetchPatchInfo -> Idle", "Idle -> PatchInfoReady", "PatchInfoReady -> Idle",
                                        "Idle -> PatchingLocalFiles", "PatchingLocalFiles -> Idle",
                                        "Idle -> IndexUpdated", "IndexUpdated -> SelectBundles",
                                        "SelectBundles -> DownloadingResources", "DownloadingResources -> Done" }));
  EXPECT_EQ(m_Server.RequestCount("/patch/rdb/full/" + m_RDBHash), 1);
}

// Each failure ends the run with its text and leaves the state where the table says.
TEST_F(PatchThreadTest, FailuresEndTheRunWithTheirTextInTheirState) {
  constexpr uint32_t kAnyState = ~0u;
  struct Case_s {
    const char* pzName;
    std::function<void()> fBreak;
    uint32_t nText;
    uint32_t nState;
  } cases[] = {
    { "no patch information", [&] { Remove("/control/live/PatchInfoClient.txt"); }, PATCHERTEXT_PatchInfoFailed,
      PATCHSTATE_PatchInfoFailed },
    { "no root hash",
      [&] { Serve("/control/live/PatchInfoClient.txt", "PatchVersion=1.0.0\nRDBHash=" + m_RDBHash + "\n"); },
      PATCHERTEXT_NoRootHash, PATCHSTATE_Idle },
    { "a configuration that is no configuration",
      [&] { Serve("/control/live/LocalConfig.xml", "<html>portal</html>"); }, PATCHERTEXT_LocalConfigFailed,
      PATCHSTATE_Idle },
    { "no file list", [&] { Remove("/patch/client/" + m_RootHash.substr(0, 2) + "/" + m_RootHash.substr(2)); },
      PATCHERTEXT_FileListFailed, PATCHSTATE_Idle },
    // The index download goes on beside it: the state is the one the run is in then.
    { "no bundle groups", [&] { Remove("/patch/rdb/bundlegroups/" + m_RDBHash); }, PATCHERTEXT_BundleGroupsNotFound,
      kAnyState },
    { "no hash index", [&] { Remove("/patch/rdb/full/" + m_RDBHash); }, PATCHERTEXT_HashIndexNotFound,
      PATCHSTATE_FetchingHashIndex },
    { "a hash index of other bytes", [&] { Serve("/patch/rdb/full/" + m_RDBHash, m_HashIndex + "x"); },
      PATCHERTEXT_HashIndexFailed, PATCHSTATE_FetchingHashIndex },
    { "a newer update manager without its hash",
      [&] {
        Serve("/control/live/PatchInfoClient.txt",
              "PatchVersion=2.0.0\nRootHash=" + m_RootHash + "\nRDBHash=" + m_RDBHash + "\n");
      },
      PATCHERTEXT_PatcherFailed, PATCHSTATE_Idle },
  };
  for (const Case_s& c : cases) {
    SCOPED_TRACE(c.pzName);
    FreshInstallation(c.pzName);
    ResetRelease();
    c.fBreak();
    Run_s run = RunPatchThread();
    EXPECT_TRUE(run.m_Status.m_bFailed) << run.m_Log;
    EXPECT_EQ(run.m_Status.m_nFatalText, c.nText) << run.m_Log;
    if (c.nState != kAnyState) {
      EXPECT_EQ(run.m_nState, c.nState) << run.m_Log;
    }
    EXPECT_EQ(run.m_StepThreads, (std::set<std::string> { "Patcher Utility" }));
  }
}

// A server that is not there: the connection failure has its own text.
TEST_F(PatchThreadTest, ServerThatIsNotThereEndsWithTheConnectionText) {
  m_Server.Stop();
  Run_s run = RunPatchThread();
  EXPECT_EQ(run.m_Status.m_nFatalText, uint32_t { PATCHERTEXT_NoConnection }) << run.m_Log;
  EXPECT_EQ(run.m_nState, uint32_t { PATCHSTATE_PatchInfoFailed });
}

// An index of another release: the diff is asked for first, and its absence brings the whole
// index (status 3, then 2).
TEST_F(PatchThreadTest, OutdatedIndexAsksForTheDiffThenTheWholeIndex) {
  Test_n::WriteFile(Path("install/RDB/RDBHashIndex.bin"), m_HashIndex + "older");
  Run_s run = RunPatchThread();
  EXPECT_EQ(run.m_nState, uint32_t { PATCHSTATE_Done }) << run.m_Log;
  std::string oldRoot = Md5Hex(m_HashIndex + "older");
  EXPECT_EQ(m_Server.RequestCount("/patch/rdb/diff/" + oldRoot + "-" + m_RDBHash), 1);
  EXPECT_EQ(m_Server.RequestCount("/patch/rdb/full/" + m_RDBHash), 1);
  EXPECT_TRUE(run.HasStatusSequence(
      { GetPatcherText(PATCHERTEXT_DownloadingHashIndexDiff), GetPatcherText(PATCHERTEXT_DownloadingFullHashIndex) }))
      << run.m_Log;
  EXPECT_EQ(Test_n::ReadFile(Path("install/RDB/RDBHashIndex.bin")), m_HashIndex);
}

// A validation asked for in state 12 returns the run to the hash index (state 3) and on to 12;
// a restart goes to bundle selection (state 7) and on to 12.
TEST_F(PatchThreadTest, ValidationAndRestartInDoneRunTheirPartAgain) {
  bool bAsked = false;
  Run_s validated = RunPatchThread([&](PatchThread_c& thread, ASPatcherStatus_c&) {
    if (!bAsked && thread.GetState() == PATCHSTATE_Done) {
      bAsked = true;
      thread.RequestValidation(false);
    }
    return thread.GetValidationRuns() == 1 && thread.GetDoneCount() == 2;
  });
  EXPECT_EQ(validated.m_nDoneCount, 2u) << validated.m_Log;
  EXPECT_EQ(validated.m_nValidationRuns, 1u);
  EXPECT_NE(std::find(validated.m_Transitions.begin(), validated.m_Transitions.end(), "Done -> PatchingLocalFiles"),
            validated.m_Transitions.end())
      << validated.m_Log;

  bAsked = false;
  Run_s restarted = RunPatchThread([&](PatchThread_c& thread, ASPatcherStatus_c&) {
    if (!bAsked && thread.GetState() == PATCHSTATE_Done) {
      bAsked = true;
      thread.RequestRestartDownload();
      thread.Wake();
    }
    return thread.GetDoneCount() == 2;
  });
  EXPECT_EQ(restarted.m_nDoneCount, 2u) << restarted.m_Log;
  EXPECT_NE(std::find(restarted.m_Transitions.begin(), restarted.m_Transitions.end(), "Done -> SelectBundles"),
            restarted.m_Transitions.end())
      << restarted.m_Log;
}

}  // namespace
