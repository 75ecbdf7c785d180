/*
 * Runs the prepatch import from end to end on a source in a temporary folder. PrepatchBytes
 * composes files byte by byte, sound or deliberately damaged, and the fixture prepares four
 * resources in different states for them to meet. Each test writes files into the prepatches
 * folder, calls ImportPrepatches and checks its counts, mostly along with the source's state, the
 * log text and whether the files still exist. The import looks for its folder by a relative path,
 * so the fixture also sets up the current folder.
 */
#include "rdb/update/Prepatch.h"

#include <gtest/gtest.h>

#include <array>

#include "platform/Clock.h"
#include "rdb/update/UpdatePlanner.h"
#include "rdb/update/UpdateTestSupport.h"

using namespace RDBTest_n;
using namespace UpdateTest_n;

namespace {

// The two overrides change only what the list entry says. The bytes are written in full either
// way, so the offsets of the items after it stay right.
struct Item_s {
  uint32_t m_nType;
  uint32_t m_nInstance;
  std::string m_Bytes;
  MD5Hash_t m_Hash;          // resources: the expected MD5; patches: the new MD5
  MD5Hash_t m_OldHash {};    // patches only
  int64_t m_nOffset { -1 };  // -1: where the bytes are written
  int64_t m_nSize { -1 };    // -1: their size
};

// A prepatch file: header, the item bytes, then the lists. nVersion 1 writes no patch count.
std::string PrepatchBytes(uint32_t nVersion, uint32_t nExpiry, const std::vector<Item_s>& resources,
                          const std::vector<Item_s>& patches, uint32_t nResourceCount = UINT32_MAX,
                          uint32_t nPatchCount = UINT32_MAX) {
  std::string data;
  // Offsets count from the start of the file, hence the 16 header bytes: a first item "one" lies
  // at 16 and the next at 19. The offset must be taken before the bytes are appended.
  auto place = [&](const Item_s& item, uint32_t& nOffset, uint32_t& nSize) {
    nOffset = item.m_nOffset >= 0 ? static_cast<uint32_t>(item.m_nOffset) : static_cast<uint32_t>(16 + data.size());
    nSize = item.m_nSize >= 0 ? static_cast<uint32_t>(item.m_nSize) : static_cast<uint32_t>(item.m_Bytes.size());
    data += item.m_Bytes;
  };
  Bytes_c list;
  // UINT32_MAX stands for the real number of items. Any other value is written as it is, so that a
  // list can claim entries it does not have.
  list.Raw("PPRL").U32(nResourceCount != UINT32_MAX ? nResourceCount : static_cast<uint32_t>(resources.size()));
  if (nVersion == 2) list.U32(nPatchCount != UINT32_MAX ? nPatchCount : static_cast<uint32_t>(patches.size()));
  for (const Item_s& item : resources) {
    uint32_t nOffset, nSize;
    place(item, nOffset, nSize);
    list.U32(item.m_nType).U32(item.m_nInstance).U32(nOffset).U32(nSize).Hash(item.m_Hash);
  }
  for (const Item_s& item : patches) {
    uint32_t nOffset, nSize;
    place(item, nOffset, nSize);
    // The old hash goes first, as the file format wants it, although Item_s holds the new one
    // first.
    list.U32(item.m_nType).U32(item.m_nInstance).U32(nOffset).U32(nSize).Hash(item.m_OldHash).Hash(item.m_Hash);
  }
  // Put together last, because the header needs the list's offset, which is known only once all
  // item bytes are placed.
  return Bytes_c()
      .Raw("PRPA")
      .U32(nVersion)
      .U32(nExpiry)
      .U32(static_cast<uint32_t>(16 + data.size()))
      .Raw(data)
      .Raw(list.Str())
      .Str();
}

class PrepatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_Old = OldText(400, 17);
    m_New = Changed(m_Old);
    m_pSource = NewSource(m_Folder);
    // 1:1 not stored, 1:2 stored in an old version, 1:3 current, 1:4 not stored.
    Fill(*m_pSource, { { 1, 1, "one" }, { 1, 2, m_Old }, { 1, 3, "three" }, { 1, 4, "four" } });
    // 1:1 is both without a data file and out of date, while 1:4 below only loses its data file.
    // Together they cover both ways in which a resource that is not stored can be marked.
    EditLocation(*m_pSource, 1, 1, [](RDBLocation_s& location) {
      location.m_nRDBFile = RDBDATA_NoFile;
      location.m_nFlags = RDBLOCATIONFLAG_OutOfDate;
    });
    EditLocation(*m_pSource, 1, 4, [](RDBLocation_s& location) { location.m_nRDBFile = RDBDATA_NoFile; });
    // The old copy stays stored while m_New becomes the expected version, which is the state a
    // patch from m_Old to m_New needs.
    ExpectVersion(*m_pSource, 1, 2, m_New);
  }

  std::string Path(const std::string& name) const { return m_Folder / ("prepatches/" + name); }
  void Write(const std::string& name, const std::string& bytes) { Test_n::WriteFile(Path(name), bytes); }
  // Both times keep a wide distance from now, so that a slow run cannot move a file across its
  // expiry.
  uint32_t Expired() const { return static_cast<uint32_t>(Platform_n::UnixTime() - 100); }
  uint32_t Later() const { return static_cast<uint32_t>(Platform_n::UnixTime() + 100000); }
  // Looks at the location only and not at the bytes; tests that care about the content compare
  // StoredBytes as well.
  bool IsCurrent(uint32_t nType, uint32_t nInstance) {
    RDBLocation_s location = LocationOf(*m_pSource, nType, nInstance);
    return location.IsStored() && !location.AnyFlagsSet(RDBLOCATIONFLAG_OutOfDate);
  }
  // The usual good file: 1:1 and 1:4 whole, 1:2 patched, 1:3 (current) and an older 1:4 not taken.
  std::string GoodFile(uint32_t nExpiry) {
    // Of the four resources, 1:3 is already current and "old four" does not have the expected
    // hash, so two are selected. With the one patch that makes three items.
    return PrepatchBytes(2, nExpiry,
                         { { 1, 1, "one", HashOf("one") },
                           { 1, 3, "three", HashOf("three") },
                           { 1, 4, "old four", HashOf("old four") },
                           { 1, 4, "four", HashOf("four") } },
                         { { 1, 2, CliPatch(m_Folder, m_Old, m_New), HashOf(m_New), HashOf(m_Old) } });
  }

  // The order of the members matters: m_Current is built from m_Folder's path. Destruction runs in
  // reverse, so the source is gone before the folder it was made in.
  Test_n::TempFolder_c m_Folder;
  CurrentFolder_c m_Current { m_Folder.Path() };
  std::unique_ptr<LocalRDBSource_c> m_pSource;
  std::string m_Old;
  std::string m_New;
  ShowAllLogLines_c m_ShowAll;
  LogCapture_c m_Log;
};

TEST_F(PrepatchTest, NeededResourcesAndPatchesAreImportedAndAnExpiredFileDeletedAfterwards) {
  Write("a.prepatch", GoodFile(Expired()));
  std::vector<std::array<uint64_t, 4>> reports;
  PrepatchImportResult_s result =
      ImportPrepatches(*m_pSource, [&](uint32_t nDone, uint32_t nTotal, uint64_t nBytes, uint64_t nBytesTotal) {
        reports.push_back({ nDone, nTotal, nBytes, nBytesTotal });
        return true;
      });
  EXPECT_EQ(result.m_nFiles, 1u);
  EXPECT_EQ(result.m_nItemsTotal, 3u);
  EXPECT_EQ(result.m_nResourcesStored, 2u);
  EXPECT_EQ(result.m_nPatchesApplied, 1u);
  EXPECT_EQ(result.m_nItemsFailed, 0u);
  EXPECT_TRUE(IsCurrent(1, 1));
  EXPECT_TRUE(IsCurrent(1, 2));
  EXPECT_TRUE(IsCurrent(1, 4));
  EXPECT_TRUE(StoredBytes(*m_pSource, 1, 2) == m_New);
  EXPECT_EQ(StoredBytes(*m_pSource, 1, 4), "four");
  // The first report comes at once, after the first item.
  ASSERT_FALSE(reports.empty());
  // One of three items is done, and its 3 bytes are those of "one". Further reports depend on how
  // long the import takes, so only the first is checked.
  EXPECT_EQ(reports[0][0], 1u);
  EXPECT_EQ(reports[0][1], 3u);
  EXPECT_EQ(reports[0][2], 3u);
  EXPECT_TRUE(m_Log.Contains("Using 2/4 (0.00 MB/0.00 MB) resources from prepatch prepatches/a.prepatch"))
      << m_Log.All();
  EXPECT_TRUE(m_Log.Contains("Using 1/1 ("));
  EXPECT_TRUE(m_Log.Contains("resources patches from prepatch prepatches/a.prepatch"));
  EXPECT_TRUE(m_Log.Contains("Starting import of prepatch prepatches/a.prepatch"));
  EXPECT_TRUE(m_Log.Contains("Done with prepatch prepatches/a.prepatch"));
  EXPECT_TRUE(m_Log.Contains("Deleteing old ("));
  EXPECT_FALSE(Test_n::Exists(Path("a.prepatch")));
  EXPECT_EQ(result.m_nFilesDeleted, 1u);
}

TEST_F(PrepatchTest, FileNotYetExpiredStaysAndASecondImportTakesNothing) {
  Write("b.prepatch", GoodFile(Later()));
  EXPECT_EQ(ImportPrepatches(*m_pSource, nullptr).m_nResourcesStored, 2u);
  EXPECT_TRUE(Test_n::Exists(Path("b.prepatch")));
  m_Log.Clear();
  // The file still lists everything, but each resource is now current, so the scan selects nothing
  // and the totals are zero.
  PrepatchImportResult_s second = ImportPrepatches(*m_pSource, nullptr);
  EXPECT_EQ(second.m_nItemsTotal, 0u);
  EXPECT_TRUE(m_Log.Contains("Using 0/4 (0.00 MB/0.00 MB) resources from prepatch"));
  EXPECT_TRUE(Test_n::Exists(Path("b.prepatch")));
}

TEST_F(PrepatchTest, VersionOnePrepatchHasNoPatchCount) {
  Write("v1.prepatch", PrepatchBytes(1, Later(), { { 1, 1, "one", HashOf("one") } }, {}));
  PrepatchImportResult_s result = ImportPrepatches(*m_pSource, nullptr);
  EXPECT_EQ(result.m_nResourcesStored, 1u);
  EXPECT_TRUE(IsCurrent(1, 1));
}

TEST_F(PrepatchTest, DamagedFilesAreSkippedWithTheirMessageAndNeverDeleted) {
  // Already expired, so where a damaged file keeps this time, its survival comes from being
  // skipped and not from its age.
  const std::string good = PrepatchBytes(2, Expired(), { { 1, 1, "one", HashOf("one") } }, {});
  std::string badListMagic = good;
  badListMagic[badListMagic.size() - 44] = 'X';  // "PPRL": the list is 12 + 32 bytes at the end
  // The cases follow the order of the checks in ReadPrepatch, each getting past those before its
  // own. 400,000 resources are below the limit but would need 12,800,000 bytes, and 3 patches
  // would need 144, which these files do not hold.
  struct Case_s {
    const char* pzName;
    std::string bytes;
    const char* pzMessage;
  } const cases[] = {
    { "empty file", "", "has unknown magic 00000000" },
    { "wrong magic", "XRPA" + good.substr(4), "has unknown magic 41505258" },
    { "version 3", Bytes_c().Raw("PRPA").U32(3).U32(0).U32(16).Str(), "has unknown version 3" },
    { "list beyond the file", Bytes_c().Raw("PRPA").U32(2).U32(0).U32(1000).Str(),
      "failed to seek to resource list at 1000" },
    { "wrong list magic", badListMagic, "has unknown resource list magic" },
    { "500,001 resources", PrepatchBytes(2, Expired(), {}, {}, 500001, 0),
      "has unreasonable high resource count 500001" },
    { "500,001 patches", PrepatchBytes(2, Expired(), {}, {}, 0, 500001), "has unreasonable high patch count 500001" },
    { "resource list longer than the file", PrepatchBytes(2, Expired(), {}, {}, 400000, 0),
      "failed while reading resource index" },
    { "patch list longer than the file", PrepatchBytes(2, Expired(), {}, {}, 0, 3),
      "failed while reading patch index" },
  };
  for (const Case_s& c : cases) {
    SCOPED_TRACE(c.pzName);
    m_Log.Clear();
    LogCase(c.pzName);
    Write("damaged.prepatch", c.bytes);
    PrepatchImportResult_s result = ImportPrepatches(*m_pSource, nullptr);
    EXPECT_EQ(result.m_nFiles, 0u);
    EXPECT_TRUE(m_Log.Contains("prepatches/damaged.prepatch")) << m_Log.All();
    EXPECT_TRUE(m_Log.Contains(c.pzMessage)) << m_Log.All();
    EXPECT_TRUE(Test_n::Exists(Path("damaged.prepatch")));
  }
  EXPECT_FALSE(IsCurrent(1, 1));
}

TEST_F(PrepatchTest, ItemsThatFailAreLoggedAndTheRestIsImported) {
  const std::string patch = CliPatch(m_Folder, m_Old, m_New);
  // All four items carry the hashes the source expects, so they are selected and fail only during
  // the import: at the offset, at the size, at the hash comparison and, with half a patch, when it
  // is applied.
  Write("c.prepatch", PrepatchBytes(2, Expired(),
                                    {
                                        { 1, 1, "one", HashOf("one"), {}, 1 << 30 },        // offset beyond the file
                                        { 1, 4, "four", HashOf("four"), {}, -1, 1 << 30 },  // size beyond the file
                                        { 1, 4, "fuor", HashOf("four") },                   // damaged bytes
                                    },
                                    { { 1, 2, patch.substr(0, patch.size() / 2), HashOf(m_New), HashOf(m_Old) } }));
  // Comes after c.prepatch in name order and offers 1:1 again, which is still needed because the
  // first attempt failed.
  Write("d.prepatch", PrepatchBytes(2, Expired(), { { 1, 1, "one", HashOf("one") } }, {}));
  PrepatchImportResult_s result = ImportPrepatches(*m_pSource, nullptr);
  EXPECT_EQ(result.m_nItemsFailed, 4u);
  EXPECT_EQ(result.m_nResourcesStored, 1u);
  EXPECT_TRUE(m_Log.Contains("Prepatch prepatches/c.prepatch, failed to seek to resource 1:1 at 1073741824"))
      << m_Log.All();
  EXPECT_TRUE(m_Log.Contains("Prepatch prepatches/c.prepatch, failed to read resource 1:4 at "));
  EXPECT_TRUE(m_Log.Contains("Prepatch prepatches/c.prepatch, resource 1:4 does not match its hash"));
  EXPECT_TRUE(m_Log.Contains("Prepatch prepatches/c.prepatch, failed to insert patch 1:2 into rdb"));
  // The damaged bytes never count as the expected version; the other file still delivers 1:1.
  EXPECT_FALSE(LocationOf(*m_pSource, 1, 4).IsStored());
  EXPECT_TRUE(IsCurrent(1, 1));
  EXPECT_FALSE(IsCurrent(1, 2));
  // Deleted although none of its items could be used: the file was expired and gone through to the
  // end, and failures do not count.
  EXPECT_FALSE(Test_n::Exists(Path("c.prepatch")));
  EXPECT_FALSE(Test_n::Exists(Path("d.prepatch")));
}

TEST_F(PrepatchTest, CancelledImportSkipsTheRestAndDeletesNothing) {
  Write("e.prepatch", GoodFile(Expired()));
  Write("f.prepatch", PrepatchBytes(2, Expired(), { { 1, 4, "four", HashOf("four") } }, {}));
  uint32_t nReports = 0;
  // The answer is false at the first report, which comes after 1:1 is stored. The rest of
  // e.prepatch and all of f.prepatch are then skipped, and both files stay although they are
  // expired.
  PrepatchImportResult_s result = ImportPrepatches(*m_pSource, [&](uint32_t, uint32_t, uint64_t, uint64_t) {
    ++nReports;
    return false;
  });
  EXPECT_TRUE(result.m_bCancelled);
  EXPECT_EQ(nReports, 1u);
  EXPECT_EQ(result.m_nResourcesStored, 1u);  // the item before the answer
  EXPECT_FALSE(IsCurrent(1, 2));
  EXPECT_TRUE(Test_n::Exists(Path("e.prepatch")));
  EXPECT_TRUE(Test_n::Exists(Path("f.prepatch")));
  EXPECT_FALSE(m_Log.Contains("Done with prepatch"));
  EXPECT_FALSE(m_Log.Contains("Deleteing old"));
}

}  // namespace
