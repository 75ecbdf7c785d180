// libFuzzer target: ReadDiffIndexFile on a file of arbitrary bytes. A failed read leaves the
// patch map empty; a successful one leaves it sorted with unique keys, each found again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "FuzzSupport.h"
#include "rdb/store/RDBHashIndex.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Fuzz_n::Initialise();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  static const std::string s_Path = Fuzz_n::ScratchPath("diff.idx");
  Fuzz_n::WriteScratchFile(s_Path, pData, nSize);
  RDBHashIndex index;
  if (!ReadDiffIndexFile(index, s_Path)) {
    if (!index.m_Patches.empty()) abort();
    return 0;
  }
  const std::vector<PatchEntry_s>& patches = index.m_Patches;
  for (size_t n = 0; n < patches.size(); ++n) {
    if (n > 0) {
      const PatchEntry_s& a = patches[n - 1];
      const PatchEntry_s& b = patches[n];
      if (!(a.m_OldHash < b.m_OldHash || (a.m_OldHash == b.m_OldHash && a.m_NewHash < b.m_NewHash))) abort();
    }
    const uint32_t* pSize = FindPatchSize(index, patches[n].m_OldHash, patches[n].m_NewHash);
    if (pSize == nullptr || *pSize != patches[n].m_nPatchSize) abort();
  }
  return 0;
}
