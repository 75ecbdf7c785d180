// The download manager against real servers on loopback: nginx serving a generated tree, our
// fault-injecting server for what nginx does not do on demand, and tinyproxy for the proxy path.
#include "http/HTTPManager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include <unistd.h>

#include "core/Assert.h"
#include "core/Hash.h"
#include "http/TestLogRecorder.h"
#include "platform/Environment.h"
#include "platform/FileSystem.h"
#include "support/FaultServer.h"
#include "support/FaultyFileSystem.h"
#include "support/Nginx.h"
#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using Test_n::FaultRequest_s;
using Test_n::FaultResponse_s;
using Test_n::FaultServer_c;
using Test_n::FaultyFileSystem_c;

// What a notifier saw. The notifier runs on the manager thread; the test waits for it.
struct Outcome_s {
  std::mutex m_Lock;
  std::condition_variable m_Done;
  int m_nCalls { 0 };
  uint32_t m_nFlags { 0 };
  int32_t m_nResponseCode { -1 };
  uint32_t m_nRetries { 0 };
  std::string m_Body;

  bool WaitForCall(std::chrono::milliseconds timeout = 10s) {
    std::unique_lock<std::mutex> lock(m_Lock);
    return m_Done.wait_for(lock, timeout, [this] { return m_nCalls > 0; });
  }
  int Calls() {
    std::lock_guard<std::mutex> guard(m_Lock);
    return m_nCalls;
  }
};

void RecordOutcome(HTTPTask_s* pTask) {
  auto* pOutcome = static_cast<Outcome_s*>(pTask->m_pUserData);
  std::string body(pTask->GetSize(), '\0');
  if (!body.empty()) (void)pTask->Read(body.data(), body.size());
  std::lock_guard<std::mutex> guard(pOutcome->m_Lock);
  pOutcome->m_nCalls += 1;
  pOutcome->m_nFlags = pTask->m_nFlags.load();
  pOutcome->m_nResponseCode = pTask->m_nResponseCode;
  pOutcome->m_nRetries = pTask->m_nRetries;
  pOutcome->m_Body = std::move(body);
  pOutcome->m_Done.notify_all();
}

std::atomic<int> s_nCountedCalls { 0 };
void CountCall(HTTPTask_s*) { s_nCountedCalls.fetch_add(1); }

// Records the assertions raised while it exists.
class AssertRecorder_c {
 public:
  AssertRecorder_c() {
    ResetAssertSites();
    s_Expressions().clear();
    m_pPrevious = SetAssertHandler(&AssertRecorder_c::Handle);
  }
  ~AssertRecorder_c() { SetAssertHandler(m_pPrevious); }
  static std::vector<std::string>& s_Expressions() {
    static std::vector<std::string> s_List;
    return s_List;
  }

 private:
  static int Handle(const char* pzExpression, const char*, int, uint32_t, const void*) {
    s_Expressions().emplace_back(pzExpression);
    return 1;
  }
  AssertHandler_t m_pPrevious { nullptr };
};

std::string MetaPage() {
  return "<HTML><HEAD><META HTTP-EQUIV=\"Refresh\" CONTENT=\"0; URL=http://portal.example/\"></HEAD>"
         "<BODY>Please log in</BODY></HTML>";
}

std::string PackIOz1(const std::string& data) {
  // Real zlib output: Python's zlib module.
  std::string packed = Test_n::RunCommand(
      "python3 -c 'import sys,zlib; sys.stdout.buffer.write(zlib.compress(sys.stdin.buffer.read(), 6))'", data);
  std::string header = "IOz1";
  for (int i = 0; i < 4; ++i) header += static_cast<char>((data.size() >> (8 * i)) & 0xFF);
  return header + packed;
}

std::string PackIOz2(const std::string& data) {
  // Real LZMA output: xz's .lzma format is 5 property bytes, 8 size bytes, then the raw stream.
  std::string alone = Test_n::RunCommand("xz --format=lzma -c", data);
  std::string header = "IOz2";
  for (int i = 0; i < 4; ++i) header += static_cast<char>((data.size() >> (8 * i)) & 0xFF);
  return header + alone.substr(0, 5) + alone.substr(13);
}

// Clears the proxy variables for the life of the object (a proxy named by the machine's
// environment would take the tests' loopback traffic elsewhere), then puts them back.
class ProxyVariablesCleared_c {
 public:
  ProxyVariablesCleared_c() {
    for (const char* pzName : { "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY" }) {
      m_Saved.emplace_back(pzName, Platform_n::GetEnv(pzName));
      (void)Platform_n::UnsetEnv(pzName);
    }
  }
  ~ProxyVariablesCleared_c() {
    for (auto& [name, value] : m_Saved) {
      if (value) {
        (void)Platform_n::SetEnv(name.c_str(), *value);
      } else {
        (void)Platform_n::UnsetEnv(name.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> m_Saved;
};

class HTTPManagerTest : public testing::Test {
 protected:
  void SetUp() override {
    m_Manager.SetMaxRetries(1);
    m_Manager.SetStallTimeout(30);
    ASSERT_TRUE(m_Manager.Initialise());
  }
  void TearDown() override { m_Manager.Shutdown(); }

  // Waits until no task is waiting or running.
  bool WaitUntilIdle(std::chrono::milliseconds timeout = 20s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (m_Manager.GetPendingTaskCount() > 0) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
  bool WaitForRunning(uint32_t nCount, std::chrono::milliseconds timeout = 5s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    uint32_t nWaiting = 0;
    uint32_t nRunning = 0;
    do {
      m_Manager.GetTaskCounts(nWaiting, nRunning);
      if (nRunning == nCount) return true;
      std::this_thread::sleep_for(5ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
  }  // One connection, held by a request for "hold" that the server (HoldOrServe) answers only when
  // its stalls are released: what is requested next waits in the queue.
  void HoldTheOnlyConnection(FaultServer_c& server, Outcome_s& hold) {
    ASSERT_TRUE(server.Start());
    m_Manager.SetBaseURL(server.BaseURL());
    m_Manager.SetMaxConnections(1);
    ASSERT_TRUE(m_Manager.RequestDownload(&hold, "", "hold", HTTPTASKFLAG_KeepInMemory, RecordOutcome, 0));
    ASSERT_TRUE(WaitForRunning(1));
  }

  ProxyVariablesCleared_c m_Variables;
  // nginx serves "small.bin" and "big.bin" (a body written from memory and one streamed); the
  // manager downloads from it without retries.
  void ServeSmallAndBig(const std::string& small, const std::string& big) {
    Test_n::WriteFile(m_Served / "small.bin", small);
    Test_n::WriteFile(m_Served / "big.bin", big);
    ASSERT_TRUE(m_ServedBy.Start(m_Served.Path())) << m_ServedBy.ErrorLog();
    m_Manager.SetBaseURL(m_ServedBy.BaseURL());
    m_Manager.SetMaxRetries(0);
  }

  TestLogRecorder_c m_Log;
  Test_n::TempFolder_c m_Folder;
  Test_n::TempFolder_c m_Served;
  Test_n::Nginx_c m_ServedBy;
  HTTPManager_c m_Manager;
};

// --- the real server: a generated tree on nginx -------------------------------------------------

TEST_F(HTTPManagerTest, GeneratedTreeFromNginxArrivesIntact) {
  Test_n::TempFolder_c root;
  struct File_s {
    std::string m_Path;
    std::string m_Data;    // what the target must hold
    std::string m_Served;  // what nginx serves (packed for IOz files)
    uint32_t m_nFlags { 0 };
  };
  std::vector<File_s> files;
  for (int i = 0; i < 120; ++i) {
    char name[64];
    snprintf(name, sizeof(name), "client/%02x/small%03d.bin", i % 37, i);
    std::string data = Test_n::RandomBytes(100 + (i * 97) % 9000, static_cast<uint32_t>(i));
    files.push_back({ name, data, data, 0 });
  }
  // Large bodies: streamed to disk as they arrive (no notifier), or kept for the notifier.
  std::string large = Test_n::RandomBytes(3 * 1024 * 1024 + 12345, 7);
  files.push_back({ "big/streamed.bin", large, large, 0 });
  std::string text;
  while (text.size() < 200000) text += "<resource type=\"12\" name=\"tree\"/>\n";
  files.push_back({ "packed/zlib.xml", text, PackIOz1(text), HTTPTASKFLAG_Compressed });
  files.push_back({ "packed/lzma.xml", text, PackIOz2(text), HTTPTASKFLAG_Compressed });
  files.push_back({ "packed/plain.txt", "no tag here", "no tag here", HTTPTASKFLAG_Compressed });
  for (const File_s& file : files) Test_n::WriteFile(root / file.m_Path, file.m_Served);
  std::string inMemory = Test_n::RandomBytes(2 * 1024 * 1024, 9);
  Test_n::WriteFile(root / "big/memory.bin", inMemory);

  Test_n::Nginx_c nginx;
  ASSERT_TRUE(nginx.Start(root.Path())) << nginx.ErrorLog();
  m_Manager.SetBaseURL(nginx.BaseURL());
  m_Manager.SetMaxConnections(16);

  for (const File_s& file : files) {
    ASSERT_TRUE(m_Manager.RequestDownload(nullptr, m_Folder / ("out/" + file.m_Path), file.m_Path,
                                          file.m_nFlags | HTTPTASKFLAG_AllowDuplicate, nullptr, 0));
  }
  Outcome_s memory;
  ASSERT_TRUE(m_Manager.RequestDownload(&memory, m_Folder / "out/never-written.bin", "big/memory.bin",
                                        HTTPTASKFLAG_KeepInMemory, RecordOutcome, 0));
  Outcome_s missing;
  ASSERT_TRUE(m_Manager.RequestDownload(&missing, "", "no/such/file.bin",
                                        HTTPTASKFLAG_NoRetry | HTTPTASKFLAG_KeepInMemory, RecordOutcome, 0));
  ASSERT_TRUE(WaitUntilIdle());

  for (const File_s& file : files) {
    SCOPED_TRACE(file.m_Path);
    EXPECT_TRUE(Test_n::ReadFile(m_Folder / ("out/" + file.m_Path)) == file.m_Data);
    EXPECT_FALSE(Test_n::Exists(m_Folder / ("out/" + file.m_Path + ".tmp")));
  }
  ASSERT_EQ(memory.Calls(), 1);
  EXPECT_TRUE(memory.m_Body == inMemory);
  EXPECT_EQ(memory.m_nResponseCode, 200);
  EXPECT_FALSE(Test_n::Exists(m_Folder / "out/never-written.bin"));
  ASSERT_EQ(missing.Calls(), 1);
  EXPECT_EQ(missing.m_nFlags & HTTPTASKFLAG_AnyFailure, HTTPTASKFLAG_NotFound);
  EXPECT_EQ(missing.m_nResponseCode, 404);

  DownloadStats_s stats = m_Manager.GetStatistics();
  EXPECT_EQ(stats.m_nFilesQueued, static_cast<int32_t>(files.size()) + 2);
  EXPECT_EQ(stats.m_nFilesSucceeded, static_cast<int32_t>(files.size()) + 1);
  EXPECT_EQ(stats.m_nFilesFailed, 1);
  int64_t nServed = static_cast<int64_t>(inMemory.size());
  for (const File_s& file : files) nServed += static_cast<int64_t>(file.m_Served.size());
  EXPECT_EQ(stats.m_nBytesDownloaded, nServed);
  std::string status = m_Manager.GetStatusLine();
  EXPECT_EQ(status.rfind("Files:" + std::to_string(files.size() + 2) + "/" + std::to_string(files.size() + 2), 0), 0u)
      << status;
  EXPECT_NE(status.find("Failed:1  Idle"), std::string::npos) << status;
}

TEST_F(HTTPManagerTest, RequestWithoutNotifierWritesItsTargetEvenWithKeepInMemory) {
  FaultServer_c server([](const FaultRequest_s&) { return FaultResponse_s::Ok("file body"); });
  ASSERT_TRUE(server.Start());
  m_Manager.SetBaseURL(server.BaseURL());
  ASSERT_TRUE(
      m_Manager.RequestDownload(nullptr, m_Folder / "kept.txt", "kept.txt", HTTPTASKFLAG_KeepInMemory, nullptr, 0));
  ASSERT_TRUE(WaitUntilIdle());
  EXPECT_EQ(Test_n::ReadFile(m_Folder / "kept.txt"), "file body");
}

TEST_F(HTTPManagerTest, RequestBeforeInitialiseIsRefused) {
  HTTPManager_c manager;
  EXPECT_FALSE(manager.RequestDownload(nullptr, "", "x.txt", 0, nullptr, 0));
  EXPECT_TRUE(m_Log.Contains("File x.txt was asked to be downloaded with no thread running."));
}

// --- duplicates and synchronous requests ---------------------------------------------------------

// A server whose "/hold" answer stalls until released, so that one connection stays busy.
FaultResponse_s HoldOrServe(const FaultRequest_s& request) {
  if (request.m_Path.rfind("/hold", 0) == 0) {
    FaultResponse_s response = FaultResponse_s::Ok("held");
    response.m_bStallBeforeHeaders = true;
    return response;
  }
  return FaultResponse_s::Ok("body of " + request.m_Path);
}

TEST_F(HTTPManagerTest, RequestForSuffixOfQueuedURLIsTheSameTask) {
  AssertRecorder_c asserts;
  FaultServer_c server(HoldOrServe);
  Outcome_s hold;
  ASSERT_NO_FATAL_FAILURE(HoldTheOnlyConnection(server, hold));

  Outcome_s outcome;
  ASSERT_TRUE(m_Manager.RequestDownload(&outcome, "", "dir/file.bin", HTTPTASKFLAG_KeepInMemory, RecordOutcome, 0));
  EXPECT_EQ(m_Manager.GetPendingTaskCount(), 2u);
  // The suffix of the queued task's full URL: no second task, an error line, true.
  EXPECT_TRUE(m_Manager.RequestDownload(&outcome, "", "file.bin", HTTPTASKFLAG_KeepInMemory, RecordOutcome, 0));
  EXPECT_EQ(m_Manager.GetPendingTaskCount(), 2u);
  EXPECT_TRUE(m_Log.Contains("Unable to create a download task for file.bin. The download will not be started."));
  EXPECT_TRUE(asserts.s_Expressions().empty());
  // Another requester for the same file breaks the rule that one task has one requester.
  Outcome_s other;
  EXPECT_TRUE(m_Manager.RequestDownload(&other, "", "file.bin", HTTPTASKFLAG_KeepInMemory, RecordOutcome, 0));
  ASSERT_EQ(asserts.s_Expressions().size(), 1u);
  EXPECT_EQ(asserts.s_Expressions()[0], "pTask->m_pNotifier == pNotifier && pTask->m_pUserData == pUserData");
  // Allowed duplicates get their own task.
  EXPECT_TRUE(m_Manager.RequestDownload(&other, "", "file.bin", HTTPTASKFLAG_KeepInMemory | HTTPTASKFLAG_AllowDuplicate,
                                        RecordOutcome, 0));
  EXPECT_EQ(m_Manager.GetPendingTaskCount(), 3u);

  server.ReleaseStalls();
  ASSERT_TRUE(WaitUntilIdle());
  EXPECT_EQ(outcome.Calls(), 1);
  EXPECT_EQ(outcome.m_Body, "body of /dir/file.bin");
  EXPECT_EQ(other.Calls(), 1);
  EXPECT_EQ(other.m_Body, "body of /file.bin");
  EXPECT_EQ(server.RequestCount("/dir/file.bin"), 1);
}

// What the drained listener saw each time it was told: the notifier calls made by then.
struct Drained_s {
  HTTPManager_c* m_pManager { nullptr };
  std::mutex m_Lock;
  std::condition_variable m_Told;
  std::vector<int> m_NotifiedWhenTold;
  std::atomic<int> m_nNotified { 0 };
};

void CountAndFollowUp(HTTPTask_s* pTask) {
  auto* pDrained = static_cast<Drained_s*>(pTask->m_pUserData);
  // The first file's notifier asks for one more: the batch is not over when its notifier returns.
  if (pDrained->m_nNotified.fetch_add(1) == 0) {
    (void)pDrained->m_pManager->RequestDownload(pDrained, "", "follow-up", HTTPTASKFLAG_KeepInMemory, CountAndFollowUp,
                                                0);
  }
}

void TellDrained(void* pContext) {
  auto* pDrained = static_cast<Drained_s*>(pContext);
  std::lock_guard<std::mutex> guard(pDrained->m_Lock);
  pDrained->m_NotifiedWhenTold.push_back(pDrained->m_nNotified.load());
  pDrained->m_Told.notify_all();
}

// A patch thread waiting for an empty queue is woken by this listener; told too early, it would
// move on with downloads outstanding; never told, it loses up to a second per phase.
TEST_F(HTTPManagerTest, DrainedListenerIsToldOnceAfterTheLastNotifierOfABatch) {
  FaultServer_c server(HoldOrServe);
  ASSERT_TRUE(server.Start());
  m_Manager.SetBaseURL(server.BaseURL());
  Drained_s drained;
  drained.m_pManager = &m_Manager;
  int nOther = 0;
  m_Manager.SetDrainedListener(TellDrained, &drained);
  m_Manager.ClearDrainedListener(&nOther);  // someone else's context: the listener stays
  ASSERT_TRUE(m_Manager.RequestDownload(&drained, "", "hold", HTTPTASKFLAG_KeepInMemory, CountAndFollowUp, 0));
  ASSERT_TRUE(m_Manager.RequestDownload(&drained, "", "a.bin", HTTPTASKFLAG_KeepInMemory, CountAndFollowUp, 0));
  ASSERT_TRUE(m_Manager.RequestDownload(&drained, "", "b.bin", HTTPTASKFLAG_KeepInMemory, CountAndFollowUp, 0));
  ASSERT_TRUE(WaitForRunning(1));
  {
    std::lock_guard<std::mutex> guard(drained.m_Lock);
    EXPECT_TRUE(drained.m_NotifiedWhenTold.empty());  // the held file is still out
  }
  server.ReleaseStalls();
  {
    std::unique_lock<std::mutex> lock(drained.m_Lock);
    ASSERT_TRUE(drained.m_Told.wait_for(lock, 20s, [&] { return !drained.m_NotifiedWhenTold.empty(); }));
  }
  ASSERT_TRUE(WaitUntilIdle());
  // Cleared with its own context, the listener hears nothing of the next batch.
  m_Manager.ClearDrainedListener(&drained);
  Outcome_s outcome;
  ASSERT_TRUE(m_Manager.RequestDownload(&outcome, "", "c.bin", HTTPTASKFLAG_KeepInMemory, RecordOutcome, 0));
  ASSERT_TRUE(outcome.WaitForCall());
  ASSERT_TRUE(WaitUntilIdle());
  std::lock_guard<std::mutex> guard(drained.m_Lock);
  EXPECT_EQ(drained.m_NotifiedWhenTold, std::vector<int>({ 4 }));  // hold, a, b and the follow-up
}

TEST_F(HTTPManagerTest, SyncRequestForQueuedURLStartsItAtOnceAndReturnsAfterItsNotifier) {
  FaultServer_c server(HoldOrServe);
  Outcome_s hold;
  ASSERT_NO_FATAL_FAILURE(HoldTheOnlyConnection(server, hold));
  Outcome_s queued;
  ASSERT_TRUE(m_Manager.RequestDownload(&queued, "", "a.txt", HTTPTASKFLAG_KeepInMemory, RecordOutcome, 0));

  // The only connection is busy; the synchronous request does not wait for it.
  EXPECT_TRUE(
      m_Manager.RequestDownload(&queued, "", "a.txt", HTTPTASKFLAG_KeepInMemory | HTTPTASKFLAG_Sync, RecordOutcome, 0));
  EXPECT_EQ(queued.Calls(), 1);
  EXPECT_EQ(queued.m_Body, "body of /a.txt");
  EXPECT_EQ(hold.Calls(), 0);
  // A new synchronous request blocks until its own notifier has run, too.
  Outcome_s fresh;
  EXPECT_TRUE(
      m_Manager.RequestDownload(&fresh, "", "b.txt", HTTPTASKFLAG_KeepInMemory | HTTPTASKFLAG_Sync, RecordOutcome, 0));
  EXPECT_EQ(fresh.Calls(), 1);
  EXPECT_EQ(fresh.m_Body, "body of /b.txt");
  server.ReleaseStalls();
  EXPECT_TRUE(hold.WaitForCall());
}

// Queued requests wait without their task until they start; one that another request joins by
// a long suffix (its suffix bucket, not the scan of short ones) gets its task then, once.
TEST_F(HTTPManagerTest, JoinByLongSuffixFindsTheQueuedRequestAmongMany) {
  FaultServer_c server(HoldOrServe);
  Outcome_s hold;
  ASSERT_NO_FATAL_FAILURE(HoldTheOnlyConnection(server, hold));
  std::vector<Outcome_s> outcomes(50);
  for (size_t n = 0; n < outcomes.size(); ++n) {
    ASSERT_TRUE(m_Manager.RequestDownload(&outcomes[n], "", "res/aa/" + std::to_string(1000000000000 + n) + ".bin",
                                          HTTPTASKFLAG_KeepInMemory | HTTPTASKFLAG_AllowDuplicate, RecordOutcome, 0));
  }
  EXPECT_EQ(m_Manager.GetPendingTaskCount(), 51u);
  EXPECT_TRUE(m_Manager.RequestDownload(&outcomes[17], "", "aa/1000000000017.bin",
                                        HTTPTASKFLAG_KeepInMemory | HTTPTASKFLAG_Sync, RecordOutcome, 0));
  EXPECT_EQ(outcomes[17].Calls(), 1);
  EXPECT_EQ(outcomes[17].m_Body, "body of /res/aa/1000000000017.bin");
  EXPECT_EQ(m_Manager.GetPendingTaskCount(), 50u);
  server.ReleaseStalls();
  for (size_t n = 0; n < outcomes.size(); ++n) {
    SCOPED_TRACE(n);
    EXPECT_TRUE(outcomes[n].WaitForCall());
    EXPECT_EQ(outcomes[n].Calls(), 1);
    EXPECT_EQ(outcomes[n].m_Body, "body of /res/aa/" + std::to_string(1000000000000 + n) + ".bin");
  }
  EXPECT_TRUE(hold.WaitForCall());
}

std::mutex s_DownloadLogLock;
std::vector<std::string> s_DownloadLog;
void RecordDownloadLine(const char* pzLine) {
  std::lock_guard<std::mutex> guard(s_DownloadLogLock);
  s_DownloadLog.emplace_back(pzLine);
}

TEST_F(HTTPManagerTest, ResourceIdentifierIsCopiedAndNamedInTheDownloadLog) {
  FaultServer_c server(HoldOrServe);
  ASSERT_TRUE(server.Start());
  m_Manager.SetBaseURL(server.BaseURL());
  s_DownloadLog.clear();
  m_Manager.SetDownloadLog(RecordDownloadLine);
  // The resource database's identifier: four key words, instance, type.
  HTTPResourceID_s identifier { { 1, 2, 3, 4 }, 42, 7 };
  struct Seen_s {
    HTTPResourceID_s m_ID;
    std::atomic<bool> m_bDone { false };
  };
  static Seen_s s_Seen;
  s_Seen.m_bDone = false;
  auto Remember = [](HTTPTask_s* pTask) {
    s_Seen.m_ID = pTask->m_ResourceID;
    s_Seen.m_bDone = true;
  };
  ASSERT_TRUE(
      m_Manager.RequestResourceDownload(identifier, nullptr, "res/ab/c", HTTPTASKFLAG_KeepInMemory, Remember, 100));
  EXPECT_TRUE(
      m_Manager.RequestResourceDownload(identifier, nullptr, "res/ab/c", HTTPTASKFLAG_KeepInMemory, Remember, 100));
  identifier.m_nInstance = 0;  // the task holds its own copy
  ASSERT_TRUE(WaitUntilIdle());
  m_Manager.SetDownloadLog(nullptr);
  ASSERT_TRUE(s_Seen.m_bDone);
  EXPECT_EQ(s_Seen.m_ID.m_nType, 7u);
  EXPECT_EQ(s_Seen.m_ID.m_nInstance, 42u);
  EXPECT_EQ(s_Seen.m_ID.m_Key[3], 4u);
  std::lock_guard<std::mutex> guard(s_DownloadLogLock);
  ASSERT_EQ(s_DownloadLog.size(), 3u);
  EXPECT_EQ(s_DownloadLog[0], "INFO: HTTPManager_c: requesting ResourceID_t(7:42) for Async download.");
  EXPECT_EQ(s_DownloadLog[1], "INFO: HTTPManager_c: ResourceID_t(7:42) is already requested for Async download.");
  EXPECT_EQ(s_DownloadLog[2].rfind("INFO: HTTPManager_c: Download task finished, ResourceID_t(7:42), size ", 0), 0u);
}

// --- failures and retries ------------------------------------------------------------------------

TEST_F(HTTPManagerTest, NotFoundEndsWithNotFoundAfterTheAllowedAttempts) {
  struct Case_s {
    const char* m_pzName;
    uint32_t m_nFlags;
    int m_nAttempts;
  };
  const Case_s cases[] = {
    { "no retry: notified after the first answer", HTTPTASKFLAG_NoRetry, 1 },
    { "retries: notified after MaxRetries + 1 answers", 0, 2 },
  };
  FaultServer_c server([](const FaultRequest_s&) { return FaultResponse_s::Status(404, "gone"); });
  ASSERT_TRUE(server.Start());
  m_Manager.SetBaseURL(server.BaseURL());
  for (const Case_s& test : cases) {
    SCOPED_TRACE(test.m_pzName);
    std::string url = "missing-" + std::to_string(test.m_nFlags);
    Outcome_s outcome;
    ASSERT_TRUE(m_Manager.RequestDownload(&outcome, m_Folder / url, url, test.m_nFlags, RecordOutcome, 0));
    ASSERT_TRUE(outcome.WaitForCall());
    EXPECT_EQ(outcome.m_nFlags & HTTPTASKFLAG_AnyFailure, HTTPTASKFLAG_NotFound);
    EXPECT_EQ(outcome.m_nResponseCode, 404);
    EXPECT_EQ(outcome.m_Body, "");
    EXPECT_EQ(server.RequestCount("/" + url), test.m_nAttempts);
    EXPECT_FALSE(Test_n::Exists(m_Folder / url));
  }
  EXPECT_TRUE(m_Log.Contains("missing-0: failed with error 404"));
  EXPECT_TRUE(m_Log.Contains("missing-0 - retry # 1"));
  EXPECT_EQ(m_Manager.GetStatistics().m_nFilesFailed, 2);
}

TEST_F(HTTPManagerTest, ServerErrorIsRetriedUntilTheFileArrives) {
  FaultServer_c server([](const FaultRequest_s& request) {
    return request.m_nIndex == 0 ? FaultResponse_s::Status(500, "busy") : FaultResponse_s::Ok("finally");
  });
  ASSERT_TRUE(server.Start());
  m_Manager.SetBaseURL(server.BaseURL());
  Outcome_s outcome;
  ASSERT_TRUE(m_Manager.RequestDownload(&outcome, m_Folder / "f.txt", "f.txt", HTTPTASKFLAG_NoCache, RecordOutcome, 0));
  ASSERT_TRUE(outcome.WaitForCall());
  EXPECT_EQ(outcome.m_nFlags & HTTPTASKFLAG_AnyFailure, 0u);
  EXPECT_EQ(outcome.m_nRetries, 1u);
  EXPECT_EQ(outcome.m_Body, "finally");
  EXPECT_EQ(Test_n::ReadFile(m_Folder / "f.txt"), "finally");
  // Requests carry the no-cache lines when asked, and no user-agent.
  std::vector<FaultRequest_s> requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].Header("Cache-Control"), "no-cache");
  EXPECT_EQ(requests[1].Header("Pragma"), "no-cache");
  EXPECT_EQ(requests[1].Header("User-Agent"), "");
  DownloadStats_s stats = m_Manager.GetStatistics();
  EXPECT_EQ(stats.m_nFilesSucceeded, 1);
  EXPECT_EQ(stats.m_nFilesFailed, 0);
  EXPECT_EQ(stats.m_nTransfersStarted, 2);
}

TEST_F(HTTPManagerTest, MetaRefreshPageIsNeverStoredAndAskedForAgain) {
  // Long enough that a body nobody reads would already be on its way to the file.
  std::string page = MetaPage() + std::string(3000, ' ');
  FaultServer_c server([&page](const FaultRequest_s& request) {
    return request.m_nIndex == 0 ? FaultResponse_s::Ok(page) : FaultResponse_s::Ok("real content " + request.m_Path);
  });
  ASSERT_TRUE(server.Start());
  m_Manager.SetBaseURL(server.BaseURL());
  m_Manager.SetMaxRetries(0);  // a refresh page is not a failed attempt
  Outcome_s outcome;
  ASSERT_TRUE(m_Manager.RequestDownload(&outcome, m_Folder / "p.txt", "p.txt", 0, RecordOutcome, 0));
  ASSERT_TRUE(m_Manager.RequestDownload(nullptr, m_Folder / "q.txt", "q.txt", 0, nullptr, 0));
  ASSERT_TRUE(WaitUntilIdle());
  ASSERT_EQ(outcome.Calls(), 1);
  EXPECT_EQ(outcome.m_Body, "real content /p.txt");
  EXPECT_EQ(outcome.m_nRetries, 0u);
  EXPECT_EQ(server.RequestCount("/p.txt"), 2);
  EXPECT_EQ(server.RequestCount("/q.txt"), 2);
  EXPECT_EQ(Test_n::ReadFile(m_Folder / "p.txt"), "real content /p.txt");
  EXPECT_EQ(Test_n::ReadFile(m_Folder / "q.txt"), "real content /q.txt");
  EXPECT_TRUE(m_Log.Contains("p.txt returned a meta page"));
  EXPECT_TRUE(m_Log.Contains("q.txt returned a meta page"));
}

TEST_F(HTTPManagerTest, ContentLengthZeroFollowedByDataKeepsEveryByte) {
  std::string data = Test_n::RandomBytes(300000, 3);
  FaultServer_c server([&data](const FaultRequest_s& request) {
    if (request.m_Path == "/moved") {
      FaultResponse_s response = FaultResponse_s::Status(302);
      response.m_Headers.push_back("Location: /data");
      return response;  // "Content-Length: 0"
    }
    return FaultResponse_s::Ok(data);
  });
  ASSERT_TRUE(server.Start());
  m_Manager.SetBaseURL(server.BaseURL());
  Outcome_s outcome;
  ASSERT_TRUE(m_Manager.RequestDownload(&outcome, "", "moved", HTTPTASKFLAG_KeepInMemory, RecordOutcome, 0));
  ASSERT_TRUE(outcome.WaitForCall());
  EXPECT_EQ(outcome.m_nResponseCode, 200);
  EXPECT_TRUE(outcome.m_Body == data);
  EXPECT_EQ(m_Manager.GetStatistics().m_nBytesExpected, static_cast<int64_t>(data.size()));
}

TEST_F(HTTPManagerTest, BodyCutShortIsRetriedNeverStored) {
  std::string data = Test_n::RandomBytes(200000, 4);
  FaultServer_c server([&data](const FaultRequest_s& request) {
    FaultResponse_s response = FaultResponse_s::Ok(data);
    if (request.m_nIndex == 0) {
      response.m_nSendBytes = 50000;  // then the connection drops
      response.m_bDrop = true;
    }
    return response;
  });
  ASSERT_TRUE(server.Start());
  m_Manager.SetBaseURL(server.BaseURL());
  // With a notifier the body is kept in memory; without one it goes to the file as it arrives.
  Outcome_s outcome;
  ASSERT_TRUE(m_Manager.RequestDownload(&outcome, m_Folder / "cut.bin", "cut.bin", 0, RecordOutcome, 0));
  ASSERT_TRUE(m_Manager.RequestDownload(nullptr, m_Folder / "streamed.bin", "streamed.bin", 0, nullptr, 0));
  ASSERT_TRUE(WaitUntilIdle());
  EXPECT_EQ(outcome.m_nRetries, 1u);
  EXPECT_TRUE(outcome.m_Body == data);
  EXPECT_TRUE(Test_n::ReadFile(m_Folder / "cut.bin") == data);
  EXPECT_TRUE(Test_n::ReadFile(m_Folder / "streamed.bin") == data);
  EXPECT_FALSE(Test_n::Exists(m_Folder / "streamed.bin.tmp"));
  EXPECT_EQ(server.RequestCount("/streamed.bin"), 2);
  // The bytes of the broken attempts are not counted as progress.
  EXPECT_EQ(m_Manager.GetStatistics().m_nBytesDownloaded, static_cast<int64_t>(2 * data.size()));
}

TEST_F(HTTPManagerTest, DamagedPackedBodyIsNotWrittenAsTheFile) {
  FaultServer_c server(
      [](const FaultRequest_s&) { return FaultResponse_s::Ok(std::string("IOz1\x10\0\0\0garbage!", 15)); });
  ASSERT_TRUE(server.Start());
  m_Manager.SetBaseURL(server.BaseURL());
  Outcome_s outcome;
  ASSERT_TRUE(m_Manager.RequestDownload(&outcome, m_Folder / "z.bin", "z.bin",
                                        HTTPTASKFLAG_Compressed | HTTPTASKFLAG_NoRetry, RecordOutcome, 0));
  ASSERT_TRUE(outcome.WaitForCall());
  EXPECT_EQ(outcome.m_nFlags & HTTPTASKFLAG_AnyFailure, HTTPTASKFLAG_Failed);
  EXPECT_FALSE(Test_n::Exists(m_Folder / "z.bin"));
}

TEST_F(HTTPManagerTest, AnnouncedBodyBeyondWhereItGoesFailsWithoutRetry) {
  struct Case_s {
    const char* m_pzName;
    uint64_t m_nMaxBodySize;
    int64_t m_nAnnounced;
    bool m_bToFile;
  };
  const Case_s cases[] = {
    { "beyond the memory bound", 1 << 20, 2 << 20, false },
    { "beyond what a streamed file may take", 1 << 20, 50ll << 30, true },
  };
  FaultServer_c server([](const FaultRequest_s& request) {
    FaultResponse_s response = FaultResponse_s::Ok("a few bytes");
    response.m_nContentLength = std::stoll(request.m_Path.substr(1));
    response.m_bDrop = true;
    response.m_nSendBytes = 5;
    return response;
  });
  ASSERT_TRUE(server.Start());
  m_Manager.SetBaseURL(server.BaseURL());
  for (const Case_s& test : cases) {
    SCOPED_TRACE(test.m_pzName);
    m_Manager.SetMaxBodySize(test.m_nMaxBodySize);
    std::string url = std::to_string(test.m_nAnnounced);
    Outcome_s outcome;
    if (test.m_bToFile) {
      HTTPFileCheck_s check;
      check.m_nSize = 11;
      ASSERT_TRUE(m_Manager.RequestCheckedFile(&outcome, m_Folder / "huge.bin", url, 0, RecordOutcome, check));
    } else {
      ASSERT_TRUE(m_Manager.RequestDownload(&outcome, "", url, HTTPTASKFLAG_KeepInMemory, RecordOutcome, 0));
    }
    ASSERT_TRUE(outcome.WaitForCall());
    EXPECT_EQ(outcome.m_nFlags & HTTPTASKFLAG_AnyFailure, HTTPTASKFLAG_Failed);
    EXPECT_EQ(server.RequestCount("/" + url), 1);
  }
  EXPECT_EQ(m_Log.Count("bytes it may take"), 2);
  EXPECT_FALSE(Test_n::Exists(m_Folder / "huge.bin.tmp"));
}

// The size a caller expects is a statistic for progress, not a bound: a resource that grew, or a
// fallback resource whose location holds an instance number, arrives whole; an error page of
// any size keeps its status.
TEST_F(HTTPManagerTest, ExpectedSizeIsAStatisticAndErrorPagesKeepTheirStatus) {
  Test_n::TempFolder_c root;
  std::string grown = Test_n::RandomBytes(9 * 1024 * 1024, 3);
  Test_n::WriteFile(root / "grown.bin", grown);
  Test_n::WriteFile(root / "errors/404.html", "<html>" + std::string(3 * 1024 * 1024, 'x') + "</html>");
  Test_n::Nginx_c nginx;
  Test_n::Nginx_c::Options_s options;
  options.m_ExtraServerLines = "error_page 404 /errors/404.html;";
  ASSERT_TRUE(nginx.Start(root.Path(), options)) << nginx.ErrorLog();
  m_Manager.SetBaseURL(nginx.BaseURL());
  m_Manager.SetMaxRetries(2);

  Outcome_s grownOutcome;
  ASSERT_TRUE(m_Manager.RequestDownload(&grownOutcome, "", "grown.bin", HTTPTASKFLAG_KeepInMemory, RecordOutcome,
                                        4 * 1024 * 1024));
  Outcome_s fallbackOutcome;
  ASSERT_TRUE(m_Manager.RequestDownload(&fallbackOutcome, "", "grown.bin",
                                        HTTPTASKFLAG_KeepInMemory | HTTPTASKFLAG_AllowDuplicate, RecordOutcome, 1));
  Outcome_s missingOutcome;
  ASSERT_TRUE(m_Manager.RequestDownload(&missingOutcome, "", "rdb/resdiff/no-such-patch", HTTPTASKFLAG_KeepInMemory,
                                        RecordOutcome, 100));
  for (Outcome_s* pOutcome : { &grownOutcome, &fallbackOutcome }) {
    ASSERT_TRUE(pOutcome->WaitForCall());
    EXPECT_EQ(pOutcome->m_nResponseCode, 200);
    EXPECT_EQ(pOutcome->m_nFlags & HTTPTASKFLAG_AnyFailure, 0u);
    EXPECT_TRUE(pOutcome->m_Body == grown);
  }
  ASSERT_TRUE(missingOutcome.WaitForCall(30s));
  EXPECT_EQ(missingOutcome.m_nFlags & HTTPTASKFLAG_AnyFailure, HTTPTASKFLAG_NotFound);
  EXPECT_EQ(missingOutcome.m_nResponseCode, 404);
  EXPECT_EQ(missingOutcome.m_nRetries, 3u) << "an error page is retried like any other error";
  EXPECT_TRUE(missingOutcome.m_Body.empty());
  EXPECT_EQ(m_Log.Count("bytes it may take"), 0);
}

// --- checked files: streamed, unpacked and hashed on the way -----------------------------------

TEST_F(HTTPManagerTest, CheckedFilesReplaceTheTargetOnlyWithTheWantedContent) {
  std::string data;
  for (int i = 0; i < 300; ++i)
    data += Test_n::RandomBytes(1000, static_cast<uint32_t>(i)) + std::string(9000, 'a' + i % 26);
  ASSERT_GT(data.size(), 2u << 20);
  Test_n::TempFolder_c root;
  Test_n::WriteFile(root / "zlib.bin", PackIOz1(data));
  Test_n::WriteFile(root / "lzma.bin", PackIOz2(data));
  Test_n::WriteFile(root / "raw.bin", data);
  Test_n::WriteFile(root / "small.bin", PackIOz1("a small file"));
  std::string damaged = PackIOz1(data);
  damaged[damaged.size() / 2] ^= 0x40;
  Test_n::WriteFile(root / "damaged.bin", damaged);
  Test_n::Nginx_c nginx;
  ASSERT_TRUE(nginx.Start(root.Path())) << nginx.ErrorLog();
  m_Manager.SetBaseURL(nginx.BaseURL());
  m_Manager.SetMaxRetries(0);

  HTTPFileCheck_s wanted;
  wanted.m_WantedHash = ComputeMD5(data.data(), data.size());
  wanted.m_nSize = data.size();
  HTTPFileCheck_s small;
  small.m_WantedHash = ComputeMD5("a small file", 12);
  small.m_nSize = 12;
  HTTPFileCheck_s other = wanted;
  other.m_WantedHash.m_aBytes[0] ^= 1;
  HTTPFileCheck_s shorter = wanted;
  shorter.m_nSize -= 1000;
  struct Case_s {
    const char* m_pzName;
    const char* m_pzFile;
    HTTPFileCheck_s m_Check;
    std::string m_Expected;  // the target afterwards
    uint32_t m_nFailure;
    int32_t m_nResponseCode;
  };
  const std::string kOld = "the old file";
  const Case_s cases[] = {
    { "zlib, streamed", "zlib.bin", wanted, data, 0, 200 },
    { "lzma, streamed", "lzma.bin", wanted, data, 0, 200 },
    { "not packed", "raw.bin", wanted, data, 0, 200 },
    { "small enough for memory", "small.bin", small, "a small file", 0, 200 },
    { "another MD5", "zlib.bin", other, kOld, HTTPTASKFLAG_Failed, 200 },
    { "longer than wanted", "raw.bin", shorter, kOld, HTTPTASKFLAG_Failed, 200 },
    { "damaged packing", "damaged.bin", wanted, kOld, HTTPTASKFLAG_Failed, 200 },
  };
  for (const Case_s& test : cases) {
    SCOPED_TRACE(test.m_pzName);
    std::string target = m_Folder / (std::string("Data/") + test.m_pzName);
    Test_n::WriteFile(target, kOld);
    Outcome_s outcome;
    ASSERT_TRUE(m_Manager.RequestCheckedFile(&outcome, target, test.m_pzFile,
                                             HTTPTASKFLAG_Compressed | HTTPTASKFLAG_AllowDuplicate, RecordOutcome,
                                             test.m_Check));
    ASSERT_TRUE(outcome.WaitForCall());
    EXPECT_EQ(outcome.m_nFlags & HTTPTASKFLAG_AnyFailure, test.m_nFailure);
    EXPECT_EQ(outcome.m_nResponseCode, test.m_nResponseCode);
    EXPECT_TRUE(outcome.m_Body.empty()) << "the body went to the file";
    EXPECT_TRUE(Test_n::ReadFile(target) == test.m_Expected);
    EXPECT_FALSE(Test_n::Exists(target + ".tmp"));
  }
  EXPECT_TRUE(m_Log.Contains("the file is not the one wanted"));
}

TEST_F(HTTPManagerTest, CheckedFilesKeepTheirModeFollowNoPlantedLinkAndStayWithinTheirRoot) {
  namespace fs = std::filesystem;
  const std::string small = "a small file";                   // written from memory
  const std::string big = Test_n::RandomBytes(3u << 20, 11);  // streamed
  ServeSmallAndBig(small, big);
  Test_n::TempFolder_c outside;
  Test_n::WriteFile(outside / "victim", "outside");
  const std::string root = m_Folder / "install";
  fs::create_directories(root + "/Bin");
  fs::create_directory_symlink(outside.Path(), root + "/Linked");
  for (const auto& [name, data] :
       { std::pair(std::string("small.bin"), small), std::pair(std::string("big.bin"), big) }) {
    SCOPED_TRACE(name);
    HTTPFileCheck_s check;
    check.m_WantedHash = ComputeMD5(data.data(), data.size());
    check.m_nSize = data.size();
    check.m_RootFolder = root;
    // A program replaced stays executable (never setuid); a link planted at its temporary name
    // (the partial download of a body streamed as it is served) leads nowhere.
    const std::string program = root + "/Bin/" + name;
    const std::string temporary =
        name == "big.bin" ? PartialDownloadPath(program, check.m_WantedHash) : program + ".tmp";
    Test_n::WriteFile(program, "old program");
    fs::permissions(program, fs::perms(04755), fs::perm_options::replace);
    fs::create_symlink(outside / "victim", temporary);
    Outcome_s written;
    ASSERT_TRUE(m_Manager.RequestCheckedFile(
        &written, program, name, HTTPTASKFLAG_Compressed | HTTPTASKFLAG_AllowDuplicate, RecordOutcome, check));
    ASSERT_TRUE(written.WaitForCall());
    EXPECT_EQ(written.m_nResponseCode, 200);
    EXPECT_TRUE(Test_n::ReadFile(program) == data);
    EXPECT_EQ(fs::status(program).permissions(), fs::perms(0755));
    EXPECT_FALSE(fs::exists(fs::symlink_status(temporary)));
    // A folder linked out of the root receives nothing: the requester sees code 0. Also not when
    // the requester resolved the name itself.
    Outcome_s refused;
    ASSERT_TRUE(m_Manager.RequestCheckedFile(&refused, root + "/Linked/" + name, name,
                                             HTTPTASKFLAG_Compressed | HTTPTASKFLAG_AllowDuplicate, RecordOutcome,
                                             check));
    ASSERT_TRUE(refused.WaitForCall());
    EXPECT_EQ(refused.m_nResponseCode, 0);
    EXPECT_TRUE(m_Log.Contains("WriteFile: refusing " + root + "/Linked/" + name));
    HTTPFileCheck_s resolved = check;
    resolved.m_ResolvedTarget = root + "/Linked/" + name;
    Outcome_s refusedResolved;
    ASSERT_TRUE(m_Manager.RequestCheckedFile(&refusedResolved, root + "/linked/" + name, name,
                                             HTTPTASKFLAG_Compressed | HTTPTASKFLAG_AllowDuplicate, RecordOutcome,
                                             resolved));
    ASSERT_TRUE(refusedResolved.WaitForCall());
    EXPECT_EQ(refusedResolved.m_nResponseCode, 0);
    EXPECT_TRUE(m_Log.Contains("WriteFile: refusing " + root + "/linked/" + name));
  }
  EXPECT_EQ(Test_n::ReadFile(outside / "victim"), "outside");
  EXPECT_EQ(std::distance(fs::directory_iterator(outside.Path()), fs::directory_iterator()), 1);
}

// --- checked files continued from their partial download ---------------------------------------

// How the server of a continuation case answers.
enum class RangeServer_e {
  Ranges,         // 206 with the rest asked for, 200 without a range
  IgnoresRanges,  // always 200 with the whole file
  Refuses,        // 416 to any range, 200 without one
  WrongRange,     // 206 with the whole file as "bytes 0-..." to any range
  Packed,         // always 200 with the file packed (IOz1)
  DropsFirst,     // as Ranges, but the first answer stops after kDropAfter bytes
};

TEST_F(HTTPManagerTest, PartialDownloadIsContinuedOnlyWithTheRestOfTheWantedFile) {
  namespace fs = std::filesystem;
  constexpr size_t kSize = 300000;
  constexpr size_t kPrefix = 100000;
  constexpr size_t kDropAfter = 150000;
  const std::string data = Test_n::RandomBytes(kSize, 21);
  const std::string other = Test_n::RandomBytes(kSize, 22);  // what a wrong server holds
  const std::string packed = PackIOz1(data);
  struct Case_s {
    const char* m_pzName;
    std::optional<std::string> m_Partial;  // the partial download before the request
    RangeServer_e m_eServer;
    const std::string* m_pServed;       // the file as the server holds it
    std::vector<std::string> m_Ranges;  // the Range header of each request ("": none)
    bool m_bInstalled;                  // the target is the wanted file afterwards (else the old one)
    bool m_bHardLink { false };         // the partial download is a second link to a file outside
  };
  const std::string kRange = "bytes=" + std::to_string(kPrefix) + "-";
  const Case_s cases[] = {
    { "206 with the rest continues", data.substr(0, kPrefix), RangeServer_e::Ranges, &data, { kRange }, true },
    { "200 starts again from byte 0", data.substr(0, kPrefix), RangeServer_e::IgnoresRanges, &data, { kRange }, true },
    { "416 asks for the whole file", data.substr(0, kPrefix), RangeServer_e::Refuses, &data, { kRange, "" }, true },
    { "another range asks for the whole file",
      data.substr(0, kPrefix),
      RangeServer_e::WrongRange,
      &data,
      { kRange, "" },
      true },
    { "a partial file longer than the file is not continued",
      data + "more",
      RangeServer_e::Ranges,
      &data,
      { "" },
      true },
    { "wrong partial bytes: the whole file once more",
      Test_n::RandomBytes(kPrefix, 23),
      RangeServer_e::Ranges,
      &data,
      { kRange, "" },
      true },
    { "a wrong file is never installed",
      data.substr(0, kPrefix),
      RangeServer_e::Ranges,
      &other,
      { kRange, "" },
      false },
    { "a packed answer starts again from byte 0",
      data.substr(0, kPrefix),
      RangeServer_e::Packed,
      &packed,
      { kRange },
      true },
    { "a cut answer is continued by the next attempt",
      std::nullopt,
      RangeServer_e::DropsFirst,
      &data,
      { "", "bytes=" + std::to_string(kDropAfter) + "-" },
      true },
    { "a partial file with another link is not written",
      data.substr(0, kPrefix),
      RangeServer_e::Ranges,
      &data,
      { kRange, "" },
      true,
      true },
  };
  std::map<std::string, const Case_s*> byPath;
  for (const Case_s& test : cases) byPath["/" + std::to_string(&test - cases)] = &test;
  FaultServer_c server([&](const FaultRequest_s& request) {
    const Case_s& test = *byPath.at(request.m_Path);
    const std::string& served = *test.m_pServed;
    const std::string range = request.Header("Range");
    const bool bAsked =
        !range.empty() && test.m_eServer != RangeServer_e::IgnoresRanges && test.m_eServer != RangeServer_e::Packed;
    FaultResponse_s response = FaultResponse_s::Ok(served);
    if (bAsked && test.m_eServer == RangeServer_e::Refuses) return FaultResponse_s::Status(416);
    if (bAsked && test.m_eServer == RangeServer_e::WrongRange) {
      response.m_nStatus = 206;
      response.m_Headers.push_back("Content-Range: bytes 0-" + std::to_string(served.size() - 1) + "/" +
                                   std::to_string(served.size()));
    } else if (bAsked) {
      const size_t nFrom = std::stoul(range.substr(6));
      response.m_nStatus = 206;
      response.m_Body = served.substr(nFrom);
      response.m_Headers.push_back("Content-Range: bytes " + std::to_string(nFrom) + "-" +
                                   std::to_string(served.size() - 1) + "/" + std::to_string(served.size()));
    }
    if (test.m_eServer == RangeServer_e::DropsFirst && request.m_nIndex == 0) {
      response.m_nSendBytes = kDropAfter;
      response.m_bDrop = true;
    }
    return response;
  });
  ASSERT_TRUE(server.Start());
  m_Manager.SetBaseURL(server.BaseURL());
  const std::string root = m_Folder / "install";
  fs::create_directories(root + "/Data");
  HTTPFileCheck_s check;
  check.m_WantedHash = ComputeMD5(data.data(), data.size());
  check.m_nSize = kSize;
  check.m_RootFolder = root;
  for (const Case_s& test : cases) {
    SCOPED_TRACE(test.m_pzName);
    const std::string url = std::to_string(&test - cases);
    const std::string target = root + "/Data/" + url + ".bin";
    const std::string partial = PartialDownloadPath(target, check.m_WantedHash);
    const std::string outside = m_Folder / ("outside-" + url);
    Test_n::WriteFile(target, "the old file");
    if (test.m_bHardLink) {
      Test_n::WriteFile(outside, *test.m_Partial);
      fs::create_hard_link(outside, partial);
    } else if (test.m_Partial) {
      Test_n::WriteFile(partial, *test.m_Partial);
    }
    Outcome_s outcome;
    ASSERT_TRUE(m_Manager.RequestCheckedFile(
        &outcome, target, url, HTTPTASKFLAG_Compressed | HTTPTASKFLAG_AllowDuplicate, RecordOutcome, check));
    ASSERT_TRUE(outcome.WaitForCall());
    std::vector<std::string> ranges;
    for (const FaultRequest_s& request : server.Requests()) {
      if (request.m_Path == "/" + url) ranges.push_back(request.Header("Range"));
    }
    EXPECT_EQ(ranges, test.m_Ranges);
    EXPECT_EQ(outcome.m_nFlags & HTTPTASKFLAG_AnyFailure, test.m_bInstalled ? 0u : uint32_t { HTTPTASKFLAG_Failed });
    EXPECT_TRUE(Test_n::ReadFile(target) == (test.m_bInstalled ? data : std::string("the old file")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(partial))) << "no partial download is left";
    EXPECT_FALSE(Test_n::Exists(target + ".tmp"));
    if (test.m_bHardLink) {
      EXPECT_TRUE(Test_n::ReadFile(outside) == *test.m_Partial) << "the other file is untouched";
    }
  }
  EXPECT_TRUE(m_Log.Contains("Asking for the rest of " + server.BaseURL() + "0 after the 100000 bytes of "));
  EXPECT_TRUE(m_Log.Contains("Continuing " + root + "/Data/0.bin after 100000 bytes"));
  EXPECT_TRUE(
      m_Log.Contains(server.BaseURL() + "2: status 416 to the range after byte 100000; asking for the whole file"));
  EXPECT_TRUE(
      m_Log.Contains(server.BaseURL() + "5: the continued file is not the one wanted; asking for the whole file"));
  EXPECT_TRUE(m_Log.Contains("the partial download cannot be continued"));
}

// A stopped manager (the player's cancel) leaves the partial download of a file served as it is
// for the next start, and removes the temporary file of a packed one.
TEST_F(HTTPManagerTest, ShutdownLeavesThePartialDownloadOfAnUnpackedBody) {
  const std::string data = Test_n::RandomBytes(300000, 24);
  const std::string packed = PackIOz1(data);
  FaultServer_c server([&](const FaultRequest_s& request) {
    FaultResponse_s response = FaultResponse_s::Ok(request.m_Path == "/packed" ? packed : data);
    response.m_nSendBytes = 120000;
    response.m_bStall = true;
    return response;
  });
  ASSERT_TRUE(server.Start());
  m_Manager.SetBaseURL(server.BaseURL());
  HTTPFileCheck_s check;
  check.m_WantedHash = ComputeMD5(data.data(), data.size());
  check.m_nSize = data.size();
  const std::string plain = m_Folder / "plain.bin";
  const std::string zipped = m_Folder / "packed.bin";
  ASSERT_TRUE(m_Manager.RequestCheckedFile(nullptr, plain, "plain", HTTPTASKFLAG_Compressed, nullptr, check));
  ASSERT_TRUE(m_Manager.RequestCheckedFile(nullptr, zipped, "packed", HTTPTASKFLAG_Compressed, nullptr, check));
  // Both are on their way to their files once the first bytes have passed the refresh-page test.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (m_Manager.GetStatistics().m_nBytesDownloaded < 240000 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(m_Manager.GetStatistics().m_nBytesDownloaded, 240000);
  m_Manager.Shutdown();
  EXPECT_TRUE(Test_n::ReadFile(PartialDownloadPath(plain, check.m_WantedHash)) == data.substr(0, 120000));
  EXPECT_FALSE(Test_n::Exists(PartialDownloadPath(zipped, check.m_WantedHash)));
  EXPECT_FALSE(Test_n::Exists(zipped + ".tmp"));
  EXPECT_FALSE(Test_n::Exists(plain));
  server.ReleaseStalls();
}

TEST_F(HTTPManagerTest, CheckedFileGoesToTheNameItsRequesterResolved) {
  const std::string small = "a small file";                   // written from memory
  const std::string big = Test_n::RandomBytes(3u << 20, 12);  // streamed
  ServeSmallAndBig(small, big);
  const std::string root = m_Folder / "install";
  Test_n::WriteFile(root + "/Data/GUI/Small.BIN", "old");
  struct Case_s {
    const char* m_pzName;
    const char* m_pzFile;
    const std::string& m_Data;
    const char* m_pzListed;    // the target file as its list names it
    const char* m_pzResolved;  // as the requester found it on disk
  };
  const Case_s cases[] = {
    { "existing file, from memory", "small.bin", small, "data/gui/small.bin", "Data/GUI/Small.BIN" },
    { "new file in a new folder, streamed", "big.bin", big, "data/gui/new/big.bin", "Data/GUI/new/big.bin" },
  };
  for (const Case_s& test : cases) {
    SCOPED_TRACE(test.m_pzName);
    HTTPFileCheck_s check;
    check.m_WantedHash = ComputeMD5(test.m_Data.data(), test.m_Data.size());
    check.m_nSize = test.m_Data.size();
    check.m_RootFolder = root;
    check.m_ResolvedTarget = root + "/" + test.m_pzResolved;
    Outcome_s outcome;
    ASSERT_TRUE(m_Manager.RequestCheckedFile(&outcome, root + "/" + test.m_pzListed, test.m_pzFile,
                                             HTTPTASKFLAG_Compressed | HTTPTASKFLAG_AllowDuplicate, RecordOutcome,
                                             check));
    ASSERT_TRUE(outcome.WaitForCall());
    EXPECT_EQ(outcome.m_nResponseCode, 200);
    EXPECT_TRUE(Test_n::ReadFile(root + "/" + test.m_pzResolved) == test.m_Data);
    // Every log line names the file as its requester did.
    EXPECT_TRUE(m_Log.Contains("Downloaded '" + root + "/" + test.m_pzListed + "'"));
  }
  EXPECT_EQ(Test_n::ListTree(root), (std::vector<std::string> { "Data", "Data/GUI", "Data/GUI/Small.BIN",
                                                                "Data/GUI/new", "Data/GUI/new/big.bin" }));
}

TEST_F(HTTPManagerTest, StalledTransferIsRestartedAndTheTimeoutGrows) {
  std::string data = Test_n::RandomBytes(50000, 5);
  FaultServer_c server([&data](const FaultRequest_s& request) {
    FaultResponse_s response = FaultResponse_s::Ok(data);
    if (request.m_nIndex == 0) {
      response.m_nSendBytes = 1000;
      response.m_bStall = true;
    }
    return response;
  });
  ASSERT_TRUE(server.Start());
  m_Manager.SetBaseURL(server.BaseURL());
  m_Manager.SetStallTimeout(1);
  Outcome_s outcome;
  ASSERT_TRUE(m_Manager.RequestDownload(&outcome, m_Folder / "s.bin", "s.bin", 0, RecordOutcome, 0));
  ASSERT_TRUE(outcome.WaitForCall());
  EXPECT_TRUE(outcome.m_Body == data);
  EXPECT_EQ(outcome.m_nRetries, 1u) << "a stall counts as a failed attempt";
  EXPECT_EQ(server.RequestCount("/s.bin"), 2);
  EXPECT_TRUE(m_Log.Contains("Request '" + server.BaseURL() + "s.bin' -> '" + (m_Folder / "s.bin") +
                             "' timed out. Restarting"));
  EXPECT_EQ(m_Manager.GetStallTimeout(), 2);
  EXPECT_EQ(m_Manager.GetStatistics().m_nBytesDownloaded, static_cast<int64_t>(data.size()));
}

TEST_F(HTTPManagerTest, ClosedPortEndsWithConnectFailedAtOnce) {
  uint16_t nPort = Test_n::FindFreeLoopbackPort();
  m_Manager.SetBaseURL("http://127.0.0.1:" + std::to_string(nPort));
  Outcome_s outcome;
  ASSERT_TRUE(m_Manager.RequestDownload(&outcome, m_Folder / "c.txt", "c.txt", 0, RecordOutcome, 0));
  ASSERT_TRUE(outcome.WaitForCall());
  EXPECT_TRUE(WaitUntilIdle());
  EXPECT_EQ(outcome.Calls(), 1);
  EXPECT_EQ(outcome.m_nFlags & HTTPTASKFLAG_AnyFailure, HTTPTASKFLAG_ConnectFailed);
  EXPECT_EQ(outcome.m_nRetries, 0u);
  EXPECT_TRUE(m_Log.Contains("c.txt: failed to connect"));
  EXPECT_EQ(m_Manager.GetStatistics().m_nFilesFailed, 0);
}

// --- limits, throttles, shutdown -----------------------------------------------------------------

TEST_F(HTTPManagerTest, ConnectionSettingIsClampedToOneToSixteen) {
  const std::pair<uint32_t, uint32_t> cases[] = { { 0, 1 },   { 1, 1 },    { 7, 7 },
                                                  { 16, 16 }, { 100, 16 }, { static_cast<uint32_t>(-5), 16 } };
  for (auto [nValue, nExpected] : cases) {
    SCOPED_TRACE(nValue);
    m_Manager.SetMaxConnections(nValue);
    EXPECT_EQ(m_Manager.GetMaxConnections(), nExpected);
  }
}

TEST_F(HTTPManagerTest, SixteenTransfersRunAtMostAndShutdownDropsThemPromptly) {
  FaultServer_c server(HoldOrServe);
  ASSERT_TRUE(server.Start());
  m_Manager.SetBaseURL(server.BaseURL());
  m_Manager.SetMaxConnections(16);
  s_nCountedCalls = 0;
  for (int i = 0; i < 12; ++i) {
    ASSERT_TRUE(
        m_Manager.RequestDownload(nullptr, "", "hold/f" + std::to_string(i), HTTPTASKFLAG_KeepInMemory, CountCall, 0));
  }
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(m_Manager.RequestDownload(nullptr, "", "hold/b" + std::to_string(i),
                                          HTTPTASKFLAG_KeepInMemory | HTTPTASKFLAG_Background, CountCall, 0));
  }
  ASSERT_TRUE(WaitForRunning(16));
  std::this_thread::sleep_for(300ms);
  uint32_t nWaiting = 0;
  uint32_t nRunning = 0;
  m_Manager.GetTaskCounts(nWaiting, nRunning);
  EXPECT_EQ(nRunning, 16u);
  EXPECT_EQ(nWaiting, 4u);

  auto start = std::chrono::steady_clock::now();
  m_Manager.Shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(s_nCountedCalls.load(), 0);
  EXPECT_EQ(m_Manager.GetPendingTaskCount(), 0u);
  EXPECT_FALSE(m_Manager.RequestDownload(nullptr, "", "late.txt", 0, nullptr, 0));
}

TEST_F(HTTPManagerTest, BackgroundTransferWaitsWhileForegroundRuns) {
  FaultServer_c server(HoldOrServe);
  ASSERT_TRUE(server.Start());
  m_Manager.SetBaseURL(server.BaseURL());
  m_Manager.SetMaxConnections(4);
  Outcome_s foreground;
  ASSERT_TRUE(m_Manager.RequestDownload(&foreground, "", "hold", HTTPTASKFLAG_KeepInMemory, RecordOutcome, 0));
  ASSERT_TRUE(WaitForRunning(1));
  Outcome_s background;
  ASSERT_TRUE(m_Manager.RequestDownload(&background, "", "bg.txt", HTTPTASKFLAG_KeepInMemory | HTTPTASKFLAG_Background,
                                        RecordOutcome, 0));
  ASSERT_TRUE(WaitForRunning(2));
  EXPECT_FALSE(background.WaitForCall(500ms));
  server.ReleaseStalls();
  ASSERT_TRUE(foreground.WaitForCall());
  ASSERT_TRUE(background.WaitForCall());
  EXPECT_EQ(background.m_Body, "body of /bg.txt");
}

// --- target files -----------------------------------------------------------------------------------

TEST(WriteBufferToFileTest, RelativePathsMayNotClimbOutOfTheInstallation) {
  const std::pair<const char*, bool> cases[] = {
    { "Data/file.bin", true },       { "Data/../file.bin", true },     { "./a/./b/../c", true },
    { "../file.bin", false },        { "Data/../../file.bin", false }, { "Data\\..\\..\\file.bin", false },
    { "/abs/../outside.bin", true },  // absolute names are the caller's choice
  };
  for (auto [pzPath, bInside] : cases) {
    SCOPED_TRACE(pzPath);
    EXPECT_EQ(IsPathInsideInstallation(pzPath), bInside);
  }
  IOBuffer body;
  ASSERT_EQ(body.Write("x", 1), 1u);
  EXPECT_FALSE(WriteBufferToFile(body, "../outside-of-installation.bin"));
  EXPECT_FALSE(Test_n::Exists("../outside-of-installation.bin"));
}

TEST_F(HTTPManagerTest, TargetThatCannotBeReplacedIsMovedAsideToPrev) {
  FaultServer_c server([](const FaultRequest_s&) { return FaultResponse_s::Ok("new contents"); });
  ASSERT_TRUE(server.Start());
  m_Manager.SetBaseURL(server.BaseURL());
  // A folder where the file should be: the replace fails, the rename to ".prev" makes room.
  std::filesystem::create_directories(m_Folder / "target/inside");
  Outcome_s outcome;
  ASSERT_TRUE(m_Manager.RequestDownload(&outcome, m_Folder / "target", "t.txt", 0, RecordOutcome, 0));
  ASSERT_TRUE(outcome.WaitForCall());
  EXPECT_EQ(outcome.m_nResponseCode, 200);
  EXPECT_EQ(Test_n::ReadFile(m_Folder / "target"), "new contents");
  EXPECT_TRUE(std::filesystem::is_directory(m_Folder / "target.prev/inside"));
  EXPECT_TRUE(m_Log.Contains("Failed to replace " + (m_Folder / "target") + ", trying to rename it"));

  // A target outside the installation is never written: the requester sees code 0.
  Outcome_s outside;
  ASSERT_TRUE(m_Manager.RequestDownload(&outside, "../escaped.txt", "u.txt", 0, RecordOutcome, 0));
  ASSERT_TRUE(outside.WaitForCall());
  EXPECT_EQ(outside.m_nResponseCode, 0);
  EXPECT_FALSE(Test_n::Exists("../escaped.txt"));
  EXPECT_TRUE(m_Log.Contains("Download succeeded but write to disk failed ../escaped.txt"));
}

TEST(WriteBufferToFileTest, FailedWriteSyncOrRenameLeavesTheOldFile) {
  struct Case_s {
    const char* pzFault;
    std::function<void(FaultyFileSystem_c&)> arm;
    bool bDurable;
  };
  const Case_s cases[] = {
    { "failed write", [](FaultyFileSystem_c& fs) { fs.FailNthWrite(1); }, false },
    { "full disk", [](FaultyFileSystem_c& fs) { fs.SetDiskBytesLeft(1000); }, true },
    { "failed sync", [](FaultyFileSystem_c& fs) { fs.FailNthSync(1); }, true },
    { "failed rename", [](FaultyFileSystem_c& fs) { fs.FailNthReplace(1); }, false },
    { "failed rename, durable", [](FaultyFileSystem_c& fs) { fs.FailNthReplace(1); }, true },
  };
  IOBuffer body;
  const std::string bytes = Test_n::RandomBytes(5000, 1);
  ASSERT_EQ(body.Write(bytes.data(), bytes.size()), bytes.size());
  for (const Case_s& c : cases) {
    SCOPED_TRACE(c.pzFault);
    Test_n::TempFolder_c folder;
    const std::string target = folder / "LocalConfig.xml";
    Test_n::WriteFile(target, "the old configuration");
    FaultyFileSystem_c fileSystem;
    Platform_n::ScopedFileSystem_c scope(fileSystem);
    c.arm(fileSystem);
    TestLogRecorder_c log;
    EXPECT_FALSE(WriteBufferToFile(body, target, c.bDurable));
    EXPECT_EQ(Test_n::ReadFile(target), "the old configuration");
    EXPECT_FALSE(Test_n::Exists(target + ".tmp"));
    EXPECT_TRUE(log.Contains("WriteFile: failed to close " + target)) << log.All();
  }
}

TEST_F(HTTPManagerTest, TargetFilesUnderFileSystemFaultsKeepTheOldBytesAndLeaveNoTemporaryFile) {
  // Longer than the meta page window, so a checked file is streamed, and shorter than a stream
  // piece, so its one write comes when the transfer has ended.
  const std::string body = Test_n::RandomBytes(20000, 2);
  FaultServer_c server([&](const FaultRequest_s&) { return FaultResponse_s::Ok(body); });
  ASSERT_TRUE(server.Start());
  m_Manager.SetBaseURL(server.BaseURL());
  enum class Holds_e { Old, New, Nothing };
  struct Case_s {
    const char* pzFault;
    std::function<void(FaultyFileSystem_c&)> arm;
    bool bStreamed;       // a checked file streamed to disk; else a durable body written from memory
    Holds_e eTarget;      // what the target holds afterwards
    bool bOldAtPrevious;  // the old bytes were moved aside to "<target>.prev" to make room
    int32_t nCode;        // what the notifier sees: 0 when the body could not be written
    const char* pzLine;   // a log line, followed by the target's name
  };
  auto failReplaces = [](int nCount) {
    return [nCount](FaultyFileSystem_c& fs) {
      for (int n = 1; n <= nCount; ++n) fs.FailNthReplace(static_cast<uint64_t>(n));
    };
  };
  const Case_s cases[] = {
    { "streamed: failed write", [](FaultyFileSystem_c& fs) { fs.FailNthWrite(1); }, true, Holds_e::Old, false, 0,
      "Download succeeded but write to disk failed " },
    { "streamed: full disk", [](FaultyFileSystem_c& fs) { fs.SetDiskBytesLeft(5000); }, true, Holds_e::Old, false, 0,
      "WriteFile: failed to close " },
    { "streamed: rename fails once", failReplaces(1), true, Holds_e::New, true, 200, "Failed to replace " },
    { "streamed: rename fails twice", failReplaces(2), true, Holds_e::Nothing, true, 0,
      "Download succeeded but write to disk failed " },
    // A body in memory is written once more at once (the folder looked up again), then once more
    // after the old file has moved aside.
    { "in memory: failed write", [](FaultyFileSystem_c& fs) { fs.FailNthWrite(1); }, false, Holds_e::New, false, 200,
      "WriteFile: failed to close " },
    { "in memory: failed sync", [](FaultyFileSystem_c& fs) { fs.FailNthSync(1); }, false, Holds_e::New, false, 200,
      "WriteFile: failed to close " },
    { "in memory: rename fails twice", failReplaces(2), false, Holds_e::New, true, 200, "Failed to replace " },
    { "in memory: full disk", [](FaultyFileSystem_c& fs) { fs.SetDiskBytesLeft(5000); }, false, Holds_e::Nothing, true,
      0, "Download succeeded but write to disk failed " },
  };
  int nCase = 0;
  for (const Case_s& c : cases) {
    SCOPED_TRACE(c.pzFault);
    const std::string target = m_Folder / ("file" + std::to_string(++nCase) + ".bin");
    Test_n::WriteFile(target, "old");
    FaultyFileSystem_c fileSystem;
    Platform_n::ScopedFileSystem_c scope(fileSystem);  // the manager thread is idle
    c.arm(fileSystem);
    Outcome_s outcome;
    if (c.bStreamed) {
      HTTPFileCheck_s check;
      check.m_WantedHash = ComputeMD5(body.data(), body.size());
      check.m_nSize = body.size();
      check.m_RootFolder = m_Folder.Path();
      ASSERT_TRUE(m_Manager.RequestCheckedFile(&outcome, target, "file.bin", HTTPTASKFLAG_AllowDuplicate, RecordOutcome,
                                               check));
    } else {
      ASSERT_TRUE(m_Manager.RequestDownload(&outcome, target, "file.bin",
                                            HTTPTASKFLAG_AllowDuplicate | HTTPTASKFLAG_Durable, RecordOutcome, 0));
    }
    ASSERT_TRUE(outcome.WaitForCall());
    ASSERT_TRUE(WaitUntilIdle());
    EXPECT_EQ(outcome.m_nResponseCode, c.nCode);
    switch (c.eTarget) {
      case Holds_e::Old: EXPECT_EQ(Test_n::ReadFile(target), "old"); break;
      case Holds_e::New: EXPECT_TRUE(Test_n::ReadFile(target) == body); break;
      case Holds_e::Nothing: EXPECT_FALSE(Test_n::Exists(target)); break;
    }
    if (c.bOldAtPrevious) {
      EXPECT_EQ(Test_n::ReadFile(target + ".prev"), "old");
    } else {
      EXPECT_FALSE(Test_n::Exists(target + ".prev"));
    }
    EXPECT_FALSE(Test_n::Exists(target + ".tmp"));
    EXPECT_TRUE(m_Log.Contains(c.pzLine + target)) << m_Log.All();
  }
}

TEST_F(HTTPManagerTest, TargetNamedInAnotherLetterCaseReplacesTheExistingFile) {
  FaultServer_c server([](const FaultRequest_s& request) { return FaultResponse_s::Ok("new " + request.m_Path); });
  ASSERT_TRUE(server.Start());
  m_Manager.SetBaseURL(server.BaseURL());
  Test_n::WriteFile(m_Folder / "Data/GUI/First.XML", "old");
  Test_n::WriteFile(m_Folder / "Data/GUI/Second.xml", "old");
  // The first file of a folder is resolved on disk, the later ones from what the folder held.
  for (const char* pzName : { "first.xml", "SECOND.XML", "third.xml" }) {
    ASSERT_TRUE(
        m_Manager.RequestDownload(nullptr, m_Folder / ("data/gui/" + std::string(pzName)), pzName, 0, nullptr, 0));
  }
  // Two new files of one batch whose names differ only in letter case, in a new folder: one file.
  ASSERT_TRUE(m_Manager.RequestDownload(nullptr, m_Folder / "Data/New/Case.txt", "one", 0, nullptr, 0));
  ASSERT_TRUE(m_Manager.RequestDownload(nullptr, m_Folder / "data/NEW/CASE.TXT", "two", 0, nullptr, 0));
  ASSERT_TRUE(WaitUntilIdle());
  EXPECT_EQ(Test_n::ReadFile(m_Folder / "Data/GUI/First.XML"), "new /first.xml");
  EXPECT_EQ(Test_n::ReadFile(m_Folder / "Data/GUI/Second.xml"), "new /SECOND.XML");
  EXPECT_EQ(Test_n::ReadFile(m_Folder / "Data/GUI/third.xml"), "new /third.xml");
  // The one written first names the folder and the file.
  const std::vector<std::string> tree = Test_n::ListTree(m_Folder.Path());
  const bool bFirstNamed = !tree.empty() && tree.back() == "Data/New/Case.txt";
  const std::string caseFile = bFirstNamed ? "Data/New/Case.txt" : "Data/NEW/CASE.TXT";
  EXPECT_EQ(tree, (std::vector<std::string> { "Data", "Data/GUI", "Data/GUI/First.XML", "Data/GUI/Second.xml",
                                              "Data/GUI/third.xml", bFirstNamed ? "Data/New" : "Data/NEW", caseFile }));
  const std::string content = Test_n::ReadFile(m_Folder / caseFile);
  EXPECT_TRUE(content == "new /one" || content == "new /two") << content;

  // The same without the manager's folder cache.
  IOBuffer body;
  ASSERT_EQ(body.Write("direct", 6), 6u);
  EXPECT_TRUE(WriteBufferToFile(body, m_Folder / "DATA/gui/FIRST.xml"));
  EXPECT_EQ(Test_n::ReadFile(m_Folder / "Data/GUI/First.XML"), "direct");
}

// --- proxy ------------------------------------------------------------------------------------------

class ProxyPathTest : public testing::Test {
 protected:
  // tinyproxy on a free loopback port, with basic authentication when credentials are given.
  void StartProxy(const std::string& credentials = std::string()) {
    if (access("/usr/bin/tinyproxy", X_OK) != 0) GTEST_SKIP() << "tinyproxy is not installed (scripts/setup)";
    m_nProxyPort = Test_n::FindFreeLoopbackPort();
    m_ProxyLog = m_ProxyFolder / "tinyproxy.log";
    std::string config = "Port " + std::to_string(m_nProxyPort) + "\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\n" +
                         "LogFile \"" + m_ProxyLog + "\"\nLogLevel Info\nMaxClients 20\n";
    if (!credentials.empty()) config += "BasicAuth " + credentials + "\n";
    if (geteuid() == 0) config += "User root\nGroup root\n";
    Test_n::WriteFile(m_ProxyFolder / "tinyproxy.conf", config);
    ASSERT_TRUE(m_Proxy.Start({ "/usr/bin/tinyproxy", "-d", "-c", m_ProxyFolder / "tinyproxy.conf" },
                              m_ProxyFolder / "output.log", m_nProxyPort))
        << Test_n::ReadFile(m_ProxyFolder / "output.log");
  }

  ProxyVariablesCleared_c m_Variables;
  Test_n::TempFolder_c m_ProxyFolder;
  Test_n::ServerProcess_c m_Proxy;
  uint16_t m_nProxyPort { 0 };
  std::string m_ProxyLog;
};

TEST_F(ProxyPathTest, DownloadsGoThroughTheProxyTheEnvironmentNames) {
  StartProxy();
  if (IsSkipped()) return;
  Test_n::TempFolder_c root;
  Test_n::WriteFile(root / "via-proxy.txt", "proxied body");
  Test_n::WriteFile(root / "direct.txt", "direct body");
  Test_n::Nginx_c nginx;
  ASSERT_TRUE(nginx.Start(root.Path())) << nginx.ErrorLog();
  const uint16_t nProxyPort = m_nProxyPort;
  const std::string& log = m_ProxyLog;

  struct Case_s {
    const char* m_pzName;
    const char* m_pzNoProxy;
    const char* m_pzFile;
    bool m_bThroughProxy;
  };
  const Case_s cases[] = {
    { "http_proxy set: through the proxy", nullptr, "via-proxy.txt", true },
    { "loopback in no_proxy: direct", "localhost,127.0.0.1", "direct.txt", false },
  };
  for (const Case_s& test : cases) {
    SCOPED_TRACE(test.m_pzName);
    ASSERT_TRUE(Platform_n::SetEnv("http_proxy", "http://127.0.0.1:" + std::to_string(nProxyPort) + "/"));
    if (test.m_pzNoProxy != nullptr) {
      ASSERT_TRUE(Platform_n::SetEnv("no_proxy", test.m_pzNoProxy));
    }
    HTTPManager_c manager;
    ASSERT_TRUE(manager.Initialise());
    std::string host;
    uint16_t nPort = 0;
    manager.GetProxy(host, nPort);
    EXPECT_EQ(host, "127.0.0.1");
    EXPECT_EQ(nPort, nProxyPort);
    manager.SetBaseURL(nginx.BaseURL());
    Outcome_s outcome;
    ASSERT_TRUE(manager.RequestDownload(&outcome, "", test.m_pzFile, HTTPTASKFLAG_KeepInMemory, RecordOutcome, 0));
    ASSERT_TRUE(outcome.WaitForCall());
    EXPECT_EQ(outcome.m_nResponseCode, 200);
    EXPECT_EQ(outcome.m_Body, Test_n::ReadFile(root / test.m_pzFile));
    manager.Shutdown();
    std::this_thread::sleep_for(100ms);  // tinyproxy writes its log line after the answer
    EXPECT_EQ(Test_n::ReadFile(log).find(test.m_pzFile) != std::string::npos, test.m_bThroughProxy)
        << Test_n::ReadFile(log);
  }
}

// An authenticating proxy gets the credentials of "http://user:password@host:port" (decoded);
// they reach no log line. Wrong ones end in the proxy's 407, retried as any HTTP error.
TEST_F(ProxyPathTest, AuthenticatingProxyGetsTheCredentialsOfTheVariable) {
  StartProxy("player s3cret.pw");
  if (IsSkipped()) return;
  Test_n::TempFolder_c root;
  Test_n::WriteFile(root / "file.txt", "through the authenticating proxy");
  Test_n::Nginx_c nginx;
  ASSERT_TRUE(nginx.Start(root.Path())) << nginx.ErrorLog();
  struct Case_s {
    const char* m_pzName;
    const char* m_pzUserInfo;
    int32_t m_nResponseCode;
  };
  const Case_s cases[] = {
    { "right credentials, percent-encoded", "player:s3cr%65t.pw", 200 },
    { "wrong password", "player:guess", 407 },
    { "none", "", 401 },
  };
  for (const Case_s& test : cases) {
    SCOPED_TRACE(test.m_pzName);
    TestLogRecorder_c log;
    std::string userInfo = *test.m_pzUserInfo ? std::string(test.m_pzUserInfo) + "@" : std::string();
    ASSERT_TRUE(Platform_n::SetEnv("http_proxy", "http://" + userInfo + "127.0.0.1:" + std::to_string(m_nProxyPort)));
    HTTPManager_c manager;
    manager.SetMaxRetries(0);
    ASSERT_TRUE(manager.Initialise());
    manager.SetBaseURL(nginx.BaseURL());
    Outcome_s outcome;
    ASSERT_TRUE(manager.RequestDownload(&outcome, "", "file.txt", HTTPTASKFLAG_KeepInMemory, RecordOutcome, 0));
    ASSERT_TRUE(outcome.WaitForCall());
    if (test.m_nResponseCode == 200) {
      EXPECT_EQ(outcome.m_nResponseCode, 200);
      EXPECT_EQ(outcome.m_Body, "through the authenticating proxy");
    } else {
      // tinyproxy answers a request without credentials with 401, wrong ones with 407.
      EXPECT_TRUE(outcome.m_nResponseCode == 407 || outcome.m_nResponseCode == 401) << outcome.m_nResponseCode;
      EXPECT_EQ(outcome.m_nFlags & HTTPTASKFLAG_AnyFailure, HTTPTASKFLAG_Failed);
    }
    manager.Shutdown();
    EXPECT_FALSE(log.Contains("s3cr")) << "the password reached the log";
    EXPECT_FALSE(log.Contains("guess"));
  }
}

}  // namespace

// --- HTTP/2 and TLS: requests in flight against connections ------------------------------------

// Over HTTP/1.1 (cleartext or TLS) the running transfers stay at the connection limit; once a
// server has answered over HTTP/2 (TLS by ALPN, or cleartext with prior knowledge) they go up to
// the requests-in-flight limit, and nginx sees no more connections than the connection limit
// either way.
TEST_F(HTTPManagerTest, RequestsInFlightFollowTheProtocolWhileConnectionsStayWithinTheLimit) {
  using Listener_e = Test_n::Nginx_c::Listener_e;
  struct Case_s {
    const char* m_pzName;
    Listener_e m_eListener;
    HTTPVersionPolicy_e m_ePolicy;
    const char* m_pzProtocol;  // what nginx logs for every request
    bool m_bMultiplexes;
    uint32_t m_nRequestsPerConnection { 0 };  // nginx closes a connection after so many (0: never)
  };
  const Case_s cases[] = {
    { "HTTP/1.1 cleartext", Listener_e::HTTP1, HTTPVersionPolicy_e::TLSOnly, "HTTP/1.1", false },
    { "HTTP/2 over TLS by ALPN", Listener_e::TLSHTTP2, HTTPVersionPolicy_e::TLSOnly, "HTTP/2.0", true },
    { "HTTP/2 cleartext with prior knowledge", Listener_e::HTTP2Cleartext, HTTPVersionPolicy_e::PriorKnowledge,
      "HTTP/2.0", true },
    { "TLS with HTTP/2 turned off", Listener_e::TLSHTTP2, HTTPVersionPolicy_e::HTTP1Only, "HTTP/1.1", false },
    // Each new cleartext connection is opened with prior knowledge again, whatever the others do.
    { "HTTP/2 cleartext, connections closed by the server", Listener_e::HTTP2Cleartext,
      HTTPVersionPolicy_e::PriorKnowledge, "HTTP/2.0", true, 25 },
  };
  constexpr uint32_t kConnections = 2;
  constexpr uint32_t kRequests = 6;
  constexpr int kSlowFiles = 10;  // served slowly, so that they are all seen running
  constexpr int kFastFiles = 150;
  Test_n::TestCertificates_s certificates;
  ASSERT_TRUE(Test_n::MakeTestCertificates(m_Folder / "certificates", {}, certificates));
  Test_n::TempFolder_c root;
  std::vector<std::string> names;
  for (int i = 0; i < kSlowFiles; ++i) names.push_back("slow/" + std::to_string(i) + ".bin");
  for (int i = 0; i < kFastFiles; ++i)
    names.push_back("fast/" + std::to_string(i % 13) + "/" + std::to_string(i) + ".bin");
  for (size_t i = 0; i < names.size(); ++i) {
    Test_n::WriteFile(root / names[i],
                      Test_n::RandomBytes(i < kSlowFiles ? 1500 : 200 + i * 31, static_cast<uint32_t>(i)));
  }
  Test_n::WriteFile(root / "first.txt", "first");

  for (const Case_s& test : cases) {
    SCOPED_TRACE(test.m_pzName);
    Test_n::Nginx_c::Options_s options;
    options.m_eListener = test.m_eListener;
    options.m_pCertificates = &certificates;
    options.m_AccessLogFormat = "$server_protocol $connection $status";
    options.m_ExtraServerLines = "    location /slow/ { limit_rate 1k; }";
    if (test.m_nRequestsPerConnection != 0) {
      options.m_ExtraServerLines += "\n    keepalive_requests " + std::to_string(test.m_nRequestsPerConnection) + ";";
    }
    Test_n::Nginx_c nginx;
    ASSERT_TRUE(nginx.Start(root.Path(), options)) << nginx.ErrorLog();
    ASSERT_TRUE(m_Manager.Initialise());
    m_Manager.SetBaseURL(nginx.BaseURL());
    m_Manager.SetMaxConnections(kConnections);
    m_Manager.SetMaxRequests(kRequests);
    m_Manager.SetHTTPVersionPolicy(test.m_ePolicy);
    m_Manager.SetCAFile(certificates.m_CAFile);
    const std::string out = m_Folder / ("out-" + std::to_string(&test - cases));

    // The first answer tells what the server speaks.
    ASSERT_TRUE(m_Manager.RequestDownload(nullptr, out + "/first.txt", "first.txt", 0, nullptr, 0));
    ASSERT_TRUE(WaitUntilIdle());
    EXPECT_EQ(m_Manager.GetMultiplexingServerCount(), test.m_bMultiplexes ? 1u : 0u);

    for (const std::string& name : names)
      ASSERT_TRUE(m_Manager.RequestDownload(nullptr, out + "/" + name, name, 0, nullptr, 0));
    const uint32_t nInFlight = test.m_bMultiplexes ? kRequests : kConnections;
    ASSERT_TRUE(WaitForRunning(nInFlight));
    std::this_thread::sleep_for(300ms);  // no more start meanwhile
    uint32_t nWaiting = 0;
    uint32_t nRunning = 0;
    m_Manager.GetTaskCounts(nWaiting, nRunning);
    EXPECT_EQ(nRunning, nInFlight);
    EXPECT_EQ(nWaiting, names.size() - nInFlight);
    ASSERT_TRUE(WaitUntilIdle(60s));

    for (size_t i = 0; i < names.size(); ++i) {
      SCOPED_TRACE(names[i]);
      EXPECT_TRUE(Test_n::ReadFile(out + "/" + names[i]) == Test_n::ReadFile(root / names[i]));
    }
    EXPECT_EQ(m_Manager.GetStatistics().m_nFilesFailed, 0);
    m_Manager.Shutdown();
    nginx.Stop();
    std::vector<std::string> lines = nginx.AccessLog();
    EXPECT_EQ(lines.size(), names.size() + 1);
    std::set<std::string> connections;
    for (const std::string& line : lines) {
      std::istringstream fields(line);
      std::string protocol, connection, status;
      fields >> protocol >> connection >> status;
      EXPECT_EQ(protocol, test.m_pzProtocol) << line;
      EXPECT_EQ(status, "200") << line;
      connections.insert(connection);
    }
    if (test.m_nRequestsPerConnection == 0) {
      EXPECT_LE(connections.size(), kConnections);
    } else {
      EXPECT_GE(connections.size(), names.size() / test.m_nRequestsPerConnection);
    }
    EXPECT_EQ(m_Log.Count("retry #"), 0) << "a closed connection is no failed attempt";
  }
}

// Verification is never off: a certificate the manager cannot verify ends the task at once,
// without a retry, with its own flag and curl's reason in the log line.
TEST_F(HTTPManagerTest, UnverifiableCertificateEndsTheTaskAtOnceNamingTheProblem) {
  struct Case_s {
    const char* m_pzName;
    Test_n::TestCertificateOptions_s m_Options;
    bool m_bTrustTheCA;
    const char* m_pzReason;  // part of curl's error text
  };
  const Case_s cases[] = {
    { "unknown CA", {}, false, "unable to get local issuer certificate" },
    { "another host name", { "DNS:other.test", false }, true, "no alternative certificate subject name matches" },
    { "expired", { "IP:127.0.0.1", true }, true, "certificate has expired" },
  };
  Test_n::TempFolder_c root;
  Test_n::WriteFile(root / "f.txt", "body");
  m_Manager.SetMaxRetries(20);
  for (const Case_s& test : cases) {
    SCOPED_TRACE(test.m_pzName);
    Test_n::TestCertificates_s certificates;
    ASSERT_TRUE(Test_n::MakeTestCertificates(m_Folder / ("certificates-" + std::to_string(&test - cases)),
                                             test.m_Options, certificates));
    Test_n::Nginx_c::Options_s options;
    options.m_eListener = Test_n::Nginx_c::Listener_e::TLSHTTP2;
    options.m_pCertificates = &certificates;
    Test_n::Nginx_c nginx;
    ASSERT_TRUE(nginx.Start(root.Path(), options)) << nginx.ErrorLog();
    m_Manager.SetBaseURL(nginx.BaseURL());
    m_Manager.SetCAFile(test.m_bTrustTheCA ? certificates.m_CAFile : std::string());
    m_Log.Clear();
    Outcome_s outcome;
    ASSERT_TRUE(m_Manager.RequestDownload(&outcome, m_Folder / "f.txt", "f.txt", 0, RecordOutcome, 0));
    ASSERT_TRUE(outcome.WaitForCall());
    EXPECT_EQ(outcome.m_nFlags & (HTTPTASKFLAG_AnyFailure | HTTPTASKFLAG_CertificateRefused),
              HTTPTASKFLAG_Failed | HTTPTASKFLAG_CertificateRefused);
    EXPECT_EQ(outcome.m_nRetries, 0u);
    EXPECT_EQ(m_Log.Count("f.txt: the connection was refused for security reasons: "), 1) << m_Log.All();
    EXPECT_TRUE(m_Log.Contains(test.m_pzReason)) << m_Log.All();
    EXPECT_FALSE(m_Log.Contains("retry #")) << m_Log.All();
    EXPECT_FALSE(Test_n::Exists(m_Folder / "f.txt"));
  }
}
