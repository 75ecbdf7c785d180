/*
 * Checks the replacement of files against real temporary folders, with FaultyFileSystem_c between
 * the code and the disk to fail a chosen write, sync or rename. The tests share kOld, kNew and
 * WriteNewBytes, and compare the target's content, the presence of "<target>.tmp" and the reported
 * stage and errno. They cover the one-call SafeReplace, the step-by-step Replacement_c and the
 * choice of the default file system.
 */
#include "platform/SafeReplace.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>

#include "support/FaultyFileSystem.h"
#include "support/TestSupport.h"

using Platform_n::Durability_e;
using Platform_n::ReplaceFailure_s;
using Platform_n::Replacement_c;
using Platform_n::ReplaceStage_e;
using Test_n::FaultyFileSystem_c;

namespace {

constexpr const char* kOld = "the old file, which must survive";
// WriteNewBytes splits these 10000 bytes into 4000 and 6000.
const std::string kNew(10000, 'n');

// Writes kNew in two pieces, so a fault can hit the second write.
bool WriteNewBytes(Replacement_c& replacement) {
  return replacement.Write(kNew.data(), 4000) && replacement.Write(kNew.data() + 4000, kNew.size() - 4000);
}

}  // namespace

// Each case arms one fault and runs the same replacement. The old content must survive wherever a
// stage is expected, and the new content must be there where the stage is None.
TEST(SafeReplace, EachFailingStageLeavesTheOldTargetAndNoReplacement) {
  struct Case_s {
    const char* pzFault;
    std::function<void(FaultyFileSystem_c&)> arm;
    Durability_e eDurability;
    ReplaceStage_e eStage;  // None: the replacement succeeds
    int nError;
  };
  // With 5000 bytes left on the disk the first piece of 4000 fits and the second, 6000 bytes into
  // the remaining 1000, fails with ENOSPC. Calls armed without an errno are expected to report
  // EIO.
  const Case_s cases[] = {
    { "first write fails", [](FaultyFileSystem_c& fs) { fs.FailNthWrite(1); }, Durability_e::Durable,
      ReplaceStage_e::Write, EIO },
    { "second write fails", [](FaultyFileSystem_c& fs) { fs.FailNthWrite(2, EFBIG); }, Durability_e::Atomic,
      ReplaceStage_e::Write, EFBIG },
    { "disk full midway", [](FaultyFileSystem_c& fs) { fs.SetDiskBytesLeft(5000); }, Durability_e::Durable,
      ReplaceStage_e::Write, ENOSPC },
    { "sync fails", [](FaultyFileSystem_c& fs) { fs.FailNthSync(1); }, Durability_e::Durable, ReplaceStage_e::Sync,
      EIO },
    { "rename fails", [](FaultyFileSystem_c& fs) { fs.FailNthReplace(1, EPERM); }, Durability_e::Atomic,
      ReplaceStage_e::Replace, EPERM },
    // An atomic replacement makes no sync, so a failing one never fires.
    { "sync fault, atomic", [](FaultyFileSystem_c& fs) { fs.FailNthSync(1); }, Durability_e::Atomic,
      ReplaceStage_e::None, 0 },
  };
  for (const Case_s& c : cases) {
    SCOPED_TRACE(c.pzFault);
    // A new folder and file system for each case keep an armed fault, or a file left by a failure,
    // from reaching the next one.
    Test_n::TempFolder_c folder;
    const std::string target = folder / "le.idx";
    Test_n::WriteFile(target, kOld);
    FaultyFileSystem_c fileSystem;
    c.arm(fileSystem);
    ReplaceFailure_s failure;
    const bool bOk = Platform_n::SafeReplace(target, folder.Path(), c.eDurability, WriteNewBytes, failure, fileSystem);
    EXPECT_EQ(bOk, c.eStage == ReplaceStage_e::None);
    EXPECT_EQ(failure.m_eStage, c.eStage) << failure.Describe();
    EXPECT_EQ(failure.m_nError, c.nError) << failure.Describe();
    EXPECT_EQ(Test_n::ReadFile(target), bOk ? kNew : std::string(kOld));
    // Holds for success as well, where the rename has taken the name away.
    EXPECT_FALSE(Test_n::Exists(target + ".tmp"));
  }
}

// Two failures that no injected fault causes: a writer that returns false after a good write, and
// a target whose folder does not exist.
TEST(SafeReplace, WriterThatGivesUpOrMissingFolderIsReportedByStage) {
  Test_n::TempFolder_c folder;
  const std::string target = folder / "prefs.xml";
  Test_n::WriteFile(target, kOld);
  ReplaceFailure_s failure;
  EXPECT_FALSE(Platform_n::SafeReplace(
      target, "", Durability_e::Durable,
      [](Replacement_c& replacement) {
        (void)replacement.Write("half", 4);
        return false;  // the bytes were not what it wanted
      },
      failure));
  // The write of "half" succeeded, so the replacement holds no failure and SafeReplace must supply
  // the Writer stage with errno 0.
  EXPECT_EQ(failure.m_eStage, ReplaceStage_e::Writer);
  EXPECT_EQ(failure.Describe(), "writer failed");
  EXPECT_EQ(Test_n::ReadFile(target), kOld);
  EXPECT_FALSE(Test_n::Exists(target + ".tmp"));

  // The same failure object is passed again, so this also shows that the earlier Writer result is
  // overwritten.
  EXPECT_FALSE(
      Platform_n::SafeReplace(folder / "missing/prefs.xml", "", Durability_e::Durable, WriteNewBytes, failure));
  EXPECT_EQ(failure.m_eStage, ReplaceStage_e::Create);
  EXPECT_EQ(failure.Describe(), "create failed: " + Platform_n::ErrorText(ENOENT));
}

// Both durabilities succeed and differ only in what a simulated power cut leaves behind.
TEST(SafeReplace, PowerCutKeepsADurableReplacementAndMayEmptyAnAtomicOne) {
  for (Durability_e eDurability : { Durability_e::Durable, Durability_e::Atomic }) {
    const bool bDurable = eDurability == Durability_e::Durable;
    SCOPED_TRACE(bDurable ? "durable" : "atomic");
    Test_n::TempFolder_c folder;
    const std::string target = folder / "le.idx";
    Test_n::WriteFile(target, kOld);
    FaultyFileSystem_c fileSystem;
    ReplaceFailure_s failure;
    ASSERT_TRUE(Platform_n::SafeReplace(target, "", eDurability, WriteNewBytes, failure, fileSystem));
    // Comes after the rename, so the target already has its new name; only the synced bytes remain
    // under it, which for Atomic is an empty file.
    fileSystem.DropUnsyncedData();
    // The unsynced bytes are lost under the new name: why downloads are checked by hash.
    EXPECT_EQ(Test_n::ReadFile(target), bDurable ? kNew : std::string());
  }
}

TEST(SafeReplace, FailedInstallKeepsTheReplacementForAnotherTry) {
  Test_n::TempFolder_c folder;
  const std::string target = folder / "client.bin";
  Test_n::WriteFile(target, kOld);
  FaultyFileSystem_c fileSystem;
  // Only the first rename fails, so the second Install below can succeed with the same
  // replacement.
  fileSystem.FailNthReplace(1);
  Replacement_c replacement(fileSystem);
  ASSERT_TRUE(replacement.Create(target, folder.Path()));
  ASSERT_TRUE(WriteNewBytes(replacement));
  // Close and Install are called separately because Commit would discard the replacement after the
  // failed rename.
  ASSERT_TRUE(replacement.Close(Durability_e::Atomic));
  EXPECT_FALSE(replacement.Install(Durability_e::Atomic));
  EXPECT_EQ(replacement.Failure().m_eStage, ReplaceStage_e::Replace);
  EXPECT_EQ(Test_n::ReadFile(target), kOld);
  EXPECT_EQ(Test_n::ReadFile(target + ".tmp"), kNew);
  ASSERT_TRUE(replacement.Install(Durability_e::Atomic));
  // A successful retry must also clear the failure the first try recorded.
  EXPECT_FALSE(replacement.Failure().Failed());
  EXPECT_EQ(Test_n::ReadFile(target), kNew);
  replacement.Discard();  // nothing left to remove
  EXPECT_EQ(Test_n::ReadFile(target), kNew);

  // A write that failed bars the install for good.
  Replacement_c broken(fileSystem);
  ASSERT_TRUE(broken.Create(target, folder.Path()));
  // The fault is expected to hit the next write, although this file system has already carried the
  // two writes of WriteNewBytes.
  fileSystem.FailNthWrite(1);
  EXPECT_FALSE(broken.Write("x", 1));
  // Refused before it reaches the file system. It passes EBADF to Fail, yet the EIO of the first
  // write must still be reported below.
  EXPECT_FALSE(broken.Write("y", 1));
  // Close returns false because of the failed write, so nothing is synced or renamed and Commit
  // removes the replacement.
  EXPECT_FALSE(broken.Commit(Durability_e::Durable));
  EXPECT_EQ(broken.Failure().m_eStage, ReplaceStage_e::Write);
  EXPECT_EQ(broken.Failure().m_nError, EIO);
  EXPECT_EQ(Test_n::ReadFile(target), kNew);
  EXPECT_FALSE(Test_n::Exists(target + ".tmp"));
}

// Scopes nest: the innermost one gives the default, and leaving it brings back the one around it.
TEST(SafeReplace, ScopedFileSystemIsTheDefaultForItsScope) {
  FaultyFileSystem_c outer;
  FaultyFileSystem_c inner;
  EXPECT_EQ(&Platform_n::CurrentFileSystem(), &Platform_n::RealFileSystem());
  {
    Platform_n::ScopedFileSystem_c outerScope(outer);
    {
      Platform_n::ScopedFileSystem_c innerScope(inner);
      EXPECT_EQ(&Platform_n::CurrentFileSystem(), &inner);
    }
    EXPECT_EQ(&Platform_n::CurrentFileSystem(), &outer);
    Test_n::TempFolder_c folder;
    ReplaceFailure_s failure;
    // No file system is passed, so the counts below prove that the default argument picked up
    // outer.
    ASSERT_TRUE(Platform_n::SafeReplace(folder / "a", "", Durability_e::Durable, WriteNewBytes, failure));
    // Two writes come from the two pieces of WriteNewBytes. The single sync is that of the file in
    // Close; the folder's is requested through ReplaceFile and does not add to this count.
    EXPECT_EQ(outer.GetWriteCount(), 2u);
    EXPECT_EQ(outer.GetSyncCount(), 1u);
  }
  EXPECT_EQ(&Platform_n::CurrentFileSystem(), &Platform_n::RealFileSystem());
}
