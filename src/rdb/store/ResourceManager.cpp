/*
 * Keeps one process-wide manager behind an atomic pointer and lets free functions reach it, so
 * callers can load resources, recycle buffers and log downloads without holding the manager
 * themselves. A load walks a snapshot of the source list, and the list order decides which
 * source's copy wins. Buffers circulate between AcquireResourceBuffer and ReleaseResourceBuffer by
 * way of the pool. Creation publishes the manager before it adds sources; shutdown stops the
 * sources, runs the waiting jobs and only then withdraws the pointer.
 */
#include "rdb/store/ResourceManager.h"

#include <algorithm>
#include <ctime>
#include <new>

#include "core/Assert.h"
#include "core/Debug.h"
#include "core/StatusFile.h"
#include "rdb/store/LocalRDBSource.h"
#include "rdb/store/RDBServerSource.h"

namespace {

constexpr const char* kCategory = "ResourceManager";

// Owning pointer, deleted in DestroyResourceManager. The free functions load it once per call and
// work on that copy, so the null test and the use see the same value.
std::atomic<ResourceManager_c*> s_pManager { nullptr };
std::atomic<bool> s_bLocalDatabasePresent { false };

}  // namespace

// ---- ResourceManager_c ------------------------------------------------------------------------

ResourceManager_c::ResourceManager_c() {
  m_Sources.reserve(4);
  m_Pool.reserve(512);
}

// After DestroyResourceManager the source list is already empty and the log closed, so on that
// path only the pooled buffers are left to delete.
ResourceManager_c::~ResourceManager_c() {
  DestroySources();
  EnableDownloadLog(false);
  EmptyBufferPool();
}

bool ResourceManager_c::ReleaseResourceObject(RDBObject_t* pObject) {
  if (pObject == nullptr) return false;
  std::lock_guard<std::recursive_mutex> guard(m_Lock);
  const ResourceID_t& id = pObject->GetID();
  return m_Objects.erase({ id.m_nType, id.m_nInstance }) != 0;
}

// The map keeps the bare pointer, so an object must be released before it is deleted, or
// FindResourceObject would hand out a dangling one. Unlike ReleaseResourceObject, this does not
// accept null.
void ResourceManager_c::RegisterResourceObject(RDBObject_t* pObject) {
  std::lock_guard<std::recursive_mutex> guard(m_Lock);
  const ResourceID_t& id = pObject->GetID();
  m_Objects[{ id.m_nType, id.m_nInstance }] = pObject;
}

RDBObject_t* ResourceManager_c::FindResourceObject(const ResourceID_t& id) {
  std::lock_guard<std::recursive_mutex> guard(m_Lock);
  auto it = m_Objects.find({ id.m_nType, id.m_nInstance });
  return it == m_Objects.end() ? nullptr : it->second;
}

void ResourceManager_c::AddSource(std::unique_ptr<RDBSource_c> pSource) {
  std::lock_guard<std::recursive_mutex> guard(m_Lock);
  // The back pointer is set before the source enters the list, so no thread can get a source from
  // GetSources that lacks its manager.
  pSource->SetManager(this);
  m_Sources.push_back(std::move(pSource));
}

// Copying the pointers lets callers run slow fetches without holding m_Lock. A source added later
// does not show up in a snapshot already taken.
std::vector<RDBSource_c*> ResourceManager_c::GetSources() {
  std::lock_guard<std::recursive_mutex> guard(m_Lock);
  std::vector<RDBSource_c*> sources;
  sources.reserve(m_Sources.size());
  for (const auto& pSource : m_Sources) sources.push_back(pSource.get());
  return sources;
}

// List order decides between several sources of one kind: for the local kind this is the main
// source, because CreateResourceManager adds it before any sub-folder source.
RDBSource_c* ResourceManager_c::FindSourceByKind(uint32_t nKind) {
  std::lock_guard<std::recursive_mutex> guard(m_Lock);
  for (const auto& pSource : m_Sources) {
    if (pSource->GetKind() == nKind) return pSource.get();
  }
  return nullptr;
}

void ResourceManager_c::DestroySources() {
  std::vector<std::unique_ptr<RDBSource_c>> sources;
  {
    std::lock_guard<std::recursive_mutex> guard(m_Lock);
    // From here on GetSources returns an empty list, and a second call, such as the one from the
    // destructor, finds nothing to stop.
    sources.swap(m_Sources);
  }
  // Stop every thread before any source goes away (a thread may still ask the manager), and
  // without the manager lock (a stopping thread may need it).
  for (auto& pSource : sources) {
    pSource->SetFlags(RDBSOURCEFLAG_StopRequested);
    pSource->Stop();
  }
  sources.clear();
}

void ResourceManager_c::AddExcludedType(uint32_t nType) {
  std::lock_guard<std::mutex> guard(m_ExcludedTypesLock);
  m_ExcludedTypes.insert(nType);
}

void ResourceManager_c::RemoveExcludedType(uint32_t nType) {
  std::lock_guard<std::mutex> guard(m_ExcludedTypesLock);
  m_ExcludedTypes.erase(nType);
}

bool ResourceManager_c::IsTypeExcluded(uint32_t nType) {
  std::lock_guard<std::mutex> guard(m_ExcludedTypesLock);
  return m_ExcludedTypes.count(nType) != 0;
}

std::set<uint32_t> ResourceManager_c::GetExcludedTypes() {
  std::lock_guard<std::mutex> guard(m_ExcludedTypesLock);
  return m_ExcludedTypes;
}

// Any open log is closed first, so enabling twice starts the file again from empty. The flag takes
// the result of Open: if the file cannot be opened, logging stays off and later lines are dropped.
void ResourceManager_c::EnableDownloadLog(bool bEnable) {
  std::lock_guard<std::mutex> guard(m_DownloadLogLock);
  (void)m_DownloadLog.Close();
  m_bDownloadLogOpen.store(false);
  if (bEnable) {
    m_bDownloadLogOpen.store(
        m_DownloadLog.Open(IOFILEFLAG_Write | IOFILEFLAG_Truncate | IOFILEFLAG_ExplicitPath, RESMNGR_DownloadLogName));
  }
}

void ResourceManager_c::WriteDownloadLogLine(std::string_view text) {
  // A cheap test without the lock, so that callers pay almost nothing while logging is off. It is
  // repeated under the lock below, because the log may be closed while the line is being built.
  if (!IsDownloadLogEnabled()) return;
  std::time_t now = std::time(nullptr);
  std::tm local {};
  // This text stays in place when the local time cannot be found, so every line has a prefix of
  // the same 11 characters' width.
  char aTime[32] = "[00:00:00] ";
  if (localtime_r(&now, &local) != nullptr) std::strftime(aTime, sizeof(aTime), "[%H:%M:%S] ", &local);
  String line(aTime);
  line.append(text);
  if (!line.ends_with("\n")) line += "\n";  // also covers "\r\n"
  std::lock_guard<std::mutex> guard(m_DownloadLogLock);
  if (m_bDownloadLogOpen.load()) m_DownloadLog.Write(line.data(), line.size());
}

ResourceBuffer* ResourceManager_c::TakePooledBuffer() {
  std::lock_guard<std::mutex> guard(m_PoolLock);
  if (m_Pool.empty()) return nullptr;
  ResourceBuffer* pBuffer = m_Pool.back();
  m_Pool.pop_back();
  return pBuffer;
}

// Called when the last reference is gone. The capacities are added up afresh on each call, so
// there is no running total to keep in step with TakePooledBuffer and EmptyBufferPool.
bool ResourceManager_c::PoolBuffer(ResourceBuffer* pBuffer) {
  uint64_t nCapacity = pBuffer->GetCapacity();
  if (!pBuffer->OwnsHeapStorage() || nCapacity > RESOURCEBUFFER_MaxPooledCapacity) return false;
  std::lock_guard<std::mutex> guard(m_PoolLock);
  uint64_t nSum = 0;
  for (ResourceBuffer* pPooled : m_Pool) {
    if (__builtin_add_overflow(nSum, pPooled->GetCapacity(), &nSum)) return false;
  }
  // The limit itself is still allowed: ten buffers of 524288 bytes add up to exactly 5242880 and
  // all stay, while an eleventh would make 5767168 and is refused. A sum that overflows counts as
  // too large.
  if (__builtin_add_overflow(nSum, nCapacity, &nSum) || nSum > RESOURCEBUFFER_MaxPoolCapacity) return false;
  pBuffer->Reset();
  m_Pool.push_back(pBuffer);
  return true;
}

size_t ResourceManager_c::GetPooledBufferCount() {
  std::lock_guard<std::mutex> guard(m_PoolLock);
  return m_Pool.size();
}

uint64_t ResourceManager_c::GetPooledCapacity() {
  std::lock_guard<std::mutex> guard(m_PoolLock);
  uint64_t nSum = 0;
  for (ResourceBuffer* pPooled : m_Pool) nSum += pPooled->GetCapacity();
  return nSum;
}

// The list is swapped out under the lock and the buffers are deleted after it is released, so
// other threads can use the pool meanwhile.
void ResourceManager_c::EmptyBufferPool() {
  std::vector<ResourceBuffer*> pool;
  {
    std::lock_guard<std::mutex> guard(m_PoolLock);
    pool.swap(m_Pool);
  }
  for (ResourceBuffer* pBuffer : pool) delete pBuffer;
}

void ResourceManager_c::AddFinishedRequest(const ResourceRequestPtr& pRequest) {
  std::lock_guard<std::recursive_mutex> guard(m_Lock);
  m_FinishedRequests.push_back(pRequest);
}

// Swapping hands over the whole list and leaves an empty one behind, so each finished request is
// returned once.
std::vector<ResourceRequestPtr> ResourceManager_c::TakeFinishedRequests() {
  std::lock_guard<std::recursive_mutex> guard(m_Lock);
  std::vector<ResourceRequestPtr> requests;
  requests.swap(m_FinishedRequests);
  return requests;
}

// ---- Free functions ---------------------------------------------------------------------------

ResourceManager_c* GetResourceManager() { return s_pManager.load(); }

bool IsLocalDatabasePresent() { return s_bLocalDatabasePresent.load(); }

bool CreateResourceManager() {
  if (s_pManager.load() != nullptr) return true;
  auto* pManager = new (std::nothrow) ResourceManager_c;
  if (pManager == nullptr) return false;
  // Published before the local source is opened, so that code reached from Open already finds the
  // manager through the free functions.
  s_pManager.store(pManager);

  auto pLocal = std::make_unique<LocalRDBSource_c>(0, "");
  (void)pLocal->Open(true, false);  // the first run has no index yet; the source is used anyway
  pManager->AddSource(std::move(pLocal));
  s_bLocalDatabasePresent.store(true);

  if (RDBServerSource_c* pServer = CreateRDBServerSource()) {
    // Without the readable bit LoadResourceSync skips this source.
    pServer->ClearFlags(RDBSOURCEFLAG_Readable);
    pManager->AddSource(std::unique_ptr<RDBSource_c>(pServer));
  }
  return true;
}

void DestroyResourceManager() {
  ResourceManager_c* pManager = s_pManager.load();
  if (pManager == nullptr) return;
  // The pointer is still published while the sources stop and the deferred jobs run, so buffers
  // released by then can still go to the pool, which the destructor empties. Once the pointer is
  // null, ReleaseResourceBuffer deletes instead.
  pManager->DestroySources();
  // Deliveries still waiting hold buffers and requests.
  (void)RunDeferredResourceJobs();
  pManager->EnableDownloadLog(false);
  s_pManager.store(nullptr);
  delete pManager;
  s_bLocalDatabasePresent.store(false);
}

void AddSubfolderSources(RDBSource_c& main) {
  ResourceManager_c* pManager = s_pManager.load();
  // The kind test has to come before the static_cast below, which checks nothing itself.
  if (pManager == nullptr || main.GetKind() != RDBSOURCEKIND_Local) return;
  auto& mainLocal = static_cast<LocalRDBSource_c&>(main);
  std::vector<Platform_n::FolderEntry_s> entries;
  if (!Platform_n::ListFolder(mainLocal.GetFolder(), "*", entries)) return;
  // Sorting by name makes the source order, and with it the choice between equal candidates in
  // LoadResourceSync, independent of the order in which the folder is listed.
  std::sort(entries.begin(), entries.end(),
            [](const Platform_n::FolderEntry_s& a, const Platform_n::FolderEntry_s& b) { return a.m_Name < b.m_Name; });
  for (const Platform_n::FolderEntry_s& entry : entries) {
    if (!entry.m_bIsFolder) continue;
    // Read-only from the start, so that opening it never writes into the sub-folder.
    auto pSource = std::make_unique<LocalRDBSource_c>(0, mainLocal.GetFolder() + entry.m_Name + "/");
    pSource->ClearFlags(RDBSOURCEFLAG_Writeable);
    (void)pSource->Open(true, false);
    // Linked before it is added, so other threads never get an unlinked source from the list.
    // Folders added earlier are not looked for, so a second call would append every sub-folder
    // again.
    pSource->LinkToMainSource(mainLocal);
    pManager->AddSource(std::move(pSource));
  }
}

// Each attempt asks the readable sources in order until one gives a decisive answer. Success ends
// the load, and so does a round in which nobody has the resource; any other answer starts the next
// attempt at the first source again, without a pause. On false the buffer may still hold bytes
// from the last fetch.
bool LoadResourceSync(const ResourceID_t& id, ResourceBuffer& buffer) {
  ResourceManager_c* pManager = s_pManager.load();
  if (pManager == nullptr) return false;
  std::vector<RDBSource_c*> sources = pManager->GetSources();
  for (uint32_t nAttempt = 0; nAttempt < RESMNGR_SyncLoadAttempts; ++nAttempt) {
    RDBFetchResult_e nResult = RDBFETCH_NotFound;
    for (RDBSource_c* pSource : sources) {
      if (!pSource->AnyFlagsSet(RDBSOURCEFLAG_Readable)) continue;
      // Drops what an earlier source or attempt may have written, so the result comes from one
      // fetch only.
      buffer.Reset();
      RDBFetchResult_e nAnswer = pSource->FetchResource(id, buffer, RESMNGRFLAG_SyncLoad | RESMNGRFLAG_Quiet);
      // These two answers leave nResult at RDBFETCH_NotFound and pass the question on. A failure
      // instead breaks off the round, so later sources are not asked in that attempt.
      if (nAnswer == RDBFETCH_NotFound || nAnswer == RDBFETCH_Unavailable) continue;
      nResult = nAnswer;
      break;
    }
    if (nResult == RDBFETCH_Ok) return true;
    if (nResult == RDBFETCH_NotFound) return false;
  }
  return false;
}

// Sources that are read-only or do not know the resource are passed over. The status file is
// written only after a location was really marked, so an unknown identifier leaves no trace.
bool MarkResourceBroken(const ResourceID_t& id) {
  ResourceManager_c* pManager = s_pManager.load();
  if (pManager == nullptr) return false;
  for (RDBSource_c* pSource : pManager->GetSources()) {
    if (pSource->GetKind() != RDBSOURCEKIND_Local || !pSource->AnyFlagsSet(RDBSOURCEFLAG_Writeable)) continue;
    if (!static_cast<LocalRDBSource_c*>(pSource)->MarkOutOfDate(id)) continue;
    (void)WriteStatusFile("Broken");
    return true;
  }
  return false;
}

bool AnyLocalSourceOutOfSpace() {
  ResourceManager_c* pManager = s_pManager.load();
  if (pManager == nullptr) return false;
  for (RDBSource_c* pSource : pManager->GetSources()) {
    if (pSource->GetKind() == RDBSOURCEKIND_Local &&
        pSource->AnyFlagsSet(RDBSOURCEFLAG_OutOfSpace | RDBSOURCEFLAG_ServerOutOfSpace)) {
      return true;
    }
  }
  return false;
}

RDBSource_c* FindSourceByKind(uint32_t nKind) {
  ResourceManager_c* pManager = s_pManager.load();
  return pManager ? pManager->FindSourceByKind(nKind) : nullptr;
}

void AddExcludedType(uint32_t nType) {
  if (ResourceManager_c* pManager = s_pManager.load()) pManager->AddExcludedType(nType);
}
void RemoveExcludedType(uint32_t nType) {
  if (ResourceManager_c* pManager = s_pManager.load()) pManager->RemoveExcludedType(nType);
}
// Without a manager no type counts as excluded, and the add and remove functions above do nothing.
bool IsTypeExcluded(uint32_t nType) {
  ResourceManager_c* pManager = s_pManager.load();
  return pManager ? pManager->IsTypeExcluded(nType) : false;
}

void EnableDownloadLog(bool bEnable) {
  if (ResourceManager_c* pManager = s_pManager.load()) pManager->EnableDownloadLog(bEnable);
}
bool IsDownloadLogEnabled() {
  ResourceManager_c* pManager = s_pManager.load();
  return pManager ? pManager->IsDownloadLogEnabled() : false;
}
void WriteDownloadLogLine(std::string_view text) {
  if (ResourceManager_c* pManager = s_pManager.load()) pManager->WriteDownloadLogLine(text);
}

// Pooled buffers rest with a count of zero, so AddRef gives the caller the one reference that
// ReleaseResourceBuffer later drops. The result is null when memory runs out, and it works without
// a manager, just without pooling.
ResourceBuffer* AcquireResourceBuffer() {
  ResourceManager_c* pManager = s_pManager.load();
  ResourceBuffer* pBuffer = pManager ? pManager->TakePooledBuffer() : nullptr;
  if (pBuffer == nullptr) pBuffer = new (std::nothrow) ResourceBuffer;
  if (pBuffer == nullptr) {
    dbPrint(DBLEVEL_Error, kCategory, "Failed to allocate resource buffer");
    AssertFailed("pBuffer != NULL", __FILE__, __LINE__, ASSERTFLAG_ReturnToBreak);
    return nullptr;
  }
  pBuffer->AddRef();
  return pBuffer;
}

void ReleaseResourceBuffer(ResourceBuffer* pBuffer) {
  if (pBuffer == nullptr || pBuffer->DropRef() != 0) return;
  ResourceManager_c* pManager = s_pManager.load();
  // PoolBuffer takes ownership only when it returns true; after that the buffer may already be in
  // use by another thread and must not be touched here.
  if (pManager != nullptr && pManager->PoolBuffer(pBuffer)) return;
  delete pBuffer;
}
