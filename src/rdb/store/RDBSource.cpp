/*
 * Moves resource requests from a source's queue to their listeners. The source thread pops a
 * request, fetches its bytes into a pooled buffer and leaves a delivery job in one process-wide
 * list, which RunDeferredResourceJobs empties; synchronous requests take the same path on the
 * calling thread without queue or job. Delivery fills the object, and its state then decides
 * whether the request completes, waits for children or fails. A finished child unlinks itself from
 * its parents and so may complete them.
 */
#include "rdb/store/RDBSource.h"

#include <algorithm>

#include "core/Assert.h"
#include "core/Debug.h"
#include "rdb/store/ResourceManager.h"

namespace {

constexpr const char* kCategory = "ResourceManager";
// More waiting deferred jobs than this and a new delivery runs at once.
constexpr size_t kMaxDeferredJobs = 20;
// On this failure, and only on this one, ProcessRequest calls MarkResourceBroken; a false answer
// ends the request early.
constexpr uint32_t kFailuresBeforeBroken = 3;
constexpr uint32_t kFailuresBeforeGivingUp = 6;

struct DeferredJobs_s {
  std::mutex m_Lock;
  std::deque<std::function<void()>> m_Jobs;  // Guarded by m_Lock
  Platform_n::Event_c m_Event;
};
DeferredJobs_s& Jobs() {
  // A function-local static is built on first use, and C++ guarantees that this happens once even
  // when several source threads arrive together.
  static DeferredJobs_s s_Jobs;
  return s_Jobs;
}

// Hands the buffer to the object, completes the request and gives the buffer back.
void RunDelivery(const ResourceRequestPtr& pRequest, ResourceBuffer* pBuffer) {
  RDBObject_t& object = pRequest->GetObject();
  (void)pBuffer->Seek(0, IOSEEK_Start);
  // Complete reads this state: Accepted can go on to Complete, while Rejected passes both of its
  // state checks and ends in OnResourceFailed.
  object.SetState(object.AcceptData(*pBuffer) ? RDBOBJSTATE_Accepted : RDBOBJSTATE_Rejected);
  pRequest->Complete();
  ReleaseResourceBuffer(pBuffer);
}

}  // namespace

// ---- RDBObject_t / ResourceRequest_c ---------------------------------------------------------

bool RDBObject_t::AcceptData(ResourceBuffer& buffer) {
  // Copies from the current position to the end, because the buffer is released once the delivery
  // is over.
  m_Data.assign(buffer.View().substr(static_cast<size_t>(buffer.GetPosition())));
  return true;
}

ResourceRequest_c::ResourceRequest_c(const ResourceID_t& id, uint32_t nFlags, std::shared_ptr<RDBObject_t> pObject,
                                     uint32_t nOffset, uint32_t nLength)
    : m_ID(id), m_nFlags(nFlags), m_nOffset(nOffset), m_nLength(nLength), m_pObject(std::move(pObject)) {
  // From here on m_pObject is never null, which GetObject relies on when it dereferences it.
  if (!m_pObject) m_pObject = std::make_shared<RDBObject_t>(id);
}

void ResourceRequest_c::AddListener(ResourceListener_c* pListener) {
  std::lock_guard<std::recursive_mutex> guard(m_Lock);
  m_Listeners.push_back(pListener);
}

void ResourceRequest_c::AddChild(const ResourceRequestPtr& pChild) {
  {
    // The two requests are locked one after the other, never together, so threads linking requests
    // in opposite directions cannot deadlock.
    std::lock_guard<std::recursive_mutex> guard(m_Lock);
    if (std::find(m_cChildren.begin(), m_cChildren.end(), pChild) != m_cChildren.end()) {
      AssertFailed("child request added twice", __FILE__, __LINE__, ASSERTFLAG_ReturnToBreak);
      return;
    }
    m_cChildren.push_back(pChild);
  }
  std::lock_guard<std::recursive_mutex> guard(pChild->m_Lock);
  // The request must already be owned by a shared_ptr, otherwise the weak pointer is empty and the
  // parent is never told. Link a child before it finishes, since Finish takes the parent list only
  // once.
  pChild->m_cParents.push_back(weak_from_this());
}

size_t ResourceRequest_c::GetOpenChildren() const {
  std::lock_guard<std::recursive_mutex> guard(m_Lock);
  return m_cChildren.size();
}

// May be called repeatedly: each call moves the object as far as its state allows and returns
// early while something is still open. A parent with two children stays in WaitingForChildren
// after the first ends, and completes on the call made after the second has emptied the list.
void ResourceRequest_c::Complete() {
  bool bLoaded;
  {
    std::lock_guard<std::recursive_mutex> guard(m_Lock);
    if (m_bFinished.load()) return;
    RDBObject_t& object = *m_pObject;
    if (object.GetState() == RDBOBJSTATE_Accepted) {
      // The state stays Accepted, so a later call comes back to this test. Finalise has not run
      // yet.
      if (AnyFlagsSet(RESMNGRFLAG_WaitReady) && !object.IsReady()) return;
      object.Finalise();
      object.SetState(m_cChildren.empty() ? RDBOBJSTATE_Complete : RDBOBJSTATE_WaitingForChildren);
    }
    if (object.GetState() == RDBOBJSTATE_WaitingForChildren) {
      if (!m_cChildren.empty()) return;
      object.SetState(RDBOBJSTATE_Complete);
    }
    bLoaded = object.GetState() == RDBOBJSTATE_Complete;
  }
  // Called after m_Lock is released, because Finish runs listener code and takes the locks of the
  // parents.
  Finish(bLoaded);
}

void ResourceRequest_c::Finish(bool bLoaded) {
  // The exchange lets one caller through when several threads complete the request together, so
  // listeners are told once.
  if (m_bFinished.exchange(true)) return;
  std::vector<ResourceListener_c*> listeners;
  std::vector<std::weak_ptr<ResourceRequest_c>> parents;
  {
    std::lock_guard<std::recursive_mutex> guard(m_Lock);
    // Copied under the lock and called without it, so a listener may add to the list without
    // disturbing the loop.
    listeners.assign(m_Listeners.rbegin(), m_Listeners.rend());
    parents.swap(m_cParents);
  }
  const bool bQuiet = AnyFlagsSet(RESMNGRFLAG_Quiet);
  if (bLoaded) {
    dbPrint(DBLEVEL_Detail1, kCategory, "Notifying users resource %u:%u loaded successfully.\n", m_ID.m_nType,
            m_ID.m_nInstance);
    for (ResourceListener_c* pListener : listeners) pListener->OnResourceLoaded(*this);
  } else {
    dbPrint(DBLEVEL_Detail2, kCategory, "Notifying users resource %u:%u failed to load.\n", m_ID.m_nType,
            m_ID.m_nInstance);
    for (ResourceListener_c* pListener : listeners) {
      // A Rejected object gets no message here, only the OnResourceFailed call.
      if (m_pObject->GetState() == RDBOBJSTATE_Failed && !bQuiet) {
        dbPrint(DBLEVEL_Error, kCategory,
                "%s requested child resource %u:%u which does not exist in any RDB sources.\n",
                pListener->GetListenerName().c_str(), m_ID.m_nType, m_ID.m_nInstance);
      }
      pListener->OnResourceFailed(*this);
    }
  }
  // Unlink from the parents, then tell each that this child is done.
  for (const std::weak_ptr<ResourceRequest_c>& pWeakParent : parents) {
    // The lock fails when the parent has already been destroyed; there is nobody left to tell.
    ResourceRequestPtr pParent = pWeakParent.lock();
    if (!pParent) continue;
    {
      std::lock_guard<std::recursive_mutex> guard(pParent->m_Lock);
      std::erase_if(pParent->m_cChildren, [this](const ResourceRequestPtr& pChild) { return pChild.get() == this; });
    }
    pParent->OnChildFinished(*this, bLoaded);
  }
  if (AnyFlagsSet(RESMNGRFLAG_SyncLoad)) {
    // Signalled last, so a thread woken by the event finds the listeners and parents already told.
    if (Platform_n::Event_c* pEvent = m_pCompletionEvent.load()) pEvent->Signal();
  }
}

// The child's result is ignored: a failed child releases its parent just as a loaded one does.
void ResourceRequest_c::OnChildFinished(ResourceRequest_c&, bool) {
  // A parent waiting only for its children completes with the last of them.
  if (m_pObject->GetState() == RDBOBJSTATE_WaitingForChildren) Complete();
}

// ---- RDBSource_c ------------------------------------------------------------------------------

RDBSource_c::RDBSource_c(const char* pzThreadName) : Thread_c(pzThreadName) {}

// The derived part is gone by now, so a thread still running would reach a pure virtual
// FetchResource. Derived destructors must stop it earlier.
RDBSource_c::~RDBSource_c() { Stop(); }

void RDBSource_c::StartThread() {
  if (!Start()) dbPrint(DBLEVEL_Error, kCategory, "Unable to start thread %s\n", GetName().c_str());
}

void RDBSource_c::Run() {
  // Both stop conditions are tested only between requests, so a fetch in progress runs to its end
  // first.
  while (!IsStopRequested() && !AnyFlagsSet(RDBSOURCEFLAG_StopRequested)) {
    ResourceRequestPtr pRequest = PopRequest();
    if (pRequest) {
      ProcessRequest(pRequest);
      // A request put back to wait for its download must not make the thread spin; an insert
      // wakes it.
      if (pRequest->GetObject().GetState() == RDBOBJSTATE_WaitingForDownload) (void)WaitForWake(100);
    } else {
      OnIdle();
      (void)WaitForWake(1000);
    }
  }
}

// For a resource of 10 bytes, offset 4 with length 3 writes bytes 4 to 6, offset 4 with length 0
// writes bytes 4 to 9, and offset 10 writes nothing yet still returns RDBFETCH_Ok. A length past
// the end is cut short. The output is left untouched when the fetch itself does not succeed.
RDBFetchResult_e RDBSource_c::FetchResourceRange(const ResourceID_t& id, IOBase& output, uint32_t nFlags,
                                                 uint32_t nOffset, uint32_t nLength) {
  ResourceBufferHolder_c buffer;
  if (buffer.Get() == nullptr) return RDBFETCH_Failed;
  RDBFetchResult_e nResult = FetchResource(id, *buffer, nFlags);
  if (nResult != RDBFETCH_Ok) return nResult;
  std::string_view bytes = buffer->View();
  std::string_view range =
      nOffset < bytes.size() ? bytes.substr(nOffset, nLength ? nLength : std::string_view::npos) : std::string_view();
  (void)output.SetSize(0);
  (void)output.Seek(0, IOSEEK_Start);
  if (output.Write(range.data(), range.size()) != range.size()) return RDBFETCH_Failed;
  (void)output.Seek(0, IOSEEK_Start);
  return RDBFETCH_Ok;
}

uint32_t RDBSource_c::GetInstances(uint32_t, IOBase&) { return 0; }
uint32_t RDBSource_c::OpenStream(RDBStream_s&) { return 0; }
uint32_t RDBSource_c::ReadStream(RDBStream_s&, void*, uint32_t) { return 0; }
void RDBSource_c::CloseStream(RDBStream_s&) {}

bool RDBSource_c::AddRequest(const ResourceRequestPtr& pRequest, bool bAtFront) {
  if (pRequest->AnyFlagsSet(RESMNGRFLAG_SyncLoad)) {
    ProcessRequest(pRequest);
    return true;
  }
  QueueRequest(pRequest, bAtFront);
  return true;
}

void RDBSource_c::QueueRequest(const ResourceRequestPtr& pRequest, bool bAtFront) {
  {
    std::lock_guard<std::recursive_mutex> guard(m_QueueLock);
    if (bAtFront) {
      m_Queue.push_front(pRequest);
    } else {
      m_Queue.push_back(pRequest);
    }
  }
  Wake();
}

uint32_t RDBSource_c::GetQueueLength() {
  std::lock_guard<std::recursive_mutex> guard(m_QueueLock);
  return static_cast<uint32_t>(m_Queue.size());
}

ResourceRequestPtr RDBSource_c::PopRequest() {
  std::lock_guard<std::recursive_mutex> guard(m_QueueLock);
  if (m_Queue.empty()) return nullptr;
  ResourceRequestPtr pRequest = std::move(m_Queue.front());
  m_Queue.pop_front();
  return pRequest;
}

// Loops only for synchronous retries; other outcomes leave after one fetch, with the request
// delivered, ended or put back in the queue.
void RDBSource_c::ProcessRequest(const ResourceRequestPtr& pRequest) {
  ResourceRequest_c& request = *pRequest;
  const ResourceID_t& id = request.GetID();
  const bool bSync = request.AnyFlagsSet(RESMNGRFLAG_SyncLoad);
  ResourceManager_c* pManager = GetManager();
  // Set before the first fetch, so the event is in place however the request finishes.
  if (bSync && pManager != nullptr) request.SetCompletionEvent(&pManager->GetCompletionEvent());
  ResourceBuffer* pBuffer = AcquireResourceBuffer();
  if (pBuffer == nullptr) {
    if (!bSync) QueueRequest(pRequest, false);
    return;
  }
  RDBObject_t& object = request.GetObject();
  for (;;) {
    object.SetState(RDBOBJSTATE_Fetching);
    // Drops what a failed attempt may have left, so a retry starts from an empty buffer.
    pBuffer->Reset();
    RDBFetchResult_e nResult = request.HasRange() ? FetchResourceRange(id, *pBuffer, request.GetFlags(),
                                                                       request.GetOffset(), request.GetLength())
                                                  : FetchResource(id, *pBuffer, request.GetFlags());
    if (nResult == RDBFETCH_Downloading) {
      if (bSync) {
        AssertFailed("!(request->AnyFlagsSet(RESMNGRFLAG_SyncLoad))", __FILE__, __LINE__, ASSERTFLAG_ReturnToBreak);
        // A synchronous request cannot wait for a download, so the answer counts as a failure and
        // goes through the retry limit below.
        nResult = RDBFETCH_Failed;
      } else if (pBuffer->GetSize() == 0) {
        object.SetState(RDBOBJSTATE_WaitingForDownload);
        QueueRequest(pRequest, false);
        break;
      } else {
        // Bytes that came along with the downloading answer are delivered as a normal result.
        nResult = RDBFETCH_Ok;
      }
    }
    if (nResult == RDBFETCH_Ok) {
      (void)pBuffer->Seek(0, IOSEEK_Start);
      object.SetSize(pBuffer->GetSize());
      object.SetState(RDBOBJSTATE_Delivered);
      ResourceBuffer* pDelivered = pBuffer;
      pBuffer = nullptr;  // the delivery job releases it
      if (bSync) {
        RunDelivery(pRequest, pDelivered);
        break;
      }
      DeferredJobs_s& jobs = Jobs();
      std::unique_lock<std::mutex> guard(jobs.m_Lock);
      // With 20 jobs waiting another is still added; with 21 the delivery runs on this thread,
      // which holds back a source that outpaces the main loop.
      if (jobs.m_Jobs.size() > kMaxDeferredJobs) {
        // The mutex is not recursive: a listener that asks for the job count or adds a job would
        // block itself if it were still held.
        guard.unlock();
        RunDelivery(pRequest, pDelivered);
      } else {
        // The job holds the request alive but has the buffer as a raw pointer, so it must run
        // exactly once to release it.
        jobs.m_Jobs.emplace_back([pRequest, pDelivered]() { RunDelivery(pRequest, pDelivered); });
        guard.unlock();
        jobs.m_Event.Signal();
      }
      break;
    }
    if (nResult == RDBFETCH_Failed) {
      // Failures 1 and 2 are retried. On the third, a false answer from MarkResourceBroken gives
      // up; a true one allows failures 4 and 5 to be retried as well, and the sixth ends the
      // request.
      uint32_t nFailures = request.AddFailure();
      bool bGiveUp =
          nFailures >= kFailuresBeforeGivingUp || (nFailures == kFailuresBeforeBroken && !MarkResourceBroken(id));
      if (bGiveUp) {
        object.SetState(RDBOBJSTATE_Failed);
        request.Complete();
        break;
      }
      // A synchronous retry fetches again at once with the same buffer, while a queued one goes to
      // the back so that other requests get their turn.
      if (bSync) continue;
      QueueRequest(pRequest, false);
      break;
    }
    // Not found (1 or 4).
    if (!request.AnyFlagsSet(RESMNGRFLAG_Quiet)) {
      dbPrint(DBLEVEL_Error, kCategory,
              "RDBSource_c::ProcessRequest. Resource %u:%u does not exist in any available RDB sources.\n", id.m_nType,
              id.m_nInstance);
    }
    object.SetState(RDBOBJSTATE_Failed);
    if (request.AnyFlagsSet(RESMNGRFLAG_ToFinishedList) && pManager != nullptr) {
      // Complete is not called on this path, so no listener has been told when the request enters
      // the finished list.
      pManager->AddFinishedRequest(pRequest);
    } else {
      request.Complete();
    }
    break;
  }
  // Null here means that a delivery has taken the buffer over.
  if (pBuffer) ReleaseResourceBuffer(pBuffer);
}

// ---- Deferred jobs ----------------------------------------------------------------------------

uint32_t RunDeferredResourceJobs() {
  DeferredJobs_s& jobs = Jobs();
  std::deque<std::function<void()>> pending;
  {
    std::lock_guard<std::mutex> guard(jobs.m_Lock);
    // Swapping empties the list under a short lock and lets the jobs run without it. Jobs added
    // meanwhile wait for the next call and are not in the returned count.
    pending.swap(jobs.m_Jobs);
  }
  for (auto& job : pending) job();
  return static_cast<uint32_t>(pending.size());
}

uint32_t GetDeferredResourceJobCount() {
  DeferredJobs_s& jobs = Jobs();
  std::lock_guard<std::mutex> guard(jobs.m_Lock);
  return static_cast<uint32_t>(jobs.m_Jobs.size());
}

Platform_n::Event_c& GetDeferredResourceJobEvent() { return Jobs().m_Event; }
