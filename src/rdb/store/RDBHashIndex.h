// RDBHashIndex: the server's description of the current resource set (for every resource its
// type, instance, size, MD5 and flags, plus packs and bundles), the patch map of the diff
// index, and the readers and writers of their three file formats: the hash index ("RDHI",
// versions 2 to 6), the hash index diff ("RDDF") and the diff index ("DIFX").
//
// The patch engine owns one RDBHashIndex for the whole run and fills it on its own thread; the
// update planner reads it afterwards. The functions below are not synchronised: one thread at
// a time per index. Every reader checks tag, version and each count against its limit and
// against the bytes that remain before it allocates; a damaged file gives false with one log
// line (category "RDBHashIndex") and leaves the tables it was filling empty.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/Hash.h"
#include "core/IOBase.h"
#include "core/String.h"
#include "rdb/store/ResourceID.h"

// HashEntry flag bits (the low 8 bits are stored in the files).
// clang-format off
enum : uint32_t {
  HASHENTRYFLAG_FetchDuringUpdate = 0x01,  // fetched during an update
  HASHENTRYFLAG_FromDiff          = 0x08,  // taken from a hash index diff (never written)
  HASHENTRYFLAG_Fallback          = 0x10,  // size holds the instance of the fallback resource
  HASHENTRYFLAG_NeverFetch        = 0x20,  // never fetched by the update planner
  HASHENTRYFLAG_StoredMask        = 0xFF,
  HASHENTRYFLAG_Removed           = 0x100,  // in memory only, while a diff is merged
};
// clang-format on

// 36 bytes: a hash index of millions of entries is one table touched once.
struct HashEntry {
  uint32_t m_nType { 0 };
  uint32_t m_nInstance { 0 };
  uint32_t m_nSize { 0 };        // bytes; for HASHENTRYFLAG_Fallback the fallback instance
  uint32_t m_nSecondSize { 0 };  // carried along, not interpreted
  MD5Hash_t m_Hash;              // MD5 as stored (after IOz unpacking, before "RDBH" decoding)
  uint16_t m_nFlags { 0 };       // HASHENTRYFLAG_*
  uint16_t m_nLanguage { 0 };    // two ASCII letters, first letter in the low byte; 0: none
};
static_assert(sizeof(HashEntry) == 36);

struct PackEntry {
  uint32_t m_nType { 0 };
  uint32_t m_nPackSize { 0 };  // expected download size (0 before version 4)
  MD5Hash_t m_Hash;            // pack MD5, also the pack's name
  std::vector<uint32_t> m_Instances;
};

struct BundleEntry {
  String m_Name;
  bool m_bRequired { false };
  std::vector<ResourceID_t> m_Members;  // null keys
};

// One element of the patch map: a VCDIFF patch turning the old version into the new one.
struct PatchEntry_s {
  MD5Hash_t m_OldHash;
  MD5Hash_t m_NewHash;
  uint32_t m_nPatchSize { 0 };
};

struct RDBHashIndex {
  // MD5 of the hash index file as read, or the value from the patch information.
  MD5Hash_t m_RootHash;
  // Sorted ascending by (m_nType, m_nInstance), unsigned.
  std::vector<HashEntry> m_Entries;
  std::vector<PackEntry> m_Packs;
  // The patch map: sorted by (old MD5, new MD5) as unsigned bytes, keys unique.
  std::vector<PatchEntry_s> m_Patches;
  std::vector<BundleEntry> m_Bundles;

  uint32_t GetNoOfEntries() const { return static_cast<uint32_t>(m_Entries.size()); }
};

// Opens path (installation-relative names resolved like every file), parses it and sets the
// root hash to the MD5 of the whole file. False when the file cannot be opened or parsed.
[[nodiscard]] bool ReadHashIndexFile(RDBHashIndex& index, const String& path);
// Reads a hash index from the reader's position: entries, packs (version 3 and later) and
// bundles (version 6). Replaces the entries, packs and bundles; on failure all three are empty.
// The root hash and the patch map are not touched.
[[nodiscard]] bool ParseHashIndex(RDBHashIndex& index, IOBase& reader);
// Applies a hash index diff: removes, replaces and inserts entries (inserted and replaced ones
// get HASHENTRYFLAG_FromDiff). Packs with a member the diff removes or changes are dropped: their
// bytes are those of the earlier release. The bundle lists stay those of the earlier release (a
// diff has none; the player's choice of bundles holds). The whole diff is read before anything changes: a
// wrong tag or version, or a truncated diff, returns false and leaves the index as it was.
[[nodiscard]] bool MergeHashIndexDiff(RDBHashIndex& index, IOBase& reader);
// Writes the entries as a version 2 hash index (no packs, bundles or languages; flag 0x08
// cleared) through a safe save. False when any write or the replacement failed.
[[nodiscard]] bool WriteHashIndexFile(const String& path, const RDBHashIndex& index);
// Reads a diff index and adds its entries to the patch map (an existing key, or the first of
// two equal keys, wins). False on a missing file (no message), a wrong tag, version or count
// or a short file (level 3 message); the patch map is then left empty.
[[nodiscard]] bool ReadDiffIndexFile(RDBHashIndex& index, const String& path);

// The patch size for (old, new), or nullptr. Binary search, no allocation.
[[nodiscard]] const uint32_t* FindPatchSize(const RDBHashIndex& index, const MD5Hash_t& oldHash,
                                            const MD5Hash_t& newHash);
// The entry for (type, instance), or nullptr. Binary search, no allocation. The pointer is
// valid until the entries change.
[[nodiscard]] const HashEntry* FindHashEntry(const RDBHashIndex& index, uint32_t nType, uint32_t nInstance);
[[nodiscard]] HashEntry* FindHashEntry(RDBHashIndex& index, uint32_t nType, uint32_t nInstance);

// HashToHex and HexToHash (the 32-digit text form of an MD5) come from core/Hash.h.
