// libFuzzer target: ReadDiffIndexFile on a file of arbitrary bytes. A failed read leaves the
// patch map empty; a successful one leaves it sorted with unique keys, each found again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/Debug.h"
#include "core/IOFile.h"
#include "platform/File.h"
#include "platform/Thread.h"
#include "rdb/RDBHashIndex.h"

namespace {

std::string& FilePath() {
  static std::string s_Path = (Platform_n::IsDirectory("/dev/shm") ? "/dev/shm/ashkarra-diffindex-fuzz-" : "/tmp/ashkarra-diffindex-fuzz-") + std::to_string(Platform_n::GetCurrentProcessId()) + ".bin";
  return s_Path;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  dbApplyConfigLine("DebugLevel=9");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  {
    Platform_n::File_c file;
    if (!file.Open(FilePath(), Platform_n::FILEOPEN_Write | Platform_n::FILEOPEN_Create | Platform_n::FILEOPEN_Truncate)) abort();
    if (file.Write(pData, nSize) != nSize) abort();
  }
  RDBHashIndex index;
  if (!ReadDiffIndexFile(index, FilePath())) {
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
