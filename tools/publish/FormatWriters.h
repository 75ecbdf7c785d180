// Writers of the resource database's server files, each the exact counterpart of a reader of
// the update manager and built on the same format constants (rdb/store/RDBFormats.h, PublishFormats.h):
// the hash index ("RDHI", versions 2 to 6), the hash index diff ("RDDF"), the diff index
// ("DIFX"), the resource pack ("RSPK" version 2) and the prepatch ("PRPA" version 2).
//
// The in-memory writers append to an IOBuffer; they check every count against the format's
// limit and return false (with one log line, category "Publish") rather than write a file that
// the update manager would refuse. Pure functions: any thread, one buffer per caller.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/Hash.h"
#include "core/IOBuffer.h"
#include "core/IOFile.h"
#include "rdb/store/RDBHashIndex.h"

// The hash index of version nVersion (2..6): entries (sorted by type and instance, unique),
// languages from 5, packs from 3 (pack sizes from 4), bundles from 6. Flag bit 0x08 is never
// written. The version 2 form is byte for byte what the update manager writes back after it
// merged a hash index diff, so its MD5 names the index a client holds after a diff update.
[[nodiscard]] bool WriteHashIndex(const RDBHashIndex& index, uint32_t nVersion, IOBuffer& out);

// The hash index diff that turns the entries of oldEntries into those of newEntries (both
// sorted and unique): every old resource missing from the new set is removed; every new
// resource whose size, second size, MD5 or flags differ (or that is new) is listed.
// *pChangedCount receives the number of listed entries.
[[nodiscard]] bool WriteHashIndexDiff(const std::vector<HashEntry>& oldEntries,
                                      const std::vector<HashEntry>& newEntries, IOBuffer& out,
                                      uint32_t* pChangedCount = nullptr);

// The diff index (patch list): entries sorted by (old MD5, new MD5), keys unique.
[[nodiscard]] bool WriteDiffIndex(const std::vector<PatchEntry_s>& patches, IOBuffer& out);

// One member of a resource pack: its instance and its bytes as stored.
struct PackMember_s {
  uint32_t m_nInstance { 0 };
  const uint8_t* m_pData { nullptr };
  uint32_t m_nSize { 0 };
};
// A version 2 resource pack of one type.
[[nodiscard]] bool WriteResourcePack(uint32_t nType, const std::vector<PackMember_s>& members, IOBuffer& out);

// Writes a version 2 prepatch file item by item: the resource and patch bytes go to the file
// as they come, the resource list follows them at Finish, and the header (written first with a
// zero list offset) is completed last. The file is written through a safe save, so an
// unfinished prepatch never appears under its name. One thread.
class PrepatchWriter_c {
 public:
  [[nodiscard]] bool Open(const std::string& path, uint32_t nExpiryTime);
  // Bytes exactly as they go into the data files; hash = the resource's expected MD5.
  [[nodiscard]] bool AddResource(uint32_t nType, uint32_t nInstance, const MD5Hash_t& hash, const uint8_t* pData,
                                 uint32_t nSize);
  // A VCDIFF patch from the version oldHash to the version newHash.
  [[nodiscard]] bool AddPatch(uint32_t nType, uint32_t nInstance, const MD5Hash_t& oldHash, const MD5Hash_t& newHash,
                              const uint8_t* pData, uint32_t nSize);
  // Writes the list and the header and completes the safe save. False when any step failed
  // (the file then does not appear).
  [[nodiscard]] bool Finish();
  uint32_t GetResourceCount() const { return static_cast<uint32_t>(m_Resources.size()); }
  uint32_t GetPatchCount() const { return static_cast<uint32_t>(m_Patches.size()); }

 private:
  struct Item_s {
    uint32_t m_nType { 0 };
    uint32_t m_nInstance { 0 };
    uint32_t m_nOffset { 0 };
    uint32_t m_nSize { 0 };
    MD5Hash_t m_OldHash;  // patches only
    MD5Hash_t m_Hash;     // resource MD5 / new MD5
  };
  [[nodiscard]] bool AppendBytes(const uint8_t* pData, uint32_t nSize, uint32_t& nOffset);
  // Appends the item's bytes and adds it to items (pzWhat names the list in the error).
  [[nodiscard]] bool AddItem(std::vector<Item_s>& items, const char* pzWhat, Item_s item, const uint8_t* pData,
                             uint32_t nSize);

  IOFile m_File;
  uint32_t m_nExpiryTime { 0 };
  uint64_t m_nPosition { 0 };
  bool m_bFailed { false };
  std::vector<Item_s> m_Resources;
  std::vector<Item_s> m_Patches;
};
