// libFuzzer entry: IOz unpacking ("IOz1" zlib, "IOz2" raw LZMA) in memory and as a stream (the
// way downloads are unpacked), and the stored-resource decoding built on it ("RDBH" with TEA,
// then IOz again). The first byte picks the unpacked-size cap (and the stream's piece size);
// the rest is the stored bytes. A damaged stream gives false and leaves the buffer as it was; a
// result never exceeds its cap; no header may make the decoder reserve more than the cap; what
// unpacks in memory unpacks as a stream, fed in any pieces, to the same bytes.
//
// FUZZ_WRITE_SEEDS=<folder> writes IOz1 and IOz2 streams (the LZMA one made by liblzma's
// encoder), a plain buffer and an IOz1 stream inside an unencrypted "RDBH" wrapper, then exits.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <lzma.h>
#include <zlib.h>

#include "FuzzSupport.h"
#include "core/IOBuffer.h"
#include "core/IOzStream.h"
#include "rdb/store/RDBFormats.h"
#include "rdb/store/ResourceBuffer.h"
#include "rdb/store/ResourceDecode.h"
#include "rdb/store/ResourceID.h"

namespace {

std::string Plain() {
  std::string text;
  for (int i = 0; i < 200; ++i) text += "resource line " + std::to_string(i % 17) + "\n";
  return text;
}

std::string PackIOz1(const std::string& plain) {
  uLongf nSize = compressBound(plain.size());
  std::string packed(nSize, '\0');
  if (compress(reinterpret_cast<Bytef*>(packed.data()), &nSize, reinterpret_cast<const Bytef*>(plain.data()),
               plain.size()) != Z_OK)
    abort();
  packed.resize(nSize);
  std::string bytes = "IOz1";
  Fuzz_n::Put32(bytes, static_cast<uint32_t>(plain.size()));
  return bytes + packed;
}

// Raw LZMA1 after five property bytes, as the "IOz2" reader takes it.
std::string PackIOz2(const std::string& plain) {
  lzma_options_lzma options;
  if (lzma_lzma_preset(&options, 6)) abort();
  options.dict_size = 1 << 16;
  lzma_filter filters[2] = { { LZMA_FILTER_LZMA1, &options }, { LZMA_VLI_UNKNOWN, nullptr } };
  lzma_stream stream = LZMA_STREAM_INIT;
  if (lzma_raw_encoder(&stream, filters) != LZMA_OK) abort();
  std::string packed(plain.size() + 4096, '\0');
  stream.next_in = reinterpret_cast<const uint8_t*>(plain.data());
  stream.avail_in = plain.size();
  stream.next_out = reinterpret_cast<uint8_t*>(packed.data());
  stream.avail_out = packed.size();
  if (lzma_code(&stream, LZMA_FINISH) != LZMA_STREAM_END) abort();
  packed.resize(stream.total_out);
  lzma_end(&stream);
  std::string bytes = "IOz2";
  Fuzz_n::Put32(bytes, static_cast<uint32_t>(plain.size()));
  bytes += static_cast<char>((options.pb * 5 + options.lp) * 9 + options.lc);
  Fuzz_n::Put32(bytes, options.dict_size);
  return bytes + packed;
}

void WriteSeeds(const std::string& folder) {
  const std::string plain = Plain();
  Fuzz_n::SaveSeed(folder, "ioz1", std::string(1, '\x10') + PackIOz1(plain));
  Fuzz_n::SaveSeed(folder, "ioz2", std::string(1, '\x10') + PackIOz2(plain));
  Fuzz_n::SaveSeed(folder, "plain", std::string(1, '\x01') + plain);
  std::string wrapped = "RDBH";
  Fuzz_n::Put32(wrapped, 1);
  Fuzz_n::Put32(wrapped, 0);  // not encrypted
  std::string inner = PackIOz1(plain);
  Fuzz_n::Put32(wrapped, static_cast<uint32_t>(inner.size()));
  Fuzz_n::Put32(wrapped, 0);
  Fuzz_n::SaveSeed(folder, "rdbh", std::string(1, '\x10') + wrapped + inner);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Fuzz_n::InitialiseOrWriteSeeds(WriteSeeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  if (nSize == 0) return 0;
  // Caps from 1 byte to 16 MiB.
  const uint64_t nLimit = uint64_t { 1 } << (pData[0] % 25);
  const uint8_t* pStored = pData + 1;
  const size_t nStored = nSize - 1;

  IOBuffer unpacked;
  const bool bUnpacked = unpacked.DecompressFrom(pStored, nStored, nLimit);
  if (bUnpacked) {
    if (unpacked.GetSize() > nLimit || unpacked.GetPosition() != 0) abort();
  }

  IOzStreamDecoder_c decoder(true, nLimit);
  std::string streamed;
  auto sink = [&streamed, nLimit](const uint8_t* pPiece, size_t nPiece) {
    streamed.append(reinterpret_cast<const char*>(pPiece), nPiece);
    if (streamed.size() > nLimit) abort();
    return true;
  };
  const size_t nPieceSize = 1 + static_cast<size_t>(pData[0] / 25) * 61;
  bool bStreamed = true;
  for (size_t nStart = 0; bStreamed && nStart < nStored; nStart += nPieceSize) {
    bStreamed = decoder.Feed(pStored + nStart, std::min(nPieceSize, nStored - nStart), sink);
  }
  bStreamed = bStreamed && decoder.Finish(sink);
  if (HasCompressionTag(pStored, nStored) && bUnpacked && (!bStreamed || streamed != unpacked.View())) abort();

  IOBuffer buffer;
  if (buffer.Write(pStored, nStored) != nStored || !buffer.Seek(0, IOSEEK_Start)) abort();
  if (!buffer.Decompress(nLimit)) {
    if (buffer.GetSize() != nStored || buffer.GetPosition() != 0) abort();  // unchanged
  } else if (buffer.GetSize() > nLimit) {
    abort();
  }

  ResourceBuffer resource;
  if (resource.Write(pStored, nStored) != nStored || !resource.Seek(0, IOSEEK_Start)) abort();
  ResourceKey_t key;
  key.m_aWords[0] = 0x01234567;
  key.m_aWords[1] = 0x89abcdef;
  const ResourceID_t id(7, 9, key);
  if (DecodeResource(resource, id, 0) == RDBFETCH_Ok) {
    if (resource.GetPosition() > resource.GetSize()) abort();
  }
  return 0;
}
