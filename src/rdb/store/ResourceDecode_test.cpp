/*
 * Builds stored resources byte by byte and checks what DecodeResource makes of them. Packed and
 * Wrapped produce the two stored forms and can be nested either way round; Decode runs the result
 * through a fresh ResourceBuffer. The failure tests also check the text sent to the log or the
 * assertion handler, because the result code alone does not tell the causes apart. A separate test
 * covers order, equality and text of ResourceID_t.
 */
#include "rdb/store/ResourceDecode.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <sstream>

#include "core/Assert.h"
#include "core/Tea.h"
#include "rdb/store/RDBTestSupport.h"

using namespace RDBTest_n;

namespace {

// Four different words, so a swapped or repeated word shows up in the printed key.
const ResourceKey_t kKey { { 0x01234567, 0x89ABCDEF, 0xFEDCBA98, 0x76543210 } };

std::string Packed(const std::string& plain) {
  // compressBound gives the worst case; compress2 then sets nSize to the length really written,
  // and the string is cut to it.
  uLongf nSize = compressBound(plain.size());
  std::string packed(nSize, '\0');
  EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(packed.data()), &nSize, reinterpret_cast<const Bytef*>(plain.data()),
                      plain.size(), 9),
            Z_OK);
  packed.resize(nSize);
  return Bytes_c().Raw("IOz1").U32(static_cast<uint32_t>(plain.size())).Raw(packed).Str();
}

// An "RDBH" resource: the payload padded to whole TEA blocks and enciphered, with nRealSize
// in the header. extra is appended after the cipher blocks.
std::string Wrapped(const std::string& payload, const ResourceKey_t& key, uint32_t nEncryption = 1,
                    uint32_t nVersion = 1, const std::string& extra = "") {
  std::string padded = payload;
  // Rounds up to whole 8-byte blocks: 61 bytes become 64, and 3 become 8. The header keeps the
  // unpadded size, which lets the decoder drop the zeros again.
  padded.resize((payload.size() + 7) / 8 * 8, '\0');
  Bytes_c cipher;
  for (size_t n = 0; n < padded.size(); n += 8) {
    uint32_t v[2] = { LoadLE32(reinterpret_cast<const uint8_t*>(padded.data() + n)),
                      LoadLE32(reinterpret_cast<const uint8_t*>(padded.data() + n + 4)) };
    TeaEncipher(v, key.m_aWords);
    cipher.U32(v[0]).U32(v[1]);
  }
  std::string body = cipher.Str() + extra;
  return Bytes_c()
      .Raw("RDBH")
      .U32(nVersion)
      .U32(nEncryption)
      .U32(static_cast<uint32_t>(payload.size()))
      .U32(0)
      .Raw(body)
      .Str();
}

struct Decoded_s {
  RDBFetchResult_e m_nResult;
  std::string m_Bytes;
};

Decoded_s Decode(const std::string& stored, const ResourceID_t& id, uint32_t nFlags = 0) {
  ResourceBuffer buffer;
  buffer.Write(stored.data(), stored.size());
  (void)buffer.Seek(0, IOSEEK_Start);
  RDBFetchResult_e nResult = DecodeResource(buffer, id, nFlags);
  // Takes the bytes from the final position on, so a decoder that leaves the position in the wrong
  // place fails the comparison too.
  std::string rest(buffer.View().substr(static_cast<size_t>(buffer.GetPosition())));
  return { nResult, rest };
}

}  // namespace

TEST(ResourceID, OrderAndIdentityIgnoreTheKey) {
  EXPECT_TRUE(ResourceID_t(1, 0xFFFFFFFF) < ResourceID_t(2, 0));
  // Compared as signed numbers, 0x80000000 would be negative and sort before 1.
  EXPECT_TRUE(ResourceID_t(0x80000000, 1) < ResourceID_t(0x80000000, 0x80000000)) << "unsigned";
  EXPECT_FALSE(ResourceID_t(3, 4) < ResourceID_t(3, 4, kKey));
  EXPECT_EQ(ResourceID_t(3, 4), ResourceID_t(3, 4, kKey));
  std::ostringstream text;
  text << ResourceID_t(1030002, 7) << ResourceID_t(3, 4, kKey);
  EXPECT_EQ(text.str(), "[ResourceID 1030002:7][ResourceID 3:4 0123456789abcdeffedcba9876543210]");
}

TEST(ResourceDecode, StoredFormsDecodeToTheirPayload) {
  const std::string payload = "The quick brown fox jumps over the lazy dog, twice: the quick brown fox.";
  const ResourceID_t id(7, 1, kKey);
  struct Case_s {
    const char* pzName;
    std::string stored;
    uint32_t nFlags;
    std::string expected;
  };
  // In the partial block case 61 bytes are padded to 64 and "xyz" makes 67, so the decoder works
  // on 72. Neither word of the last block fits, both read as zero, and the real size 61 cuts their
  // output away. 0x31 passes because 0x31 & 0xF is 1.
  const Case_s cases[] = {
    { "plain", payload, 0, payload },
    { "plain shorter than a tag", "ab", 0, "ab" },
    { "packed", Packed(payload), 0, payload },
    { "packed raw stays packed", Packed(payload), RESMNGRFLAG_Raw, Packed(payload) },
    { "encrypted", Wrapped(payload, kKey), 0, payload },
    { "encrypted packed payload", Wrapped(Packed(payload), kKey), 0, payload },
    { "packed encrypted", Packed(Wrapped(payload, kKey)), 0, payload },
    // The cipher need not be whole blocks: missing words read as zero, the real size cuts.
    { "cipher with a partial last block", Wrapped(payload.substr(0, 61), kKey, 1, 1, "xyz"), 0, payload.substr(0, 61) },
    { "encryption in the low 4 bits only", Wrapped(payload, kKey, 0x31), 0, payload },
  };
  for (const Case_s& c : cases) {
    SCOPED_TRACE(c.pzName);
    Decoded_s decoded = Decode(c.stored, id, c.nFlags);
    EXPECT_EQ(decoded.m_nResult, RDBFETCH_Ok);
    EXPECT_EQ(decoded.m_Bytes, c.expected);
  }
}

TEST(ResourceDecode, UnusableWrappersFailWithTheirMessage) {
  const ResourceID_t id(7, 1, kKey);
  struct Case_s {
    const char* pzName;
    std::string stored;
    const char* pzMessage;
  };
  std::string packed = Packed("payload payload payload");
  // The real size of 100 meets 8 cipher bytes, which give only 8 deciphered ones. The damaged case
  // loses the 4-byte checksum that ends a zlib stream.
  const Case_s cases[] = {
    { "version 2", Wrapped("abc", kKey, 1, 2), "Resources 7:1 has unknown RDBH version 2" },
    { "encryption 0", Wrapped("abc", kKey, 0), "Resources 7:1 has unknown encryption 0" },
    { "real size beyond the data", Bytes_c().Raw("RDBH").U32(1).U32(1).U32(100).U32(0).U64(0).Str(),
      "Failed to decrypt resources 7:1" },
    { "damaged packing", packed.substr(0, packed.size() - 4), "Decompress" },
  };
  for (const Case_s& c : cases) {
    SCOPED_TRACE(c.pzName);
    // A new capture for each case, so a message logged by an earlier one cannot satisfy the check.
    LogCapture_c log;
    EXPECT_EQ(Decode(c.stored, id).m_nResult, RDBFETCH_Failed);
    EXPECT_TRUE(log.Contains(c.pzMessage)) << log.All();
  }
}

TEST(ResourceDecode, FailedBufferIsRefused) {
  LogCapture_c log;
  ResourceBuffer buffer;
  buffer.Write("abc", 3);
  // The buffer is not rewound here: the mark is tested before anything is read.
  buffer.SetFailed(true);
  EXPECT_EQ(DecodeResource(buffer, ResourceID_t(3, 4), 0), RDBFETCH_Failed);
  EXPECT_TRUE(log.Contains("Tried to Decode a failed resource buffer 3:4")) << log.All();
}

TEST(ResourceDecode, EncryptedResourceWithoutKeyGivesAnEmptyBuffer) {
  // Static, so the handler can write to it without a capture.
  static std::string s_Expression;
  AssertHandler_t pOld = SetAssertHandler([](const char* pzExpression, const char*, int, uint32_t, const void*) {
    s_Expression = pzExpression;
    return 1;
  });
  ResetAssertSites();
  Decoded_s decoded = Decode(Wrapped("secret", kKey), ResourceID_t(7, 1));
  SetAssertHandler(pOld);
  EXPECT_EQ(decoded.m_nResult, RDBFETCH_Ok);
  EXPECT_EQ(decoded.m_Bytes, "");
  EXPECT_NE(s_Expression.find("!cID.GetDecryptionKey().IsNull()"), std::string::npos) << s_Expression;
  EXPECT_NE(s_Expression.find("Resource 7:1 does not have a decryption key"), std::string::npos) << s_Expression;
}
