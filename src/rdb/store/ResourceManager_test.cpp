/*
 * Exercises the manager and the request handling of its sources against real index files in a
 * temporary folder. The fixture fills a main and a sub-folder source, closes them and then creates
 * the global manager, which each test reaches through the free functions. Where a test needs a
 * certain answer, FixedSource_c supplies it and counts the fetches. Its requests run either at
 * once on the calling thread, when marked synchronous, or from the queue through Drain, so most
 * tests need no waiting.
 */
#include "rdb/store/ResourceManager.h"

#include <gtest/gtest.h>

#include "core/IOBuffer.h"
#include "rdb/store/LocalRDBSource.h"
#include "rdb/store/RDBTestSupport.h"
#include "support/TestSupport.h"

using namespace RDBTest_n;

namespace {

// A source that gives the same answer to every fetch and counts them.
class FixedSource_c : public RDBSource_c {
 public:
  explicit FixedSource_c(RDBFetchResult_e nAnswer, std::string bytes = {})
      : RDBSource_c("Fixed Source"), m_nAnswer(nAnswer), m_Bytes(std::move(bytes)) {
    // Replaces all flags, leaving only the readable bit, which LoadResourceSync requires before it
    // asks a source.
    m_nFlags.store(RDBSOURCEFLAG_Readable);
  }
  bool HasResource(const ResourceID_t&) override { return m_nAnswer != RDBFETCH_NotFound; }
  RDBFetchResult_e FetchResource(const ResourceID_t&, ResourceBuffer& buffer, uint32_t) override {
    // Counted before the answer is looked at, so failed and missing fetches count too; the retry
    // tests depend on this.
    ++m_nCalls;
    if (m_nAnswer == RDBFETCH_Ok) buffer.Write(m_Bytes.data(), m_Bytes.size());
    return m_nAnswer;
  }
  // Serves the queue on the calling thread (the source thread is not started).
  void Drain() {
    while (ResourceRequestPtr pRequest = PopRequest()) ProcessRequest(pRequest);
  }
  std::atomic<uint32_t> m_nCalls { 0 };

 private:
  RDBFetchResult_e m_nAnswer;
  std::string m_Bytes;
};

class Listener_c : public ResourceListener_c {
 public:
  void OnResourceLoaded(ResourceRequest_c&) override {
    ++m_nLoaded;
    m_Done.Signal();
  }
  void OnResourceFailed(ResourceRequest_c&) override {
    ++m_nFailed;
    m_Done.Signal();
  }
  // This name turns up in the log text that the missing-resource test looks for.
  String GetListenerName() const override { return "TestListener"; }
  std::atomic<int> m_nLoaded { 0 };
  std::atomic<int> m_nFailed { 0 };
  Platform_n::Event_c m_Done;
};

// Folds success and content into one string, so a test can compare a single value. No test
// resource may contain the text "<failed>", or a failure would look like a success.
std::string Load(const ResourceID_t& id) {
  ResourceBufferHolder_c buffer;
  if (!LoadResourceSync(id, *buffer)) return "<failed>";
  // The bytes are copied here because the holder gives the buffer back to the pool when the
  // function returns.
  return std::string(buffer->View());
}

// Runs in a fresh installation folder: "RDB/" for the main source, "RDB/extra/" for a
// sub-folder source, both prepared through real inserts and saves before the manager starts.
class ResourceManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      // The inner block destroys both preparing sources before CreateResourceManager opens the
      // same folder, so the manager starts from saved files alone.
      LocalRDBSource_c main(0, "RDB");
      main.SetFreeSpaceFunction(FreeSpace(200 * kMiB));
      // 9:2 is out of date here; 9:4 is current here and differs in the sub-folder.
      Fill(main, { { 9, 1, "main one" }, { 9, 2, "old two" }, { 9, 4, "main four" } });
      EditTables(main, [](LocalRDBSource_c::Tables_s& tables) {
        // Index 1 is 9:2, the second resource filled in. Expecting the hash of "sub two" makes the
        // main copy stale and the sub-folder copy the right one.
        tables.m_Locations[1].m_ExpectedHash = HashOf("sub two");
        tables.m_Locations[1].m_nFlags |= RDBLOCATIONFLAG_OutOfDate;
      });
      ASSERT_TRUE(main.SaveIndices(true));
      LocalRDBSource_c extra(0, "RDB/extra");
      extra.SetFreeSpaceFunction(FreeSpace(200 * kMiB));
      // Three cases against the main source: 9:2 matches the hash expected there, 9:3 is unknown
      // there, and 9:4 has other bytes than the current main copy.
      Fill(extra, { { 9, 2, "sub two" }, { 9, 3, "sub three" }, { 9, 4, "sub four" } });
      ASSERT_TRUE(extra.SaveIndices(true));
    }
    ASSERT_TRUE(CreateResourceManager());
    // The cast is valid because the lookup goes by the local kind, and the main source is the only
    // local one at this point.
    m_pMain = static_cast<LocalRDBSource_c*>(FindSourceByKind(RDBSOURCEKIND_Local));
    ASSERT_NE(m_pMain, nullptr);
  }
  void TearDown() override { DestroyResourceManager(); }

  // Must stay above m_Current, whose initialiser uses its path. Members are destroyed in reverse
  // order and after TearDown, so the manager has gone before the folder does.
  Test_n::TempFolder_c m_Folder;
  CurrentFolder_c m_Current { m_Folder.Path() };
  // Owned by the manager, so it dangles once a test calls DestroyResourceManager itself.
  LocalRDBSource_c* m_pMain { nullptr };
};

}  // namespace

TEST_F(ResourceManagerTest, CreationAddsTheMainSourceAndLogsTheMissingServer) {
  // The fixture's manager was made before the log capture existed, so it is removed and created
  // again while the capture is listening. Loading 9:1 at the end shows that the data survives this
  // restart.
  DestroyResourceManager();
  LogCapture_c log;
  ASSERT_TRUE(CreateResourceManager());
  ASSERT_TRUE(CreateResourceManager()) << "a second call keeps the manager";
  // Still one source after two calls: the second returns before it adds anything.
  EXPECT_EQ(GetResourceManager()->GetSources().size(), 1u);
  EXPECT_TRUE(IsLocalDatabasePresent());
  EXPECT_TRUE(log.Contains("No project defined, you are missing the project configuration keys")) << log.All();
  EXPECT_EQ(FindSourceByKind(RDBSOURCEKIND_Server), nullptr);
  EXPECT_EQ(GetServerDatasetName(), "");
  EXPECT_EQ(GetServerHostName(), "");
  EXPECT_EQ(Load(ResourceID_t(9, 1)), "main one");
}

TEST_F(ResourceManagerTest, LoadResourceSyncFindsResourcesThroughSubfolderSources) {
  EXPECT_EQ(Load(ResourceID_t(9, 3)), "<failed>") << "before the sub-folder source exists";
  AddSubfolderSources(*m_pMain);
  ASSERT_EQ(GetResourceManager()->GetSources().size(), 2u);
  EXPECT_FALSE(GetResourceManager()->GetSources()[1]->AnyFlagsSet(RDBSOURCEFLAG_Writeable));
  EXPECT_EQ(Load(ResourceID_t(9, 1)), "main one");
  EXPECT_EQ(Load(ResourceID_t(9, 2)), "sub two") << "the main copy is excluded: the sub-folder copy is current";
  EXPECT_EQ(Load(ResourceID_t(9, 3)), "sub three") << "only in the sub-folder";
  // The main source comes first in the list and has a current copy, so its answer ends the load.
  EXPECT_EQ(Load(ResourceID_t(9, 4)), "main four") << "the sub-folder copy is not the expected version";
  EXPECT_EQ(Load(ResourceID_t(9, 5)), "<failed>");
  EXPECT_FALSE(Test_n::Exists("RDB/extra/le.idx.previous")) << "read-only sources write nothing";
}

TEST_F(ResourceManagerTest, LoadResourceSyncStopsAtOnceWhenNobodyHasItAndRetriesFailures) {
  auto pFailing = std::make_unique<FixedSource_c>(RDBFETCH_Failed);
  // Ownership moves to the manager in the next line, so a plain pointer is kept for reading the
  // counter and changing flags.
  FixedSource_c* pFailingSource = pFailing.get();
  GetResourceManager()->AddSource(std::move(pFailing));
  EXPECT_EQ(Load(ResourceID_t(9, 1)), "main one") << "the first source answers first";
  EXPECT_EQ(pFailingSource->m_nCalls, 0u);
  EXPECT_EQ(Load(ResourceID_t(8, 8)), "<failed>");
  // The main source does not know 8:8 and passes it on; the failing source then ends each round
  // with a failure, which gives one call for each of the RESMNGR_SyncLoadAttempts attempts.
  EXPECT_EQ(pFailingSource->m_nCalls, 10u);

  // Taken out of the round, so that only "not found" and "unavailable" answers remain and the load
  // has no reason to retry.
  pFailingSource->ClearFlags(RDBSOURCEFLAG_Readable);
  auto pMissing = std::make_unique<FixedSource_c>(RDBFETCH_Unavailable);
  FixedSource_c* pMissingSource = pMissing.get();
  GetResourceManager()->AddSource(std::move(pMissing));
  EXPECT_EQ(Load(ResourceID_t(8, 8)), "<failed>");
  EXPECT_EQ(pMissingSource->m_nCalls, 1u) << "answers 1 and 4 end the load after one attempt";
  EXPECT_EQ(pFailingSource->m_nCalls, 10u) << "sources without the readable bit are not asked";
}

TEST_F(ResourceManagerTest, MarkResourceBrokenMarksTheLocationAndWritesStatusFile) {
  EXPECT_FALSE(MarkResourceBroken(ResourceID_t(8, 8)));
  EXPECT_FALSE(Test_n::Exists("status.bin"));
  ASSERT_TRUE(MarkResourceBroken(ResourceID_t(9, 1)));
  // The length is given because the content includes the terminating null: six letters and one
  // zero byte. Built from the literal alone, the string would stop before it.
  EXPECT_EQ(Test_n::ReadFile("status.bin"), std::string("Broken\0", 7));
  RDBLocation_s location;
  ASSERT_TRUE(m_pMain->FindLocation(ResourceID_t(9, 1), false, &location));
  EXPECT_TRUE(location.AnyFlagsSet(RDBLOCATIONFLAG_OutOfDate));
  // Despite the function's name, the location gets the out-of-date flag and not the broken one.
  EXPECT_FALSE(location.AnyFlagsSet(RDBLOCATIONFLAG_Broken));
}

TEST_F(ResourceManagerTest, OutOfSpaceOfALocalSourceEndsTheUpdate) {
  EXPECT_FALSE(AnyLocalSourceOutOfSpace());
  // Setting the flag directly stands for a full disk, which the test could not easily produce.
  m_pMain->SetFlags(RDBSOURCEFLAG_OutOfSpace);
  EXPECT_TRUE(AnyLocalSourceOutOfSpace());
}

TEST_F(ResourceManagerTest, ExcludedTypesAreEditedAndTested) {
  AddExcludedType(RESOURCETYPE_Texture);
  AddExcludedType(RESOURCETYPE_AudioA);
  RemoveExcludedType(RESOURCETYPE_AudioA);
  EXPECT_TRUE(IsTypeExcluded(RESOURCETYPE_Texture));
  EXPECT_FALSE(IsTypeExcluded(RESOURCETYPE_AudioA));
  EXPECT_EQ(GetResourceManager()->GetExcludedTypes().size(), 1u);
}

// Expects five lines: a request and its outcome for 9:1, the same pair for 7:7, and the line
// written by hand. The text sent after closing must not appear.
TEST_F(ResourceManagerTest, DownloadLogRecordsFetchStepsWithTime) {
  EnableDownloadLog(true);
  ASSERT_TRUE(IsDownloadLogEnabled());
  EXPECT_EQ(Load(ResourceID_t(9, 1)), "main one");
  EXPECT_EQ(Load(ResourceID_t(7, 7)), "<failed>");
  WriteDownloadLogLine("ends with crlf\r\n");
  EnableDownloadLog(false);
  WriteDownloadLogLine("not written");
  std::string log = Test_n::ReadFile(RESMNGR_DownloadLogName);
  std::vector<std::string> lines;
  for (size_t nStart = 0; nStart < log.size();) {
    // Relies on the file ending in a newline, as WriteDownloadLogLine ensures. Without one, find
    // would return npos, nEnd + 1 would wrap to 0 and the loop would start over.
    size_t nEnd = log.find('\n', nStart);
    lines.push_back(log.substr(nStart, nEnd - nStart));
    nStart = nEnd + 1;
  }
  ASSERT_EQ(lines.size(), 5u) << log;
  for (const std::string& line : lines) {
    // The prefix is 11 characters long: a bracket, eight for the time, then "] " at positions 9
    // and 10.
    ASSERT_GE(line.size(), 11u);
    EXPECT_EQ(line[0], '[');
    EXPECT_EQ(line.substr(9, 2), "] ");
  }
  EXPECT_EQ(lines[0].substr(11), "INFO: LocalRDBSource_c: ResourceID_t(9:1) FetchResource request.");
  EXPECT_EQ(lines[1].substr(11), "INFO: LocalRDBSource_c: ResourceID_t(9:1) found locally.");
  EXPECT_EQ(lines[3].substr(11), "IMPORTANT: LocalRDBSource_c: ResourceID_t(7:7) not found.");
  // Splitting at the newline leaves the carriage return. Had a second newline been added to the
  // text, there would be an empty sixth line.
  EXPECT_EQ(lines[4].substr(11), "ends with crlf\r");
}

TEST_F(ResourceManagerTest, BufferPoolKeepsSmallBuffersWithinFiveMiB) {
  ResourceManager_c& manager = *GetResourceManager();
  // Opening the sources may have left buffers in the pool, and the counts below need to start from
  // zero.
  manager.EmptyBufferPool();
  auto release = [](uint64_t nCapacity) {
    ResourceBuffer* pBuffer = AcquireResourceBuffer();
    EXPECT_TRUE(pBuffer->Reserve(nCapacity));
    pBuffer->Write("x", 1);
    ReleaseResourceBuffer(pBuffer);
  };
  release(RESOURCEBUFFER_MaxPooledCapacity + 1);
  EXPECT_EQ(manager.GetPooledBufferCount(), 0u) << "above 512 KiB: deleted";
  for (int n = 0; n < 10; ++n) release(RESOURCEBUFFER_MaxPooledCapacity);
  EXPECT_EQ(manager.GetPooledBufferCount(), 1u) << "the pooled one is taken again each time";

  // All eleven are held at once, so each must be a different buffer: the first empties the pool
  // and the other ten are new. Released one after another, ten fill the limit exactly and the last
  // no longer fits.
  std::vector<ResourceBuffer*> held;
  for (int n = 0; n < 11; ++n) {
    held.push_back(AcquireResourceBuffer());
    ASSERT_TRUE(held.back()->Reserve(RESOURCEBUFFER_MaxPooledCapacity));
  }
  for (ResourceBuffer* pBuffer : held) ReleaseResourceBuffer(pBuffer);
  EXPECT_EQ(manager.GetPooledBufferCount(), 10u) << "5 MiB pooled: the eleventh is deleted";
  EXPECT_EQ(manager.GetPooledCapacity(), RESOURCEBUFFER_MaxPoolCapacity);

  ResourceBuffer* pBuffer = AcquireResourceBuffer();
  EXPECT_EQ(pBuffer->GetSize(), 0u) << "pooled buffers come back empty";
  EXPECT_EQ(pBuffer->GetRefCount(), 1u);
  // The count goes from 1 to 2, so the first release only brings it back to 1 and the pool stays
  // at nine. The second reaches zero and returns the buffer.
  pBuffer->AddRef();
  ReleaseResourceBuffer(pBuffer);
  EXPECT_EQ(manager.GetPooledBufferCount(), 9u) << "still referenced";
  ReleaseResourceBuffer(pBuffer);
  EXPECT_EQ(manager.GetPooledBufferCount(), 10u);
}

// A request is given up after three failed fetches. If the resource can be marked broken, it gets
// a second round of three, so 9:1 takes six calls and 8:8 only three.
TEST_F(ResourceManagerTest, FailingRequestGivesUpAtTheThirdFailureUnlessMarkedBroken) {
  struct Case_s {
    ResourceID_t id;
    uint32_t nCalls;
  };
  // 8:8 is unknown locally, so it cannot be marked broken; 9:1 can.
  for (const Case_s& c : { Case_s { ResourceID_t(8, 8), 3 }, Case_s { ResourceID_t(9, 1), 6 } }) {
    SCOPED_TRACE(c.id.ToText());
    FixedSource_c source(RDBFETCH_Failed);
    Listener_c listener;
    auto pRequest = std::make_shared<ResourceRequest_c>(c.id, 0);
    pRequest->AddListener(&listener);
    ASSERT_TRUE(source.AddRequest(pRequest, false));
    // Drain pops until the queue is empty, so retries that were put back are served within this
    // one call.
    source.Drain();
    EXPECT_EQ(source.m_nCalls, c.nCalls);
    EXPECT_EQ(pRequest->GetObject().GetState(), RDBOBJSTATE_Failed);
    EXPECT_EQ(listener.m_nFailed, 1);
    EXPECT_TRUE(pRequest->IsFinished());
  }
  EXPECT_EQ(Test_n::ReadFile("status.bin"), std::string("Broken\0", 7));

  // Uses 8:8 again, which cannot be marked broken, so three calls are expected. They must have
  // happened inside AddRequest, as Drain is not called.
  FixedSource_c source(RDBFETCH_Failed);
  auto pSync = std::make_shared<ResourceRequest_c>(ResourceID_t(8, 8), RESMNGRFLAG_SyncLoad);
  ASSERT_TRUE(source.AddRequest(pSync, false));
  EXPECT_EQ(source.m_nCalls, 3u) << "synchronous: retried at once on the calling thread";
  EXPECT_EQ(source.GetQueueLength(), 0u);
}

// Each row sets the request flags and what should follow. For "to finished list" the general
// message is logged, but the listener is neither named in the log nor called, and the request
// waits in the manager's list instead.
TEST_F(ResourceManagerTest, MissingResourceRequestsReportOrGoToTheFinishedList) {
  struct Case_s {
    const char* pzName;
    uint32_t nFlags;
    bool bMessage;
    bool bFinishedList;
  };
  const Case_s cases[] = {
    { "plain", 0, true, false },
    { "quiet", RESMNGRFLAG_Quiet, false, false },
    { "to finished list", RESMNGRFLAG_ToFinishedList, true, true },
  };
  for (const Case_s& c : cases) {
    SCOPED_TRACE(c.pzName);
    FixedSource_c source(RDBFETCH_NotFound);
    source.SetManager(GetResourceManager());  // as if the manager held it
    Listener_c listener;
    auto pRequest = std::make_shared<ResourceRequest_c>(ResourceID_t(8, 8), c.nFlags);
    pRequest->AddListener(&listener);
    LogCapture_c log;
    ASSERT_TRUE(source.AddRequest(pRequest, false));
    source.Drain();
    EXPECT_EQ(log.Contains("RDBSource_c::ProcessRequest. Resource 8:8 does not exist in any available RDB sources."),
              c.bMessage)
        << log.All();
    EXPECT_EQ(log.Contains("TestListener requested child resource 8:8 which does not exist"),
              c.bMessage && !c.bFinishedList)
        << log.All();
    EXPECT_EQ(pRequest->GetObject().GetState(), RDBOBJSTATE_Failed);
    // Taking the list also empties it, so the next case counts only its own request.
    std::vector<ResourceRequestPtr> finished = GetResourceManager()->TakeFinishedRequests();
    EXPECT_EQ(finished.size(), c.bFinishedList ? 1u : 0u);
    EXPECT_EQ(listener.m_nFailed, c.bFinishedList ? 0 : 1);
  }
}

// Follows one request across two threads. The source thread loads the data and leaves the state at
// delivered; the listener is called only when this thread runs the deferred job, which completes
// the request. Jobs left from earlier are run first, so that exactly one is counted later.
TEST_F(ResourceManagerTest, QueuedRequestIsDeliveredThroughTheSourceThreadAndADeferredJob) {
  Listener_c listener;
  auto pRequest = std::make_shared<ResourceRequest_c>(ResourceID_t(9, 4), 0);
  pRequest->AddListener(&listener);
  (void)RunDeferredResourceJobs();
  ASSERT_TRUE(m_pMain->AddRequest(pRequest, false));
  // The wait has a limit, so a source thread that never delivers fails the test and does not hang
  // it.
  ASSERT_TRUE(GetDeferredResourceJobEvent().Wait(10000));
  EXPECT_EQ(pRequest->GetObject().GetState(), RDBOBJSTATE_Delivered);
  EXPECT_EQ(RunDeferredResourceJobs(), 1u);
  EXPECT_EQ(listener.m_nLoaded, 1);
  EXPECT_EQ(pRequest->GetObject().GetState(), RDBOBJSTATE_Complete);
  EXPECT_EQ(pRequest->GetObject().GetData(), "main four");
}

// Both requests are synchronous, so each AddRequest has done its work on return and the states can
// be checked in between. The child is attached before the parent is added; the parent then has its
// own bytes but must wait, and its listener hears nothing until the child completes.
TEST_F(ResourceManagerTest, ParentCompletesAfterItsLastChild) {
  FixedSource_c source(RDBFETCH_Ok, "bytes");
  Listener_c parentListener;
  auto pParent = std::make_shared<ResourceRequest_c>(ResourceID_t(1, 1), RESMNGRFLAG_SyncLoad);
  auto pChild = std::make_shared<ResourceRequest_c>(ResourceID_t(1, 2), RESMNGRFLAG_SyncLoad);
  pParent->AddListener(&parentListener);
  pParent->AddChild(pChild);
  ASSERT_TRUE(source.AddRequest(pParent, false));
  EXPECT_EQ(pParent->GetObject().GetState(), RDBOBJSTATE_WaitingForChildren);
  EXPECT_EQ(parentListener.m_nLoaded, 0);
  ASSERT_TRUE(source.AddRequest(pChild, false));
  EXPECT_EQ(pChild->GetObject().GetState(), RDBOBJSTATE_Complete);
  // Nobody touches the parent directly here: finishing its only open child is what completes it
  // and calls its listener once.
  EXPECT_EQ(pParent->GetObject().GetState(), RDBOBJSTATE_Complete);
  EXPECT_EQ(parentListener.m_nLoaded, 1);
  EXPECT_EQ(pParent->GetOpenChildren(), 0u);
}
