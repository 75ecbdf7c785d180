// Update planning and resource downloads: bringing a local source in line with a hash index.
//
// ImportHashIndex merges a hash index into the source's tables and marks what is out of date.
// UpdatePlanner_c::UpdateResources then decides, for every out-of-date resource, whether it is
// fetched now and how (binary patch, pack or whole resource) and queues the downloads on the HTTP
// download manager. Every arrival is checked by MD5 and stored (StoreDownloadedResource) on the
// download manager's thread. DropOutOfDateBundleResources runs after the downloads.
//
// The answer behind "Not all resources were downloaded correctly" (text 116) is
// CountMissingPlannedResources: a resource that UpdateResources planned and that is still not
// current once the download queue has drained. A failed patch or pack download that was made
// good by the whole resource is not a missing resource, whatever the download manager's count
// of failed files says.
//
// Ownership: the patch engine owns one UpdatePlanner_c while the resource manager and the HTTP
// download manager run, and destroys it after the download manager has stopped. Queued tasks
// point to request contexts that the planner owns and frees with itself, so a task dropped at
// shutdown leaks nothing. The sources given to the planner must outlive it.
//
// Use by the patch engine, once the download manager and the resource manager run:
//   UpdatePlanner_c planner(http, GetWriteableLocalSources(manager));
//   planner.SetResourceManager(&manager);             // its excluded types (low quality)
//   mainSource.SetDownloadRequester(&planner);        // on-demand fetches of the source
//   ImportHashIndex(mainSource, hashIndex); ImportPrepatches(mainSource, reporter);
//   planner.UpdateResources(mainSource, enabledBundles, hashIndex, LanguageCode);
//   ... when the download queue has drained:
//   planner.CountMissingPlannedResources(mainSource) != 0  ->  text 116
//   DropOutOfDateBundleResources(mainSource, enabledBundles);
//   mainSource.SetDownloadRequester(nullptr) before the planner goes (after the download
//   manager has stopped).
// The download manager's count of failed files includes patch and pack downloads that were
// made good; it does not include downloads whose bytes failed the MD5 check after the
// transfer (GetCounters().m_nStoreFailures counts those).
//
// Threads: ImportHashIndex, UpdateResources and DropOutOfDateBundleResources run on the patch
// thread and hold the source's index lock throughout (their download requests never wait).
// The notifiers run on the "HTTP Manager" thread. RequestResourceDownload may be called on any
// thread; a synchronous call waits with no lock of the source held. Counters are atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <set>
#include <span>
#include <vector>

#include "core/IOBuffer.h"
#include "core/String.h"
#include "http/HTTPTask.h"
#include "rdb/store/LocalRDBSource.h"
#include "rdb/store/RDBHashIndex.h"
#include "rdb/store/ResourceID.h"

class HTTPManager_c;
class ResourceManager_c;
struct HTTPTask_s;

// Resource type bit of the low-quality variant: type T | 0x200000 holds the reduced version of
// resource (T, instance).
constexpr uint32_t RESOURCETYPE_LowQualityBit = 0x200000;

// Download flags of the resource downloads. The values are those the download log and the tests
// know; the asserts keep the names and the values together.
// A whole resource: its own request even when another for the same address is pending.
constexpr uint32_t RESOURCEDOWNLOAD_WholeFlags =
    HTTPTASKFLAG_KeepInMemory | HTTPTASKFLAG_ResourceID | HTTPTASKFLAG_AllowDuplicate;
// A synchronous fetch: it joins the pending download of the same address.
constexpr uint32_t RESOURCEDOWNLOAD_JoinFlags = HTTPTASKFLAG_Sync | HTTPTASKFLAG_KeepInMemory | HTTPTASKFLAG_ResourceID;
// A patch or a pack: an HTTP error ends it at once (the whole resources are the fall-back).
constexpr uint32_t RESOURCEDOWNLOAD_PatchOrPackFlags =
    HTTPTASKFLAG_KeepInMemory | HTTPTASKFLAG_AllowDuplicate | HTTPTASKFLAG_NoRetry;
constexpr uint32_t RESOURCEDOWNLOAD_FailureBits = HTTPTASKFLAG_AnyFailure;
static_assert(RESOURCEDOWNLOAD_WholeFlags == 0x2A && RESOURCEDOWNLOAD_JoinFlags == 0x0B);
static_assert(RESOURCEDOWNLOAD_PatchOrPackFlags == 0xA2 && RESOURCEDOWNLOAD_FailureBits == 0xB0000000);

// Download addresses, relative to the download manager's base URL.
// "rdb/res/" h[0]h[1] "/" h[2] "/" h[3..31], h = the resource's expected MD5.
[[nodiscard]] String MakeResourceURL(const MD5Hash_t& hash);
// "rdb/resdiff/" n[0]n[1] "/" n[2] "/" n[3..31] "-" o, n = new MD5, o = stored (old) MD5.
[[nodiscard]] String MakeResourcePatchURL(const MD5Hash_t& newHash, const MD5Hash_t& oldHash);
// "rdb/pack/" p[0]p[1] "/" p[2..31], p = the pack's MD5.
[[nodiscard]] String MakeResourcePackURL(const MD5Hash_t& packHash);

// A count with its 64-bit byte total.
struct UpdateCount_s {
  uint32_t m_nCount { 0 };
  uint64_t m_nBytes { 0 };

  void Add(uint64_t nBytes) {
    m_nCount += 1;
    m_nBytes += nBytes;
  }
};

// What ImportHashIndex changed (all zero on the first import into empty tables, whose resources
// are all new but not counted).
struct HashIndexImportStatistics_s {
  UpdateCount_s m_New;
  UpdateCount_s m_Changed;
  UpdateCount_s m_ChangedHash;
  UpdateCount_s m_Deleted;  // local size
};

// One planning pass (UpdateResources), as in its seven summary lines.
struct UpdatePlanStatistics_s {
  UpdateCount_s m_New;
  UpdateCount_s m_Changed;
  UpdateCount_s m_Patches;  // patch sizes
  UpdateCount_s m_IncludedLocalized;
  UpdateCount_s m_ExcludedLocalized;
  UpdateCount_s m_ExcludedBundles;
  UpdateCount_s m_ExcludedQuality;
  uint32_t m_nPacksRequested { 0 };
  uint32_t m_nPlanned { 0 };  // resources planned as a patch or a whole download
};

// What the downloads came to so far (since the planner was made).
struct ResourceDownloadCounters_s {
  uint32_t m_nStored { 0 };            // whole resources and pack members stored
  uint32_t m_nPatchesApplied { 0 };    // patches applied and stored
  uint32_t m_nPatchFailures { 0 };     // patches that failed to download or apply (whole resource asked for)
  uint32_t m_nPackFailures { 0 };      // packs that failed to download or were damaged
  uint32_t m_nDownloadFailures { 0 };  // whole-resource downloads that failed
  uint32_t m_nStoreFailures { 0 };     // downloads refused by the MD5 check or the insert
};

// Merges the hash index into the source's tables under its index lock. Empty tables are filled
// in entry order; otherwise the sorted tables are merged with the sorted entries: resources
// gone from the index are dropped, new ones are added (not stored), and a changed MD5 marks a
// resource out of date. Then the root hash is taken, the index marked changed, the free space
// rebuilt and the bundles replaced (members in random order). False (tables emptied) when the
// source's stop bit is seen. Logs the four counts and both root hashes (category
// "LocalRDBSource").
[[nodiscard]] bool ImportHashIndex(LocalRDBSource_c& source, const RDBHashIndex& index,
                                   HashIndexImportStatistics_s* pStatistics = nullptr);

// After the downloads: every out-of-date location whose resource is in a bundle named in
// enabledNames (or every one when those bundles hold nothing) loses its stale copy (not
// stored, not out of date); the index is marked changed.
void DropOutOfDateBundleResources(LocalRDBSource_c& source, const std::set<String>& enabledNames);

// The outcome of storing one resource in one source.
enum StoreResult_e : uint32_t {
  STORERESULT_Stored = 0,
  STORERESULT_NotKnown,      // the source has no location for it
  STORERESULT_WrongHash,     // the MD5 differs from the expected one: the location is now broken
  STORERESULT_InsertFailed,  // the insert failed (the location is broken, see InsertResource)
};

// Checks data (the bytes as downloaded, possibly IOz-packed) against the expected MD5 of the
// resource in each source in turn (after IOz unpacking; the types kept unpacked are stored
// unpacked) and inserts it into the first source that takes it. data is not copied unless it
// must be unpacked; it may be a view into a larger buffer. Any thread.
[[nodiscard]] bool StoreDownloadedResource(std::span<LocalRDBSource_c* const> sources, const ResourceID_t& id,
                                           IOBuffer& data);
[[nodiscard]] StoreResult_e StoreDownloadedResource(LocalRDBSource_c& source, const ResourceID_t& id, IOBuffer& data);

class UpdatePlanner_c final : public RDBDownloadRequester_c {
 public:
  // storeSources: the writeable local sources that downloads are stored into, in order (the
  // patch engine passes GetWriteableLocalSources()).
  UpdatePlanner_c(HTTPManager_c& http, std::vector<LocalRDBSource_c*> storeSources);
  // The resource manager whose excluded types the planning leaves out (none: nothing left out
  // for its type). It must outlive the planner's use.
  void SetResourceManager(ResourceManager_c* pManager) { m_pResourceManager.store(pManager); }
  ~UpdatePlanner_c() override;
  UpdatePlanner_c(const UpdatePlanner_c&) = delete;
  UpdatePlanner_c& operator=(const UpdatePlanner_c&) = delete;

  // Plans and queues the downloads that bring source up to index (see the .cpp for the rules:
  // enabled bundles, language, quality variants, patches, packs), logs the seven summary lines
  // (category "RDBManager") and shuffles the download queue. Replaces the planned set of an
  // earlier call. pzLanguage: a two-letter code filters localised resources; anything else
  // (also nullptr) does not.
  bool UpdateResources(LocalRDBSource_c& source, const std::set<String>& enabledNames, const RDBHashIndex& index,
                       const char* pzLanguage);

  // Queues the whole resource (flags 0x2A, 0x2B when synchronous). False for a broken location
  // or a refused request; an already requested resource is not asked for again, except that a
  // synchronous call joins the pending download (flags 0x0B) and waits for it.
  [[nodiscard]] bool RequestResourceDownload(LocalRDBSource_c& source, const ResourceID_t& id, bool bSynchronous,
                                             uint32_t nExpectedSize);
  // The local source's on-demand fetch: RequestResourceDownload with the location's size.
  [[nodiscard]] bool RequestDownload(LocalRDBSource_c& source, const ResourceID_t& id, bool bSynchronous) override;

  // StoreDownloadedResource into the planner's sources, counted.
  [[nodiscard]] bool StoreDownloadedResource(const ResourceID_t& id, IOBuffer& data);

  // The planned resources (as patch or whole download) of the last UpdateResources that are
  // not current in source now: not stored, out of date or broken. Resources that have left the
  // index since do not count. Logs the first few (category "RDBManager"). When the download
  // queue has drained, a non-zero answer is the one reason for text 116.
  [[nodiscard]] uint32_t CountMissingPlannedResources(LocalRDBSource_c& source);

  UpdatePlanStatistics_s GetPlanStatistics();
  ResourceDownloadCounters_s GetCounters() const;
  const std::vector<LocalRDBSource_c*>& GetStoreSources() const { return m_StoreSources; }
  HTTPManager_c& GetHTTPManager() { return m_HTTP; }

  // Notifiers (HTTP Manager thread).
  static void OnResourceDownloaded(HTTPTask_s* pTask);
  static void OnPackDownloaded(HTTPTask_s* pTask);
  static void OnResourcePatchDownloaded(HTTPTask_s* pTask);

  // The context of a queued request; the task's user data points to it. A patch or pack request
  // has its own (with the identifier); whole-resource requests share their source's (null
  // identifier: the task carries it, HTTPTask_s::m_ResourceID), so a million queued resources
  // do not cost a million contexts.
  struct RequestContext_s {
    ResourceID_t m_ID;  // null key
    UpdatePlanner_c* m_pPlanner { nullptr };
    LocalRDBSource_c* m_pSource { nullptr };
  };

 private:
  RequestContext_s* NewContext(LocalRDBSource_c* pSource, const ResourceID_t& id);
  // The shared context of whole-resource requests into pSource, made on first use.
  RequestContext_s* SourceContext(LocalRDBSource_c* pSource);
  // Index lock held: the whole-resource request for table position nPosition.
  bool RequestWholeLocked(LocalRDBSource_c& source, LocalRDBSource_c::LocationEditor_c& editor, uint32_t nPosition,
                          uint32_t nExpectedSize);

  HTTPManager_c& m_HTTP;
  std::atomic<ResourceManager_c*> m_pResourceManager { nullptr };
  std::vector<LocalRDBSource_c*> m_StoreSources;

  std::mutex m_Lock;
  // Guarded by m_Lock
  std::deque<RequestContext_s> m_Contexts;        // patches and packs; stable addresses; freed with the planner
  std::deque<RequestContext_s> m_SourceContexts;  // one per source, for whole resources
  std::vector<RDBIndex_s> m_Planned;              // sorted
  UpdatePlanStatistics_s m_PlanStatistics;

  struct Counters_s {
    std::atomic<uint32_t> m_nStored { 0 };
    std::atomic<uint32_t> m_nPatchesApplied { 0 };
    std::atomic<uint32_t> m_nPatchFailures { 0 };
    std::atomic<uint32_t> m_nPackFailures { 0 };
    std::atomic<uint32_t> m_nDownloadFailures { 0 };
    std::atomic<uint32_t> m_nStoreFailures { 0 };
  };
  Counters_s m_Counters;
};

// The writeable local sources of the resource manager, in list order.
std::vector<LocalRDBSource_c*> GetWriteableLocalSources(ResourceManager_c& manager);
