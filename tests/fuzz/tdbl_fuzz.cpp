// libFuzzer entry: the language file parser on arbitrary bytes. A file that parses must have a
// category table without category 0 and at least one entry; any assertion is a finding.
#include <cstdint>
#include <cstdlib>

#include "FuzzSupport.h"
#include "text/TextFormats.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Fuzz_n::Initialise();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  LanguageEntry_s entry;
  if (ParseLanguageFile(pData, nSize, entry) != TEXTERROR_None) return 0;
  if (entry.m_Categories.empty() || entry.m_Categories.count(0) != 0) abort();
  return 0;
}
