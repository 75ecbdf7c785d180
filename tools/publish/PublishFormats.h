// Format constants of the resource pack ("RSPK") and the prepatch ("PRPA") files, which the
// publisher writes and the resource database reads. Kept here until the readers' own constants
// header exists; every number in these files is little-endian and each tag is compared as one
// u32 read little-endian.
#pragma once

#include <cstdint>

// Resource pack, the body of "rdb/pack/": tag, version, the type of every member, the member
// count, then per member u32 instance, u32 data size (version 2; u16 in versions 0 and 1) and
// the data bytes as stored.
constexpr uint32_t RESOURCEPACK_Tag = 0x4B505352;  // bytes "RSPK"
constexpr uint32_t RESOURCEPACK_Version = 2;
constexpr uint32_t RESOURCEPACK_HeaderSize = 16;
constexpr uint32_t RESOURCEPACK_MemberHeaderSize = 8;

// Prepatch file: header (tag, version, expiry time in seconds since 1970 UTC, offset of the
// resource list), then at that offset the list: tag "PPRL", R, P (version 2), R resource
// entries and P patch entries. Resource and patch bytes lie anywhere at their offsets.
constexpr uint32_t PREPATCH_Tag = 0x41505250;      // bytes "PRPA"
constexpr uint32_t PREPATCH_Version = 2;
constexpr uint32_t PREPATCH_HeaderSize = 16;
constexpr uint32_t PREPATCH_ListTag = 0x4C525050;  // bytes "PPRL"
constexpr uint32_t PREPATCH_MaxResources = 500000;
constexpr uint32_t PREPATCH_MaxPatches = 500000;
constexpr uint32_t PREPATCH_ResourceEntrySize = 32;  // type, instance, offset, size, MD5
constexpr uint32_t PREPATCH_PatchEntrySize = 48;     // type, instance, offset, size, old MD5, new MD5
