// End to end: the sample game at versions 1, 2 and 3 is generated and published into one tree
// (version 3 with a prepatch from version 1); the real program checks it. The tree is
// then read back with the update manager's own format code, every published patch is applied
// to its old resource (by the update manager's decoder and by the xdelta3 program), the chain of
// diff updates a client walks is replayed, an installation imports the prepatch, damage is
// caught by --check, and nginx serves the tree.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>

#include "FormatWriters.h"
#include "Manifest.h"
#include "PublishFormats.h"
#include "Publisher.h"
#include "SampleGame.h"
#include "ServerTree.h"
#include "TreeCheck.h"
#include "core/FileSystem.h"
#include "core/IOBuffer.h"
#include "platform/Environment.h"
#include "platform/File.h"
#include "rdb/store/LocalRDBSource.h"
#include "rdb/store/RDBFormats.h"
#include "rdb/store/RDBHashIndex.h"
#include "rdb/update/Prepatch.h"
#include "rdb/update/ResourcePatch.h"
#include "rdb/update/UpdatePlanner.h"
#include "support/Nginx.h"
#include "support/TestSupport.h"

namespace {

using namespace ServerTree_n;

constexpr const char* kProgram = ASHKARRA_PUBLISH_PROGRAM;

// Standard error is merged into the returned text, so a failed expectation can print what the
// program complained about.
std::string RunProgram(const std::string& arguments, int* pExit) {
  return Test_n::RunCommand(std::string(kProgram) + " " + arguments + " 2>&1", {}, pExit);
}

// The tests share one tree and the three builds it came from, all below s_pFolder. The helpers
// build on each other: PatchFile turns a relative path into a file, Content unpacks that file, and
// FullIndex and MergeDiff parse what Content returns.
class PublishedTree : public ::testing::Test {
 protected:
  // ctest runs every test in a process of its own, so the tree is built in the process (the
  // program itself is run by the tests that need it).
  static void SetUpTestSuite() {
    // Must come before the loop, because Build and Tree dereference this pointer.
    s_pFolder = new Test_n::TempFolder_c();
    // The releases go into the same tree in ascending order: each Publish finds the history left
    // by the one before, from which the diffs to the new release follow.
    for (uint32_t nVersion = 1; nVersion <= 3; ++nVersion) {
      SampleOptions_s sample;
      sample.m_OutFolder = Build(nVersion);
      sample.m_nVersion = nVersion;
      sample.m_nResources = 150;
      sample.m_bProgress = false;
      SampleReport_s sampleReport;
      std::vector<std::string> errors;
      // errors[0] is evaluated only when the assertion fails; on success the vector may be empty.
      ASSERT_TRUE(GenerateSample(sample, sampleReport, errors)) << errors[0];
      PublishOptions_s options;
      options.m_BuildFolder = Build(nVersion);
      options.m_TreeFolder = Tree();
      options.m_bProgress = false;
      if (nVersion == 3) options.m_PrepatchFrom.push_back(1);
      PublishReport_s report;
      ASSERT_TRUE(Publish(options, report, errors)) << errors[0];
    }
  }
  static void TearDownTestSuite() {
    delete s_pFolder;
    s_pFolder = nullptr;
  }

  static std::string Build(int nVersion) { return *s_pFolder / ("build" + std::to_string(nVersion)); }
  static std::string Tree() { return *s_pFolder / "tree"; }
  static std::string PatchFile(const std::string& relative) { return Tree() + "/patch/" + relative; }

  // Oldest release first: the tests take history[0] as version 1 and history[2] as version 3. The
  // checks here are EXPECT because gtest's ASSERT needs a function that returns void.
  static std::vector<VersionRecord_s> History() {
    std::vector<VersionRecord_s> history;
    std::string universe, error;
    EXPECT_TRUE(ReadHistory(Tree(), history, universe, error)) << error;
    EXPECT_EQ(universe, "live");
    return history;
  }
  // The unpacked body of a patch-part file.
  static std::string Content(const std::string& relative) {
    // The served file is in packed form. Hashes in the tree name the unpacked body, while the
    // sizes listed for packs and patches are those of the served file, so tests that compare sizes
    // ask for the file's size and do not use this function.
    std::string served = Test_n::ReadFile(PatchFile(relative));
    IOBuffer body;
    EXPECT_TRUE(body.DecompressFrom(served.data(), served.size())) << relative;
    return std::string(body.View());
  }
  // The index is found by its hash and must also have that hash once unpacked, so an index stored
  // under a wrong name fails here before any test relies on its entries.
  static RDBHashIndex FullIndex(const MD5Hash_t& hash) {
    std::string body = Content(FullIndexPath(hash));
    EXPECT_EQ(ComputeMD5(body.data(), body.size()), hash);
    IOBuffer reader(body.data(), body.size());
    RDBHashIndex index;
    EXPECT_TRUE(ParseHashIndex(index, reader));
    index.m_RootHash = hash;
    return index;
  }
  // Entries are compared by position, so both lists must be in the same order. A failed ASSERT
  // leaves only this helper; the calling test goes on.
  static void ExpectSameEntries(const std::vector<HashEntry>& actual, const std::vector<HashEntry>& expected) {
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t i = 0; i < actual.size(); ++i) {
      ASSERT_EQ(actual[i].m_nType, expected[i].m_nType);
      ASSERT_EQ(actual[i].m_nInstance, expected[i].m_nInstance);
      ASSERT_EQ(actual[i].m_Hash, expected[i].m_Hash);
      ASSERT_EQ(actual[i].m_nSize, expected[i].m_nSize);
      // A merge may mark entries with HASHENTRYFLAG_FromDiff. The mark is masked out of actual
      // only, so the merged index must be the first argument and the full index the second.
      ASSERT_EQ(actual[i].m_nFlags & ~HASHENTRYFLAG_FromDiff, expected[i].m_nFlags);
    }
  }
  // Merges the diff from oldHash towards the current release into index.
  static void MergeDiff(RDBHashIndex& index, const MD5Hash_t& oldHash, const MD5Hash_t& newHash) {
    std::string diff = Content(IndexDiffPath(oldHash, newHash));
    IOBuffer reader(diff.data(), diff.size());
    ASSERT_TRUE(MergeHashIndexDiff(index, reader));
  }

  static Test_n::TempFolder_c* s_pFolder;
};
Test_n::TempFolder_c* PublishedTree::s_pFolder = nullptr;

TEST_F(PublishedTree, ThreeReleasesPassTheCheck) {
  int nExit = -1;
  std::string output = RunProgram("--check --quiet " + Tree(), &nExit);
  EXPECT_EQ(nExit, 0) << output;
  EXPECT_NE(output.find("version 3"), std::string::npos) << output;
  std::vector<VersionRecord_s> history = History();
  ASSERT_EQ(history.size(), 3u);
  std::string info = Test_n::ReadFile(Tree() + "/control/live/PatchInfoClient.txt");
  // The newline belongs to the searched text, so the value must end right after the hash.
  EXPECT_NE(info.find("RDBHash-6=" + HashToHex(history[2].m_RDBHash) + "\n"), std::string::npos) << info;
  EXPECT_NE(info.find("RootHash=" + HashToHex(history[2].m_RootHash) + "\n"), std::string::npos) << info;
  EXPECT_NE(info.find("PatcherSetupHash="), std::string::npos) << info;
}

// The hash index as served is version 6 with packs, bundles and languages, and every resource,
// pack member and loose file is where the client will look for it.
TEST_F(PublishedTree, ClientReadersFindEveryResourceUnderItsHash) {
  const MD5Hash_t current = History().back().m_RDBHash;
  RDBHashIndex index = FullIndex(current);
  ASSERT_GT(index.m_Entries.size(), 150u);
  // The version is the second u32 of the unpacked index. The temporary string that Content returns
  // lives until the comparison is done, so the pointer into it stays valid.
  EXPECT_EQ(LoadLE32(reinterpret_cast<const uint8_t*>(Content(FullIndexPath(current)).data()) + 4), 6u);
  // These counters show that the sample really holds each special kind of resource; without them
  // the loop could pass on a build that has none.
  size_t nLocalised = 0, nFallbacks = 0, nLowQuality = 0, nKeyed = 0;
  for (const HashEntry& entry : index.m_Entries) {
    std::string body = Content(ResourcePath(entry.m_Hash));
    // The hash covers the unpacked body including any "RDBH" wrapper: a keyed resource is hashed
    // in its encrypted form, and no key is needed to verify it.
    ASSERT_EQ(ComputeMD5(body.data(), body.size()), entry.m_Hash) << entry.m_nType << ":" << entry.m_nInstance;
    nLocalised += entry.m_nLanguage != 0;
    nFallbacks += (entry.m_nFlags & HASHENTRYFLAG_Fallback) != 0;
    // Low-quality variants are told by a bit of the type number, not by an entry flag.
    nLowQuality += (entry.m_nType & 0x200000) != 0;
    // The size is tested first, so that the tag is not read beyond the end of a body shorter than
    // four bytes.
    nKeyed += body.size() >= 4 && LoadLE32(reinterpret_cast<const uint8_t*>(body.data())) == RDBH_Tag;
  }
  EXPECT_GT(nLocalised, 0u);
  EXPECT_GT(nFallbacks, 0u);
  EXPECT_GT(nLowQuality, 0u);
  EXPECT_GT(nKeyed, 0u);
  EXPECT_NE(FindHashEntry(index, 1030002, 12), nullptr) << "the German patcher texts";
  ASSERT_FALSE(index.m_Packs.empty());
  ASSERT_EQ(index.m_Bundles.size(), 3u);
  // The order of the bundles counts here: the first is required, the third is optional.
  EXPECT_TRUE(index.m_Bundles[0].m_bRequired);
  EXPECT_FALSE(index.m_Bundles[2].m_bRequired);
  for (const PackEntry& pack : index.m_Packs) {
    std::string body = Content(PackPath(pack.m_Hash));
    EXPECT_EQ(ComputeMD5(body.data(), body.size()), pack.m_Hash);
    EXPECT_EQ(LoadLE32(reinterpret_cast<const uint8_t*>(body.data())), RESOURCEPACK_Tag);
    // m_nPackSize is the size of the file as served, so it is compared with the file on disk and
    // not with the unpacked body hashed above.
    uint64_t nServed = 0;
    ASSERT_TRUE(Platform_n::GetFileSize(PatchFile(PackPath(pack.m_Hash)), nServed));
    EXPECT_EQ(nServed, pack.m_nPackSize);
  }
}

// A client walks from version 1 to 3 by diffs: after each merge it writes its index back as
// version 2 and asks for the next diff by that file's MD5.
TEST_F(PublishedTree, RepeatedDiffUpdatesFindTheirDiffs) {
  std::vector<VersionRecord_s> history = History();
  Test_n::TempFolder_c client;
  RDBHashIndex index = FullIndex(history[0].m_RDBHash);
  // Version 1 -> 2 (published when 2 was current).
  MergeDiff(index, history[0].m_RDBHash, history[1].m_RDBHash);
  // Writing and reading back is what gives the client a new identity: the rewritten file has other
  // bytes than the full index that was published, and so another MD5.
  ASSERT_TRUE(WriteHashIndexFile(client / "RDBHashIndex.bin", index));
  RDBHashIndex local;
  ASSERT_TRUE(ReadHashIndexFile(local, client / "RDBHashIndex.bin"));
  // The next diff is looked up by this hash. If the publisher's prediction differed in one byte of
  // the file, the client would ask for a diff that does not exist.
  EXPECT_EQ(local.m_RootHash, history[1].m_RewriteHash) << "the publisher predicted the client's rewrite";
  // Version 2 (rewritten) -> 3.
  ASSERT_TRUE(Test_n::Exists(PatchFile(IndexDiffPath(local.m_RootHash, history[2].m_RDBHash))));
  ASSERT_TRUE(Test_n::Exists(PatchFile(DiffIndexPath(local.m_RootHash, history[2].m_RDBHash))));
  MergeDiff(local, local.m_RootHash, history[2].m_RDBHash);
  // Two small steps must end at the same entries as a fresh download of the version 3 index.
  ExpectSameEntries(local.m_Entries, FullIndex(history[2].m_RDBHash).m_Entries);
  // A client still on the full index of version 1 jumps straight to 3.
  RDBHashIndex jump = FullIndex(history[0].m_RDBHash);
  // This diff passes over version 2, so publishing version 3 has to make diffs from version 1 as
  // well as from its direct predecessor.
  MergeDiff(jump, history[0].m_RDBHash, history[2].m_RDBHash);
  ExpectSameEntries(jump.m_Entries, FullIndex(history[2].m_RDBHash).m_Entries);
}

TEST_F(PublishedTree, EveryListedPatchTurnsTheOldResourceIntoTheNew) {
  std::vector<VersionRecord_s> history = History();
  ASSERT_TRUE(Test_n::HaveProgram("xdelta3"));
  Test_n::TempFolder_c work;
  // Holds the (old, new) pairs already tested, because the lists for an old release's two names
  // may repeat the same patches.
  std::set<std::pair<MD5Hash_t, MD5Hash_t>> decoded;
  size_t nPatches = 0;
  // Only versions 1 and 2 can be patched from; version 3 is the target of every list read here.
  for (size_t v = 0; v < 2; ++v) {
    // A client at an old release knows it by one of two hashes: that of the full index it
    // downloaded, or that of the index it rewrote after a diff. Each name needs its own list.
    for (const MD5Hash_t& oldHash : { history[v].m_RDBHash, history[v].m_RewriteHash }) {
      RDBHashIndex list;
      ASSERT_TRUE(ReadDiffIndexFile(list, PatchFile(DiffIndexPath(oldHash, history[2].m_RDBHash))));
      for (const PatchEntry_s& patch : list.m_Patches) {
        if (!decoded.insert({ patch.m_OldHash, patch.m_NewHash }).second) continue;  // listed under both names
        SCOPED_TRACE(HashToHex(patch.m_NewHash) + " from " + HashToHex(patch.m_OldHash));
        std::string before = Content(ResourcePath(patch.m_OldHash));
        std::string delta = Content(ResourcePatchPath(patch.m_NewHash, patch.m_OldHash));
        // The listed patch size is that of the packed file, not of the unpacked delta.
        uint64_t nServed = 0;
        ASSERT_TRUE(Platform_n::GetFileSize(PatchFile(ResourcePatchPath(patch.m_NewHash, patch.m_OldHash)), nServed));
        EXPECT_EQ(nServed, patch.m_nPatchSize);
        IOBuffer after;
        // The delta applies to the unpacked old resource, so both inputs come from Content. The
        // result is judged by its MD5 alone, which is the name of the new resource.
        ASSERT_TRUE(DecodeVCDIFF(before, delta, after));
        EXPECT_EQ(ComputeMD5(after.GetData(), after.GetSize()), patch.m_NewHash);
        Test_n::WriteFile(work / "old", before);
        Test_n::WriteFile(work / "patch", delta);
        int nExit = -1;
        // The three files are reused for each patch, so -f is needed: without it xdelta3 refuses
        // to overwrite the "new" left by the previous round. The / joins each path before +
        // appends it, as it binds tighter.
        Test_n::RunCommand("xdelta3 -d -f -s " + work / "old" + " " + work / "patch" + " " + work / "new", {}, &nExit);
        ASSERT_EQ(nExit, 0);
        std::string fromProgram = Test_n::ReadFile(work / "new");
        EXPECT_EQ(ComputeMD5(fromProgram.data(), fromProgram.size()), patch.m_NewHash);
        ++nPatches;
      }
    }
  }
  // Guards against empty lists, with which the loops above would pass without testing anything.
  EXPECT_GT(nPatches, 5u);
}

// An installation at version 1 imports the prepatch to version 3 with the update manager's own
// import: every resource that is new or different in version 3 arrives, whole or patched.
TEST_F(PublishedTree, PrepatchTakesAnInstallationFromVersion1To3) {
  std::vector<VersionRecord_s> history = History();
  // before describes what the installation has, after what the prepatch must bring it to.
  RDBHashIndex before = FullIndex(history[0].m_RDBHash), after = FullIndex(history[2].m_RDBHash);
  Test_n::TempFolder_c install;
  LocalRDBSource_c source(0, install.Path() + "/RDB/");
  // A fixed 256 MiB of free space (256 << 20 = 268435456 bytes) keeps the result independent of
  // the disk the test runs on.
  source.SetFreeSpaceFunction([](const String&) { return uint64_t { 256 } << 20; });
  // The index comes first, so that the source knows every resource by the time its data is stored.
  ASSERT_TRUE(ImportHashIndex(source, before));
  for (const HashEntry& entry : before.m_Entries) {
    std::string served = Test_n::ReadFile(PatchFile(ResourcePath(entry.m_Hash)));
    IOBuffer data(served.data(), served.size());
    // The data is handed over as served, still packed, just as a download would arrive.
    ASSERT_EQ(StoreDownloadedResource(source, ResourceID_t(entry.m_nType, entry.m_nInstance), data),
              STORERESULT_Stored);
  }
  // From here on the source expects version 3 while its data is still that of version 1, which is
  // the state a prepatch is meant for.
  ASSERT_TRUE(ImportHashIndex(source, after));
  Test_n::WriteFile(install / "prepatches/ashkarra-1-3.prepatch",
                    Test_n::ReadFile(Tree() + "/prepatches/ashkarra-1-3.prepatch"));
  // The update manager runs in its installation folder, where "prepatches/" lies.
  std::string previous = Platform_n::GetCurrentFolder();
  ASSERT_TRUE(Platform_n::SetCurrentFolder(install.Path()));
  PrepatchImportResult_s result = ImportPrepatches(source, nullptr);
  ASSERT_TRUE(Platform_n::SetCurrentFolder(previous));
  uint32_t nChanged = 0;
  for (const HashEntry& entry : after.m_Entries) {
    // Counts resources that are new or whose hash differs; a null pOld ends the condition before
    // it is dereferenced. Resources that version 3 dropped do not count, as the loop runs over the
    // new index.
    const HashEntry* pOld = FindHashEntry(before, entry.m_nType, entry.m_nInstance);
    nChanged += !pOld || !(pOld->m_Hash == entry.m_Hash);
  }
  EXPECT_EQ(result.m_nFiles, 1u);
  // The prepatch must hold exactly the changed resources: fewer would leave gaps, more would waste
  // the download.
  EXPECT_EQ(result.m_nItemsTotal, nChanged);
  EXPECT_EQ(result.m_nItemsFailed, 0u);
  // Both ways of delivery have to occur, patches for changed resources and whole data for others,
  // or one of them would go untested.
  EXPECT_GT(result.m_nPatchesApplied, 0u);
  EXPECT_GT(result.m_nResourcesStored, 0u);
  // All entries of version 3 are checked, not just the changed ones, so a resource kept from
  // version 1 must also still be stored and up to date.
  for (const HashEntry& entry : after.m_Entries) {
    RDBLocation_s location;
    ASSERT_TRUE(source.FindLocation(ResourceID_t(entry.m_nType, entry.m_nInstance), false, &location));
    EXPECT_TRUE(location.IsStored() && !location.AnyFlagsSet(RDBLOCATIONFLAG_OutOfDate))
        << entry.m_nType << ":" << entry.m_nInstance;
    EXPECT_EQ(location.m_StoredHash, entry.m_Hash);
  }
}

// Each fault is made, must be found by the check, and is undone.
TEST_F(PublishedTree, CheckFindsDamage) {
  std::vector<VersionRecord_s> history = History();
  RDBHashIndex index = FullIndex(history[2].m_RDBHash);
  RDBHashIndex list;
  ASSERT_TRUE(ReadDiffIndexFile(list, PatchFile(DiffIndexPath(history[0].m_RDBHash, history[2].m_RDBHash))));
  ASSERT_FALSE(list.m_Patches.empty());
  // Refers into list, which must therefore stay unchanged while the cases are built.
  const PatchEntry_s& patch = list.m_Patches[0];
  // A loose file is served under the MD5 of its content, so its path in the tree can be worked out
  // from the copy in the build folder.
  std::string version = Test_n::ReadFile(Build(3) + "/install/Version.txt");
  // Each case either deletes its file or flips one bit in it, and names a piece of text that the
  // check's errors must contain. All paths are worked out before the first damage is done.
  const struct {
    const char* pzCase;
    std::string path;
    bool bDelete;
    const char* pzExpected;
  } kCases[] = {
    { "resource byte flipped", PatchFile(ResourcePath(index.m_Entries[5].m_Hash)), false, "patch/rdb/res/" },
    { "patch missing", PatchFile(ResourcePatchPath(patch.m_NewHash, patch.m_OldHash)), true, "missing patch" },
    { "pack missing", PatchFile(PackPath(index.m_Packs[0].m_Hash)), true, "missing: patch/rdb/pack/" },
    { "diff under the rewrite name missing", PatchFile(IndexDiffPath(history[1].m_RewriteHash, history[2].m_RDBHash)),
      true, "version 2 rewrite" },
    { "loose file missing", PatchFile(ClientPath(ComputeMD5(version.data(), version.size()))), true,
      "missing: patch/client/" },
    { "patch information damaged", Tree() + "/control/live/PatchInfoClient.txt", false, "PatchInfoClient.txt" },
  };
  for (const auto& test : kCases) {
    SCOPED_TRACE(test.pzCase);
    std::string original = Test_n::ReadFile(test.path);
    // A wrong path would read as empty and make the case meaningless, so the test stops before it
    // changes anything.
    ASSERT_FALSE(original.empty()) << test.path;
    if (test.bDelete) {
      ASSERT_TRUE(Platform_n::RemoveFile(test.path));
    } else {
      std::string damaged = original;
      // Flips the lowest bit of one byte just past the middle, byte 51 of a 100-byte file. The
      // size stays the same, so only a look at the content can find it.
      damaged[damaged.size() / 2 + 1] ^= 0x01;
      Test_n::WriteFile(test.path, damaged);
    }
    CheckOptions_s options;
    options.m_TreeFolder = Tree();
    options.m_bProgress = false;
    CheckReport_s report;
    std::vector<std::string> errors;
    // EXPECT and not ASSERT: a fault that goes unnoticed must not skip the restoring below, or the
    // next cases would run on a tree that is still damaged.
    EXPECT_FALSE(CheckTree(options, report, errors));
    std::string all;
    // The errors are searched as one text, because a single fault may be reported several times
    // and in any order.
    for (const std::string& error : errors) all += error + "\n";
    EXPECT_NE(all.find(test.pzExpected), std::string::npos) << all;
    Test_n::WriteFile(test.path, original);
  }
  // With every file restored the tree must pass again. This shows that the errors came from the
  // damage made here and that no case left anything behind.
  CheckOptions_s options;
  options.m_TreeFolder = Tree();
  options.m_bProgress = false;
  CheckReport_s report;
  std::vector<std::string> errors;
  EXPECT_TRUE(CheckTree(options, report, errors)) << (errors.empty() ? "" : errors[0]);
}

TEST_F(PublishedTree, NginxServesTheTreeAtTheAddressOfItsConfiguration) {
  Test_n::Nginx_c nginx;
  ASSERT_TRUE(nginx.Start(Tree())) << nginx.ErrorLog();
  std::vector<std::string> errors;
  // The server must be running first, as its address is written into the tree's configuration,
  // which the client reads to find everything else.
  ASSERT_TRUE(SetTreeAddress(Tree(), nginx.BaseURL(), errors));
  std::string config = Test_n::ReadFile(Tree() + "/control/live/LocalConfig.xml");
  // The folder names are appended directly, so the base address has to end with a slash.
  EXPECT_NE(config.find("<HttpPatchAddr>" + nginx.BaseURL() + "patch/</HttpPatchAddr>"), std::string::npos) << config;
  EXPECT_NE(config.find("<ControlHttpPatchAddr>" + nginx.BaseURL() + "control/</ControlHttpPatchAddr>"),
            std::string::npos);
  EXPECT_NE(config.find("<HttpPatchFolder>live</HttpPatchFolder>"), std::string::npos);
  EXPECT_NE(config.find("<MessageServerURL>" + nginx.BaseURL() + "control/live/</MessageServerURL>"),
            std::string::npos);
  EXPECT_NE(config.find("<PreferencesName>AshkarraSample</PreferencesName>"), std::string::npos)
      << "the build's own keys stay";

  auto fetch = [&](const std::string& path, int& nStatus) {
    // curl writes the body, then a newline and the status code. The double backslash leaves \n for
    // curl itself to interpret.
    std::string output = Test_n::RunCommand("curl -s -o - -w '\\n%{http_code}' '" + nginx.BaseURL() + path + "'");
    // The last newline is the one curl added, even if the body has its own: the output
    // "a\nb\n\n200" splits into the body "a\nb\n" and the status 200.
    size_t nLast = output.rfind('\n');
    nStatus = atoi(output.c_str() + nLast + 1);
    return output.substr(0, nLast);
  };
  std::vector<VersionRecord_s> history = History();
  int nStatus = 0;
  // PatchBaseUrl = ControlHttpPatchAddr + HttpPatchFolder, then "/PatchInfoClient.txt".
  EXPECT_EQ(fetch("control/live/PatchInfoClient.txt", nStatus),
            Test_n::ReadFile(Tree() + "/control/live/PatchInfoClient.txt"));
  EXPECT_EQ(nStatus, 200);
  // The answer must equal the file byte for byte, still packed: the client does the unpacking, not
  // the web server.
  EXPECT_EQ(fetch("patch/" + FullIndexPath(history[2].m_RDBHash), nStatus),
            Test_n::ReadFile(PatchFile(FullIndexPath(history[2].m_RDBHash))));
  EXPECT_EQ(nStatus, 200);
  // The patch notes are requested with a query string; only the status is checked, not the page.
  fetch("control/live/patchnotes.php?UniverseName=live&Language=de", nStatus);
  EXPECT_EQ(nStatus, 200);
  fetch("patch/" + IndexDiffPath(ComputeMD5("unknown", 7), history[2].m_RDBHash), nStatus);
  EXPECT_EQ(nStatus, 404) << "no diff: the client falls back to the full index";
}

TEST(SampleGame, SameOptionsGiveTheSameBuild) {
  Test_n::TempFolder_c folder;
  for (const char* pzName : { "a", "b" }) {
    int nExit = -1;
    std::string output =
        RunProgram("sample " + folder / pzName + " --quiet --resources 60 --version 2 --seed 9", &nExit);
    ASSERT_EQ(nExit, 0) << output;
  }
  // The listing is made from inside the folder, so its paths do not contain "a" or "b", and it is
  // sorted, because find gives no fixed order. Equal listings mean the same files with the same
  // contents.
  std::string listing = Test_n::RunCommand("cd " + folder / "a" + " && find . -type f | sort | xargs md5sum");
  EXPECT_EQ(listing, Test_n::RunCommand("cd " + folder / "b" + " && find . -type f | sort | xargs md5sum"));
  // Two empty or incomplete builds would also be equal, so a few files are looked for by name.
  EXPECT_NE(listing.find("./install/Movies/intro-de.bik"), std::string::npos);
  EXPECT_NE(listing.find("./install/text/de/00014000.tdbc"), std::string::npos);
  EXPECT_NE(listing.find("./install/Data/Gui/Default/BundleGroups.xml"), std::string::npos);

  // The default preference files are those installed with the program, and every bundle group
  // starts undecided there, so its "enabledbydefault" applies on a fresh installation.
  const std::string shipped = GetFolderPart(GetFolderPart(GetFolderPart(__FILE__))) + "/data/Gui/Default/";
  for (const char* pzName : { "MainPrefs.xml", "LanguagePrefs.xml", "BundlePrefs.xml" }) {
    EXPECT_EQ(Test_n::ReadFile(folder / "a/install/Data/Gui/Default/" + pzName), Test_n::ReadFile(shipped + pzName))
        << pzName;
  }
  const std::string groups = Test_n::ReadFile(folder / "a/install/Data/Gui/Default/BundleGroups.xml");
  const std::string bundlePrefs = Test_n::ReadFile(shipped + "BundlePrefs.xml");
  static const std::regex kGroup("<Group name=\"([^\"]+)\"");
  int nGroups = 0;
  for (std::sregex_iterator it(groups.begin(), groups.end(), kGroup), end; it != end; ++it, ++nGroups) {
    // The value 2 is the undecided state, and each group found in the sample needs such an entry
    // in the shipped preferences.
    EXPECT_NE(bundlePrefs.find("<Int32 name=\"" + (*it)[1].str() + "\" value=\"2\"/>"), std::string::npos) << (*it)[1];
  }
  // If the pattern stopped matching, the loop would run zero times and prove nothing; the exact
  // count catches that.
  EXPECT_EQ(nGroups, 2);
}

// Between two releases resources change, appear and disappear, and loose files also move (same
// content under a new name) and whole folders go.
TEST(SampleGame, ReleasesChangeAddMoveAndRemove) {
  Test_n::TempFolder_c folder;
  // In both arrays index 0 is version 2 and index 1 is version 3. The first maps file names to
  // content hashes, the second "type:instance" to the hash of the resource's data.
  std::map<std::string, std::string> looseByName[2];
  std::map<std::string, std::string> resourceLines[2];
  for (int v = 0; v < 2; ++v) {
    std::string build = folder / ("v" + std::to_string(v + 2));
    int nExit = -1;
    std::string output =
        RunProgram("sample " + build + " --quiet --resources 150 --version " + std::to_string(v + 2), &nExit);
    ASSERT_EQ(nExit, 0) << output;
    std::string listing = Test_n::RunCommand("cd " + build + "/install && find . -type f | sort | xargs md5sum");
    for (size_t nStart = 0; nStart < listing.size();) {
      size_t nEnd = listing.find('\n', nStart);
      std::string line = listing.substr(nStart, nEnd - nStart);
      // A line of md5sum is 32 hexadecimal digits, two separator characters and the name, so the
      // name starts at column 34.
      looseByName[v][line.substr(34)] = line.substr(0, 32);
      nStart = nEnd + 1;
    }
    Manifest_s manifest;
    std::vector<std::string> errors;
    ASSERT_TRUE(LoadManifest(build, 0, manifest, errors)) << errors[0];
    std::map<std::string, std::string> files;
    for (const ManifestResource_s& resource : manifest.m_Resources) {
      const std::string& file = manifest.FileOf(resource);
      auto it = files.find(file);
      // Several resources can lie in one file, so each file is read once and kept for the
      // resources that follow.
      if (it == files.end()) it = files.emplace(file, Test_n::ReadFile(manifest.BuildPath(file))).first;
      // A resource is a slice of its file: offset 100 and size 50 give bytes 100 to 149. Hashing
      // only the slice keeps a change in one resource from showing up in its neighbours.
      std::string data = it->second.substr(resource.m_nOffset, resource.m_nSize);
      resourceLines[v][std::to_string(resource.m_nType) + ":" + std::to_string(resource.m_nInstance)] =
          HashToHex(ComputeMD5(data.data(), data.size()));
    }
  }
  // Compares two releases by name, a the older and b the newer. From { x:1, y:2 } to { x:3, z:4 }
  // it finds one changed (x), one added (z) and one removed (y). The counts are reset on entry, so
  // the same variables serve both calls below.
  auto count = [](const std::map<std::string, std::string>& a, const std::map<std::string, std::string>& b,
                  int& nChanged, int& nAdded, int& nRemoved) {
    nChanged = nAdded = nRemoved = 0;
    for (const auto& [name, hash] : b) {
      auto it = a.find(name);
      if (it == a.end()) ++nAdded;
      else if (it->second != hash) ++nChanged;
    }
    for (const auto& [name, hash] : a) nRemoved += !b.count(name);
  };
  int nChanged, nAdded, nRemoved;
  count(resourceLines[0], resourceLines[1], nChanged, nAdded, nRemoved);
  EXPECT_GT(nChanged, 4);
  EXPECT_GT(nAdded, 2);
  EXPECT_GT(nRemoved, 2);
  // A moved file shows up here as one removal and one addition, so moves are counted separately
  // below.
  count(looseByName[0], looseByName[1], nChanged, nAdded, nRemoved);
  EXPECT_GT(nChanged, 0);
  EXPECT_GT(nRemoved, 0);
  int nMoved = 0;
  std::set<std::string> oldContents;
  for (const auto& [name, hash] : looseByName[0]) oldContents.insert(hash);
  // A file counts as moved when its name is new but its content hash was already among the old
  // release's files.
  for (const auto& [name, hash] : looseByName[1]) nMoved += !looseByName[0].count(name) && oldContents.count(hash);
  EXPECT_GT(nMoved, 0) << "a file under a new name with old content";
}

TEST(SampleGame, ClientRecordsItsCommandLineAndWritesItsProcessId) {
  Test_n::TempFolder_c folder;
  int nExit = -1;
  std::string output = RunProgram("sample " + folder / "build" + " --quiet --resources 20", &nExit);
  ASSERT_EQ(nExit, 0) << output;
  std::string client = folder / "build/install/Ashkarra.exe";
  // The single quotes keep the double quotes from the shell, so the client receives the path with
  // the double quotes as part of the argument.
  Test_n::RunCommand(client + " -noconsole -key 0123456789abcdef -processidpath '\"" + folder / "pid.txt" + "\"'", {},
                     &nExit);
  EXPECT_EQ(nExit, 0);
  // The recorded line keeps the double quotes around the path, while the process id is expected in
  // the file without them, so the client has to strip them before it opens the file.
  EXPECT_EQ(Test_n::ReadFile(folder / "build/install/ClientLaunches.txt"),
            "-noconsole -key 0123456789abcdef -processidpath \"" + folder / "pid.txt" + "\"\n");
  // An empty or missing number reads as 0 and fails.
  EXPECT_GT(atoi(Test_n::ReadFile(folder / "pid.txt").c_str()), 1);
  Test_n::RunCommand(client + " -noconsole", {}, &nExit);
  EXPECT_EQ(nExit, 0);
  // The newline in front matters: it shows that the second launch was appended after the first and
  // did not replace it. The first record cannot match, as its "-noconsole" is followed by more
  // arguments.
  EXPECT_NE(Test_n::ReadFile(folder / "build/install/ClientLaunches.txt").find("\n-noconsole\n"), std::string::npos);
}

}  // namespace
