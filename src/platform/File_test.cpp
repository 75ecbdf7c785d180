#include "platform/File.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/TestSupport.h"

using namespace Platform_n;
using Test_n::TempFolder_c;

TEST(File, ReadWritePositionalAndResize) {
  TempFolder_c folder;
  File_c file;
  ASSERT_TRUE(file.Open(folder / "a.bin", FILEOPEN_Read | FILEOPEN_Write | FILEOPEN_Create));
  EXPECT_EQ(file.Write("hello world", 11), 11u);
  EXPECT_EQ(file.GetSize(), 11u);
  char buffer[6] = {};
  EXPECT_EQ(file.ReadAt(buffer, 5, 6), 5u);
  EXPECT_STREQ(buffer, "world");
  EXPECT_EQ(file.GetPosition(), 11u) << "positional reads leave the position alone";
  ASSERT_TRUE(file.SetSize(16));
  char tail[5];
  EXPECT_EQ(file.ReadAt(tail, 5, 11), 5u);
  EXPECT_EQ(std::string(tail, 5), std::string(5, '\0')) << "extension reads as zeros";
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
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"TWO.RDBDATA", "one.rdbdata"}));
  entries.clear();
  ASSERT_TRUE(ListFolder(folder / "a", "*", entries));
  EXPECT_EQ(entries.size(), 4u);
  EXPECT_FALSE(ListFolder(folder / "nope", "*", entries));
}

TEST(File, CaseInsensitiveResolutionPrefersExactNames) {
  TempFolder_c folder;
  Test_n::WriteFile(folder / "Gui/Default/Flash/Patcher.html", "x");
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
  EXPECT_EQ(out, folder / "Gui/Default/New/new.txt");
}

TEST(File, WriteTimeRoundTripsInFileTimeUnits) {
  TempFolder_c folder;
  Test_n::WriteFile(folder / "t", "t");
  // 2020-01-01 00:00:00 UTC in 100 ns units since 1601.
  const uint64_t nTime = 132223104000000000ULL;
  ASSERT_TRUE(SetFileWriteTime(folder / "t", nTime));
  EXPECT_EQ(GetFileWriteTime(folder / "t"), nTime);
  EXPECT_EQ(GetFileWriteTime(folder / "missing"), 0u);
}

TEST(File, FreeDiskSpaceUsesTheNearestExistingFolder) {
  TempFolder_c folder;
  EXPECT_GT(GetFreeDiskSpace(folder / "not/yet/there"), 0u);
}

TEST(File, PatternMatchingIgnoresCase) {
  struct Case { const char* pzPattern; const char* pzName; bool bMatch; };
  const Case cases[] = {
      {"*.rdbdata", "3.RDBDATA", true}, {"*.rdbdata", "le.idx", false}, {"?.txt", "a.TXT", true},
      {"*", ".hidden", true}, {"Lock2.txt", "lock2.TXT", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pzPattern) + " / " + c.pzName);
    EXPECT_EQ(MatchPattern(c.pzPattern, c.pzName), c.bMatch);
  }
}
