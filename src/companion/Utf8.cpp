#include "companion/Utf8.h"

#include "companion/CompanionPlatform.h"

#include <cstdint>

namespace Utf8_n {

namespace {

// Decodes the sequence at `nPos`; returns its length, or 0 when it is ill-formed. The ranges of
// the second byte follow the table of well-formed byte sequences of the Unicode standard.
size_t DecodeOne(std::string_view text, size_t nPos, char32_t& nCodePoint) {
  auto byteAt = [&](size_t n) { return static_cast<uint8_t>(text[n]); };
  uint8_t nLead = byteAt(nPos);
  if (nLead < 0x80) {
    nCodePoint = nLead;
    return 1;
  }
  size_t nLength;
  uint8_t nLow = 0x80;
  uint8_t nHigh = 0xBF;
  if (nLead >= 0xC2 && nLead <= 0xDF) {
    nLength = 2;
    nCodePoint = nLead & 0x1F;
  } else if (nLead >= 0xE0 && nLead <= 0xEF) {
    nLength = 3;
    nCodePoint = nLead & 0x0F;
    if (nLead == 0xE0) nLow = 0xA0;   // no overlong forms
    if (nLead == 0xED) nHigh = 0x9F;  // no surrogates
  } else if (nLead >= 0xF0 && nLead <= 0xF4) {
    nLength = 4;
    nCodePoint = nLead & 0x07;
    if (nLead == 0xF0) nLow = 0x90;   // no overlong forms
    if (nLead == 0xF4) nHigh = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (nPos + nLength > text.size()) return 0;
  for (size_t n = 1; n < nLength; ++n) {
    uint8_t nByte = byteAt(nPos + n);
    uint8_t nMin = n == 1 ? nLow : 0x80;
    uint8_t nMax = n == 1 ? nHigh : 0xBF;
    if (nByte < nMin || nByte > nMax) return 0;
    nCodePoint = (nCodePoint << 6) | (nByte & 0x3F);
  }
  return nLength;
}

}  // namespace

bool IsWellFormed(std::string_view text) {
  char32_t nCodePoint;
  for (size_t nPos = 0; nPos < text.size();) {
    size_t nLength = DecodeOne(text, nPos, nCodePoint);
    if (nLength == 0) return false;
    nPos += nLength;
  }
  return true;
}

bool Decode(std::string_view text, std::u32string& codePoints) {
  codePoints.clear();
  char32_t nCodePoint;
  for (size_t nPos = 0; nPos < text.size();) {
    size_t nLength = DecodeOne(text, nPos, nCodePoint);
    if (nLength == 0) {
      codePoints.clear();
      return false;
    }
    codePoints.push_back(nCodePoint);
    nPos += nLength;
  }
  return true;
}

void Append(std::string& text, char32_t nCodePoint) {
  if ((nCodePoint >= 0xD800 && nCodePoint <= 0xDFFF) || nCodePoint > 0x10FFFF) nCodePoint = 0xFFFD;
  if (nCodePoint < 0x80) {
    text += static_cast<char>(nCodePoint);
  } else if (nCodePoint < 0x800) {
    text += static_cast<char>(0xC0 | (nCodePoint >> 6));
    text += static_cast<char>(0x80 | (nCodePoint & 0x3F));
  } else if (nCodePoint < 0x10000) {
    text += static_cast<char>(0xE0 | (nCodePoint >> 12));
    text += static_cast<char>(0x80 | ((nCodePoint >> 6) & 0x3F));
    text += static_cast<char>(0x80 | (nCodePoint & 0x3F));
  } else {
    text += static_cast<char>(0xF0 | (nCodePoint >> 18));
    text += static_cast<char>(0x80 | ((nCodePoint >> 12) & 0x3F));
    text += static_cast<char>(0x80 | ((nCodePoint >> 6) & 0x3F));
    text += static_cast<char>(0x80 | (nCodePoint & 0x3F));
  }
}

std::string FoldToLowerCase(std::string_view text) {
  std::string folded;
  folded.reserve(text.size());
  std::u32string codePoints;
  if (!Decode(text, codePoints)) {
    for (char c : text) folded += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    return folded;
  }
  for (char32_t nCodePoint : codePoints) Append(folded, CompanionPlatform_n::ToLowerCodePoint(nCodePoint));
  return folded;
}

}  // namespace Utf8_n
