// SafeText_c: text formatting into a fixed buffer for signal handlers (no allocation, no
// locale, no printf). Text that does not fit is cut and the object remembers it (Overflowed);
// the buffer always stays zero-terminated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

class SafeText_c {
 public:
  SafeText_c(char* pBuffer, size_t nSize) : m_pBuffer(pBuffer), m_nSize(nSize) {
    if (m_nSize > 0) m_pBuffer[0] = '\0';
  }

  SafeText_c& Append(std::string_view text) {
    for (char c : text) Put(c);
    Terminate();
    return *this;
  }
  // nDigits: minimum width, zero-padded.
  SafeText_c& AppendHex(uint64_t nValue, int nDigits, bool bUpper) {
    const char* pzDigits = bUpper ? "0123456789ABCDEF" : "0123456789abcdef";
    char digits[16];
    int n = 0;
    do {
      digits[n++] = pzDigits[nValue & 15];
      nValue >>= 4;
    } while (nValue != 0 && n < 16);
    for (int i = n; i < nDigits; ++i) Put('0');
    while (n > 0) Put(digits[--n]);
    Terminate();
    return *this;
  }
  SafeText_c& AppendUnsigned(uint64_t nValue) {
    char digits[20];
    int n = 0;
    do {
      digits[n++] = static_cast<char>('0' + nValue % 10);
      nValue /= 10;
    } while (nValue != 0);
    while (n > 0) Put(digits[--n]);
    Terminate();
    return *this;
  }
  SafeText_c& AppendSigned(int64_t nValue) {
    if (nValue < 0) {
      Put('-');
      return AppendUnsigned(0 - static_cast<uint64_t>(nValue));
    }
    return AppendUnsigned(static_cast<uint64_t>(nValue));
  }
  void Clear() {
    m_nLength = 0;
    m_bOverflowed = false;
    Terminate();
  }

  std::string_view View() const { return std::string_view(m_pBuffer, m_nLength); }
  const char* CStr() const { return m_pBuffer; }
  size_t Length() const { return m_nLength; }
  bool Overflowed() const { return m_bOverflowed; }

 private:
  void Put(char c) {
    if (m_nLength + 1 < m_nSize) {
      m_pBuffer[m_nLength++] = c;
    } else {
      m_bOverflowed = true;
    }
  }
  void Terminate() {
    if (m_nSize > 0) m_pBuffer[m_nLength] = '\0';
  }

  char* m_pBuffer;
  size_t m_nSize;
  size_t m_nLength { 0 };
  bool m_bOverflowed { false };
};
