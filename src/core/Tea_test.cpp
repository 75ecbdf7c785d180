#include "core/Tea.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>

namespace {

// Published TEA test vectors (key words, plaintext words, ciphertext words).
struct Vector_s {
  uint32_t aKey[4];
  uint32_t aPlain[2];
  uint32_t aCipher[2];
};
const Vector_s kVectors[] = {
  { { 0, 0, 0, 0 }, { 0, 0 }, { 0x41ea3a0a, 0x94baa940 } },
  { { 0, 0, 0, 0 }, { 0x01020304, 0x05060708 }, { 0x6a2f9cf3, 0xfccf3c55 } },
  { { 0x00112233, 0x44556677, 0x8899aabb, 0xccddeeff }, { 0x01234567, 0x89abcdef }, { 0x126c6b92, 0xc0653a3e } },
  { { 0x01234567, 0x12345678, 0x23456789, 0x3456789a }, { 0, 0 }, { 0x34e943b0, 0x900f5dcb } },
  { { 0x01234567, 0x12345678, 0x23456789, 0x3456789a }, { 0x01020304, 0x05060708 }, { 0x773dc179, 0x878a81c0 } },
};

TEST(TeaTest, EncipherAndDecipherMatchPublishedVectors) {
  for (const auto& vector : kVectors) {
    SCOPED_TRACE(testing::Message() << std::hex << "key " << vector.aKey[0] << " plain " << vector.aPlain[0] << ' '
                                    << vector.aPlain[1]);
    uint32_t aBlock[2] = { vector.aPlain[0], vector.aPlain[1] };
    TeaEncipher(aBlock, vector.aKey);
    EXPECT_EQ(aBlock[0], vector.aCipher[0]);
    EXPECT_EQ(aBlock[1], vector.aCipher[1]);
    TeaDecipher(aBlock, vector.aKey);
    EXPECT_EQ(aBlock[0], vector.aPlain[0]);
    EXPECT_EQ(aBlock[1], vector.aPlain[1]);
  }
}

TEST(TeaTest, DecipherUndoesEncipherForRandomKeysAndBlocks) {
  std::mt19937 random(20240601);
  for (int n = 0; n < 1000; ++n) {
    const uint32_t aKey[4] = { static_cast<uint32_t>(random()), static_cast<uint32_t>(random()),
                               static_cast<uint32_t>(random()), static_cast<uint32_t>(random()) };
    const uint32_t aPlain[2] = { static_cast<uint32_t>(random()), static_cast<uint32_t>(random()) };
    uint32_t aBlock[2] = { aPlain[0], aPlain[1] };
    TeaEncipher(aBlock, aKey);
    ASSERT_FALSE(aBlock[0] == aPlain[0] && aBlock[1] == aPlain[1]);
    TeaDecipher(aBlock, aKey);
    ASSERT_EQ(aBlock[0], aPlain[0]);
    ASSERT_EQ(aBlock[1], aPlain[1]);
  }
}

}  // namespace
