// Update planning: UpdateResources, the whole-resource download and its notifier, the store of
// downloaded resources and the planned-resource check behind text 116. The hash index import
// and the drop of stale bundle copies are in HashIndexImport.cpp, packs in ResourcePack.cpp,
// patches in ResourcePatch.cpp.
#include "rdb/update/UpdatePlanner.h"

#include <algorithm>
#include <cstring>

#include "core/Assert.h"
#include "core/Debug.h"
#include "core/Hash.h"
#include "http/HTTPManager.h"
#include "rdb/store/ResourceManager.h"

namespace {

constexpr const char* kPlannerCategory = "RDBManager";
// The planner's account of each run, logged at error level like the original: routine, so for
// the log file alone.
constexpr int kPlannerAccount = DBLEVEL_Error | DBFLAG_LogOnly;
constexpr const char* kStoreCategory = "ResourceManager";
// The first factor is 64-bit, so the whole product is computed in 64 bits: 2 * 1024 * 1024 * 1024
// = 2147483648, one more than a 32-bit int can hold.
constexpr uint64_t kBigPatchBytes = uint64_t { 2 } * 1024 * 1024 * 1024;
// Missing planned resources named one by one in the log before the count.
constexpr uint32_t kMissingNamed = 20;

// For log lines alone: a megabyte here is 1024 * 1024 bytes, so 1572864 bytes print as 1.50.
double ToMB(uint64_t nBytes) { return static_cast<double>(nBytes) / 1048576.0; }

// Decides in PrepareResource which form goes into the data file. The MD5 does not depend on the
// answer, since it is taken from the unpacked bytes whenever unpacking works.
bool IsKeptUnpacked(uint32_t nType) {
  return nType == RESOURCETYPE_Texture || nType == RESOURCETYPE_KeptUnpacked1 || nType == RESOURCETYPE_KeptUnpacked2 ||
         nType == RESOURCETYPE_AudioA || nType == RESOURCETYPE_AudioB;
}

// Must order by type first and instance second, as the location table is sorted, or the cursor in
// UpdateResources would run past matching entries. Example: 5:900 comes before 6:1.
bool EntryBefore(const HashEntry& entry, const RDBIndex_s& key) {
  return entry.m_nType != key.m_nType ? entry.m_nType < key.m_nType : entry.m_nInstance < key.m_nInstance;
}

// The data to store and its MD5, computed once for every source that is tried.
struct PreparedResource_s {
  // Holds bytes only after a successful unpacking. m_pStore may point at this member, so a
  // prepared object must stay where it was filled: a copy would still point into the first one.
  IOBuffer m_Unpacked;
  IOBuffer* m_pStore { nullptr };  // the bytes that go into the data file
  MD5Hash_t m_Hash;
};

// Fills prepared from data without touching any source, so it needs no lock. prepared keeps a
// pointer to data, which therefore has to live until the last StorePrepared call is done.
void PrepareResource(const ResourceID_t& id, IOBuffer& data, PreparedResource_s& prepared) {
  prepared.m_pStore = &data;
  std::string_view bytes = data.View();
  if (!HasCompressionTag(bytes)) {
    // Unpacked data is its own unpacked copy: no copy is made.
    prepared.m_Hash = ComputeMD5(bytes.data(), bytes.size());
    return;
  }
  // Data that carries the tag but does not unpack is not rejected here. It is hashed as it came,
  // and the comparison in StorePrepared decides whether it is what the source expects.
  if (prepared.m_Unpacked.DecompressFrom(bytes.data(), bytes.size())) {
    prepared.m_Hash = ComputeMD5(prepared.m_Unpacked.GetData(), static_cast<size_t>(prepared.m_Unpacked.GetSize()));
    // For the other types m_pStore stays on the packed bytes while m_Hash describes the unpacked
    // content, so the hash is not that of the bytes written to the data file.
    if (IsKeptUnpacked(id.m_nType)) prepared.m_pStore = &prepared.m_Unpacked;
  } else {
    prepared.m_Hash = ComputeMD5(bytes.data(), bytes.size());
  }
}

// Lookup, hash check and insert share one EditLocations call because a table position holds good
// only while the index lock is held. Split into several calls, the insert could hit another
// resource's location.
StoreResult_e StorePrepared(LocalRDBSource_c& source, const ResourceID_t& id, const PreparedResource_s& prepared) {
  return source.EditLocations([&](LocalRDBSource_c::LocationEditor_c& editor) {
    int64_t nPosition = editor.Tables().FindPosition(id.m_nType, id.m_nInstance);
    if (nPosition < 0) return STORERESULT_NotKnown;
    const RDBLocation_s& location = editor.Tables().m_Locations[static_cast<size_t>(nPosition)];
    if (prepared.m_Hash != location.m_ExpectedHash) {
      // Once marked broken, the location is refused by RequestWholeLocked and
      // RequestResourceDownload, so the same wrong bytes are not fetched over and over.
      editor.MarkBroken(static_cast<size_t>(nPosition));
      dbPrint(DBLEVEL_Error, kStoreCategory, "Resource %u:%u does not have correct md5 (%s!=%s)\n", id.m_nType,
              id.m_nInstance, HashToHex(prepared.m_Hash).c_str(), HashToHex(location.m_ExpectedHash).c_str());
      return STORERESULT_WrongHash;
    }
    return source.InsertResource(*prepared.m_pStore, static_cast<uint32_t>(nPosition)) ? STORERESULT_Stored
                                                                                       : STORERESULT_InsertFailed;
  });
}

}  // namespace

// ---- Addresses ------------------------------------------------------------------------------

String MakeResourceURL(const MD5Hash_t& hash) {
  // The 32 hex digits are split 2 + 1 + 29: a hash starting with abcdef gives rdb/res/ab/c/def and
  // so on.
  std::string h = HashToHex(hash);
  return "rdb/res/" + h.substr(0, 2) + "/" + h.substr(2, 1) + "/" + h.substr(3);
}

String MakeResourcePatchURL(const MD5Hash_t& newHash, const MD5Hash_t& oldHash) {
  // The folders come from the new hash; the old one is appended whole, so patches from different
  // stored versions to the same new version have different addresses.
  std::string n = HashToHex(newHash);
  return "rdb/resdiff/" + n.substr(0, 2) + "/" + n.substr(2, 1) + "/" + n.substr(3) + "-" + HashToHex(oldHash);
}

String MakeResourcePackURL(const MD5Hash_t& packHash) {
  // Split 2 + 30, one folder level fewer than resources and patches: abcdef... becomes
  // rdb/pack/ab/cdef...
  std::string p = HashToHex(packHash);
  return "rdb/pack/" + p.substr(0, 2) + "/" + p.substr(2);
}

// ---- Storing --------------------------------------------------------------------------------

StoreResult_e StoreDownloadedResource(LocalRDBSource_c& source, const ResourceID_t& id, IOBuffer& data) {
  PreparedResource_s prepared;
  PrepareResource(id, data, prepared);
  return StorePrepared(source, id, prepared);
}

// Tries the sources in span order and stops at the first that stores the data. False also covers
// an empty span, or one with no writeable source.
bool StoreDownloadedResource(std::span<LocalRDBSource_c* const> sources, const ResourceID_t& id, IOBuffer& data) {
  PreparedResource_s prepared;
  bool bPrepared = false;
  for (LocalRDBSource_c* pSource : sources) {
    if (pSource == nullptr || !pSource->AnyFlagsSet(RDBSOURCEFLAG_Writeable)) continue;
    // Unpacking and hashing wait until a writeable source turns up and are then reused, since
    // neither depends on the source.
    if (!bPrepared) {
      PrepareResource(id, data, prepared);
      bPrepared = true;
    }
    switch (StorePrepared(*pSource, id, prepared)) {
      case STORERESULT_Stored: return true;
      // A mismatch ends the search: later sources are not asked, and their locations are not
      // marked broken on account of these bytes.
      case STORERESULT_WrongHash: return false;
      case STORERESULT_NotKnown:
      case STORERESULT_InsertFailed: break;  // the next source may take it
    }
  }
  return false;
}

std::vector<LocalRDBSource_c*> GetWriteableLocalSources(ResourceManager_c& manager) {
  std::vector<LocalRDBSource_c*> sources;
  for (RDBSource_c* pSource : manager.GetSources()) {
    // The kind check is what makes the static_cast below valid. The order of the manager's list is
    // kept, and with it the order in which StoreDownloadedResource tries the sources.
    if (pSource->GetKind() != RDBSOURCEKIND_Local || !pSource->AnyFlagsSet(RDBSOURCEFLAG_Writeable)) continue;
    sources.push_back(static_cast<LocalRDBSource_c*>(pSource));
  }
  return sources;
}

// ---- UpdatePlanner_c ------------------------------------------------------------------------

UpdatePlanner_c::UpdatePlanner_c(HTTPManager_c& http, std::vector<LocalRDBSource_c*> storeSources)
    : m_HTTP(http), m_StoreSources(std::move(storeSources)) {}

UpdatePlanner_c::~UpdatePlanner_c() = default;

namespace {

// The identifier as the download manager carries it into its log.
HTTPResourceID_s ToHTTPResourceID(const ResourceID_t& id) {
  HTTPResourceID_s out;
  // The four key words travel along with type and instance, but OnResourceDownloaded rebuilds its
  // identifier from type and instance alone.
  for (size_t i = 0; i < 4; ++i) out.m_Key[i] = id.m_Key.m_aWords[i];
  out.m_nInstance = id.m_nInstance;
  out.m_nType = id.m_nType;
  return out;
}

}  // namespace

UpdatePlanner_c::RequestContext_s* UpdatePlanner_c::NewContext(LocalRDBSource_c* pSource, const ResourceID_t& id) {
  // UpdateResources calls this inside EditLocations, so m_Lock is taken while the index lock is
  // held. Code that takes both must keep that order: asking for the index lock under m_Lock could
  // deadlock.
  std::lock_guard<std::mutex> guard(m_Lock);
  // Growing a deque at its end leaves the existing elements in place, so pointers already handed
  // to queued tasks stay valid. A vector could move them.
  RequestContext_s& context = m_Contexts.emplace_back();
  context.m_ID = ResourceID_t(id.m_nType, id.m_nInstance);
  context.m_pPlanner = this;
  context.m_pSource = pSource;
  return &context;
}

UpdatePlanner_c::RequestContext_s* UpdatePlanner_c::SourceContext(LocalRDBSource_c* pSource) {
  std::lock_guard<std::mutex> guard(m_Lock);
  // A linear search is enough with one element per source. Since many requests share the element,
  // it must not hold anything that belongs to a single request; its m_ID stays at the default.
  for (RequestContext_s& context : m_SourceContexts) {
    if (context.m_pSource == pSource) return &context;
  }
  RequestContext_s& context = m_SourceContexts.emplace_back();
  context.m_pPlanner = this;
  context.m_pSource = pSource;
  return &context;
}

UpdatePlanStatistics_s UpdatePlanner_c::GetPlanStatistics() {
  std::lock_guard<std::mutex> guard(m_Lock);
  return m_PlanStatistics;
}

ResourceDownloadCounters_s UpdatePlanner_c::GetCounters() const {
  // Each counter is loaded by itself, so while downloads run the six values need not belong to the
  // same moment.
  ResourceDownloadCounters_s counters;
  counters.m_nStored = m_Counters.m_nStored.load();
  counters.m_nPatchesApplied = m_Counters.m_nPatchesApplied.load();
  counters.m_nPatchFailures = m_Counters.m_nPatchFailures.load();
  counters.m_nPackFailures = m_Counters.m_nPackFailures.load();
  counters.m_nDownloadFailures = m_Counters.m_nDownloadFailures.load();
  counters.m_nStoreFailures = m_Counters.m_nStoreFailures.load();
  return counters;
}

bool UpdatePlanner_c::StoreDownloadedResource(const ResourceID_t& id, IOBuffer& data) {
  // The leading :: is needed: inside the class the member of the same name hides the free
  // functions. Each call counts once as stored or as a store failure, however many sources were
  // tried.
  bool bStored = ::StoreDownloadedResource(std::span<LocalRDBSource_c* const>(m_StoreSources), id, data);
  (bStored ? m_Counters.m_nStored : m_Counters.m_nStoreFailures).fetch_add(1);
  return bStored;
}

// Returns true when the resource is on its way, whether through this call or an earlier one.
// nPosition must be a valid position in the tables of this editor.
bool UpdatePlanner_c::RequestWholeLocked(LocalRDBSource_c& source, LocalRDBSource_c::LocationEditor_c& editor,
                                         uint32_t nPosition, uint32_t nExpectedSize) {
  const RDBIndex_s key = editor.Tables().m_Index[nPosition];
  const RDBLocation_s& location = editor.Tables().m_Locations[nPosition];
  if (location.AnyFlagsSet(RDBLOCATIONFLAG_Broken)) return false;
  if (location.AnyFlagsSet(RDBLOCATIONFLAG_Requested)) return true;  // already on its way
  dbPrint(DBLEVEL_Detail2, kStoreCategory, "Requesting download for resource %u:%u.\n", key.m_nType, key.m_nInstance);
  // The mark is set before the request goes out and taken back if the manager refuses it, so a
  // refused request does not block a later attempt.
  editor.MarkRequested(nPosition);
  // RESOURCEDOWNLOAD_WholeFlags has no Sync bit, and it must stay so here: the caller holds the
  // index lock, which the notifier needs to store the data, so waiting would deadlock.
  if (m_HTTP.RequestResourceDownload(ToHTTPResourceID(ResourceID_t(key.m_nType, key.m_nInstance)),
                                     SourceContext(&source), MakeResourceURL(location.m_ExpectedHash),
                                     RESOURCEDOWNLOAD_WholeFlags, &UpdatePlanner_c::OnResourceDownloaded,
                                     nExpectedSize)) {
    return true;
  }
  editor.ClearRequested(nPosition);
  return false;
}

bool UpdatePlanner_c::RequestResourceDownload(LocalRDBSource_c& source, const ResourceID_t& id, bool bSynchronous,
                                              uint32_t nExpectedSize) {
  if (!bSynchronous) {
    return source.EditLocations([&](LocalRDBSource_c::LocationEditor_c& editor) {
      int64_t nPosition = editor.Tables().FindPosition(id.m_nType, id.m_nInstance);
      return nPosition >= 0 && RequestWholeLocked(source, editor, static_cast<uint32_t>(nPosition), nExpectedSize);
    });
  }
  // Synchronous: mark under the lock, wait without it (the notifier needs the lock to store).
  enum class Step_e { Refuse, First, Join };
  // Copied out under the lock, because the reference to the location must not be used once
  // EditLocations has returned.
  MD5Hash_t expected;
  // An unknown or broken resource is refused; one already marked Requested is joined; otherwise
  // this call marks it and becomes the first. Test and mark happen under one lock, so two threads
  // cannot both be first.
  Step_e step = source.EditLocations([&](LocalRDBSource_c::LocationEditor_c& editor) {
    int64_t nPosition = editor.Tables().FindPosition(id.m_nType, id.m_nInstance);
    if (nPosition < 0) return Step_e::Refuse;
    const RDBLocation_s& location = editor.Tables().m_Locations[static_cast<size_t>(nPosition)];
    if (location.AnyFlagsSet(RDBLOCATIONFLAG_Broken)) return Step_e::Refuse;
    // Set ahead of the Requested test because joining needs the address too: the pending download
    // is found by it.
    expected = location.m_ExpectedHash;
    if (location.AnyFlagsSet(RDBLOCATIONFLAG_Requested)) return Step_e::Join;
    dbPrint(DBLEVEL_Detail2, kStoreCategory, "Requesting download for resource %u:%u.\n", id.m_nType, id.m_nInstance);
    editor.MarkRequested(static_cast<size_t>(nPosition));
    return Step_e::First;
  });
  if (step == Step_e::Refuse) return false;
  // The first request uses 0x2A | 0x01 = 0x2B. Joining uses 0x0B, without AllowDuplicate (0x20),
  // since a duplicate would start a second transfer instead of waiting for the pending one.
  uint32_t nFlags =
      step == Step_e::First ? RESOURCEDOWNLOAD_WholeFlags | HTTPTASKFLAG_Sync : RESOURCEDOWNLOAD_JoinFlags;
  if (m_HTTP.RequestResourceDownload(ToHTTPResourceID(ResourceID_t(id.m_nType, id.m_nInstance)), SourceContext(&source),
                                     MakeResourceURL(expected), nFlags, &UpdatePlanner_c::OnResourceDownloaded,
                                     nExpectedSize)) {
    return true;
  }
  // Just the call that set the mark may clear it. After a failed join, the mark still belongs to
  // the request that was pending before.
  if (step == Step_e::First) {
    source.EditLocations([&](LocalRDBSource_c::LocationEditor_c& editor) {
      // Looked up again, since the tables may have changed while no lock was held; a resource that
      // has gone meanwhile needs no clearing.
      int64_t nPosition = editor.Tables().FindPosition(id.m_nType, id.m_nInstance);
      if (nPosition >= 0) editor.ClearRequested(static_cast<size_t>(nPosition));
    });
  }
  return false;
}

bool UpdatePlanner_c::RequestDownload(LocalRDBSource_c& source, const ResourceID_t& id, bool bSynchronous) {
  RDBLocation_s location;
  // The location is read here for its size alone. RequestResourceDownload finds the resource again
  // under the lock and makes its own decision from the flags it sees then.
  if (!source.FindLocation(id, false, &location)) return false;
  // A fallback location holds an instance number where the size would be: no size to expect.
  uint32_t nExpectedSize = location.AnyFlagsSet(RDBLOCATIONFLAG_Fallback) ? 0 : location.m_nSize;
  return RequestResourceDownload(source, id, bSynchronous, nExpectedSize);
}

void UpdatePlanner_c::OnResourceDownloaded(HTTPTask_s* pTask) {
  // The notifier is static and receives just the task, so the context in its user data is the way
  // back to the planner.
  auto* pContext = static_cast<RequestContext_s*>(pTask->m_pUserData);
  if (pContext == nullptr) return;
  UpdatePlanner_c& planner = *pContext->m_pPlanner;
  if (pTask->HasFlags(RESOURCEDOWNLOAD_FailureBits)) {
    // The location keeps Requested and OutOfDate: this run does not ask for it again.
    planner.m_Counters.m_nDownloadFailures.fetch_add(1);
    return;
  }
  // The task carries the identifier; the context is the source's, shared by its whole-resource requests.
  const ResourceID_t id(pTask->m_ResourceID.m_nType, pTask->m_ResourceID.m_nInstance);
  // The bytes go to the planner's store sources in their order, not specially to the source in the
  // context. If none takes them, the failure bit is added atomically and the task's other flags
  // are kept.
  if (!planner.StoreDownloadedResource(id, *pTask)) pTask->m_nFlags.fetch_or(HTTPTASKFLAG_Failed);
}

// ---- UpdateResources ------------------------------------------------------------------------

bool UpdatePlanner_c::UpdateResources(LocalRDBSource_c& source, const std::set<String>& enabledNames,
                                      const RDBHashIndex& index, const char* pzLanguage) {
  // Without a resource manager the set stays empty: full versions are then planned and low-quality
  // variants are left out in step 5.
  std::set<uint32_t> excludedTypes;
  if (ResourceManager_c* pManager = m_pResourceManager.load()) excludedTypes = pManager->GetExcludedTypes();

  UpdatePlanStatistics_s stats;
  std::vector<RDBIndex_s> planned;
  // The whole pass runs in one edit, so the positions and references taken from the tables stay
  // valid while requests mark locations along the way.
  source.EditLocations([&](LocalRDBSource_c::LocationEditor_c& editor) {
    const LocalRDBSource_c::Tables_s& tables = editor.Tables();
    // 1. The resources of the enabled bundles.
    std::vector<RDBIndex_s> enabled;
    String enabledText;
    for (const LocalRDBSource_c::Bundle& bundle : source.GetBundles()) {
      if (enabledNames.count(bundle.m_Name) == 0) continue;
      if (!enabledText.empty()) enabledText += ", ";
      enabledText += bundle.m_Name;
      // A resource in two enabled bundles is added twice here; the duplicates go when the list is
      // sorted.
      enabled.insert(enabled.end(), bundle.m_Members.begin(), bundle.m_Members.end());
    }
    dbPrint(kPlannerAccount, kPlannerCategory, "Enabled bundles: %s", enabledText.c_str());
    // Sorted when a resource first needs the answer (the member lists are in random order): a
    // run with nothing to do never asks. No enabled bundle: every resource counts as enabled.
    bool bEnabledSorted = false;
    // binary_search needs the sorted list, so the lambda must be used for every membership test.
    // Both captures are by reference, so the sorting is done once per run.
    auto IsInEnabledBundle = [&enabled, &bEnabledSorted](const RDBIndex_s& key) {
      if (!bEnabledSorted) {
        SortIndexKeys(enabled);
        enabled.erase(std::unique(enabled.begin(), enabled.end()), enabled.end());
        bEnabledSorted = true;
      }
      return enabled.empty() || std::binary_search(enabled.begin(), enabled.end(), key);
    };

    // 2. The language filter.
    uint16_t nLanguage = 0;
    const bool bFilterLanguage = pzLanguage != nullptr && strlen(pzLanguage) == 2;
    if (bFilterLanguage) {
      // The first letter goes into the low byte: "en" is 0x65 and 0x6E, which gives 0x6E65. Entry
      // languages are compared with this number, so the byte order matters.
      nLanguage = static_cast<uint16_t>(static_cast<uint8_t>(pzLanguage[0]) | static_cast<uint8_t>(pzLanguage[1]) << 8);
      dbPrint(kPlannerAccount, kPlannerCategory, "Selected language: %s", pzLanguage);
    }

    // 3. One pass over the table, the hash entries followed by a cursor (both sorted).
    const std::vector<HashEntry>& entries = index.m_Entries;
    // The cursor moves forward only, so table and entries are each walked once. With entries 1:10,
    // 1:20, 2:5 and records 1:20, 2:5, it skips 1:10, matches 1:20 and then 2:5. An unsorted list
    // on either side would lose matches.
    size_t nEntry = 0;
    const size_t nPositions = tables.m_Index.size();
    for (size_t nPosition = 0; nPosition < nPositions; ++nPosition) {
      const RDBIndex_s record = tables.m_Index[nPosition];
      while (nEntry < entries.size() && EntryBefore(entries[nEntry], record)) ++nEntry;
      // The cursor now stands on the first entry not before the record. If that is not the record
      // itself, no entry exists for it, and the cursor stays put because it may match a later
      // record.
      if (nEntry == entries.size() || entries[nEntry].m_nType != record.m_nType ||
          entries[nEntry].m_nInstance != record.m_nInstance) {
        // Zeros stand in when the cursor is at the end, where reading an entry would go out of
        // bounds.
        uint32_t nEntryType = nEntry < entries.size() ? entries[nEntry].m_nType : 0;
        uint32_t nEntryInstance = nEntry < entries.size() ? entries[nEntry].m_nInstance : 0;
        AssertFailedFormat("pcHashEntry->m_nType==cIndex.m_nType && pcHashEntry->m_nInstance==cIndex.m_nInstance",
                           __FILE__, __LINE__, ASSERTFLAG_ReturnToBreak, "\r\nIndex=%u:%u. HashEntry=%u:%u.",
                           record.m_nType, record.m_nInstance, nEntryType, nEntryInstance);
        continue;  // no entry describes this resource: nothing to plan for it
      }
      const HashEntry& entry = entries[nEntry];
      const RDBLocation_s& location = tables.m_Locations[nPosition];

      // 4. Only out-of-date copies that the planner may fetch.
      if (location.AnyFlagsSet(RDBLOCATIONFLAG_Excluded | RDBLOCATIONFLAG_NeverFetch)) continue;
      // A resource that is not stored passes whatever its OutOfDate flag says; a stored one needs
      // the flag.
      if (location.IsStored() && !location.AnyFlagsSet(RDBLOCATIONFLAG_OutOfDate)) continue;

      // 5. Quality variants.
      const uint32_t nBase = record.m_nType & ~RESOURCETYPE_LowQualityBit;
      // Example: type 0x200005 has base type 5 and is low quality; type 5 is its own base. Both
      // versions are thus judged by the same entry in excludedTypes.
      const bool bLowQuality = (record.m_nType & RESOURCETYPE_LowQualityBit) != 0;
      if (excludedTypes.count(nBase) != 0) {
        if (!bLowQuality) {
          // For an excluded type the full version gives way to its low-quality variant, but just
          // when that variant is in the table and not excluded itself. Otherwise the full version
          // is planned, so that the resource is not lost altogether.
          int64_t nVariant = tables.FindPosition(nBase | RESOURCETYPE_LowQualityBit, record.m_nInstance);
          if (nVariant >= 0 &&
              !tables.m_Locations[static_cast<size_t>(nVariant)].AnyFlagsSet(RDBLOCATIONFLAG_Excluded)) {
            stats.m_ExcludedQuality.Add(entry.m_nSize);
            continue;
          }
        }
      } else if (bLowQuality) {
        // The type is not excluded, so the full version is used and the reduced one would be a
        // needless download.
        stats.m_ExcludedQuality.Add(entry.m_nSize);
        continue;
      }

      // 6. Bundles.
      if (!IsInEnabledBundle(RDBIndex_s { nBase, record.m_nInstance })) {
        stats.m_ExcludedBundles.Add(entry.m_nSize);
        continue;
      }

      // 7. Language.
      if (entry.m_nLanguage != 0) {
        // Language 0 passes uncounted. Without a filter, every localised resource that gets this
        // far is included.
        if (bFilterLanguage && entry.m_nLanguage != nLanguage) {
          stats.m_ExcludedLocalized.Add(entry.m_nSize);
          continue;
        }
        // Counted before the kind of download is known, so the same resource may also appear under
        // new, changed or patches. This count must not be added to the total in step 11.
        stats.m_IncludedLocalized.Add(entry.m_nSize);
      }

      // 8. A binary patch from the stored version, even without the fetch flag.
      const ResourceID_t id(record.m_nType, record.m_nInstance);
      if (location.IsStored()) {
        // A patch fits one exact pair of stored and expected hash. With no entry for the pair,
        // control falls through to the whole resource.
        if (const uint32_t* pPatchSize = FindPatchSize(index, location.m_StoredHash, location.m_ExpectedHash)) {
          stats.m_Patches.Add(*pPatchSize);
          // Recorded whatever the manager answers, so that a refused request still shows up in
          // CountMissingPlannedResources if the resource stays out of date.
          planned.push_back(record);
          // The patch flags carry no ResourceID bit, so the identifier travels in a context of its
          // own. The location is not marked Requested on this path.
          RequestContext_s* pContext = NewContext(&source, id);
          (void)m_HTTP.RequestDownload(
              pContext, "", MakeResourcePatchURL(location.m_ExpectedHash, location.m_StoredHash),
              RESOURCEDOWNLOAD_PatchOrPackFlags, &UpdatePlanner_c::OnResourcePatchDownloaded, *pPatchSize);
          continue;
        }
      }

      // 9. The whole resource, when it is fetched during updates.
      if (location.AnyFlagsSet(RDBLOCATIONFLAG_FetchDuringUpdate)) {
        (location.IsStored() ? stats.m_Changed : stats.m_New).Add(entry.m_nSize);
        // Also recorded when RequestWholeLocked refuses, for example because the location is
        // broken.
        planned.push_back(record);
        (void)RequestWholeLocked(source, editor, static_cast<uint32_t>(nPosition), entry.m_nSize);
      } else {
        // Not added to the planned set, so its absence is not reported as missing afterwards.
        dbPrint(kPlannerAccount, kPlannerCategory, "Resource %u:%u is in a bundle but not required.\n", record.m_nType,
                record.m_nInstance);
      }
    }

    // 10. Summary.
    auto summary = [](const char* pzFormat, const UpdateCount_s& count) {
      dbPrint(kPlannerAccount, kPlannerCategory, pzFormat, static_cast<int>(count.m_nCount), ToMB(count.m_nBytes));
    };
    summary("Downloading new:     %6d %8.2f MB", stats.m_New);
    summary("Downloading changed: %6d %8.2f MB", stats.m_Changed);
    summary("Downloading patches: %6d %8.2f MB", stats.m_Patches);
    summary("Included localized:  %6d %8.2f MB", stats.m_IncludedLocalized);
    summary("Excluded localized:  %6d %8.2f MB", stats.m_ExcludedLocalized);
    summary("Excluded bundles:    %6d %8.2f MB", stats.m_ExcludedBundles);
    summary("Excluded quality:    %6d %8.2f MB", stats.m_ExcludedQuality);

    // 11. A very big update is reported; planning goes on.
    const uint64_t nTotal = stats.m_New.m_nBytes + stats.m_Changed.m_nBytes + stats.m_Patches.m_nBytes;
    // Packs are not part of this sum, as they are looked at afterwards. The sum is 64-bit, so
    // totals above 4 GB do not wrap.
    if (nTotal >= kBigPatchBytes) {
      AssertFailedFormat("nNewDownloadSize+nChangedDownloadSize+nPatchDownloadSize < uint64(2)*1024*1024*1024",
                         __FILE__, __LINE__, ASSERTFLAG_ReturnToBreak, "Big patch: %d files, %.2f MB",
                         static_cast<int>(stats.m_Patches.m_nCount + stats.m_Changed.m_nCount + stats.m_New.m_nCount),
                         ToMB(nTotal));
    }

    // 12. Packs: at most one request per pack, when one of its resources is needed.
    for (const PackEntry& pack : index.m_Packs) {
      // The need for a pack is judged by storage state and the Excluded flag alone; the bundle,
      // language and quality rules above are not applied to its members.
      for (uint32_t nInstance : pack.m_Instances) {
        int64_t nPosition = tables.FindPosition(pack.m_nType, nInstance);
        if (nPosition < 0) {
          dbPrint(DBLEVEL_Error, kPlannerCategory, "Index of resource %u:%u could not be located while checking pack\n",
                  pack.m_nType, nInstance);
          // An unknown member does not rule out the pack: the next one may still trigger it.
          continue;
        }
        const RDBLocation_s& location = tables.m_Locations[static_cast<size_t>(nPosition)];
        if (location.AnyFlagsSet(RDBLOCATIONFLAG_Excluded)) continue;
        if (location.IsStored() && !location.AnyFlagsSet(RDBLOCATIONFLAG_OutOfDate)) continue;
        String packHex = HashToHex(pack.m_Hash);
        dbPrint(DBLEVEL_Detail2, kPlannerCategory,
                "Resource %u:%u (flags=%02x rdbfile=%d) triggered download of pack %s\n", pack.m_nType, nInstance,
                location.m_nFlags, static_cast<int>(location.m_nRDBFile), packHex.c_str());
        dbPrint(DBLEVEL_Detail2, kPlannerCategory, "Downloading pack %s for type %u\n", packHex.c_str(), pack.m_nType);
        // The context names the member that triggered the request, with the pack's type.
        RequestContext_s* pContext = NewContext(&source, ResourceID_t(pack.m_nType, nInstance));
        if (m_HTTP.RequestDownload(pContext, "", MakeResourcePackURL(pack.m_Hash), RESOURCEDOWNLOAD_PatchOrPackFlags,
                                   &UpdatePlanner_c::OnPackDownloaded, pack.m_nPackSize)) {
          stats.m_nPacksRequested += 1;
        }
        // Reached after a refused request as well, so a pack is tried once per run and not again
        // for each needed member.
        break;
      }
    }
  });

  // 13. Downloads in random order.
  m_HTTP.ShuffleForegroundQueue();

  // Counts patches and whole resources, not the packs, which have their own number.
  stats.m_nPlanned = static_cast<uint32_t>(planned.size());
  std::lock_guard<std::mutex> guard(m_Lock);
  // The list is sorted because the pass followed the sorted table, and
  // CountMissingPlannedResources relies on that. Set and statistics are replaced under one lock,
  // so both come from the same run.
  m_Planned = std::move(planned);
  m_PlanStatistics = stats;
  return true;
}

uint32_t UpdatePlanner_c::CountMissingPlannedResources(LocalRDBSource_c& source) {
  std::vector<RDBIndex_s> planned;
  {
    std::lock_guard<std::mutex> guard(m_Lock);
    // Copied so that m_Lock is free again before the index lock is taken, in keeping with the lock
    // order of UpdateResources.
    planned = m_Planned;
  }
  uint32_t nMissing = source.WithTables([&](const LocalRDBSource_c::Tables_s& tables) {
    uint32_t nCount = 0;
    // Both lists are sorted, so one cursor serves the whole loop. With 1:5, 1:9, 2:3 planned and
    // 1:5, 2:3 in the table, it stops at 2:3 for 1:9, skips that key, and then matches 2:3.
    size_t nPosition = 0;
    for (const RDBIndex_s& key : planned) {
      while (nPosition < tables.m_Index.size() && tables.m_Index[nPosition] < key) ++nPosition;
      // The remaining keys are larger than everything in the table, so none of them can be found.
      if (nPosition == tables.m_Index.size()) break;
      if (!(tables.m_Index[nPosition] == key)) continue;  // no longer in the index
      const RDBLocation_s& location = tables.m_Locations[nPosition];
      // Being stored is not enough: an old copy awaiting replacement or a broken one counts as
      // missing too.
      if (location.IsStored() && !location.AnyFlagsSet(RDBLOCATIONFLAG_OutOfDate | RDBLOCATIONFLAG_Broken)) continue;
      // Limits the log, not the count: with 50 missing, 20 are named and the closing line still
      // says 50.
      if (nCount < kMissingNamed) {
        dbPrint(DBLEVEL_Error, kPlannerCategory, "Resource %u:%u was planned but is still missing (flags=%02x)",
                key.m_nType, key.m_nInstance, location.m_nFlags);
      }
      ++nCount;
    }
    return nCount;
  });
  if (nMissing > 0) {
    dbPrint(DBLEVEL_Error, kPlannerCategory, "%u of %zu planned resources are missing", nMissing, planned.size());
  }
  return nMissing;
}
