/*
 * Exercises File_c and the path functions against real files, mostly checking returned values
 * together with what is then on disk. Each test builds its own tree in a TempFolder_c, so tests
 * share no files and can run in any order. The later tests cover the safe-save path, from
 * replacement through write and close to rename, and then its confinement to a root, using
 * symbolic links as the hard cases.
 */
#include "platform/File.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "support/TestSupport.h"

using namespace Platform_n;
using Test_n::TempFolder_c;

TEST(File, ReadWritePositionalAndResize) {
  TempFolder_c folder;
  File_c file;
  ASSERT_TRUE(file.Open(folder / "a.bin", FILEOPEN_Read | FILEOPEN_Write | FILEOPEN_Create));
  EXPECT_EQ(file.Write("hello world", 11), 11u);
  EXPECT_EQ(file.GetSize(), 11u);
  // Six zeroed bytes for a five-byte read: the last stays zero and ends the string for the
  // comparison.
  char buffer[6] = {};
  EXPECT_EQ(file.ReadAt(buffer, 5, 6), 5u);
  EXPECT_STREQ(buffer, "world");
  EXPECT_EQ(file.GetPosition(), 11u) << "positional reads leave the position alone";
  ASSERT_TRUE(file.SetSize(16));
  char tail[5];
  EXPECT_EQ(file.ReadAt(tail, 5, 11), 5u);
  EXPECT_EQ(std::string(tail, 5), std::string(5, '\0')) << "extension reads as zeros";
  // The file is 16 bytes long by now, so from offset 14 only bytes 14 and 15 remain.
  EXPECT_EQ(file.ReadAt(tail, 5, 14), 2u) << "a read past the end is short";
}

TEST(File, MissingFileFailsWithErrno) {
  TempFolder_c folder;
  File_c file;
  EXPECT_FALSE(file.Open(folder / "missing", FILEOPEN_Read));
  EXPECT_EQ(file.LastError(), ENOENT);
  EXPECT_FALSE(file.Open(folder.Path(), FILEOPEN_Read)) << "a folder is not a file";
}

TEST(File, DuplicateHasItsOwnPosition) {
  TempFolder_c folder;
  Test_n::WriteFile(folder / "d", "0123456789");
  File_c file;
  ASSERT_TRUE(file.Open(folder / "d", FILEOPEN_Read));
  // Moved off the start so that a copy beginning at 0 would read '0' and be told apart from one
  // that takes over the position.
  ASSERT_TRUE(file.Seek(4, 0));
  File_c copy;
  ASSERT_TRUE(copy.Duplicate(file));
  char c = 0;
  EXPECT_EQ(copy.Read(&c, 1), 1u);
  EXPECT_EQ(c, '4') << "starts at the other's position";
  EXPECT_EQ(file.GetPosition(), 4u) << "reading the copy does not move the original";
}

TEST(File, RenameReplaceAndCopyOverwriteTargets) {
  TempFolder_c folder;
  Test_n::WriteFile(folder / "new", "new");
  Test_n::WriteFile(folder / "old", "old contents");
  ASSERT_TRUE(CopyFile(folder / "new", folder / "copy"));
  ASSERT_TRUE(RenameReplace(folder / "new", folder / "old"));
  EXPECT_EQ(Test_n::ReadFile(folder / "old"), "new");
  EXPECT_EQ(Test_n::ReadFile(folder / "copy"), "new");
  EXPECT_FALSE(PathExists(folder / "new"));
  EXPECT_FALSE(CopyFile(folder / "missing", folder / "x"));
}

TEST(File, FoldersAreCreatedRecursivelyAndListedByPattern) {
  TempFolder_c folder;
  ASSERT_TRUE(CreateFolders(folder / "a/b/c"));
  ASSERT_TRUE(CreateFolders(folder / "a/b/c")) << "an existing folder is success";
  Test_n::WriteFile(folder / "a/one.rdbdata", "1");
  Test_n::WriteFile(folder / "a/TWO.RDBDATA", "22");
  Test_n::WriteFile(folder / "a/le.idx", "x");
  std::vector<FolderEntry_s> entries;
  ASSERT_TRUE(ListFolder(folder / "a", "*.rdbdata", entries));
  std::vector<std::string> names;
  for (const FolderEntry_s& entry : entries) names.push_back(entry.m_Name);
  // ListFolder promises no order, so the names are sorted; uppercase sorts before lowercase in
  // ASCII, which puts TWO first.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string> { "TWO.RDBDATA", "one.rdbdata" }));
  entries.clear();
  ASSERT_TRUE(ListFolder(folder / "a", "*", entries));
  // Three files and the folder b: folders are listed too.
  EXPECT_EQ(entries.size(), 4u);
  EXPECT_FALSE(ListFolder(folder / "nope", "*", entries));
}

TEST(File, CaseInsensitiveResolutionPrefersExactNames) {
  TempFolder_c folder;
  Test_n::WriteFile(folder / "Gui/Default/Flash/Patcher.html", "x");
  // Two folders differing only in case need a case-sensitive file system; elsewhere the second
  // write would hit the first file.
  Test_n::WriteFile(folder / "Data/data/a", "lower");
  Test_n::WriteFile(folder / "Data/Data/a", "upper");
  std::string out;
  ASSERT_TRUE(ResolveCaseInsensitive(folder / "gui/default/flash/patcher.HTML", out));
  EXPECT_EQ(out, folder / "Gui/Default/Flash/Patcher.html");
  ASSERT_TRUE(ResolveCaseInsensitive(folder / "Data/Data/a", out));
  EXPECT_EQ(out, folder / "Data/Data/a");
  ASSERT_TRUE(ResolveCaseInsensitive(folder / "Data/data/a", out));
  EXPECT_EQ(out, folder / "Data/data/a");
  EXPECT_FALSE(ResolveCaseInsensitive(folder / "gui/other/x", out));
  // Creating: existing folders are reused in their own case, the missing rest is kept as given.
  ASSERT_TRUE(ResolveCaseInsensitive(folder / "GUI/DEFAULT/New/new.txt", out, true));
  // GUI and DEFAULT take the case of the existing folders; New is the first component without a
  // match, so it and new.txt stay as typed.
  EXPECT_EQ(out, folder / "Gui/Default/New/new.txt");
}

TEST(File, WriteTimeRoundTripsInFileTimeUnits) {
  TempFolder_c folder;
  Test_n::WriteFile(folder / "t", "t");
  // 2020-01-01 00:00:00 UTC in 100 ns units since 1601.
  const uint64_t nTime = 132223104000000000ULL;
  // Worked out: 1577836800 s since 1970 plus 11644473600 s between 1601 and 1970 is 13222310400 s,
  // times 10,000,000 units. A whole second leaves no fraction to be rounded on the way through the
  // file system.
  ASSERT_TRUE(SetFileWriteTime(folder / "t", nTime));
  EXPECT_EQ(GetFileWriteTime(folder / "t"), nTime);
  EXPECT_EQ(GetFileWriteTime(folder / "missing"), 0u);
}

TEST(File, FreeDiskSpaceUsesTheNearestExistingFolder) {
  TempFolder_c folder;
  // None of the three components exists, so the lookup has to climb to the temporary folder.
  EXPECT_GT(GetFreeDiskSpace(folder / "not/yet/there"), 0u);
}

TEST(File, PatternMatchingIgnoresCase) {
  struct Case_s {
    const char* pzPattern;
    const char* pzName;
    bool bMatch;
  };
  const Case_s cases[] = {
    { "*.rdbdata", "3.RDBDATA", true }, { "*.rdbdata", "le.idx", false },   { "?.txt", "a.TXT", true },
    { "*", ".hidden", true },           { "Lock2.txt", "lock2.TXT", true },
  };
  for (const Case_s& c : cases) {
    SCOPED_TRACE(std::string(c.pzPattern) + " / " + c.pzName);
    EXPECT_EQ(MatchPattern(c.pzPattern, c.pzName), c.bMatch);
  }
}

namespace {

// Uses lstat so that a link left at path shows its own mode, not its target's. The mask keeps
// setuid, setgid and sticky, so a bit wrongly carried over makes the comparison fail.
unsigned ModeOf(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0u;
}

// The umask can only be read by setting it, so it is changed briefly and put back; this affects
// the whole process, so no other thread should create files meanwhile. A umask of 022 gives 0644,
// one of 077 gives 0600.
unsigned DefaultMode() {
  mode_t nMask = ::umask(022);
  ::umask(nMask);
  return 0644 & ~nMask;
}

}  // namespace

TEST(File, ReplacementKeepsOnlyThePermissionBitsAndReplacesALinkItself) {
  TempFolder_c folder;
  Test_n::WriteFile(folder / "victim", "elsewhere");
  struct Case_s {
    const char* m_pzName;
    int m_nMode;  // of the file replaced; -1: none, 0: a link to the victim
    unsigned m_nExpected;
  };
  // In the link row the permission bits are read through the link, so the expected mode is that of
  // the victim, which is never chmodded here.
  const Case_s cases[] = {
    { "program", 04755, 0755 },  // stays executable, never setuid
    { "private", 0600, 0600 },
    { "new", -1, DefaultMode() },
    { "link", 0, DefaultMode() },
  };
  for (const Case_s& test : cases) {
    SCOPED_TRACE(test.m_pzName);
    const std::string target = folder / test.m_pzName;
    if (test.m_nMode == 0) {
      ASSERT_EQ(::symlink((folder / "victim").c_str(), target.c_str()), 0);
    } else if (test.m_nMode > 0) {
      Test_n::WriteFile(target, "old");
      // Set explicitly because the umask would filter a mode given at creation.
      ASSERT_EQ(::chmod(target.c_str(), static_cast<mode_t>(test.m_nMode)), 0);
    }
    File_c file;
    ASSERT_TRUE(file.CreateReplacement(target + ".tmp", target)) << ErrorText(file.LastError());
    ASSERT_EQ(file.Write("new", 3), 3u);
    // ReplaceFile expects a finished, closed file.
    file.Close();
    ASSERT_TRUE(ReplaceFile(target + ".tmp", target, true));
    EXPECT_EQ(Test_n::ReadFile(target), "new");
    EXPECT_FALSE(IsSymbolicLink(target));
    EXPECT_EQ(ModeOf(target), test.m_nExpected);
  }
  // Had the link row written through the link, this would read "new".
  EXPECT_EQ(Test_n::ReadFile(folder / "victim"), "elsewhere");
}

TEST(File, ConfinedCallsActOnlyBeneathTheRoot) {
  TempFolder_c folder;
  const std::string root = folder / "install";
  Test_n::WriteFile(folder / "outside/kept.txt", "outside");
  Test_n::WriteFile(root + "/Real/kept.txt", "inside");
  Test_n::WriteFile(root + "/source.txt", "copied");
  // Two links inside root: Inner leads to a folder beneath it and stays allowed, Linked leads out
  // and must be refused. Judging by path text alone would treat both alike.
  ASSERT_EQ(::symlink("Real", (root + "/Inner").c_str()), 0);
  ASSERT_EQ(::symlink((folder / "outside").c_str(), (root + "/Linked").c_str()), 0);
  // A link planted at the replacement's name is removed, never written through.
  ASSERT_EQ(::symlink((folder / "outside/kept.txt").c_str(), (root + "/Real/copy.txt.tmp").c_str()), 0);
  struct Case_s {
    const char* m_pzFolder;
    bool m_bWithin;
  };
  // Missing/Deeper counts as within because its nearest existing parent is root. LINKED is refused
  // because IsWithinFolder ignores letter case and so finds Linked.
  const Case_s cases[] = {
    { "", true },
    { "Real", true },
    { "Inner", true },
    { "Missing/Deeper", true },
    { "Linked", false },
    { "LINKED", false },
    { "Linked/New/Deeper", false },
  };
  for (const Case_s& test : cases) {
    SCOPED_TRACE(test.m_pzFolder);
    const std::string place = *test.m_pzFolder ? root + "/" + test.m_pzFolder : root;
    EXPECT_EQ(IsWithinFolder(place + "/copy.txt", root), test.m_bWithin);
    if (!test.m_bWithin) {
      // Even without the check first: nothing is written, replaced or removed there.
      EXPECT_FALSE(CopyOverFile(root + "/source.txt", place + "/kept.txt", root));
      // Only the exact name reaches the outside folder and fails with EXDEV. CopyOverFile does not
      // resolve letter case, and New/Deeper does not exist, so the other rows may fail with a
      // different errno.
      if (test.m_pzFolder == std::string("Linked")) {
        EXPECT_EQ(errno, EXDEV);
      }
      EXPECT_FALSE(RemoveFileWithin(place + "/kept.txt", root));
      continue;
    }
    // Missing/Deeper stops here: the copy does not create folders.
    if (!IsDirectory(place)) continue;
    ASSERT_TRUE(CopyOverFile(root + "/source.txt", place + "/copy.txt", root)) << ErrorText(LastError());
    EXPECT_EQ(Test_n::ReadFile(place + "/copy.txt"), "copied");
    // Real and Inner are one folder, so the copy is removed to let the next row start without it.
    EXPECT_TRUE(RemoveFileWithin(place + "/copy.txt", root));
  }
  EXPECT_EQ(Test_n::ReadFile(folder / "outside/kept.txt"), "outside");
  std::vector<FolderEntry_s> entries;
  ASSERT_TRUE(ListFolder(folder / "outside", "*", entries));
  EXPECT_EQ(entries.size(), 1u) << "no replacement was left there either";
  // The folder holding Linked is root itself, so confinement permits the call; it has to fail
  // because the last component is not followed.
  EXPECT_FALSE(RemoveFolderWithin(root + "/Linked", root)) << "a link is not a folder to remove";
  EXPECT_TRUE(IsSymbolicLink(root + "/Linked"));
}
