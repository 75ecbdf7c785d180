#include "rdb/store/LocalRDBSource.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <random>
#include <thread>

#include "core/IOBuffer.h"
#include "platform/Clock.h"
#include "platform/File.h"
#include "platform/FileSystem.h"
#include "rdb/store/RDBTestSupport.h"
#include "rdb/store/ResourceManager.h"
#include "support/FaultyFileSystem.h"
#include "support/TestSupport.h"

using namespace RDBTest_n;

namespace {

// One resource as IndexBytes writes it. Type and instance go into the key table, the other four
// fields into the location table that follows it; the hashes are not listed here because they are
// derived from the instance number.
struct Row_s {
  uint32_t m_nType;
  uint32_t m_nInstance;
  uint8_t m_nFile;
  uint8_t m_nFlags;
  uint32_t m_nOffset;
  uint32_t m_nSize;
};

// Keys are in ascending order, type before instance. Row 1:2 sets all flag bits, so a test can see
// which ones the loader masks off, and row 2:1 has size 0 and file number 255, an entry that must
// not count as a data file in use.
const std::vector<Row_s> kRows = {
  { 1, 1, 0, 0x00, 20, 10 },
  { 1, 2, 0, 0xFF, 40, 10 },
  { 2, 1, 255, 0x08, 0, 0 },
};

// "le.idx" bytes: header, tables in the version's layout, bundles (version 5), trailer.
std::string IndexBytes(uint32_t nVersion, const std::vector<Row_s>& rows, uint32_t nBundles = 0,
                       uint32_t nMembers = 0) {
  // The header takes 4 + 4 + 16 + 4 = 28 bytes, with the version at offset 4 and the record count
  // at offset 24. Each row then takes 8 bytes of key and 12 + 16 bytes of location, or 12 + 32
  // from version 4 on. Tests that patch or cut the bytes rely on these offsets.
  Bytes_c bytes;
  bytes.Raw("IBDR").U32(nVersion).Hash(FilledHash(0x5A)).U32(static_cast<uint32_t>(rows.size()));
  for (const Row_s& row : rows) bytes.U32(row.m_nType).U32(row.m_nInstance);
  for (const Row_s& row : rows) {
    bytes.U8(row.m_nFile).U8(row.m_nFlags).U16(0x6564).U32(row.m_nOffset).U32(row.m_nSize);
    // Version 3 has one hash per row, the expected one, so its loader has to work out the stored
    // hash from the flags. The two hashes get different fill values, instance and 0x80 + instance,
    // so a loader that swapped them would be noticed.
    if (nVersion >= 4) bytes.Hash(FilledHash(static_cast<uint8_t>(row.m_nInstance)));
    bytes.Hash(FilledHash(static_cast<uint8_t>(0x80 + row.m_nInstance)));
  }
  if (nVersion == 5) {
    bytes.U32(nBundles);
    for (uint32_t n = 0; n < nBundles; ++n) {
      bytes.U32(4).Raw("Core").U8(1).U32(nMembers);
      // At most two members are written, whatever count was declared just before. That lets a test
      // declare 1,000,000 members in a small file, and means a count above 2 gives a deliberately
      // inconsistent index.
      for (uint32_t m = 0; m < std::min<uint32_t>(nMembers, 2); ++m) bytes.U32(1).U32(m + 1);
    }
  }
  bytes.Zeros(20);
  return bytes.Str();
}

// Each test gets its own fixture and so its own temporary folder. Sources created one after
// another in a test share that folder, which is how a test reopens what an earlier source saved.
class LocalRDBSourceTest : public ::testing::Test {
 protected:
  std::string Folder() const { return m_Folder.Path() + "/RDB/"; }
  // The source comes back with nothing loaded; a test calls LoadIndex, Open or Fill as it needs.
  // Free space is reported through a replaced function, so results do not depend on how full the
  // machine's disk is.
  std::unique_ptr<LocalRDBSource_c> NewSource(uint32_t nFlags = 0) {
    auto pSource = std::make_unique<LocalRDBSource_c>(nFlags, Folder());
    pSource->SetFreeSpaceFunction(FreeSpace(200 * kMiB));
    return pSource;
  }

  Test_n::TempFolder_c m_Folder;
};

// Records download requests; can store the resource on another thread while the caller waits.
class Requester_c : public RDBDownloadRequester_c {
 public:
  // The two kinds of request differ in what the result means. A background request stores nothing
  // and returns m_bAccept; a synchronous one returns whether the insert worked, by which time the
  // data is already in the source.
  bool RequestDownload(LocalRDBSource_c& source, const ResourceID_t& id, bool bSynchronous) override {
    // The lock is held until the download thread has been joined. The resource named in
    // m_ReadDuringDownload must therefore be stored already: a read that led to another request
    // would wait for this lock while this thread waits for the join.
    std::lock_guard<std::mutex> guard(m_Lock);
    m_Requests.push_back({ id, bSynchronous });
    if (!bSynchronous) return m_bAccept;
    // A download completes on the download thread: the insert must not wait for a lock the
    // fetching thread holds.
    bool bStored = false;
    std::thread download([&]() {
      // The completion may read other resources of the source (a patch reads its base).
      if (m_ReadDuringDownload.m_nType != 0) {
        ResourceBufferHolder_c other;
        m_bReadWorked = source.FetchResource(m_ReadDuringDownload, *other, RESMNGRFLAG_Raw) == RDBFETCH_Ok;
      }
      IOBuffer data(m_Data.data(), m_Data.size());
      bStored = source.InsertResource(data, id);
    });
    download.join();
    return bStored;
  }
  std::mutex m_Lock;
  std::vector<std::pair<ResourceID_t, bool>> m_Requests;
  // Bytes inserted for whichever resource is requested synchronously, so a test sets them to the
  // content its tables expect for that resource.
  std::string m_Data;
  bool m_bAccept { true };
  // A type of 0 means that no other resource is read during the download.
  ResourceID_t m_ReadDuringDownload;
  bool m_bReadWorked { false };
};

// Checks the result code without stopping the test, then returns whatever the buffer holds.
// Callers that expect a failure ignore the returned string.
std::string Fetch(LocalRDBSource_c& source, const ResourceID_t& id, RDBFetchResult_e nExpected, uint32_t nFlags = 0) {
  ResourceBufferHolder_c buffer;
  EXPECT_EQ(source.FetchResource(id, *buffer, nFlags), nExpected) << id;
  return std::string(buffer->View());
}

}  // namespace

// The linear-time sort gives std::sort's order, duplicates kept, whatever bits the keys differ in.
TEST(SortIndexKeys, GivesTheOrderOfTheComparison) {
  // The fixed seed yields the same keys on each run, so a failing case can be repeated.
  std::mt19937 random(7);
  struct Case_s {
    const char* pzName;
    size_t nCount;
    uint32_t nTypeMask;
    uint32_t nInstanceMask;
  };
  // The masks decide where keys can differ. With type mask 0 and instance mask 0x3FF there are at
  // most 1,024 distinct keys among 50,000, so duplicates are certain. The masks for high bits
  // leave the low bytes equal, which catches a sort that skips the wrong byte positions.
  const Case_s cases[] = {
    { "empty", 0, 0xFFFFFFFF, 0xFFFFFFFF },
    { "one", 1, 0xFFFFFFFF, 0xFFFFFFFF },
    { "below the radix threshold", 255, 0xFFFFFFFF, 0xFFFFFFFF },
    { "random keys", 100000, 0xFFFFFFFF, 0xFFFFFFFF },
    { "one type, many duplicates", 50000, 0, 0x3FF },
    { "types that differ in their high bits only", 50000, 0xFF000000, 0xFFFF },
    { "instances that differ in their high bits only", 50000, 0x7, 0xFFFF0000 },
  };
  for (const Case_s& c : cases) {
    SCOPED_TRACE(c.pzName);
    std::vector<RDBIndex_s> keys(c.nCount);
    for (RDBIndex_s& key : keys)
      key = { static_cast<uint32_t>(random()) & c.nTypeMask, static_cast<uint32_t>(random()) & c.nInstanceMask };
    std::vector<RDBIndex_s> expected = keys;
    std::sort(expected.begin(), expected.end());
    SortIndexKeys(keys);
    EXPECT_EQ(keys, expected);
  }
}

// A version 3 index is checked by its total length: 28 bytes of header, then 3 * 36 + 20 = 128
// bytes for these rows. One byte more or less must fail the load, with the log naming 129 or 127
// as the length found.
TEST_F(LocalRDBSourceTest, Version3IndexMustHaveExactlyItsLength) {
  std::string exact = IndexBytes(3, kRows);
  ASSERT_EQ(exact.size(), 28 + 3 * 36 + 20u);
  struct Case_s {
    const char* pzName;
    std::string bytes;
    bool bOk;
  };
  const Case_s cases[] = { { "exact", exact, true },
                           { "one more", exact + "x", false },
                           { "one less", exact.substr(0, exact.size() - 1), false } };
  for (const Case_s& c : cases) {
    SCOPED_TRACE(c.pzName);
    Test_n::WriteFile(Folder() + "le.idx", c.bytes);
    (void)Platform_n::RemoveFile(Folder() + "le.idx.previous");
    LogCapture_c log;
    auto pSource = NewSource();
    ASSERT_EQ(pSource->LoadIndex(false), c.bOk) << log.All();
    // A refused index must leave the source empty, not partly filled, so the count is checked as
    // well as the message.
    if (!c.bOk) {
      EXPECT_TRUE(log.Contains(StringPrintf("index file has has invalid length (expected 128, found %d)",
                                            static_cast<int>(c.bytes.size()) - 28)))
          << log.All();
      EXPECT_EQ(pSource->GetResourceCount(), 0u);
      continue;
    }
    EXPECT_TRUE(log.Contains("is old version 3")) << log.All();
    RDBLocation_s location;
    ASSERT_TRUE(pSource->FindLocation(ResourceID_t(1, 2), false, &location));
    // Row 1:2 was written with 0xFF. From version 3, the excluded bit is dropped in addition to
    // the bits outside the loaded mask; versions 4 and 5 keep it if the mask does.
    EXPECT_EQ(location.m_nFlags, 0xFF & RDBLOCATIONFLAG_LoadedMask & ~RDBLOCATIONFLAG_Excluded);
    EXPECT_EQ(location.m_StoredHash, MD5Hash_t {}) << "flag 0x08: nothing current stored";
    EXPECT_EQ(location.m_nLanguage, 0);
    ASSERT_TRUE(pSource->FindLocation(ResourceID_t(1, 1), false, &location));
    // Row 1:1 has no flags set, so its single hash serves as both expected and stored hash. In row
    // 1:2 bit 0x08 is set, and the stored hash stays empty although the file gave an expected one.
    EXPECT_EQ(location.m_StoredHash, location.m_ExpectedHash);
    EXPECT_EQ(location.m_ExpectedHash, FilledHash(0x81));
    EXPECT_EQ(pSource->GetRootHash(), FilledHash(0x5A));
    // Rows 1:1 and 1:2 both name file 0, and the empty row's 255 is not counted.
    EXPECT_EQ(pSource->GetFilesInUse(), 1u);
  }
}

// Here the file carries a stored hash and a language for each row, and both must come back
// unchanged. Of the flags 0xFF, 0x3D remains: bits 0x02, 0x40 and 0x80 are dropped on loading.
TEST_F(LocalRDBSourceTest, Versions4And5KeepOnlyTheLoadedFlagBits) {
  for (uint32_t nVersion : { 4u, 5u }) {
    SCOPED_TRACE(nVersion);
    Test_n::WriteFile(Folder() + "le.idx", IndexBytes(nVersion, kRows, nVersion == 5 ? 2 : 0, 2));
    auto pSource = NewSource();
    ASSERT_TRUE(pSource->LoadIndex(false));
    RDBLocation_s location;
    ASSERT_TRUE(pSource->FindLocation(ResourceID_t(1, 2), false, &location));
    EXPECT_EQ(location.m_nFlags, 0x3D);
    EXPECT_EQ(location.m_nLanguage, 0x6564);
    EXPECT_EQ(location.m_StoredHash, FilledHash(2));
    EXPECT_EQ(location.m_ExpectedHash, FilledHash(0x82));
    EXPECT_EQ(pSource->GetBundles().size(), nVersion == 5 ? 2u : 0u);
  }
}

TEST_F(LocalRDBSourceTest, DamagedIndexesAreRejectedWithTheirMessage) {
  std::string v5 = IndexBytes(5, kRows, 1, 2);
  std::string v6 = v5;
  v6[4] = 6;
  // Offset 24 is the low byte of the record count, since the count is stored with its least
  // significant byte first. Setting the four bytes to 0, 0, 0, 1 gives 1 << 24.
  std::string tooMany = v5;
  tooMany[24] = 0;
  tooMany[25] = 0;
  tooMany[26] = 0;
  tooMany[27] = 1;  // 16,777,216
  struct Case_s {
    const char* pzName;
    std::string bytes;
    std::string message;
  };
  // The cases pin down which check fires first. A count of 1,000 bundles is refused as such, while
  // 999 passes that check and fails later because the file, cut at 300 bytes, has no room for
  // them. The unknown magic is logged as a number, so "XBDR" reads 52444258 with the last letter
  // first.
  const Case_s cases[] = {
    { "magic", "XBDR" + v5.substr(4), "had unknown magic 52444258" },
    { "version 6", v6, "is unknown version 6" },
    { "record count", tooMany, "index file has too high record count 16777216" },
    { "1,000 bundles", IndexBytes(5, kRows, 1000, 0), "index file has too high bundle count 1000" },
    { "999 bundles, no room", IndexBytes(5, kRows, 999, 0).substr(0, 300), "failed to load index file" },
    { "1,000,000 members", IndexBytes(5, kRows, 1, 1000000),
      "index file has too high resource count (1000000) for bundle 0" },
    { "trailing byte", v5 + "x",
      StringPrintf("index file is larger than expected (%u != %u)", static_cast<uint32_t>(v5.size()),
                   static_cast<uint32_t>(v5.size() + 1)) },
    { "cut in the tables", v5.substr(0, 100), "failed to read index file" },
    { "cut in the trailer", v5.substr(0, v5.size() - 1), "failed to load index file" },
  };
  for (const Case_s& c : cases) {
    SCOPED_TRACE(c.pzName);
    Test_n::WriteFile(Folder() + "le.idx", c.bytes);
    LogCapture_c log;
    auto pSource = NewSource();
    EXPECT_FALSE(pSource->LoadIndex(false));
    EXPECT_EQ(pSource->GetResourceCount(), 0u);
    EXPECT_TRUE(pSource->GetBundles().empty());
    EXPECT_TRUE(log.Contains(c.message)) << log.All();
    // A damaged index is still an index: the flag that asks for a rebuild must stay clear here,
    // unlike the case of data files with no index beside them.
    EXPECT_FALSE(pSource->AnyFlagsSet(RDBSOURCEFLAG_DataWithoutIndex));
  }
}

TEST_F(LocalRDBSourceTest, SavedIndexReadsBackWithBundlesAndAPreviousCopy) {
  {
    // The inner scope destroys the first source before the second one opens the folder, so the
    // checks below can succeed only through what was saved.
    auto pSource = NewSource();
    Fill(*pSource, { { 3, 1, "one" }, { 3, 2, "two" }, { 4, 1, std::string(5000, 'x') } });
    pSource->SetRootHash(FilledHash(0x11));
    pSource->SetBundles({ { "Core", true, { { 3, 1 }, { 4, 1 } } }, { "Extra", false, {} } });
    ASSERT_TRUE(pSource->SaveIndices(true));
    EXPECT_FALSE(pSource->AnyFlagsSet(RDBSOURCEFLAG_IndexChanged));
    EXPECT_FALSE(Test_n::Exists(Folder() + "le.idx.tmp"));
  }
  auto pSource = NewSource();
  ASSERT_TRUE(pSource->Open(true, false));
  EXPECT_EQ(Test_n::ReadFile(Folder() + "le.idx.previous"), Test_n::ReadFile(Folder() + "le.idx"));
  // The version field follows the 4 byte magic. The explicit length 4 is needed because the
  // literal contains zero bytes, at which a plain string constructor would stop.
  EXPECT_EQ(Test_n::ReadFile(Folder() + "le.idx").substr(4, 4), std::string("\5\0\0\0", 4));
  EXPECT_EQ(pSource->GetRootHash(), FilledHash(0x11));
  ASSERT_EQ(pSource->GetBundles().size(), 2u);
  EXPECT_EQ(pSource->GetBundles()[0].m_Members.size(), 2u);
  EXPECT_TRUE(pSource->GetBundles()[0].m_bRequired);
  EXPECT_EQ(pSource->GetBundles()[1].m_Name, "Extra");
  EXPECT_EQ(Fetch(*pSource, ResourceID_t(4, 1), RDBFETCH_Ok), std::string(5000, 'x'));
}

// The writer never writes what the reader refuses: an index with more bundles than "le.idx"
// holds (from another maker's publisher) keeps the first ones, and the file still loads.
TEST_F(LocalRDBSourceTest, BundlesBeyondTheIndexLimitAreNotWrittenIntoAnUnreadableIndex) {
  {
    auto pSource = NewSource();
    Fill(*pSource, { { 3, 1, "one" } });
    // One bundle more than the limit, numbered from B0. The last one kept is therefore B(limit -
    // 1), and the one named after the limit itself is dropped.
    std::vector<LocalRDBSource_c::Bundle> bundles(LEIDX_MaxBundles + 1);
    for (size_t i = 0; i < bundles.size(); ++i) bundles[i] = { "B" + std::to_string(i), false, { { 3, 1 } } };
    pSource->SetBundles(std::move(bundles));
    ASSERT_TRUE(pSource->SaveIndices(true));
  }
  auto pSource = NewSource();
  ASSERT_TRUE(pSource->Open(true, false));
  ASSERT_EQ(pSource->GetBundles().size(), size_t { LEIDX_MaxBundles });
  EXPECT_EQ(pSource->GetBundles().back().m_Name, "B" + std::to_string(LEIDX_MaxBundles - 1));
  EXPECT_EQ(Fetch(*pSource, ResourceID_t(3, 1), RDBFETCH_Ok), "one");
}

TEST_F(LocalRDBSourceTest, DamagedIndexFallsBackToThePreviousCopy) {
  {
    auto pSource = NewSource();
    Fill(*pSource, { { 3, 1, "one" } });
    ASSERT_TRUE(pSource->SaveIndices(true));
  }
  { ASSERT_TRUE(NewSource()->Open(false, false)); }  // makes the ".previous" copy
  // The index is overwritten after the copy was made, so the two files differ and a successful
  // open must have used the copy. The data file is untouched, which is why the resource can still
  // be fetched.
  Test_n::WriteFile(Folder() + "le.idx", "garbage");
  LogCapture_c log;
  auto pSource = NewSource();
  ASSERT_TRUE(pSource->Open(true, false));
  EXPECT_TRUE(log.Contains("failed to load index file " + Folder() + "le.idx")) << log.All();
  EXPECT_EQ(Fetch(*pSource, ResourceID_t(3, 1), RDBFETCH_Ok), "one");
}

TEST_F(LocalRDBSourceTest, UnchangedIndexAndPreviousCopyAreNotRewritten) {
  // The files on disk are replaced (a new inode) only when their bytes would change.
  auto inode = [&](const std::string& name) {
    struct stat info {};
    return ::stat((Folder() + name).c_str(), &info) == 0 ? info.st_ino : ino_t { 0 };
  };
  {
    auto pSource = NewSource();
    Fill(*pSource, { { 3, 1, "one" } });
    ASSERT_TRUE(pSource->SaveIndices(true));
  }
  { ASSERT_TRUE(NewSource()->Open(false, false)); }
  const ino_t nIndex = inode("le.idx"), nPrevious = inode("le.idx.previous");
  ASSERT_NE(nPrevious, 0u);
  {
    auto pSource = NewSource();
    ASSERT_TRUE(pSource->Open(false, false));
    EXPECT_EQ(inode("le.idx.previous"), nPrevious) << "the copy was the same already";
    EXPECT_TRUE(pSource->SaveIndices(true));
    EXPECT_EQ(inode("le.idx"), nIndex) << "a forced save of an unchanged index";
    // The root hash is part of the index bytes, so changing it alone makes the next save differ.
    // Clearing the flag afterwards shows that a forced save compares with the file and does not
    // trust the flag; skipping on the flag would lose this change.
    pSource->SetRootHash(FilledHash(0x22));           // the index differs from the file now
    pSource->ClearFlags(RDBSOURCEFLAG_IndexChanged);  // even when nobody said so
    EXPECT_TRUE(pSource->SaveIndices(true));
    EXPECT_NE(inode("le.idx"), nIndex);
  }
  auto pSource = NewSource();
  ASSERT_TRUE(pSource->Open(false, false));
  EXPECT_EQ(pSource->GetRootHash(), FilledHash(0x22));
  EXPECT_NE(inode("le.idx.previous"), nPrevious) << "a new index is copied again";
  EXPECT_EQ(Test_n::ReadFile(Folder() + "le.idx.previous"), Test_n::ReadFile(Folder() + "le.idx"));
}

// Covers the two steps a compaction uses. PrepareIndex writes the given tables to a file with the
// suffix and leaves "le.idx" alone; InstallPreparedIndex then puts that file in its place, which
// uses it up, so a second install has to fail.
TEST_F(LocalRDBSourceTest, PreparedIndexReplacesTheSavedOneOnlyWhenInstalled) {
  auto pSource = NewSource();
  Fill(*pSource, { { 3, 1, "one" }, { 3, 2, "two" } });
  ASSERT_TRUE(pSource->SaveIndices(true));
  const std::string saved = Test_n::ReadFile(Folder() + "le.idx");
  // The tables as a compaction will leave them: the second resource gone.
  LocalRDBSource_c::Tables_s after;
  pSource->WithTables([&](const LocalRDBSource_c::Tables_s& tables) { after = tables; });
  // Keys and locations are parallel arrays. The location is blanked instead of erased, so the key
  // stays in the index and the resource is known but not stored; erasing one array's element would
  // shift locations onto the wrong keys.
  after.m_Locations[1] = RDBLocation_s {};
  ASSERT_TRUE(pSource->PrepareIndex(after, ".after"));
  EXPECT_EQ(Test_n::ReadFile(Folder() + "le.idx"), saved) << "prepared, not installed";
  ASSERT_TRUE(pSource->InstallPreparedIndex(".after", true));
  EXPECT_FALSE(Test_n::Exists(Folder() + "le.idx.after"));
  auto pReloaded = NewSource();
  ASSERT_TRUE(pReloaded->Open(true, false));
  EXPECT_EQ(Fetch(*pReloaded, ResourceID_t(3, 1), RDBFETCH_Ok), "one");
  pReloaded->WithTables([](const LocalRDBSource_c::Tables_s& tables) {
    ASSERT_EQ(tables.m_Locations.size(), 2u);
    EXPECT_TRUE(tables.m_Locations[0].IsStored());
    EXPECT_FALSE(tables.m_Locations[1].IsStored());
  });
  EXPECT_FALSE(pSource->InstallPreparedIndex(".after", true)) << "nothing prepared";
}

// Whatever step fails, the old index must survive byte for byte and no temporary file may remain.
// The log line tells the cases apart, because both paths merely return false.
TEST_F(LocalRDBSourceTest, IndexWhoseWriteSyncOrRenameFailsLeavesTheOldIndex) {
  using Test_n::FaultyFileSystem_c;
  constexpr const char* kWriteFailed = "Failed to write new le.idx";
  struct Case_s {
    const char* pzFault;
    std::function<void(FaultyFileSystem_c&)> arm;
    bool bPrepared;  // PrepareIndex and InstallPreparedIndex (a compaction) instead of SaveIndices
    const char* pzLine;
  };
  // In the layout of IndexBytes, version 5, two resources without bundles need 28 + 2 * 52 + 4 +
  // 20 = 156 bytes, so a disk with 100 left fills up during the write. For a prepared index the
  // first replace belongs to PrepareIndex and the second to the install, hence FailNthReplace(2)
  // in the last case.
  const Case_s cases[] = {
    { "failed write", [](FaultyFileSystem_c& fs) { fs.FailNthWrite(1); }, false, kWriteFailed },
    { "full disk", [](FaultyFileSystem_c& fs) { fs.SetDiskBytesLeft(100); }, false, kWriteFailed },
    { "failed sync", [](FaultyFileSystem_c& fs) { fs.FailNthSync(1); }, false, kWriteFailed },
    { "failed rename", [](FaultyFileSystem_c& fs) { fs.FailNthReplace(1); }, false, kWriteFailed },
    { "failed write of a prepared index", [](FaultyFileSystem_c& fs) { fs.FailNthWrite(1); }, true, kWriteFailed },
    { "failed sync of a prepared index", [](FaultyFileSystem_c& fs) { fs.FailNthSync(1); }, true, kWriteFailed },
    { "failed install of a prepared index", [](FaultyFileSystem_c& fs) { fs.FailNthReplace(2); }, true,
      "InstallPreparedIndex(): could not replace " },
  };
  for (const Case_s& c : cases) {
    SCOPED_TRACE(c.pzFault);
    Test_n::TempFolder_c folder;
    const std::string rdb = folder.Path() + "/RDB/";
    LocalRDBSource_c source(0, rdb);
    source.SetFreeSpaceFunction(FreeSpace(200 * kMiB));
    Fill(source, { { 3, 1, "one" }, { 3, 2, "two" } });
    ASSERT_TRUE(source.SaveIndices(true));
    const std::string saved = Test_n::ReadFile(rdb + "le.idx");
    // Without a difference the save would succeed by writing nothing, and the armed fault would
    // never be reached.
    source.SetRootHash(FilledHash(0x22));  // the next index differs from the saved one
    LocalRDBSource_c::Tables_s tables;
    source.WithTables([&](const LocalRDBSource_c::Tables_s& current) { tables = current; });

    // The faulty file system comes in after the first save, so that save works normally and the
    // fault hits the one under test.
    FaultyFileSystem_c fileSystem;
    Platform_n::ScopedFileSystem_c scope(fileSystem);
    c.arm(fileSystem);
    LogCapture_c log;
    const bool bSaved = c.bPrepared
                            ? source.PrepareIndex(tables, ".after") && source.InstallPreparedIndex(".after", true)
                            : source.SaveIndices(true);
    EXPECT_FALSE(bSaved);
    EXPECT_TRUE(Test_n::ReadFile(rdb + "le.idx") == saved);
    for (const char* pzLeft : { "le.idx.tmp", "le.idx.after", "le.idx.after.tmp" }) {
      EXPECT_FALSE(Test_n::Exists(rdb + pzLeft)) << pzLeft;
    }
    EXPECT_TRUE(log.Contains(c.pzLine)) << log.All();
  }
}

TEST_F(LocalRDBSourceTest, DataFilesWithoutAnyIndexAskForARebuild) {
  Test_n::WriteFile(Folder() + "00.rdbdata", "RDB0");
  auto pSource = NewSource();
  EXPECT_FALSE(pSource->Open(true, false));
  EXPECT_TRUE(pSource->AnyFlagsSet(RDBSOURCEFLAG_DataWithoutIndex));
}

// Saving depends on three things: whether there is anything to save, whether the save is forced,
// and whether the source may write. A forced save of an unchanged index counts as success, an
// unforced one returns false because it did nothing.
TEST_F(LocalRDBSourceTest, EmptyIndexSavesNothingAndUnforcedSavesWait60Seconds) {
  auto pSource = NewSource();
  EXPECT_FALSE(pSource->SaveIndices(true));
  EXPECT_FALSE(Test_n::Exists(Folder() + "le.idx"));

  Fill(*pSource, { { 3, 1, "one" } });
  // The time of the last save is static, shared by all sources in the process. The test sets it
  // explicitly, since saves made by earlier tests would otherwise decide the outcome.
  LocalRDBSource_c::SetLastIndexSaveTime(Platform_n::UnixTime());
  EXPECT_FALSE(pSource->SaveIndices(false)) << "less than 60 seconds since the last save";
  LocalRDBSource_c::SetLastIndexSaveTime(Platform_n::UnixTime() - 61);
  // An unforced save only tries the index lock, which the source's own thread takes whenever it
  // looks at its queue: a busy lock is a save for later, so the due save is tried a while.
  bool bSaved = false;
  // 500 tries with 2 ms between them allow about a second before the test gives up.
  for (int nTry = 0; nTry < 500 && !bSaved; ++nTry) {
    bSaved = pSource->SaveIndices(false);
    if (!bSaved) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_TRUE(bSaved);
  // Moving the time back again rules out the 60 second wait as the reason for the refusal, which
  // leaves the missing change.
  LocalRDBSource_c::SetLastIndexSaveTime(Platform_n::UnixTime() - 61);
  EXPECT_FALSE(pSource->SaveIndices(false)) << "nothing changed since";
  EXPECT_TRUE(pSource->SaveIndices(true));

  pSource->ClearFlags(RDBSOURCEFLAG_Writeable);
  EXPECT_TRUE(pSource->SaveIndices(true)) << "read-only and unchanged";
  pSource->MarkIndexChanged();
  EXPECT_FALSE(pSource->SaveIndices(true)) << "read-only with changes it cannot save";
}

TEST_F(LocalRDBSourceTest, DataFileNamesHaveAtLeastTwoDigits) {
  auto pSource = NewSource();
  EXPECT_EQ(pSource->GetDataFileName(7), Folder() + "07.rdbdata");
  EXPECT_EQ(pSource->GetDataFileName(100), Folder() + "100.rdbdata");
  EXPECT_EQ(LocalRDBSource_c(0, "").GetFolder().substr(0, 4), "RDB/");
}

// Builds an index with one good entry and three that point at data Open cannot use, each for a
// different reason. The keys must stay findable while their locations are reset, so that the
// resources count as missing and not as unknown.
TEST_F(LocalRDBSourceTest, OpenDropsLocationsOfTruncatedMissingAndForeignDataFiles) {
  {
    auto pSource = NewSource();
    ASSERT_TRUE(pSource->CreateDataFile(1, 1 * kMiB));
    ASSERT_TRUE(pSource->CreateDataFile(2, 1 * kMiB));
    Fill(*pSource, { { 3, 1, "first" }, { 3, 2, std::string(300, 'b') } });  // both into file 1, first fit
    // The added keys 4:1 and 4:2 sort after 3:1 and 3:2, so appending keeps the index in order.
    // Their locations are copies of the first one with the file number changed, one to a file that
    // was never created and one to file 2.
    ASSERT_TRUE(pSource->ReplaceTables(pSource->WithTables([](const LocalRDBSource_c::Tables_s& tables) {
      LocalRDBSource_c::Tables_s copy = tables;
      copy.m_Index.push_back({ 4, 1 });
      RDBLocation_s inFile0 = tables.m_Locations[0];
      inFile0.m_nRDBFile = 0;
      copy.m_Locations.push_back(inFile0);
      copy.m_Index.push_back({ 4, 2 });
      RDBLocation_s inFile2 = tables.m_Locations[0];
      inFile2.m_nRDBFile = 2;
      copy.m_Locations.push_back(inFile2);
      return copy;
    })));
    ASSERT_TRUE(pSource->SaveIndices(true));
  }
  RDBLocation_s second;
  {
    auto pSource = NewSource();
    ASSERT_TRUE(pSource->LoadIndex(false));
    ASSERT_TRUE(pSource->FindLocation(ResourceID_t(3, 2), false, &second));
    // The truncation below is aimed at file 1, so the test stops if the resource was placed
    // elsewhere.
    ASSERT_EQ(second.m_nRDBFile, 1);
  }
  // File 1 ends inside the second resource; file 0 is missing; file 2 has a foreign tag.
  {
    Platform_n::File_c file;
    ASSERT_TRUE(file.Open(Folder() + "01.rdbdata", Platform_n::FILEOPEN_Write));
    // One byte short of the second resource's end is enough to invalidate it, while the first,
    // which lies before it, stays complete.
    ASSERT_TRUE(file.SetSize(second.m_nOffset + second.m_nSize - 1));
  }
  Test_n::WriteFile(Folder() + "02.rdbdata", "JUNKJUNK");
  LogCapture_c log;
  auto pSource = NewSource();
  ASSERT_TRUE(pSource->Open(true, false));
  RDBLocation_s location;
  ASSERT_TRUE(pSource->FindLocation(ResourceID_t(3, 1), false, &location));
  EXPECT_TRUE(location.IsStored());
  for (const ResourceID_t& id : { ResourceID_t(3, 2), ResourceID_t(4, 1), ResourceID_t(4, 2) }) {
    SCOPED_TRACE(id.ToText());
    ASSERT_TRUE(pSource->FindLocation(id, false, &location));
    EXPECT_FALSE(location.IsStored());
    EXPECT_EQ(location.m_nOffset, 0u);
  }
  EXPECT_TRUE(log.Contains(Folder() + "01.rdbdata had been truncated to 1 files")) << log.All();
  EXPECT_TRUE(log.Contains("Unable to open " + Folder() + "00.rdbdata, invalidated all resources in it")) << log.All();
  // The tag is logged as a number with its first letter in the lowest byte: "JUNK" becomes
  // 4b4e554a.
  EXPECT_TRUE(log.Contains(Folder() + "02.rdbdata has unknown magic (4b4e554a), deleted")) << log.All();
  EXPECT_FALSE(Test_n::Exists(Folder() + "02.rdbdata"));
  EXPECT_EQ(Fetch(*pSource, ResourceID_t(3, 1), RDBFETCH_Ok), "first");
}

TEST_F(LocalRDBSourceTest, FetchChecksTheMD5AndNeverDeliversDamagedData) {
  auto pSource = NewSource();
  Requester_c requester;
  pSource->SetDownloadRequester(&requester);
  Fill(*pSource, { { 3, 1, "abcdefgh" } });
  RDBLocation_s location;
  ASSERT_TRUE(pSource->FindLocation(ResourceID_t(3, 1), false, &location));
  EXPECT_EQ(Fetch(*pSource, ResourceID_t(3, 1), RDBFETCH_Ok), "abcdefgh");
  {
    Platform_n::File_c file;
    ASSERT_TRUE(file.Open(pSource->GetDataFileName(location.m_nRDBFile), Platform_n::FILEOPEN_Write));
    // Overwrites the fourth byte behind the source's back, turning "abcdefgh" into "abcXefgh".
    // Size and location stay valid, so the hash is the one thing that can reveal the damage.
    ASSERT_EQ(file.WriteAt("X", 1, location.m_nOffset + 3), 1u);
  }
  EXPECT_EQ(Fetch(*pSource, ResourceID_t(3, 1), RDBFETCH_Ok, RESMNGRFLAG_Raw), "abcXefgh") << "raw: no check";
  Fetch(*pSource, ResourceID_t(3, 1), RDBFETCH_Failed);
  // Exactly one request shows that the raw fetch asked for nothing. The damaged fetch reports
  // failure even though the requester accepted the background request.
  ASSERT_EQ(requester.m_Requests.size(), 1u);
  EXPECT_FALSE(requester.m_Requests[0].second) << "a fresh copy is requested in the background";
}

TEST_F(LocalRDBSourceTest, MissingCopiesAreDownloadedOrReportedByKind) {
  auto pSource = NewSource();
  Requester_c requester;
  requester.m_Data = "fresh";
  pSource->SetDownloadRequester(&requester);
  Fill(*pSource, { { 6, 1, "base" } });
  // The tables hold 3:1, 3:2 and 5:9 without stored data, followed by 6:1 with the location it was
  // really stored at. 6:1 is the resource read during the download, so it has to be present and
  // has to come last to keep the keys in order.
  ASSERT_TRUE(pSource->ReplaceTables(pSource->WithTables([](const LocalRDBSource_c::Tables_s& tables) {
    LocalRDBSource_c::Tables_s both = TablesFor({ { 3, 1, "fresh" }, { 3, 2, "x" }, { 5, 9, "y" } });
    both.m_Index.push_back(tables.m_Index[0]);
    both.m_Locations.push_back(tables.m_Locations[0]);
    return both;
  })));
  requester.m_ReadDuringDownload = ResourceID_t(6, 1);
  EditTables(*pSource, [](LocalRDBSource_c::Tables_s& tables) {
    tables.m_Locations[1].m_nFlags |= RDBLOCATIONFLAG_Fallback;  // 3:2 falls back to 3:1
    // With the fallback flag set, the size field carries the instance to use instead, here 1,
    // which is why the request below is for 3:1.
    tables.m_Locations[1].m_nSize = 1;
    tables.m_Locations[2].m_nFlags |= RDBLOCATIONFLAG_Excluded;
  });
  Fetch(*pSource, ResourceID_t(7, 7), RDBFETCH_NotFound);
  Fetch(*pSource, ResourceID_t(5, 9), RDBFETCH_NotFound);  // excluded copy
  Fetch(*pSource, ResourceID_t(3, 1), RDBFETCH_Downloading);
  // The same missing resource gives "downloading" or "failed" depending on whether the requester
  // takes the background request.
  requester.m_bAccept = false;
  Fetch(*pSource, ResourceID_t(3, 1), RDBFETCH_Failed);
  // Synchronous: the download stores it on another thread while the fetch waits.
  EXPECT_EQ(Fetch(*pSource, ResourceID_t(3, 2), RDBFETCH_Ok, RESMNGRFLAG_SyncLoad), "fresh") << "fallback instance";
  EXPECT_EQ(requester.m_Requests.back().first, ResourceID_t(3, 1));
  EXPECT_TRUE(requester.m_Requests.back().second);
  EXPECT_TRUE(requester.m_bReadWorked) << "the source stays readable while a synchronous fetch waits";

  pSource->ClearFlags(RDBSOURCEFLAG_Writeable);
  // The synchronous fetch has just stored 3:1, so it must be marked out of date before it counts
  // as missing again.
  pSource->MarkOutOfDate(ResourceID_t(3, 1));
  Fetch(*pSource, ResourceID_t(3, 1), RDBFETCH_NotFound);  // a read-only source lets another one answer
}

TEST_F(LocalRDBSourceTest, RangesInstancesAndStreams) {
  auto pSource = NewSource();
  Fill(*pSource, { { 3, 1, "0123456789" }, { 3, 5, "five" }, { 4, 1, "other" } });
  IOBuffer range;
  // The last two arguments are offset and length. Offset 4 and length 3 of "0123456789" give
  // "456"; length 0 means up to the end; an offset past the end, 40 of 10 bytes, is a success with
  // an empty buffer and not an error.
  EXPECT_EQ(pSource->FetchResourceRange(ResourceID_t(3, 1), range, 0, 4, 3), RDBFETCH_Ok);
  EXPECT_EQ(range.View(), "456");
  EXPECT_EQ(pSource->FetchResourceRange(ResourceID_t(3, 1), range, 0, 4, 0), RDBFETCH_Ok);
  EXPECT_EQ(range.View(), "456789");
  EXPECT_EQ(pSource->FetchResourceRange(ResourceID_t(3, 1), range, 0, 40, 0), RDBFETCH_Ok);
  EXPECT_EQ(range.View(), "");

  IOBuffer instances;
  EXPECT_EQ(pSource->GetInstances(3, instances), 2u);
  // Instances are returned as packed 4 byte numbers, lowest byte first, so instances 1 and 5 take
  // 8 bytes. For an unknown type the buffer is emptied, so a reused buffer does not keep the
  // previous answer.
  EXPECT_EQ(instances.View(), std::string("\1\0\0\0\5\0\0\0", 8));
  EXPECT_EQ(pSource->GetInstances(9, instances), 0u);
  EXPECT_EQ(instances.GetSize(), 0u);

  RDBStream_s stream;
  stream.m_ID = ResourceID_t(3, 1);
  ASSERT_EQ(pSource->OpenStream(stream), 1u);
  char aBytes[8];
  EXPECT_EQ(pSource->ReadStream(stream, aBytes, 8), 8u);
  // The stream remembers its position: of 10 bytes the first read takes 8, and the second returns
  // the remaining 2 as a short read.
  EXPECT_EQ(pSource->ReadStream(stream, aBytes, 8), 2u);
  EXPECT_EQ(std::string(aBytes, 2), "89");
  pSource->CloseStream(stream);
  stream.m_ID = ResourceID_t(9, 9);
  EXPECT_EQ(pSource->OpenStream(stream), 0u);
}

TEST_F(LocalRDBSourceTest, QueuedRequestsAreServedInDiskOrder) {
  auto pSource = NewSource();
  Fill(*pSource, { { 3, 3, "c" }, { 3, 1, "a" }, { 3, 2, "b" } });  // stored in this order
  ASSERT_TRUE(pSource->ReplaceTables(pSource->WithTables([](const LocalRDBSource_c::Tables_s& tables) {
    LocalRDBSource_c::Tables_s copy = tables;
    copy.m_Index.push_back({ 3, 4 });
    copy.m_Locations.push_back(RDBLocation_s {});  // not stored
    return copy;
  })));
  // Stopping comes before the requests are added; a running source thread could take them from the
  // queue before the test counts and pops them.
  pSource->Stop();  // serve the queue by hand
  for (uint32_t nInstance : { 4u, 1u, 2u, 3u }) {
    ASSERT_TRUE(pSource->AddRequest(std::make_shared<ResourceRequest_c>(ResourceID_t(3, nInstance), 0), false));
  }
  EXPECT_EQ(pSource->GetQueueLength(), 4u);
  std::vector<uint32_t> order;
  while (ResourceRequestPtr pRequest = pSource->PopRequest()) order.push_back(pRequest->GetID().m_nInstance);
  // Data lies on disk in the order 3, 1, 2, and 4 has none, so it goes last. Neither the order of
  // arrival (4, 1, 2, 3) nor the order of the keys (1, 2, 3, 4) would give this result.
  EXPECT_EQ(order, (std::vector<uint32_t> { 3, 1, 2, 4 }));
}

TEST_F(LocalRDBSourceTest, RequestsForExcludedOrUnservableResourcesAreRefused) {
  auto pSource = NewSource();
  auto request = [](uint32_t nInstance) { return std::make_shared<ResourceRequest_c>(ResourceID_t(3, nInstance), 0); };
  EXPECT_FALSE(pSource->AddRequest(request(1), false)) << "empty index";
  // Both resources are known but have no data yet. While the source is writeable that alone is no
  // ground for refusal, so 3:1 is also marked excluded and 3:2 is tried after the writeable flag
  // is cleared.
  ASSERT_TRUE(pSource->ReplaceTables(TablesFor({ { 3, 1, "a" }, { 3, 2, "b" } })));
  EditTables(*pSource,
             [](LocalRDBSource_c::Tables_s& tables) { tables.m_Locations[0].m_nFlags |= RDBLOCATIONFLAG_Excluded; });
  pSource->Stop();
  EXPECT_FALSE(pSource->AddRequest(request(1), false));
  pSource->ClearFlags(RDBSOURCEFLAG_Writeable);
  EXPECT_FALSE(pSource->AddRequest(request(2), false)) << "read-only and not stored";
}

// Adding to group 2 first creates groups 0 to 2, so callers may fill them in any order. Naming
// group 1 later must not disturb the others, and group 0 remains although nothing was put into it.
TEST_F(LocalRDBSourceTest, BundleGroupsGrowToTheIndexGiven) {
  auto pSource = NewSource();
  pSource->AddBundleToGroup("Music", 2);
  pSource->SetBundleGroup(1, "Optional", true);
  pSource->AddBundleToGroup("Voices", 1);
  std::vector<LocalRDBSource_c::BundleGroup> groups = pSource->GetBundleGroups();
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[1].m_Name, "Optional");
  EXPECT_TRUE(groups[1].m_bDefaultSelected);
  EXPECT_EQ(groups[1].m_BundleNames, std::vector<String> { "Voices" });
  EXPECT_EQ(groups[2].m_BundleNames, std::vector<String> { "Music" });
  pSource->ClearBundleGroups();
  EXPECT_TRUE(pSource->GetBundleGroups().empty());
}

TEST_F(LocalRDBSourceTest, InsertsFetchesAndSavesOnSeveralThreadsKeepEveryResourceIntact) {
  auto pSource = NewSource();
  std::vector<Resource_s> resources;
  // Sizes run from 50 bytes to 50 + 399 * 7 = 2843, and the resource number is passed along with
  // the size to vary the content, so bytes delivered for the wrong resource would not match.
  for (uint32_t n = 0; n < 400; ++n) resources.push_back({ 7, n, Test_n::RandomBytes(50 + n * 7 % 3000, n) });
  ASSERT_TRUE(pSource->ReplaceTables(TablesFor(resources)));
  std::atomic<bool> bFailed { false };
  // Takes every second resource from nFirst on. Started with 0 and 1, the two threads insert the
  // even and the odd numbers, and no resource is inserted twice.
  auto insert = [&](uint32_t nFirst) {
    for (uint32_t n = nFirst; n < resources.size(); n += 2) {
      IOBuffer data(resources[n].m_Bytes.data(), resources[n].m_Bytes.size());
      if (!pSource->InsertResource(data, ResourceID_t(7, n))) bFailed = true;
    }
  };
  auto fetch = [&]() {
    ResourceBufferHolder_c buffer;
    for (int nRound = 0; nRound < 3; ++nRound) {
      for (uint32_t n = 0; n < resources.size(); ++n) {
        // The buffer is reused from one fetch to the next, so its content is compared only after a
        // successful result.
        RDBFetchResult_e nResult = pSource->FetchResource(ResourceID_t(7, n), *buffer, 0);
        // Not yet inserted: no requester, so "failed"; once stored it must be exact.
        if (nResult == RDBFETCH_Ok && buffer->View() != resources[n].m_Bytes) bFailed = true;
      }
    }
  };
  std::vector<std::thread> threads;
  threads.emplace_back(insert, 0);
  threads.emplace_back(insert, 1);
  threads.emplace_back(fetch);
  threads.emplace_back(fetch);
  // Saves overlap with the inserts, so an index may be written while half the resources are
  // missing. Their results are not checked; the save after the join is the one that must succeed
  // and hold everything.
  threads.emplace_back([&]() {
    for (int n = 0; n < 5; ++n) (void)pSource->SaveIndices(true);
  });
  for (std::thread& thread : threads) thread.join();
  EXPECT_FALSE(bFailed);
  ASSERT_TRUE(pSource->SaveIndices(true));
  auto pReopened = NewSource();
  ASSERT_TRUE(pReopened->Open(true, false));
  for (uint32_t n = 0; n < resources.size(); ++n)
    EXPECT_EQ(Fetch(*pReopened, ResourceID_t(7, n), RDBFETCH_Ok), resources[n].m_Bytes);
}
