// One code point to UTF-8 and back, by the published Unicode rules: only well-formed sequences
// decode (no overlong forms, no surrogates, nothing above U+10FFFF) and nothing else is ever
// written. Header only, so the companion, which links nothing of the update manager, shares it.
// Pure and allocation-free apart from the appended bytes; any thread, also a crash handler.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Appends the UTF-8 form of one code point; a surrogate or a value above U+10FFFF is written as
// U+FFFD.
inline void AppendUtf8(std::string& out, char32_t nCodePoint) {
  if ((nCodePoint >= 0xD800 && nCodePoint <= 0xDFFF) || nCodePoint > 0x10FFFF) nCodePoint = 0xFFFD;
  if (nCodePoint < 0x80) {
    out += static_cast<char>(nCodePoint);
  } else if (nCodePoint < 0x800) {
    out += static_cast<char>(0xC0 | (nCodePoint >> 6));
    out += static_cast<char>(0x80 | (nCodePoint & 0x3F));
  } else if (nCodePoint < 0x10000) {
    out += static_cast<char>(0xE0 | (nCodePoint >> 12));
    out += static_cast<char>(0x80 | ((nCodePoint >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (nCodePoint & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (nCodePoint >> 18));
    out += static_cast<char>(0x80 | ((nCodePoint >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((nCodePoint >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (nCodePoint & 0x3F));
  }
}

// Decodes the sequence at text[nPos] (nPos < text.size()): its length in bytes with the code point
// in nCodePoint, or 0 when it is ill-formed or cut short; then pBadLength, when given, receives
// the length of its maximal subpart (at least 1), the bytes one U+FFFD stands for as Unicode
// recommends. The ranges of the second byte follow the standard's table of well-formed sequences.
inline size_t DecodeUtf8(std::string_view text, size_t nPos, char32_t& nCodePoint, size_t* pBadLength = nullptr) {
  auto byteAt = [&](size_t n) { return static_cast<uint8_t>(text[n]); };
  uint8_t nLead = byteAt(nPos);
  if (nLead < 0x80) {
    nCodePoint = nLead;
    return 1;
  }
  size_t nLength;
  uint8_t nLow = 0x80;
  uint8_t nHigh = 0xBF;
  char32_t nValue;
  if (nLead >= 0xC2 && nLead <= 0xDF) {
    nLength = 2;
    nValue = nLead & 0x1F;
  } else if (nLead >= 0xE0 && nLead <= 0xEF) {
    nLength = 3;
    nValue = nLead & 0x0F;
    if (nLead == 0xE0) nLow = 0xA0;   // no overlong forms
    if (nLead == 0xED) nHigh = 0x9F;  // no surrogates
  } else if (nLead >= 0xF0 && nLead <= 0xF4) {
    nLength = 4;
    nValue = nLead & 0x07;
    if (nLead == 0xF0) nLow = 0x90;   // no overlong forms
    if (nLead == 0xF4) nHigh = 0x8F;  // nothing above U+10FFFF
  } else {
    if (pBadLength != nullptr) *pBadLength = 1;
    return 0;
  }
  for (size_t n = 1; n < nLength; ++n) {
    uint8_t nByte = nPos + n < text.size() ? byteAt(nPos + n) : 0;
    if (nPos + n >= text.size() || nByte < (n == 1 ? nLow : 0x80) || nByte > (n == 1 ? nHigh : 0xBF)) {
      if (pBadLength != nullptr) *pBadLength = n;
      return 0;
    }
    nValue = (nValue << 6) | (nByte & 0x3F);
  }
  nCodePoint = nValue;
  return nLength;
}
