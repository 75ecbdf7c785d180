// The stored forms the publisher produces, undone by the update manager's own code: IOz1/IOz2
// by IOBuffer's unpacking, the "RDBH" wrapper by TEA decryption, VCDIFF patches by xdelta3 (in
// memory by the update manager's decoder and by the xdelta3 program).
#include "Packing.h"

#include <gtest/gtest.h>

#include "PatchEncoder.h"
#include "core/IOBuffer.h"
#include "core/Tea.h"
#include "rdb/store/RDBFormats.h"
#include "rdb/update/ResourcePatch.h"
#include "support/TestSupport.h"

namespace {

// The line numbers wrap at 977, so the text repeats every 26269 bytes: 100000 bytes hold it almost
// four times and give a compressor long matches. The last line is cut to reach nSize exactly.
std::string TextLike(size_t nSize) {
  std::string text;
  for (int n = 0; text.size() < nSize; ++n) text += "line " + std::to_string(n % 977) + " of the ashen road\n";
  text.resize(nSize);
  return text;
}

// The pointer is valid only while the string lives: a literal argument makes a temporary that
// lasts to the end of the calling expression.
const uint8_t* Bytes(const std::string& text) { return reinterpret_cast<const uint8_t*>(text.data()); }

TEST(Packing, BothFormsUnpackThroughTheClientsBuffer) {
  // Random bytes and very short inputs have nothing to gain from compression, so their packed form
  // may be larger than the input and must still unpack.
  const std::string kInputs[] = { "", "x", TextLike(100000), Test_n::RandomBytes(70000, 3), std::string(300000, '\0') };
  for (Packing_e packing : { Packing_e::IOz1, Packing_e::IOz2 }) {
    for (const std::string& input : kInputs) {
      SCOPED_TRACE(std::string(PackingName(packing)) + " of " + std::to_string(input.size()) + " bytes");
      Bytes_t packed;
      ASSERT_TRUE(PackData(packing, Bytes(input), input.size(), packed));
      EXPECT_TRUE(LooksPacked(packed.data(), packed.size()));
      IOBuffer unpacked;
      ASSERT_TRUE(unpacked.DecompressFrom(packed.data(), packed.size()));
      EXPECT_EQ(unpacked.View(), input);
    }
  }
}

TEST(Packing, RDBHWrapperDecryptsToThePayload) {
  ResourceKey_t key;
  ASSERT_TRUE(ParseResourceKey("0123456789abcdefFEDCBA9876543210", key));
  EXPECT_EQ(key.m_aWords[0], 0x01234567u);
  EXPECT_EQ(key.m_aWords[3], 0x76543210u);
  // No block at all, one padded block, an exact block that must get no padding, and 1001 bytes,
  // which become 126 blocks (1008 bytes, 7 of them padding).
  for (size_t nSize : { size_t { 0 }, size_t { 5 }, size_t { 8 }, size_t { 1001 } }) {
    SCOPED_TRACE(nSize);
    std::string payload = Test_n::RandomBytes(nSize, static_cast<uint32_t>(nSize));
    Bytes_t wrapped;
    ASSERT_TRUE(WrapRDBH(Bytes(payload), payload.size(), key, wrapped));
    ASSERT_EQ(wrapped.size(), RDBH_HeaderSize + (nSize + 7) / 8 * 8);
    EXPECT_EQ(LoadLE32(wrapped.data()), RDBH_Tag);
    EXPECT_EQ(LoadLE32(wrapped.data() + 4), RDBH_Version);
    EXPECT_EQ(LoadLE32(wrapped.data() + 8) & 0xF, RDBH_EncryptionTea);
    EXPECT_EQ(LoadLE32(wrapped.data() + 12), nSize);
    std::string plain;
    // Each block is deciphered on its own with the same key, without chaining. TeaDecipher works
    // on two words in place, so they are loaded and stored little-endian to match on any host.
    for (size_t nOffset = RDBH_HeaderSize; nOffset < wrapped.size(); nOffset += 8) {
      uint32_t aBlock[2] = { LoadLE32(wrapped.data() + nOffset), LoadLE32(wrapped.data() + nOffset + 4) };
      TeaDecipher(aBlock, key.m_aWords);
      uint8_t aBytes[8];
      StoreLE32(aBytes, aBlock[0]);
      StoreLE32(aBytes + 4, aBlock[1]);
      plain.append(reinterpret_cast<const char*>(aBytes), 8);
    }
    // The padding is cut off before the comparison; a reader finds the payload's end by the size
    // in the header.
    EXPECT_EQ(plain.substr(0, nSize), payload);
  }
  Bytes_t wrapped;
  EXPECT_FALSE(WrapRDBH(Bytes("abc"), 3, ResourceKey_t {}, wrapped)) << "a null key decrypts nothing";
}

TEST(Packing, KeyTextMustBe32HexDigitsAndNotZero) {
  // The wrong lengths are off by a single digit and the 'g' stands in the last place, so the
  // parser must look at the whole text to refuse them.
  const struct {
    const char* pzText;
    bool bValid;
  } kCases[] = { { "0123456789abcdef0123456789abcdef", true },  { "0123456789ABCDEF0123456789ABCDEF", true },
                 { "0123456789abcdef0123456789abcde", false },  { "0123456789abcdef0123456789abcdef0", false },
                 { "0123456789abcdef0123456789abcdeg", false }, { "00000000000000000000000000000000", false } };
  for (const auto& test : kCases) {
    SCOPED_TRACE(test.pzText);
    ResourceKey_t key;
    EXPECT_EQ(ParseResourceKey(test.pzText, key), test.bValid);
  }
}

TEST(ResourcePatch, DecodesInMemoryAndWithTheXdelta3Program) {
  std::string before = TextLike(200000) + Test_n::RandomBytes(50000, 7);
  // 100 old bytes give way to 27 new ones, so everything behind them moves by 73 and the patch has
  // to copy from shifted offsets.
  std::string after = before.substr(0, 90000) + "an inserted run of new text" + before.substr(90100);
  after[150000] ^= 0x5A;
  Bytes_t patch;
  // The limit is three quarters of the new size: 249927 / 4 * 3 = 187443 bytes in integer
  // arithmetic.
  ASSERT_EQ(EncodeResourcePatch(Bytes(before), before.size(), Bytes(after), after.size(), after.size() / 4 * 3, patch),
            PatchResult_e::Made);
  // Far below the limit on purpose: the random tail alone is 50000 bytes, so a patch this small
  // must copy it from the old content.
  EXPECT_LT(patch.size(), 2000u);
  std::string_view patchView(reinterpret_cast<const char*>(patch.data()), patch.size());
  IOBuffer result;
  ASSERT_TRUE(DecodeVCDIFF(before, patchView, result));
  EXPECT_EQ(result.View(), after);

  ASSERT_TRUE(Test_n::HaveProgram("xdelta3"));
  Test_n::TempFolder_c folder;
  Test_n::WriteFile(folder / "old", before);
  Test_n::WriteFile(folder / "patch", std::string(patch.begin(), patch.end()));
  int nExit = -1;
  Test_n::RunCommand("xdelta3 -d -f -s " + folder / "old" + " " + folder / "patch" + " " + folder / "new", {}, &nExit);
  EXPECT_EQ(nExit, 0);
  EXPECT_EQ(Test_n::ReadFile(folder / "new"), after);
}

TEST(ResourcePatch, UnrelatedContentIsNotWorthAPatch) {
  // Two random strings share nothing worth copying, so a patch needs about 40000 bytes where 30000
  // are allowed.
  std::string before = Test_n::RandomBytes(40000, 1), after = Test_n::RandomBytes(40000, 2);
  Bytes_t patch;
  EXPECT_EQ(EncodeResourcePatch(Bytes(before), before.size(), Bytes(after), after.size(), after.size() / 4 * 3, patch),
            PatchResult_e::NotSmaller);
  // The size of 0 is refused before the old pointer is used, so null may be passed here.
  EXPECT_EQ(EncodeResourcePatch(nullptr, 0, Bytes(after), after.size(), after.size(), patch), PatchResult_e::NotSmaller)
      << "an empty old resource has no patch";
}

}  // namespace
