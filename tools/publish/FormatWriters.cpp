/*
 * Serializes index, diff, patch and pack data into binary files made of fixed-width fields, with
 * counts placed before the items they cover. The index writers check order and limits, and all
 * writers chain their writes through one flag, so the first failure stops further output. Full
 * index and diff share the entry check and the group writer. PrepatchWriter_c streams to disk
 * instead: Open, then AddResource and AddPatch in any order, then one Finish, with a failure kept
 * in m_bFailed until the next Open.
 */
#include "FormatWriters.h"

#include <algorithm>

#include "PublishFormats.h"
#include "core/Debug.h"
#include "rdb/store/RDBFormats.h"

namespace {

constexpr const char* kCategory = "Publish";

// Writes the raw digest without a length. It takes IOBase so that both the buffer writers and the
// prepatch file can use it; a short write counts as failure.
bool WriteHash(IOBase& out, const MD5Hash_t& hash) {
  return out.Write(hash.m_aBytes.data(), hash.m_aBytes.size()) == hash.m_aBytes.size();
}

// A strict order by type, then instance: (1, 9) comes before (2, 1). Equal keys give false both
// ways, which is how the callers recognize duplicates and matching entries.
bool KeyLess(const HashEntry& a, const HashEntry& b) {
  return a.m_nType != b.m_nType ? a.m_nType < b.m_nType : a.m_nInstance < b.m_nInstance;
}

// Checks order and the per-type and total limits; counts the type groups.
bool CheckEntries(const std::vector<HashEntry>& entries, uint32_t& nTypeCount) {
  // Reset here because the diff writer passes the same variable for two lists. An empty list
  // passes with 0 groups.
  nTypeCount = 0;
  if (entries.size() > RDBHASHINDEX_MaxEntries) {
    dbPrint(DBLEVEL_Error, kCategory, "hash index: %zu entries, at most %u are allowed", entries.size(),
            RDBHASHINDEX_MaxEntries);
    return false;
  }
  uint32_t nInGroup = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    // Because KeyLess is strict, this one test catches an equal key as well as a descending one.
    if (i > 0 && !KeyLess(entries[i - 1], entries[i])) {
      dbPrint(DBLEVEL_Error, kCategory, "hash index: entries not sorted or duplicated at %u:%u", entries[i].m_nType,
              entries[i].m_nInstance);
      return false;
    }
    // In sorted input a type forms one unbroken run, so a change of type starts a new group: types
    // 1, 1, 2 give nTypeCount 2.
    if (i == 0 || entries[i - 1].m_nType != entries[i].m_nType) {
      ++nTypeCount;
      nInGroup = 0;
    }
    // The current entry is counted before the comparison, so a group of exactly
    // RDBHASHINDEX_MaxInstances passes.
    if (++nInGroup > RDBHASHINDEX_MaxInstances) {
      dbPrint(DBLEVEL_Error, kCategory, "hash index: type %u has more than %u resources", entries[i].m_nType,
              RDBHASHINDEX_MaxInstances);
      return false;
    }
  }
  if (nTypeCount > RDBHASHINDEX_MaxTypes) {
    dbPrint(DBLEVEL_Error, kCategory, "hash index: %u types, at most %u are allowed", nTypeCount,
            RDBHASHINDEX_MaxTypes);
    return false;
  }
  return true;
}

bool WriteEntry(IOBase& out, const HashEntry& entry, bool bLanguage, bool bWithInstance) {
  bool bOk = true;
  if (bWithInstance) bOk = out.WriteU32(entry.m_nInstance);
  // The FromDiff bit is masked out, so an entry gives the same bytes whether or not it came from a
  // diff. With its instance an entry takes 29 bytes (three words, 16 bytes of MD5, one of flags),
  // or 31 with the language at the end.
  bOk = bOk && out.WriteU32(entry.m_nSize) && out.WriteU32(entry.m_nSecondSize) && WriteHash(out, entry.m_Hash) &&
        out.WriteU8(static_cast<uint8_t>(entry.m_nFlags & HASHENTRYFLAG_StoredMask & ~HASHENTRYFLAG_FromDiff));
  if (bLanguage) bOk = bOk && out.WriteU16(entry.m_nLanguage);
  return bOk;
}

// Type groups of entries [begin, end): u32 type, u32 count, the entries.
template <typename Iterator>
bool WriteGroups(IOBase& out, Iterator begin, Iterator end, bool bLanguage) {
  bool bOk = true;
  // The end of a group is searched first because its count precedes its entries. Types 1, 1, 2
  // give "1, 2, two entries" and "2, 1, one entry". The input must be sorted, or a type would be
  // split over several groups; an empty range writes nothing and succeeds.
  for (Iterator group = begin; group != end && bOk;) {
    Iterator groupEnd = group;
    while (groupEnd != end && (*groupEnd)->m_nType == (*group)->m_nType) ++groupEnd;
    bOk = out.WriteU32((*group)->m_nType) && out.WriteU32(static_cast<uint32_t>(groupEnd - group));
    for (Iterator it = group; it != groupEnd && bOk; ++it) bOk = WriteEntry(out, **it, bLanguage, true);
    group = groupEnd;
  }
  return bOk;
}

}  // namespace

bool WriteHashIndex(const RDBHashIndex& index, uint32_t nVersion, IOBuffer& out) {
  if (nVersion < RDBHASHINDEX_MinVersion || nVersion > RDBHASHINDEX_MaxVersion) return false;
  uint32_t nTypeCount = 0;
  if (!CheckEntries(index.m_Entries, nTypeCount)) return false;
  // WriteGroups works on pointers so that the diff can pass a selection of entries without copying
  // them; here all entries are passed.
  std::vector<const HashEntry*> pointers;
  pointers.reserve(index.m_Entries.size());
  for (const HashEntry& entry : index.m_Entries) pointers.push_back(&entry);

  bool bOk = out.WriteU32(RDBHASHINDEX_Tag) && out.WriteU32(nVersion) &&
             out.WriteU32(static_cast<uint32_t>(index.m_Entries.size())) && out.WriteU32(nTypeCount) &&
             WriteGroups(out, pointers.begin(), pointers.end(), nVersion >= RDBHASHINDEX_FirstLanguageVersion);
  // The version decides what is stored, and data the version has no place for is left out without
  // an error. Version 4, for example, has packs with sizes but no languages and no bundles.
  if (bOk && nVersion >= RDBHASHINDEX_FirstPackVersion) {
    if (index.m_Packs.size() > RDBHASHINDEX_MaxPacks) {
      dbPrint(DBLEVEL_Error, kCategory, "hash index: %zu packs, at most %u are allowed", index.m_Packs.size(),
              RDBHASHINDEX_MaxPacks);
      return false;
    }
    bOk = out.WriteU32(static_cast<uint32_t>(index.m_Packs.size()));
    for (const PackEntry& pack : index.m_Packs) {
      if (!bOk) break;
      bOk = out.WriteU32(pack.m_nType);
      if (nVersion >= RDBHASHINDEX_FirstPackSizeVersion) bOk = bOk && out.WriteU32(pack.m_nPackSize);
      bOk = bOk && WriteHash(out, pack.m_Hash) && out.WriteU32(static_cast<uint32_t>(pack.m_Instances.size()));
      for (uint32_t nInstance : pack.m_Instances) bOk = bOk && out.WriteU32(nInstance);
    }
  }
  if (bOk && nVersion >= RDBHASHINDEX_FirstBundleVersion) {
    bOk = out.WriteU32(static_cast<uint32_t>(index.m_Bundles.size()));
    for (const BundleEntry& bundle : index.m_Bundles) {
      if (!bOk) break;
      bOk = out.WriteString(bundle.m_Name, false) && out.WriteU8(bundle.m_bRequired ? 1 : 0) &&
            out.WriteU32(static_cast<uint32_t>(bundle.m_Members.size()));
      for (const ResourceID_t& member : bundle.m_Members) {
        bOk = bOk && out.WriteU32(member.m_nType) && out.WriteU32(member.m_nInstance);
      }
    }
  }
  return bOk && !out.HasError();
}

bool WriteHashIndexDiff(const std::vector<HashEntry>& oldEntries, const std::vector<HashEntry>& newEntries,
                        IOBuffer& out, uint32_t* pChangedCount) {
  uint32_t nTypeCount = 0;
  // The walk below relies on both lists being sorted and unique. The type count is not used here,
  // since the changed entries may cover fewer types than either list.
  if (!CheckEntries(oldEntries, nTypeCount) || !CheckEntries(newEntries, nTypeCount)) return false;
  std::vector<const HashEntry*> removed, changed;
  size_t i = 0, j = 0;
  // Walks both lists in step by key. With old (1,1), (1,2) and new (1,2), (1,3), the first is
  // removed, (1,2) is compared and (1,3) is added. Both results stay sorted, as WriteGroups needs.
  while (i < oldEntries.size() || j < newEntries.size()) {
    // The end of a list is tested before its element is read, so either list may run out first or
    // be empty.
    if (j == newEntries.size() || (i < oldEntries.size() && KeyLess(oldEntries[i], newEntries[j]))) {
      removed.push_back(&oldEntries[i++]);
    } else if (i == oldEntries.size() || KeyLess(newEntries[j], oldEntries[i])) {
      changed.push_back(&newEntries[j++]);
    } else {
      const HashEntry& before = oldEntries[i++];
      const HashEntry& after = newEntries[j++];
      // The merge replaces size, second size, MD5 and flags; any difference there is listed.
      uint32_t nStoredMask = HASHENTRYFLAG_StoredMask & ~HASHENTRYFLAG_FromDiff;
      if (before.m_nSize != after.m_nSize || before.m_nSecondSize != after.m_nSecondSize ||
          !(before.m_Hash == after.m_Hash) || (before.m_nFlags & nStoredMask) != (after.m_nFlags & nStoredMask)) {
        changed.push_back(&after);
      }
    }
  }
  uint32_t nGroups = 0;
  // Must find the same group borders as WriteGroups, because this count is written ahead of the
  // groups.
  for (size_t k = 0; k < changed.size(); ++k) {
    if (k == 0 || changed[k - 1]->m_nType != changed[k]->m_nType) ++nGroups;
  }
  // The word after the version is carried along by the reader; it holds the new entry count.
  bool bOk = out.WriteU32(RDBHASHDIFF_Tag) && out.WriteU32(RDBHASHDIFF_Version) &&
             out.WriteU32(static_cast<uint32_t>(newEntries.size())) &&
             out.WriteU32(static_cast<uint32_t>(removed.size()));
  for (const HashEntry* pEntry : removed)
    bOk = bOk && out.WriteU32(pEntry->m_nType) && out.WriteU32(pEntry->m_nInstance);
  bOk = bOk && out.WriteU32(nGroups) && WriteGroups(out, changed.begin(), changed.end(), false);
  // Counts added and altered entries, not removed ones. It stays untouched when the entry check
  // refuses the input.
  if (pChangedCount) *pChangedCount = static_cast<uint32_t>(changed.size());
  return bOk && !out.HasError();
}

bool WriteDiffIndex(const std::vector<PatchEntry_s>& patches, IOBuffer& out) {
  // Here the limit itself is already refused, unlike the hash index limits, which may be reached.
  if (patches.size() >= RDBDIFFINDEX_CountLimit) {
    dbPrint(DBLEVEL_Error, kCategory, "diff index: %zu patches, fewer than %u are allowed", patches.size(),
            RDBDIFFINDEX_CountLimit);
    return false;
  }
  bool bOk = out.WriteU32(RDBDIFFINDEX_Tag) && out.WriteU32(RDBDIFFINDEX_Version) &&
             out.WriteU32(static_cast<uint32_t>(patches.size()));
  for (size_t i = 0; i < patches.size() && bOk; ++i) {
    const PatchEntry_s& patch = patches[i];
    if (i > 0) {
      const PatchEntry_s& previous = patches[i - 1];
      // The key is the pair, so one old MD5 may appear several times as long as its new MD5s
      // ascend.
      bool bOrdered = previous.m_OldHash < patch.m_OldHash ||
                      (previous.m_OldHash == patch.m_OldHash && previous.m_NewHash < patch.m_NewHash);
      if (!bOrdered) {
        dbPrint(DBLEVEL_Error, kCategory, "diff index: patches not sorted or duplicated");
        return false;
      }
    }
    bOk = WriteHash(out, patch.m_OldHash) && WriteHash(out, patch.m_NewHash) && out.WriteU32(patch.m_nPatchSize);
  }
  return bOk && !out.HasError();
}

// Members are written in the order given, each with 8 bytes of instance and size before its data.
// After the 16-byte header, members of 12 and 70000 bytes make a pack of 70044 bytes.
bool WriteResourcePack(uint32_t nType, const std::vector<PackMember_s>& members, IOBuffer& out) {
  bool bOk = out.WriteU32(RESOURCEPACK_Tag) && out.WriteU32(RESOURCEPACK_WriteVersion) && out.WriteU32(nType) &&
             out.WriteU32(static_cast<uint32_t>(members.size()));
  for (const PackMember_s& member : members) {
    bOk = bOk && out.WriteU32(member.m_nInstance) && out.WriteU32(member.m_nSize) &&
          out.Write(member.m_pData, member.m_nSize) == member.m_nSize;
  }
  return bOk && !out.HasError();
}

bool PrepatchWriter_c::Open(const std::string& path, uint32_t nExpiryTime) {
  m_Resources.clear();
  m_Patches.clear();
  m_bFailed = false;
  m_nExpiryTime = nExpiryTime;
  if (!m_File.Open(IOFILEFLAG_Write | IOFILEFLAG_Truncate | IOFILEFLAG_ExplicitPath | IOFILEFLAG_SafeSave, path)) {
    dbPrint(DBLEVEL_Error, kCategory, "cannot create prepatch %s", path.c_str());
    m_bFailed = true;
    return false;
  }
  // The header, with the list offset completed by Finish.
  bool bOk = m_File.WriteU32(PREPATCH_Tag) && m_File.WriteU32(PREPATCH_WriteVersion) && m_File.WriteU32(nExpiryTime) &&
             m_File.WriteU32(0);
  // The writer tracks the position itself, and item offsets derive from it, so it must match the
  // four words just written.
  m_nPosition = PREPATCH_HeaderSize;
  m_bFailed = !bOk;
  return bOk;
}

bool PrepatchWriter_c::AppendBytes(const uint8_t* pData, uint32_t nSize, uint32_t& nOffset) {
  // Offsets are 32-bit in the file.
  if (m_bFailed || m_nPosition + nSize > UINT32_MAX) {
    if (!m_bFailed) dbPrint(DBLEVEL_Error, kCategory, "prepatch would exceed 4 GiB");
    m_bFailed = true;
    return false;
  }
  // The check above keeps this in 32 bits. From position 16, an item of 14 bytes gets offset 16
  // and the next one 30.
  nOffset = static_cast<uint32_t>(m_nPosition);
  if (m_File.Write(pData, nSize) != nSize) {
    m_bFailed = true;
    return false;
  }
  m_nPosition += nSize;
  return true;
}

bool PrepatchWriter_c::AddItem(std::vector<Item_s>& items, const char* pzWhat, Item_s item, const uint8_t* pData,
                               uint32_t nSize) {
  // Tested before the bytes are appended, so a refused item adds no data to the file.
  if (items.size() >= PREPATCH_MaxCount) {
    dbPrint(DBLEVEL_Error, kCategory, "prepatch: more than %u %s", PREPATCH_MaxCount, pzWhat);
    m_bFailed = true;
    return false;
  }
  item.m_nSize = nSize;
  if (!AppendBytes(pData, nSize, item.m_nOffset)) return false;
  // Listed only after its bytes were written completely, so the list does not name data that is
  // missing.
  items.push_back(item);
  return true;
}

bool PrepatchWriter_c::AddResource(uint32_t nType, uint32_t nInstance, const MD5Hash_t& hash, const uint8_t* pData,
                                   uint32_t nSize) {
  Item_s item;
  item.m_nType = nType;
  item.m_nInstance = nInstance;
  item.m_Hash = hash;
  return AddItem(m_Resources, "resources", item, pData, nSize);
}

bool PrepatchWriter_c::AddPatch(uint32_t nType, uint32_t nInstance, const MD5Hash_t& oldHash, const MD5Hash_t& newHash,
                                const uint8_t* pData, uint32_t nSize) {
  Item_s item;
  item.m_nType = nType;
  item.m_nInstance = nInstance;
  item.m_OldHash = oldHash;
  // m_Hash holds the MD5 of the result, as it does for a resource; the order in the file, old
  // before new, is set by Finish.
  item.m_Hash = newHash;
  return AddItem(m_Patches, "patches", item, pData, nSize);
}

bool PrepatchWriter_c::Finish() {
  uint64_t nListOffset = m_nPosition;
  bool bOk = !m_bFailed && nListOffset <= UINT32_MAX && m_File.WriteU32(PREPATCH_ListTag) &&
             m_File.WriteU32(static_cast<uint32_t>(m_Resources.size())) &&
             m_File.WriteU32(static_cast<uint32_t>(m_Patches.size()));
  for (const Item_s& item : m_Resources) {
    bOk = bOk && m_File.WriteU32(item.m_nType) && m_File.WriteU32(item.m_nInstance) &&
          m_File.WriteU32(item.m_nOffset) && m_File.WriteU32(item.m_nSize) && WriteHash(m_File, item.m_Hash);
  }
  for (const Item_s& item : m_Patches) {
    bOk = bOk && m_File.WriteU32(item.m_nType) && m_File.WriteU32(item.m_nInstance) &&
          m_File.WriteU32(item.m_nOffset) && m_File.WriteU32(item.m_nSize) && WriteHash(m_File, item.m_OldHash) &&
          WriteHash(m_File, item.m_Hash);
  }
  // Byte 12 is the fourth header word, after tag, version and expiry time. It is filled in last,
  // once the list it points to has been written.
  bOk = bOk && m_File.Seek(12, IOSEEK_Start) && m_File.WriteU32(static_cast<uint32_t>(nListOffset));
  if (!bOk) m_File.SetError();  // the safe save then deletes the temporary file
  // Called on its own line so that the file is closed even when bOk is already false.
  bool bClosed = m_File.Close();
  m_bFailed = true;  // one Finish per Open
  return bOk && bClosed;
}
