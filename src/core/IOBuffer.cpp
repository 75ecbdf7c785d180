/*
 * Implements a memory stream over growable storage or over memory lent by a caller, unpacks tagged
 * zlib and LZMA data into it, and loads windows of a file. Reads and writes share one position;
 * Reserve grows the storage, while Adopt replaces it with a finished block. DecompressFrom checks
 * tag and announced size before it decodes; Decompress unpacks the buffer's own contents by way of
 * a second buffer. The state bits decide who frees the storage and whether it may grow, so they
 * have to change together with the pointer.
 */
#include "core/IOBuffer.h"

#include <lzma.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <utility>

#include "core/Assert.h"
#include "core/Debug.h"
#include "core/IOFile.h"

namespace {

constexpr const char* kCategory = "vxCore/IOBuffer";
// Largest output a compressed byte can give: deflate tops out near 1032:1; LZMA's cheapest
// symbol (a repeated match of 273 bytes) costs about 0.3 bits, so below 8000:1. Announced
// sizes above these bounds are damaged headers and are refused before anything is allocated.
constexpr uint64_t kMaxZlibRatio = 1040;
constexpr uint64_t kMaxLzmaRatio = 16384;
constexpr uint64_t kRatioSlack = 65536;
constexpr uint64_t kLzmaPropertyBytes = 5;

// Zero stays zero, one byte gives a full step and an exact multiple is kept. Close to the top of
// uint64 the sum wraps to a small result, which Reserve checks for.
uint64_t RoundUpToGrowStep(uint64_t nValue) {
  return (nValue + IOBUFFER_GrowStep - 1) / IOBUFFER_GrowStep * IOBUFFER_GrowStep;
}

uint32_t ReadLittleU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// Inflates a zlib stream into exactly nSize bytes.
bool InflateZlib(const uint8_t* pSource, uint64_t nSourceSize, uint8_t* pTarget, uint64_t nSize) {
  // zlib counts its buffers in 32-bit fields; a larger size would be cut by the casts below.
  if (nSourceSize > UINT32_MAX || nSize > UINT32_MAX) return false;
  z_stream stream {};
  stream.next_in = const_cast<Bytef*>(pSource);
  stream.avail_in = static_cast<uInt>(nSourceSize);
  stream.next_out = pTarget;
  stream.avail_out = static_cast<uInt>(nSize);
  int nResult = inflateInit(&stream);
  if (nResult == Z_OK) {
    // All input and output space is there at once, so one call with Z_FINISH must reach
    // Z_STREAM_END. A stream cut short, or one larger than nSize, ends with another code and fails
    // below.
    nResult = inflate(&stream, Z_FINISH);
    uint64_t nProduced = stream.total_out;
    inflateEnd(&stream);
    if (nResult == Z_STREAM_END && nProduced != nSize) nResult = Z_DATA_ERROR;
  }
  if (nResult != Z_STREAM_END) {
    dbPrint(DBLEVEL_Warning, kCategory,
            "Decompress(): Could not decompress stream. src-size:%u dst-size:%u zlib-error:%d\n",
            static_cast<unsigned>(nSourceSize), static_cast<unsigned>(nSize), nResult);
    return false;
  }
  return true;
}

// Decodes raw LZMA1 data (5 property bytes first) into exactly nSize bytes. Decoding stops at
// the announced size, so streams with and without an end marker both work.
bool DecodeLzma(const uint8_t* pSource, uint64_t nSourceSize, uint8_t* pTarget, uint64_t nSize) {
  if (nSourceSize < kLzmaPropertyBytes) {
    dbPrint(DBLEVEL_Error, kCategory, "Decompress(): Could not decompress lzma, buffer too short (%lld)\n",
            static_cast<long long>(nSourceSize));
    return false;
  }
  lzma_options_lzma options {};
  lzma_filter filters[2];
  filters[0].id = LZMA_FILTER_LZMA1EXT;
  filters[0].options = nullptr;
  filters[1].id = LZMA_VLI_UNKNOWN;
  filters[1].options = nullptr;
  // The property bytes: lc/lp/pb in one byte, then the dictionary size (little-endian).
  uint8_t nProperties = pSource[0];
  lzma_ret nResult = LZMA_OPTIONS_ERROR;
  // The byte packs (pb * 5 + lp) * 9 + lc with lc below 9 and the others below 5, so 225 and above
  // cannot occur. 93 gives lc 3, lp 0 and pb 2.
  if (nProperties < 9 * 5 * 5) {
    options.lc = nProperties % 9;
    options.lp = (nProperties / 9) % 5;
    options.pb = nProperties / 45;
    options.dict_size = LzmaDecoderDictionary(ReadLittleU32(pSource + 1), nSize);
    // Raw LZMA1 carries no size of its own, so the decoder is told nSize in two halves and is
    // allowed to meet an end marker.
    options.ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
    options.ext_size_low = static_cast<uint32_t>(nSize);
    options.ext_size_high = static_cast<uint32_t>(nSize >> 32);
    filters[0].options = &options;
    nResult = LZMA_OK;
  }
  lzma_stream stream = LZMA_STREAM_INIT;
  if (nResult == LZMA_OK) nResult = lzma_raw_decoder(&stream, filters);
  uint64_t nProduced = 0;
  int nStatus = 0;
  if (nResult == LZMA_OK) {
    stream.next_in = pSource + kLzmaPropertyBytes;
    stream.avail_in = nSourceSize - kLzmaPropertyBytes;
    stream.next_out = pTarget;
    stream.avail_out = nSize;
    // Truncated input leaves the loop with LZMA_OK and too few bytes out, which counts as failure
    // below; a full target with LZMA_OK is turned into success.
    do {
      nResult = lzma_code(&stream, LZMA_FINISH);
    } while (nResult == LZMA_OK && stream.avail_out > 0 && stream.avail_in > 0);
    nProduced = stream.total_out;
    nStatus = static_cast<int>(stream.avail_in);
    // With a known size the decoder ends the stream once all bytes are out.
    if (nResult == LZMA_OK && nProduced == nSize) nResult = LZMA_STREAM_END;
  }
  lzma_end(&stream);
  if (nResult != LZMA_STREAM_END) {
    dbPrint(DBLEVEL_Error, kCategory, "Decompress(): Could not decompress lzma, result=%d, status=%d\n",
            static_cast<int>(nResult), nStatus);
    return false;
  }
  if (nProduced != nSize) {
    dbPrint(DBLEVEL_Error, kCategory,
            "Decompress(): Could not decompress lzma, decompressed size mitchmatch (%d != %d)\n",
            static_cast<int>(nProduced), static_cast<int>(nSize));
    return false;
  }
  return true;
}

}  // namespace

IOBuffer::IOBuffer() { m_nState = IOSTATE_Readable | IOSTATE_Writable; }

// The memory stays the caller's and has to outlive its use here. Writes within nSize change it in
// place despite the const pointer; growing beyond nSize is refused through the fixed bit.
IOBuffer::IOBuffer(const void* pData, uint64_t nSize)
    : m_pData(static_cast<uint8_t*>(const_cast<void*>(pData))), m_nSize(nSize), m_nCapacity(nSize) {
  m_nState = IOSTATE_Readable | IOSTATE_Writable | IOSTATE_ForeignStorage | IOSTATE_FixedStorage;
}

IOBuffer::~IOBuffer() { FreeStorage(); }

IOBuffer::IOBuffer(IOBuffer&& other) noexcept
    : m_pData(other.m_pData), m_nPosition(other.m_nPosition), m_nSize(other.m_nSize), m_nCapacity(other.m_nCapacity) {
  // The foreign bit travels with the pointer, so the new holder knows whether to free it. The
  // source is left as an empty buffer that can grow again.
  m_nState = other.m_nState;
  other.m_pData = nullptr;
  other.m_nPosition = other.m_nSize = other.m_nCapacity = 0;
  other.m_nState = IOSTATE_Readable | IOSTATE_Writable;
}

IOBuffer& IOBuffer::operator=(IOBuffer&& other) noexcept {
  if (this != &other) {
    FreeStorage();
    m_pData = other.m_pData;
    m_nPosition = other.m_nPosition;
    m_nSize = other.m_nSize;
    m_nCapacity = other.m_nCapacity;
    m_nState = other.m_nState;
    other.m_pData = nullptr;
    other.m_nPosition = other.m_nSize = other.m_nCapacity = 0;
    other.m_nState = IOSTATE_Readable | IOSTATE_Writable;
  }
  return *this;
}

void IOBuffer::FreeStorage() {
  if (!(m_nState & IOSTATE_ForeignStorage)) free(m_pData);
  m_pData = nullptr;
  m_nCapacity = 0;
}

// Takes ownership of pData, which must come from malloc because it is later passed to free or
// realloc. The old storage goes first, while the foreign bit still tells whether it may be freed.
// The swap bit is kept.
void IOBuffer::Adopt(uint8_t* pData, uint64_t nSize, uint64_t nCapacity) {
  FreeStorage();
  m_nState &= ~(IOSTATE_ForeignStorage | IOSTATE_FixedStorage | IOSTATE_Error);
  m_pData = pData;
  m_nSize = nSize;
  m_nCapacity = nCapacity;
  m_nPosition = 0;
}

bool IOBuffer::Reserve(uint64_t nCapacity) {
  if (nCapacity <= m_nCapacity) return true;
  if (m_nState & IOSTATE_FixedStorage) return false;
  // Grow by at least half the current capacity so that a body written in small pieces costs
  // linear, not quadratic, copying; capacities stay multiples of the grow step.
  uint64_t nNew = RoundUpToGrowStep(std::max(nCapacity, m_nCapacity + m_nCapacity / 2));
  if (nNew < nCapacity) return false;  // overflow
  // realloc leaves the old block intact when it fails, so the pointer is replaced only after
  // success and the second attempt can ask for the smallest size that will do.
  void* pNew = realloc(m_pData, static_cast<size_t>(nNew));
  if (pNew == nullptr) {
    nNew = RoundUpToGrowStep(nCapacity);
    pNew = realloc(m_pData, static_cast<size_t>(nNew));
    if (pNew == nullptr) return false;
  }
  m_pData = static_cast<uint8_t*>(pNew);
  m_nCapacity = nNew;
  return true;
}

uint64_t IOBuffer::Read(void* pBuffer, uint64_t n) {
  // Seek can leave the position beyond the size; nothing is available then, instead of a wrapped
  // difference. At position 8 of 10 a read of 4 moves 2 bytes and sets the error bit.
  uint64_t nAvailable = m_nPosition < m_nSize ? m_nSize - m_nPosition : 0;
  uint64_t nCount = std::min(n, nAvailable);
  if (nCount > 0) memcpy(pBuffer, m_pData + m_nPosition, static_cast<size_t>(nCount));
  m_nPosition += nCount;
  if (nCount < n) SetError();
  return nCount;
}

uint64_t IOBuffer::Write(const void* pBuffer, uint64_t n) {
  if (n == 0) return 0;
  uint64_t nEnd = m_nPosition + n;
  // A write is done whole or not at all. The first test catches a sum that wraps past the top of
  // uint64.
  if (nEnd < m_nPosition || (nEnd > m_nCapacity && !Reserve(nEnd))) {
    SetError();
    return 0;
  }
  memcpy(m_pData + m_nPosition, pBuffer, static_cast<size_t>(n));
  m_nPosition = nEnd;
  m_nSize = std::max(m_nSize, nEnd);
  return n;
}

bool IOBuffer::SetSize(uint64_t nSize) {
  if (nSize > m_nCapacity && !Reserve(nSize)) {
    SetError();
    return false;
  }
  m_nSize = nSize;
  return true;
}

bool IOBuffer::Seek(int64_t nOffset, int nOrigin) {
  int64_t nBase = nOrigin == IOSEEK_Start     ? 0
                  : nOrigin == IOSEEK_Current ? static_cast<int64_t>(m_nPosition)
                                              : static_cast<int64_t>(m_nSize);
  if (nOrigin < IOSEEK_Start || nOrigin > IOSEEK_End) return false;
  int64_t nTarget = nBase + nOffset;
  // A target before the start becomes 0, as with offset -5 from position 3. One past the end is
  // accepted.
  m_nPosition = nTarget < 0 ? 0 : static_cast<uint64_t>(nTarget);
  return true;
}

void IOBuffer::Clear(bool bFreeStorage) {
  m_nPosition = 0;
  m_nSize = 0;
  m_nState &= ~IOSTATE_Error;
  if (bFreeStorage) {
    FreeStorage();
    m_nState &= ~(IOSTATE_FixedStorage | IOSTATE_ForeignStorage);
  }
}

// A match cannot reach back further than the data already produced, so a dictionary beyond the
// unpacked size only costs memory. A header asking 8 MiB for 100 bytes of output gets 4096, the
// smallest dictionary size of liblzma.
uint32_t LzmaDecoderDictionary(uint32_t nHeaderDictionary, uint64_t nUnpackedSize) {
  constexpr uint32_t kMinimum = 4096;
  uint64_t nDictionary = std::min<uint64_t>({ nHeaderDictionary, nUnpackedSize, IOBUFFER_MaxLzmaDictionary });
  return static_cast<uint32_t>(std::max<uint64_t>(nDictionary, kMinimum));
}

bool HasCompressionTag(const void* pData, uint64_t nSize) {
  if (nSize < 4) return false;
  const uint32_t nTag = ReadLittleU32(static_cast<const uint8_t*>(pData));
  return nTag == IOBUFFER_TagIOz1 || nTag == IOBUFFER_TagIOz2;
}

// Expects a 4-byte tag, a 4-byte little-endian size and then the packed data. An untagged source
// is copied as it is and cut at nLimit, whereas a tagged one announcing more than nLimit is
// refused.
bool IOBuffer::DecompressFrom(const void* pSource, uint64_t nSourceSize, uint64_t nLimit) {
  const auto* pBytes = static_cast<const uint8_t*>(pSource);
  if (!HasCompressionTag(pBytes, nSourceSize)) {
    uint64_t nCount = std::min(nSourceSize, nLimit);
    Clear();
    return Write(pBytes, nCount) == nCount && Seek(0, IOSEEK_Start);
  }
  const uint32_t nTag = ReadLittleU32(pBytes);
  if (nSourceSize < 8) {
    dbPrint(DBLEVEL_Warning, kCategory, "Decompress(): compressed buffer too short (%llu bytes)\n",
            static_cast<unsigned long long>(nSourceSize));
    return false;
  }
  uint64_t nSize = ReadLittleU32(pBytes + 4);
  const uint8_t* pData = pBytes + 8;
  uint64_t nDataSize = nSourceSize - 8;
  uint64_t nMaxRatio = nTag == IOBUFFER_TagIOz1 ? kMaxZlibRatio : kMaxLzmaRatio;
  // For 10 packed zlib bytes the bound is 10 * 1040 + 65536 = 75936; the slack keeps very small
  // inputs from being refused.
  if (nSize > nLimit || nSize > nDataSize * nMaxRatio + kRatioSlack) {
    dbPrint(DBLEVEL_Warning, kCategory, "Decompress(): impossible uncompressed size %llu for %llu compressed bytes\n",
            static_cast<unsigned long long>(nSize), static_cast<unsigned long long>(nDataSize));
    return false;
  }
  auto decode = [&](uint8_t* pTarget) {
    return nTag == IOBUFFER_TagIOz1 ? InflateZlib(pData, nDataSize, pTarget, nSize)
                                    : DecodeLzma(pData, nDataSize, pTarget, nSize);
  };
  // Owned storage that is large enough and not the source itself is reused: a buffer that
  // unpacks one resource after another allocates (and faults in) its memory once.
  const bool bOwned = (m_nState & (IOSTATE_ForeignStorage | IOSTATE_FixedStorage)) == 0;
  // Two ranges overlap when each starts before the other ends. Decoding over the source would
  // overwrite packed bytes not read yet.
  const bool bOverlaps = pBytes < m_pData + m_nCapacity && m_pData < pBytes + nSourceSize;
  if (bOwned && m_pData != nullptr && nSize <= m_nCapacity && !bOverlaps) {
    const bool bOk = decode(m_pData);
    // The old contents are already overwritten here, so a failure leaves an empty buffer; a
    // failure on the path below leaves them in place.
    m_nSize = bOk ? nSize : 0;
    m_nPosition = 0;
    m_nState &= ~IOSTATE_Error;
    return bOk;
  }
  // At least one step, so a size of 0 does not reach malloc, which may answer it with null and
  // look like a lack of memory.
  uint64_t nCapacity = std::max<uint64_t>(RoundUpToGrowStep(nSize), IOBUFFER_GrowStep);
  auto* pTarget = static_cast<uint8_t*>(malloc(static_cast<size_t>(nCapacity)));
  if (pTarget == nullptr) {
    dbPrint(DBLEVEL_Error, kCategory, "Decompress(): out of memory for %llu bytes\n",
            static_cast<unsigned long long>(nSize));
    return false;
  }
  if (!decode(pTarget)) {
    free(pTarget);
    return false;
  }
  // The old storage is released here, after decoding, because the source may lie inside it.
  Adopt(pTarget, nSize, nCapacity);
  return true;
}

bool IOBuffer::Decompress(uint64_t nLimit) {
  uint64_t nStart = m_nPosition;
  if (nStart > m_nSize || !HasCompressionTag(m_pData + nStart, m_nSize - nStart)) return false;
  // Decode into new storage; the old contents stay until that has succeeded.
  IOBuffer decoded;
  if (!decoded.DecompressFrom(m_pData + nStart, m_nSize - nStart, nLimit)) {
    m_nPosition = nStart;
    return false;
  }
  uint64_t nSize = decoded.m_nSize;
  uint64_t nCapacity = decoded.m_nCapacity;
  uint8_t* pData = decoded.m_pData;
  // Ownership moves to this buffer; decoded must not free the block when it goes out of scope.
  decoded.m_pData = nullptr;
  decoded.m_nCapacity = 0;
  uint32_t nKeep = m_nState & IOSTATE_SwapBytes;
  Adopt(pData, nSize, nCapacity);
  m_nState |= nKeep;
  return true;
}

bool IOBuffer::LoadFile(IOBuffer& buffer, const char* pzName, bool bExplicitPath) {
  IOFile file;
  if (!file.Open(IOFILEFLAG_Read | (bExplicitPath ? uint32_t(IOFILEFLAG_ExplicitPath) : 0u), pzName)) return false;
  uint64_t nSize = file.GetSize();
  buffer.Clear();
  if (!buffer.Reserve(nSize)) return false;
  // Clear has set the size to 0 and it is raised only after a full read, so a failed read leaves
  // an empty buffer.
  if (nSize > 0 && file.Read(buffer.m_pData, nSize) != nSize) return false;
  buffer.m_nSize = nSize;
  buffer.m_nPosition = 0;
  return true;
}

bool IOBuffer::SaveFile(IOBuffer& buffer, const char* pzName) {
  if (buffer.m_nSize >= 0x00000000FFFFFFFFULL) {
    AssertFailed("nSize < 0x00000000FFFFFFFF", __FILE__, __LINE__, ASSERTFLAG_ReturnToBreak);
    return false;
  }
  IOFile file;
  if (!file.Open(IOFILEFLAG_Write | IOFILEFLAG_Truncate | IOFILEFLAG_ExplicitPath, pzName)) return false;
  if (buffer.m_nSize > 0 && file.Write(buffer.m_pData, buffer.m_nSize) != buffer.m_nSize) {
    (void)file.Close();
    return false;
  }
  return file.Close();
}

// Copies the whole source to the destination's current position and puts the source's position
// back, after a failure too. 150000 bytes go as 65536, 65536 and 18928; asking for no more than is
// left avoids the error bit of a short read.
bool IOBuffer::CopyStream(IOBase& source, IOBase& destination) {
  uint64_t nSaved = source.GetPosition();
  bool bOk = source.Seek(0, IOSEEK_Start);
  uint64_t nSize = source.GetSize();
  uint8_t chunk[65536];
  for (uint64_t nDone = 0; bOk && nDone < nSize;) {
    uint64_t nPart = std::min<uint64_t>(sizeof(chunk), nSize - nDone);
    bOk = source.Read(chunk, nPart) == nPart && destination.Write(chunk, nPart) == nPart;
    nDone += nPart;
  }
  (void)source.Seek(static_cast<int64_t>(nSaved), IOSEEK_Start);
  return bOk;
}

bool IOMapping::ReadWindow(IOFile& file, uint64_t nOffset, uint64_t nSize) {
  IOBuffer::Clear();
  m_nFileOffset = nOffset;
  if (nSize >= 0x100000000ULL) return false;
  if (!SetSize(nSize)) return false;
  // A short read empties the buffer again, so a partly loaded window is not left behind.
  if (nSize > 0 && file.ReadAt(GetData(), nSize, nOffset) != nSize) {
    (void)SetSize(0);
    return false;
  }
  return Seek(0, IOSEEK_Start);
}
