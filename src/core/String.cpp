#include "core/String.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>

namespace {

constexpr char16_t kReplacement = 0xFFFD;

bool IsContinuation(uint8_t nByte) { return (nByte & 0xC0) == 0x80; }

void AppendUtf8(String& out, uint32_t nCode) {
  if (nCode < 0x80) {
    out += static_cast<char>(nCode);
  } else if (nCode < 0x800) {
    out += static_cast<char>(0xC0 | (nCode >> 6));
    out += static_cast<char>(0x80 | (nCode & 0x3F));
  } else if (nCode < 0x10000) {
    out += static_cast<char>(0xE0 | (nCode >> 12));
    out += static_cast<char>(0x80 | ((nCode >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (nCode & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (nCode >> 18));
    out += static_cast<char>(0x80 | ((nCode >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((nCode >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (nCode & 0x3F));
  }
}

}  // namespace

std::u16string Utf8ToUtf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  size_t nPos = 0;
  while (nPos < text.size()) {
    const auto nLead = static_cast<uint8_t>(text[nPos]);
    if (nLead < 0x80) {
      out += static_cast<char16_t>(nLead);
      ++nPos;
      continue;
    }
    // Length and the allowed range of the second byte; the narrowed ranges exclude overlong
    // forms, encoded surrogates and values above U+10FFFF.
    size_t nLength = 0;
    uint8_t nLow = 0x80, nHigh = 0xBF;
    uint32_t nCode = 0;
    if (nLead >= 0xC2 && nLead <= 0xDF) {
      nLength = 2;
      nCode = nLead & 0x1F;
    } else if (nLead >= 0xE0 && nLead <= 0xEF) {
      nLength = 3;
      nCode = nLead & 0x0F;
      if (nLead == 0xE0) nLow = 0xA0;
      if (nLead == 0xED) nHigh = 0x9F;
    } else if (nLead >= 0xF0 && nLead <= 0xF4) {
      nLength = 4;
      nCode = nLead & 0x07;
      if (nLead == 0xF0) nLow = 0x90;
      if (nLead == 0xF4) nHigh = 0x8F;
    } else {
      out += kReplacement;
      ++nPos;
      continue;
    }
    size_t nTaken = 1;
    while (nTaken < nLength && nPos + nTaken < text.size()) {
      const auto nByte = static_cast<uint8_t>(text[nPos + nTaken]);
      const bool bValid = nTaken == 1 ? (nByte >= nLow && nByte <= nHigh) : IsContinuation(nByte);
      if (!bValid) break;
      nCode = nCode << 6 | (nByte & 0x3F);
      ++nTaken;
    }
    nPos += nTaken;
    if (nTaken < nLength) {
      out += kReplacement;  // the maximal subpart read so far stands for one bad character
    } else if (nCode >= 0x10000) {
      nCode -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (nCode >> 10));
      out += static_cast<char16_t>(0xDC00 + (nCode & 0x3FF));
    } else {
      out += static_cast<char16_t>(nCode);
    }
  }
  return out;
}

String Utf16ToUtf8(std::u16string_view text) {
  String out;
  out.reserve(text.size());
  for (size_t nPos = 0; nPos < text.size(); ++nPos) {
    uint32_t nCode = text[nPos];
    if (nCode >= 0xD800 && nCode <= 0xDBFF && nPos + 1 < text.size() && text[nPos + 1] >= 0xDC00 &&
        text[nPos + 1] <= 0xDFFF) {
      nCode = 0x10000 + ((nCode - 0xD800) << 10) + (text[nPos + 1] - 0xDC00);
      ++nPos;
    } else if (nCode >= 0xD800 && nCode <= 0xDFFF) {
      nCode = kReplacement;
    }
    AppendUtf8(out, nCode);
  }
  return out;
}

String StringPrintf(const char* pzFormat, ...) {
  char aBuffer[256];
  va_list args;
  va_start(args, pzFormat);
  va_list copy;
  va_copy(copy, args);
  const int nLength = vsnprintf(aBuffer, sizeof(aBuffer), pzFormat, args);
  va_end(args);
  String out;
  if (nLength < 0) {
    va_end(copy);
    return out;
  }
  if (static_cast<size_t>(nLength) < sizeof(aBuffer)) {
    out.assign(aBuffer, static_cast<size_t>(nLength));
  } else {
    out.resize(static_cast<size_t>(nLength));
    vsnprintf(out.data(), out.size() + 1, pzFormat, copy);
  }
  va_end(copy);
  return out;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t n = 0; n < a.size(); ++n) {
    char ca = a[n], cb = b[n];
    if (ca >= 'A' && ca <= 'Z') ca = static_cast<char>(ca - 'A' + 'a');
    if (cb >= 'A' && cb <= 'Z') cb = static_cast<char>(cb - 'A' + 'a');
    if (ca != cb) return false;
  }
  return true;
}
