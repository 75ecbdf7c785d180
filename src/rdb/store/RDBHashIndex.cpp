#include "rdb/store/RDBHashIndex.h"

#include <algorithm>
#include <cstring>

#include "core/Debug.h"
#include "core/IOFile.h"
#include "rdb/store/BufferedReader.h"
#include "rdb/store/RDBFormats.h"

namespace {

constexpr const char* kCategory = "RDBHashIndex";

uint64_t BytesLeft(IOBase& reader) {
  uint64_t nSize = reader.GetSize();
  uint64_t nPosition = reader.GetPosition();
  return nPosition < nSize ? nSize - nPosition : 0;
}

bool KeyLess(const HashEntry& a, uint32_t nType, uint32_t nInstance) {
  return a.m_nType != nType ? a.m_nType < nType : a.m_nInstance < nInstance;
}
bool EntryLess(const HashEntry& a, const HashEntry& b) { return KeyLess(a, b.m_nType, b.m_nInstance); }
bool SameKey(const HashEntry& a, const HashEntry& b) {
  return a.m_nType == b.m_nType && a.m_nInstance == b.m_nInstance;
}

// Decodes instance, size, second size, MD5 and flags (and the language when given) of one
// entry from its file bytes.
void DecodeEntry(const uint8_t* p, bool bWithLanguage, HashEntry& entry) {
  entry.m_nInstance = LoadLE32(p);
  entry.m_nSize = LoadLE32(p + 4);
  entry.m_nSecondSize = LoadLE32(p + 8);
  memcpy(entry.m_Hash.m_aBytes.data(), p + 12, 16);
  entry.m_nFlags = p[28];
  entry.m_nLanguage = bWithLanguage ? LoadLE16(p + 29) : 0;
}

void ClearAll(RDBHashIndex& index) {
  index.m_Entries.clear();
  index.m_Packs.clear();
  index.m_Bundles.clear();
}

bool PatchKeyLess(const PatchEntry_s& a, const PatchEntry_s& b) {
  if (a.m_OldHash != b.m_OldHash) return a.m_OldHash < b.m_OldHash;
  return a.m_NewHash < b.m_NewHash;
}
bool SamePatchKey(const PatchEntry_s& a, const PatchEntry_s& b) {
  return a.m_OldHash == b.m_OldHash && a.m_NewHash == b.m_NewHash;
}

bool ReadPacks(RDBHashIndex& index, IOBase& reader, uint32_t nVersion) {
  uint32_t nPackCount = reader.ReadU32();
  uint32_t nPackHeader = nVersion >= RDBHASHINDEX_FirstPackSizeVersion ? 28 : 24;
  if (reader.HasError() || nPackCount > RDBHASHINDEX_MaxPacks ||
      uint64_t { nPackCount } * nPackHeader > BytesLeft(reader)) {
    dbPrint(DBLEVEL_Error, kCategory, "failed to read RDBHashIndex (failed:%d, nPackCount=%u)",
            reader.HasError() ? 1 : 0, nPackCount);
    return false;
  }
  index.m_Packs.resize(nPackCount);
  for (PackEntry& pack : index.m_Packs) {
    pack.m_nType = reader.ReadU32();
    pack.m_nPackSize = nVersion >= RDBHASHINDEX_FirstPackSizeVersion ? reader.ReadU32() : 0;
    reader.Read(pack.m_Hash.m_aBytes.data(), 16);
    uint32_t nCount = reader.ReadU32();
    if (reader.HasError() || uint64_t { nCount } * 4 > BytesLeft(reader)) {
      reader.SetError();  // reported by the final check
      return true;
    }
    pack.m_Instances.resize(nCount);
    for (uint32_t& nInstance : pack.m_Instances) nInstance = reader.ReadU32();
  }
  return true;
}

void ReadBundles(RDBHashIndex& index, IOBase& reader) {
  uint32_t nCount = reader.ReadU32();
  // Each bundle takes at least a name length, the required byte and a member count.
  if (reader.HasError() || uint64_t { nCount } * 9 > BytesLeft(reader)) {
    reader.SetError();
    return;
  }
  index.m_Bundles.resize(nCount);
  for (BundleEntry& bundle : index.m_Bundles) {
    uint32_t nNameLength = reader.ReadU32();
    if (reader.HasError() || nNameLength > BytesLeft(reader)) {
      reader.SetError();
      return;
    }
    bundle.m_Name.resize(nNameLength);
    reader.Read(bundle.m_Name.data(), nNameLength);
    bundle.m_bRequired = reader.ReadU8() != 0;
    uint32_t nMembers = reader.ReadU32();
    if (reader.HasError() || uint64_t { nMembers } * 8 > BytesLeft(reader)) {
      reader.SetError();
      return;
    }
    bundle.m_Members.resize(nMembers);
    for (ResourceID_t& member : bundle.m_Members) {
      member.m_nType = reader.ReadU32();
      member.m_nInstance = reader.ReadU32();
    }
  }
}

}  // namespace

bool ParseHashIndex(RDBHashIndex& index, IOBase& reader) {
  ClearAll(index);
  uint32_t nTag = reader.ReadU32();
  if (nTag != RDBHASHINDEX_Tag) {
    dbPrint(DBLEVEL_Error, kCategory, "RDBHashIndex has unknown magic (%08x)", nTag);
    return false;
  }
  uint32_t nVersion = reader.ReadU32();
  if (nVersion < RDBHASHINDEX_MinVersion || nVersion > RDBHASHINDEX_MaxVersion) {
    dbPrint(DBLEVEL_Error, kCategory, "RDBHashIndex has unknown version %d, only supports: %d-%d",
            static_cast<int>(nVersion), static_cast<int>(RDBHASHINDEX_MinVersion),
            static_cast<int>(RDBHASHINDEX_MaxVersion));
    return false;
  }
  uint32_t nEntryCount = reader.ReadU32();
  uint32_t nTypeCount = reader.ReadU32();
  if (reader.HasError() || nEntryCount > RDBHASHINDEX_MaxEntries || nTypeCount > RDBHASHINDEX_MaxTypes) {
    dbPrint(DBLEVEL_Error, kCategory, "failed to read RDBHashIndex (failed:%d, nEntryCount=%u, nTypeCount=%u)",
            reader.HasError() ? 1 : 0, nEntryCount, nTypeCount);
    return false;
  }

  // The table is sized once. A file cannot hold more entries than its remaining bytes allow,
  // so a damaged count never makes us allocate more than the file could fill.
  const bool bWithLanguage = nVersion >= RDBHASHINDEX_FirstLanguageVersion;
  const uint32_t nEntrySize = bWithLanguage ? RDBHASHINDEX_EntrySizeWithLanguage : RDBHASHINDEX_EntrySize;
  index.m_Entries.reserve(static_cast<size_t>(std::min<uint64_t>(nEntryCount, BytesLeft(reader) / nEntrySize)));

  bool bSorted = true;
  // Entries are read a block at a time and decoded one by one from the block.
  constexpr uint32_t kBlockEntries = 8192;
  std::vector<uint8_t> block;
  for (uint32_t nGroup = 0; nGroup < nTypeCount; ++nGroup) {
    uint32_t nType = reader.ReadU32();
    uint32_t nInstanceCount = reader.ReadU32();
    if (reader.HasError() || nInstanceCount > RDBHASHINDEX_MaxInstances) {
      dbPrint(DBLEVEL_Error, kCategory, "failed to read RDBHashIndex (failed:%d, nInstanceCount=%u)",
              reader.HasError() ? 1 : 0, nInstanceCount);
      ClearAll(index);
      return false;
    }
    if (uint64_t { nInstanceCount } * nEntrySize > BytesLeft(reader)) {
      reader.SetError();  // the file ends inside this group; reported below
      break;
    }
    if (index.m_Entries.size() + nInstanceCount > nEntryCount) {
      // More entries than announced.
      ClearAll(index);
      return false;
    }
    for (uint32_t nDone = 0; nDone < nInstanceCount;) {
      uint32_t nCount = std::min(kBlockEntries, nInstanceCount - nDone);
      if (block.size() < size_t { nCount } * nEntrySize) block.resize(size_t { nCount } * nEntrySize);
      reader.Read(block.data(), uint64_t { nCount } * nEntrySize);
      for (uint32_t n = 0; n < nCount; ++n) {
        HashEntry& entry = index.m_Entries.emplace_back();
        entry.m_nType = nType;
        DecodeEntry(block.data() + static_cast<size_t>(n) * nEntrySize, bWithLanguage, entry);
      }
      nDone += nCount;
    }
    if (reader.HasError()) break;
  }
  for (size_t n = 1; n < index.m_Entries.size() && bSorted; ++n) {
    if (!EntryLess(index.m_Entries[n - 1], index.m_Entries[n])) bSorted = false;
  }
  if (reader.HasError()) {
    dbPrint(DBLEVEL_Error, kCategory, "failed to read RDBHashIndex (types/instances)");
    ClearAll(index);
    return false;
  }
  if (index.m_Entries.size() < nEntryCount) {
    // Missing slots would be (0, 0) entries at the end of a sorted table and break every
    // binary search; the table holds the entries the file has.
    dbPrint(DBLEVEL_Warning, kCategory, "RDBHashIndex announces %u entries but holds %u", nEntryCount,
            static_cast<uint32_t>(index.m_Entries.size()));
  }
  if (!bSorted) {
    dbPrint(DBLEVEL_Warning, kCategory, "RDBHashIndex entries are not in ascending order, sorting them");
    std::stable_sort(index.m_Entries.begin(), index.m_Entries.end(), EntryLess);
  }

  if (nVersion >= RDBHASHINDEX_FirstPackVersion) {
    if (!ReadPacks(index, reader, nVersion)) {
      ClearAll(index);
      return false;
    }
  }
  if (nVersion >= RDBHASHINDEX_FirstBundleVersion && !reader.HasError()) ReadBundles(index, reader);
  if (reader.HasError()) {
    dbPrint(DBLEVEL_Error, kCategory, "failed to read RDBHashIndex (packs)");
    ClearAll(index);
    return false;
  }
  return true;
}

bool ReadHashIndexFile(RDBHashIndex& index, const String& path) {
  IOFile file;
  if (!file.Open(IOFILEFLAG_Read, path)) return false;
  {
    BufferedReader_c reader(file);
    if (!ParseHashIndex(index, reader)) return false;
  }
  // The root hash is the MD5 of the whole file as read.
  if (!file.Seek(0, IOSEEK_Start)) return false;
  MD5Context_c context;
  std::vector<uint8_t> block(65536);
  for (;;) {
    file.ClearError();
    uint64_t nCount = file.Read(block.data(), block.size());
    context.Update(block.data(), static_cast<size_t>(nCount));
    if (nCount < block.size()) break;
  }
  index.m_RootHash = context.Final();
  return true;
}

bool MergeHashIndexDiff(RDBHashIndex& index, IOBase& reader) {
  if (reader.ReadU32() != RDBHASHDIFF_Tag) return false;
  if (reader.ReadU32() != RDBHASHDIFF_Version) return false;
  (void)reader.ReadU32();  // carried in the format, not interpreted

  // Read the whole diff first: a truncated diff must not leave a half-merged index.
  std::vector<ResourceID_t> removed;
  std::vector<HashEntry> changed;
  uint32_t nRemoved = reader.ReadU32();
  if (!reader.HasError() && uint64_t { nRemoved } * 8 <= BytesLeft(reader)) {
    removed.resize(nRemoved);
    for (ResourceID_t& id : removed) {
      id.m_nType = reader.ReadU32();
      id.m_nInstance = reader.ReadU32();
    }
    uint32_t nGroups = reader.ReadU32();
    uint8_t aEntry[RDBHASHDIFF_EntrySize];
    for (uint32_t nGroup = 0; nGroup < nGroups && !reader.HasError(); ++nGroup) {
      uint32_t nType = reader.ReadU32();
      uint32_t nCount = reader.ReadU32();
      if (reader.HasError() || uint64_t { nCount } * RDBHASHDIFF_EntrySize > BytesLeft(reader)) {
        reader.SetError();
        break;
      }
      changed.reserve(changed.size() + nCount);
      for (uint32_t n = 0; n < nCount; ++n) {
        reader.Read(aEntry, RDBHASHDIFF_EntrySize);
        HashEntry entry;
        entry.m_nType = nType;
        DecodeEntry(aEntry, false, entry);
        changed.push_back(entry);
      }
    }
  } else {
    reader.SetError();
  }
  if (reader.HasError()) {
    dbPrint(DBLEVEL_Error, kCategory, "failed to read RDBHashIndex diff (truncated or damaged)");
    return false;
  }

  std::vector<HashEntry>& entries = index.m_Entries;
  for (const ResourceID_t& id : removed) {
    if (HashEntry* pEntry = FindHashEntry(index, id.m_nType, id.m_nInstance)) pEntry->m_nFlags |= HASHENTRYFLAG_Removed;
  }
  std::vector<HashEntry> added;
  for (const HashEntry& change : changed) {
    if (HashEntry* pEntry = FindHashEntry(index, change.m_nType, change.m_nInstance)) {
      // Replacing the flags also clears a removal mark set above.
      pEntry->m_nSize = change.m_nSize;
      pEntry->m_nSecondSize = change.m_nSecondSize;
      pEntry->m_Hash = change.m_Hash;
      pEntry->m_nFlags = static_cast<uint16_t>(change.m_nFlags | HASHENTRYFLAG_FromDiff);
    } else {
      HashEntry entry = change;
      entry.m_nFlags |= HASHENTRYFLAG_FromDiff;
      added.push_back(entry);
    }
  }
  // A pack holds the bytes of the release it was made for: once the diff removes or changes one
  // of its members (marked above), its copy of that member is out of date and the pack must not
  // be fetched.
  std::erase_if(index.m_Packs, [&](const PackEntry& pack) {
    return std::any_of(pack.m_Instances.begin(), pack.m_Instances.end(), [&](uint32_t nInstance) {
      const HashEntry* pEntry = FindHashEntry(index, pack.m_nType, nInstance);
      return pEntry != nullptr && (pEntry->m_nFlags & (HASHENTRYFLAG_Removed | HASHENTRYFLAG_FromDiff)) != 0;
    });
  });
  // A diff carries no bundle lists: the index keeps those of the release it was applied to, so
  // a bundle the player switched off stays off. Resources the diff adds to no known bundle wait
  // for a later run (the next full index names their bundles); an index written back after a
  // diff has no lists at all, and then every resource is planned.
  std::erase_if(entries, [](const HashEntry& entry) { return (entry.m_nFlags & HASHENTRYFLAG_Removed) != 0; });
  if (!added.empty()) {
    // New entries go to their sorted positions in one merge (one at a time would be
    // quadratic); a resource listed twice keeps the values of its last listing.
    std::stable_sort(added.begin(), added.end(), EntryLess);
    std::vector<HashEntry> unique;
    unique.reserve(added.size());
    for (const HashEntry& entry : added) {
      if (!unique.empty() && SameKey(unique.back(), entry)) {
        unique.back() = entry;
      } else {
        unique.push_back(entry);
      }
    }
    size_t nOld = entries.size();
    entries.insert(entries.end(), unique.begin(), unique.end());
    std::inplace_merge(entries.begin(), entries.begin() + static_cast<ptrdiff_t>(nOld), entries.end(), EntryLess);
  }
  return true;
}

bool WriteHashIndexFile(const String& path, const RDBHashIndex& index) {
  IOFile file;
  if (!file.Open(IOFILEFLAG_Write | IOFILEFLAG_Truncate | IOFILEFLAG_SafeSave, path)) return false;
  const std::vector<HashEntry>& entries = index.m_Entries;
  // Groups hold at most RDBHASHINDEX_MaxInstances entries (a larger type is written as several
  // consecutive groups, which read back as one sorted run).
  std::vector<std::pair<size_t, size_t>> groups;  // first entry, count
  for (size_t n = 0; n < entries.size();) {
    size_t nEnd = n + 1;
    while (nEnd < entries.size() && entries[nEnd].m_nType == entries[n].m_nType && nEnd - n < RDBHASHINDEX_MaxInstances)
      ++nEnd;
    groups.emplace_back(n, nEnd - n);
    n = nEnd;
  }
  std::vector<uint8_t> out;
  out.reserve(1 << 20);
  auto flush = [&]() {
    file.Write(out.data(), out.size());
    out.clear();
  };
  auto put32 = [&](uint32_t n) {
    uint8_t a[4];
    StoreLE32(a, n);
    out.insert(out.end(), a, a + 4);
  };
  put32(RDBHASHINDEX_Tag);
  put32(RDBHASHINDEX_WriteVersion);
  put32(static_cast<uint32_t>(entries.size()));
  put32(static_cast<uint32_t>(groups.size()));
  for (const auto& [nFirst, nCount] : groups) {
    put32(entries[nFirst].m_nType);
    put32(static_cast<uint32_t>(nCount));
    for (size_t n = nFirst; n < nFirst + nCount; ++n) {
      const HashEntry& entry = entries[n];
      put32(entry.m_nInstance);
      put32(entry.m_nSize);
      put32(entry.m_nSecondSize);
      out.insert(out.end(), entry.m_Hash.m_aBytes.begin(), entry.m_Hash.m_aBytes.end());
      out.push_back(static_cast<uint8_t>(entry.m_nFlags & HASHENTRYFLAG_StoredMask & ~HASHENTRYFLAG_FromDiff));
      if (out.size() >= (1 << 20)) flush();
    }
  }
  flush();
  bool bOk = !file.HasError();
  if (!file.Close()) bOk = false;
  if (!bOk) dbPrint(DBLEVEL_Error, kCategory, "failed to write RDBHashIndex %s", path.c_str());
  return bOk;
}

bool ReadDiffIndexFile(RDBHashIndex& index, const String& path) {
  IOFile file;
  if (!file.Open(IOFILEFLAG_Read, path)) {
    index.m_Patches.clear();
    return false;
  }
  BufferedReader_c reader(file);
  uint32_t nTag = reader.ReadU32();
  uint32_t nVersion = nTag == RDBDIFFINDEX_Tag ? reader.ReadU32() : 0;
  uint32_t nCount = nVersion == RDBDIFFINDEX_Version ? reader.ReadU32() : 0;
  String problem;
  if (nTag != RDBDIFFINDEX_Tag) {
    problem = StringPrintf(" has unknown magic %x", nTag);
  } else if (nVersion != RDBDIFFINDEX_Version) {
    problem = StringPrintf(" has unknown version %u", nVersion);
  } else if (reader.HasError() || nCount >= RDBDIFFINDEX_CountLimit) {
    problem = StringPrintf(" has invalid entry count %u", nCount);
  } else if (uint64_t { nCount } * RDBDIFFINDEX_EntrySize > reader.GetBytesLeft()) {
    problem = StringPrintf(" is truncated (%u entries announced)", nCount);
  }
  if (!problem.empty()) {
    dbPrint(DBLEVEL_Warning, kCategory, "%s", ("patch index " + path + problem + "\n").c_str());
    index.m_Patches.clear();
    return false;
  }

  std::vector<PatchEntry_s> read;
  read.reserve(std::min<uint32_t>(nCount, 1 << 20));
  bool bSorted = true;
  // Entries are read in blocks and decoded one by one.
  constexpr uint32_t kBlockEntries = 16384;
  std::vector<uint8_t> block(static_cast<size_t>(std::min(kBlockEntries, nCount)) * RDBDIFFINDEX_EntrySize);
  for (uint32_t nFirst = 0; nFirst < nCount && !reader.HasError(); nFirst += kBlockEntries) {
    uint32_t nEntries = std::min(kBlockEntries, nCount - nFirst);
    reader.Read(block.data(), uint64_t { nEntries } * RDBDIFFINDEX_EntrySize);
    for (uint32_t n = 0; n < nEntries; ++n) {
      const uint8_t* pEntry = block.data() + static_cast<size_t>(n) * RDBDIFFINDEX_EntrySize;
      PatchEntry_s entry;
      memcpy(entry.m_OldHash.m_aBytes.data(), pEntry, 16);
      memcpy(entry.m_NewHash.m_aBytes.data(), pEntry + 16, 16);
      entry.m_nPatchSize = LoadLE32(pEntry + 32);
      if (!read.empty()) {
        // The first of two equal keys wins; files written in key order need no sort.
        if (SamePatchKey(read.back(), entry)) continue;
        if (!PatchKeyLess(read.back(), entry)) bSorted = false;
      }
      read.push_back(entry);
    }
  }
  if (reader.HasError()) {
    dbPrint(DBLEVEL_Warning, kCategory, "%s", ("patch index " + path + " is truncated\n").c_str());
    index.m_Patches.clear();
    return false;
  }
  if (!bSorted) {
    std::stable_sort(read.begin(), read.end(), PatchKeyLess);
    read.erase(std::unique(read.begin(), read.end(), SamePatchKey), read.end());
  }
  // Merge with what the map already holds; existing keys win.
  std::vector<PatchEntry_s> merged;
  merged.reserve(index.m_Patches.size() + read.size());
  auto itOld = index.m_Patches.begin();
  auto itNew = read.begin();
  while (itOld != index.m_Patches.end() || itNew != read.end()) {
    if (itNew == read.end() || (itOld != index.m_Patches.end() && !PatchKeyLess(*itNew, *itOld))) {
      if (itNew != read.end() && SamePatchKey(*itNew, *itOld)) ++itNew;
      merged.push_back(*itOld++);
    } else {
      merged.push_back(*itNew++);
    }
  }
  index.m_Patches = std::move(merged);
  return true;
}

const uint32_t* FindPatchSize(const RDBHashIndex& index, const MD5Hash_t& oldHash, const MD5Hash_t& newHash) {
  PatchEntry_s key;
  key.m_OldHash = oldHash;
  key.m_NewHash = newHash;
  auto it = std::lower_bound(index.m_Patches.begin(), index.m_Patches.end(), key, PatchKeyLess);
  if (it == index.m_Patches.end() || !SamePatchKey(*it, key)) return nullptr;
  return &it->m_nPatchSize;
}

const HashEntry* FindHashEntry(const RDBHashIndex& index, uint32_t nType, uint32_t nInstance) {
  auto it = std::lower_bound(index.m_Entries.begin(), index.m_Entries.end(), std::pair { nType, nInstance },
                             [](const HashEntry& entry, const std::pair<uint32_t, uint32_t>& key) {
                               return KeyLess(entry, key.first, key.second);
                             });
  if (it == index.m_Entries.end() || it->m_nType != nType || it->m_nInstance != nInstance) return nullptr;
  return &*it;
}

HashEntry* FindHashEntry(RDBHashIndex& index, uint32_t nType, uint32_t nInstance) {
  return const_cast<HashEntry*>(FindHashEntry(static_cast<const RDBHashIndex&>(index), nType, nInstance));
}
