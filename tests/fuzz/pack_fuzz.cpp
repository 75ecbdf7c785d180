// libFuzzer entry: the resource pack reader, after the IOz unpacking the pack notifier does.
// Every resource it returns must be a view inside the body, the views must not overlap and
// must follow each other in order; a damaged pack gives false and no resources.
//
// FUZZ_WRITE_SEEDS=<folder> writes packs of versions 0, 1 and 2 (one IOz1-packed), then
// exits.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>
#include <zlib.h>

#include "FuzzSupport.h"
#include "core/IOBuffer.h"
#include "rdb/store/RDBFormats.h"
#include "rdb/update/ResourcePack.h"

namespace {

std::string Pack(uint32_t nVersion) {
  std::string bytes = "RSPK";
  Fuzz_n::Put32(bytes, nVersion);
  Fuzz_n::Put32(bytes, 1010004);
  Fuzz_n::Put32(bytes, 3);
  const char* apData[] = { "first resource", "", "third" };
  for (uint32_t n = 0; n < 3; ++n) {
    Fuzz_n::Put32(bytes, n + 1);
    const uint32_t nSize = static_cast<uint32_t>(strlen(apData[n]));
    if (nVersion == 2) {
      Fuzz_n::Put32(bytes, nSize);
    } else {
      bytes += static_cast<char>(nSize & 0xFF);
      bytes += static_cast<char>(nSize >> 8);
    }
    bytes += apData[n];
  }
  return bytes;
}

void WriteSeeds(const std::string& folder) {
  for (uint32_t nVersion = 0; nVersion <= 2; ++nVersion)
    Fuzz_n::SaveSeed(folder, "pack" + std::to_string(nVersion), Pack(nVersion));
  const std::string plain = Pack(2);
  uLongf nSize = compressBound(plain.size());
  std::string packed(nSize, '\0');
  if (compress(reinterpret_cast<Bytef*>(packed.data()), &nSize, reinterpret_cast<const Bytef*>(plain.data()),
               plain.size()) == Z_OK) {
    packed.resize(nSize);
    std::string header = "IOz1";
    Fuzz_n::Put32(header, static_cast<uint32_t>(plain.size()));
    Fuzz_n::SaveSeed(folder, "pack-ioz1", header + packed);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Fuzz_n::InitialiseOrWriteSeeds(WriteSeeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  IOBuffer body;
  if (body.Write(pData, nSize) != nSize) return 0;
  (void)body.Seek(0, IOSEEK_Start);
  // IOz1 only: an IOz2 header names its own LZMA dictionary size, which the core's decoder
  // allocates as given (a finding of its own); this target is about the pack reader.
  if (nSize >= 4 && LoadLE32(pData) == IOBUFFER_TagIOz1 && !body.Decompress(64 << 20)) return 0;
  std::string_view view = body.View();
  ResourcePack_s pack;
  if (!ReadResourcePack(view, "fuzz", pack)) {
    if (!pack.m_Resources.empty()) abort();
    return 0;
  }
  if (pack.m_Resources.size() != pack.m_nCount) abort();
  const char* pEnd = view.data() + RESOURCEPACK_HeaderSize;
  for (const PackResource_s& resource : pack.m_Resources) {
    if (resource.m_Data.empty()) continue;
    if (resource.m_Data.data() < pEnd || resource.m_Data.data() + resource.m_Data.size() > view.data() + view.size())
      abort();
    pEnd = resource.m_Data.data() + resource.m_Data.size();
    volatile char c = resource.m_Data.back();  // touches the last byte: out of bounds shows
    (void)c;
  }
  return 0;
}
