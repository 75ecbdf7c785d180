/*
 * Exercises the merge of a hash index into a local resource source, and the update planner that
 * then fetches patches, packs and whole resources over HTTP from a local nginx. A test describes
 * resources as small lists, turns them into an index, imports it, and then plans an update or asks
 * for a single resource. Results are read back from the source's tables, the planner's counters
 * and the captured log. The nginx process and its folder are shared by the whole suite, while
 * source, planner and HTTP manager are rebuilt for each test. Downloads run in the background, so
 * checks of downloaded data come after WaitUntilIdle.
 */
#include "rdb/update/UpdatePlanner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/Assert.h"
#include "http/HTTPManager.h"
#include "rdb/store/ResourceManager.h"
#include "rdb/update/UpdateTestSupport.h"
#include "support/Nginx.h"

using namespace RDBTest_n;
using namespace UpdateTest_n;
using namespace std::chrono_literals;

namespace {

// One resource of a hash index.
struct Res_s {
  // The tests fill this struct by position, so the order of the fields is part of its use: type,
  // instance, bytes, flags, language, plain. Fields left out at the end keep their defaults, which
  // gives a resource that updates fetch and that has no language.
  uint32_t m_nType;
  uint32_t m_nInstance;
  std::string m_Bytes;  // as served and stored (possibly IOz-packed)
  uint16_t m_nFlags { RDBLOCATIONFLAG_FetchDuringUpdate };
  const char* m_pzLanguage { nullptr };
  std::string m_Plain {};  // the unpacked bytes when m_Bytes is packed

  // A packed resource must set m_Plain, because without it the packed bytes count as the plain
  // ones and the expected hash is taken over the wrong data.
  const std::string& Plain() const { return m_Plain.empty() ? m_Bytes : m_Plain; }
};

// Packs the first two characters with the first in the low byte: "de" is 0x64, 0x65 and gives
// 0x6564. A null pointer gives 0, the value for no language. The casts to uint8_t stop a negative
// char from spreading its sign into the high byte. The string must not be empty, since pz[1] is
// read without a check.
uint16_t Language(const char* pz) {
  return pz ? static_cast<uint16_t>(static_cast<uint8_t>(pz[0]) | static_cast<uint8_t>(pz[1]) << 8) : 0;
}

// Builds the index a server would publish for these resources. The list is taken by value so it
// can be sorted here, and callers may write their resources in any order. nRoot only makes root
// hashes differ between indices; it is not derived from the entries.
RDBHashIndex IndexOf(std::vector<Res_s> resources, uint8_t nRoot) {
  std::sort(resources.begin(), resources.end(), [](const Res_s& a, const Res_s& b) {
    return a.m_nType != b.m_nType ? a.m_nType < b.m_nType : a.m_nInstance < b.m_nInstance;
  });
  RDBHashIndex index;
  index.m_RootHash = FilledHash(nRoot);
  for (const Res_s& resource : resources) {
    HashEntry entry;
    entry.m_nType = resource.m_nType;
    entry.m_nInstance = resource.m_nInstance;
    // Size and hash describe different bytes for a packed resource: the size is that of the packed
    // bytes as served, the hash that of the unpacked ones. Storing has to unpack before it can
    // compare hashes.
    entry.m_nSize = static_cast<uint32_t>(resource.m_Bytes.size());
    entry.m_Hash = HashOf(resource.Plain());
    entry.m_nFlags = resource.m_nFlags;
    entry.m_nLanguage = Language(resource.m_pzLanguage);
    index.m_Entries.push_back(entry);
  }
  return index;
}

// Announces a patch in the index without publishing it; a test that wants the download to succeed
// must also write the file to the server folder. Sorting after each insert keeps the list ordered
// by old hash, then new hash, whatever order the calls come in.
void AddPatch(RDBHashIndex& index, const std::string& old, const std::string& now, uint32_t nSize) {
  index.m_Patches.push_back({ HashOf(old), HashOf(now), nSize });
  std::sort(index.m_Patches.begin(), index.m_Patches.end(), [](const PatchEntry_s& a, const PatchEntry_s& b) {
    return a.m_OldHash != b.m_OldHash ? a.m_OldHash < b.m_OldHash : a.m_NewHash < b.m_NewHash;
  });
}

// Records assertions instead of reporting them.
std::vector<std::string> s_Assertions;
// The handler is a plain function that cannot reach the fixture, which is why the recorded
// expressions live in a namespace variable. SetUp empties it so that one test does not see the
// assertions of another.
int RecordAssertion(const char* pzExpression, const char*, int, uint32_t, const void*) {
  s_Assertions.emplace_back(pzExpression);
  return 1;
}

// Gives each test a source and a planner that know each other: the planner holds a pointer to the
// source, and the source asks the planner for downloads. Files written to the server folder stay
// there for later tests. A test that relies on a failed download therefore needs content that no
// other test serves, since addresses are derived from content hashes.
class UpdatePlannerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_pServerRoot = new Test_n::TempFolder_c;
    s_pNginx = new Test_n::Nginx_c;
    // A fatal failure here only leaves this function, so SetUp checks again that the server runs
    // before each test.
    ASSERT_TRUE(s_pNginx->Start(s_pServerRoot->Path()));
  }
  static void TearDownTestSuite() {
    // The server goes first, while the folder it serves from still exists.
    delete s_pNginx;
    delete s_pServerRoot;
  }

  void SetUp() override {
    ASSERT_TRUE(s_pNginx->IsRunning());
    // Without retries a missing file fails once and at once, which keeps the failure counts exact
    // and the waits short.
    m_HTTP.SetMaxRetries(0);
    ASSERT_TRUE(m_HTTP.Initialise());
    m_HTTP.SetBaseURL(s_pNginx->BaseURL());
    m_pSource = NewSource(m_Folder);
    m_pPlanner = std::make_unique<UpdatePlanner_c>(m_HTTP, std::vector<LocalRDBSource_c*> { m_pSource.get() });
    // Closes the loop between the two objects: from here on the source can start downloads itself
    // when a resource is fetched on demand.
    m_pSource->SetDownloadRequester(m_pPlanner.get());
    s_Assertions.clear();
    ResetAssertSites();
    m_pPreviousHandler = SetAssertHandler(&RecordAssertion);
  }
  void TearDown() override {
    (void)SetAssertHandler(m_pPreviousHandler);
    // The order matters. Network work ends first, then the source lets go of its pointer to the
    // planner, then the planner is freed, and the source goes last because the planner was built
    // with a raw pointer to it.
    m_HTTP.Shutdown();
    m_pSource->SetDownloadRequester(nullptr);
    m_pPlanner.reset();
    m_pSource.reset();
  }

  // The relative address that the planner requests doubles as the path below the server folder, so
  // a file written here is what nginx returns for that address.
  static std::string ServerPath(const std::string& url) { return s_pServerRoot->Path() + "/" + url; }
  // Serves bytes at the address of the resource whose expected MD5 is that of plain.
  static void Serve(const std::string& plain, const std::string& bytes) {
    // The address comes from the hash of the plain bytes, while the content can be anything. That
    // lets a test serve a packed copy, or wrong content under a right address.
    Test_n::WriteFile(ServerPath(MakeResourceURL(HashOf(plain))), bytes);
  }
  static void Serve(const Res_s& resource) { Serve(resource.Plain(), resource.m_Bytes); }

  // Polls every 5 ms until no HTTP task is pending and gives up with false after 20 seconds, so a
  // stuck download fails the test instead of hanging it. The steady clock keeps the limit
  // independent of changes to the system time.
  bool WaitUntilIdle() {
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (m_HTTP.GetPendingTaskCount() > 0) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  // Imports old, stores every resource of it, then imports now (which marks what changed).
  void StartFrom(const std::vector<Res_s>& old, const RDBHashIndex& now) {
    // Root hash 1 stands for the installed state; tests pass a different root for the new index. A
    // fatal failure in this helper ends the helper only, not the test that called it.
    ASSERT_TRUE(ImportHashIndex(*m_pSource, IndexOf(old, 1)));
    for (const Res_s& resource : old) {
      IOBuffer data(resource.m_Bytes.data(), resource.m_Bytes.size());
      // The bytes go straight into the source without the planner, so no request is queued and the
      // planner's counters stay untouched.
      ASSERT_TRUE(m_pSource->InsertResource(data, ResourceID_t(resource.m_nType, resource.m_nInstance)));
    }
    ASSERT_TRUE(ImportHashIndex(*m_pSource, now));
  }

  bool IsCurrent(uint32_t nType, uint32_t nInstance) {
    RDBLocation_s location = LocationOf(*m_pSource, nType, nInstance);
    // Being stored is not enough: an out-of-date copy stays stored until its replacement arrives,
    // and a broken one can be stored too. The requested mark is not looked at.
    return location.IsStored() && !location.AnyFlagsSet(RDBLOCATIONFLAG_OutOfDate | RDBLOCATIONFLAG_Broken);
  }

  static inline Test_n::TempFolder_c* s_pServerRoot = nullptr;
  static inline Test_n::Nginx_c* s_pNginx = nullptr;
  // Members are destroyed in reverse order, so the folder declared first outlives the source that
  // keeps its files in it.
  Test_n::TempFolder_c m_Folder;
  HTTPManager_c m_HTTP;
  std::unique_ptr<LocalRDBSource_c> m_pSource;
  std::unique_ptr<UpdatePlanner_c> m_pPlanner;
  AssertHandler_t m_pPreviousHandler { nullptr };
  ShowAllLogLines_c m_ShowAll;
  LogCapture_c m_Log;
};

// ---- ImportHashIndex ------------------------------------------------------------------------

TEST_F(UpdatePlannerTest, FirstImportFillsTheTablesInEntryOrderWithoutCounting) {
  struct Case_s {
    uint16_t m_nEntryFlags;
    uint8_t m_nLocationFlags;
  } const cases[] = {
    { 0x00, 0x00 }, { 0x01, 0x09 },  // fetched during updates: out of date until stored
    { 0x20, 0x28 }, { 0x10, 0x10 },  // a fallback keeps its flag
    { 0x11, 0x09 },                  // ... unless the planner fetches it
    { 0x04, 0x04 }, { 0x08, 0x00 },  // the diff marker of an entry is not the location's out-of-date bit
  };
  std::vector<Res_s> resources;
  for (uint32_t n = 0; n < std::size(cases); ++n) {
    // Instance numbers equal the case numbers, so sorting in IndexOf changes nothing and cases[n],
    // resources[n] and location 5:n stay in step in the checks below.
    resources.push_back({ 5, n, "bytes" + std::to_string(n), cases[n].m_nEntryFlags, n == 2 ? "de" : nullptr });
  }
  RDBHashIndex index = IndexOf(resources, 0x42);
  index.m_Bundles.push_back({ "Core", true, { ResourceID_t(5, 0), ResourceID_t(5, 1), ResourceID_t(5, 2) } });
  ASSERT_TRUE(ImportHashIndex(*m_pSource, index));

  for (uint32_t n = 0; n < std::size(cases); ++n) {
    SCOPED_TRACE(n);
    RDBLocation_s location = LocationOf(*m_pSource, 5, n);
    // Compares the whole flag byte, so an extra bit fails as well as a missing one. For example,
    // entry flags 0x11 must give 0x09: 0x01 is kept, 0x08 is added and 0x10 is dropped.
    EXPECT_EQ(location.m_nFlags, cases[n].m_nLocationFlags);
    EXPECT_FALSE(location.IsStored());
    EXPECT_EQ(location.m_nOffset, 0u);
    // The size is known from the index before any byte is stored, while the offset and the stored
    // hash stay empty.
    EXPECT_EQ(location.m_nSize, resources[n].m_Bytes.size());
    EXPECT_EQ(location.m_ExpectedHash, HashOf(resources[n].m_Bytes));
    EXPECT_TRUE(location.m_StoredHash.IsNull());
    EXPECT_EQ(location.m_nLanguage, n == 2 ? Language("de") : 0);
  }
  EXPECT_EQ(m_pSource->GetRootHash(), FilledHash(0x42));
  EXPECT_TRUE(m_pSource->AnyFlagsSet(RDBSOURCEFLAG_IndexChanged));
  std::vector<LocalRDBSource_c::Bundle> bundles = m_pSource->GetBundles();
  ASSERT_EQ(bundles.size(), 1u);
  std::vector<RDBIndex_s> members = bundles[0].m_Members;
  // Sorted before comparing, so the test does not depend on the order in which a bundle returns
  // its members.
  std::sort(members.begin(), members.end());
  EXPECT_EQ(members, (std::vector<RDBIndex_s> { { 5, 0 }, { 5, 1 }, { 5, 2 } }));
  // With no earlier tables there is nothing to compare with, so a first import must not report
  // every resource as new.
  EXPECT_FALSE(m_Log.Contains("New resources:"));
}

TEST_F(UpdatePlannerTest, MergeCountsNewChangedAndDeletedResourcesAndMarksNewHashes) {
  const std::vector<Res_s> old = {
    { 1, 1, "gone" },            // deleted
    { 1, 2, "same" },            // unchanged
    { 1, 3, "flags", 0x01 },     // flags change only
    { 1, 4, "version 1" },       // new MD5
    { 9, 9, "after the last" },  // dropped without being counted
  };
  // Against the old list, 1:5 is new, 1:3 and 1:4 are changed, and of those two only 1:4 has a new
  // hash. 1:1 is deleted. 9:9 sorts after the last new entry, which is why the log reports one
  // deleted resource and not two.
  std::vector<Res_s> now = { old[1], { 1, 3, "flags", 0x05 }, { 1, 4, "version 2!" }, { 1, 5, "brand new" } };
  StartFrom(old, IndexOf(now, 2));

  EXPECT_TRUE(m_Log.Contains("New resources: 1 0.00 MB")) << m_Log.All();
  EXPECT_TRUE(m_Log.Contains("Changed resources: 2 0.00 MB"));
  EXPECT_TRUE(m_Log.Contains("Changed hash resources: 1 0.00 MB"));
  EXPECT_TRUE(m_Log.Contains("Deleted resources: 1 0.00 MB"));
  EXPECT_TRUE(m_Log.Contains("Old roothash: " + HashToHex(FilledHash(1))));
  EXPECT_TRUE(m_Log.Contains("New roothash: " + HashToHex(FilledHash(2))));

  EXPECT_EQ(m_pSource->GetResourceCount(), 4u);
  EXPECT_FALSE(m_pSource->FindLocation(ResourceID_t(1, 1), false));
  EXPECT_FALSE(m_pSource->FindLocation(ResourceID_t(9, 9), false));
  EXPECT_TRUE(IsCurrent(1, 2));
  EXPECT_TRUE(IsCurrent(1, 3));
  // Exactly 0x05 also shows that a change of flags alone does not mark the copy out of date; its
  // content is still right.
  EXPECT_EQ(LocationOf(*m_pSource, 1, 3).m_nFlags, 0x05);
  RDBLocation_s changed = LocationOf(*m_pSource, 1, 4);
  EXPECT_TRUE(changed.IsStored());
  EXPECT_TRUE(changed.AnyFlagsSet(RDBLOCATIONFLAG_OutOfDate));
  EXPECT_EQ(changed.m_ExpectedHash, HashOf("version 2!"));
  // The two hashes now differ on purpose: the stored one names the copy on disk, which a patch
  // would start from, and the expected one names the copy to fetch.
  EXPECT_EQ(changed.m_StoredHash, HashOf("version 1"));
  EXPECT_FALSE(LocationOf(*m_pSource, 1, 5).IsStored());
}

// An index that names the resources of the tables is merged where they stand, and gives what the
// merge into new tables gives (forced here by one more local resource, which that merge drops).
TEST_F(UpdatePlannerTest, MergeInPlaceGivesWhatTheMergeIntoNewTablesGives) {
  const std::vector<Res_s> old = { { 1, 2, "same" }, { 1, 3, "flags", 0x01 }, { 1, 4, "version 1" } };
  const std::vector<Res_s> now = { { 1, 2, "same", RDBLOCATIONFLAG_FetchDuringUpdate, "de" },
                                   { 1, 3, "flags", 0x05 },
                                   { 1, 4, "version 2!" } };
  // Runs the same two imports on the given source and returns its tables. The inner lambda returns
  // by value, so the result is a copy that stays valid after WithTables ends. Checks here use
  // EXPECT because the ASSERT macros cannot be used in a function that returns a value.
  auto importInto = [&](LocalRDBSource_c& source, std::vector<Res_s> stored) {
    EXPECT_TRUE(ImportHashIndex(source, IndexOf(stored, 1)));
    for (const Res_s& resource : stored) {
      IOBuffer data(resource.m_Bytes.data(), resource.m_Bytes.size());
      EXPECT_TRUE(source.InsertResource(data, ResourceID_t(resource.m_nType, resource.m_nInstance)));
    }
    HashIndexImportStatistics_s stats;
    EXPECT_TRUE(ImportHashIndex(source, IndexOf(now, 2), &stats));
    // The two changed resources are 1:3 by its flags and 1:4 by its hash. The new language of 1:2
    // is taken over but not counted.
    EXPECT_EQ(stats.m_Changed.m_nCount, 2u);
    EXPECT_EQ(stats.m_ChangedHash.m_nCount, 1u);
    return source.WithTables([](const LocalRDBSource_c::Tables_s& tables) { return tables; });
  };
  LocalRDBSource_c::Tables_s inPlace = importInto(*m_pSource, old);
  Test_n::TempFolder_c otherFolder;
  std::unique_ptr<LocalRDBSource_c> pOther = NewSource(otherFolder);
  std::vector<Res_s> oldAndOneMore = old;
  // The extra resource is stored last, so the three shared ones are written in the same order in
  // both sources before it and their locations can be compared directly.
  oldAndOneMore.push_back({ 9, 9, "after the last" });
  LocalRDBSource_c::Tables_s rebuilt = importInto(*pOther, oldAndOneMore);
  EXPECT_EQ(inPlace.m_Index, rebuilt.m_Index);
  EXPECT_EQ(inPlace.m_Locations, rebuilt.m_Locations);
  EXPECT_NE(LocationOf(*m_pSource, 1, 2).m_nLanguage, 0);
  EXPECT_EQ(LocationOf(*m_pSource, 1, 3).m_nFlags, 0x05);
  EXPECT_TRUE(LocationOf(*m_pSource, 1, 4).AnyFlagsSet(RDBLOCATIONFLAG_OutOfDate));
}

// A run with nothing to do must not rewrite "le.idx"; any change must still be saved.
TEST_F(UpdatePlannerTest, ImportMarksTheIndexChangedOnlyWhenSomethingChanged) {
  const std::vector<Res_s> resources = { { 1, 1, "one" }, { 1, 2, "two", 0x01 }, { 1, 3, "three" } };
  // Builds variants of one index in which the root hash, the flags of 1:2 and the members of the
  // bundle can each be changed alone. The base is (7, 0x01, true), and each case below differs
  // from it in at most one argument.
  auto indexOf = [&](uint8_t nRoot, uint16_t nFlagsOfTwo, bool bBundleWithThree) {
    std::vector<Res_s> now = resources;
    now[1].m_nFlags = nFlagsOfTwo;
    RDBHashIndex index = IndexOf(now, nRoot);
    index.m_Bundles.push_back({ "Core", true, { ResourceID_t(1, 1), ResourceID_t(1, 2) } });
    if (bBundleWithThree) index.m_Bundles[0].m_Members.push_back(ResourceID_t(1, 3));
    return index;
  };
  struct Case_s {
    const char* pzName;
    RDBHashIndex index;
    bool bChanged;
  } const cases[] = {
    { "the same index again", indexOf(7, 0x01, true), false },
    { "another root hash", indexOf(8, 0x01, true), true },
    { "an entry's flags", indexOf(7, 0x05, true), true },
    { "a bundle's members", indexOf(7, 0x01, false), true },
  };
  for (const Case_s& c : cases) {
    SCOPED_TRACE(c.pzName);
    // Brings the source back to the base index, whatever the previous case left in it.
    StartFrom(resources, indexOf(7, 0x01, true));
    // Saving clears the changed mark that StartFrom set, as the next line confirms. Without this
    // the case with the identical index would find the mark already set.
    ASSERT_TRUE(m_pSource->SaveIndices(true));
    ASSERT_FALSE(m_pSource->AnyFlagsSet(RDBSOURCEFLAG_IndexChanged));
    ASSERT_TRUE(ImportHashIndex(*m_pSource, c.index));
    EXPECT_EQ(m_pSource->AnyFlagsSet(RDBSOURCEFLAG_IndexChanged), c.bChanged);
  }
}

TEST_F(UpdatePlannerTest, StopBitEndsTheImportWithEmptyTables) {
  // The move from root hash 1 to 2 leaves the source marked as changed. The stopped import must
  // take that mark away, or the emptied tables would count as a change to be saved.
  StartFrom({ { 1, 1, "one" } }, IndexOf({ { 1, 1, "one" } }, 2));
  m_pSource->SetFlags(RDBSOURCEFLAG_StopRequested);
  EXPECT_FALSE(ImportHashIndex(*m_pSource, IndexOf({ { 1, 1, "two" } }, 3)));
  EXPECT_EQ(m_pSource->GetResourceCount(), 0u);
  EXPECT_FALSE(m_pSource->AnyFlagsSet(RDBSOURCEFLAG_IndexChanged));
  m_pSource->ClearFlags(RDBSOURCEFLAG_StopRequested);
}

// ---- UpdateResources: what is planned -------------------------------------------------------

TEST_F(UpdatePlannerTest, PatchIsPlannedEvenWithoutTheFetchFlagAndNothingElseIsWithoutIt) {
  const std::vector<Res_s> old = {
    { 1, 1, "patched v1", 0x00 }, { 1, 2, "unrequired v1", 0x00 }, { 1, 3, "changed v1" },
    { 1, 4, "current" },          { 1, 5, "never v1", 0x20 },
  };
  const std::vector<Res_s> now = {
    { 1, 1, "patched v2", 0x00 }, { 1, 2, "unrequired v2", 0x00 }, { 1, 3, "changed v2" },
    { 1, 4, "current" },          { 1, 5, "never v2", 0x20 },      { 1, 6, "new" },
  };
  RDBHashIndex index = IndexOf(now, 2);
  const std::string patch = LibraryPatch("patched v1", "patched v2");
  // The real patch length goes into the index because the planner's byte count for patches is
  // compared with it below.
  AddPatch(index, "patched v1", "patched v2", static_cast<uint32_t>(patch.size()));
  // Served: a patch that is missing falls back to the whole resource, which marks the location,
  // and could do so before the checks below.
  Test_n::WriteFile(ServerPath(MakeResourcePatchURL(HashOf("patched v2"), HashOf("patched v1"))), patch);
  StartFrom(old, index);
  ASSERT_TRUE(m_pPlanner->UpdateResources(*m_pSource, {}, index, "en"));

  UpdatePlanStatistics_s stats = m_pPlanner->GetPlanStatistics();
  EXPECT_EQ(stats.m_Patches.m_nCount, 1u);
  EXPECT_EQ(stats.m_Patches.m_nBytes, patch.size());
  EXPECT_EQ(stats.m_Changed.m_nCount, 1u);
  EXPECT_EQ(stats.m_New.m_nCount, 1u);
  // Three downloads are planned: the patch for 1:1, the changed 1:3 and the new 1:6. 1:2 and 1:5
  // are out of date too but have neither a patch nor the fetch flag, and 1:4 is current.
  EXPECT_EQ(stats.m_nPlanned, 3u);
  EXPECT_TRUE(m_Log.Contains("Resource 1:2 is in a bundle but not required."));
  EXPECT_TRUE(m_Log.Contains("Downloading patches:      1     0.00 MB")) << m_Log.All();
  // The patch request does not mark the location; the whole downloads do.
  EXPECT_FALSE(LocationOf(*m_pSource, 1, 1).AnyFlagsSet(RDBLOCATIONFLAG_Requested));
  // Nothing is served for 1:3, so its download fails, and a failed download keeps the requested
  // mark. The check holds however fast the request is answered.
  EXPECT_TRUE(LocationOf(*m_pSource, 1, 3).AnyFlagsSet(RDBLOCATIONFLAG_Requested));
  EXPECT_FALSE(LocationOf(*m_pSource, 1, 2).AnyFlagsSet(RDBLOCATIONFLAG_Requested));
  EXPECT_FALSE(LocationOf(*m_pSource, 1, 5).AnyFlagsSet(RDBLOCATIONFLAG_Requested));
  ASSERT_TRUE(WaitUntilIdle());
  EXPECT_TRUE(IsCurrent(1, 1));
}

TEST_F(UpdatePlannerTest, LanguageQualityAndBundleRules) {
  const uint32_t kTexture = RESOURCETYPE_Texture;
  // A low quality texture has its own type, made by setting one bit, and shares the instance
  // number with the normal one. Here only instance 1 exists in both forms.
  const uint32_t kLowTexture = kTexture | RESOURCETYPE_LowQualityBit;
  const std::vector<Res_s> resources = {
    { 4, 1, "german", 0x01, "de" },
    { 4, 2, "english", 0x01, "en" },
    { kTexture, 1, "texture with low variant" },
    { kTexture, 2, "texture without low variant" },
    { kLowTexture, 1, "low texture" },
    { 6, 1, "not in the bundle" },
  };
  RDBHashIndex index = IndexOf(resources, 2);
  index.m_Bundles.push_back(
      { "Core",
        true,
        { ResourceID_t(4, 1), ResourceID_t(4, 2), ResourceID_t(kTexture, 1), ResourceID_t(kTexture, 2) } });
  // The resource manager holds the excluded types; its own main source lives in another folder.
  Test_n::TempFolder_c managerFolder;
  // Declared before the guard below, so the manager is destroyed first, while this folder is still
  // the current one.
  CurrentFolder_c current(managerFolder.Path());
  ASSERT_TRUE(CreateResourceManager());
  // Destroys the manager on every way out of the test, including an early return from a failed
  // ASSERT.
  struct ManagerGuard_s {
    ~ManagerGuard_s() { DestroyResourceManager(); }
  } managerGuard;
  m_pPlanner->SetResourceManager(GetResourceManager());
  struct Case_s {
    const char* pzName;
    const char* pzLanguage;
    bool bLowQualityTextures;
    std::set<String> enabled;
    // Written in any order, because the list is sorted before it is compared. With low quality
    // textures, texture 1 gives way to its low variant but texture 2 is still planned, since it
    // has none. With only Core enabled, 6:1 is left out for its bundle, while the low texture
    // counts under quality although it is not in Core either.
    std::vector<RDBIndex_s> planned;
    uint32_t nExcludedLocalized, nExcludedQuality, nExcludedBundles;
  } const cases[] = {
    { "en, high quality, all bundles",
      "en",
      false,
      {},
      { { 4, 2 }, { kTexture, 1 }, { kTexture, 2 }, { 6, 1 } },
      1,
      1,
      0 },
    { "de", "de", false, {}, { { 4, 1 }, { kTexture, 1 }, { kTexture, 2 }, { 6, 1 } }, 1, 1, 0 },
    { "no language filter",
      "english",
      false,
      {},
      { { 4, 1 }, { 4, 2 }, { kTexture, 1 }, { kTexture, 2 }, { 6, 1 } },
      0,
      1,
      0 },
    { "low quality textures",
      nullptr,
      true,
      {},
      { { 4, 1 }, { 4, 2 }, { kTexture, 2 }, { kLowTexture, 1 }, { 6, 1 } },
      0,
      1,
      0 },
    { "bundle Core only",
      nullptr,
      false,
      { "Core" },
      { { 4, 1 }, { 4, 2 }, { kTexture, 1 }, { kTexture, 2 } },
      0,
      1,
      1 },
    { "enabled names that match no bundle",
      nullptr,
      false,
      { "Other" },
      { { 4, 1 }, { 4, 2 }, { kTexture, 1 }, { kTexture, 2 }, { 6, 1 } },
      0,
      1,
      0 },
  };
  for (const Case_s& c : cases) {
    SCOPED_TRACE(c.pzName);
    // Drops the requested marks of the previous case, which would otherwise show up as planned
    // here.
    m_pSource->ClearIndex();
    ASSERT_TRUE(ImportHashIndex(*m_pSource, index));
    // The excluded types belong to the resource manager and outlast a case, so the texture type
    // must be removed again as well as added.
    if (c.bLowQualityTextures) {
      AddExcludedType(kTexture);
    } else {
      RemoveExcludedType(kTexture);
    }
    ASSERT_TRUE(m_pPlanner->UpdateResources(*m_pSource, c.enabled, index, c.pzLanguage));
    UpdatePlanStatistics_s stats = m_pPlanner->GetPlanStatistics();
    EXPECT_EQ(stats.m_ExcludedLocalized.m_nCount, c.nExcludedLocalized);
    EXPECT_EQ(stats.m_ExcludedQuality.m_nCount, c.nExcludedQuality);
    EXPECT_EQ(stats.m_ExcludedBundles.m_nCount, c.nExcludedBundles);
    std::vector<RDBIndex_s> requested;
    // The tables are read under WithTables, and the result follows index order. Only the expected
    // list needs sorting.
    m_pSource->WithTables([&](const LocalRDBSource_c::Tables_s& tables) {
      for (size_t n = 0; n < tables.m_Index.size(); ++n) {
        if (tables.m_Locations[n].AnyFlagsSet(RDBLOCATIONFLAG_Requested)) requested.push_back(tables.m_Index[n]);
      }
    });
    std::vector<RDBIndex_s> planned = c.planned;
    std::sort(planned.begin(), planned.end());
    EXPECT_EQ(requested, planned);
    // None of these resources is served, so the downloads fail. Waiting lets them end before the
    // next case clears the index under them.
    ASSERT_TRUE(WaitUntilIdle());
  }
}

TEST_F(UpdatePlannerTest, AnEntryMissingForARecordIsReportedAndABigUpdateOnlyReported) {
  // 3,000,000,000 bytes of new resources: reported, planned anyway.
  std::vector<Res_s> resources = { { 1, 1, "a" }, { 1, 2, "b" }, { 1, 3, "c" } };
  RDBHashIndex index = IndexOf(resources, 2);
  ASSERT_TRUE(ImportHashIndex(*m_pSource, index));
  // Only the index given to the planner gets the huge sizes, after the import. The reported total
  // therefore comes from the index entries and not from the tables.
  for (HashEntry& entry : index.m_Entries) entry.m_nSize = 1500000000;
  index.m_Entries.erase(index.m_Entries.begin() + 1);  // the index no longer describes 1:2
  ASSERT_TRUE(m_pPlanner->UpdateResources(*m_pSource, {}, index, nullptr));
  // The first assertion comes from record 1:2 meeting entry 1:3. The planner goes on, and 1:3
  // still finds its entry, so two files remain: 2 x 1,500,000,000 bytes is 2861.02 MB, above the
  // limit of 2048 MB.
  ASSERT_EQ(s_Assertions.size(), 2u);
  EXPECT_EQ(
      s_Assertions[0].rfind("pcHashEntry->m_nType==cIndex.m_nType && pcHashEntry->m_nInstance==cIndex.m_nInstance\n"
                            "\r\nIndex=1:2. HashEntry=1:3.",
                            0),
      0u)
      << s_Assertions[0];
  EXPECT_EQ(
      s_Assertions[1].rfind("nNewDownloadSize+nChangedDownloadSize+nPatchDownloadSize < uint64(2)*1024*1024*1024\n"
                            "Big patch: 2 files, 2861.02 MB",
                            0),
      0u)
      << s_Assertions[1];
  EXPECT_EQ(m_pPlanner->GetPlanStatistics().m_New.m_nCount, 2u);
  ASSERT_TRUE(WaitUntilIdle());
}

TEST_F(UpdatePlannerTest, PackIsRequestedOnceWhenAnyOfItsResourcesIsNeeded) {
  const std::vector<Res_s> old = { { 2, 1, "p1" }, { 2, 2, "p2 old", 0x00 }, { 2, 3, "p3" } };
  // 2:2 and 2:3 are both out of date and lack the fetch flag, so neither is requested as a whole
  // resource. The single queued file can only be the pack, and two needy members must not queue it
  // twice.
  const std::vector<Res_s> now = { { 2, 1, "p1" }, { 2, 2, "p2 new", 0x00 }, { 2, 3, "p3 new", 0x00 } };
  RDBHashIndex index = IndexOf(now, 2);
  index.m_Packs.push_back({ 2, 100, FilledHash(0x77), { 99, 1, 2, 3 } });  // 2:99 is unknown
  StartFrom(old, index);
  const int32_t nQueued = m_HTTP.GetStatistics().m_nFilesQueued;
  ASSERT_TRUE(m_pPlanner->UpdateResources(*m_pSource, {}, index, nullptr));
  EXPECT_EQ(m_HTTP.GetStatistics().m_nFilesQueued - nQueued, 1);
  EXPECT_EQ(m_pPlanner->GetPlanStatistics().m_nPacksRequested, 1u);
  EXPECT_TRUE(m_Log.Contains("Index of resource 2:99 could not be located while checking pack"));
  // The pack is not published, so the request ends in the failure that the following checks look
  // for.
  ASSERT_TRUE(WaitUntilIdle());
  EXPECT_TRUE(m_Log.Contains("Resource pack " + s_pNginx->BaseURL() + MakeResourcePackURL(FilledHash(0x77)) +
                             " failed to download"))
      << m_Log.All();
  EXPECT_EQ(m_pPlanner->GetCounters().m_nPackFailures, 1u);
}

// ---- RequestResourceDownload ----------------------------------------------------------------

TEST_F(UpdatePlannerTest, SecondRequestDoesNothingUnlessSynchronous) {
  const Res_s resource { 3, 1, "served later" };
  ASSERT_TRUE(ImportHashIndex(*m_pSource, IndexOf({ resource }, 2)));
  const ResourceID_t id(3, 1);
  // Not on the server yet: the download fails and the location keeps its requested mark.
  ASSERT_TRUE(m_pPlanner->RequestResourceDownload(*m_pSource, id, false, 12));
  // The first attempt must be over before the file is served, or it might still succeed and leave
  // nothing for the second request to prove.
  ASSERT_TRUE(WaitUntilIdle());
  EXPECT_TRUE(LocationOf(*m_pSource, 3, 1).AnyFlagsSet(RDBLOCATIONFLAG_Requested | RDBLOCATIONFLAG_OutOfDate));
  EXPECT_EQ(m_pPlanner->GetCounters().m_nDownloadFailures, 1u);

  Serve(resource);
  const int32_t nQueued = m_HTTP.GetStatistics().m_nFilesQueued;
  EXPECT_TRUE(m_pPlanner->RequestResourceDownload(*m_pSource, id, false, 12));
  // The file is available by now, so an unchanged queue shows that the requested mark alone holds
  // back a second request. The call still returns true.
  EXPECT_EQ(m_HTTP.GetStatistics().m_nFilesQueued, nQueued);
  EXPECT_FALSE(IsCurrent(3, 1));

  // A synchronous fetch joins (here: starts) the download and returns once it is stored.
  EXPECT_TRUE(m_pPlanner->RequestResourceDownload(*m_pSource, id, true, 12));
  EXPECT_TRUE(IsCurrent(3, 1));

  // A broken location is not fetched again.
  EditLocation(*m_pSource, 3, 1, [](RDBLocation_s& location) { location.m_nFlags = RDBLOCATIONFLAG_Broken; });
  // The edit above replaced all flags, so the requested mark is gone and the refusal comes from
  // the broken flag alone. Waiting for the result makes no difference.
  EXPECT_FALSE(m_pPlanner->RequestResourceDownload(*m_pSource, id, false, 12));
  EXPECT_FALSE(m_pPlanner->RequestResourceDownload(*m_pSource, id, true, 12));
}

TEST_F(UpdatePlannerTest, OnDemandFetchOfTheSourceDownloadsThroughThePlanner) {
  const Res_s resource { 3, 2, "fetched on demand" };
  // The file must exist before the fetch, since a synchronous load has its result when it returns.
  Serve(resource);
  ASSERT_TRUE(ImportHashIndex(*m_pSource, IndexOf({ resource }, 2)));
  ResourceBufferHolder_c buffer;
  // The test never calls the planner itself; the source reaches it through the requester set in
  // SetUp and returns the bytes after they have been downloaded.
  ASSERT_EQ(m_pSource->FetchResource(ResourceID_t(3, 2), *buffer, RESMNGRFLAG_SyncLoad), RDBFETCH_Ok);
  EXPECT_EQ(buffer->View(), resource.m_Bytes);
}

// ---- Storing --------------------------------------------------------------------------------

TEST_F(UpdatePlannerTest, StoreChecksTheUnpackedHashAndKeepsFiveTypesUnpacked) {
  const std::string plain = OldText(100);
  const std::string packed = PackIOz1(plain);
  const std::vector<Res_s> resources = {
    { RESOURCETYPE_Texture, 1, packed, 0x01, nullptr, plain },
    { RESOURCETYPE_KeptUnpacked1, 1, packed, 0x01, nullptr, plain },
    { RESOURCETYPE_KeptUnpacked2, 1, packed, 0x01, nullptr, plain },
    { RESOURCETYPE_AudioA, 1, packed, 0x01, nullptr, plain },
    { RESOURCETYPE_AudioB, 1, packed, 0x01, nullptr, plain },
    { 7, 1, packed, 0x01, nullptr, plain },  // stays packed
    { 7, 2, "right" },
  };
  ASSERT_TRUE(ImportHashIndex(*m_pSource, IndexOf(resources, 2)));
  for (const Res_s& resource : resources) {
    SCOPED_TRACE(resource.m_nType);
    IOBuffer data(resource.m_Bytes.data(), resource.m_Bytes.size());
    // The data is packed, but the expected hash is that of the unpacked bytes, so success shows
    // that the hash is checked after unpacking. This holds for type 7 as well, although its bytes
    // are then kept packed.
    ASSERT_TRUE(m_pPlanner->StoreDownloadedResource(ResourceID_t(resource.m_nType, resource.m_nInstance), data));
    const bool bUnpacked = resource.m_nType != 7;
    // Comparing inside EXPECT_TRUE keeps long or binary content out of the failure message.
    EXPECT_TRUE(StoredBytes(*m_pSource, resource.m_nType, resource.m_nInstance) ==
                (bUnpacked ? plain : resource.m_Bytes));
  }
  // The loop has already stored "right" for 7:2, so this failed store meets an existing copy,
  // which must survive beside the broken flag.
  IOBuffer wrong("wrong", 5);
  EXPECT_FALSE(m_pPlanner->StoreDownloadedResource(ResourceID_t(7, 2), wrong));
  EXPECT_TRUE(m_Log.Contains("Resource 7:2 does not have correct md5 (" + HashToHex(HashOf("wrong")) +
                             "!=" + HashToHex(HashOf("right")) + ")"));
  RDBLocation_s broken = LocationOf(*m_pSource, 7, 2);
  EXPECT_TRUE(broken.AnyFlagsSet(RDBLOCATIONFLAG_Broken));
  EXPECT_TRUE(broken.IsStored());  // the earlier copy is kept
  EXPECT_EQ(m_pPlanner->GetCounters().m_nStoreFailures, 1u);
}

TEST_F(UpdatePlannerTest, StoreTriesTheNextSourceWhenOneDoesNotKnowTheResource) {
  Test_n::TempFolder_c other;
  auto pOther = NewSource(other);
  ASSERT_TRUE(ImportHashIndex(*pOther, IndexOf({ { 1, 1, "only here" } }, 2)));
  ASSERT_TRUE(ImportHashIndex(*m_pSource, IndexOf({ { 1, 2, "elsewhere" } }, 2)));
  // The order of the list is the order of the attempts. The first source knows only 1:2, so 1:1
  // must pass on to the second without the first miss counting as a failure.
  std::vector<LocalRDBSource_c*> sources = { m_pSource.get(), pOther.get() };
  IOBuffer data("only here", 9);
  EXPECT_TRUE(StoreDownloadedResource(sources, ResourceID_t(1, 1), data));
  EXPECT_TRUE(StoredBytes(*pOther, 1, 1) == "only here");
}

TEST_F(UpdatePlannerTest, DropOutOfDateBundleResourcesDropsStaleCopiesOfEnabledBundles) {
  const std::vector<Res_s> old = { { 1, 1, "a v1" }, { 1, 2, "b v1" }, { 1, 3, "c" } };
  // 1:1 and 1:2 become out of date and each sits in its own bundle. 1:3 is current and in no
  // bundle, so it must survive all cases.
  RDBHashIndex now = IndexOf({ { 1, 1, "a v2" }, { 1, 2, "b v2" }, { 1, 3, "c" } }, 2);
  now.m_Bundles.push_back({ "A", true, { ResourceID_t(1, 1) } });
  now.m_Bundles.push_back({ "B", false, { ResourceID_t(1, 2) } });
  struct Case_s {
    const char* pzName;
    std::set<String> enabled;
    bool bDropsA, bDropsB;
  } const cases[] = {
    { "bundle A", { "A" }, true, false },
    { "both", { "A", "B" }, true, true },
    { "no bundle holds anything enabled", { "Z" }, true, true },
  };
  for (const Case_s& c : cases) {
    SCOPED_TRACE(c.pzName);
    m_pSource->ClearIndex();
    StartFrom(old, now);
    // StartFrom leaves the changed mark set. Clearing it here makes the last check prove that
    // dropping copies sets it.
    m_pSource->ClearFlags(RDBSOURCEFLAG_IndexChanged);
    DropOutOfDateBundleResources(*m_pSource, c.enabled);
    for (auto [nInstance, bDrops] : { std::pair { 1u, c.bDropsA }, std::pair { 2u, c.bDropsB } }) {
      RDBLocation_s location = LocationOf(*m_pSource, 1, nInstance);
      // A dropped resource loses its copy and its out-of-date flag together, so afterwards it
      // looks like one that was never stored. One that is not dropped keeps both.
      EXPECT_EQ(!location.IsStored(), bDrops) << nInstance;
      EXPECT_EQ(!location.AnyFlagsSet(RDBLOCATIONFLAG_OutOfDate), bDrops) << nInstance;
      if (bDrops) {
        EXPECT_TRUE(location.m_StoredHash.IsNull());
      }
    }
    EXPECT_TRUE(IsCurrent(1, 3));
    EXPECT_TRUE(m_pSource->AnyFlagsSet(RDBSOURCEFLAG_IndexChanged));
  }
}

// ---- The whole path over nginx --------------------------------------------------------------

TEST_F(UpdatePlannerTest, UpdateFetchesPatchesPacksAndWholeResourcesAndNamesWhatIsMissing) {
  const std::string textOld = OldText(600, 3);
  const std::string textNew = Changed(textOld);
  const std::string otherOld = OldText(500, 5);
  const std::string otherNew = Changed(otherOld);
  const std::string texture = OldText(80, 9);
  const std::string packedOther = OldText(70, 11);

  // Each resource takes its own route: 1:1 is fetched whole, 1:2 by patch, 1:3 by a patch that
  // fails and then whole, and 2:2 only through the pack. The new list adds 1:4 with wrong content,
  // 1:5 and a texture in packed form, and 2:3, which is both in the pack and required by itself.
  const std::vector<Res_s> old = {
    { 1, 1, "a v1" },
    { 1, 2, textOld, 0x00 },  // patched without the fetch flag
    { 1, 3, otherOld },       // its patch is missing on the server: fetched whole
    { 2, 1, "pack member current" },
    { 2, 2, "pack member v1", 0x00 },
  };
  const std::vector<Res_s> now = {
    { 1, 1, "a v2" },
    { 1, 2, textNew, 0x00 },
    { 1, 3, otherNew },
    { 1, 4, "served with a wrong MD5" },
    { 1, 5, PackIOz1(packedOther), 0x01, nullptr, packedOther },
    { 2, 1, "pack member current" },
    { 2, 2, "pack member v2", 0x00 },
    { 2, 3, "pack member and required" },
    { RESOURCETYPE_Texture, 1, PackIOz1(texture), 0x01, nullptr, texture },
  };
  RDBHashIndex index = IndexOf(now, 2);
  const std::string patch = CliPatch(m_Folder, textOld, textNew);
  AddPatch(index, textOld, textNew, static_cast<uint32_t>(patch.size()));
  // The size is free to choose because this patch is announced but not written to the server.
  AddPatch(index, otherOld, otherNew, 1234);
  const std::string pack = PackIOz1(
      PackBytes(2, 2, { { 1, "pack member current" }, { 2, "pack member v2" }, { 3, "pack member and required" } }));
  // A pack is named by the hash of its packed file, unlike a resource, which is named by the hash
  // of its unpacked bytes.
  index.m_Packs.push_back({ 2, static_cast<uint32_t>(pack.size()), HashOf(pack), { 1, 2, 3 } });

  // The address takes the new hash first and the old one second, the reverse of the order in
  // AddPatch.
  Test_n::WriteFile(ServerPath(MakeResourcePatchURL(HashOf(textNew), HashOf(textOld))), patch);
  Test_n::WriteFile(ServerPath(MakeResourcePackURL(HashOf(pack))), pack);
  for (const Res_s& resource : now) {
    // Members of the pack are not served as single files here, so 2:2 can only arrive through the
    // pack.
    if (resource.m_nType != 2) Serve(resource);
  }
  // Must come after the loop, which has just written the right content to this address; this call
  // replaces it.
  Serve("served with a wrong MD5", "something else");
  Serve("pack member and required", "pack member and required");

  StartFrom(old, index);
  ASSERT_TRUE(m_pPlanner->UpdateResources(*m_pSource, {}, index, nullptr));
  ASSERT_TRUE(WaitUntilIdle());

  for (const Res_s& resource : now) {
    SCOPED_TRACE(std::to_string(resource.m_nType) + ":" + std::to_string(resource.m_nInstance));
    // Only 1:4 has instance number 4, and it is the one resource expected to stay missing.
    if (resource.m_nInstance == 4) continue;
    EXPECT_TRUE(IsCurrent(resource.m_nType, resource.m_nInstance));
  }
  EXPECT_TRUE(StoredBytes(*m_pSource, 1, 2) == textNew);
  EXPECT_TRUE(StoredBytes(*m_pSource, 1, 3) == otherNew);
  EXPECT_TRUE(StoredBytes(*m_pSource, RESOURCETYPE_Texture, 1) == texture);  // kept unpacked
  EXPECT_TRUE(StoredBytes(*m_pSource, 1, 5) == PackIOz1(packedOther));       // stored as received
  EXPECT_EQ(StoredBytes(*m_pSource, 2, 2), "pack member v2");

  ResourceDownloadCounters_s counters = m_pPlanner->GetCounters();
  // The patch applied is that of 1:2, the failed one that of 1:3, and the store failure is 1:4
  // with its wrong hash.
  EXPECT_EQ(counters.m_nPatchesApplied, 1u);
  EXPECT_EQ(counters.m_nPatchFailures, 1u);
  EXPECT_EQ(counters.m_nPackFailures, 0u);
  EXPECT_EQ(counters.m_nStoreFailures, 1u);
  EXPECT_TRUE(m_Log.Contains("resource patch " + s_pNginx->BaseURL() +
                             MakeResourcePatchURL(HashOf(otherNew), HashOf(otherOld)) + " failed to download"));
  // 2:1 is already current, so at most two of the three members are inserted. If the single
  // download of 2:3 is stored before the pack is opened, only 2:2 is left and the count is 1.
  EXPECT_TRUE(m_Log.Contains("Inserted 2 of 3 resources from pack") ||
              m_Log.Contains("Inserted 1 of 3 resources from pack"))
      << m_Log.All();

  // The failed patch download was made good by the whole resource; only 1:4 is missing,
  // although the download manager counted a failed file (and not the copy with the wrong MD5).
  EXPECT_EQ(m_HTTP.GetStatistics().m_nFilesFailed, 1);
  // Cleared so that the line naming 1:4 can only come from the count that follows.
  m_Log.Clear();
  // Compares the plan with what the source now holds, so it is meaningful only after all downloads
  // have ended. A resource that arrived by a second route does not count as missing.
  EXPECT_EQ(m_pPlanner->CountMissingPlannedResources(*m_pSource), 1u);
  EXPECT_TRUE(m_Log.Contains("Resource 1:4 was planned but is still missing"));
}

TEST_F(UpdatePlannerTest, RecoveredPatchFailureLeavesNothingMissing) {
  const std::string old = OldText(300, 13);
  const std::string now = Changed(old);
  RDBHashIndex index = IndexOf({ { 1, 1, now } }, 2);
  // The size 99 is arbitrary, as the request for this patch fails before any content is read.
  AddPatch(index, old, now, 99);  // announced, not published
  // Publishes the whole new text, which is what the planner falls back to after the patch fails.
  Serve(now, now);
  StartFrom({ { 1, 1, old } }, index);
  ASSERT_TRUE(m_pPlanner->UpdateResources(*m_pSource, {}, index, nullptr));
  ASSERT_TRUE(WaitUntilIdle());
  // The download manager reports a failure although the update is complete. Its count therefore
  // cannot tell whether an update succeeded, while the count of missing resources on the next line
  // can.
  EXPECT_GE(m_HTTP.GetStatistics().m_nFilesFailed, 1);
  EXPECT_EQ(m_pPlanner->CountMissingPlannedResources(*m_pSource), 0u);
  EXPECT_TRUE(StoredBytes(*m_pSource, 1, 1) == now);
}

}  // namespace
