// MD5 (RFC 1321), the hash that names every file and resource of the system, computed by
// OpenSSL's libcrypto, and its text form of 32 lower-case hexadecimal digits.
//
// MD5Hash_t is a plain value. An MD5Context_c belongs to one thread at a time; ComputeMD5 and
// the text conversions may be called from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

struct MD5Hash_t {
  std::array<uint8_t, 16> m_aBytes {};

  // True when every byte is zero (the hash of "no file").
  [[nodiscard]] bool IsNull() const {
    for (uint8_t nByte : m_aBytes) {
      if (nByte != 0) return false;
    }
    return true;
  }
  friend bool operator==(const MD5Hash_t&, const MD5Hash_t&) = default;
  // Byte-wise order, first byte most significant.
  friend bool operator<(const MD5Hash_t& a, const MD5Hash_t& b) { return a.m_aBytes < b.m_aBytes; }
};

// The MD5 of nSize bytes at pData (pData may be nullptr when nSize is 0).
[[nodiscard]] MD5Hash_t ComputeMD5(const void* pData, size_t nSize);

// An MD5 over data handed over in pieces. Final ends the computation; Update and Final after
// Final start over as a fresh context would.
class MD5Context_c {
 public:
  MD5Context_c();
  ~MD5Context_c();
  MD5Context_c(const MD5Context_c&) = delete;
  MD5Context_c& operator=(const MD5Context_c&) = delete;

  void Update(const void* pData, size_t nSize);
  [[nodiscard]] MD5Hash_t Final();

 private:
  void Restart();

  struct evp_md_ctx_st* m_pContext = nullptr;
  bool m_bStarted = false;
};

// 32 lower-case hexadecimal digits, two per byte ("%02x"), first byte first.
[[nodiscard]] std::string HashToHex(const MD5Hash_t& hash);
// The 16 bytes written by text: false (hash untouched) unless text has exactly 32 characters.
// Digits are read without regard to case; a character that is not a hexadecimal digit counts
// as 0.
[[nodiscard]] bool HexToHash(std::string_view text, MD5Hash_t& hash);
