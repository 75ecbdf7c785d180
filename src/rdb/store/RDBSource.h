// RDBSource_c: the abstract resource source (a local folder of data files, Part of this
// library's LocalRDBSource_c, or a server source), with its worker thread and request queue;
// ResourceRequest_c, the queued request for one resource, and RDBObject_t, the object it fills.
//
// Ownership: the resource manager owns its sources (ResourceManager.h). Requests and objects
// are shared (std::shared_ptr, atomic counts); a request holds its children strongly and its
// parents weakly. Listeners are not owned and must outlive the requests they listen to.
//
// Threads: each source runs its own thread ("Local RDB Source" / "RDB Server Source") that pops
// and processes queued requests; any thread may add requests or call the fetch operations.
// The queue has its own lock; m_nFlags is atomic. A derived class starts the thread at the
// end of its constructor (StartThread) and stops it first thing in its destructor.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "core/IOBase.h"
#include "core/String.h"
#include "platform/File.h"
#include "platform/Thread.h"
#include "rdb/store/ResourceBuffer.h"
#include "rdb/store/ResourceID.h"

// Results of FetchResource and FetchResourceRange.
// clang-format off
enum RDBFetchResult_e : uint32_t {
  RDBFETCH_Ok          = 0,  // the buffer holds the decoded resource
  RDBFETCH_NotFound    = 1,  // this source does not have it; ask the next source
  RDBFETCH_Failed      = 2,  // the source has it but failed to deliver it
  RDBFETCH_Downloading = 3,  // a download was requested; ask again later
  RDBFETCH_Unavailable = 4,  // treated like RDBFETCH_NotFound
};
// clang-format on

// Request flags.
// clang-format off
enum : uint32_t {
  RESMNGRFLAG_ToFinishedList = 0x00000004,  // not found: hand to the manager's finished list
  RESMNGRFLAG_SyncLoad       = 0x00000008,  // served at once on the calling thread, never queued
  RESMNGRFLAG_WaitReady      = 0x00000020,  // finalise only once the object reports ready
  RESMNGRFLAG_Raw            = 0x00000040,  // stored bytes: no MD5 check, no decoding
  RESMNGRFLAG_Quiet          = 0x02000000,  // no "does not exist" message
};
// clang-format on

// Source flags (RDBSource_c::m_nFlags).
// clang-format off
enum : uint32_t {
  RDBSOURCEFLAG_Readable         = 0x0002,  // asked by LoadResourceSync
  RDBSOURCEFLAG_Writeable        = 0x0004,  // may be written (inserts, index saves)
  RDBSOURCEFLAG_StopRequested    = 0x0008,  // set by DestroyResourceManager
  RDBSOURCEFLAG_IndexChanged     = 0x0100,  // local index changed since the last save
  RDBSOURCEFLAG_ServerOutOfSpace = 0x0200,  // server sources only
  RDBSOURCEFLAG_OutOfSpace       = 0x0400,  // local: a new data file or its space could not be made
  RDBSOURCEFLAG_DataWithoutIndex = 0x1000,  // local: "*.rdbdata" files exist but no index loaded
};
// clang-format on

// Source kinds (GetKind).
enum : uint32_t { RDBSOURCEKIND_Base = 0, RDBSOURCEKIND_Server = 1, RDBSOURCEKIND_Local = 2 };

// States of an RDBObject_t.
// clang-format off
enum RDBObjectState_e : uint32_t {
  RDBOBJSTATE_WaitingForDownload = 0,
  RDBOBJSTATE_Fetching           = 1,
  RDBOBJSTATE_Delivered          = 2,
  RDBOBJSTATE_Accepted           = 3,
  RDBOBJSTATE_WaitingForChildren = 4,
  RDBOBJSTATE_Failed             = 6,
  RDBOBJSTATE_Rejected           = 7,
  RDBOBJSTATE_Complete           = 8,
};
// clang-format on

class ResourceManager_c;
class ResourceRequest_c;

// The object a request fills. The base keeps a copy of the delivered bytes; derived objects
// override AcceptData (runs on the thread that runs the delivery job), IsReady and Finalise.
class RDBObject_t {
 public:
  explicit RDBObject_t(const ResourceID_t& id) : m_ID(id) {}
  virtual ~RDBObject_t() = default;

  // Takes the delivered data (positioned at its start); false rejects it.
  virtual bool AcceptData(ResourceBuffer& buffer);
  // With RESMNGRFLAG_WaitReady the request completes only once this is true.
  virtual bool IsReady() const { return true; }
  // Called once when the accepted data completes the request.
  virtual void Finalise() {}

  const ResourceID_t& GetID() const { return m_ID; }
  RDBObjectState_e GetState() const { return m_nState.load(); }
  void SetState(RDBObjectState_e nState) { m_nState.store(nState); }
  uint64_t GetSize() const { return m_nSize.load(); }
  void SetSize(uint64_t nSize) { m_nSize.store(nSize); }
  // The bytes the base AcceptData kept.
  const String& GetData() const { return m_Data; }

 private:
  ResourceID_t m_ID;
  std::atomic<RDBObjectState_e> m_nState { RDBOBJSTATE_WaitingForDownload };
  std::atomic<uint64_t> m_nSize { 0 };
  String m_Data;
};

// Told when a request ends. Runs on the thread that completes the request.
class ResourceListener_c {
 public:
  virtual ~ResourceListener_c() = default;
  virtual void OnResourceLoaded(ResourceRequest_c& request) = 0;
  virtual void OnResourceFailed(ResourceRequest_c& request) = 0;
  // Named in the "requested child resource" message.
  virtual String GetListenerName() const { return "listener"; }
};

class ResourceRequest_c : public std::enable_shared_from_this<ResourceRequest_c> {
 public:
  // pObject: the object to fill; null makes a plain RDBObject_t.
  ResourceRequest_c(const ResourceID_t& id, uint32_t nFlags, std::shared_ptr<RDBObject_t> pObject = nullptr,
                    uint32_t nOffset = 0, uint32_t nLength = 0);

  const ResourceID_t& GetID() const { return m_ID; }
  uint32_t GetFlags() const { return m_nFlags; }
  bool AnyFlagsSet(uint32_t nFlags) const { return (m_nFlags & nFlags) != 0; }
  bool HasRange() const { return m_nOffset != 0 || m_nLength != 0; }
  uint32_t GetOffset() const { return m_nOffset; }
  uint32_t GetLength() const { return m_nLength; }
  RDBObject_t& GetObject() const { return *m_pObject; }
  const std::shared_ptr<RDBObject_t>& GetObjectPtr() const { return m_pObject; }
  // Counts one failure; returns the new count.
  uint32_t AddFailure() { return m_nFailures.fetch_add(1) + 1; }
  uint32_t GetFailures() const { return m_nFailures.load(); }

  // Listeners are told in reverse order of adding (a stack).
  void AddListener(ResourceListener_c* pListener);
  // Links a child request; the parent completes only after all its children. Adding the same
  // child twice is an assertion.
  void AddChild(const std::shared_ptr<ResourceRequest_c>& pChild);
  size_t GetOpenChildren() const;
  bool IsFinished() const { return m_bFinished.load(); }

  // Completes the request (see the .cpp): finalises accepted data, tells the listeners and the
  // parents, and for a synchronous request sets the completion event of the manager whose
  // source took it (SetCompletionEvent). A request with open children, or waiting for its
  // object to be ready, stays open; call again later.
  void Complete();
  // The event set when the request finishes (nullptr: none).
  void SetCompletionEvent(Platform_n::Event_c* pEvent) { m_pCompletionEvent.store(pEvent); }

 private:
  void Finish(bool bLoaded);
  void OnChildFinished(ResourceRequest_c& child, bool bLoaded);

  ResourceID_t m_ID;
  uint32_t m_nFlags { 0 };
  uint32_t m_nOffset { 0 };
  uint32_t m_nLength { 0 };
  std::atomic<uint32_t> m_nFailures { 0 };
  std::shared_ptr<RDBObject_t> m_pObject;
  std::atomic<bool> m_bFinished { false };
  std::atomic<Platform_n::Event_c*> m_pCompletionEvent { nullptr };
  mutable std::recursive_mutex m_Lock;
  // Guarded by m_Lock
  std::vector<std::shared_ptr<ResourceRequest_c>> m_cChildren;
  std::vector<std::weak_ptr<ResourceRequest_c>> m_cParents;
  std::vector<ResourceListener_c*> m_Listeners;
};

using ResourceRequestPtr = std::shared_ptr<ResourceRequest_c>;

// A sequential read of one stored resource through its own handle on the data file.
struct RDBStream_s {
  ResourceID_t m_ID;
  Platform_n::File_c m_File;
  uint64_t m_nStart { 0 };     // data offset in the file
  uint64_t m_nLength { 0 };    // stored size
  uint64_t m_nPosition { 0 };  // read position within the resource
};

class RDBSource_c : public Platform_n::Thread_c {
 public:
  explicit RDBSource_c(const char* pzThreadName);
  ~RDBSource_c() override;

  // Idle hook of the thread (called when the queue is empty).
  virtual void OnIdle() {}
  virtual uint32_t GetKind() const { return RDBSOURCEKIND_Base; }
  [[nodiscard]] virtual bool HasResource(const ResourceID_t& id) = 0;
  // Fills buffer with the decoded resource (RDBFETCH_Ok, buffer positioned at the start).
  [[nodiscard]] virtual RDBFetchResult_e FetchResource(const ResourceID_t& id, ResourceBuffer& buffer,
                                                       uint32_t nFlags) = 0;
  // Writes bytes [nOffset, nOffset + nLength) of the resource to output (nLength 0: to the
  // end; an offset beyond the end writes nothing). Base: fetch whole, copy the range.
  [[nodiscard]] virtual RDBFetchResult_e FetchResourceRange(const ResourceID_t& id, IOBase& output, uint32_t nFlags,
                                                            uint32_t nOffset, uint32_t nLength);
  // Writes the instances of a type (u32 each) to output, rewinds it; returns the count.
  virtual uint32_t GetInstances(uint32_t nType, IOBase& output);
  // Stream access: 0 when not possible; see the local source for its results.
  virtual uint32_t OpenStream(RDBStream_s& stream);
  // Bytes read (0 at the end or on error).
  virtual uint32_t ReadStream(RDBStream_s& stream, void* pDestination, uint32_t nSize);
  virtual void CloseStream(RDBStream_s& stream);
  // Queues a request (front or back) and wakes the thread; a RESMNGRFLAG_SyncLoad request is
  // processed at once on the calling thread. Returns whether the request was taken.
  virtual bool AddRequest(const ResourceRequestPtr& pRequest, bool bAtFront);
  virtual uint32_t GetQueueLength();
  virtual ResourceRequestPtr PopRequest();
  virtual bool Hook14() { return false; }
  virtual bool Hook15() { return false; }

  // Fetches the request's resource and delivers it, counting failures (see the .cpp).
  void ProcessRequest(const ResourceRequestPtr& pRequest);

  uint32_t GetFlags() const { return m_nFlags.load(); }
  bool AnyFlagsSet(uint32_t nFlags) const { return (m_nFlags.load() & nFlags) != 0; }
  void SetFlags(uint32_t nFlags) { m_nFlags.fetch_or(nFlags); }
  void ClearFlags(uint32_t nFlags) { m_nFlags.fetch_and(~nFlags); }

  // The manager that owns the source (set by ResourceManager_c::AddSource; nullptr for a source
  // of its own): its finished list and completion event serve the source's requests.
  void SetManager(ResourceManager_c* pManager) { m_pManager.store(pManager); }
  ResourceManager_c* GetManager() const { return m_pManager.load(); }

 protected:
  void Run() override;
  // Starts the thread; derived classes call it at the end of their constructor.
  void StartThread();
  // The base queueing of AddRequest, without any filter.
  void QueueRequest(const ResourceRequestPtr& pRequest, bool bAtFront);

  std::atomic<uint32_t> m_nFlags { 0 };
  std::atomic<ResourceManager_c*> m_pManager { nullptr };
  std::recursive_mutex m_QueueLock;
  std::deque<ResourceRequestPtr> m_Queue;  // Guarded by m_QueueLock
};

// The deferred delivery jobs of asynchronous requests (see ProcessRequest). Any thread may
// run them; the program's main loop does, and DestroyResourceManager runs what is left.
// Returns the number run.
uint32_t RunDeferredResourceJobs();
uint32_t GetDeferredResourceJobCount();
// Set whenever a job is added.
Platform_n::Event_c& GetDeferredResourceJobEvent();
