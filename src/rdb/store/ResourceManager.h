// ResourceManager_c: the one process-wide resource manager. It owns the list of sources (the
// main local source first, then the read-only sub-folder sources), the pool of resource
// buffers, the set of excluded resource types, a registry of resource objects, the list of
// finished requests and the optional download log "RDBDownloads.log".
//
// Lifetime: CreateResourceManager (patch engine start) to DestroyResourceManager (patch engine
// end), both on one thread; the other free functions may be called from any thread while the
// manager exists (most also work without one, as stated). Locks: the manager lock (source
// list, registry, finished list), the pool lock, the excluded-types lock and the download-log
// lock, each held only for the operation named.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "core/IOFile.h"
#include "core/String.h"
#include "platform/Thread.h"
#include "rdb/store/RDBSource.h"
#include "rdb/store/ResourceBuffer.h"
#include "rdb/store/ResourceID.h"

// Pooling limits of ReleaseResourceBuffer.
constexpr uint64_t RESOURCEBUFFER_MaxPooledCapacity = 524288;  // per buffer
constexpr uint64_t RESOURCEBUFFER_MaxPoolCapacity = 5242880;   // all pooled buffers together
// LoadResourceSync attempts.
constexpr uint32_t RESMNGR_SyncLoadAttempts = 10;
// The download log's file name (current folder).
inline constexpr const char* RESMNGR_DownloadLogName = "RDBDownloads.log";

class ResourceManager_c {
 public:
  ResourceManager_c();
  virtual ~ResourceManager_c();
  ResourceManager_c(const ResourceManager_c&) = delete;
  ResourceManager_c& operator=(const ResourceManager_c&) = delete;

  // Removes the entry registered under the object's identifier; true when there was one.
  virtual bool ReleaseResourceObject(RDBObject_t* pObject);
  // Registers an object under its identifier (replacing an older one). Not owned.
  void RegisterResourceObject(RDBObject_t* pObject);
  RDBObject_t* FindResourceObject(const ResourceID_t& id);

  // Appends a source and takes ownership of it.
  void AddSource(std::unique_ptr<RDBSource_c> pSource);
  // A snapshot of the source list in order. The sources live until DestroyResourceManager.
  std::vector<RDBSource_c*> GetSources();
  RDBSource_c* FindSourceByKind(uint32_t nKind);
  // Stops every source thread, then deletes the sources in order.
  void DestroySources();

  void AddExcludedType(uint32_t nType);
  void RemoveExcludedType(uint32_t nType);
  bool IsTypeExcluded(uint32_t nType);
  std::set<uint32_t> GetExcludedTypes();

  void EnableDownloadLog(bool bEnable);
  bool IsDownloadLogEnabled() const { return m_bDownloadLogOpen.load(std::memory_order_relaxed); }
  void WriteDownloadLogLine(std::string_view text);

  // The buffer pool (see AcquireResourceBuffer / ReleaseResourceBuffer).
  ResourceBuffer* TakePooledBuffer();
  // True when the buffer went into the pool (reset); false: the caller deletes it.
  bool PoolBuffer(ResourceBuffer* pBuffer);
  size_t GetPooledBufferCount();
  uint64_t GetPooledCapacity();
  void EmptyBufferPool();

  // Requests that ended as "not found" with RESMNGRFLAG_ToFinishedList.
  void AddFinishedRequest(const ResourceRequestPtr& pRequest);
  std::vector<ResourceRequestPtr> TakeFinishedRequests();

  // Set whenever a synchronous request completes.
  Platform_n::Event_c& GetCompletionEvent() { return m_CompletionEvent; }

 private:
  std::recursive_mutex m_Lock;
  // Guarded by m_Lock
  std::vector<std::unique_ptr<RDBSource_c>> m_Sources;
  std::map<std::pair<uint32_t, uint32_t>, RDBObject_t*> m_Objects;
  std::vector<ResourceRequestPtr> m_FinishedRequests;

  std::mutex m_PoolLock;
  std::vector<ResourceBuffer*> m_Pool;  // Guarded by m_PoolLock

  std::mutex m_ExcludedTypesLock;
  std::set<uint32_t> m_ExcludedTypes;  // Guarded by m_ExcludedTypesLock

  std::mutex m_DownloadLogLock;
  IOFile m_DownloadLog;  // Guarded by m_DownloadLogLock
  std::atomic<bool> m_bDownloadLogOpen { false };

  Platform_n::Event_c m_CompletionEvent;
};

// The manager, or nullptr before CreateResourceManager / after DestroyResourceManager.
ResourceManager_c* GetResourceManager();
// True once CreateResourceManager has added a main local source.
bool IsLocalDatabasePresent();

// Creates the manager (true at once if it exists), the main local source on "RDB/" opened with
// its data files (added whatever Open returned), and asks for a server source (never made in
// this system). False only when the manager cannot be made.
[[nodiscard]] bool CreateResourceManager();
// Stops and deletes every source (a writeable local source saves its index), runs the
// remaining deferred jobs, closes the download log, empties the pool, deletes the manager.
void DestroyResourceManager();
// For every sub-folder of "<main's folder>": a read-only local source opened with its data
// files and linked to main, appended to the source list. Nothing when main is not local.
void AddSubfolderSources(RDBSource_c& main);
// Fetches a resource from the readable sources in order (quiet synchronous fetches), with up to
// 10 attempts; see the .cpp. True when buffer holds the decoded resource.
[[nodiscard]] bool LoadResourceSync(const ResourceID_t& id, ResourceBuffer& buffer);
// Marks the resource out of date in the first writeable local source that knows it and writes
// "Broken" to "status.bin". False when no such source knows it.
bool MarkResourceBroken(const ResourceID_t& id);
// True when a local source could not make room for new data (RDBSOURCEFLAG_OutOfSpace, or the
// server-only RDBSOURCEFLAG_ServerOutOfSpace): the update cannot go on.
[[nodiscard]] bool AnyLocalSourceOutOfSpace();
// The first source whose GetKind equals nKind, or nullptr.
RDBSource_c* FindSourceByKind(uint32_t nKind);
// Dataset name and host of the first server source; empty without one (always, here).
String GetServerDatasetName();
String GetServerHostName();

void AddExcludedType(uint32_t nType);
void RemoveExcludedType(uint32_t nType);
bool IsTypeExcluded(uint32_t nType);

// true opens "RDBDownloads.log" (created, emptied), false closes it.
void EnableDownloadLog(bool bEnable);
bool IsDownloadLogEnabled();
// "[%H:%M:%S] " (local time) + text + "\n" unless text ends with one; nothing when closed.
void WriteDownloadLogLine(std::string_view text);

// A buffer with reference count raised by one: the last pooled one, else a new one.
ResourceBuffer* AcquireResourceBuffer();
// Drops one reference; at zero the buffer is pooled (own heap storage of at most 512 KiB, and
// the pool stays within 5 MiB) or deleted.
void ReleaseResourceBuffer(ResourceBuffer* pBuffer);

// Releases a buffer on scope exit.
class ResourceBufferHolder_c {
 public:
  ResourceBufferHolder_c() : m_pBuffer(AcquireResourceBuffer()) {}
  ~ResourceBufferHolder_c() {
    if (m_pBuffer) ReleaseResourceBuffer(m_pBuffer);
  }
  ResourceBufferHolder_c(const ResourceBufferHolder_c&) = delete;
  ResourceBufferHolder_c& operator=(const ResourceBufferHolder_c&) = delete;
  ResourceBuffer* Get() const { return m_pBuffer; }
  ResourceBuffer& operator*() const { return *m_pBuffer; }
  ResourceBuffer* operator->() const { return m_pBuffer; }

 private:
  ResourceBuffer* m_pBuffer;
};
