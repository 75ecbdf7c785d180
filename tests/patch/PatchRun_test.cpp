// Whole update runs of the patch thread against nginx serving published sample releases.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include "PatchRunFixture.h"
#include "config/DistributedValue.h"
#include "core/Hash.h"
#include "core/IOBuffer.h"
#include "core/Message.h"
#include "http/HTTPManager.h"
#include "patch/BundleGroups.h"
#include "patch/FileHashListFormat.h"
#include "patch/FileTree.h"
#include "patch/PatchEngine.h"
#include "patch/PatcherText.h"
#include "platform/Environment.h"
#include "platform/File.h"
#include "rdb/store/LocalRDBSource.h"
#include "rdb/store/ResourceManager.h"

namespace PatchRun_n {
namespace {

const std::string kUpToDate = "Ashkarra is now up-to-date.";

std::string Text(uint32_t nNumber) { return GetPatcherText(nNumber); }

class PatchRunTest : public PatchRunFixture {
 protected:
  // Publishes version 1, serves it and installs it from scratch.
  void InstallVersionOne() {
    Publish(1);
    StartServer();
    PrepareInstallation();
    RunResult_s run = Run();
    ASSERT_EQ(run.m_nState, uint32_t { PATCHSTATE_Done }) << run.m_Status.m_StatusText;
    ASSERT_FALSE(run.m_Status.m_bFailed) << run.m_Status.m_StatusText;
  }
  void ExpectDone(const RunResult_s& run) {
    EXPECT_FALSE(run.m_bTimedOut);
    EXPECT_EQ(run.m_nState, uint32_t { PATCHSTATE_Done });
    EXPECT_EQ(run.m_Status.m_StatusText, kUpToDate);
    EXPECT_FALSE(run.m_Status.m_bFailed);
  }
  void ExpectFatal(const RunResult_s& run, uint32_t nText, uint32_t nState) {
    EXPECT_FALSE(run.m_bTimedOut);
    EXPECT_TRUE(run.m_Status.m_bFailed);
    EXPECT_EQ(run.m_Status.m_StatusText, Text(nText));
    EXPECT_EQ(run.m_nState, nState);
  }
  // Run options for a run that is asked for a validation before it begins, as the start-up
  // question does on "yes" (before the patch information has arrived).
  static RunOptions_s WithValidationAsked() {
    RunOptions_s options;
    auto pAsked = std::make_shared<bool>(false);
    options.m_Until = [pAsked](PatchThread_c& thread, ASPatcherStatus_c& status) {
      if (!*pAsked) {
        thread.RequestValidation(false);
        *pAsked = true;
      }
      return status.IsFailed() || thread.GetState() == PATCHSTATE_Done;
    };
    return options;
  }
  // The members of the bundle whose copy is stored in the installation's resource database, with
  // where and how each is stored.
  std::vector<std::pair<RDBIndex_s, RDBLocation_s>> StoredMembersOf(const std::string& bundleName) {
    std::string previousFolder = Platform_n::GetCurrentFolder();
    EXPECT_TRUE(Platform_n::SetCurrentFolder(m_Install));
    std::vector<std::pair<RDBIndex_s, RDBLocation_s>> stored;
    {
      LocalRDBSource_c source(0, String());
      EXPECT_TRUE(source.Open(true, false));
      for (const LocalRDBSource_c::Bundle& bundle : source.GetBundles()) {
        if (bundle.m_Name != bundleName) continue;
        for (const RDBIndex_s& member : bundle.m_Members) {
          RDBLocation_s location;
          EXPECT_TRUE(source.FindLocation(ResourceID_t(member.m_nType, member.m_nInstance), false, &location));
          if (location.IsStored()) stored.emplace_back(member, location);
        }
      }
    }
    EXPECT_TRUE(Platform_n::SetCurrentFolder(previousFolder));
    return stored;
  }
  // The served loose-file list, unpacked.
  std::string ServedListBytes() {
    std::string packed = Test_n::ReadFile(ServedListPath());
    IOBuffer list;
    EXPECT_TRUE(list.DecompressFrom(packed.data(), packed.size()));
    return std::string(list.View());
  }
  // The same as a tree.
  FileHashListNode_s ServedList() {
    std::string bytes = ServedListBytes();
    IOBuffer list(bytes.data(), bytes.size());
    FileHashListNode_s root;
    EXPECT_EQ(ReadFileHashList(list, root), FileHashListRead_e::Ok);
    return root;
  }
  std::string ServedListPath() {
    MD5Hash_t rootHash;
    EXPECT_TRUE(HexToHash(PatchInfoValue("RootHash"), rootHash));
    return PatchFile(MakeClientURL(rootHash));
  }
};

TEST_F(PatchRunTest, FreshInstallationReachesDoneWithEveryResourceAndLooseFile) {
  Publish(1);
  StartServer();
  PrepareInstallation();
  // A German movie of the list already on disk (an older copy): kept as it is with "en".
  Test_n::WriteFile(InstallFile("Movies/intro-de.bik"), "older german movie");
  RunResult_s run = Run();
  ExpectDone(run);
  EXPECT_TRUE(run.HasStatusSequence(
      { Text(4), Text(10), Text(7), Text(6), Text(2), Text(9), Text(12), Text(9), Text(8), kUpToDate }));
  EXPECT_TRUE(run.m_Status.m_bShowEULA);
  ExpectResourcesStoredAndVerified(run.m_nPlanned);
  ExpectLooseFilesInPlace("en");
  EXPECT_TRUE(Test_n::Exists(InstallFile(PATCHFILE_FileHashes)));
  EXPECT_TRUE(run.LogContains("Skipping file, it does not match selected language (de != en)"));
  EXPECT_EQ(Test_n::ReadFile(InstallFile("Movies/intro-de.bik")), "older german movie");

  // Before the update brought the game's preference files, those installed with the program
  // applied: the groups started undecided, so each took its default, which is stored.
  Message selection = DistributedValue_c::GetValue(BUNDLEGROUPS_SelectionName).ToMessage();
  int32_t nHighlands = -1;
  int32_t nDesert = -1;
  EXPECT_EQ(selection.FindInt("Highlands", nHighlands), 0);
  EXPECT_EQ(selection.FindInt("Desert Expansion", nDesert), 0);
  EXPECT_EQ(nHighlands, 1);
  EXPECT_EQ(nDesert, 0) << "\"Desert Expansion\" is off by default";
  EXPECT_FALSE(StoredMembersOf("Highlands").empty());
  EXPECT_TRUE(StoredMembersOf("Desert").empty());
}

// Bytes nginx sent for the requests logged after offset (combined log format), and the new offset.
uint64_t BytesServedSince(const std::string& log, size_t& nOffset) {
  std::string text = Test_n::ReadFile(log);
  uint64_t nBytes = 0;
  size_t nLine = nOffset;
  while (nLine < text.size()) {
    size_t nEnd = text.find('\n', nLine);
    if (nEnd == std::string::npos) break;
    // ... "GET /path HTTP/1.1" 200 1234 "-" "-": the number after the status.
    std::string line = text.substr(nLine, nEnd - nLine);
    size_t nQuote = line.find("\" ", line.find('"') + 1);
    if (nQuote != std::string::npos) {
      unsigned nStatus = 0;
      unsigned long long nSent = 0;
      if (sscanf(line.c_str() + nQuote + 2, "%u %llu", &nStatus, &nSent) == 2) nBytes += nSent;
    }
    nLine = nEnd + 1;
  }
  nOffset = nLine;
  return nBytes;
}

// A lost, cut or garbled "le.idx" costs no download: the validation (asked for at start-up) walks
// the data files and finds every stored resource again, also after several updates have split
// and reused their space.
TEST_F(PatchRunTest, LostOrDamagedIndexIsRebuiltFromTheDataFiles) {
  const std::string log = m_Work / "access.log";
  Publish(1);
  StartServer("access_log " + log + ";");
  PrepareInstallation();
  size_t nOffset = 0;
  ExpectDone(Run());
  const uint64_t nCleanInstall = BytesServedSince(log, nOffset);
  for (uint32_t nVersion = 2; nVersion <= 4; ++nVersion) {
    Publish(nVersion);
    PointTreeAtServer();
    ExpectDone(Run());
  }
  const std::string installed = m_Work / "installed";
  std::filesystem::copy(m_Install, installed, std::filesystem::copy_options::recursive);
  struct Case_s {
    const char* pzName;
    std::function<void(const std::string& index)> damage;
  } cases[] = {
    { "deleted", [](const std::string& index) { std::filesystem::remove(index); } },
    { "cut short",
      [](const std::string& index) { std::filesystem::resize_file(index, std::filesystem::file_size(index) / 3); } },
    { "garbled",
      [](const std::string& index) {
        Test_n::WriteFile(index, Test_n::RandomBytes(static_cast<size_t>(std::filesystem::file_size(index)), 99));
      } },
  };
  for (const Case_s& c : cases) {
    SCOPED_TRACE(c.pzName);
    std::filesystem::remove_all(m_Install);
    std::filesystem::copy(installed, m_Install, std::filesystem::copy_options::recursive);
    for (const char* pzName : { "RDB/le.idx", "RDB/le.idx.previous" }) {
      if (Test_n::Exists(InstallFile(pzName))) c.damage(InstallFile(pzName));
    }
    (void)BytesServedSince(log, nOffset);
    RunResult_s run = Run(WithValidationAsked());  // the player's "yes" to the question about the index
    ExpectDone(run);
    EXPECT_EQ(run.m_nValidationRuns, 1u);
    const uint64_t nAfter = BytesServedSince(log, nOffset);
    std::printf("le.idx %s: %llu bytes downloaded after the rebuild, %llu for a clean install\n", c.pzName,
                static_cast<unsigned long long>(nAfter), static_cast<unsigned long long>(nCleanInstall));
    EXPECT_LE(nAfter * 100, nCleanInstall)
        << nAfter << " bytes after the rebuild, " << nCleanInstall << " for a clean install";
    ExpectResourcesStoredAndVerified(run.m_nPlanned);
  }
}

// A bundle group the player switched off stays off through an update by diff: none of its
// resources is fetched, and their stored older copies keep the out-of-date bit.
TEST_F(PatchRunTest, BundleSwitchedOffStaysOffThroughADiffUpdate) {
  // The player's choice, before the run plans anything.
  auto choose = [](int32_t nDesert) {
    RunOptions_s options;
    auto pChosen = std::make_shared<bool>(false);
    options.m_Until = [pChosen, nDesert](PatchThread_c& thread, ASPatcherStatus_c& status) {
      if (!*pChosen) {
        Message selection = DistributedValue_c::GetValue(BUNDLEGROUPS_SelectionName).ToMessage();
        (void)selection.RemoveName("Desert Expansion");
        (void)selection.AddVariant("Desert Expansion", Variant(nDesert));
        DistributedValue_c::SetValue(BUNDLEGROUPS_SelectionName, Variant(selection));
        *pChosen = true;
      }
      return status.IsFailed() || thread.GetState() == PATCHSTATE_Done;
    };
    return options;
  };
  Publish(1);
  StartServer();
  PrepareInstallation();
  ExpectDone(Run(choose(1)));  // "Desert Expansion" is off by default: the player takes it
  ASSERT_FALSE(StoredMembersOf("Desert").empty());
  Publish(2);
  PointTreeAtServer();
  RunResult_s run = Run(choose(0));
  ExpectDone(run);
  ASSERT_TRUE(run.HasStatus(Text(3))) << "version 2 came by diff";

  size_t nDesertChanged = 0;
  for (const auto& [member, location] : StoredMembersOf("Desert")) {
    if (location.m_StoredHash == location.m_ExpectedHash) continue;
    SCOPED_TRACE(std::to_string(member.m_nType) + ":" + std::to_string(member.m_nInstance));
    EXPECT_TRUE(location.AnyFlagsSet(RDBLOCATIONFLAG_OutOfDate)) << "the older copy is kept, marked out of date";
    ++nDesertChanged;
  }
  EXPECT_GT(nDesertChanged, 0u) << "version 2 changes some resource of the switched-off bundle";
}

TEST_F(PatchRunTest, VersionTwoComesThroughDiffPatchListPatchesAndLocalCopies) {
  InstallVersionOne();
  Publish(2);
  PointTreeAtServer();
  RunResult_s run = Run();
  ExpectDone(run);
  EXPECT_TRUE(run.HasStatusSequence({ Text(6), Text(3), Text(12), Text(9), Text(8), kUpToDate }));
  EXPECT_FALSE(run.HasStatus(Text(2)));  // no full index
  EXPECT_FALSE(run.LogContains("Downloading patches:        0"));
  EXPECT_TRUE(run.LogContains("Found file with matching md5"));  // a moved loose file
  ExpectResourcesStoredAndVerified(run.m_nPlanned);
  ExpectLooseFilesInPlace("en");
}

TEST_F(PatchRunTest, MissingDiffFallsBackToTheFullIndex) {
  InstallVersionOne();
  std::string oldRoot = PatchInfoValue("RDBHash-6");
  Publish(3);
  PointTreeAtServer();
  std::string diff = PatchFile("rdb/diff/" + oldRoot + "-" + PatchInfoValue("RDBHash-6"));
  ASSERT_TRUE(Test_n::Exists(diff));
  std::filesystem::remove(diff);
  RunResult_s run = Run();
  ExpectDone(run);
  EXPECT_TRUE(run.HasStatusSequence({ Text(6), Text(3), Text(2), Text(9), Text(12), Text(9), Text(8), kUpToDate }));
  ExpectResourcesStoredAndVerified(run.m_nPlanned);
}

TEST_F(PatchRunTest, CurrentIndexIsNotDownloadedAndAChangedXmlLosesItsCache) {
  InstallVersionOne();
  Test_n::WriteFile(InstallFile("Data/Gui/Default/MainPrefs.xml"), "<Root/>");
  Test_n::WriteFile(InstallFile("Data/Gui/Default/MainPrefs.bxml"), "stale cache");
  RunResult_s run = Run();
  ExpectDone(run);
  EXPECT_TRUE(run.HasStatusSequence({ Text(6), Text(8), Text(12), Text(9), Text(8), kUpToDate }));
  EXPECT_FALSE(run.HasStatus(Text(2)));
  EXPECT_FALSE(run.HasStatus(Text(3)));
  EXPECT_FALSE(run.LogContains("rdb/full/"));
  EXPECT_FALSE(run.LogContains("rdb/diff/"));
  EXPECT_EQ(run.m_nPlanned, 0u);
  EXPECT_FALSE(Test_n::Exists(InstallFile("Data/Gui/Default/MainPrefs.bxml")));
  ExpectLooseFilesInPlace("en");
}

TEST_F(PatchRunTest, RootHashOfWrongLengthIsFatal110) {
  Publish(1);
  StartServer();
  PrepareInstallation();
  SetPatchInfoValue("RootHash", PatchInfoValue("RootHash").substr(0, 31));
  ExpectFatal(Run(), 110, PATCHSTATE_Idle);
  SetPatchInfoValue("RootHash", std::string(), true);
  ExpectFatal(Run(), 113, PATCHSTATE_Idle);
}

TEST_F(PatchRunTest, DamagedFileListsAreFatalAndKeepTheOldList) {
  Publish(1);
  StartServer();
  PrepareInstallation();
  std::string served = ServedListPath();
  std::string good = ServedListBytes();
  struct Case_s {
    const char* pzName;
    size_t nOffset;
    char byte;
    uint32_t nText;
  } cases[] = {
    { "wrong magic", 0, 'X', 101 },
    { "version 2", 4, 2, 114 },
  };
  for (const Case_s& c : cases) {
    SCOPED_TRACE(c.pzName);
    std::string bad = good;
    bad[c.nOffset] = c.byte;
    Test_n::WriteFile(served, bad);
    Test_n::WriteFile(InstallFile(PATCHFILE_FileHashes), "previous list");
    RunResult_s run = Run();
    ExpectFatal(run, c.nText, PATCHSTATE_Idle);
    EXPECT_EQ(Test_n::ReadFile(InstallFile(PATCHFILE_FileHashes)), "previous list");
  }
}

// A hostile server's list that names the update manager's own files (its log configuration, its
// program, its database) or holds millions of entries is refused whole: fatal 101, nothing
// written, nothing requested from the list.
TEST_F(PatchRunTest, HostileFileListsAreFatalAndWriteNothing) {
  Publish(1);
  StartServer();
  PrepareInstallation();
  std::string served = ServedListPath();
  FileHashListNode_s good = ServedList();
  ASSERT_FALSE(good.m_Children.empty());
  const std::string outside = m_Work / "outside.log";
  auto withFile = [&](const std::string& folder, const std::string& name, const std::string& content) {
    FileHashListNode_s root = good;
    FileHashListNode_s* pParent = &root;
    if (!folder.empty()) {
      FileHashListNode_s sub;
      sub.m_Name = folder;
      sub.m_bFolder = true;
      root.m_Children.push_back(sub);
      pParent = &root.m_Children.back();
    }
    FileHashListNode_s file;
    file.m_Name = name;
    file.m_nSize = static_cast<uint32_t>(content.size());
    file.m_Hash = ComputeMD5(content.data(), content.size());
    pParent->m_Children.push_back(file);
    Test_n::WriteFile(PatchFile(MakeClientURL(file.m_Hash)), content);
    IOBuffer out;
    EXPECT_TRUE(WriteFileHashList(root, out));
    return std::string(out.View());
  };
  // More entries than any game: 5 folders of 60,000 files (written by hand, the writer refuses it).
  IOBuffer many;
  (void)many.WriteU32(FILEHASHLIST_Tag);
  (void)many.WriteU32(FILEHASHLIST_Version);
  (void)many.WriteU16(5);
  for (int f = 0; f < 5; ++f) {
    (void)many.WriteU8(FILEHASHLISTFLAG_Folder);
    (void)many.WriteString("d" + std::to_string(f), true);
    (void)many.WriteU16(60000);
    for (int i = 0; i < 5000; ++i) {
      (void)many.WriteU8(0);
      (void)many.WriteString("f" + std::to_string(i), true);
      (void)many.WriteU32(0);
      (void)many.Write(good.m_Children.front().m_Hash.m_aBytes.data(), 16);
    }
  }
  struct Case_s {
    const char* m_pzName;
    std::string m_List;
    const char* m_pzNotWritten;
  } aCases[] = {
    { "log configuration", withFile("", "dbDebug.patcher", "LogFile=" + outside + "\n"), "dbDebug.patcher" },
    { "the program, in another case", withFile("", "ashkarrapatcher", "#!/bin/sh\n"), "ashkarrapatcher" },
    { "the database", withFile("RDB", "le.idx", "index"), "RDB/le.idx" },
    { "the loose-file list", withFile("", "FileHashes", "list"), nullptr },
    { "300,000 entries", std::string(many.View()), "d0/f0" },
  };
  for (const Case_s& c : aCases) {
    SCOPED_TRACE(c.m_pzName);
    Test_n::WriteFile(served, c.m_List);
    Test_n::WriteFile(InstallFile(PATCHFILE_FileHashes), "previous list");
    RunResult_s run = Run();
    ExpectFatal(run, 101, PATCHSTATE_Idle);
    EXPECT_EQ(Test_n::ReadFile(InstallFile(PATCHFILE_FileHashes)), "previous list");
    if (c.m_pzNotWritten != nullptr) {
      EXPECT_FALSE(Test_n::Exists(InstallFile(c.m_pzNotWritten)));
    }
    EXPECT_FALSE(Test_n::Exists(outside));
  }
}

// A list of thousands of files the server does not have ends the run with the text that names
// a missing file, and no assertion on the way (no crash report, no repeated-line alarm).
TEST_F(PatchRunTest, FloodOfMissingFilesIsFatalWithoutAnAlarm) {
  Publish(1);
  StartServer();
  PrepareInstallation();
  FileHashListNode_s root;
  root.m_bFolder = true;
  FileHashListNode_s folder;
  folder.m_Name = "Missing";
  folder.m_bFolder = true;
  for (int i = 0; i < 5000; ++i) {
    FileHashListNode_s file;
    file.m_Name = "file" + std::to_string(i);
    file.m_nSize = 10;
    file.m_Hash = ComputeMD5(file.m_Name.data(), file.m_Name.size());
    folder.m_Children.push_back(file);
  }
  root.m_Children.push_back(folder);
  IOBuffer out;
  ASSERT_TRUE(WriteFileHashList(root, out));
  Test_n::WriteFile(ServedListPath(), std::string(out.View()));
  RunResult_s run = Run();
  EXPECT_TRUE(run.m_Status.m_bFailed);
  EXPECT_TRUE(run.m_Status.m_StatusText.starts_with("Fatal Error: Failed to download Missing/file"))
      << run.m_Status.m_StatusText;
  EXPECT_FALSE(run.LogContains("Assertion failed"));
  EXPECT_FALSE(run.LogContains("repeated"));
}

TEST_F(PatchRunTest, CorruptLooseFileOnServerIsFatalNamingItAndNeverWritten) {
  Publish(1);
  StartServer();
  PrepareInstallation();
  // The client program as served: replaced by other bytes under the same content name.
  FileHashListNode_s root = ServedList();
  const FileHashListNode_s* pClient = nullptr;
  for (const FileHashListNode_s& child : root.m_Children) {
    if (child.m_Name == "Ashkarra.exe") pClient = &child;
  }
  ASSERT_NE(pClient, nullptr);
  Test_n::WriteFile(PatchFile(MakeClientURL(pClient->m_Hash)), "#!/bin/sh\necho hostile\n");
  Test_n::WriteFile(InstallFile("Ashkarra.exe"), "previous client");
  RunResult_s run = Run();
  EXPECT_TRUE(run.m_Status.m_bFailed);
  // Its own text, naming the file (102 speaks of the file hash list).
  EXPECT_EQ(run.m_Status.m_StatusText, "Fatal Error: Failed to download Ashkarra.exe from the server.");
  EXPECT_EQ(run.m_nState, uint32_t { PATCHSTATE_Idle });
  EXPECT_EQ(run.m_nLooseFailures, 1u);
  EXPECT_EQ(Test_n::ReadFile(InstallFile("Ashkarra.exe")), "previous client");
  EXPECT_FALSE(run.HasStatus(Text(6)));  // the run stops before the resource database
}

TEST_F(PatchRunTest, SelfUpdateStartsOnlyACheckedInstaller) {
  Publish(1);
  StartServer();
  PrepareInstallation();
  std::string marker = InstallFile("setup-started.txt");
  std::string installer = "#!/bin/sh\necho \"$PWD $*\" > setup-started.txt\n";
  Test_n::WriteFile(ControlFile(PATCHFILE_PatcherSetup), installer);
  RunOptions_s older;
  older.m_LocalPatchVersion = "0.9";

  {
    SCOPED_TRACE("published hash: downloaded, checked, started, quit");
    SetPatchInfoValue("PatcherSetupHash", HashToHex(Md5Of(installer)));
    RunResult_s run = Run(older);
    EXPECT_TRUE(run.m_bQuitPosted);
    EXPECT_TRUE(run.HasStatus(Text(5)));
    for (int i = 0; i < 1000 && !Test_n::Exists(marker); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(Test_n::ReadFile(marker), m_Install + " \n");
    EXPECT_EQ(Test_n::ReadFile(InstallFile(PATCHFILE_PatcherSetup)), installer);
  }
  std::filesystem::remove(marker);
  std::filesystem::remove(InstallFile(PATCHFILE_PatcherSetup));
  {
    SCOPED_TRACE("published hash differs from the installer: fatal 104, nothing started");
    SetPatchInfoValue("PatcherSetupHash", std::string(32, '0'));
    RunResult_s run = Run(older);
    ExpectFatal(run, 104, PATCHSTATE_UpdatingPatcher);
    EXPECT_FALSE(Test_n::Exists(marker));
  }
  {
    SCOPED_TRACE("no published hash: no self-update, and the run ends with 104 naming the key");
    SetPatchInfoValue("PatcherSetupHash", std::string(), true);
    std::string configBefore = Test_n::ReadFile(InstallFile(PATCHFILE_LocalConfig));
    RunResult_s run = Run(older);
    ExpectFatal(run, 104, PATCHSTATE_Idle);
    EXPECT_TRUE(run.LogContains("published without \"PatcherSetupHash\"")) << run.m_Log;
    EXPECT_FALSE(run.HasStatus(Text(5)));
    // The configuration is not refreshed, so the next start asks again instead of looking current.
    EXPECT_EQ(Test_n::ReadFile(InstallFile(PATCHFILE_LocalConfig)), configBefore);
  }
  {
    SCOPED_TRACE("skippatcherpatcher");
    SetPatchInfoValue("PatcherSetupHash", HashToHex(Md5Of(installer)));
    older.m_bSkipSelfUpdate = true;
    RunResult_s run = Run(older);
    ExpectDone(run);
    EXPECT_TRUE(run.LogContains("PatcherPatcher download was disabled"));
  }
  EXPECT_FALSE(Test_n::Exists(marker));
}

TEST_F(PatchRunTest, ValidationDuringDownloadsRestartsAtTheHashIndex) {
  Publish(1);
  StartServer("location /patch/rdb/res/ { limit_rate 40k; }");
  PrepareInstallation();
  bool bRequested = false;
  RunOptions_s options;
  options.m_Until = [&](PatchThread_c& thread, ASPatcherStatus_c& status) {
    if (!bRequested && thread.GetState() == PATCHSTATE_DownloadingResources) {
      thread.RequestValidation(false);
      bRequested = true;
    }
    return status.IsFailed() || (thread.GetValidationRuns() > 0 && thread.GetState() == PATCHSTATE_Done);
  };
  RunResult_s run = Run(options);
  ExpectDone(run);
  EXPECT_EQ(run.m_nValidationRuns, 1u);
  EXPECT_TRUE(run.LogContains("DownloadingResources -> PatchingLocalFiles"));
  ExpectResourcesStoredAndVerified(run.m_nPlanned);
}

TEST_F(PatchRunTest, ValidationAskedBeforeTheRunStillCompletesIt) {
  Publish(1);
  StartServer();
  PrepareInstallation();
  RunResult_s run = Run(WithValidationAsked());
  ExpectDone(run);
  EXPECT_EQ(run.m_nValidationRuns, 1u);
  ExpectResourcesStoredAndVerified(run.m_nPlanned);
  ExpectLooseFilesInPlace("en");
}

TEST_F(PatchRunTest, RestartInDonePlansAgain) {
  Publish(1);
  StartServer();
  PrepareInstallation();
  bool bRequested = false;
  RunOptions_s options;
  options.m_Until = [&](PatchThread_c& thread, ASPatcherStatus_c& status) {
    if (!bRequested && thread.GetState() == PATCHSTATE_Done) {
      status.ClearRDBStatus();  // as "RestartDownload" does
      thread.RequestRestartDownload();
      bRequested = true;
    }
    // The second plan can pass between two polls: count the arrivals in Done.
    return status.IsFailed() || thread.GetDoneCount() >= 2;
  };
  RunResult_s run = Run(options);
  ExpectDone(run);
  EXPECT_TRUE(run.LogContains("Done -> SelectBundles"));
  EXPECT_EQ(run.m_Status.m_nRDBStatus, 1);
  ExpectResourcesStoredAndVerified(run.m_nPlanned);
}

TEST_F(PatchRunTest, ResourceMissingOnServerIsFatal116YetTheRunEndsDone) {
  Publish(1);
  StartServer();
  PrepareInstallation();
  std::filesystem::remove_all(PatchFile("rdb/res"));
  RunResult_s run = Run();
  ExpectFatal(run, 116, PATCHSTATE_Done);
}

// Points a resource of the sample build's manifest at a file of its own (served as it is).
void SetResourceFile(const std::string& build, uint32_t nType, uint32_t nInstance, const std::string& file,
                     const std::string& flags) {
  std::string list = build + "/resources/lists/" + std::to_string(nType) + ".xml";
  std::string text = Test_n::ReadFile(list);
  std::string mark = "<Resource type=\"" + std::to_string(nType) + "\" instance=\"" + std::to_string(nInstance) + "\" ";
  size_t nStart = text.find(mark);
  ASSERT_NE(nStart, std::string::npos) << list;
  size_t nEnd = text.find("/>", nStart);
  text.replace(nStart, nEnd - nStart, mark + "file=\"" + file + "\" flags=\"" + flags + "\"");
  Test_n::WriteFile(list, text);
}

// The size a caller expects is only a statistic: a resource that grew past it arrives whole
// when its patch is missing, and a fallback resource (whose location holds an instance number,
// not a size) arrives when the game asks for it.
TEST_F(PatchRunTest, ResourcesLargerThanTheirExpectedSizeArriveWhole) {
  const std::string kOld = Test_n::RandomBytes(4u << 20, 41);
  const std::string kGrown = kOld + Test_n::RandomBytes(5u << 20, 42);
  const std::string kFallback = Test_n::RandomBytes(3u << 20, 43);
  auto Edit = [&](const std::string& bytes) {
    return [&, bytes](const std::string& build) {
      Test_n::WriteFile(build + "/resources/grown.bin", bytes);
      SetResourceFile(build, 1000007, 1, "resources/grown.bin", "0x01");
      Test_n::WriteFile(build + "/resources/fallback.bin", kFallback);
      SetResourceFile(build, 1000001, 24, "resources/fallback.bin", "0x10\" fallback=\"1");
    };
  };
  Publish(1, Edit(kOld));
  StartServer();
  PrepareInstallation();
  ExpectDone(Run());
  Publish(2, Edit(kGrown));
  PointTreeAtServer();
  ASSERT_FALSE(std::filesystem::is_empty(PatchFile("rdb/resdiff")));
  std::filesystem::remove_all(PatchFile("rdb/resdiff"));  // the patch from 4 MB to 9 MB is missing

  // Once the update is done, the game asks for the fallback resource: the fallback's data comes
  // at once and the resource itself is fetched for the next time.
  const MD5Hash_t fallbackHash = Md5Of(kFallback);
  bool bAsked = false;
  bool bArrived = false;
  RunOptions_s options;
  options.m_Until = [&](PatchThread_c& thread, ASPatcherStatus_c& status) {
    if (status.IsFailed()) return true;
    if (thread.GetState() != PATCHSTATE_Done) return false;
    LocalRDBSource_c* pLocal = GetLocalSource();
    if (pLocal == nullptr) return true;
    ResourceBufferHolder_c buffer;
    RDBFetchResult_e eResult = pLocal->FetchResource(ResourceID_t(1000001, 24), *buffer, 0);
    bAsked = true;
    bArrived =
        eResult == RDBFETCH_Ok && ComputeMD5(buffer->GetData(), static_cast<size_t>(buffer->GetSize())) == fallbackHash;
    return bArrived;
  };
  options.m_nTimeoutMs = 30000;
  RunResult_s run = Run(options);
  ExpectDone(run);
  EXPECT_TRUE(bAsked);
  EXPECT_TRUE(bArrived) << "the fallback resource was not fetched";
  ExpectResourcesStoredAndVerified(run.m_nPlanned);
  EXPECT_FALSE(run.LogContains("bytes it may take")) << run.m_Log;
}

// A loose file of several hundred MB streams to disk, unpacked and checked on the way (the body
// is never held whole in memory).
TEST_F(PatchRunTest, LooseFileOfSeveralHundredMegabytesIsInstalled) {
  constexpr uint64_t kSize = 600ull << 20;
  Publish(1, [](const std::string& build) {
    // Mostly a hole (zeros), with different bytes every few MB so that it is not all one value.
    Platform_n::File_c file;
    ASSERT_TRUE(Platform_n::CreateFolders(build + "/install/Data/Big"));
    ASSERT_TRUE(file.Open(build + "/install/Data/Big/world.pak",
                          Platform_n::FILEOPEN_Write | Platform_n::FILEOPEN_Create | Platform_n::FILEOPEN_Truncate));
    for (uint64_t nOffset = 0; nOffset < kSize; nOffset += 7u << 20) {
      std::string bytes = Test_n::RandomBytes(4096, static_cast<uint32_t>(nOffset >> 20));
      ASSERT_EQ(file.WriteAt(bytes.data(), bytes.size(), nOffset), bytes.size());
    }
    ASSERT_TRUE(file.SetSize(kSize));
  });
  StartServer();
  PrepareInstallation();
  RunResult_s run = Run();
  ExpectDone(run);
  uint64_t nSize = 0;
  ASSERT_TRUE(Platform_n::GetFileSize(InstallFile("Data/Big/world.pak"), nSize));
  EXPECT_EQ(nSize, kSize);
  ExpectLooseFilesInPlace("en");
  EXPECT_FALSE(Test_n::Exists(InstallFile("Data/Big/world.pak.tmp")));
}

// A release of loose files only (the resources of the one before): a client whose last update
// came by diff takes the full index once, and from then on asks for nothing and is not asked
// to accept the licence again.
TEST_F(PatchRunTest, ReleaseWithoutResourceChangesDoesNotLoop) {
  InstallVersionOne();
  Publish(2);
  PointTreeAtServer();
  RunResult_s byDiff = Run();
  ExpectDone(byDiff);
  ASSERT_TRUE(byDiff.HasStatus(Text(3))) << "version 2 came by diff";
  const std::string resourcesOfVersionTwo = PatchInfoValue("RDBHash");
  PublishSample(3, 2, [](const std::string& build) { Test_n::WriteFile(build + "/install/Version.txt", "hotfix\n"); });
  PointTreeAtServer();
  ASSERT_EQ(PatchInfoValue("RDBHash"), resourcesOfVersionTwo);
  ExpectDone(Run());
  EXPECT_EQ(Test_n::ReadFile(InstallFile("Version.txt")), "hotfix\n");
  for (int nStart = 1; nStart <= 2; ++nStart) {
    SCOPED_TRACE(nStart);
    std::filesystem::remove(InstallFile(ASPATCHER_EULAMarkerFile));
    RunResult_s again = Run();
    ExpectDone(again);
    EXPECT_FALSE(again.LogContains("rdb/diff/")) << "no hash index diff is asked for";
    EXPECT_FALSE(again.HasStatus(Text(2))) << "nor the full index";
    EXPECT_FALSE(again.m_Status.m_bShowEULA);
  }
}

TEST_F(PatchRunTest, HTTPMaxConnectionsIsClampedOrLeftAlone) {
  Publish(1);
  StartServer();
  PrepareInstallation();
  std::string config = Test_n::ReadFile(ControlFile(PATCHFILE_LocalConfig));
  const std::string kKey = "<HTTPMaxConnections>";
  size_t nStart = config.find(kKey);
  ASSERT_NE(nStart, std::string::npos);
  size_t nEnd = config.find("</HTTPMaxConnections>", nStart);
  struct Case_s {
    const char* pzValue;
    uint32_t nExpected;
  } cases[] = { { "0", 1 }, { "40", 16 }, { "", 5 } };
  for (const Case_s& c : cases) {
    SCOPED_TRACE(c.pzValue);
    std::string changed = config.substr(0, nStart + kKey.size()) + c.pzValue + config.substr(nEnd);
    Test_n::WriteFile(ControlFile(PATCHFILE_LocalConfig), changed);
    Test_n::WriteFile(InstallFile(PATCHFILE_LocalConfig), changed);  // what the process started with
    RunOptions_s options;
    options.m_nMaxConnections = 5;
    options.m_Until = [](PatchThread_c& thread, ASPatcherStatus_c& status) {
      return status.IsFailed() || thread.GetState() >= PATCHSTATE_PatchingLocalFiles;
    };
    RunResult_s run = Run(options);
    EXPECT_FALSE(run.m_Status.m_bFailed) << run.m_Status.m_StatusText;
    EXPECT_EQ(run.m_nMaxConnections, c.nExpected);
  }
}

// --- HTTP/2 and TLS ------------------------------------------------------------------------------

// nginx's access log line of every request: the protocol and the connection it came over.
constexpr const char* kProtocolLog = "$server_protocol $connection $status";

// Every request of the run came over HTTP/2, on at most nConnections connections.
void ExpectHTTP2Within(const std::vector<std::string>& lines, size_t nConnections) {
  EXPECT_GT(lines.size(), 20u);
  std::set<std::string> connections;
  for (const std::string& line : lines) {
    std::istringstream fields(line);
    std::string protocol, connection;
    fields >> protocol >> connection;
    EXPECT_EQ(protocol, "HTTP/2.0") << line;
    connections.insert(connection);
  }
  EXPECT_LE(connections.size(), nConnections);
}

TEST_F(PatchRunTest, WholeRunOverHttpsMultiplexesOverHTTP2WithinTheConnectionLimit) {
  Test_n::TestCertificates_s certificates;
  ASSERT_TRUE(Test_n::MakeTestCertificates(m_Work / "certificates", {}, certificates));
  Publish(1);
  Test_n::Nginx_c::Options_s server;
  server.m_eListener = Test_n::Nginx_c::Listener_e::TLSHTTP2;
  server.m_pCertificates = &certificates;
  server.m_AccessLogFormat = kProtocolLog;
  StartServer(server);
  // The CA file outside the installation; HTTPMaxConnections is the sample's.
  AddConfigKeys("<HttpCAFile>" + certificates.m_CAFile + "</HttpCAFile><HTTPMaxRequests>32</HTTPMaxRequests>");
  PrepareInstallation();
  ASSERT_EQ(Test_n::ReadFile(InstallFile(PATCHFILE_LocalConfig)).find("http://"), std::string::npos);
  RunResult_s run = Run();
  ExpectDone(run);
  ExpectLooseFilesInPlace();
  ExpectResourcesStoredAndVerified(run.m_nPlanned);
  EXPECT_TRUE(run.LogContains("answers over HTTP/2: up to 32 requests in flight")) << run.m_Log;
  m_pServer->Stop();
  ExpectHTTP2Within(m_pServer->AccessLog(), run.m_nMaxConnections);
}

TEST_F(PatchRunTest, WholeRunOverCleartextHTTP2WithPriorKnowledge) {
  Publish(1);
  Test_n::Nginx_c::Options_s server;
  server.m_eListener = Test_n::Nginx_c::Listener_e::HTTP2Cleartext;  // speaks no HTTP/1.1 at all
  server.m_AccessLogFormat = kProtocolLog;
  StartServer(server);
  AddConfigKeys("<HttpPatchHTTP2>PriorKnowledge</HttpPatchHTTP2>");
  PrepareInstallation();
  RunResult_s run = Run();
  ExpectDone(run);
  ExpectLooseFilesInPlace();
  ExpectResourcesStoredAndVerified(run.m_nPlanned);
  m_pServer->Stop();
  ExpectHTTP2Within(m_pServer->AccessLog(), run.m_nMaxConnections);
}

// A certificate that cannot be verified is no transient error: the patch information is not
// fetched, the run ends at once with its text (no retry, though 20 are allowed), and the log
// names the problem in curl's words.
TEST_F(PatchRunTest, UnverifiableCertificateEndsTheRunAtOnceForSecurityReasons) {
  struct Case_s {
    const char* m_pzName;
    Test_n::TestCertificateOptions_s m_Options;
    bool m_bTrustTheCA;      // HttpCAFile names the CA that signed the certificate
    const char* m_pzReason;  // part of curl's error text
  };
  const Case_s cases[] = {
    { "unknown CA", {}, false, "unable to get local issuer certificate" },
    { "another host name", { "DNS:patch.other.test", false }, true, "no alternative certificate subject name matches" },
    { "expired", { "IP:127.0.0.1", true }, true, "certificate has expired" },
  };
  Publish(1);
  const std::string published = Test_n::ReadFile(ControlFile(PATCHFILE_LocalConfig));
  for (const Case_s& test : cases) {
    SCOPED_TRACE(test.m_pzName);
    Test_n::WriteFile(ControlFile(PATCHFILE_LocalConfig), published);
    Test_n::TestCertificates_s certificates;
    ASSERT_TRUE(Test_n::MakeTestCertificates(m_Work / ("certificates-" + std::to_string(&test - cases)), test.m_Options,
                                             certificates));
    Test_n::Nginx_c::Options_s server;
    server.m_eListener = Test_n::Nginx_c::Listener_e::TLSHTTP2;
    server.m_pCertificates = &certificates;
    server.m_AccessLogFormat = kProtocolLog;
    StartServer(server);
    if (test.m_bTrustTheCA) AddConfigKeys("<HttpCAFile>" + certificates.m_CAFile + "</HttpCAFile>");
    PrepareInstallation();
    RunOptions_s options;
    options.m_nMaxRetries = 20;
    RunResult_s run = Run(options);
    ExpectFatal(run, PATCHERTEXT_InsecureConnection, PATCHSTATE_PatchInfoFailed);
    EXPECT_NE(run.m_Status.m_StatusText.find("refused for security reasons"), std::string::npos);
    EXPECT_TRUE(run.LogContains("PatchInfoClient.txt: the connection was refused for security reasons: ")) << run.m_Log;
    EXPECT_TRUE(run.LogContains(test.m_pzReason)) << run.m_Log;
    EXPECT_FALSE(run.LogContains("retry #")) << run.m_Log;
    m_pServer->Stop();
    EXPECT_TRUE(m_pServer->AccessLog().empty()) << "no request reached the server";
  }
}

}  // namespace
}  // namespace PatchRun_n
