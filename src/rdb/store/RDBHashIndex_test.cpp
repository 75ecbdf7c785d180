/*
 * Builds hash indexes, hash index diffs and diff indexes byte by byte in memory and checks what
 * the readers, the merge, the writer and the lookups make of them. Almost every hash index test
 * starts from the same three entries: HashIndexBytes serialises them for a chosen version, Parse
 * loads them, and a test may then run Merge with the output of DiffBytes. Expected offsets, counts
 * and keys are written out as numbers in the tests, so a change to the shared entries or to either
 * byte builder must be carried through to them. Tests that need a real file use a temporary
 * folder.
 */
#include "rdb/store/RDBHashIndex.h"

#include <gtest/gtest.h>

#include <optional>

#include "core/IOBuffer.h"
#include "platform/File.h"
#include "rdb/store/RDBTestSupport.h"
#include "support/TestSupport.h"

using namespace RDBTest_n;

namespace {

// Input for the byte builders, kept apart from HashEntry so that the expected values do not come
// from the code under test. Flags are 8 bits wide because the files store one byte. There is no
// second size or MD5: the builders derive or fix those.
struct Entry_s {
  uint32_t m_nType;
  uint32_t m_nInstance;
  uint32_t m_nSize;
  uint8_t m_nFlags;
  uint16_t m_nLanguage;
};

// The hash depends only on the low byte of the instance, so a test can name the expected MD5 from
// the key alone: entry (9, 3) has FilledHash(3).
MD5Hash_t EntryHash(const Entry_s& entry) { return FilledHash(static_cast<uint8_t>(entry.m_nInstance)); }

// Strictly ascending by (type, instance), giving two groups: type 5 with two entries and type 9
// with one. The language is stored low byte first, so 0x6564 is the bytes 0x64 'd' and 0x65 'e'.
const std::vector<Entry_s> kEntries = {
  { 5, 1, 100, 0x01, 0x6564 },  // "de"
  { 5, 7, 200, 0x10, 0 },
  { 9, 3, 300, 0x20, 0x6E65 },  // "en"
};

// A hash index in the file format: groups of consecutive entries of one type, packs from
// version 3, bundles from version 6.
std::string HashIndexBytes(uint32_t nVersion, const std::vector<Entry_s>& entries,
                           std::optional<uint32_t> entryCount = {}) {
  // A new group starts whenever the type differs from the previous entry's, so entries are never
  // reordered here. Unsorted input therefore reaches the parser unsorted, and a type that comes
  // back later gets a second group.
  std::vector<std::pair<uint32_t, std::vector<Entry_s>>> groups;
  for (const Entry_s& entry : entries) {
    if (groups.empty() || groups.back().first != entry.m_nType) groups.push_back({ entry.m_nType, {} });
    groups.back().second.push_back(entry);
  }
  Bytes_c bytes;
  // The entry count can be overridden to disagree with the entries that follow; the group count is
  // always the true one.
  bytes.Raw("RDHI")
      .U32(nVersion)
      .U32(entryCount.value_or(static_cast<uint32_t>(entries.size())))
      .U32(static_cast<uint32_t>(groups.size()));
  for (const auto& [nType, members] : groups) {
    bytes.U32(nType).U32(static_cast<uint32_t>(members.size()));
    for (const Entry_s& entry : members) {
      // The second size is written as size + 1, so a reader that mixed up the two fields would
      // fail the comparison (300 and 301 for entry (9, 3)).
      bytes.U32(entry.m_nInstance).U32(entry.m_nSize).U32(entry.m_nSize + 1).Hash(EntryHash(entry)).U8(entry.m_nFlags);
      if (nVersion >= 5) bytes.U16(entry.m_nLanguage);
    }
  }
  // One pack of type 5 holding instances 1 and 7. The 4096 is the pack size, a field that exists
  // only from version 4; without it the pack header is 24 bytes instead of 28.
  if (nVersion >= 3) {
    bytes.U32(1).U32(5);
    if (nVersion >= 4) bytes.U32(4096);
    bytes.Hash(FilledHash(0xAA)).U32(2).U32(1).U32(7);
  }
  // One required bundle named "Core" with the members (5, 1) and (9, 3). Its last member ends the
  // file, so cutting even one byte damages a field the parser reads.
  if (nVersion >= 6) bytes.U32(1).U32(4).Raw("Core").U8(1).U32(2).U32(5).U32(1).U32(9).U32(3);
  return bytes.Str();
}

bool Parse(RDBHashIndex& index, const std::string& bytes) {
  IOBuffer reader(bytes.data(), bytes.size());
  return ParseHashIndex(index, reader);
}

// Removals come first, then the changed entries, as MergeHashIndexDiff reads them. The third word
// is read and dropped by the merge, so its value has no effect. Changed entries get second size 0
// and carry no language, since the diff format has no field for it.
std::string DiffBytes(const std::vector<std::pair<uint32_t, uint32_t>>& removed, const std::vector<Entry_s>& changed) {
  Bytes_c bytes;
  bytes.Raw("RDDF").U32(2).U32(0xDEADBEEF).U32(static_cast<uint32_t>(removed.size()));
  for (const auto& [nType, nInstance] : removed) bytes.U32(nType).U32(nInstance);
  bytes.U32(static_cast<uint32_t>(changed.size()));
  for (const Entry_s& entry : changed) {  // one group per entry: groups need not be merged
    bytes.U32(entry.m_nType)
        .U32(1)
        .U32(entry.m_nInstance)
        .U32(entry.m_nSize)
        .U32(0)
        .Hash(EntryHash(entry))
        .U8(entry.m_nFlags);
  }
  return bytes.Str();
}

bool Merge(RDBHashIndex& index, const std::string& bytes) {
  IOBuffer reader(bytes.data(), bytes.size());
  return MergeHashIndexDiff(index, reader);
}

// Returns the keys in table order without sorting them, so comparing the result also checks the
// order the binary search depends on.
std::vector<std::pair<uint32_t, uint32_t>> Keys(const RDBHashIndex& index) {
  std::vector<std::pair<uint32_t, uint32_t>> keys;
  for (const HashEntry& entry : index.m_Entries) keys.emplace_back(entry.m_nType, entry.m_nInstance);
  return keys;
}

}  // namespace

TEST(RDBHashIndex, EveryVersionReadsTheSectionsItHas) {
  for (uint32_t nVersion = 2; nVersion <= 6; ++nVersion) {
    SCOPED_TRACE(nVersion);
    RDBHashIndex index;
    ASSERT_TRUE(Parse(index, HashIndexBytes(nVersion, kEntries)));
    ASSERT_EQ(index.GetNoOfEntries(), 3u);
    const HashEntry* pEntry = FindHashEntry(index, 9, 3);
    ASSERT_NE(pEntry, nullptr);
    EXPECT_EQ(pEntry->m_nSize, 300u);
    EXPECT_EQ(pEntry->m_nSecondSize, 301u);
    EXPECT_EQ(pEntry->m_nFlags, 0x20u);
    EXPECT_EQ(pEntry->m_Hash, FilledHash(3));
    EXPECT_EQ(pEntry->m_nLanguage, nVersion >= 5 ? 0x6E65 : 0);
    EXPECT_EQ(index.m_Packs.size(), nVersion >= 3 ? 1u : 0u);
    if (nVersion >= 3) {
      EXPECT_EQ(index.m_Packs[0].m_nType, 5u);
      EXPECT_EQ(index.m_Packs[0].m_nPackSize, nVersion >= 4 ? 4096u : 0u);
      EXPECT_EQ(index.m_Packs[0].m_Instances, (std::vector<uint32_t> { 1, 7 }));
    }
    ASSERT_EQ(index.m_Bundles.size(), nVersion >= 6 ? 1u : 0u);
    if (nVersion >= 6) {
      EXPECT_EQ(index.m_Bundles[0].m_Name, "Core");
      EXPECT_TRUE(index.m_Bundles[0].m_bRequired);
      ASSERT_EQ(index.m_Bundles[0].m_Members.size(), 2u);
      EXPECT_EQ(index.m_Bundles[0].m_Members[1], ResourceID_t(9, 3));
    }
    // The two misses take different paths: (9, 4) lies behind the last entry, so the search ends
    // at the end of the table, while (4, 1) stops at (5, 1) and fails the key comparison.
    EXPECT_EQ(FindHashEntry(index, 9, 4), nullptr);
    EXPECT_EQ(FindHashEntry(index, 4, 1), nullptr);
  }
}

TEST(RDBHashIndex, BadHeadersAreRejectedWithTheirMessage) {
  struct Case_s {
    const char* pzName;
    std::string bytes;
    const char* pzMessage;
  };
  std::string v6 = HashIndexBytes(6, kEntries);
  // Overwrites one little-endian word in a copy of the valid file. Offset 8 is the entry count, 12
  // the type count and 20 the instance count of the first group, whose type is at 16. For example,
  // 10000 (0x2710) at offset 12 becomes the bytes 10 27 00 00.
  auto withU32 = [&](size_t nOffset, uint32_t nValue) {
    std::string bytes = v6;
    for (int n = 0; n < 4; ++n) bytes[nOffset + n] = static_cast<char>(nValue >> (8 * n));
    return bytes;
  };
  // The last two cases sit on either side of the instance limit. 1000000 exceeds it and is
  // reported with the count; 999999 is allowed, but that many 31-byte entries do not fit in the
  // remaining bytes, so the failure is reported by the check after the group loop.
  const Case_s cases[] = {
    { "version 1", HashIndexBytes(1, kEntries), "RDBHashIndex has unknown version 1, only supports: 2-6" },
    { "version 7", HashIndexBytes(7, kEntries), "RDBHashIndex has unknown version 7, only supports: 2-6" },
    { "magic", "XDHI" + v6.substr(4), "RDBHashIndex has unknown magic (49484458)" },
    { "empty", "", "RDBHashIndex has unknown magic (00000000)" },
    { "entry count over limit", withU32(8, 10000000),
      "failed to read RDBHashIndex (failed:0, nEntryCount=10000000, nTypeCount=2)" },
    { "type count over limit", withU32(12, 10000),
      "failed to read RDBHashIndex (failed:0, nEntryCount=3, nTypeCount=10000)" },
    { "header cut", v6.substr(0, 14), "failed to read RDBHashIndex (failed:1, nEntryCount=3, nTypeCount=0)" },
    { "instance count over limit", withU32(20, 1000000),
      "failed to read RDBHashIndex (failed:0, nInstanceCount=1000000)" },
    { "instance count beyond the file", withU32(20, 999999), "failed to read RDBHashIndex (types/instances)" },
  };
  for (const Case_s& c : cases) {
    SCOPED_TRACE(c.pzName);
    LogCapture_c log;
    RDBHashIndex index;
    // Starts with two stale entries, so the empty table below shows that the parser clears old
    // contents even when it stops at the tag.
    index.m_Entries.resize(2);
    EXPECT_FALSE(Parse(index, c.bytes));
    EXPECT_TRUE(index.m_Entries.empty());
    EXPECT_TRUE(index.m_Packs.empty());
    EXPECT_TRUE(log.Contains(c.pzMessage)) << log.All();
  }
}

TEST(RDBHashIndex, EveryTruncationOfAFileFailsAndLeavesTheTablesEmpty) {
  std::string v6 = HashIndexBytes(6, kEntries);
  for (size_t nLength = 0; nLength < v6.size(); ++nLength) {
    SCOPED_TRACE(nLength);
    RDBHashIndex index;
    EXPECT_FALSE(Parse(index, v6.substr(0, nLength)));
    EXPECT_TRUE(index.m_Entries.empty());
    EXPECT_TRUE(index.m_Packs.empty());
    EXPECT_TRUE(index.m_Bundles.empty());
  }
}

TEST(RDBHashIndex, PackCountOverTheLimitIsRejected) {
  std::string v4 = HashIndexBytes(4, kEntries);
  // Offset of the pack count in a version 4 file: 16 header bytes, two group headers of 8 and
  // three entries of 29 (no language before version 5), which makes 119.
  size_t nPackCount = 16 + 2 * 8 + 3 * 29;
  Bytes_c bytes;
  bytes.Raw(v4.substr(0, nPackCount)).U32(1000000).Raw(v4.substr(nPackCount + 4));
  LogCapture_c log;
  RDBHashIndex index;
  EXPECT_FALSE(Parse(index, bytes.Str()));
  EXPECT_TRUE(index.m_Entries.empty());
  EXPECT_TRUE(log.Contains("failed to read RDBHashIndex (failed:0, nPackCount=1000000)")) << log.All();
}

TEST(RDBHashIndex, EntryCountLargerThanTheFileKeepsOnlyRealEntriesSoLookupsWork) {
  // Padding the table with (0, 0) slots would put them after the real entries and break the
  // binary search; the table holds what the file has.
  RDBHashIndex index;
  // Announces 5 entries but holds 3. The loop follows the group count, so it stops after the two
  // real groups, and the shortfall leads to a warning rather than a failure.
  ASSERT_TRUE(Parse(index, HashIndexBytes(2, kEntries, 5)));
  EXPECT_EQ(index.GetNoOfEntries(), 3u);
  for (const Entry_s& entry : kEntries) EXPECT_NE(FindHashEntry(index, entry.m_nType, entry.m_nInstance), nullptr);
}

TEST(RDBHashIndex, EntryCountSmallerThanTheFileIsRejectedWithoutMessage) {
  LogCapture_c log;
  RDBHashIndex index;
  // Announces 2 entries. The first group fills them, and the second would make 3, so the parser
  // clears the tables and returns false without printing.
  EXPECT_FALSE(Parse(index, HashIndexBytes(2, kEntries, 2)));
  EXPECT_TRUE(index.m_Entries.empty());
  EXPECT_FALSE(log.Contains("RDBHashIndex")) << log.All();
}

TEST(RDBHashIndex, EntriesOutOfOrderAreSortedSoLookupsWork) {
  // Gives the order (9, 3), (5, 7), (5, 1), which is wrong both between the groups and inside the
  // second one.
  std::vector<Entry_s> shuffled = { kEntries[2], kEntries[1], kEntries[0] };
  RDBHashIndex index;
  ASSERT_TRUE(Parse(index, HashIndexBytes(5, shuffled)));
  EXPECT_EQ(Keys(index), (std::vector<std::pair<uint32_t, uint32_t>> { { 5, 1 }, { 5, 7 }, { 9, 3 } }));
  EXPECT_NE(FindHashEntry(index, 5, 1), nullptr);
}

TEST(RDBHashIndex, ReadHashIndexFileTakesTheFileMD5AsRootHash) {
  Test_n::TempFolder_c folder;
  // The parser stops after the bundles and ignores the filler, but the root hash must cover it.
  // The file has 200198 bytes: three full blocks and a shorter fourth one that ends the hashing
  // loop.
  std::string bytes = HashIndexBytes(6, kEntries) + std::string(200000, 'x');  // more than one 64 KiB block
  Test_n::WriteFile(folder / "RDBHashIndex.bin", bytes);
  RDBHashIndex index;
  ASSERT_TRUE(ReadHashIndexFile(index, folder / "RDBHashIndex.bin"));
  EXPECT_EQ(index.m_RootHash, HashOf(bytes));
  EXPECT_EQ(index.GetNoOfEntries(), 3u);
  EXPECT_FALSE(ReadHashIndexFile(index, folder / "missing.bin"));
}

TEST(RDBHashIndex, DiffThatRemovesAndReaddsAnEntryKeepsItWithTheGroupValues) {
  RDBHashIndex index;
  ASSERT_TRUE(Parse(index, HashIndexBytes(5, kEntries)));
  // Both entries are first marked as removed. The change for (5, 7) then replaces its flags and so
  // clears the mark, while (9, 3) keeps the mark and is erased.
  ASSERT_TRUE(Merge(index, DiffBytes({ { 5, 7 }, { 9, 3 } }, { { 5, 7, 777, 0x01, 0 } })));
  EXPECT_EQ(Keys(index), (std::vector<std::pair<uint32_t, uint32_t>> { { 5, 1 }, { 5, 7 } }));
  const HashEntry* pEntry = FindHashEntry(index, 5, 7);
  ASSERT_NE(pEntry, nullptr);
  EXPECT_EQ(pEntry->m_nSize, 777u);
  EXPECT_EQ(pEntry->m_nSecondSize, 0u);
  EXPECT_EQ(pEntry->m_Hash, FilledHash(7));
  EXPECT_EQ(pEntry->m_nFlags, 0x01u | HASHENTRYFLAG_FromDiff);
  EXPECT_EQ(FindHashEntry(index, 5, 1)->m_nFlags, 0x01u) << "untouched entries keep their flags";
}

TEST(RDBHashIndex, DiffInsertsNewEntriesAtTheirSortedPositions) {
  RDBHashIndex index;
  ASSERT_TRUE(Parse(index, HashIndexBytes(2, kEntries)));
  // Removing (8, 8), which the index does not have, is ignored. The additions are deliberately
  // unsorted, and (5, 3) is listed twice: the stable sort keeps the listing order of equal keys,
  // so size 4 replaces size 3.
  ASSERT_TRUE(
      Merge(index, DiffBytes({ { 5, 1 }, { 8, 8 } },
                             { { 10, 1, 1, 0, 0 }, { 5, 3, 3, 0, 0 }, { 1, 9, 9, 0, 0 }, { 5, 3, 4, 0x20, 0 } })));
  EXPECT_EQ(Keys(index),
            (std::vector<std::pair<uint32_t, uint32_t>> { { 1, 9 }, { 5, 3 }, { 5, 7 }, { 9, 3 }, { 10, 1 } }));
  EXPECT_EQ(FindHashEntry(index, 5, 3)->m_nSize, 4u) << "a resource listed twice keeps its last values";
  EXPECT_EQ(FindHashEntry(index, 5, 3)->m_nFlags, 0x20u | HASHENTRYFLAG_FromDiff);
  EXPECT_EQ(FindHashEntry(index, 1, 9)->m_nFlags, HASHENTRYFLAG_FromDiff);
}

TEST(RDBHashIndex, DiffDropsPacksWhoseMembersItRemovesOrChangesAndKeepsTheBundleLists) {
  // The index's one pack is of type 5 with instances 1 and 7.
  struct Case_s {
    const char* pzName;
    std::vector<std::pair<uint32_t, uint32_t>> removed;
    std::vector<Entry_s> changed;
    bool bPackKept;
  } cases[] = {
    { "other type changed", {}, { { 9, 3, 1, 0, 0 } }, true },
    { "new instance of the type", {}, { { 5, 3, 1, 0, 0 } }, true },
    { "member changed", {}, { { 5, 7, 1, 0, 0 } }, false },
    { "member removed", { { 5, 1 } }, {}, false },
  };
  for (const Case_s& c : cases) {
    SCOPED_TRACE(c.pzName);
    RDBHashIndex index;
    ASSERT_TRUE(Parse(index, HashIndexBytes(6, kEntries)));
    ASSERT_EQ(index.m_Packs.size(), 1u);
    ASSERT_EQ(index.m_Bundles.size(), 1u);
    ASSERT_TRUE(Merge(index, DiffBytes(c.removed, c.changed)));
    EXPECT_EQ(index.m_Packs.size(), c.bPackKept ? 1u : 0u);
    EXPECT_EQ(index.m_Bundles.size(), 1u) << "the player's bundle choice must hold through a diff";
  }
}

TEST(RDBHashIndex, BadOrTruncatedDiffLeavesTheIndexUnchanged) {
  std::string diff = DiffBytes({ { 5, 1 } }, { { 7, 7, 7, 0, 0 } });
  std::string badTag = diff;
  badTag[0] = 'X';
  std::string badVersion = diff;
  // The version starts at byte 4, low byte first, so this turns version 2 into 3.
  badVersion[4] = 3;
  struct Case_s {
    const char* pzName;
    std::string bytes;
  };
  std::vector<Case_s> cases = { { "tag", badTag }, { "version", badVersion } };
  // Tag, version and the ignored word take 12 bytes, so the shortest cut ends just before the
  // removal count and the longest lacks only the final flags byte.
  for (size_t nLength = 12; nLength < diff.size(); ++nLength) cases.push_back({ "truncated", diff.substr(0, nLength) });
  for (const Case_s& c : cases) {
    SCOPED_TRACE(std::string(c.pzName) + " " + std::to_string(c.bytes.size()));
    RDBHashIndex index;
    ASSERT_TRUE(Parse(index, HashIndexBytes(2, kEntries)));
    EXPECT_FALSE(Merge(index, c.bytes));
    EXPECT_EQ(index.GetNoOfEntries(), 3u);
    // Entry (5, 1) is the one the diff removes, so unchanged flags show that not even the
    // in-memory removal mark was set before the failure.
    EXPECT_EQ(FindHashEntry(index, 5, 1)->m_nFlags, 0x01u);
  }
}

TEST(RDBHashIndex, WrittenIndexReadsBackAsVersion2WithoutDiffMarks) {
  Test_n::TempFolder_c folder;
  RDBHashIndex index;
  ASSERT_TRUE(Parse(index, HashIndexBytes(6, kEntries)));
  // The new entry has flags 0x19 in memory, 0x11 plus the diff mark 0x08, and must come back from
  // the file as 0x11.
  ASSERT_TRUE(Merge(index, DiffBytes({}, { { 6, 2, 22, 0x11, 0 } })));
  Test_n::WriteFile(folder / "RDBHashIndex.bin", "old");
  ASSERT_TRUE(WriteHashIndexFile(folder / "RDBHashIndex.bin", index));
  EXPECT_FALSE(Test_n::Exists(folder / "RDBHashIndex.bin.tmp"));

  RDBHashIndex reread;
  ASSERT_TRUE(ReadHashIndexFile(reread, folder / "RDBHashIndex.bin"));
  // The explicit length is needed because the expected version bytes contain zeros, which would
  // otherwise end the literal early.
  EXPECT_EQ(Test_n::ReadFile(folder / "RDBHashIndex.bin").substr(4, 4), std::string("\2\0\0\0", 4));
  ASSERT_EQ(Keys(reread), Keys(index));
  for (size_t n = 0; n < index.m_Entries.size(); ++n) {
    const HashEntry& a = index.m_Entries[n];
    const HashEntry& b = reread.m_Entries[n];
    EXPECT_EQ(b.m_nFlags, a.m_nFlags & ~HASHENTRYFLAG_FromDiff);
    EXPECT_EQ(b.m_nSize, a.m_nSize);
    EXPECT_EQ(b.m_nSecondSize, a.m_nSecondSize);
    EXPECT_EQ(b.m_Hash, a.m_Hash);
    // The languages of (5, 1) and (9, 3) are lost on purpose: version 2 entries have no field for
    // them.
    EXPECT_EQ(b.m_nLanguage, 0);
  }
  EXPECT_TRUE(reread.m_Packs.empty());
  EXPECT_TRUE(reread.m_Bundles.empty());
}

TEST(RDBHashIndex, DiffIndexCountLimitAndMessages) {
  Test_n::TempFolder_c folder;
  struct Case_s {
    const char* pzName;
    std::string header;
    uint64_t nFileSize;  // extended with zeros (sparse) to this size
    bool bOk;
    const char* pzMessage;
  };
  // The largest count below the limit of 5242880. Both large cases give the file its full length,
  // so the second can be rejected only for its count, not as truncated.
  const uint64_t nLargest = 5242879;
  const Case_s cases[] = {
    { "count 5,242,879", Bytes_c().Raw("DIFX").U32(1).U32(5242879).Str(), 12 + nLargest * 36, true, nullptr },
    { "count 5,242,880", Bytes_c().Raw("DIFX").U32(1).U32(5242880).Str(), 12 + 5242880ull * 36, false,
      " has invalid entry count 5242880\n" },
    { "magic", Bytes_c().Raw("DIFY").U32(1).U32(0).Str(), 12, false, " has unknown magic 59464944\n" },
    { "version", Bytes_c().Raw("DIFX").U32(2).U32(0).Str(), 12, false, " has unknown version 2\n" },
    { "short", Bytes_c().Raw("DIFX").U32(1).U32(3).Str(), 12 + 2 * 36, false, " is truncated" },
  };
  for (const Case_s& c : cases) {
    SCOPED_TRACE(c.pzName);
    std::string path = folder / "RDBDiffIndex.bin";
    Test_n::WriteFile(path, c.header);
    {
      // The inner scope ends this file object's lifetime before ReadDiffIndexFile opens the same
      // path.
      Platform_n::File_c file;
      ASSERT_TRUE(file.Open(path, Platform_n::FILEOPEN_Write));
      ASSERT_TRUE(file.SetSize(c.nFileSize));
    }
    LogCapture_c log;
    RDBHashIndex index;
    // This earlier patch tells the two outcomes apart: a successful read merges with it, a failed
    // one empties the map.
    index.m_Patches.push_back({ FilledHash(1), FilledHash(2), 3 });
    EXPECT_EQ(ReadDiffIndexFile(index, path), c.bOk);
    if (c.bOk) {
      // All entries are zero: one key, first one wins, beside the existing one.
      EXPECT_EQ(index.m_Patches.size(), 2u);
      ASSERT_NE(FindPatchSize(index, MD5Hash_t {}, MD5Hash_t {}), nullptr);
      EXPECT_EQ(*FindPatchSize(index, FilledHash(1), FilledHash(2)), 3u);
    } else {
      EXPECT_TRUE(index.m_Patches.empty());
      EXPECT_TRUE(log.Contains("patch index " + path + c.pzMessage)) << log.All();
    }
  }
}

TEST(RDBHashIndex, DiffIndexFirstOfEqualKeysWinsAndLookupsNeedBothHashes) {
  Test_n::TempFolder_c folder;
  Bytes_c bytes;
  bytes.Raw("DIFX").U32(1).U32(4);
  // The largest key comes first, so the file is out of order and must be sorted before the binary
  // search can work. The repeated (1, 2) key follows its twin directly and is skipped while
  // reading, which keeps 12 and drops 99.
  bytes.Hash(FilledHash(9)).Hash(FilledHash(1)).U32(91);
  bytes.Hash(FilledHash(1)).Hash(FilledHash(2)).U32(12);
  bytes.Hash(FilledHash(1)).Hash(FilledHash(2)).U32(99);
  bytes.Hash(FilledHash(1)).Hash(FilledHash(3)).U32(13);
  Test_n::WriteFile(folder / "d.bin", bytes.Str());
  RDBHashIndex index;
  ASSERT_TRUE(ReadDiffIndexFile(index, folder / "d.bin"));
  EXPECT_EQ(index.m_Patches.size(), 3u);
  EXPECT_EQ(*FindPatchSize(index, FilledHash(1), FilledHash(2)), 12u);
  EXPECT_EQ(*FindPatchSize(index, FilledHash(9), FilledHash(1)), 91u);
  // The old hash 2 falls between 1 and 9, so the search stops at the entry for (9, 1), and only
  // the comparison of both hashes turns that into nullptr.
  EXPECT_EQ(FindPatchSize(index, FilledHash(2), FilledHash(1)), nullptr);
  EXPECT_FALSE(ReadDiffIndexFile(index, folder / "missing.bin"));
}

TEST(RDBHashIndex, HexTextNeedsExactly32Digits) {
  const std::string lower = "00112233445566778899aabbccddeeff";
  MD5Hash_t hash;
  ASSERT_TRUE(HexToHash(lower, hash));
  EXPECT_EQ(HashToHex(hash), lower);
  MD5Hash_t upper;
  ASSERT_TRUE(HexToHash("00112233445566778899AABBCCDDEEFF", upper));
  EXPECT_EQ(upper, hash);
  // Tries 31 and 33 digits; a rejected text must leave the caller's hash as it was.
  for (const std::string& text : { lower.substr(1), lower + "0" }) {
    SCOPED_TRACE(text.size());
    MD5Hash_t untouched = FilledHash(7);
    EXPECT_FALSE(HexToHash(text, untouched));
    EXPECT_EQ(untouched, FilledHash(7));
  }
}
