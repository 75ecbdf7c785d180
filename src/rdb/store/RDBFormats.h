// Format constants of the resource database files, shared by their readers and writers:
// the hash index ("RDHI"), the hash index diff ("RDDF"), the diff index ("DIFX"), the local
// index "le.idx", the data files ("RDB0") and the "RDBH" resource wrapper. Every number in
// these files is little-endian; tags are compared as one u32 read little-endian.
//
// Also the little-endian load/store helpers the bulk readers use to decode fields one by one.
#pragma once

#include <cstdint>
#include <cstring>

// "RDBH" resource wrapper.
constexpr uint32_t RDBH_Tag = 0x48424452;  // bytes "RDBH"
constexpr uint32_t RDBH_Version = 1;
constexpr uint32_t RDBH_EncryptionTea = 1;  // low 4 bits of the encryption word
constexpr uint32_t RDBH_HeaderSize = 20;

// Hash index "RDB/RDBHashIndex.bin".
constexpr uint32_t RDBHASHINDEX_Tag = 0x49484452;  // bytes "RDHI"
constexpr uint32_t RDBHASHINDEX_MinVersion = 2;
constexpr uint32_t RDBHASHINDEX_MaxVersion = 6;
constexpr uint32_t RDBHASHINDEX_WriteVersion = 2;
constexpr uint32_t RDBHASHINDEX_MaxEntries = 9999999;
constexpr uint32_t RDBHASHINDEX_MaxTypes = 9999;
constexpr uint32_t RDBHASHINDEX_MaxInstances = 999999;
constexpr uint32_t RDBHASHINDEX_MaxPacks = 999999;
// Bytes of one entry in the file: instance, size, second size, MD5, flags (+ language from 5).
constexpr uint32_t RDBHASHINDEX_EntrySize = 29;
constexpr uint32_t RDBHASHINDEX_EntrySizeWithLanguage = 31;
constexpr uint32_t RDBHASHINDEX_FirstLanguageVersion = 5;
constexpr uint32_t RDBHASHINDEX_FirstPackVersion = 3;
constexpr uint32_t RDBHASHINDEX_FirstPackSizeVersion = 4;
constexpr uint32_t RDBHASHINDEX_FirstBundleVersion = 6;

// Hash index diff.
constexpr uint32_t RDBHASHDIFF_Tag = 0x46444452;  // bytes "RDDF"
constexpr uint32_t RDBHASHDIFF_Version = 2;
constexpr uint32_t RDBHASHDIFF_EntrySize = 29;  // instance, size, second size, MD5, flags

// Diff index "RDB/RDBDiffIndex.bin".
constexpr uint32_t RDBDIFFINDEX_Tag = 0x58464944;  // bytes "DIFX"
constexpr uint32_t RDBDIFFINDEX_Version = 1;
constexpr uint32_t RDBDIFFINDEX_CountLimit = 5242880;  // the count must be below this
constexpr uint32_t RDBDIFFINDEX_EntrySize = 36;

// Local index "le.idx".
constexpr uint32_t LEIDX_Tag = 0x52444249;  // bytes "IBDR"
constexpr uint32_t LEIDX_OldVersion = 3;
constexpr uint32_t LEIDX_WriteVersion = 5;
constexpr uint32_t LEIDX_MaxRecords = 16777215;
constexpr uint32_t LEIDX_MaxBundles = 999;
constexpr uint32_t LEIDX_MaxBundleMembers = 999999;
constexpr uint32_t LEIDX_HeaderSize = 28;       // tag, version, root hash, N
constexpr uint32_t LEIDX_IndexRecordSize = 8;   // RDBIndex_s
constexpr uint32_t LEIDX_OldLocationSize = 28;  // version 3 location record
constexpr uint32_t LEIDX_LocationSize = 44;     // RDBLocation_s, versions 4 and 5
constexpr uint32_t LEIDX_TrailerSize = 20;      // u64 0, u64 0, u32 0

// Data files "NN.rdbdata".
constexpr uint32_t RDBDATA_Tag = 0x30424452;         // bytes "RDB0"
constexpr uint32_t RDBDATA_FileHeaderSize = 4;       // sizeof(RDBDataFileHeader)
constexpr uint32_t RDBDATA_ResourceHeaderSize = 16;  // sizeof(RDBDataResourceHeader)
constexpr uint32_t RDBDATA_MaxFiles = 250;
constexpr uint8_t RDBDATA_NoFile = 255;
constexpr uint32_t RDBDATA_MinTrackedGap = 128;
constexpr uint64_t RDBDATA_FileCapacity = 1073741824;    // 1 GiB
constexpr uint64_t RDBDATA_SmallestNewFile = 134217727;  // files are created while above this
// The header of free space split off behind a new resource: size 0, so a header walk without an
// index (the index rebuild) skips its space and reaches what lies beyond. Type and instance are
// not both 0 (that header ends a walk) and name no resource.
constexpr uint32_t RDBDATA_FreeBlockType = 0xFFFFFFFF;
constexpr uint32_t RDBDATA_FreeBlockInstance = 0xFFFFFFFF;

inline uint32_t LoadLE32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
inline uint16_t LoadLE16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline void StoreLE32(uint8_t* p, uint32_t n) {
  p[0] = static_cast<uint8_t>(n);
  p[1] = static_cast<uint8_t>(n >> 8);
  p[2] = static_cast<uint8_t>(n >> 16);
  p[3] = static_cast<uint8_t>(n >> 24);
}
inline void StoreLE16(uint8_t* p, uint16_t n) {
  p[0] = static_cast<uint8_t>(n);
  p[1] = static_cast<uint8_t>(n >> 8);
}
// Rounds up to a multiple of 4 in 64 bits (sizes near 4 GiB must not wrap).
inline uint64_t RoundUp4(uint64_t n) { return (n + 3) & ~uint64_t { 3 }; }
