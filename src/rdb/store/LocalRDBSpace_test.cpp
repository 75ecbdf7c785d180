/*
 * Checks how a source finds, splits and records space in its data files, comparing the free-space
 * map with the raw words on disk. Allocation tests set up a known map and call AllocateSpace,
 * which never creates a file. Insert tests load tables first, because InsertResource needs an
 * existing index position, and then let it allocate, create a data file if nothing fits, and
 * update the location. The offsets follow from a 4-byte file tag and a 16-byte header before the
 * data: the first header is at 4, its size word at 12, its space word at 16 and its data at 20.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include "core/IOBuffer.h"
#include "platform/Clock.h"
#include "platform/File.h"
#include "platform/FileSystem.h"
#include "rdb/store/LocalRDBSource.h"
#include "rdb/store/RDBTestSupport.h"
#include "support/FaultyFileSystem.h"
#include "support/FileSizeLimit.h"
#include "support/TestSupport.h"

using namespace RDBTest_n;

using Test_n::FileSizeLimit_c;

namespace {

// Bytes of a (large, sparse) data file without reading all of it.
std::string ReadAt(const std::string& path, uint64_t nOffset, size_t nCount) {
  Platform_n::File_c file;
  EXPECT_TRUE(file.Open(path, Platform_n::FILEOPEN_Read));
  std::string bytes(nCount, '\0');
  // A read past the end of the file yields a shorter string, so callers can tell missing bytes
  // from stored zeros.
  bytes.resize(file.ReadAt(bytes.data(), nCount, nOffset));
  return bytes;
}
uint32_t ReadU32At(const std::string& path, uint64_t nOffset) {
  std::string bytes = ReadAt(path, nOffset, 4);
  // A short read gives 0xFFFFFFFF, which differs from the small sizes and spaces expected here, so
  // a truncated file fails the comparison.
  return bytes.size() == 4 ? LoadLE32(reinterpret_cast<const uint8_t*>(bytes.data())) : 0xFFFFFFFF;
}

class LocalRDBSpaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_pSource = std::make_unique<LocalRDBSource_c>(0, m_Folder.Path() + "/RDB");
    // The fixed figure keeps the tests independent of the real disk. A file created by an insert
    // is then 200 MiB long instead of the full capacity.
    m_pSource->SetFreeSpaceFunction(FreeSpace(200 * kMiB));
  }
  // A data file 0 of nSize bytes whose free-space map holds exactly one block [4, 4 + nSpace).
  void MakeFile(uint32_t nSpace, uint64_t nSize = 65536) {
    ASSERT_TRUE(m_pSource->CreateDataFile(0, nSize));
    // CreateDataFile has already added a block for the whole file; left in the map, it would
    // overlap the block added next and could be taken instead of it.
    m_pSource->ClearIndex();  // also empties the free-space map
    // A preceding offset of 0 means that no resource lies before the gap, so allocation skips the
    // check and update of a preceding header.
    m_pSource->AddFreeSpace(0, 4, 0, nSpace);
  }
  std::string DataFile(uint32_t n = 0) const { return m_pSource->GetDataFileName(n); }

  Test_n::TempFolder_c m_Folder;
  // Declared after the folder, so it is destroyed first, while the folder object still exists.
  std::unique_ptr<LocalRDBSource_c> m_pSource;
};

}  // namespace

TEST_F(LocalRDBSpaceTest, ResourcesTakeTheirSizeRoundedToFourPlusTheHeader) {
  struct Case_s {
    uint32_t nSize;
    uint32_t nTaken;
  };
  // The block taken is the size rounded up to 4 plus 16: 5 becomes 8 + 16 = 24, and 9 becomes 12 +
  // 16 = 28. An empty resource still takes its header.
  for (const Case_s& c : { Case_s { 0, 16 }, Case_s { 5, 24 }, Case_s { 8, 24 }, Case_s { 9, 28 } }) {
    SCOPED_TRACE(c.nSize);
    MakeFile(10000);
    RDBFreeSpace_s block = m_pSource->AllocateSpace(c.nSize);
    ASSERT_EQ(block.m_nRDBFile, 0);
    EXPECT_EQ(block.m_nOffset, 4u);
    EXPECT_EQ(block.m_nSpace, c.nTaken);
    EXPECT_EQ(ReadU32At(DataFile(), 4 + 8), c.nSize);
    EXPECT_EQ(ReadU32At(DataFile(), 4 + 12), c.nTaken - 16) << "space word";
    std::vector<RDBFreeSpace_s> rest = m_pSource->GetFreeSpace();
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_EQ(rest[0].m_nOffset, 4 + c.nTaken);
    EXPECT_EQ(rest[0].m_nSpace, 10000 - c.nTaken);
    // The remainder names the data offset of the block just taken, 4 + 16 = 20, so that a later
    // allocation can find and adjust that resource's space word.
    EXPECT_EQ(rest[0].m_PrecOffset, 20u);
  }
}

TEST_F(LocalRDBSpaceTest, RemainderBelow128IsNotSplitOff) {
  struct Case_s {
    uint32_t nRemainder;
    bool bSplit;
  };
  for (const Case_s& c : { Case_s { 127, false }, Case_s { 128, true } }) {
    SCOPED_TRACE(c.nRemainder);
    // Size 5 needs 24 bytes. With 127 left over the whole block of 151 is taken and the space word
    // becomes 135; with 128 left over the remainder goes back to the map as its own block.
    MakeFile(24 + c.nRemainder);
    RDBFreeSpace_s block = m_pSource->AllocateSpace(5);
    ASSERT_EQ(block.m_nRDBFile, 0);
    EXPECT_EQ(block.m_nSpace, c.bSplit ? 24u : 24 + c.nRemainder);
    EXPECT_EQ(ReadU32At(DataFile(), 4 + 12), block.m_nSpace - 16) << "the header's space covers what was taken";
    EXPECT_EQ(m_pSource->GetFreeSpace().size(), c.bSplit ? 1u : 0u);
  }
}

TEST_F(LocalRDBSpaceTest, BestFitTakesTheSmallestBlockThatFitsFirstInsertedFirst) {
  MakeFile(1000);
  m_pSource->AddFreeSpace(0, 2000, 0, 100);
  m_pSource->AddFreeSpace(0, 3000, 0, 200);
  m_pSource->AddFreeSpace(0, 4000, 0, 200);
  // 150 bytes need 152 + 16 = 168, so the block of 100 is too small. The two blocks of 200 go in
  // insertion order, and neither is split because only 32 bytes would remain.
  EXPECT_EQ(m_pSource->AllocateSpace(150).m_nOffset, 3000u);
  EXPECT_EQ(m_pSource->AllocateSpace(150).m_nOffset, 4000u);
  // Only the block of 1000 still fits. Its remaining 832 bytes return to the map, too few for the
  // request of 5000 below.
  EXPECT_EQ(m_pSource->AllocateSpace(150).m_nOffset, 4u);
  EXPECT_EQ(m_pSource->AllocateSpace(5000).m_nRDBFile, RDBDATA_NoFile);
}

TEST_F(LocalRDBSpaceTest, GapsOf128BytesAndMoreBecomeFreeSpace) {
  // Three resources with gaps of 127 and 128 bytes between them, and the file's end.
  ASSERT_TRUE(m_pSource->CreateDataFile(0, 65536));
  LocalRDBSource_c::Tables_s tables = TablesFor({ { 1, 1, "" }, { 1, 2, "" }, { 1, 3, "" } });
  // Data offsets 20, 171 and 323. The first resource ends at 28 and the next header is at 155, a
  // gap of 127; the second ends at 179 and the last header is at 307, a gap of 128.
  const uint32_t aOffsets[] = { 20, 20 + 8 + 127 + 16, 20 + 8 + 127 + 16 + 8 + 128 + 16 };
  for (int n = 0; n < 3; ++n) {
    tables.m_Locations[n].m_nRDBFile = 0;
    tables.m_Locations[n].m_nOffset = aOffsets[n];
    tables.m_Locations[n].m_nSize = 5;  // rounded to 8
  }
  ASSERT_TRUE(m_pSource->ReplaceTables(tables));
  // The map is rebuilt from the locations alone, so the block added by CreateDataFile is gone and
  // the data need not have been written.
  m_pSource->UpdateUnusedSpace(false);
  std::vector<RDBFreeSpace_s> spaces = m_pSource->GetFreeSpace();
  ASSERT_EQ(spaces.size(), 2u);
  EXPECT_EQ(spaces[0].m_nOffset, aOffsets[1] + 8);
  EXPECT_EQ(spaces[0].m_nSpace, 128u);
  EXPECT_EQ(spaces[0].m_PrecOffset, aOffsets[1]);
  EXPECT_EQ(spaces[1].m_nOffset, aOffsets[2] + 8);
  // The last gap runs from 331 to the capacity, although the file itself is only 65536 bytes long.
  EXPECT_EQ(spaces[1].m_nSpace, RDBDATA_FileCapacity - aOffsets[2] - 8) << "capacity counts as 1 GiB";
}

TEST_F(LocalRDBSpaceTest, FixHeadersRepairsTheSpaceBeforeEachGapAndAllocationShrinksItAgain) {
  ASSERT_TRUE(m_pSource->CreateDataFile(0, 65536));
  Fill(*m_pSource, { { 1, 1, "abcde" } });  // header at 4, data at 20; the rest was split off
  ASSERT_EQ(ReadU32At(DataFile(), 16), 8u);
  {
    Platform_n::File_c file;
    ASSERT_TRUE(file.Open(DataFile(), Platform_n::FILEOPEN_Write));
    uint8_t aWrong[4] = { 0xD2, 0x04, 0, 0 };
    ASSERT_EQ(file.WriteAt(aWrong, 4, 16), 4u);
  }
  m_pSource->UpdateUnusedSpace(true);
  // The gap starts at 28, after the 5 bytes rounded to 8. The repaired word is the gap plus those
  // 8 bytes: capacity - 28 + 8.
  EXPECT_EQ(ReadU32At(DataFile(), 16), RDBDATA_FileCapacity - 20) << "the gap up to the capacity follows the resource";
  RDBFreeSpace_s block = m_pSource->AllocateSpace(100);
  ASSERT_EQ(block.m_nOffset, 28u);
  EXPECT_EQ(block.m_PrecOffset, 20u);
  // Allocation writes the distance from the preceding data to the new header, 28 - 20 = 8, so the
  // two spaces do not overlap.
  EXPECT_EQ(ReadU32At(DataFile(), 16), 8u) << "the preceding resource now ends at the new header";
}

TEST_F(LocalRDBSpaceTest, FreeSpaceThatOverlapsThePrecedingResourceIsDropped) {
  ASSERT_TRUE(m_pSource->CreateDataFile(0, 65536));
  Fill(*m_pSource, { { 1, 1, std::string(100, 'x') } });
  m_pSource->ClearIndex();
  // The resource ends at 20 + 100 = 120, beyond the claimed start at 60. Allocation drops the
  // block and goes on searching, which here leaves an empty map.
  m_pSource->AddFreeSpace(0, 60, 20, 1000);  // inside the 100 bytes at 20
  LogCapture_c log;
  EXPECT_EQ(m_pSource->AllocateSpace(10).m_nRDBFile, RDBDATA_NoFile);
  EXPECT_TRUE(log.Contains("Free space at 0:60 is no consistent with rdbdatafile (precoff=20 precsize=100 precspace="))
      << log.All();
  EXPECT_TRUE(m_pSource->GetFreeSpace().empty());
}

TEST_F(LocalRDBSpaceTest, DataFilesAreCreatedSparseAtFullCapacity) {
  // With more free space than the capacity, the new file's size is limited by the capacity and not
  // by the disk.
  m_pSource->SetFreeSpaceFunction(FreeSpace(100ull * 1024 * kMiB));
  Fill(*m_pSource, { { 1, 1, "first" } });
  struct stat info {};
  ASSERT_EQ(stat(DataFile().c_str(), &info), 0);
  EXPECT_EQ(static_cast<uint64_t>(info.st_size), RDBDATA_FileCapacity);
  // st_blocks counts units of 512 bytes that are really allocated, whereas st_size includes the
  // holes.
  EXPECT_LT(static_cast<uint64_t>(info.st_blocks) * 512, 1 * kMiB) << "no gigabyte of zeros written";
  EXPECT_EQ(ReadAt(DataFile(), 0, 4), "RDB0");
}

TEST_F(LocalRDBSpaceTest, ShortDiskCreatesNoFileAndMarksTheSourceOutOfSpace) {
  // This is too little for the smallest data file, so no creation is even tried; the mark comes
  // from the check after the creation loop.
  m_pSource->SetFreeSpaceFunction(FreeSpace(100 * kMiB));
  ASSERT_TRUE(m_pSource->ReplaceTables(TablesFor({ { 1, 1, "data" } })));
  IOBuffer data("data", 4);
  EXPECT_FALSE(m_pSource->InsertResource(data, 0));
  EXPECT_FALSE(Test_n::Exists(DataFile()));
  // Without the mark the update would end asking for a restart that cannot help.
  EXPECT_TRUE(m_pSource->AnyFlagsSet(RDBSOURCEFLAG_OutOfSpace));
  RDBLocation_s location;
  ASSERT_TRUE(m_pSource->FindLocation(ResourceID_t(1, 1), false, &location));
  EXPECT_EQ(location.m_nFlags, RDBLOCATIONFLAG_OutOfDate | RDBLOCATIONFLAG_Broken);
}

TEST_F(LocalRDBSpaceTest, FullDiskReportedByTheFileSystemCreatesNoFile) {
  // Without a free-space function of its own the source asks the file system in use.
  m_pSource->SetFreeSpaceFunction(nullptr);
  Test_n::FaultyFileSystem_c fileSystem;
  fileSystem.SetDiskBytesLeft(100 * kMiB);
  Platform_n::ScopedFileSystem_c scope(fileSystem);
  LogCapture_c log;
  ASSERT_TRUE(m_pSource->ReplaceTables(TablesFor({ { 1, 1, "data" } })));
  IOBuffer data("data", 4);
  EXPECT_FALSE(m_pSource->InsertResource(data, 0));
  EXPECT_FALSE(Test_n::Exists(DataFile()));
  EXPECT_TRUE(m_pSource->AnyFlagsSet(RDBSOURCEFLAG_OutOfSpace));
  EXPECT_TRUE(log.Contains("(104857600 bytes free)")) << log.All();
}

TEST_F(LocalRDBSpaceTest, FailedCreationHalvesTheSizeAndTheSmallerFileClearsTheMark) {
  m_pSource->SetFreeSpaceFunction(FreeSpace(1024 * kMiB));
  ASSERT_TRUE(m_pSource->ReplaceTables(TablesFor({ { 1, 1, "data" } })));
  IOBuffer data("data", 4);
  {
    FileSizeLimit_c limit(300 * kMiB);  // 1 GiB and 512 MiB fail, 256 MiB works
    // A failed attempt removes its file and sets the out-of-space mark, then the next one uses
    // half the size in the same slot. Success must clear the mark again.
    ASSERT_TRUE(m_pSource->InsertResource(data, 0));
  }
  uint64_t nSize = 0;
  ASSERT_TRUE(Platform_n::GetFileSize(DataFile(), nSize));
  EXPECT_EQ(nSize, 256 * kMiB);
  // The 256 MiB file holds the update: the run must not end "Out of disk space".
  EXPECT_FALSE(m_pSource->AnyFlagsSet(RDBSOURCEFLAG_OutOfSpace));
}

TEST_F(LocalRDBSpaceTest, ExistingDataFilesAreNeverRecreatedBySourcesOpenedWithoutFiles) {
  Test_n::WriteFile(DataFile(0), "RDB0 someone else's resources");
  ASSERT_TRUE(m_pSource->ReplaceTables(TablesFor({ { 1, 1, "data" } })));
  IOBuffer data("data", 4);
  ASSERT_TRUE(m_pSource->InsertResource(data, 0));
  EXPECT_EQ(Test_n::ReadFile(DataFile(0)), "RDB0 someone else's resources");
  RDBLocation_s location;
  ASSERT_TRUE(m_pSource->FindLocation(ResourceID_t(1, 1), false, &location));
  // Slot 0 has nothing open, but a file of its name exists, so the search moves on to slot 1.
  EXPECT_EQ(location.m_nRDBFile, 1);
  // The value is the highest slot used plus one, not a count of the files this source created.
  EXPECT_EQ(m_pSource->GetFilesInUse(), 2u);
}

TEST_F(LocalRDBSpaceTest, IndexSaveIsDueEarlyOnceEnoughResourcesWereStored) {
  // Without it a run killed within a minute of its last save loses every resource it stored.
  std::vector<Resource_s> rows;
  for (uint32_t n = 1; n <= 6; ++n) rows.push_back({ 1, n, std::string(1u << 20, static_cast<char>('a' + n)) });
  ASSERT_TRUE(m_pSource->ReplaceTables(TablesFor(rows)));
  // The save time is set through the class, not through this source. Setting it to now leaves the
  // stored bytes as the only reason for a save.
  LocalRDBSource_c::SetLastIndexSaveTime(Platform_n::UnixTime());  // the minute has not passed
  const std::string index = m_Folder.Path() + "/RDB/le.idx";
  for (uint32_t n = 1; n <= 6; ++n) {
    SCOPED_TRACE(n);
    IOBuffer data(rows[n - 1].m_Bytes.data(), rows[n - 1].m_Bytes.size());
    ASSERT_TRUE(m_pSource->InsertResource(data, n - 1));
    // 4 MiB stored (the minimum for so small an index) make the insert save the index, and the
    // count starts again.
    EXPECT_EQ(Test_n::Exists(index), n >= 4);
    // An unforced save right after the insert finds nothing due: before the fourth too few bytes
    // are stored, and from the fourth on the count has restarted.
    EXPECT_FALSE(m_pSource->SaveIndices(false));
  }
}

TEST_F(LocalRDBSpaceTest, InsertUpdatesTheLocationAndReadOnlySourcesRefuse) {
  ASSERT_TRUE(m_pSource->ReplaceTables(TablesFor({ { 1, 1, "new data" } })));
  EditTables(*m_pSource, [](LocalRDBSource_c::Tables_s& tables) {
    // With all bits set, the result shows exactly which flags an insert keeps: 0x25.
    tables.m_Locations[0].m_nFlags = 0xFF;
    tables.m_Locations[0].m_nLanguage = 0x6564;
  });
  IOBuffer data("new data", 8);
  ASSERT_TRUE(m_pSource->InsertResource(data, 0));
  RDBLocation_s location;
  ASSERT_TRUE(m_pSource->FindLocation(ResourceID_t(1, 1), false, &location));
  EXPECT_EQ(location.m_nFlags, 0x25);
  EXPECT_EQ(location.m_nRDBFile, 0);
  EXPECT_EQ(location.m_nOffset, 20u);
  EXPECT_EQ(location.m_nSize, 8u);
  // The insert copies the expected hash from the table and does not compute one from the data.
  EXPECT_EQ(location.m_StoredHash, HashOf("new data"));
  EXPECT_EQ(location.m_nLanguage, 0x6564);
  EXPECT_EQ(ReadU32At(DataFile(), 4), 1u) << "type";
  EXPECT_EQ(ReadU32At(DataFile(), 8), 1u) << "instance";
  EXPECT_EQ(ReadU32At(DataFile(), 12), 8u) << "size";
  EXPECT_EQ(ReadAt(DataFile(), 20, 8), "new data");
  EXPECT_TRUE(m_pSource->AnyFlagsSet(RDBSOURCEFLAG_IndexChanged));

  m_pSource->ClearFlags(RDBSOURCEFLAG_Writeable);
  LogCapture_c log;
  // The writeable check comes before the data is read or space is taken, so a refused insert
  // leaves the location as it was.
  EXPECT_FALSE(m_pSource->InsertResource(data, 0));
  EXPECT_TRUE(log.Contains("Attempting to insert a resource into a read-only RDB.")) << log.All();
}
