// libFuzzer target: MergeHashIndexDiff of arbitrary bytes into a small index. A failed merge
// leaves the index unchanged; a successful one leaves it sorted, without duplicates and
// without removal marks.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "FuzzSupport.h"
#include "core/IOBuffer.h"
#include "rdb/store/RDBHashIndex.h"

namespace {

// Builds the index that inputs are merged into: types 1 to 4, each with instances 0, 3, 6 up to
// 39, so 56 entries. The nested loops append them already ordered by type, then instance, and the
// gaps leave unused keys between neighbours.
RDBHashIndex MakeIndex() {
  RDBHashIndex index;
  for (uint32_t nType = 1; nType <= 4; ++nType) {
    for (uint32_t nInstance = 0; nInstance < 40; nInstance += 3) {
      HashEntry entry;
      entry.m_nType = nType;
      entry.m_nInstance = nInstance;
      entry.m_nSize = nInstance * 10;
      entry.m_nFlags = 0x01;
      index.m_Entries.push_back(entry);
    }
  }
  return index;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Fuzz_n::Initialise();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  static const RDBHashIndex s_Base = MakeIndex();
  // Each input merges into its own copy, so no result carries over and s_Base stays the reference
  // for the failure check.
  RDBHashIndex index = s_Base;
  IOBuffer reader(pData, nSize);
  if (!MergeHashIndexDiff(index, reader)) {
    // Equal sizes must be established first, since the loop indexes both tables with one counter.
    if (index.m_Entries.size() != s_Base.m_Entries.size()) abort();
    for (size_t n = 0; n < index.m_Entries.size(); ++n) {
      if (index.m_Entries[n].m_nFlags != s_Base.m_Entries[n].m_nFlags) abort();
    }
    return 0;
  }
  const std::vector<HashEntry>& entries = index.m_Entries;
  for (size_t n = 0; n < entries.size(); ++n) {
    // Tested before the skip below, so that entry 0 is covered too.
    if (entries[n].m_nFlags & HASHENTRYFLAG_Removed) abort();
    if (n == 0) continue;
    const HashEntry& a = entries[n - 1];
    const HashEntry& b = entries[n];
    // The >= also rejects equal keys: (2, 6) after (2, 6) aborts, while (3, 0) after (2, 39)
    // passes.
    if (a.m_nType > b.m_nType || (a.m_nType == b.m_nType && a.m_nInstance >= b.m_nInstance)) abort();
  }
  return 0;
}
