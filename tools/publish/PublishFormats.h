// The pack ("RSPK") and prepatch ("PRPA") formats as the publisher writes them: the constants of
// the resource database's readers, plus the versions and header sizes the writers use. Every
// number in these files is little-endian; each tag is compared as one u32 read little-endian.
#pragma once

#include <cstdint>

#include "rdb/update/Prepatch.h"
#include "rdb/update/ResourcePack.h"

// Packs are written as version 2 (32-bit member sizes): tag, version, the type of every member,
// the member count, then per member u32 instance, u32 data size and the data bytes as stored.
constexpr uint32_t RESOURCEPACK_WriteVersion = RESOURCEPACK_MaxVersion;

// Prepatches are written as version 2 (with patches): header (tag, version, expiry time in
// seconds since 1970 UTC, offset of the resource list), the item bytes, then the list.
constexpr uint32_t PREPATCH_WriteVersion = 2;
constexpr uint32_t PREPATCH_HeaderSize = 16;
