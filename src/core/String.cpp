#include "core/String.h"

#include "core/Utf8.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>

namespace {

constexpr char16_t kReplacement = 0xFFFD;

}  // namespace

std::u16string Utf8ToUtf16(std::string_view text) {
  std::u16string out;
  // Enough for any input, since no sequence gives more UTF-16 units than it has bytes.
  out.reserve(text.size());
  for (size_t nPos = 0; nPos < text.size();) {
    char32_t nCode = 0;
    size_t nBad = 1;
    size_t nLength = DecodeUtf8(text, nPos, nCode, &nBad);
    if (nLength == 0) {
      out += kReplacement;  // one for the maximal subpart
      nPos += nBad;
      continue;
    }
    nPos += nLength;
    if (nCode >= 0x10000) {
      // U+1F600 leaves 0xF600: the upper ten bits 0x3D give D83D, the lower ten 0x200 give DE00.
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
    }
    AppendUtf8(out, nCode);  // a surrogate without its partner becomes U+FFFD
  }
  return out;
}

String StringPrintf(const char* pzFormat, ...) {
  char aBuffer[256];
  va_list args;
  va_start(args, pzFormat);
  va_list copy;
  // The first vsnprintf uses up args, so the second pass needs its own copy.
  va_copy(copy, args);
  const int nLength = vsnprintf(aBuffer, sizeof(aBuffer), pzFormat, args);
  va_end(args);
  String out;
  if (nLength < 0) {
    va_end(copy);
    return out;
  }
  // Strictly less, because the terminator needs a place: 255 characters fit, 256 take the second
  // pass.
  if (static_cast<size_t>(nLength) < sizeof(aBuffer)) {
    out.assign(aBuffer, static_cast<size_t>(nLength));
  } else {
    out.resize(static_cast<size_t>(nLength));
    vsnprintf(out.data(), out.size() + 1, pzFormat, copy);
  }
  va_end(copy);
  return out;
}

std::string LowerAscii(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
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
