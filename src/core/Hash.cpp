/*
 * Computes MD5 digests through OpenSSL, over one buffer or piece by piece, and converts them to
 * and from hexadecimal text. The one-shot call and the context share one digest object, looked up
 * at first use. A context starts lazily: Update or Final begins a computation when none is
 * running, and Final closes it, so one object can serve several computations in turn.
 */
#include "core/Hash.h"

#include <openssl/evp.h>

#include "core/Assert.h"

namespace {

// The digest is looked up once; fetching it on every use costs more than hashing a small buffer.
const EVP_MD* Md5Digest() {
  static const EVP_MD* s_pDigest = [] {
    // A fetched digest is kept for the life of the process. When the fetch gives nothing, the
    // digest from EVP_md5 is used instead.
    const EVP_MD* pDigest = EVP_MD_fetch(nullptr, "MD5", nullptr);
    return pDigest != nullptr ? pDigest : EVP_md5();
  }();
  return s_pDigest;
}

int HexDigitValue(char cDigit) {
  if (cDigit >= '0' && cDigit <= '9') return cDigit - '0';
  if (cDigit >= 'a' && cDigit <= 'f') return cDigit - 'a' + 10;
  if (cDigit >= 'A' && cDigit <= 'F') return cDigit - 'A' + 10;
  return 0;
}

}  // namespace

MD5Hash_t ComputeMD5(const void* pData, size_t nSize) {
  // Gives OpenSSL a valid address when pData is null; with nSize 0 the byte is not read.
  static const unsigned char s_Empty = 0;
  MD5Hash_t hash;
  unsigned int nLength = 0;
  int nOk =
      EVP_Digest(pData != nullptr ? pData : &s_Empty, nSize, hash.m_aBytes.data(), &nLength, Md5Digest(), nullptr);
  ASH_ASSERT(nOk == 1 && nLength == hash.m_aBytes.size());
  return hash;
}

MD5Context_c::MD5Context_c() : m_pContext(EVP_MD_CTX_new()) { ASH_ASSERT(m_pContext != nullptr); }

MD5Context_c::~MD5Context_c() { EVP_MD_CTX_free(m_pContext); }

void MD5Context_c::Restart() {
  int nOk = EVP_DigestInit_ex(m_pContext, Md5Digest(), nullptr);
  ASH_ASSERT(nOk == 1);
  m_bStarted = true;
}

void MD5Context_c::Update(const void* pData, size_t nSize) {
  if (!m_bStarted) Restart();
  if (nSize == 0) return;
  int nOk = EVP_DigestUpdate(m_pContext, pData, nSize);
  ASH_ASSERT(nOk == 1);
}

MD5Hash_t MD5Context_c::Final() {
  // With no Update since the last Final this yields the digest of empty input.
  if (!m_bStarted) Restart();
  MD5Hash_t hash;
  unsigned int nLength = 0;
  int nOk = EVP_DigestFinal_ex(m_pContext, hash.m_aBytes.data(), &nLength);
  ASH_ASSERT(nOk == 1 && nLength == hash.m_aBytes.size());
  m_bStarted = false;
  return hash;
}

std::string HashToHex(const MD5Hash_t& hash) {
  static const char s_aDigits[] = "0123456789abcdef";
  std::string text(32, '0');
  for (size_t n = 0; n < hash.m_aBytes.size(); ++n) {
    text[2 * n] = s_aDigits[hash.m_aBytes[n] >> 4];
    text[2 * n + 1] = s_aDigits[hash.m_aBytes[n] & 0xF];
  }
  return text;
}

bool HexToHash(std::string_view text, MD5Hash_t& hash) {
  if (text.size() != 32) return false;
  for (size_t n = 0; n < hash.m_aBytes.size(); ++n) {
    // The high digit comes first: "7f" gives 7 << 4 | 15 = 127.
    hash.m_aBytes[n] = static_cast<uint8_t>(HexDigitValue(text[2 * n]) << 4 | HexDigitValue(text[2 * n + 1]));
  }
  return true;
}
