/*
 * Turns input that arrives in arbitrary slices into unpacked output, as a state machine driven by
 * Feed and closed by Finish. Feed gathers the header across calls, StartCodec sets up zlib or LZMA
 * from it, and Decode fills m_Piece, which FlushPiece empties through Deliver into the sink.
 * Output reaches the sink through Deliver alone, so the limit and the byte count are kept there.
 * Errors go through Fail, which frees the codec and leaves a state that only Reset ends.
 */
#include "core/IOzStream.h"

#include <lzma.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "core/Debug.h"
#include "core/IOBuffer.h"
#include "core/String.h"

namespace {

constexpr const char* kCategory = "vxCore/IOBuffer";
constexpr size_t kTagBytes = 8;  // tag and unpacked size
constexpr size_t kLzmaPropertyBytes = 5;

// Assembled byte by byte, so neither alignment nor the byte order of the machine matters. The
// casts come before the shifts because a high byte shifted by 24 would not fit a signed int.
uint32_t ReadLittleU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

// At most one codec is opened per stream, and its flag is set only after a successful start, so
// dropping m_pCodec at any point releases exactly what was acquired. zlib's state points back to
// its z_stream, so this object must stay at one address.
struct IOzStreamDecoder_c::Codec_s {
  z_stream m_Zlib {};
  bool m_bZlibOpen { false };
  lzma_stream m_Lzma = LZMA_STREAM_INIT;
  bool m_bLzmaOpen { false };

  ~Codec_s() {
    if (m_bZlibOpen) inflateEnd(&m_Zlib);
    if (m_bLzmaOpen) lzma_end(&m_Lzma);
  }
};

IOzStreamDecoder_c::IOzStreamDecoder_c(bool bUnpack, uint64_t nLimit) : m_bUnpack(bUnpack), m_nLimit(nLimit) {}

// Defined here because unique_ptr needs the complete Codec_s to destroy it.
IOzStreamDecoder_c::~IOzStreamDecoder_c() = default;

void IOzStreamDecoder_c::Reset() {
  m_eMode = Mode_e::Header;
  m_Header.clear();
  m_nAnnounced = 0;
  m_nDictionary = 0;
  m_nOutput = 0;
  m_nPieceUsed = 0;
  m_bExceeded = false;
  m_pCodec.reset();
}

// Logs on the first failure only and always returns false, so callers can return its result
// directly. It frees the codec, so a caller must not touch the stream afterwards.
bool IOzStreamDecoder_c::Fail(const char* pzWhy) {
  if (m_eMode != Mode_e::Failed) {
    dbPrint(DBLEVEL_Warning, kCategory, "Decompress(): %s after %llu unpacked bytes\n", pzWhy,
            static_cast<unsigned long long>(m_nOutput + m_nPieceUsed));
  }
  m_eMode = Mode_e::Failed;
  m_pCodec.reset();
  return false;
}

bool IOzStreamDecoder_c::Deliver(const uint8_t* pData, size_t nBytes, const Sink_t& sink) {
  // m_nOutput never exceeds m_nLimit, so the subtraction cannot wrap, while a sum could with the
  // default limit. With limit 10 and 8 bytes out, a piece of 3 is refused whole (3 > 2).
  if (nBytes > m_nLimit - m_nOutput) {
    m_bExceeded = true;
    return Fail("more output than allowed");
  }
  if (nBytes > 0 && !sink(pData, nBytes)) return Fail("the unpacked bytes could not be stored");
  m_nOutput += nBytes;
  return true;
}

bool IOzStreamDecoder_c::FlushPiece(const Sink_t& sink) {
  size_t nBytes = m_nPieceUsed;
  m_nPieceUsed = 0;
  return Deliver(m_Piece.data(), nBytes, sink);
}

bool IOzStreamDecoder_c::Feed(const void* pData, size_t nBytes, const Sink_t& sink) {
  const auto* pBytes = static_cast<const uint8_t*>(pData);
  switch (m_eMode) {
    case Mode_e::Failed: return false;
    case Mode_e::Ended: return true;  // bytes after the end of a packed stream are ignored, as in memory
    case Mode_e::PassThrough: return Deliver(pBytes, nBytes, sink);
    case Mode_e::Zlib:
    case Mode_e::Lzma: return Decode(pBytes, nBytes, false, sink);
    case Mode_e::Header: break;
  }
  if (!m_bUnpack) {
    m_eMode = Mode_e::PassThrough;
    return Deliver(pBytes, nBytes, sink);
  }
  // Collect the header: 4 bytes decide whether the input is packed at all; a packed one needs
  // its size, and an LZMA one its properties, before the codec can start.
  size_t nWanted = kTagBytes;
  // An earlier call may already have collected the tag; an LZMA header then needs 8 + 5 = 13
  // bytes. The same addition in the loop applies only when this call brings the fourth byte, so it
  // is never made twice.
  if (m_Header.size() >= 4 && ReadLittleU32(m_Header.data()) == IOBUFFER_TagIOz2) nWanted += kLzmaPropertyBytes;
  while (nBytes > 0 && m_Header.size() < nWanted) {
    m_Header.push_back(*pBytes++);
    --nBytes;
    if (m_Header.size() == 4) {
      if (!HasCompressionTag(m_Header.data(), 4)) {
        m_eMode = Mode_e::PassThrough;
        std::vector<uint8_t> head;
        head.swap(m_Header);
        // The four bytes held back go out first, otherwise the output would be out of order.
        return Deliver(head.data(), head.size(), sink) && Deliver(pBytes, nBytes, sink);
      }
      if (ReadLittleU32(m_Header.data()) == IOBUFFER_TagIOz2) nWanted += kLzmaPropertyBytes;
    }
  }
  if (m_Header.size() < nWanted) return true;
  return StartCodec() && Decode(pBytes, nBytes, false, sink);
}

bool IOzStreamDecoder_c::StartCodec() {
  const uint32_t nTag = ReadLittleU32(m_Header.data());
  m_nAnnounced = ReadLittleU32(m_Header.data() + 4);
  // Checked before anything is allocated for the announced size.
  if (m_nAnnounced > m_nLimit) {
    m_bExceeded = true;
    return Fail("announced size beyond the limit");
  }
  m_pCodec = std::make_unique<Codec_s>();
  // At least one byte, so the codec has room even when 0 is announced; 100 announced bytes give a
  // piece of 100, and 1000000 give 262144.
  m_Piece.resize(static_cast<size_t>(std::min<uint64_t>(kOutputPieceSize, std::max<uint64_t>(m_nAnnounced, 1))));
  m_nPieceUsed = 0;
  if (nTag == IOBUFFER_TagIOz1) {
    if (inflateInit(&m_pCodec->m_Zlib) != Z_OK) return Fail("zlib could not start");
    m_pCodec->m_bZlibOpen = true;
    m_eMode = Mode_e::Zlib;
    return true;
  }
  const uint8_t* pProperties = m_Header.data() + kTagBytes;
  // The byte packs three values as (pb * 5 + lp) * 9 + lc, so 225 and above are impossible. For
  // example 93 gives lc 3, lp 0 and pb 2.
  if (pProperties[0] >= 9 * 5 * 5) return Fail("invalid LZMA properties");
  lzma_options_lzma options {};
  options.lc = pProperties[0] % 9;
  options.lp = (pProperties[0] / 9) % 5;
  options.pb = pProperties[0] / 45;
  options.dict_size = LzmaDecoderDictionary(ReadLittleU32(pProperties + 1), m_nAnnounced);
  m_nDictionary = options.dict_size;
  // The size is known, but an end marker in the data is accepted too.
  options.ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
  options.ext_size_low = static_cast<uint32_t>(m_nAnnounced);
  options.ext_size_high = static_cast<uint32_t>(m_nAnnounced >> 32);
  lzma_filter filters[2];
  filters[0].id = LZMA_FILTER_LZMA1EXT;
  filters[0].options = &options;
  filters[1].id = LZMA_VLI_UNKNOWN;
  filters[1].options = nullptr;
  // Also fails for combinations liblzma does not support, such as lc + lp above 4.
  if (lzma_raw_decoder(&m_pCodec->m_Lzma, filters) != LZMA_OK) return Fail("LZMA could not start");
  m_pCodec->m_bLzmaOpen = true;
  m_eMode = Mode_e::Lzma;
  return true;
}

// Runs the codec until the input is used up and it has nothing more to give. A round that fills
// the piece is followed by another even without input, since the codec may still hold output:
// 600000 bytes from one slice leave as 262144, 262144 and 75712.
bool IOzStreamDecoder_c::Decode(const uint8_t* pData, size_t nBytes, bool bFinish, const Sink_t& sink) {
  const bool bZlib = m_eMode == Mode_e::Zlib;
  for (;;) {
    uint8_t* pOut = m_Piece.data() + m_nPieceUsed;
    size_t nRoom = m_Piece.size() - m_nPieceUsed;
    size_t nConsumed = 0;
    size_t nProduced = 0;
    bool bEnd = false;
    if (bZlib) {
      z_stream& stream = m_pCodec->m_Zlib;
      stream.next_in = const_cast<Bytef*>(pData);
      // zlib counts input in 32 bits; what is cut off here stays in nBytes for the next round.
      stream.avail_in = static_cast<uInt>(std::min<size_t>(nBytes, UINT32_MAX));
      stream.next_out = pOut;
      stream.avail_out = static_cast<uInt>(nRoom);
      int nResult = inflate(&stream, Z_NO_FLUSH);
      nConsumed = static_cast<size_t>(stream.next_in - pData);
      nProduced = nRoom - stream.avail_out;
      // Z_BUF_ERROR without progress only means that more input is needed; the LZMA branch treats
      // its counterpart alike.
      if (nResult == Z_STREAM_END) {
        bEnd = true;
      } else if (nResult != Z_OK && !(nResult == Z_BUF_ERROR && nConsumed == 0 && nProduced == 0)) {
        return Fail(StringPrintf("zlib stream damaged (zlib-error:%d)", nResult).c_str());
      }
    } else {
      lzma_stream& stream = m_pCodec->m_Lzma;
      stream.next_in = pData;
      stream.avail_in = nBytes;
      stream.next_out = pOut;
      stream.avail_out = nRoom;
      lzma_ret nResult = lzma_code(&stream, bFinish ? LZMA_FINISH : LZMA_RUN);
      nConsumed = nBytes - stream.avail_in;
      nProduced = nRoom - stream.avail_out;
      if (nResult == LZMA_STREAM_END) {
        bEnd = true;
      } else if (nResult != LZMA_OK && !(nResult == LZMA_BUF_ERROR && nConsumed == 0 && nProduced == 0)) {
        return Fail(StringPrintf("LZMA stream damaged (result=%d)", static_cast<int>(nResult)).c_str());
      }
    }
    pData += nConsumed;
    nBytes -= nConsumed;
    m_nPieceUsed += nProduced;
    // Tested before flushing, so surplus bytes never reach the sink.
    if (m_nOutput + m_nPieceUsed > m_nAnnounced) return Fail("more unpacked bytes than announced");
    // With a known size the LZMA decoder is done once every byte is out.
    if (!bZlib && m_nOutput + m_nPieceUsed == m_nAnnounced) bEnd = true;
    if (bEnd) {
      if (!FlushPiece(sink)) return false;
      m_pCodec.reset();
      m_eMode = Mode_e::Ended;
      return true;
    }
    if (m_nPieceUsed == m_Piece.size() && !FlushPiece(sink)) return false;
    // Done with this input once it is used up and the codec made no more output.
    if (nBytes == 0 && nProduced < nRoom) return true;
    // No progress in either direction would otherwise loop forever.
    if (nConsumed == 0 && nProduced == 0) return true;
  }
}

bool IOzStreamDecoder_c::Finish(const Sink_t& sink) {
  switch (m_eMode) {
    case Mode_e::Failed: return false;
    case Mode_e::Ended: break;
    case Mode_e::PassThrough: return true;
    case Mode_e::Header: {
      // Too short to be packed: a body shorter than a tag passes as it is, a cut header does not.
      if (m_Header.size() >= 4 && HasCompressionTag(m_Header.data(), 4)) return Fail("compressed buffer too short");
      // Fewer than four bytes were held, such as "ab", and they go out unchanged. Empty input
      // succeeds without calling the sink.
      std::vector<uint8_t> head;
      head.swap(m_Header);
      m_eMode = Mode_e::PassThrough;
      return Deliver(head.data(), head.size(), sink);
    }
    case Mode_e::Zlib:
    case Mode_e::Lzma:
      // LZMA_FINISH lets the decoder give up what it still holds. Decode may move m_eMode to
      // Ended, hence the second look at it.
      if (m_eMode == Mode_e::Lzma && !Decode(nullptr, 0, true, sink)) return false;
      if (m_eMode != Mode_e::Ended) return Fail("the stream ended early");
      break;
  }
  // Catches streams that end properly but short, such as 90 bytes where 100 were announced.
  if (m_nOutput != m_nAnnounced) {
    return Fail(StringPrintf("decompressed size mismatch (%llu != %llu)", static_cast<unsigned long long>(m_nOutput),
                             static_cast<unsigned long long>(m_nAnnounced))
                    .c_str());
  }
  return true;
}
