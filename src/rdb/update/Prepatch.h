// Prepatch import: files placed in the installation's "prepatches" folder ahead of an update
// that carry resources and resource patches for it. After a hash index import the patch engine
// runs ImportPrepatches: every "prepatches/*.prepatch" is scanned for what the local source
// still needs, that is stored, and files whose expiry time has passed are deleted once an
// import has gone through them to the end.
//
// Prepatch file (little-endian): "PRPA", version 1 or 2, expiry time (u32 seconds since 1970),
// offset of the resource list. Resource list: "PPRL", R (at most 500,000), P (version 2 only,
// at most 500,000), R x 32-byte resource entries, P x 48-byte patch entries. Entries point to
// their bytes anywhere in the file.
//
// Runs on the patch thread; inserts and patches take the local source's locks. A file that
// cannot be read is skipped with its message and never deleted; items that fail are logged
// and left to the normal update. Every message is in category "LocalRDBSource".
#pragma once

#include <cstdint>
#include <vector>

#include "core/Hash.h"
#include "core/String.h"
#include "platform/File.h"
#include "rdb/store/LocalRDBSource.h"
#include "rdb/store/RDBProgress.h"

constexpr uint32_t PREPATCH_Tag = 0x41505250;      // bytes "PRPA"
constexpr uint32_t PREPATCH_ListTag = 0x4C525050;  // bytes "PPRL"
constexpr uint32_t PREPATCH_MaxCount = 500000;
constexpr uint32_t PREPATCH_ResourceEntrySize = 32;
constexpr uint32_t PREPATCH_PatchEntrySize = 48;
inline constexpr const char* PREPATCH_Folder = "prepatches";
inline constexpr const char* PREPATCH_Pattern = "*.prepatch";

// 32 bytes in the file.
struct RDBPrePatchResource_t {
  uint32_t m_nType { 0 };
  uint32_t m_nInstance { 0 };
  uint32_t m_nOffset { 0 };  // of the resource's bytes in the prepatch file
  uint32_t m_nSize { 0 };
  MD5Hash_t m_Hash;  // compared with the expected MD5
};

// 48 bytes in the file.
struct RDBPrePatchPatch_t {
  uint32_t m_nType { 0 };
  uint32_t m_nInstance { 0 };
  uint32_t m_nOffset { 0 };  // of the VCDIFF bytes
  uint32_t m_nSize { 0 };
  MD5Hash_t m_OldHash;  // the version the patch applies to
  MD5Hash_t m_NewHash;  // the version it produces
};

// One prepatch file while it is imported.
struct RDBPrePatch_t {
  String m_Name;
  Platform_n::File_c m_File;
  uint64_t m_nFileSize { 0 };
  uint32_t m_nVersion { 0 };
  uint32_t m_nExpiryTime { 0 };
  uint32_t m_nResourceCount { 0 };  // R
  uint32_t m_nPatchCount { 0 };     // P
  // What the local source needs from this file.
  std::vector<RDBPrePatchResource_t> m_Resources;
  std::vector<RDBPrePatchPatch_t> m_Patches;
  uint64_t m_nResourceBytes { 0 };
  uint64_t m_nPatchBytes { 0 };
};

// Opens name, checks its header and reads both entry lists, and selects what source needs:
// resources it knows whose copy is not stored or out of date and whose expected MD5 the
// entry has; patches for out-of-date stored copies from their stored MD5 to their expected
// one. Logs the two "Using ..." lines (level 5). False, with its message, when the file cannot
// be opened or its header or lists are damaged (counts and offsets are checked against the
// file's length before anything is allocated or read).
[[nodiscard]] bool ReadPrepatch(LocalRDBSource_c& source, RDBPrePatch_t& record, const String& name);

// What an import did.
struct PrepatchImportResult_s {
  uint32_t m_nFiles { 0 };  // files that read
  uint32_t m_nItemsTotal { 0 };
  uint32_t m_nResourcesStored { 0 };
  uint32_t m_nPatchesApplied { 0 };
  uint32_t m_nItemsFailed { 0 };  // logged, left to the normal update
  uint32_t m_nFilesDeleted { 0 };
  bool m_bCancelled { false };
};

// Imports every prepatch of the installation's "prepatches" folder (in name order) into
// source. reporter (may be empty) is called after an item when a second has passed since its
// last call (the first time at once); a false answer skips everything that remains and deletes
// no file. A resource is stored only when its bytes match its expected MD5.
PrepatchImportResult_s ImportPrepatches(LocalRDBSource_c& source, const ImportProgress_t& reporter);
