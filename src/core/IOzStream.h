// IOzStreamDecoder_c: unpacks an "IOz1" (zlib) or "IOz2" (raw LZMA) buffer piece by piece as
// it arrives, so a downloaded file of gigabytes never has to be held in memory. The layout is
// the one IOBuffer::Decompress reads: a 4-byte tag, the 32-bit unpacked size, then the zlib
// stream or 5 LZMA property bytes and the raw LZMA data. Bytes that do not start with a tag
// are passed through unchanged, as Decompress leaves an untagged buffer as it is; so are all
// bytes when unpacking is switched off.
//
// The unpacked bytes go to a sink in pieces of at most kOutputPieceSize; the decoder holds no
// more than that piece and the codec's own state: zlib's 32 KiB window, or an LZMA dictionary
// of at most IOBUFFER_MaxLzmaDictionary and the announced size. That bounds the memory of a
// streamed download whatever its length or its header claims. A damaged stream, output beyond the announced size or the
// caller's limit, or a sink that refuses a piece ends the decoding: Feed and Finish then return false, once with a log
// line (category "vxCore/IOBuffer").
//
// One thread at a time; the object may be reused after Reset.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class IOzStreamDecoder_c {
 public:
  // Receives each piece of unpacked (or passed-through) output; false stops the decoding.
  using Sink_t = std::function<bool(const uint8_t* pData, size_t nBytes)>;
  static constexpr size_t kOutputPieceSize = 256 * 1024;

  // bUnpack false: every byte is passed through. nLimit: the most output accepted.
  explicit IOzStreamDecoder_c(bool bUnpack = true, uint64_t nLimit = UINT64_MAX);
  ~IOzStreamDecoder_c();
  IOzStreamDecoder_c(const IOzStreamDecoder_c&) = delete;
  IOzStreamDecoder_c& operator=(const IOzStreamDecoder_c&) = delete;

  // Back to the state before the first byte (a new attempt of the same download).
  void Reset();
  // The next bytes of the input. False once the input is known to be bad or the sink refused.
  [[nodiscard]] bool Feed(const void* pData, size_t nBytes, const Sink_t& sink);
  // The input has ended: true when it was complete (a packed stream reached its end with
  // exactly the announced size). Delivers what is still held.
  [[nodiscard]] bool Finish(const Sink_t& sink);

  // True once the output (or the announced size) went beyond the limit.
  bool ExceededLimit() const { return m_bExceeded; }
  // The LZMA dictionary allocated for the stream (0 before its header or for zlib): at most
  // IOBUFFER_MaxLzmaDictionary, whatever the header says.
  uint32_t GetDictionarySize() const { return m_nDictionary; }
  uint64_t GetOutputSize() const { return m_nOutput; }

 private:
  enum class Mode_e : uint8_t { Header, PassThrough, Zlib, Lzma, Ended, Failed };
  struct Codec_s;

  [[nodiscard]] bool Fail(const char* pzWhy);
  [[nodiscard]] bool Deliver(const uint8_t* pData, size_t nBytes, const Sink_t& sink);
  [[nodiscard]] bool StartCodec();
  [[nodiscard]] bool Decode(const uint8_t* pData, size_t nBytes, bool bFinish, const Sink_t& sink);
  [[nodiscard]] bool FlushPiece(const Sink_t& sink);

  const bool m_bUnpack;
  const uint64_t m_nLimit;
  Mode_e m_eMode { Mode_e::Header };
  std::vector<uint8_t> m_Header;  // the first bytes until the tag (and LZMA properties) are known
  uint64_t m_nAnnounced { 0 };    // unpacked size from the header
  uint32_t m_nDictionary { 0 };   // LZMA dictionary in use
  uint64_t m_nOutput { 0 };       // bytes given to the sink
  std::vector<uint8_t> m_Piece;   // output not yet given to the sink
  size_t m_nPieceUsed { 0 };
  bool m_bExceeded { false };
  std::unique_ptr<Codec_s> m_pCodec;
};
