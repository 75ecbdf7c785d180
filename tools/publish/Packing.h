// The publisher's producers of stored resource forms: "IOz1" (zlib) and "IOz2" (raw LZMA1)
// compressed buffers, and the "RDBH" wrapper that TEA-encrypts a resource under its key.
//
// The update manager only unpacks these forms; here they are made. Pure functions: any thread.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "rdb/store/ResourceID.h"

using Bytes_t = std::vector<uint8_t>;

enum class Packing_e : uint8_t { None, IOz1, IOz2 };

// "none", "IOz1", "IOz2" (letter case ignored); false for anything else.
[[nodiscard]] bool ParsePacking(std::string_view text, Packing_e& packing);
const char* PackingName(Packing_e packing);

// zlib level of "IOz1" (1 fastest .. 9 smallest).
constexpr int PACKING_DefaultZlibLevel = 5;
// LZMA preset of "IOz2".
constexpr uint32_t PACKING_DefaultLzmaPreset = 6;

// The "IOz1"/"IOz2" form of nSize bytes: tag, u32 unpacked size, the compressed stream.
// False when the data is 4 GiB or larger or the compressor fails (out is then empty).
[[nodiscard]] bool PackData(Packing_e packing, const uint8_t* pData, size_t nSize, Bytes_t& out,
                            int nZlibLevel = PACKING_DefaultZlibLevel);

// True when bytes start with a compression tag that the update manager would unpack: data of
// this kind must be published packed, or the client would take it for a packed buffer.
[[nodiscard]] bool LooksPacked(const uint8_t* pData, size_t nSize);

// The "RDBH" wrapper: tag, version 1, encryption 1 (TEA), the real size, a reserved word, then
// the payload padded with zero bytes to whole 8-byte blocks and enciphered block by block with
// the key's words k0..k3 (each block two little-endian u32 words). The key must not be null.
[[nodiscard]] bool WrapRDBH(const uint8_t* pPayload, size_t nSize, const ResourceKey_t& key, Bytes_t& out);

// The key from 32 hexadecimal digits: k0..k3, 8 digits each, most significant digit first (the
// form ResourceID_t::ToText prints). False on any other text or an all-zero key.
[[nodiscard]] bool ParseResourceKey(std::string_view text, ResourceKey_t& key);
