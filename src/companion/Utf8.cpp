/*
 * Steps through text one sequence at a time: DecodeUtf8 gives the number of bytes it read, and 0
 * ends the walk as ill-formed. Folding decodes the whole text first, so one bad byte anywhere
 * switches all of it to the ASCII path.
 */
#include "companion/Utf8.h"

#include "companion/CompanionPlatform.h"
#include "core/Utf8.h"

#include <cstdint>

namespace Utf8_n {

bool IsWellFormed(std::string_view text) {
  char32_t nCodePoint;
  for (size_t nPos = 0; nPos < text.size();) {
    size_t nLength = DecodeUtf8(text, nPos, nCodePoint);
    if (nLength == 0) return false;
    nPos += nLength;
  }
  return true;
}

bool Decode(std::string_view text, std::u32string& codePoints) {
  codePoints.clear();
  char32_t nCodePoint;
  for (size_t nPos = 0; nPos < text.size();) {
    size_t nLength = DecodeUtf8(text, nPos, nCodePoint);
    if (nLength == 0) {
      codePoints.clear();
      return false;
    }
    codePoints.push_back(nCodePoint);
    nPos += nLength;
  }
  return true;
}

std::string FoldToLowerCase(std::string_view text) {
  std::string folded;
  // Just a starting size: a lower-case letter can need more or fewer bytes than its capital.
  folded.reserve(text.size());
  std::u32string codePoints;
  if (!Decode(text, codePoints)) {
    for (char c : text) folded += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    return folded;
  }
  for (char32_t nCodePoint : codePoints) AppendUtf8(folded, CompanionPlatform_n::ToLowerCodePoint(nCodePoint));
  return folded;
}

}  // namespace Utf8_n
