/*
 * Builds packs byte by byte in memory and runs ReadResourcePack on them, with no planner, source
 * or network involved. One test reads a sound pack in all three versions and checks the fields,
 * the data and that the views lie inside the body. The other feeds damaged bodies through a table
 * and checks that the result is false, the pack is empty and the log names the cause.
 */
#include "rdb/update/ResourcePack.h"

#include <gtest/gtest.h>

#include "rdb/update/UpdateTestSupport.h"

using namespace RDBTest_n;
using namespace UpdateTest_n;

namespace {

TEST(ResourcePackTest, AllThreeVersionsReadAsViewsIntoTheBody) {
  // A length of 300 needs both bytes of the 16-bit size. The empty item in the middle checks that
  // the next entry is found directly after a bare entry header.
  const std::vector<PackItem_s> items = { { 5, "first" }, { 9, "" }, { 7, std::string(300, 'x') } };
  for (uint32_t nVersion : { 0u, 1u, 2u }) {
    SCOPED_TRACE(nVersion);
    const std::string body = PackBytes(nVersion, 1010004, items);
    ResourcePack_s pack;
    ASSERT_TRUE(ReadResourcePack(body, "pack", pack));
    EXPECT_EQ(pack.m_nVersion, nVersion);
    EXPECT_EQ(pack.m_nType, 1010004u);
    ASSERT_EQ(pack.m_Resources.size(), items.size());
    for (size_t n = 0; n < items.size(); ++n) {
      EXPECT_EQ(pack.m_Resources[n].m_nInstance, items[n].m_nInstance);
      EXPECT_EQ(pack.m_Resources[n].m_Data, items[n].m_Bytes);
      // No copy: the data lies inside the body.
      if (!items[n].m_Bytes.empty()) {
        EXPECT_GE(pack.m_Resources[n].m_Data.data(), body.data());
        EXPECT_LE(pack.m_Resources[n].m_Data.data() + pack.m_Resources[n].m_Data.size(), body.data() + body.size());
      }
    }
  }
}

TEST(ResourcePackTest, DamagedPacksAreRejectedWithTheirMessage) {
  // This is 16 + (8 + 6) + (8 + 4) = 42 bytes. Without the last byte, 3 are left for the 4 of the
  // second resource, hence "resource 1 of 2" below.
  const std::string good = PackBytes(2, 3, { { 1, "abcdef" }, { 2, "ghij" } });
  std::string badMagic = good;
  // The tag is read little-endian, so the first byte is the lowest: 0x52 becomes 0x58 and the log
  // shows 4b505358.
  badMagic[0] = 'X';
  const std::string huge = Bytes_c().Raw("RSPK").U32(2).U32(3).U32(0xFFFFFFFF).U32(1).U32(4).Raw("abcd").Str();
  // A count of 1 passes the count check, so the size check has to stop this one: 4 bytes are left
  // after the entry header.
  const std::string hugeSize = Bytes_c().Raw("RSPK").U32(2).U32(3).U32(1).U32(1).U32(0xFFFFFFF0).Raw("abcd").Str();
  const std::string shortVersion1 = Bytes_c().Raw("RSPK").U32(1).U32(3).U32(1).U32(1).U16(10).Raw("abc").Str();
  struct Case_s {
    const char* pzName;
    std::string body;
    const char* pzMessage;
  } const cases[] = {
    { "empty body", "", "did not have correct magic header (00000000)" },
    { "wrong magic", badMagic, "did not have correct magic header (4b505358)" },
    { "version 3", Bytes_c().Raw("RSPK").U32(3).U32(3).U32(0).Str(), "has unknown version (3)" },
    { "header cut short", good.substr(0, 10), "is truncated in its header" },
    { "count the body cannot hold", huge, "has an impossible count 4294967295" },
    { "size beyond the body", hugeSize, "is truncated at resource 0 of 1" },
    { "body ends inside a resource", good.substr(0, good.size() - 1), "is truncated at resource 1 of 2" },
    { "version 1 size beyond the body", shortVersion1, "is truncated at resource 0 of 1" },
  };
  ShowAllLogLines_c showAll;
  LogCapture_c log;
  for (const Case_s& c : cases) {
    SCOPED_TRACE(c.pzName);
    log.Clear();
    LogCase(c.pzName);
    ResourcePack_s pack;
    // A leftover entry shows that a failed read also clears what the caller's pack held before.
    pack.m_Resources.push_back({ 1, "stale" });
    EXPECT_FALSE(ReadResourcePack(c.body, "rdb/pack/ab/cd", pack));
    EXPECT_TRUE(pack.m_Resources.empty());
    EXPECT_TRUE(log.Contains(std::string("Resource pack rdb/pack/ab/cd ")) && log.Contains(c.pzMessage)) << log.All();
  }
}

}  // namespace
