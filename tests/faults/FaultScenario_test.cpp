// Fault scenarios: whole update runs of the patch thread against a server that misbehaves on
// purpose (error statuses, stalls, refresh pages, dropped connections, wrong lengths, missing
// and damaged files, a server that goes away) and against a file system that fills up. Each
// test states how the run must end and checks that nothing wrong was stored on the way.
#include <gtest/gtest.h>

#include <sys/mount.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <mutex>

#include "core/IOBuffer.h"
#include "http/HTTPManager.h"
#include "patch/PatchRunFixture.h"
#include "patch/PatcherText.h"
#include "platform/Environment.h"
#include "platform/File.h"
#include "rdb/store/LocalRDBSource.h"
#include "rdb/store/ResourceManager.h"
#include "support/FaultServer.h"

namespace PatchRun_n {
namespace {

using Test_n::FaultRequest_s;
using Test_n::FaultResponse_s;

const std::string kUpToDate = "Ashkarra is now up-to-date.";
// A captive portal's answer in place of the file (the markers the download manager looks for
// are upper case).
const std::string kRefreshPage =
    "<HTML><HEAD><META HTTP-EQUIV=\"Refresh\" CONTENT=\"0; URL=http://127.0.0.1/login\"></HEAD><BODY>Sign "
    "in</BODY></HTML>";

std::string Text(uint32_t nNumber) { return GetPatcherText(nNumber); }

bool StartsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// Changes an answer the server was about to give (its body is the file's bytes).
using Fault_t = std::function<void(FaultResponse_s& response)>;

class FaultScenarioTest : public PatchRunFixture {
 protected:
  void SetUp() override {
    // A check that stops early may leave the current folder in the installation: each test
    // starts from its own folder and gives the old one back at the end.
    m_StartFolder = Platform_n::GetCurrentFolder();
    PatchRunFixture::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(Platform_n::SetCurrentFolder(m_Work.Path()));
    Publish(1);
    StartFaultServer();
    PrepareInstallation();
  }
  void TearDown() override {
    if (m_pFaults) m_pFaults->Stop();
    HTTPManager_c::Instance().SetStallTimeout(HTTPManager_c::kDefaultStallTimeout);
    PatchRunFixture::TearDown();
    (void)Platform_n::SetCurrentFolder(m_StartFolder);
  }

  // Serves the tree through a new fault server and points the published configuration (and
  // the installation's copy, when there is one) at it.
  void StartFaultServer() {
    if (m_pFaults) m_pFaults->Stop();
    m_pFaults =
        std::make_unique<Test_n::FaultServer_c>([this](const FaultRequest_s& request) { return Answer(request); });
    ASSERT_TRUE(m_pFaults->Start());
    int nExit = -1;
    std::string output = Test_n::RunCommand(std::string("'") + ASHKARRA_PUBLISH_PROGRAM + "' config '" + m_Tree +
                                                "' --url " + m_pFaults->BaseURL() + " 2>&1",
                                            {}, &nExit);
    ASSERT_EQ(nExit, 0) << output;
    if (Test_n::Exists(InstallFile("LocalConfig.xml"))) PrepareInstallation();
  }

  // The first nTimes requests of every path that starts with prefix get the fault (nTimes < 0:
  // every request). The first matching rule wins.
  void Inject(const std::string& prefix, int nTimes, Fault_t fault) {
    std::lock_guard<std::mutex> guard(m_RuleLock);
    m_Rules.push_back({ prefix, nTimes, std::move(fault), 0 });
  }
  void ClearFaults() {
    std::lock_guard<std::mutex> guard(m_RuleLock);
    m_Rules.clear();
  }
  int FaultsGiven() {
    std::lock_guard<std::mutex> guard(m_RuleLock);
    int nCount = 0;
    for (const Rule_s& rule : m_Rules) nCount += rule.m_nGiven;
    return nCount;
  }
  // Requests received for paths that start with prefix.
  int RequestsFor(const std::string& prefix) {
    int nCount = 0;
    for (const FaultRequest_s& request : m_pFaults->Requests()) nCount += StartsWith(request.m_Path, "/" + prefix);
    return nCount;
  }

  void ExpectDone(const RunResult_s& run) {
    EXPECT_FALSE(run.m_bTimedOut);
    EXPECT_EQ(run.m_nState, uint32_t { PATCHSTATE_Done });
    EXPECT_EQ(run.m_Status.m_StatusText, kUpToDate);
    EXPECT_FALSE(run.m_Status.m_bFailed);
  }
  // Text nText; a "%s" in it (a file name) matches any text.
  void ExpectFatal(const RunResult_s& run, uint32_t nText) {
    EXPECT_FALSE(run.m_bTimedOut);
    EXPECT_TRUE(run.m_Status.m_bFailed);
    std::string text = Text(nText);
    size_t nMark = text.find("%s");
    if (nMark == std::string::npos) {
      EXPECT_EQ(run.m_Status.m_StatusText, text);
      return;
    }
    const std::string& status = run.m_Status.m_StatusText;
    std::string after = text.substr(nMark + 2);
    EXPECT_TRUE(StartsWith(status, text.substr(0, nMark)) && status.size() >= nMark + after.size() &&
                status.compare(status.size() - after.size(), after.size(), after) == 0)
        << status;
  }
  // The whole installation is right: every loose file and every planned resource.
  void ExpectComplete(const RunResult_s& run) {
    ExpectDone(run);
    ExpectResourcesStoredAndVerified(run.m_nPlanned);
    ExpectLooseFilesInPlace("en");
  }
  // The installation's index loads (or was never written, with bMayBeAbsent) and whatever it
  // calls stored and current passes the fetch path's MD5 check; resources may be missing.
  void ExpectIndexConsistent(bool bMayBeAbsent = false) {
    if (bMayBeAbsent && !Test_n::Exists(InstallFile("RDB/le.idx"))) return;
    std::string previousFolder = Platform_n::GetCurrentFolder();
    ASSERT_TRUE(Platform_n::SetCurrentFolder(m_Install));
    bool bLoaded = false;
    {
      LocalRDBSource_c source(0, String());
      bLoaded = source.Open(true, false);
      if (bLoaded) {
        source.WithTables([&](const LocalRDBSource_c::Tables_s& tables) {
          for (size_t i = 0; i < tables.m_Index.size(); ++i) {
            const RDBLocation_s& location = tables.m_Locations[i];
            if (!location.IsStored() || location.AnyFlagsSet(RDBLOCATIONFLAG_OutOfDate | RDBLOCATIONFLAG_Broken))
              continue;
            SCOPED_TRACE(std::to_string(tables.m_Index[i].m_nType) + ":" +
                         std::to_string(tables.m_Index[i].m_nInstance));
            ResourceBufferHolder_c buffer;
            EXPECT_EQ(source.FetchResource(ResourceID_t(tables.m_Index[i].m_nType, tables.m_Index[i].m_nInstance),
                                           *buffer, 0),
                      RDBFETCH_Ok);
          }
        });
      }
    }
    ASSERT_TRUE(Platform_n::SetCurrentFolder(previousFolder));
    EXPECT_TRUE(bLoaded);
  }
  // Installs version 1 through the server without faults, then publishes version 2.
  void UpdateToVersionOneThenPublishTwo() {
    ExpectComplete(Run());
    Publish(2);
    StartFaultServer();
  }
  // Empties the installation but for its configuration (a fresh installation again).
  void ResetInstallation() {
    for (const auto& entry : std::filesystem::directory_iterator(m_Install)) {
      if (entry.path().filename() != "LocalConfig.xml") std::filesystem::remove_all(entry.path());
    }
  }
  // The published paths under prefix ("patch/rdb/res/").
  std::vector<std::string> TreeFiles(const std::string& prefix) {
    std::vector<std::string> files;
    if (!std::filesystem::exists(m_Tree + "/" + prefix)) return files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(m_Tree + "/" + prefix)) {
      if (entry.is_regular_file()) files.push_back(entry.path().string().substr(m_Tree.size() + 1));
    }
    return files;
  }

  std::unique_ptr<Test_n::FaultServer_c> m_pFaults;
  std::string m_StartFolder;

 private:
  struct Rule_s {
    std::string m_Prefix;
    int m_nTimes;
    Fault_t m_Fault;
    int m_nGiven;
  };

  FaultResponse_s Answer(const FaultRequest_s& request) {
    std::string path = request.m_Path.substr(1, request.m_Path.find('?') - 1);
    std::string file = m_Tree + "/" + path;
    FaultResponse_s response = FaultResponse_s::Status(404, "not found");
    if (path.find("..") == std::string::npos && Platform_n::IsRegularFile(file))
      response = FaultResponse_s::Ok(Test_n::ReadFile(file));
    std::lock_guard<std::mutex> guard(m_RuleLock);
    for (Rule_s& rule : m_Rules) {
      if (!StartsWith(path, rule.m_Prefix)) continue;
      if (rule.m_nTimes >= 0 && request.m_nIndex >= rule.m_nTimes) break;
      rule.m_Fault(response);
      rule.m_nGiven += 1;
      break;
    }
    return response;
  }

  std::mutex m_RuleLock;
  std::vector<Rule_s> m_Rules;  // Guarded by m_RuleLock
};

Fault_t ServerError() {
  return [](FaultResponse_s& response) { response = FaultResponse_s::Status(500, "internal error"); };
}
Fault_t NotFound() {
  return [](FaultResponse_s& response) { response = FaultResponse_s::Status(404, "not found"); };
}
Fault_t DropHalfway() {
  return [](FaultResponse_s& response) {
    response.m_nSendBytes = response.m_Body.size() / 2;
    response.m_bDrop = true;
  };
}
Fault_t StallHalfway() {
  return [](FaultResponse_s& response) {
    response.m_nSendBytes = response.m_Body.size() / 2;
    response.m_bStall = true;
  };
}
Fault_t RefreshPage() {
  return [](FaultResponse_s& response) { response = FaultResponse_s::Ok(kRefreshPage); };
}
// The announced length differs from the body by nDelta bytes (the connection closes after the
// body either way).
Fault_t LengthOff(int64_t nDelta) {
  return [nDelta](FaultResponse_s& response) {
    response.m_nContentLength = static_cast<int64_t>(response.m_Body.size()) + nDelta;
  };
}
// Other bytes of the same length.
Fault_t Scramble() {
  return [](FaultResponse_s& response) {
    for (size_t i = 0; i < response.m_Body.size(); ++i)
      response.m_Body[i] = static_cast<char>(response.m_Body[i] ^ (0x5A + i));
  };
}

TEST_F(FaultScenarioTest, ServerErrorsThenSuccessEndUpToDate) {
  Inject("control/live/PatchInfoClient.txt", 2, ServerError());
  Inject("patch/client/", 1, ServerError());
  Inject("patch/rdb/", 1, ServerError());
  RunOptions_s options;
  options.m_nMaxRetries = 3;
  RunResult_s run = Run(options);
  ExpectComplete(run);
  EXPECT_EQ(m_pFaults->RequestCount("/control/live/PatchInfoClient.txt"), 3);
  EXPECT_GT(FaultsGiven(), 4);
}

TEST_F(FaultScenarioTest, TransientFaultsOfTheBodyAreRetriedAndNeverStored) {
  struct Case_s {
    const char* pzName;
    Fault_t fault;
  } cases[] = {
    { "connection dropped mid-body", DropHalfway() },
    { "Content-Length longer than the body", LengthOff(+1000) },
    { "meta refresh page", RefreshPage() },
    { "meta refresh page in lower case",
      [](FaultResponse_s& response) {
        response =
            FaultResponse_s::Ok("<html><head><meta http-equiv=\"refresh\" content=\"0; url=/login\"></head></html>");
      } },
  };
  RunOptions_s options;
  options.m_nMaxRetries = 3;
  for (const Case_s& c : cases) {
    SCOPED_TRACE(c.pzName);
    ResetInstallation();
    ClearFaults();
    StartFaultServer();  // counts each path's requests from 0 again
    Inject("control/live/PatchInfoClient.txt", 1, c.fault);
    Inject("patch/client/", 1, c.fault);
    Inject("patch/rdb/", 1, c.fault);
    RunResult_s run = Run(options);
    ExpectComplete(run);
    EXPECT_GT(FaultsGiven(), 4);
  }
}

TEST_F(FaultScenarioTest, StalledTransferIsRestarted) {
  HTTPManager_c::Instance().SetStallTimeout(1);
  std::vector<std::string> resources = TreeFiles("patch/rdb/res/");
  ASSERT_FALSE(resources.empty());
  Inject("control/live/PatchInfoClient.txt", 1, StallHalfway());
  Inject(resources.front(), 1, StallHalfway());
  RunOptions_s options;
  options.m_nMaxRetries = 1;  // a stall counts as a failed attempt
  RunResult_s run = Run(options);
  ExpectComplete(run);
  EXPECT_EQ(m_pFaults->RequestCount("/control/live/PatchInfoClient.txt"), 2);
  EXPECT_TRUE(run.LogContains("stall")) << run.m_Log;
}

// "LocalConfig.xml" is replaced only by a configuration the program can run with: a portal's
// page, a cut answer or one without server addresses leaves the installation's copy as it was
// and ends with 106; once the server is mended the next run completes.
TEST_F(FaultScenarioTest, LocalConfigIsReplacedOnlyByAValidFile) {
  struct Case_s {
    const char* pzName;
    Fault_t fault;
  } cases[] = {
    { "a portal's page",
      [](FaultResponse_s& response) {
        response = FaultResponse_s::Ok("<html><body>Please sign in to the hotel network</body></html>");
      } },
    { "cut in half", [](FaultResponse_s& response) { response.m_Body.resize(response.m_Body.size() / 2); } },
    { "no server address",
      [](FaultResponse_s& response) { response = FaultResponse_s::Ok("<Config><Languages>en</Languages></Config>"); } },
  };
  const std::string kInstalled = Test_n::ReadFile(InstallFile("LocalConfig.xml"));
  for (const Case_s& c : cases) {
    SCOPED_TRACE(c.pzName);
    ClearFaults();
    Inject("control/live/LocalConfig.xml", -1, c.fault);
    RunResult_s run = Run();
    ExpectFatal(run, 106);
    EXPECT_TRUE(run.LogContains("LocalConfig.xml is not kept")) << run.m_Log;
    EXPECT_EQ(Test_n::ReadFile(InstallFile("LocalConfig.xml")), kInstalled);
  }
  ClearFaults();
  ExpectComplete(Run());
}

// Answers another attempt cannot change end the run at once with their text, whatever the
// retries allowed: a 404 on the patch information, an address that refuses connections, a
// redirect to a scheme that is not fetched.
TEST_F(FaultScenarioTest, DefinitiveAnswersEndTheRunAtOnce) {
  struct Case_s {
    const char* pzName;
    Fault_t fault;  // on the patch information; nullptr: the server is gone
    uint32_t nText;
  } cases[] = {
    { "404 on the patch information", NotFound(), 105 },
    { "redirect to ftp://",
      [](FaultResponse_s& response) {
        response = FaultResponse_s::Status(302);
        response.m_Headers.push_back("Location: ftp://127.0.0.1/PatchInfoClient.txt");
      },
      105 },
    { "connection refused", nullptr, 100 },
  };
  RunOptions_s options;
  options.m_nMaxRetries = 20;
  for (const Case_s& c : cases) {
    SCOPED_TRACE(c.pzName);
    ClearFaults();
    StartFaultServer();
    if (c.fault) {
      Inject("control/live/PatchInfoClient.txt", -1, c.fault);
    } else {
      m_pFaults->Stop();
    }
    RunResult_s run = Run(options);
    ExpectFatal(run, c.nText);
    EXPECT_FALSE(run.LogContains("retry #")) << "no retry schedule";
    if (c.fault) {
      EXPECT_EQ(m_pFaults->RequestCount("/control/live/PatchInfoClient.txt"), 1);
    }
  }
}

// While a request waits for its next attempt, the progress line says which file, which attempt
// and when (every front end shows the status object's progress text).
TEST_F(FaultScenarioTest, RetryWaitIsShownUntilTheNextAttempt) {
  Inject("control/live/PatchInfoClient.txt", 2, ServerError());
  RunOptions_s options;
  options.m_nMaxRetries = 3;
  std::vector<std::string> texts;
  options.m_Until = [&](PatchThread_c& thread, ASPatcherStatus_c& status) {
    status.UpdateDownloadProgress();
    std::string text = status.GetStatus().m_ProgressText;
    if (texts.empty() || texts.back() != text) texts.push_back(text);
    return status.IsFailed() || thread.GetState() == PATCHSTATE_Done;
  };
  RunResult_s run = Run(options);
  ExpectComplete(run);
  auto Shown = [&texts](const std::string& text) { return std::find(texts.begin(), texts.end(), text) != texts.end(); };
  EXPECT_TRUE(Shown("Retrying PatchInfoClient.txt: attempt 2 of 4 in 1 s"));
  EXPECT_TRUE(Shown("Retrying PatchInfoClient.txt: attempt 3 of 4 in 4 s"));
  EXPECT_TRUE(Shown("Retrying PatchInfoClient.txt: attempt 3 of 4 in 1 s")) << "the wait counts down";
  EXPECT_EQ(texts.back().find("Retrying"), std::string::npos) << texts.back();
}

// A server that accepts and then stays silent ends the run after the allowed attempts, with the
// text of what it did not send.
TEST_F(FaultScenarioTest, SilentServerEndsTheRunAfterItsAttempts) {
  HTTPManager_c::Instance().SetStallTimeout(1);
  Inject("control/live/PatchInfoClient.txt", -1, StallHalfway());
  RunOptions_s options;
  options.m_nMaxRetries = 1;
  RunResult_s run = Run(options);
  ExpectFatal(run, 105);
  EXPECT_EQ(m_pFaults->RequestCount("/control/live/PatchInfoClient.txt"), 2);
  EXPECT_TRUE(run.LogContains("Giving up after 2 attempts")) << run.m_Log;
}

TEST_F(FaultScenarioTest, MissingFilesFallBackOrEndWithTheirText) {
  UpdateToVersionOneThenPublishTwo();
  std::string updated = m_Work / "updated-from";
  std::filesystem::copy(m_Install, updated, std::filesystem::copy_options::recursive);
  struct Case_s {
    const char* pzName;
    bool bFresh;           // a fresh installation, else version 1 updated to 2
    const char* pzPrefix;  // answered 404
    uint32_t nText;        // 0: up to date
  } cases[] = {
    { "hash index diff: the full index instead", false, "patch/rdb/diff/", 0 },
    { "resource patch: the whole resource instead", false, "patch/rdb/resdiff/", 0 },
    { "pack: its resources one by one", true, "patch/rdb/pack/", 0 },
    { "full hash index", true, "patch/rdb/full/", 111 },
    { "file list", true, "patch/client/", 102 },
  };
  for (const Case_s& c : cases) {
    SCOPED_TRACE(c.pzName);
    ResetInstallation();
    if (!c.bFresh)
      std::filesystem::copy(
          updated, m_Install,
          std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
    ClearFaults();
    Inject(c.pzPrefix, -1, NotFound());
    RunResult_s run = Run();
    EXPECT_GT(FaultsGiven(), 0);
    if (c.nText == 0) {
      ExpectComplete(run);
    } else {
      ExpectFatal(run, c.nText);
      ExpectIndexConsistent(true);
    }
  }
}

// Bodies that arrive whole but are not what was published (other bytes, or cut short by a
// "Content-Length" below their size) are never stored; the run ends with the text of what
// failed, and the next run against a sound server completes.
TEST_F(FaultScenarioTest, WrongBodiesAreNeverStoredAndTheNextRunRepairsThem) {
  std::vector<std::string> resources = TreeFiles("patch/rdb/res/");
  ASSERT_FALSE(resources.empty());
  struct Case_s {
    const char* pzName;
    std::vector<std::string> prefixes;
    Fault_t fault;
    uint32_t nText;
  } cases[] = {
    { "a resource with other bytes", { resources.front(), "patch/rdb/pack/" }, Scramble(), 116 },
    { "resources 7 bytes short of their length", { "patch/rdb/res/", "patch/rdb/pack/" }, LengthOff(-7), 116 },
    { "loose files 7 bytes short of their length", { "patch/client/" }, LengthOff(-7), 121 },
  };
  for (const Case_s& c : cases) {
    SCOPED_TRACE(c.pzName);
    ResetInstallation();
    ClearFaults();
    for (const std::string& prefix : c.prefixes) Inject(prefix, -1, c.fault);
    RunResult_s broken = Run();
    ExpectFatal(broken, c.nText);
    ExpectIndexConsistent(true);
    ClearFaults();
    ExpectComplete(Run());
  }
}

TEST_F(FaultScenarioTest, CorruptPatchFallsBackToTheWholeResource) {
  UpdateToVersionOneThenPublishTwo();
  ASSERT_FALSE(TreeFiles("patch/rdb/resdiff/").empty());
  Inject("patch/rdb/resdiff/", -1, Scramble());
  RunResult_s run = Run();
  ExpectComplete(run);
  EXPECT_GT(FaultsGiven(), 0);
}

TEST_F(FaultScenarioTest, ServerGoneMidRunIsBackOnTheNextStart) {
  bool bStopped = false;
  RunOptions_s options;
  options.m_Until = [&](PatchThread_c& thread, ASPatcherStatus_c& status) {
    if (!bStopped && thread.GetState() == PATCHSTATE_DownloadingResources) {
      m_pFaults->Stop();
      bStopped = true;
    }
    return status.IsFailed() || thread.GetState() == PATCHSTATE_Done;
  };
  // Resources slow enough that the server goes while they are on the way.
  Inject("patch/rdb/res/", -1, StallHalfway());
  Inject("patch/rdb/pack/", -1, StallHalfway());
  RunResult_s gone = Run(options);
  ASSERT_TRUE(bStopped);
  EXPECT_FALSE(gone.m_bTimedOut);
  EXPECT_TRUE(gone.m_Status.m_bFailed);
  EXPECT_NE(gone.m_Status.m_StatusText, kUpToDate);
  ExpectIndexConsistent();
  ClearFaults();
  StartFaultServer();
  ExpectComplete(Run());
}

// A small file system of its own under the installation: mounting needs the right to mount
// (root in CI); the test is skipped where it is missing.
class DiskFullTest : public FaultScenarioTest {
 protected:
  void SetUp() override {
    m_StartFolder = Platform_n::GetCurrentFolder();
    PatchRunFixture::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(Platform_n::SetCurrentFolder(m_Work.Path()));
    if (::mount("tmpfs", m_Install.c_str(), "tmpfs", 0, "size=1200k") != 0) {
      GTEST_SKIP() << "cannot mount a small file system here: " << Platform_n::ErrorText(errno);
    }
    m_bMounted = true;
    Publish(1);
    StartFaultServer();
    PrepareInstallation();
  }
  void TearDown() override {
    FaultScenarioTest::TearDown();
    if (m_bMounted) (void)::umount2(m_Install.c_str(), MNT_DETACH);
  }
  [[nodiscard]] bool Resize(const char* pzSize) {
    return ::mount("tmpfs", m_Install.c_str(), "tmpfs", MS_REMOUNT, (std::string("size=") + pzSize).c_str()) == 0;
  }

  bool m_bMounted { false };
};

TEST_F(DiskFullTest, FullDiskEndsWith117KeepsTheIndexAndTheNextRunCompletes) {
  RunResult_s full = Run();
  ExpectFatal(full, 117);
  ExpectIndexConsistent();
  // The update needs room for a data file of at least 128 MiB (sparse: it takes what is written).
  ASSERT_TRUE(Resize("300m"));
  ExpectComplete(Run());
}

}  // namespace
}  // namespace PatchRun_n
