/*
 * Exercises the file classes on real files in temporary folders, from safe saves and search
 * folders to path helpers, XML documents and read windows. The safe-save tests open a target, make
 * something go wrong, and then look at the target and at "<name>.tmp" on disk. Where a fault is
 * wanted, a FaultyFileSystem_c is made the process default before Open, because Open is the moment
 * an IOFile picks its file system. Search folders outlive a single test, so the fixture empties
 * them on both sides.
 */
#include "core/IOFile.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <functional>

#include "core/FileSystem.h"
#include "core/IOBuffer.h"
#include "core/IOXMLFile.h"
#include "platform/FileSystem.h"
#include "support/FaultyFileSystem.h"
#include "support/FileSizeLimit.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

using Test_n::ReadFile;
using Test_n::TempFolder_c;
using Test_n::WriteFile;

using Test_n::FileSizeLimit_c;

namespace {

// Clearing both before and after keeps a folder added by one test from resolving a name in the
// next. The safe-save tests pass explicit paths and use the fixture only for m_Folder.
class SearchFolders : public ::testing::Test {
 protected:
  void SetUp() override { ClearSearchFolders(); }
  void TearDown() override { ClearSearchFolders(); }
  TempFolder_c m_Folder;
};

}  // namespace

TEST_F(SearchFolders, SafeSaveReplacesTheFileOnlyWhenCompleteAndKeepsItsMode) {
  namespace fs = std::filesystem;
  const std::string target = m_Folder / "LocalConfig.xml";
  const std::string victim = m_Folder / "elsewhere.txt";
  WriteFile(victim, "not the configuration");
  // Left at the temporary name: the bytes of an interrupted save, or a link planted there.
  for (bool bPlantedLink : { false, true }) {
    SCOPED_TRACE(bPlantedLink ? "planted link" : "stale file");
    WriteFile(target, "old contents");
    // A new file would normally get no such mode, so finding 0750 after the save shows that it was
    // carried over from the replaced file.
    fs::permissions(target, fs::perms(0750), fs::perm_options::replace);
    // create_symlink throws when the name is taken, so the name is freed first; remove accepts a
    // missing file.
    fs::remove(target + ".tmp");
    if (bPlantedLink) {
      fs::create_symlink(victim, target + ".tmp");
    } else {
      WriteFile(target + ".tmp", "stale bytes of an interrupted save");
    }
    {
      IOFile file;
      ASSERT_TRUE(
          file.Open(IOFILEFLAG_Write | IOFILEFLAG_Truncate | IOFILEFLAG_ExplicitPath | IOFILEFLAG_SafeSave, target));
      EXPECT_TRUE(file.GetState() & IOSTATE_SafeSave);
      file.WriteText("new", false);
      EXPECT_EQ(ReadFile(target), "old contents") << "nothing is visible before Close";
      ASSERT_TRUE(file.Close());
    }
    EXPECT_EQ(ReadFile(target), "new");
    EXPECT_EQ(fs::status(target).permissions(), fs::perms(0750));
    EXPECT_FALSE(Test_n::Exists(target + ".tmp"));
    // Has weight in the second round: had the save followed the link, "new" would have landed in
    // this file.
    EXPECT_EQ(ReadFile(victim), "not the configuration");
  }
}

// The limit object dies before Close is called, so Close has to fail because of the remembered
// write error and not because of a limit still in force. The 100000 bytes cannot fit in 4096,
// hence the short count from Write.
TEST_F(SearchFolders, SafeSaveWhoseWriteFailsLeavesTheOldFile) {
  std::string target = m_Folder / "le.idx";
  WriteFile(target, "the index that must survive");
  IOFile file;
  ASSERT_TRUE(
      file.Open(IOFILEFLAG_Write | IOFILEFLAG_Truncate | IOFILEFLAG_ExplicitPath | IOFILEFLAG_SafeSave, target));
  std::string big(100000, 'x');
  {
    FileSizeLimit_c limit(4096);
    EXPECT_LT(file.Write(big.data(), big.size()), big.size());
  }
  EXPECT_TRUE(file.HasError());
  EXPECT_FALSE(file.Close());
  EXPECT_EQ(ReadFile(target), "the index that must survive");
  EXPECT_FALSE(Test_n::Exists(target + ".tmp"));
}

TEST_F(SearchFolders, SafeSaveThatFailsAWriteSyncOrRenameLeavesTheOldFile) {
  using Test_n::FaultyFileSystem_c;
  const std::string content(3000, 'c');
  struct Case_s {
    const char* pzFault;
    std::function<void(FaultyFileSystem_c&)> arm;
    bool bPositional;    // written with WriteAt instead of Write
    bool bRenameFailed;  // the log line of a failed rename, else that of a failed save
  };
  // The loop below writes 3000 bytes in three calls of 1000. With 2500 bytes of disk left, two
  // calls fit and the third finds room for only 500. In the sync and rename cases the writes
  // succeed, and the failure first shows up inside Close.
  const Case_s cases[] = {
    { "failed write", [](FaultyFileSystem_c& fs) { fs.FailNthWrite(2); }, false, false },
    { "failed positional write", [](FaultyFileSystem_c& fs) { fs.FailNthWrite(1); }, true, false },
    { "full disk", [](FaultyFileSystem_c& fs) { fs.SetDiskBytesLeft(2500); }, false, false },
    { "failed sync", [](FaultyFileSystem_c& fs) { fs.FailNthSync(1); }, false, false },
    { "failed rename", [](FaultyFileSystem_c& fs) { fs.FailNthReplace(1); }, false, true },
  };
  for (const Case_s& c : cases) {
    SCOPED_TRACE(c.pzFault);
    const std::string target = m_Folder / "Prefs.xml";
    WriteFile(target, "the preferences that must survive");
    FaultyFileSystem_c fileSystem;
    // Must stand before Open. It is also declared after fileSystem and before file, so on leaving
    // the round the file goes first, then the scope, and the file system both refer to goes last.
    Platform_n::ScopedFileSystem_c scope(fileSystem);
    Test_n::LogCapture_c log;
    IOFile file;
    ASSERT_TRUE(
        file.Open(IOFILEFLAG_Write | IOFILEFLAG_Truncate | IOFILEFLAG_ExplicitPath | IOFILEFLAG_SafeSave, target));
    // Armed only now so that Open succeeds and the fault strikes a write or the Close.
    c.arm(fileSystem);
    // The loop carries on after a failed call and drops the results on purpose: an error in the
    // second write must still make Close fail although a third write follows it.
    for (uint64_t nOffset = 0; nOffset < content.size(); nOffset += 1000) {
      if (c.bPositional) {
        (void)file.WriteAt(content.data() + nOffset, 1000, nOffset);
      } else {
        (void)file.Write(content.data() + nOffset, 1000);
      }
    }
    EXPECT_FALSE(file.Close());
    EXPECT_EQ(ReadFile(target), "the preferences that must survive");
    EXPECT_FALSE(Test_n::Exists(target + ".tmp"));
    const std::string line = c.bRenameFailed ? "Failed to rename file " + target + ".tmp to " + target
                                             : "Failed to save file " + target + ".tmp, deleting it.";
    EXPECT_TRUE(log.Contains(line)) << line;
  }
}

TEST_F(SearchFolders, SafeSaveSurvivesAPowerCutRightAfterClose) {
  const std::string target = m_Folder / "LocalConfig.xml";
  WriteFile(target, "old");
  Test_n::FaultyFileSystem_c fileSystem;
  Platform_n::ScopedFileSystem_c scope(fileSystem);
  IOFile file;
  ASSERT_TRUE(
      file.Open(IOFILEFLAG_Write | IOFILEFLAG_Truncate | IOFILEFLAG_ExplicitPath | IOFILEFLAG_SafeSave, target));
  file.WriteText("the new configuration", false);
  ASSERT_TRUE(file.Close());
  // Discards whatever was not synced, so the new text can only be found if Close had synced it
  // before returning.
  fileSystem.DropUnsyncedData();
  EXPECT_EQ(ReadFile(target), "the new configuration");
}

TEST_F(SearchFolders, RelativeNameIsFoundInTheSecondFolder) {
  WriteFile(m_Folder / "first/other.txt", "1");
  WriteFile(m_Folder / "second/dbDebug.patcher", "found");
  ASSERT_TRUE(AddSearchFolder((m_Folder / "first").c_str()));
  // The trailing slash is deliberate: the resolved path expected below still has a single
  // separator.
  ASSERT_TRUE(AddSearchFolder((m_Folder / "second/").c_str()));
  IOFile file;
  ASSERT_TRUE(file.Open(IOFILEFLAG_Read, "dbDebug.patcher"));
  EXPECT_EQ(file.GetPath(), m_Folder / "second/dbDebug.patcher");
  // One byte more than is read, so the zero left at the end terminates the text for the
  // comparison.
  char text[6] = {};
  EXPECT_EQ(file.Read(text, 5), 5u);
  EXPECT_STREQ(text, "found");
  // Called on a file that is still open, which Open closes before it looks up the new name.
  EXPECT_FALSE(file.Open(IOFILEFLAG_Read, "missing.txt"));
}

TEST_F(SearchFolders, InstallationNamesResolveWithoutRegardToCase) {
  WriteFile(m_Folder / "Gui/Default/Flash/Patcher.html", "<html/>");
  ASSERT_TRUE(AddSearchFolder(m_Folder.Path().c_str()));
  std::string resolved;
  ASSERT_TRUE(ResolvePath(resolved, "gui/default/flash/patcher.html", IOFILEFLAG_Read));
  EXPECT_EQ(resolved, m_Folder / "Gui/Default/Flash/Patcher.html");
  // Writing a new file reuses the existing folders in their own case.
  ASSERT_TRUE(ResolvePath(resolved, (m_Folder / "GUI/default/Images/new.png").c_str(),
                          IOFILEFLAG_Write | IOFILEFLAG_ExplicitPath));
  // "Gui" and "Default" take their spelling from the disk, while "Images" did not exist and keeps
  // the spelling it was given.
  EXPECT_EQ(resolved, m_Folder / "Gui/Default/Images/new.png");
  // Resolving a name for writing creates the missing parent folder, even though no file has been
  // opened yet.
  EXPECT_TRUE(Test_n::Exists(m_Folder / "Gui/Default/Images"));
  EXPECT_FALSE(Test_n::Exists(m_Folder / "GUI"));
}

TEST_F(SearchFolders, OverLongAndEmptyNamesFail) {
  std::string resolved;
  EXPECT_FALSE(ResolvePath(resolved, "", IOFILEFLAG_Read));
  EXPECT_FALSE(ResolvePath(resolved, std::string(700, 'a').c_str(), IOFILEFLAG_Read));
  EXPECT_FALSE(ResolvePath(resolved, std::string(1024, 'a').c_str(), IOFILEFLAG_Write | IOFILEFLAG_ExplicitPath));
  EXPECT_FALSE(AddSearchFolder(""));
  EXPECT_FALSE(AddSearchFolder(std::string(300, 'a').c_str()));
  IOFile file;
  // On POSIX systems a plain read-only open of a folder succeeds, so Open has to turn it down
  // itself.
  EXPECT_FALSE(file.Open(IOFILEFLAG_Read | IOFILEFLAG_ExplicitPath, m_Folder.Path())) << "a folder is not a file";
  IOBuffer buffer;
  EXPECT_FALSE(IOBuffer::LoadFile(buffer, (m_Folder / "nothing").c_str(), true));
}

TEST(FileSystem, NormalisePathCollapsesSeparators) {
  struct Case_s {
    const char* pzIn;
    const char* pzOut;
  };
  // Exactly two leading separators are kept, as in a network share name, whereas three collapse to
  // one. A trailing separator stays. Backslashes are doubled by C++ escaping, so the second input
  // really starts with two.
  const Case_s cases[] = {
    { "a\\b//c", "a/b/c" },
    { "\\\\server\\share\\x", "//server/share/x" },
    { "//a//b", "//a/b" },
    { "///a", "/a" },
    { "a/", "a/" },
    { "C:\\Games\\\\Ashkarra", "C:/Games/Ashkarra" },
    { "", "" },
  };
  for (const Case_s& c : cases) {
    SCOPED_TRACE(c.pzIn);
    EXPECT_EQ(NormalisedPath(c.pzIn), c.pzOut);
  }
}

TEST(FileSystem, FolderHelpers) {
  TempFolder_c folder;
  ASSERT_TRUE(CreateDirectoryPath(folder / "a/b/c/"));
  WriteFile(folder / "a/b/c/1.rdbdata", "1");
  WriteFile(folder / "a/b/2.RDBDATA", "2");
  std::vector<Platform_n::FolderEntry_s> entries;
  // Folder and extension both differ in letter case from the disk. The search does not descend:
  // "c/1.rdbdata" matches the pattern too, yet only one entry is expected.
  ASSERT_TRUE(FindFiles(folder / "A/B/*.rdbdata", entries));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].m_Name, "2.RDBDATA");
  // None of the folders "copy/into/new" exists beforehand; the copy has to create them.
  ASSERT_TRUE(CopyFileReplace(folder / "a/b/2.RDBDATA", folder / "copy/into/new/x"));
  // The destination already holds "1", so reading back "2" shows that it was replaced.
  ASSERT_TRUE(MoveFileReplace(folder / "copy/into/new/x", folder / "a/b/c/1.rdbdata"));
  EXPECT_EQ(ReadFile(folder / "a/b/c/1.rdbdata"), "2");
  EXPECT_TRUE(DeleteFile(IOFILEFLAG_ExplicitPath, (folder / "not/there").c_str())) << "missing counts as deleted";
  // The file on disk is "2.RDBDATA"; deletion finds it through the other spelling.
  EXPECT_TRUE(DeleteFile(IOFILEFLAG_ExplicitPath, (folder / "a/b/2.rdbdata").c_str()));
  EXPECT_FALSE(Test_n::Exists(folder / "a/b/2.RDBDATA"));
  ASSERT_TRUE(DeleteDirectoryTree(folder / "a"));
  EXPECT_FALSE(Test_n::Exists(folder / "a"));
  EXPECT_FALSE(CreateDirectoryPath(std::string(1000, 'd')));
}

TEST(FileSystem, ReadChangeNumber) {
  TempFolder_c folder;
  // The spaces after the colon are skipped and the number ends before " $".
  WriteFile(folder / "a.txt", "// $Change:   123456 $\nrest");
  // 250 spaces push the tag past the part that is searched. The result 0 therefore stands for "no
  // number found" as well as for a missing file.
  WriteFile(folder / "b.txt", std::string(250, ' ') + "$Change: 5");
  EXPECT_EQ(ReadChangeNumber((folder / "a.txt").c_str()), 123456);
  EXPECT_EQ(ReadChangeNumber((folder / "b.txt").c_str()), 0) << "only the first 200 bytes count";
  EXPECT_EQ(ReadChangeNumber((folder / "none.txt").c_str()), 0);
}

TEST(FileSystem, UserDataFolderIsCreatedUnderXdgDataHome) {
  TempFolder_c folder;
  // Changes the environment of the whole test process, which is why it is unset at the end.
  setenv("XDG_DATA_HOME", folder.Path().c_str(), 1);
  SetUserDataFolderName("Ashkarra");
  std::string out;
  ASSERT_TRUE(GetUserDataFolder(out));
  EXPECT_EQ(out, folder / "Ashkarra");
  EXPECT_TRUE(IsDirectory(out));
  unsetenv("XDG_DATA_HOME");
}

TEST(IOXMLFile, SavesSafelyAndLoadsBack) {
  TempFolder_c folder;
  // The folder "Prefs" does not exist yet, so Save has to create it.
  std::string name = folder / "Prefs/Prefs_3.xml";
  {
    IOXMLFile document;
    // The document owns the element it creates and frees it; inserting it only gives it a place in
    // the tree.
    tinyxml2::XMLElement* pRoot = document.NewElement("Preferences");
    pRoot->SetAttribute("LanguageCode", "de");
    document.InsertEndChild(pRoot);
    ASSERT_TRUE(document.Save(name.c_str()));
  }
  EXPECT_FALSE(Test_n::Exists(name + ".tmp"));
  IOXMLFile loaded;
  ASSERT_TRUE(loaded.Load(name.c_str()));
  ASSERT_NE(loaded.RootElement(), nullptr);
  EXPECT_STREQ(loaded.RootElement()->Attribute("LanguageCode"), "de");
  WriteFile(folder / "broken.xml", "<a><b></a>");
  EXPECT_FALSE(loaded.Load((folder / "broken.xml").c_str()));
  // 1014 characters is the shortest length that is refused.
  EXPECT_FALSE(loaded.Load(std::string(1014, 'x').c_str()));
}

TEST(IOMapping, ReadWindowReadsAtTheOffset) {
  TempFolder_c folder;
  WriteFile(folder / "0.rdbdata", "0123456789");
  IOFile file;
  ASSERT_TRUE(file.Open(IOFILEFLAG_Read | IOFILEFLAG_ExplicitPath | IOFILEFLAG_RandomAccess, folder / "0.rdbdata"));
  IOMapping mapping;
  // Offset 3 and length 4 cover bytes 3 to 6 of the ten.
  ASSERT_TRUE(mapping.ReadWindow(file, 3, 4));
  EXPECT_EQ(mapping.View(), "3456");
  EXPECT_EQ(mapping.GetFileOffset(), 3u);
  // 8 + 4 = 12 is past the 10 bytes, and the window is refused whole instead of being shortened.
  EXPECT_FALSE(mapping.ReadWindow(file, 8, 4)) << "the window runs past the end";
  // Narrowed to 32 bits this length would become 0 and look like an empty window.
  EXPECT_FALSE(mapping.ReadWindow(file, 0, 1ULL << 32));
}
