/*
 * Writes data files and hash indexes by hand, runs the rebuild on them, and checks what is left on
 * disk, in the log and in a freshly loaded index. Lists of Rec_s become file images in
 * DataFileBytes and expected MD5s in WriteHashIndex. The files must be written before OpenSource
 * and the rebuild; SavedIndex then loads the result through a second source, so that only what was
 * really saved counts. Expected offsets follow from the layout: 4 magic bytes, then a 16-byte
 * header in front of each resource's data. The last two tests call the space pass and
 * ApplyKeptLocations directly, on tables they fill themselves.
 */
#include "rdb/store/IndexRebuild.h"

#include <gtest/gtest.h>

#include <map>

#include "rdb/store/RDBHashIndex.h"
#include "rdb/store/RDBTestSupport.h"

using namespace RDBTest_n;

namespace {

// One record of a hand-made data file.
struct Rec_s {
  uint32_t m_nType;
  uint32_t m_nInstance;
  std::string m_Bytes;
  int64_t m_nSpace { -1 };  // -1: the size rounded up to 4
  int64_t m_nSize { -1 };   // -1: the size of the bytes (a header may claim another)
};

// Lays the records out one after another behind the magic. The space field decides where the next
// header is: "resource A" has 10 bytes and gets space 12, so the header after it is at 4 + 16 + 12
// = 32. Size and space can be overridden per record to make a header that lies about its data.
std::string DataFileBytes(const std::vector<Rec_s>& records) {
  Bytes_c bytes;
  bytes.Raw("RDB0");
  for (const Rec_s& record : records) {
    const uint32_t nSize =
        record.m_nSize >= 0 ? static_cast<uint32_t>(record.m_nSize) : static_cast<uint32_t>(record.m_Bytes.size());
    const uint32_t nSpace = record.m_nSpace >= 0 ? static_cast<uint32_t>(record.m_nSpace)
                                                 : static_cast<uint32_t>(RoundUp4(record.m_Bytes.size()));
    bytes.U32(record.m_nType).U32(record.m_nInstance).U32(nSize).U32(nSpace).Raw(record.m_Bytes);
    // Signed arithmetic, because a space smaller than the data gives a negative pad, which adds
    // nothing. A pad of 65536 bytes or more is only claimed in the header and not written, so a
    // record can claim a space of 200000000 without an image of that length.
    const int64_t nPad = static_cast<int64_t>(nSpace) - static_cast<int64_t>(record.m_Bytes.size());
    if (nPad > 0 && nPad < 65536) bytes.Zeros(static_cast<size_t>(nPad));
  }
  return bytes.Str();
}

class IndexRebuildTest : public ::testing::Test {
 protected:
  std::string Folder() const { return m_Folder.Path() + "/RDB/"; }
  // Data file names have at least two digits: 5 gives "05.rdbdata".
  std::string DataFile(uint32_t n) const { return Folder() + (n < 10 ? "0" : "") + std::to_string(n) + ".rdbdata"; }
  void WriteData(uint32_t n, const std::vector<Rec_s>& records) {
    Test_n::WriteFile(DataFile(n), DataFileBytes(records));
  }
  // The hash index file the rebuild reads: every listed resource with the MD5 of its bytes.
  void WriteHashIndex(const std::vector<Rec_s>& resources) {
    RDBHashIndex index;
    // The entries are written ordered by (type, instance) whatever order the test lists them in;
    // the caller's list is left alone.
    std::vector<Rec_s> sorted = resources;
    std::sort(sorted.begin(), sorted.end(), [](const Rec_s& a, const Rec_s& b) {
      return a.m_nType != b.m_nType ? a.m_nType < b.m_nType : a.m_nInstance < b.m_nInstance;
    });
    for (const Rec_s& resource : sorted) {
      HashEntry entry;
      entry.m_nType = resource.m_nType;
      entry.m_nInstance = resource.m_nInstance;
      entry.m_nSize = static_cast<uint32_t>(resource.m_Bytes.size());
      // The hash is taken from the bytes as given, so the tests list plain, undamaged contents
      // here and put packed or damaged ones only into WriteData.
      entry.m_Hash = HashOf(resource.m_Bytes);
      index.m_Entries.push_back(entry);
    }
    // A failed ASSERT in a helper returns from the helper only; the test itself goes on and fails
    // at its later checks.
    ASSERT_TRUE(Platform_n::CreateFolders(Folder()));
    ASSERT_TRUE(WriteHashIndexFile(Folder() + "RDBHashIndex.bin", index));
  }
  // A source as the patch engine makes it for a validation: data files not opened, header fixing.
  std::unique_ptr<LocalRDBSource_c> OpenSource() {
    auto pSource = std::make_unique<LocalRDBSource_c>(0, Folder());
    (void)pSource->Open(false, true);
    return pSource;
  }
  // What a fresh source reads from "le.idx" after the rebuild.
  std::vector<std::pair<RDBIndex_s, RDBLocation_s>> SavedIndex() {
    auto pSource = std::make_unique<LocalRDBSource_c>(0, Folder());
    std::vector<std::pair<RDBIndex_s, RDBLocation_s>> rows;
    // An index that cannot be loaded gives an empty list, the same as an index without resources.
    if (!pSource->LoadIndex(false)) return rows;
    pSource->WithTables([&](const LocalRDBSource_c::Tables_s& tables) {
      // Index records and locations are parallel vectors: entry n of one belongs to entry n of the
      // other.
      for (size_t n = 0; n < tables.m_Index.size(); ++n) rows.emplace_back(tables.m_Index[n], tables.m_Locations[n]);
    });
    return rows;
  }

  Test_n::TempFolder_c m_Folder;
  ShowAllLogLines_c m_ShowAll;
  LogCapture_c m_Log;
};

TEST_F(IndexRebuildTest, FirstGoodCopyOfEachResourceIsKeptAndTheIndexSaved) {
  const Rec_s a { 1, 1, "resource A" }, b { 1, 2, "resource B" }, d { 1, 4, "resource D" }, e { 1, 5, "resource E" };
  WriteHashIndex({ a, b, d, e });
  // The headers of file 0 are at 4, 32, 60, 100 and 132. Only the first copy of A matches the hash
  // index here: B has the wrong bytes, 1:3 is not listed, and the later copy of 1:1 has other
  // contents.
  WriteData(
      0,
      { a, { 1, 2, "damaged B!" }, { 1, 3, "not in the hash index" }, { 1, 1, "second copy of A" }, { 1, 6, "", 8 } });
  // The A in this file is good too, but file 0 is walked first and its copy wins. The zero header
  // at 60 ends the walk, so E behind it is never found, although its bytes are right.
  WriteData(1, { { 1, 1, "resource A" }, d, { 0, 0, "" }, e });
  auto pSource = OpenSource();
  ASSERT_TRUE(VerifyAndRebuild(*pSource, false, nullptr));

  EXPECT_TRUE(m_Log.Contains("RebuildIndex: starting rebuild"));
  EXPECT_TRUE(m_Log.Contains("RebuildIndex: scanning rdb file " + DataFile(0)));
  EXPECT_TRUE(m_Log.Contains("(1:2) resource does not match hash (" + HashToHex(HashOf("damaged B!")) +
                             " != " + HashToHex(HashOf("resource B")) + ")"))
      << m_Log.All();
  EXPECT_TRUE(m_Log.Contains(DataFile(0) + "@60 (1:3) resource not in HashIndex"));
  EXPECT_TRUE(m_Log.Contains("RebuildIndex: " + DataFile(1) + "@60: failed reading resource header (size=0, space=0)"));
  EXPECT_TRUE(m_Log.Contains("RebuildIndex: " + DataFile(0) + " recovered 1 resources (0.00 MB)"));
  EXPECT_TRUE(m_Log.Contains("RebuildIndex: recovered 2 resources (0.00 MB)"));

  // A and D are left. D's header is at 32 in file 1, so its data is at 48; B and E are in the hash
  // index but have no usable copy and so get no row.
  const auto rows = SavedIndex();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].first, (RDBIndex_s { 1, 1 }));
  EXPECT_EQ(rows[0].second.m_nRDBFile, 0);
  EXPECT_EQ(rows[0].second.m_nOffset, 20u);
  EXPECT_EQ(rows[0].second.m_nSize, a.m_Bytes.size());
  EXPECT_EQ(rows[0].second.m_StoredHash, HashOf(a.m_Bytes));
  EXPECT_EQ(rows[0].second.m_ExpectedHash, HashOf(a.m_Bytes));
  EXPECT_EQ(rows[1].first, (RDBIndex_s { 1, 4 }));
  EXPECT_EQ(rows[1].second.m_nRDBFile, 1);
  EXPECT_EQ(rows[1].second.m_nOffset, 48u);
}

TEST_F(IndexRebuildTest, CopiesOfManyReadWindowsArePackedOrNotAndTheFirstGoodOneWins) {
  // About 30 MiB: hundreds of copies across several read windows, a third of them packed, one
  // larger than a window, and damaged first copies whose good copy comes later (in the same
  // window or another). The copies are hashed on several threads and judged in file order.
  std::vector<Rec_s> plain, stored;
  for (uint32_t n = 1; n <= 400; ++n) {
    // Sizes run from 8000 to 127999 bytes, except for number 200 with 9 MiB, which is the copy
    // larger than a read window.
    const size_t nSize = n == 200 ? (9u << 20) : 8000 + (n * 7919u) % 120000;
    // A quarter of the bytes is random, seeded with n so that the contents differ, and the rest is
    // one repeated letter, which leaves something for the packer to shrink.
    std::string bytes =
        Test_n::RandomBytes(nSize / 4, n) + std::string(nSize - nSize / 4, static_cast<char>('a' + n % 26));
    plain.push_back({ 3, n, bytes });
    // The damaged copy goes in front of the good one, so the rebuild must pass over it and still
    // accept the next copy of the same instance.
    if (n % 7 == 0) stored.push_back({ 3, n, "damaged " + std::to_string(n) });
    stored.push_back({ 3, n, n % 3 == 0 ? PackIOz1(bytes) : bytes });
    // This copy is always unpacked, also where the first one is packed (n = 33, for example).
    // Taking the wrong one therefore shows in the offset and, for those, in the size as well.
    if (n % 11 == 0) stored.push_back({ 3, n, bytes });  // a later second good copy
  }
  // Some damaged copies find their good copy only far behind.
  for (uint32_t n = 401; n <= 420; ++n) {
    plain.push_back({ 3, n, "late " + std::to_string(n) });
    // The insert positions are 10, 20 and so on up to 200, all inside the list built above, while
    // the matching good copies are appended at the very end. That puts many windows between a bad
    // copy and its good one.
    stored.insert(stored.begin() + 10 * (n - 400), { 3, n, "damaged late" });
  }
  for (uint32_t n = 401; n <= 420; ++n) stored.push_back({ 3, n, "late " + std::to_string(n) });
  std::map<uint32_t, size_t> good;  // instance -> index in stored of the copy that must win
  std::vector<uint32_t> offsets;    // data offset of each stored copy
  uint64_t nOffset = 4;
  for (const Rec_s& record : stored) {
    // Repeats the layout of DataFileBytes: the data starts 16 bytes after its header, and the next
    // header follows the data rounded up to 4. The two must change together.
    offsets.push_back(static_cast<uint32_t>(nOffset + 16));
    nOffset += 16 + RoundUp4(record.m_Bytes.size());
  }
  for (size_t k = 0; k < stored.size(); ++k) {
    const uint32_t nInstance = stored[k].m_nInstance;
    // Instances run from 1 without gaps and plain is filled in that order, so instance n is at n -
    // 1.
    const Rec_s& want = plain[nInstance - 1];
    std::string unpacked = stored[k].m_Bytes;
    if (unpacked.rfind("IOz1", 0) == 0) unpacked = want.m_Bytes;  // the packed copies are good ones
    // Only the first match is entered, which is the rule the rebuild is tested against.
    if (good.count(nInstance) == 0 && unpacked == want.m_Bytes) good[nInstance] = k;
  }
  WriteHashIndex(plain);
  WriteData(0, stored);
  auto pSource = OpenSource();
  ASSERT_TRUE(VerifyAndRebuild(*pSource, false, nullptr));

  const auto rows = SavedIndex();
  ASSERT_EQ(rows.size(), plain.size());
  for (const auto& [index, location] : rows) {
    SCOPED_TRACE(index.m_nInstance);
    const size_t k = good.at(index.m_nInstance);
    EXPECT_EQ(location.m_nOffset, offsets[k]);
    // The size is that of the bytes in the file, packed or not, while the hash below is that of
    // the unpacked contents. For a packed copy the two describe different bytes.
    EXPECT_EQ(location.m_nSize, stored[k].m_Bytes.size());
    EXPECT_EQ(location.m_StoredHash, HashOf(plain[index.m_nInstance - 1].m_Bytes));
  }
  EXPECT_TRUE(m_Log.Contains("RebuildIndex: " + DataFile(0) + " recovered 420 resources")) << m_Log.All();
  // The messages come in file order: the first damaged copy before the last one.
  const std::string all = m_Log.All();
  // Instances 7 and 399 are the first and last multiples of 7 up to 400. With hashing spread over
  // threads, their order in the log shows that judging still follows the file.
  const size_t nFirst = all.find("(3:7) resource does not match hash");
  const size_t nLast = all.find("(3:399) resource does not match hash");
  ASSERT_NE(nFirst, std::string::npos);
  ASSERT_NE(nLast, std::string::npos);
  EXPECT_LT(nFirst, nLast);
}

// Record a takes 4 + 16 + 8 = 28 bytes with the magic, so the damage is at 28 in each case but the
// first, where it is at 4 and nothing can be kept. In the 128 MiB case the space is larger than
// the size, so it is the size limit alone that rejects the header; the value is the smallest one
// refused. The good record b behind the damage must not be found.
TEST_F(IndexRebuildTest, DamagedHeadersEndTheWalkOfTheirFile) {
  const Rec_s a { 2, 1, "first" }, b { 2, 2, "second" };
  struct Case_s {
    const char* pzName;
    std::string bytes;
    uint32_t nKept;
    const char* pzMessage;
  } const cases[] = {
    { "type 0 instance 0 first", DataFileBytes({ { 0, 0, "" }, a, b }), 0,
      "@4: failed reading resource header (size=0, space=0)" },
    { "size of 128 MiB", DataFileBytes({ a, { 2, 3, "", 200000000, 134217728 }, b }), 1,
      "@28: failed reading resource header (size=134217728, space=200000000)" },
    { "space below the size", DataFileBytes({ a, { 2, 2, "second", 4 } }), 1,
      "@28: failed reading resource header (size=6, space=4)" },
    { "data beyond the end", DataFileBytes({ a, { 2, 2, std::string(64, 's') } }).substr(0, 28 + 16 + 14), 1,
      "@28 (2:2): failed reading resource (14 != 64)" },
    { "header cut short", DataFileBytes({ a, b }).substr(0, 40), 1, "@28: failed reading resource header" },
  };
  for (const Case_s& c : cases) {
    SCOPED_TRACE(c.pzName);
    m_Log.Clear();
    LogCase(c.pzName);
    Test_n::WriteFile(DataFile(0), c.bytes);
    WriteHashIndex({ a, b, { 2, 2, std::string(64, 's') } });
    {
      // The source is gone before SavedIndex opens another one on the same folder. The index files
      // are removed after each case, since the next case uses the folder again.
      auto pSource = OpenSource();
      ASSERT_TRUE(VerifyAndRebuild(*pSource, false, nullptr));
    }
    EXPECT_EQ(SavedIndex().size(), c.nKept);
    EXPECT_TRUE(m_Log.Contains(c.pzMessage)) << m_Log.All();
    (void)Platform_n::RemoveFile(Folder() + "le.idx");
    (void)Platform_n::RemoveFile(Folder() + "le.idx.previous");
  }
}

TEST_F(IndexRebuildTest, WithoutAHashIndexEveryReadableCopyIsKeptAndNothingCompacted) {
  WriteData(0, { { 3, 1, "anything" }, { 3, 2, PackIOz1("packed text") } });
  // Read as a little-endian number, the letters J U N K (4a 55 4e 4b) give the 4b4e554a of the
  // message. A file with a wrong magic is removed, and the rebuild still succeeds with the other
  // one.
  Test_n::WriteFile(DataFile(1), "JUNKJUNK");
  auto pSource = OpenSource();
  // Compaction is asked for but not done; that is a message and not a failure, so the result is
  // still true and no temporary file is left.
  ASSERT_TRUE(VerifyAndRebuild(*pSource, true, nullptr));
  EXPECT_TRUE(m_Log.Contains("RebuildIndex: can't compact without a HashIndex file"));
  EXPECT_TRUE(m_Log.Contains("RebuildIndex: rdb file " + DataFile(1) + " contains invalid magic 4b4e554a"));
  EXPECT_FALSE(Test_n::Exists(DataFile(1)));
  const auto rows = SavedIndex();
  ASSERT_EQ(rows.size(), 2u);
  // The MD5 of a packed copy is that of its unpacked bytes.
  EXPECT_EQ(rows[1].second.m_ExpectedHash, HashOf("packed text"));
  EXPECT_FALSE(Test_n::Exists(Folder() + "tmp.rdbdata"));
}

TEST_F(IndexRebuildTest, CompactionCopiesGoodCopiesDenselyIntoNewDataFiles) {
  const Rec_s a { 4, 1, std::string(1000, 'a') }, b { 4, 2, "b" }, c { 4, 3, std::string(333, 'c') };
  WriteHashIndex({ a, b, c });
  // The first record claims 4000 bytes for 5, a gap that compaction has to close: a moves from
  // header offset 4020 to 4. The only good copy of b is in file 1.
  WriteData(0, { { 4, 9, "stale", 4000 }, a, { 4, 2, "old b" } });
  WriteData(1, { b, { 4, 1, "second copy" }, c });
  WriteData(5, { { 4, 2, "stale b" } });
  auto pSource = OpenSource();
  ASSERT_TRUE(VerifyAndRebuild(*pSource, true, nullptr));
  // The source is destroyed before the files are looked at.
  pSource.reset();

  // The new output takes the name of data file 0, and the old files 1 and 5 must be gone, although
  // file 1 held good copies: those are in the output now.
  EXPECT_FALSE(Test_n::Exists(DataFile(1)));
  EXPECT_FALSE(Test_n::Exists(DataFile(5)));
  EXPECT_FALSE(Test_n::Exists(Folder() + "tmp.rdbdata"));
  uint64_t nLength = 0;
  ASSERT_TRUE(Platform_n::GetFileSize(DataFile(0), nLength));
  EXPECT_EQ(nLength, RDBDATA_FileCapacity);
  // Densely, in the order found: a, b, c, each header's space fixed to reach the next.
  Platform_n::File_c file;
  ASSERT_TRUE(file.Open(DataFile(0), Platform_n::FILEOPEN_Read));
  // The length covers the magic, the three headers, a's 1000 bytes, b's single byte padded to 4,
  // and c's 333 bytes.
  std::string head(4 + 16 + 1000 + 16 + 4 + 16 + 333, '\0');
  ASSERT_EQ(file.ReadAt(head.data(), head.size(), 0), head.size());
  // The last header has no successor, so its space runs to the end of the file: c's data starts at
  // 1056, which leaves the capacity minus 1056. DataFileBytes does not write so large a pad.
  const std::string expected =
      DataFileBytes({ a, b, { 4, 3, c.m_Bytes, static_cast<int64_t>(RDBDATA_FileCapacity) - 1056 } });
  EXPECT_TRUE(head == expected.substr(0, head.size()));
  const auto rows = SavedIndex();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].second.m_nOffset, 20u);
  EXPECT_EQ(rows[1].second.m_nOffset, 1036u);
  EXPECT_EQ(rows[2].second.m_nOffset, 1056u);
  for (const auto& row : rows) EXPECT_EQ(row.second.m_nRDBFile, 0);
}

// The single copy of 5:1 has the wrong bytes and 5:2 is not in the hash index, so nothing is
// copied. The result must still be a valid data file: the magic, at full capacity length.
TEST_F(IndexRebuildTest, CompactionWithNothingKeptLeavesAnEmptyDataFile) {
  WriteHashIndex({ { 5, 1, "wanted" } });
  WriteData(0, { { 5, 1, "not the wanted bytes" } });
  WriteData(3, { { 5, 2, "unknown" } });
  auto pSource = OpenSource();
  ASSERT_TRUE(VerifyAndRebuild(*pSource, true, nullptr));
  EXPECT_FALSE(Test_n::Exists(DataFile(3)));
  uint64_t nLength = 0;
  ASSERT_TRUE(Platform_n::GetFileSize(DataFile(0), nLength));
  EXPECT_EQ(nLength, RDBDATA_FileCapacity);
  // Reads just the four magic bytes, not the whole file of full capacity.
  EXPECT_EQ(Test_n::RunCommand("head -c 4 '" + DataFile(0) + "'"), "RDB0");
}

TEST_F(IndexRebuildTest, ReporterThatStopsEndsTheRebuildWithTheIndexUnchanged) {
  const Rec_s a { 6, 1, "kept" };
  WriteHashIndex({ a });
  WriteData(0, { a });
  {
    // A first complete rebuild gives the second one an index that it could spoil.
    auto pSource = OpenSource();
    ASSERT_TRUE(VerifyAndRebuild(*pSource, false, nullptr));
  }
  ASSERT_EQ(SavedIndex().size(), 1u);
  auto pSource = OpenSource();
  std::vector<std::pair<uint64_t, uint64_t>> reports;
  EXPECT_FALSE(VerifyAndRebuild(*pSource, false, [&](uint64_t nDone, uint64_t nTotal) {
    reports.emplace_back(nDone, nTotal);
    return false;
  }));
  // The first report comes at once, without waiting for the one-second interval, and its false
  // answer allows no second one. The walk owns the first half of the range, so 4 bytes done count
  // as 2.
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].first, 2u);  // (0 + 4) / 2
  EXPECT_EQ(reports[0].second, DataFileBytes({ a }).size());
  // The tables in memory must also be as they were, not only the file.
  EXPECT_EQ(pSource->GetResourceCount(), 1u);
  EXPECT_TRUE(LocationOf(*pSource, 6, 1).IsStored());
}

TEST_F(IndexRebuildTest, SpaceMarkersAreMadeToReachTheNextHeader) {
  // Three resources; the first claims too little space, the second too much.
  const Rec_s a { 7, 1, "aaaa" }, b { 7, 2, "bbbbbbbb" }, c { 7, 3, "cc" };
  std::string bytes = DataFileBytes({ a, b, c });
  // The space field is 12 bytes into a header. The headers are at 4 and 24, so these writes hit
  // file offsets 16 and 36.
  StoreLE32(reinterpret_cast<uint8_t*>(bytes.data()) + 4 + 12, 0);
  StoreLE32(reinterpret_cast<uint8_t*>(bytes.data()) + 4 + 20 + 12, 400);
  Test_n::WriteFile(DataFile(0), bytes);
  auto pSource = std::make_unique<LocalRDBSource_c>(0, Folder());
  LocalRDBSource_c::Tables_s tables = TablesFor({ { 7, 1, "aaaa" }, { 7, 2, "bbbbbbbb" }, { 7, 3, "cc" } });
  // The pass finds the headers through the locations in the tables, 16 bytes before each data
  // offset. That is why wrong space fields cannot lead it astray here.
  const uint32_t aOffsets[] = { 20, 40, 64 };
  for (size_t n = 0; n < 3; ++n) {
    tables.m_Locations[n].m_nRDBFile = 0;
    tables.m_Locations[n].m_nOffset = aOffsets[n];
    tables.m_Locations[n].m_nSize = n == 0 ? 4 : n == 1 ? 8 : 2;
  }
  ASSERT_TRUE(pSource->ReplaceTables(tables));
  EXPECT_TRUE(UpdateSpaceValuesInDataFiles(*pSource, nullptr, 0));
  EXPECT_TRUE(m_Log.Contains("Invalid space marker in file 0/4. Is 0 should be 4")) << m_Log.All();
  EXPECT_TRUE(m_Log.Contains("Invalid space marker in file 0/24. Is 400 should be 8"));
  // c's own space of 4 fits its data, but as the last resource it must reach to the capacity: its
  // header is at 48, so 48 + 16 is taken off.
  EXPECT_TRUE(m_Log.Contains("Invalid space marker in file 0/48. Is 4 should be " +
                             std::to_string(RDBDATA_FileCapacity - 48 - 16)));
  const std::string fixed = Test_n::ReadFile(DataFile(0));
  EXPECT_EQ(LoadLE32(reinterpret_cast<const uint8_t*>(fixed.data()) + 16), 4u);
  EXPECT_EQ(LoadLE32(reinterpret_cast<const uint8_t*>(fixed.data()) + 36), 8u);
  // A second pass finds nothing to fix.
  m_Log.Clear();
  EXPECT_TRUE(UpdateSpaceValuesInDataFiles(*pSource, nullptr, 0));
  EXPECT_FALSE(m_Log.Contains("Invalid space marker"));
}

TEST_F(IndexRebuildTest, ApplyKeptLocationsOverwritesAndAddsInOrder) {
  LocalRDBSource_c::Tables_s tables = TablesFor({ { 1, 2, "b" }, { 1, 5, "e" } });
  KeptCopies_t kept;
  auto copy = [](uint8_t nFile, uint32_t nOffset) {
    RDBLocation_s location;
    location.m_nRDBFile = nFile;
    location.m_nOffset = nOffset;
    return location;
  };
  kept[{ 1, 1 }] = copy(3, 100);
  kept[{ 1, 2 }] = copy(3, 200);
  kept[{ 1, 6 }] = copy(4, 300);
  // With filter 3 the copy in file 4 stays out: 1:1 is inserted in front, 1:2 is overwritten, and
  // 1:6 is still missing.
  ApplyKeptLocations(kept, tables, 3);
  EXPECT_EQ(tables.m_Index, (std::vector<RDBIndex_s> { { 1, 1 }, { 1, 2 }, { 1, 5 } }));
  EXPECT_EQ(tables.m_Locations[1].m_nOffset, 200u);
  // With -1 all three are applied. 1:1 and 1:2 are there already and are overwritten, not added
  // twice; only 1:6 is new.
  ApplyKeptLocations(kept, tables, -1);
  EXPECT_EQ(tables.m_Index, (std::vector<RDBIndex_s> { { 1, 1 }, { 1, 2 }, { 1, 5 }, { 1, 6 } }));
  EXPECT_EQ(tables.m_Locations.size(), 4u);
  EXPECT_EQ(tables.m_Locations[3].m_nRDBFile, 4);
  // 1:5 has no kept copy, so its record stays and its location is not touched.
  EXPECT_FALSE(tables.m_Locations[2].IsStored());
}

}  // namespace
