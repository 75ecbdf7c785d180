// libFuzzer entry: DecodeVCDIFF against a fixed old buffer. The first byte picks the old data
// (empty, one power-of-two block of 8,192 bytes, or 10,000 bytes of text); the rest is the
// patch. A damaged patch, or one that copies beyond the old data, must give false without a
// read out of bounds (AddressSanitizer) and without looping; a result never exceeds its cap.
//
// FUZZ_WRITE_SEEDS=<folder> writes seed patches made by the library's encoder (plain,
// Adler-32, LZMA and DJW secondary compression) for each old buffer, then exits.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "FuzzSupport.h"
#include "core/IOBuffer.h"
#include "core/IOFile.h"
#include "rdb/update/ResourcePatch.h"

extern "C" {
#include <xdelta3.h>
}

namespace {

constexpr uint64_t kMaxOutput = 16 << 20;

std::string Text(size_t nSize, uint32_t nSeed) {
  std::string text;
  uint32_t n = nSeed;
  while (text.size() < nSize) {
    n = n * 1103515245u + 12345u;
    text += "line " + std::to_string(n % 1000) + " of " + std::to_string((n >> 10) % 77) + "\n";
  }
  text.resize(nSize);
  return text;
}

const std::string& Old(unsigned nWhich) {
  static const std::string s_Old[3] = { "", Text(8192, 3), Text(10000, 5) };
  return s_Old[nWhich % 3];
}

void WriteSeeds(const std::string& folder) {
  int nSeed = 0;
  for (unsigned nWhich = 0; nWhich < 3; ++nWhich) {
    const std::string& old = Old(nWhich);
    std::string now = old.substr(0, old.size() / 2) + Text(700, nWhich + 11) + old.substr(old.size() / 3);
    for (int nFlags : { 0, int { XD3_ADLER32 }, XD3_SEC_LZMA | XD3_ADLER32, int { XD3_SEC_DJW } }) {
      std::string patch(now.size() + 4096, '\0');
      usize_t nSize = 0;
      if (xd3_encode_memory(reinterpret_cast<const uint8_t*>(now.data()), static_cast<usize_t>(now.size()),
                            reinterpret_cast<const uint8_t*>(old.data()), static_cast<usize_t>(old.size()),
                            reinterpret_cast<uint8_t*>(patch.data()), &nSize, static_cast<usize_t>(patch.size()),
                            nFlags) != 0) {
        continue;
      }
      patch.resize(nSize);
      Fuzz_n::SaveSeed(folder, "seed" + std::to_string(nSeed++), std::string(1, static_cast<char>(nWhich)) + patch);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Fuzz_n::InitialiseOrWriteSeeds(WriteSeeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  if (nSize == 0) return 0;
  const std::string& old = Old(pData[0]);
  IOBuffer output;
  const bool bOk =
      DecodeVCDIFF(old, std::string_view(reinterpret_cast<const char*>(pData + 1), nSize - 1), output, kMaxOutput);
  if (bOk && output.GetSize() > kMaxOutput) abort();
  return 0;
}
