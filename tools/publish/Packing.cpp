/*
 * Turns resource bytes into their published form: compressed behind an 8-byte header, enciphered
 * in a keyed wrapper, or both in turn by the caller. The two compressors leave room for the header
 * and write its tag, then PackData adds the unpacked size, so neither yields a complete buffer
 * alone. The text parsers supply the packing and key, and change their output only on success. No
 * state is kept between calls.
 */
#include "Packing.h"

#include <lzma.h>
#include <zlib.h>

#include <cstring>

#include "core/IOBuffer.h"
#include "core/String.h"
#include "core/Tea.h"
#include "rdb/store/RDBFormats.h"

namespace {

constexpr size_t kHeaderSize = 8;  // tag and unpacked size

void PutU32(uint8_t* p, uint32_t n) { StoreLE32(p, n); }

bool PackZlib(const uint8_t* pData, size_t nSize, Bytes_t& out, int nLevel) {
  // On input nBound is the room available, the worst case for this size; compress2 replaces it
  // with the bytes written, which the second resize trims to.
  uLongf nBound = compressBound(static_cast<uLong>(nSize));
  out.resize(kHeaderSize + nBound);
  int nResult = compress2(out.data() + kHeaderSize, &nBound, pData, static_cast<uLong>(nSize), nLevel);
  if (nResult != Z_OK) return false;
  out.resize(kHeaderSize + nBound);
  PutU32(out.data(), IOBUFFER_TagIOz1);
  return true;
}

bool PackLzma(const uint8_t* pData, size_t nSize, Bytes_t& out) {
  lzma_options_lzma options;
  if (lzma_lzma_preset(&options, PACKING_DefaultLzmaPreset)) return false;
  // A dictionary larger than the data only costs memory; the update manager's decoders take none
  // beyond IOBUFFER_MaxLzmaDictionary.
  uint32_t nDictionary = LZMA_DICT_SIZE_MIN;
  while (nDictionary < nSize && nDictionary < std::min(options.dict_size, IOBUFFER_MaxLzmaDictionary)) nDictionary *= 2;
  options.dict_size = nDictionary;
  lzma_filter filters[2];
  filters[0].id = LZMA_FILTER_LZMA1;
  filters[0].options = &options;
  // The filter chain has no count; this entry ends it.
  filters[1].id = LZMA_VLI_UNKNOWN;
  filters[1].options = nullptr;
  constexpr size_t kPropertyBytes = 5;
  // LZMA1 has no stored blocks: incompressible data grows by a little (literals cost a bit more
  // than 8 bits), more than the .xz bound allows for.
  size_t nBound = nSize + nSize / 4 + 4096;
  out.resize(kHeaderSize + kPropertyBytes + nBound);
  // A raw stream carries no settings of its own, so these 5 bytes go between the header and the
  // data.
  if (lzma_properties_encode(&filters[0], out.data() + kHeaderSize) != LZMA_OK) return false;
  size_t nWritten = 0;
  if (lzma_raw_buffer_encode(filters, nullptr, pData, nSize, out.data() + kHeaderSize + kPropertyBytes, &nWritten,
                             nBound) != LZMA_OK) {
    return false;
  }
  out.resize(kHeaderSize + kPropertyBytes + nWritten);
  PutU32(out.data(), IOBUFFER_TagIOz2);
  return true;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool ParsePacking(std::string_view text, Packing_e& packing) {
  if (EqualsNoCase(text, "none")) {
    packing = Packing_e::None;
  } else if (EqualsNoCase(text, "IOz1")) {
    packing = Packing_e::IOz1;
  } else if (EqualsNoCase(text, "IOz2")) {
    packing = Packing_e::IOz2;
  } else {
    return false;
  }
  return true;
}

const char* PackingName(Packing_e packing) {
  switch (packing) {
    case Packing_e::IOz1: return "IOz1";
    case Packing_e::IOz2: return "IOz2";
    default: return "none";
  }
}

// Packing_e::None returns false with out empty, so callers must handle unpacked data themselves.
// Clearing out first means pData must not point into it.
bool PackData(Packing_e packing, const uint8_t* pData, size_t nSize, Bytes_t& out, int nZlibLevel) {
  out.clear();
  if (nSize > UINT32_MAX) return false;
  bool bOk = false;
  if (packing == Packing_e::IOz1) {
    bOk = PackZlib(pData, nSize, out, nZlibLevel);
  } else if (packing == Packing_e::IOz2) {
    bOk = PackLzma(pData, nSize, out);
  }
  if (!bOk) {
    out.clear();
    return false;
  }
  PutU32(out.data() + 4, static_cast<uint32_t>(nSize));
  return true;
}

// Compares the tag alone; true says nothing about the size field or the stream behind it.
bool LooksPacked(const uint8_t* pData, size_t nSize) {
  if (nSize < 4) return false;
  uint32_t nTag = LoadLE32(pData);
  return nTag == IOBUFFER_TagIOz1 || nTag == IOBUFFER_TagIOz2;
}

bool WrapRDBH(const uint8_t* pPayload, size_t nSize, const ResourceKey_t& key, Bytes_t& out) {
  out.clear();
  if (key.IsNull() || nSize > UINT32_MAX - 8) return false;
  // The cipher works on 8-byte blocks, so 13 bytes become 16 and 16 stay 16. The header keeps the
  // unpadded size, which lets a reader drop the zero padding.
  size_t nPadded = (nSize + 7) / 8 * 8;
  out.assign(RDBH_HeaderSize + nPadded, 0);
  uint8_t* p = out.data();
  StoreLE32(p, RDBH_Tag);
  StoreLE32(p + 4, RDBH_Version);
  StoreLE32(p + 8, RDBH_EncryptionTea);
  StoreLE32(p + 12, static_cast<uint32_t>(nSize));
  StoreLE32(p + 16, 0);
  if (nSize > 0) memcpy(p + RDBH_HeaderSize, pPayload, nSize);
  // The header stays readable; an empty payload has no blocks and gives the header alone.
  for (size_t nOffset = RDBH_HeaderSize; nOffset < out.size(); nOffset += 8) {
    uint32_t aBlock[2] = { LoadLE32(p + nOffset), LoadLE32(p + nOffset + 4) };
    TeaEncipher(aBlock, key.m_aWords);
    StoreLE32(p + nOffset, aBlock[0]);
    StoreLE32(p + nOffset + 4, aBlock[1]);
  }
  return true;
}

bool ParseResourceKey(std::string_view text, ResourceKey_t& key) {
  if (text.size() != 32) return false;
  ResourceKey_t parsed;
  for (size_t i = 0; i < 32; ++i) {
    int nDigit = HexDigit(text[i]);
    if (nDigit < 0) return false;
    // Eight digits fill each word, highest first: "0123abcd" gives 0x0123ABCD.
    parsed.m_aWords[i / 8] = parsed.m_aWords[i / 8] << 4 | static_cast<uint32_t>(nDigit);
  }
  if (parsed.IsNull()) return false;
  key = parsed;
  return true;
}
