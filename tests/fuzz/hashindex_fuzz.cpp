// libFuzzer target: ParseHashIndex on arbitrary bytes. A parse either fails with every table
// empty or gives a sorted entry table in which every entry is found again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "FuzzSupport.h"
#include "core/IOBuffer.h"
#include "rdb/store/RDBHashIndex.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Fuzz_n::Initialise();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  RDBHashIndex index;
  IOBuffer reader(pData, nSize);
  if (!ParseHashIndex(index, reader)) {
    if (!index.m_Entries.empty() || !index.m_Packs.empty() || !index.m_Bundles.empty()) abort();
    return 0;
  }
  const std::vector<HashEntry>& entries = index.m_Entries;
  for (size_t n = 1; n < entries.size(); ++n) {
    const HashEntry& a = entries[n - 1];
    const HashEntry& b = entries[n];
    if (a.m_nType > b.m_nType || (a.m_nType == b.m_nType && a.m_nInstance > b.m_nInstance)) abort();
  }
  for (const HashEntry& entry : entries) {
    const HashEntry* pFound = FindHashEntry(index, entry.m_nType, entry.m_nInstance);
    if (pFound == nullptr || pFound->m_nType != entry.m_nType || pFound->m_nInstance != entry.m_nInstance) abort();
  }
  return 0;
}
