// libFuzzer entry: the category parser on arbitrary bytes, then what the database does with a
// parsed category: every text is stripped, decrypted with a key string taken from the input and
// split into segments and rendered. Texts must lie inside the data block; any out-of-bounds access
// or assertion is a finding.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "FuzzSupport.h"
#include "text/TextFormats.h"
#include "text/TextRender.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Fuzz_n::Initialise();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  CategoryData_s category;
  if (ParseCategoryData(pData, nSize, category) != TEXTERROR_None) return 0;
  std::string key(reinterpret_cast<const char*>(pData), nSize < TEXTKEY_Length ? nSize : TEXTKEY_Length);
  uint32_t aKey[4];
  TextKeyToWords(key, aKey);
  for (const CategoryText_s& text : category.m_Texts) {
    if (uint64_t(text.m_nOffset) + text.m_nLength > category.m_nBlockSize) abort();
    char* pText = category.m_pBlock.get() + text.m_nOffset;
    size_t nLength = text.m_nLength;
    if (category.m_nFileFlags & TEXTFILEFLAG_Encrypted) {
      DecryptText(pText, nLength, category.m_nBlockSize - text.m_nOffset, aKey);
    }
    nLength = StripBracketedParts(pText, nLength);
    std::string rendered =
        RenderTextSegments(SplitTextSegments(std::string_view(pText, nLength)), { "N", 3 }, { "P", 5 });
    if (rendered.find("  ") != std::string::npos) abort();
  }
  return 0;
}
