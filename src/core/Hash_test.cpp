/*
 * Checks the MD5 functions against published digests, the piecewise context against the one-shot
 * call, and the hexadecimal conversion and comparison of hashes on chosen edge cases. The
 * published digests are compared as text, so the first test depends on HashToHex as well as on the
 * hashing.
 */
#include "core/Hash.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "support/TestSupport.h"

namespace {

// The test suite of RFC 1321, appendix A.5.
struct Vector_s {
  const char* pzInput;
  const char* pzDigest;
};
const Vector_s kRfc1321[] = {
  { "", "d41d8cd98f00b204e9800998ecf8427e" },
  { "a", "0cc175b9c0f1b6a831c399e269772661" },
  { "abc", "900150983cd24fb0d6963f7d28e17f72" },
  { "message digest", "f96b697d7cb7938d525a2f31aaf161d0" },
  { "abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b" },
  { "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f" },
  { "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
    "57edf4a22be3c955ac49da2e2107b67a" },
};

TEST(HashTest, DigestsMatchRfc1321OneShotAndByteByByte) {
  for (const auto& vector : kRfc1321) {
    SCOPED_TRACE(vector.pzInput);
    const std::string input = vector.pzInput;
    EXPECT_EQ(HashToHex(ComputeMD5(input.data(), input.size())), vector.pzDigest);
    MD5Context_c context;
    // One byte per call. For the empty input Update is not called at all, so Final has to start
    // the computation itself.
    for (char c : input) context.Update(&c, 1);
    EXPECT_EQ(HashToHex(context.Final()), vector.pzDigest);
  }
  // A null pointer with size 0 must give the digest of the empty input.
  EXPECT_EQ(HashToHex(ComputeMD5(nullptr, 0)), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(HashTest, PiecesAcrossBlockBoundariesGiveTheOneShotDigest) {
  const std::string data = Test_n::RandomBytes(200000, 7);
  const MD5Hash_t expected = ComputeMD5(data.data(), data.size());
  MD5Context_c context;
  // The small sizes lie around MD5's 64-byte block: 63 and 65 shift the cuts through the blocks,
  // 64 stays aligned. One context serves all six sizes.
  for (size_t nPiece : { 1u, 63u, 64u, 65u, 4096u, 65536u }) {
    SCOPED_TRACE(nPiece);
    for (size_t nPos = 0; nPos < data.size(); nPos += nPiece) {
      // The last piece is cut to what is left: for 200000 bytes in pieces of 65536 it holds 200000
      // - 3 * 65536 = 3392 bytes.
      context.Update(data.data() + nPos, std::min(nPiece, data.size() - nPos));
    }
    // Final ends one computation; the context then starts over.
    EXPECT_EQ(context.Final(), expected);
  }
}

TEST(HashTest, HexTextRoundTripsAndReadsEitherCase) {
  const std::string data = "abc";
  const MD5Hash_t hash = ComputeMD5(data.data(), data.size());
  const std::string text = HashToHex(hash);
  EXPECT_EQ(text, "900150983cd24fb0d6963f7d28e17f72");
  MD5Hash_t parsed;
  ASSERT_TRUE(HexToHash(text, parsed));
  EXPECT_EQ(parsed, hash);
  MD5Hash_t upper;
  ASSERT_TRUE(HexToHash("900150983CD24FB0D6963F7D28E17F72", upper));
  EXPECT_EQ(upper, hash);
}

TEST(HashTest, HexToHashRejectsWrongLengthsAndReadsNonDigitsAsZero) {
  struct Case_s {
    const char* pzText;
    bool bOk;
    const char* pzExpected;  // HashToHex of the result when bOk
  } const cases[] = {
    { "0123456789abcdef0123456789abcde", false, nullptr },
    { "0123456789abcdef0123456789abcdef0", false, nullptr },
    { "", false, nullptr },
    { "zz23456789abcdef0123456789abcdeg", true, "0023456789abcdef0123456789abcde0" },
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pzText);
    MD5Hash_t hash;
    // A non-zero fill shows whether a refused text left the hash alone; zero bytes could hide a
    // write of zeros.
    hash.m_aBytes.fill(0xAB);
    EXPECT_EQ(HexToHash(c.pzText, hash), c.bOk);
    if (c.bOk) {
      EXPECT_EQ(HashToHex(hash), c.pzExpected);
    } else {
      EXPECT_EQ(HashToHex(hash), "abababababababababababababababab");  // untouched
    }
  }
}

TEST(HashTest, NullEqualityAndOrderLookAtAllSixteenBytes) {
  MD5Hash_t zero, low, high;
  EXPECT_TRUE(zero.IsNull());
  // The two hashes differ from zero at opposite ends, so a comparison that skipped the first or
  // last byte would fail here.
  low.m_aBytes[15] = 1;
  high.m_aBytes[0] = 1;
  EXPECT_FALSE(low.IsNull());
  EXPECT_FALSE(low == zero);
  EXPECT_TRUE(zero < low);
  EXPECT_TRUE(low < high);  // the first byte weighs most
  EXPECT_FALSE(high < low);
}

}  // namespace
