// Decoding of a stored resource after its bytes have been read and checked: IOz unpacking and
// the "RDBH" wrapper (version 1, TEA encryption with the identifier's key, the real size
// cutting the deciphered bytes). Pure functions on the caller's buffer: any thread.
//
// "RDBH" layout (little-endian): tag, version (1), encryption (low 4 bits 1 = TEA), real size,
// reserved, then pairs of u32 cipher words up to the end of the buffer.
#pragma once

#include <cstdint>

#include "rdb/store/RDBSource.h"
#include "rdb/store/ResourceBuffer.h"
#include "rdb/store/ResourceID.h"

// Decodes buffer in place from its position: refuses a failed buffer (RDBFETCH_Failed),
// unpacks IOz1/IOz2 unless RESMNGRFLAG_Raw, then delivers plain data unchanged or decrypts an
// "RDBH" resource. RDBFETCH_Ok leaves the buffer positioned at the resource's start.
[[nodiscard]] RDBFetchResult_e DecodeResource(ResourceBuffer& buffer, const ResourceID_t& id, uint32_t nRequestFlags);
// Decrypts the "RDBH" payload; buffer is positioned just after the encryption word. A null key
// empties the buffer and returns RDBFETCH_Ok (after an assertion). Deciphered bytes are cut to
// the real size and unpacked (IOz); a real size beyond the deciphered bytes fails.
[[nodiscard]] RDBFetchResult_e DecryptResource(const ResourceID_t& id, ResourceBuffer& buffer);
