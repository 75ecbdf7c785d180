// ImportHashIndex: the merge of a hash index into a local source's tables, and
// DropOutOfDateBundleResources, which runs after the downloads.
#include <algorithm>
#include <random>

#include "core/Debug.h"
#include "core/Hash.h"
#include "rdb/update/UpdatePlanner.h"

namespace {

constexpr const char* kCategory = "LocalRDBSource";

double ToMB(uint64_t nBytes) { return static_cast<double>(nBytes) / 1048576.0; }

// The entry's stored flags as location flags. Bit 0x08 of an entry only says that it came from
// a hash index diff; a location's 0x08 has its own meaning and is decided here.
uint8_t EntryLocationFlags(const HashEntry& entry) {
  return static_cast<uint8_t>(entry.m_nFlags & HASHENTRYFLAG_StoredMask & ~HASHENTRYFLAG_FromDiff);
}

RDBLocation_s NewLocation(const HashEntry& entry) {
  return RDBLocation_s::FromIndexEntry(entry.m_nSize, entry.m_Hash, entry.m_nLanguage, EntryLocationFlags(entry));
}

// Equal names, flags and member sets (the member order is random anyway).
bool SameBundles(const std::vector<LocalRDBSource_c::Bundle>& a, const std::vector<LocalRDBSource_c::Bundle>& b) {
  if (a.size() != b.size()) return false;
  for (size_t n = 0; n < a.size(); ++n) {
    if (a[n].m_Name != b[n].m_Name || a[n].m_bRequired != b[n].m_bRequired ||
        a[n].m_Members.size() != b[n].m_Members.size())
      return false;
    std::vector<RDBIndex_s> aMembers = a[n].m_Members, bMembers = b[n].m_Members;
    SortIndexKeys(aMembers);
    SortIndexKeys(bMembers);
    if (aMembers != bMembers) return false;
  }
  return true;
}

// What the entry makes of the location of a resource the tables already hold: its language, its
// flags and expected MD5 (ApplyIndexEntry), and for a copy that is not stored the entry's size
// (its download size, or the instance of its fallback), which may have changed with the index.
void MergeKnownEntry(RDBLocation_s& location, const HashEntry& entry, HashIndexImportStatistics_s& stats) {
  location.m_nLanguage = entry.m_nLanguage;
  bool bNewHash = false;
  if (location.ApplyIndexEntry(entry.m_Hash, EntryLocationFlags(entry), bNewHash)) {
    stats.m_Changed.Add(entry.m_nSize);
    if (bNewHash) stats.m_ChangedHash.Add(entry.m_nSize);
  }
  if (!location.IsStored()) location.m_nSize = entry.m_nSize;
}

// The counts of an import into tables that held an index before: routine, for the log file alone.
void LogImportCounts(const HashIndexImportStatistics_s& stats, const MD5Hash_t& oldRoot, const MD5Hash_t& newRoot) {
  constexpr int kLevel = DBLEVEL_Error | DBFLAG_LogOnly;
  dbPrint(kLevel, kCategory, "New resources: %d %.2f MB", static_cast<int>(stats.m_New.m_nCount),
          ToMB(stats.m_New.m_nBytes));
  dbPrint(kLevel, kCategory, "Changed resources: %d %.2f MB", static_cast<int>(stats.m_Changed.m_nCount),
          ToMB(stats.m_Changed.m_nBytes));
  dbPrint(kLevel, kCategory, "Changed hash resources: %d %.2f MB", static_cast<int>(stats.m_ChangedHash.m_nCount),
          ToMB(stats.m_ChangedHash.m_nBytes));
  dbPrint(kLevel, kCategory, "Deleted resources: %d %.2f MB", static_cast<int>(stats.m_Deleted.m_nCount),
          ToMB(stats.m_Deleted.m_nBytes));
  dbPrint(kLevel, kCategory, "Old roothash: %s", HashToHex(oldRoot).c_str());
  dbPrint(kLevel, kCategory, "New roothash: %s", HashToHex(newRoot).c_str());
}

// Calls f(entry) for the entries that become resources, in order: not removed, and of two equal
// keys the first (the tables must stay strictly sorted). False as soon as f gives false.
template <typename F>
bool ForEachImportedEntry(const RDBHashIndex& index, F&& f) {
  bool bHavePrevious = false;
  RDBIndex_s previous;
  for (const HashEntry& entry : index.m_Entries) {
    if (entry.m_nFlags & HASHENTRYFLAG_Removed) continue;
    const RDBIndex_s key { entry.m_nType, entry.m_nInstance };
    if (bHavePrevious && !(previous < key)) continue;
    bHavePrevious = true;
    previous = key;
    if (!f(entry, key)) return false;
  }
  return true;
}

// The merge where the tables stand, when the index names exactly their resources in their order
// (a run with nothing to do, an update that changes resources but adds and removes none).
LocalRDBSource_c::IndexMerge_e MergeInPlace(LocalRDBSource_c& source, const RDBHashIndex& index,
                                            HashIndexImportStatistics_s& stats) {
  using Merge_e = LocalRDBSource_c::IndexMerge_e;
  return source.MergeIndexInPlace(index.m_RootHash, [&](LocalRDBSource_c::Tables_s& tables, bool& bChanged) {
    if (tables.m_Index.empty()) return Merge_e::NotInPlace;  // a first import builds its tables
    size_t nPosition = 0;
    const bool bSameKeys = ForEachImportedEntry(index, [&](const HashEntry&, const RDBIndex_s& key) {
      return nPosition < tables.m_Index.size() && tables.m_Index[nPosition++] == key;
    });
    if (!bSameKeys || nPosition != tables.m_Index.size()) return Merge_e::NotInPlace;
    nPosition = 0;
    const bool bMerged = ForEachImportedEntry(index, [&](const HashEntry& entry, const RDBIndex_s&) {
      if (source.AnyFlagsSet(RDBSOURCEFLAG_StopRequested)) return false;
      RDBLocation_s& location = tables.m_Locations[nPosition++];
      const RDBLocation_s before = location;
      MergeKnownEntry(location, entry, stats);
      bChanged = bChanged || !(location == before);
      return true;
    });
    if (!bMerged) return Merge_e::Stopped;
    LogImportCounts(stats, source.GetRootHash(), index.m_RootHash);
    return Merge_e::Merged;
  });
}

}  // namespace

bool ImportHashIndex(LocalRDBSource_c& source, const RDBHashIndex& index, HashIndexImportStatistics_s* pStatistics) {
  HashIndexImportStatistics_s stats;
  const LocalRDBSource_c::IndexMerge_e eInPlace = MergeInPlace(source, index, stats);
  const bool bImported =
      eInPlace == LocalRDBSource_c::IndexMerge_e::Merged ||
      (eInPlace == LocalRDBSource_c::IndexMerge_e::NotInPlace &&
       source.ApplyIndex(
           index.m_RootHash, [&](const LocalRDBSource_c::Tables_s& tables, LocalRDBSource_c::Tables_s& merged) {
             const bool bFirst = tables.m_Index.empty();
             merged.m_Index.reserve(index.m_Entries.size());
             merged.m_Locations.reserve(index.m_Entries.size());
             size_t nLocal = 0;
             const size_t nLocalCount = tables.m_Index.size();
             const bool bBuilt = ForEachImportedEntry(index, [&](const HashEntry& entry, const RDBIndex_s& key) {
               if (source.AnyFlagsSet(RDBSOURCEFLAG_StopRequested)) return false;  // the store empties its tables
               if (!bFirst) {
                 while (nLocal < nLocalCount && tables.m_Index[nLocal] < key) {
                   stats.m_Deleted.Add(tables.m_Locations[nLocal].m_nSize);
                   ++nLocal;
                 }
                 if (nLocal < nLocalCount && tables.m_Index[nLocal] == key) {
                   RDBLocation_s location = tables.m_Locations[nLocal++];
                   MergeKnownEntry(location, entry, stats);
                   merged.m_Index.push_back(key);
                   merged.m_Locations.push_back(location);
                   return true;
                 }
                 stats.m_New.Add(entry.m_nSize);
               }
               merged.m_Index.push_back(key);
               merged.m_Locations.push_back(NewLocation(entry));
               return true;
             });
             if (!bBuilt) return false;
             // Local records after the last entry are dropped without being counted.
             if (!bFirst) LogImportCounts(stats, source.GetRootHash(), index.m_RootHash);
             return true;
           }));
  if (bImported) {
    // Bundles, each member list in random order (downloads of a bundle spread over the queue).
    std::mt19937 random(std::random_device {}());
    std::vector<LocalRDBSource_c::Bundle> bundles;
    bundles.reserve(index.m_Bundles.size());
    for (const BundleEntry& entry : index.m_Bundles) {
      LocalRDBSource_c::Bundle& bundle = bundles.emplace_back();
      bundle.m_Name = entry.m_Name;
      bundle.m_bRequired = entry.m_bRequired;
      bundle.m_Members.reserve(entry.m_Members.size());
      for (const ResourceID_t& member : entry.m_Members)
        bundle.m_Members.push_back({ member.m_nType, member.m_nInstance });
      const size_t nCount = bundle.m_Members.size();
      for (size_t j = 0; j < nCount; ++j) {
        size_t k = std::uniform_int_distribution<size_t>(0, nCount - 1)(random);
        if (k != j) std::swap(bundle.m_Members[j], bundle.m_Members[k]);
      }
    }
    if (!SameBundles(source.GetBundles(), bundles)) source.SetBundles(std::move(bundles));  // marks the index changed
  }
  if (pStatistics) *pStatistics = stats;
  return bImported;
}

void DropOutOfDateBundleResources(LocalRDBSource_c& source, const std::set<String>& enabledNames) {
  source.EditLocations([&](LocalRDBSource_c::LocationEditor_c& editor) {
    const LocalRDBSource_c::Tables_s& tables = editor.Tables();
    // Out-of-date copies are few (none after a run with nothing to do): the member lists of the
    // enabled bundles are gathered and sorted only when there is one.
    auto isOutOfDate = [](const RDBLocation_s& location) { return location.AnyFlagsSet(RDBLOCATIONFLAG_OutOfDate); };
    if (std::none_of(tables.m_Locations.begin(), tables.m_Locations.end(), isOutOfDate)) return;
    std::vector<RDBIndex_s> members;
    for (const LocalRDBSource_c::Bundle& bundle : source.GetBundles()) {
      if (enabledNames.count(bundle.m_Name) != 0)
        members.insert(members.end(), bundle.m_Members.begin(), bundle.m_Members.end());
    }
    SortIndexKeys(members);
    for (size_t n = 0; n < tables.m_Locations.size(); ++n) {
      if (!isOutOfDate(tables.m_Locations[n])) continue;
      if (!members.empty() && !std::binary_search(members.begin(), members.end(), tables.m_Index[n])) continue;
      editor.ForgetStoredCopy(n);
    }
  });
}
