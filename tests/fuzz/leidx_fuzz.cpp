// libFuzzer target: "le.idx" of arbitrary bytes loaded and opened by a read-only local source
// (no data files exist). A failed load leaves the tables empty; a successful one leaves them
// sorted, of equal length, with every file number below 250 or 255, and every location found.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "FuzzSupport.h"
#include "platform/File.h"
#include "rdb/store/LocalRDBSource.h"

namespace {

const std::string& Folder() {
  static const std::string s_Folder = [] {
    std::string folder = Fuzz_n::ScratchPath("RDB/");
    if (!Platform_n::CreateFolders(folder)) abort();
    return folder;
  }();
  return s_Folder;
}

LocalRDBSource_c& Source() {
  static LocalRDBSource_c* s_pSource = [] {
    auto* pSource = new LocalRDBSource_c(0, Folder());
    pSource->ClearFlags(RDBSOURCEFLAG_Writeable);  // no ".previous" copy, no saves
    return pSource;
  }();
  return *s_pSource;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Fuzz_n::Initialise();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  LocalRDBSource_c& source = Source();
  Fuzz_n::WriteScratchFile(Folder() + "le.idx", pData, nSize);
  bool bOpened = source.Open(false, false);
  source.WithTables([&](const LocalRDBSource_c::Tables_s& tables) {
    if (tables.m_Index.size() != tables.m_Locations.size()) abort();
    if (!bOpened && !tables.m_Index.empty()) abort();
    for (size_t n = 1; n < tables.m_Index.size(); ++n) {
      if (tables.m_Index[n] < tables.m_Index[n - 1]) abort();
    }
    for (const RDBLocation_s& location : tables.m_Locations) {
      if (location.m_nRDBFile >= RDBDATA_MaxFiles && location.m_nRDBFile != RDBDATA_NoFile) abort();
      if (location.m_nFlags & (RDBLOCATIONFLAG_Broken | RDBLOCATIONFLAG_Requested | RDBLOCATIONFLAG_Excluded)) abort();
      // No data file exists: Open must have dropped every stored location.
      if (location.IsStored()) abort();
    }
    return 0;
  });
  if (bOpened) {
    uint32_t nCount = source.GetResourceCount();
    source.WithTables([&](const LocalRDBSource_c::Tables_s& tables) {
      for (uint32_t n = 0; n < nCount && n < 64; ++n) {
        ResourceID_t id(tables.m_Index[n].m_nType, tables.m_Index[n].m_nInstance);
        if (!source.FindLocation(id, false)) abort();
      }
      return 0;
    });
  }
  return 0;
}
