// Loose-file patching on hand-made lists and installation folders: reuse by content, deletions,
// the movie language rule, ".bxml" caches, unsafe names, and checked downloads from nginx.
#include "patch/FileTree.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <chrono>
#include <filesystem>
#include <thread>

#include "core/IOBuffer.h"
#include "http/HTTPManager.h"
#include "patch/FileHashListFormat.h"
#include "patch/PatchTestSupport.h"
#include "support/Nginx.h"

namespace {

using Test_n::Exists;
using Test_n::ReadFile;
using Test_n::WriteFile;

// Hashes the whole string by its size, so text with embedded NUL bytes counts in full.
MD5Hash_t Md5(const std::string& text) { return ComputeMD5(text.data(), text.size()); }

// Builds a list: AddFile("a/b/c.txt", content) creates the folders on the way.
class ListBuilder_c {
 public:
  // The root carries no name of its own; paths given to AddFile start below it.
  ListBuilder_c() { m_Root.m_bFolder = true; }
  // Walks the path from the root one slash at a time and returns the builder, so calls can be
  // chained. For "a/b/c.txt" the loop enters or creates "a", then "b", and leaves nStart at 4,
  // where the file name begins. Files are not compared with earlier ones: adding the same path
  // twice writes two entries.
  ListBuilder_c& AddFile(const std::string& path, const std::string& content) {
    FileHashListNode_s* pFolder = &m_Root;
    size_t nStart = 0;
    // The condition both finds the next slash and ends the loop at the last one. A path that
    // starts with "/" would produce a folder with an empty name.
    for (size_t nSlash; (nSlash = path.find('/', nStart)) != std::string::npos; nStart = nSlash + 1) {
      std::string name = path.substr(nStart, nSlash - nStart);
      FileHashListNode_s* pNext = nullptr;
      // Folder names are compared exactly, so "data/gui" and "DATA/GUI" become separate entries of
      // one list. Some tests below rely on this to check that the merge brings both spellings
      // together in one folder.
      for (FileHashListNode_s& child : pFolder->m_Children) {
        if (child.m_bFolder && child.m_Name == name) pNext = &child;
      }
      if (pNext == nullptr) {
        // pNext is taken after the list of children has grown, so it points at the new element.
        // pFolder stays valid because it lives in its own parent's list, which this call does not
        // touch.
        pNext = &pFolder->m_Children.emplace_back();
        pNext->m_Name = name;
        pNext->m_bFolder = true;
      }
      pFolder = pNext;
    }
    FileHashListNode_s& file = pFolder->m_Children.emplace_back();
    file.m_Name = path.substr(nStart);
    // Size and MD5 both come from the content, so an entry always describes exactly the text the
    // test passed in.
    file.m_nSize = static_cast<uint32_t>(content.size());
    file.m_Hash = Md5(content);
    return *this;
  }
  std::string Bytes() const {
    IOBuffer buffer;
    // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a value; a
    // failed write marks the test as failed but still returns what the buffer holds.
    EXPECT_TRUE(WriteFileHashList(m_Root, buffer));
    return std::string(buffer.View());
  }

 private:
  FileHashListNode_s m_Root;
};

// One raw entry list: tag, version, a root with a single file entry named name.
// A list of nFiles files spread over folders of at most 65535 entries.
std::string ManyEntries(uint32_t nFiles) {
  // Writes the fields directly instead of building nodes first. The files are numbered from f0
  // again in each folder, which causes no clash because the folder names differ.
  IOBuffer buffer;
  (void)buffer.WriteU32(FILEHASHLIST_Tag);
  (void)buffer.WriteU32(FILEHASHLIST_Version);
  // Division rounded up. If a folder took 10 files, 21 files would give (21 + 9) / 10 = 3 folders.
  // The result is written as a 16-bit count, so it must stay below 65536.
  const uint32_t nFolders = (nFiles + FILEHASHLIST_MaxEntries - 2) / (FILEHASHLIST_MaxEntries - 1);
  (void)buffer.WriteU16(static_cast<uint16_t>(nFolders));
  for (uint32_t f = 0; f < nFolders; ++f) {
    (void)buffer.WriteU8(FILEHASHLISTFLAG_Folder);
    (void)buffer.WriteString("d" + std::to_string(f), true);
    // Full folders first, the remainder in the last: with 10 per folder and 21 files, folder 2
    // gets min(21 - 20, 10) = 1. The subtraction cannot go below zero, because f stays under the
    // rounded-up folder count.
    const uint32_t nHere = std::min(nFiles - f * (FILEHASHLIST_MaxEntries - 1), FILEHASHLIST_MaxEntries - 1);
    (void)buffer.WriteU16(static_cast<uint16_t>(nHere));
    for (uint32_t i = 0; i < nHere; ++i) {
      (void)buffer.WriteU8(0);
      (void)buffer.WriteString("f" + std::to_string(i), true);
      (void)buffer.WriteU32(0);
      (void)buffer.Write(Md5("").m_aBytes.data(), 16);
    }
  }
  return std::string(buffer.View());
}

// Sets tag, version and name freely, which ListBuilder_c does not offer for the first two. The
// layout is tag 4 bytes, version 4, entry count 2, flags 1, name length 2, the name, size 4 and
// MD5 16, so a list naming "a.txt" takes 38 bytes. The name is written as raw bytes with its own
// length, so it may hold a NUL or be empty.
std::string RawList(uint32_t nTag, uint32_t nVersion, const std::string& name) {
  IOBuffer buffer;
  (void)buffer.WriteU32(nTag);
  (void)buffer.WriteU32(nVersion);
  (void)buffer.WriteU16(1);
  (void)buffer.WriteU8(0);
  (void)buffer.WriteU16(static_cast<uint16_t>(name.size()));
  (void)buffer.Write(name.data(), name.size());
  (void)buffer.WriteU32(3);
  // The MD5 of "abc" goes with the size of 3 written just before it, so the entry agrees with
  // itself and a refusal comes from the field under test.
  MD5Hash_t hash = Md5("abc");
  (void)buffer.Write(hash.m_aBytes.data(), 16);
  return std::string(buffer.View());
}

// Runs the patch steps in the order the tree needs. gtest creates a new fixture object for each
// test, so m_Tree and m_nCopies start fresh there; within one test Run may be called again, and
// its Reset then starts a new run on the same folder.
class FileTreeTest : public PatchTest_n::InstallFixture {
 protected:
  // Writes the old list as "FileHashes", reads it, merges the new list, reuses and applies.
  ApplyTreeResult_s Run(const std::string& oldList, const std::string& newList, const std::string& language = "en") {
    // An empty oldList leaves the folder as it is: no list is written, but one from an earlier Run
    // in the same test would still be read.
    if (!oldList.empty()) WriteFile(Path("FileHashes"), oldList);
    // Must come before the lists are read: it empties the tree and the folder cache, so that names
    // on disk are looked up anew.
    m_Tree.Reset(m_Folder.Path());
    (void)m_Tree.ReadOldList(Path("FileHashes"), nullptr, nullptr);
    IOBuffer body(newList.data(), newList.size());
    EXPECT_EQ(m_Tree.MergeNewList(body, nullptr, nullptr), FileListResult_e::Ok);
    // Copies come before ApplyTree for two reasons: ApplyTree may delete the file that is the
    // source of a copy, and it queues a download for whatever content is still wrong.
    m_nCopies = m_Tree.ReuseLocalCopies();
    return m_Tree.ApplyTree(language);
  }
  // Requests the downloads from the server at baseUrl and waits until the last has ended.
  void DownloadAll(const std::string& baseUrl, const std::vector<LooseDownload_s>& downloads) {
    // The manager lives only for this call, while m_Tree outlives it; the download notifiers run
    // on the manager's thread and write to the tree's nodes and counters.
    HTTPManager_c http;
    // ASSERT leaves only this function, not the calling test, which then goes on to its own checks
    // of the counters.
    ASSERT_TRUE(http.Initialise());
    http.SetBaseURL(baseUrl);
    // Without retries a file the server does not have ends as one failure at once, so the wait
    // below stays short.
    http.SetMaxRetries(0);
    EXPECT_EQ(m_Tree.RequestDownloads(http, downloads), downloads.size());
    // Waits at most 500 x 20 ms = 10 seconds. If tasks are still pending then, the loop just ends
    // and the callers' checks of the counters show it.
    for (int i = 0; i < 500 && http.GetPendingTaskCount() > 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    http.Shutdown();
  }
  static std::vector<std::string> Urls(const ApplyTreeResult_s& result) {
    std::vector<std::string> urls;
    for (const LooseDownload_s& download : result.m_Downloads) urls.push_back(download.m_URL);
    return urls;
  }

  FileTree_c m_Tree;
  // Copies made by the latest Run, kept here because Run returns only what ApplyTree did.
  uint32_t m_nCopies { 0 };
};

// new/place.dat is missing, so its local MD5 differs from the wanted one; the content index leads
// to old/place.dat, which has that MD5 and is copied. Only then does ApplyTree remove the old
// file, which the new list no longer names.
TEST_F(FileTreeTest, MovedFileIsCopiedNotDownloadedAndOldPlaceRemoved) {
  WriteFile(Path("old/place.dat"), "moved content");
  ApplyTreeResult_s result = Run(ListBuilder_c().AddFile("old/place.dat", "moved content").Bytes(),
                                 ListBuilder_c().AddFile("new/place.dat", "moved content").Bytes());
  EXPECT_EQ(m_nCopies, 1u);
  EXPECT_TRUE(result.m_Downloads.empty());
  EXPECT_EQ(ReadFile(Path("new/place.dat")), "moved content");
  EXPECT_FALSE(Exists(Path("old/place.dat")));
  EXPECT_FALSE(Exists(Path("old")));  // emptied folder gone
}

// Each file holds what the other one wants. Once one is overwritten by a copy, its former content
// is gone from disk although it was indexed at the scan, so using it as a source for the second
// copy would put wrong bytes there.
TEST_F(FileTreeTest, SwappedContentsNeverCopyFromAnAlreadyOverwrittenFile) {
  WriteFile(Path("a.dat"), "X");
  WriteFile(Path("b.dat"), "Y");
  ApplyTreeResult_s result = Run(ListBuilder_c().AddFile("a.dat", "X").AddFile("b.dat", "Y").Bytes(),
                                 ListBuilder_c().AddFile("a.dat", "Y").AddFile("b.dat", "X").Bytes());
  // Whatever was copied, a file taken as current really has its wanted content, and the other
  // one is downloaded.
  for (const char* pzName : { "a.dat", "b.dat" }) {
    SCOPED_TRACE(pzName);
    FileNode_s* pNode = m_Tree.FindFileNode(pzName);
    ASSERT_NE(pNode, nullptr);
    bool bDownloaded = false;
    // Nodes are compared by address: the tree holds one node for each path, and the downloads
    // point at those same nodes.
    for (const LooseDownload_s& download : result.m_Downloads) bDownloaded |= download.m_pNode == pNode;
    if (!bDownloaded) {
      EXPECT_EQ(Md5(ReadFile(Path(pzName))), pNode->m_WantedHash);
    }
  }
  // One copy and one download are the right outcome. No download would mean that an overwritten
  // file served as a source, two that nothing was reused.
  EXPECT_EQ(result.m_Downloads.size(), 1u);
}

// The German file on disk is outdated, so without the language rule both movies would be
// downloaded. It is not deleted either, because the new list still names it.
TEST_F(FileTreeTest, MovieOfAnotherLanguageIsNeitherDownloadedNorDeleted) {
  WriteFile(Path("Data/Movies/intro-de.bik"), "old german");
  std::string list = ListBuilder_c()
                         .AddFile("Data/Movies/intro-de.bik", "new german")
                         .AddFile("Data/Movies/intro-en.bik", "new english")
                         .Bytes();
  ApplyTreeResult_s result = Run(list, list, "en");
  EXPECT_EQ(result.m_nSkippedMovies, 1u);
  ASSERT_EQ(result.m_Downloads.size(), 1u);
  // The count alone would also fit if the wrong movie had been chosen; the address, made from the
  // MD5, shows it is the English one.
  EXPECT_EQ(result.m_Downloads[0].m_URL, MakeClientURL(Md5("new english")));
  EXPECT_EQ(ReadFile(Path("Data/Movies/intro-de.bik")), "old german");
}

TEST_F(FileTreeTest, NameDifferingOnlyInLetterCaseIsTheSameFile) {
  WriteFile(Path("Data/Readme.TXT"), "same");
  ApplyTreeResult_s result = Run(ListBuilder_c().AddFile("Data/Readme.TXT", "same").Bytes(),
                                 ListBuilder_c().AddFile("DATA/README.txt", "same").Bytes());
  EXPECT_TRUE(result.m_Downloads.empty());
  EXPECT_EQ(result.m_nDeletedFiles, 0u);
  EXPECT_TRUE(Exists(Path("Data/Readme.TXT")));
  // Looks the file up with a backslash and in a third spelling, neither of which appears in a
  // list.
  EXPECT_NE(m_Tree.FindFileNode("data\\readme.txt"), nullptr);
  // Checks that upper case goes beyond ASCII: the accented letters change too, while the hyphen
  // and the dot stay.
  EXPECT_EQ(UpperCaseKey("éclair-ñ.txt"), "ÉCLAIR-Ñ.TXT");
}

TEST_F(FileTreeTest, ListedNamesInAnotherLetterCaseAreFoundAndCopiedToTheFoldersOnDisk) {
  WriteFile(Path("Data/GUI/x.txt"), "x");
  WriteFile(Path("Other/Source.dat"), "moved");
  const std::string newList = ListBuilder_c()
                                  .AddFile("data/gui/X.TXT", "x")
                                  .AddFile("other/source.dat", "moved")
                                  .AddFile("data/gui/Moved.dat", "moved")
                                  .AddFile("data/gui/Fresh/Copy.dat", "moved")
                                  .Bytes();
  // The old list names only the source file. x.txt is therefore first found and hashed while the
  // new list is merged, through its other spelling.
  ApplyTreeResult_s result = Run(ListBuilder_c().AddFile("Other/Source.dat", "moved").Bytes(), newList);
  EXPECT_TRUE(result.m_Downloads.empty()) << "the scan found every file in its letter case";
  // The two copies are Moved.dat and Fresh/Copy.dat; the other two entries already have their
  // content on disk.
  EXPECT_EQ(m_nCopies, 2u);
  // Compares the whole tree with exact spelling, so a second "data" or "other" folder beside the
  // existing ones would show up on a case-sensitive file system. Fresh did not exist and gets its
  // name from the list; FileHashes is the old list that Run wrote.
  EXPECT_EQ(
      Test_n::ListTree(m_Folder.Path()),
      (std::vector<std::string> { "Data", "Data/GUI", "Data/GUI/Fresh", "Data/GUI/Fresh/Copy.dat", "Data/GUI/Moved.dat",
                                  "Data/GUI/x.txt", "FileHashes", "Other", "Other/Source.dat" }));
  EXPECT_EQ(ReadFile(Path("Data/GUI/Fresh/Copy.dat")), "moved");
}

TEST_F(FileTreeTest, FolderChangedBetweenRunsIsReadAgain) {
  WriteFile(Path("Data/GUI/x.txt"), "x");
  const std::string list = ListBuilder_c().AddFile("data/gui/x.txt", "x").Bytes();
  // The first run fills the folder cache with the name x.txt, which the rename below makes
  // outdated.
  EXPECT_TRUE(Run(list, list).m_Downloads.empty());
  // Between the runs another program gives the file another letter case and adds one.
  std::filesystem::rename(Path("Data/GUI/x.txt"), Path("Data/GUI/X.TXT"));
  WriteFile(Path("Data/GUI/Added.txt"), "added");
  // The new list has two folder entries, data/gui and DATA/GUI, for the same folder on disk. If
  // the cache had survived from the first run, x.txt would be sought under its former name and
  // Added.txt would be unknown, and both would be downloaded.
  ApplyTreeResult_s result =
      Run(list, ListBuilder_c().AddFile("data/gui/x.txt", "x").AddFile("DATA/GUI/added.TXT", "added").Bytes());
  EXPECT_TRUE(result.m_Downloads.empty()) << "the second run read the folder anew";
}

TEST_F(FileTreeTest, ChangedXmlDeletesItsBinaryCache) {
  WriteFile(Path("Data/Gui/Default/BundleGroups.xml"), "<old/>");
  WriteFile(Path("Data/Gui/Default/BundleGroups.bxml"), "cache");
  // No list names this cache and Other.xml is not downloaded, so nothing may remove it.
  WriteFile(Path("Data/Gui/Default/Other.bxml"), "other cache");
  // Run gets no old list here, so the removal of the cache comes from the rule for changed ".xml"
  // files and not from a comparison of the two lists.
  ApplyTreeResult_s result =
      Run(std::string(), ListBuilder_c().AddFile("Data/Gui/Default/BundleGroups.xml", "<new/>").Bytes());
  ASSERT_EQ(result.m_Downloads.size(), 1u);
  EXPECT_FALSE(Exists(Path("Data/Gui/Default/BundleGroups.bxml")));
  EXPECT_TRUE(Exists(Path("Data/Gui/Default/Other.bxml")));
}

TEST_F(FileTreeTest, FilesOfRemovedFoldersAreDeletedAndFoldersWithOtherFilesStay) {
  WriteFile(Path("gone/sub/a.txt"), "a");
  WriteFile(Path("kept/b.txt"), "b");
  WriteFile(Path("kept/user.cfg"), "not in any list");
  // The new list keeps none of the old files. Folders go only once they are empty: "gone" and its
  // subfolder do, while "kept" still holds user.cfg, which the tree does not know.
  ApplyTreeResult_s result = Run(ListBuilder_c().AddFile("gone/sub/a.txt", "a").AddFile("kept/b.txt", "b").Bytes(),
                                 ListBuilder_c().AddFile("other.txt", "o").Bytes());
  EXPECT_EQ(result.m_nDeletedFiles, 2u);
  EXPECT_FALSE(Exists(Path("gone")));
  EXPECT_FALSE(Exists(Path("kept/b.txt")));
  EXPECT_TRUE(Exists(Path("kept/user.cfg")));
}

// A partial download stays only for the download that continues it: the same file, the MD5 it
// names. Another content's, a current file's, a skipped movie's or a removed folder's goes.
TEST_F(FileTreeTest, PartialDownloadsOfContentNoLongerWantedAreDeleted) {
  // Has the form of a partial download of a file "listed", but the list below names this very file
  // and has no "listed". It is therefore an ordinary file and must survive the clean-up.
  const std::string listedLikePartial = "listed." + HashToHex(Md5("x")) + ".part";
  WriteFile(Path("Data/big.pak"), "old big");
  WriteFile(Path("Data/current.pak"), "current");
  WriteFile(Path("gone/sub/a.txt"), "a");
  const std::string oldList = ListBuilder_c().AddFile("Data/big.pak", "old big").AddFile("gone/sub/a.txt", "a").Bytes();
  const std::string newList = ListBuilder_c()
                                  .AddFile("Data/big.pak", "new big")
                                  .AddFile("Data/current.pak", "current")
                                  .AddFile("Data/Movies/intro-de.bik", "german")
                                  .AddFile("Data/" + listedLikePartial, "listed")
                                  .Bytes();
  struct Case_s {
    const char* m_pzName;
    std::string m_Path;
    bool m_bKept;
  };
  // In the first row the path says BIG.pak and the list says big.pak, so a partial download must
  // be matched without regard to letter case. In the third row the MD5 is wanted by current.pak
  // but the name belongs to big.pak: both parts must fit the same download.
  const Case_s cases[] = {
    { "the wanted content of a file to download", PartialDownloadPath(Path("Data/BIG.pak"), Md5("new big")), true },
    { "the content it had before", PartialDownloadPath(Path("Data/big.pak"), Md5("old big")), false },
    { "another file's content", PartialDownloadPath(Path("Data/big.pak"), Md5("current")), false },
    { "a file that is current", PartialDownloadPath(Path("Data/current.pak"), Md5("current")), false },
    { "a movie of another language", PartialDownloadPath(Path("Data/Movies/intro-de.bik"), Md5("german")), false },
    { "a file no list names", PartialDownloadPath(Path("Data/unlisted.pak"), Md5("new big")), false },
    { "a folder the list no longer has", PartialDownloadPath(Path("gone/sub/b.txt"), Md5("b")), false },
    { "a listed file of that form", Path("Data/" + listedLikePartial), true },
    { "not of the form (upper-case digits)", Path("Data/big.pak." + std::string(32, 'A') + ".part"), true },
  };
  for (const Case_s& c : cases) WriteFile(c.m_Path, "partial");
  // Must follow the loop, which wrote "partial" into this file too. With its listed content it is
  // current; otherwise it would be a second download.
  WriteFile(Path("Data/" + listedLikePartial), "listed");
  ApplyTreeResult_s result = Run(oldList, newList);
  ASSERT_EQ(result.m_Downloads.size(), 1u);  // big.pak: the listed file is current, the German movie skipped
  for (const Case_s& c : cases) {
    SCOPED_TRACE(c.m_pzName);
    EXPECT_EQ(Exists(c.m_Path), c.m_bKept);
  }
  // The six rows marked false above, including the one in the removed folder.
  EXPECT_EQ(result.m_nDeletedPartialDownloads, 6u);
  // The folder can go only if the partial download in gone/sub is deleted before the folders are
  // tried; a leftover would keep both from being empty.
  EXPECT_FALSE(Exists(Path("gone"))) << "the emptied folder goes";
}

// A file is deleted because the old list had it and the new one does not. Without an old list,
// extra.txt is unknown to the tree and stays. wanted.txt is hashed during the merge and found
// current.
TEST_F(FileTreeTest, WithoutOldListNothingIsDeleted) {
  WriteFile(Path("extra.txt"), "mine");
  WriteFile(Path("wanted.txt"), "current");
  ApplyTreeResult_s result = Run(std::string(), ListBuilder_c().AddFile("wanted.txt", "current").Bytes());
  EXPECT_TRUE(result.m_Downloads.empty());
  EXPECT_EQ(result.m_nDeletedFiles, 0u);
  EXPECT_TRUE(Exists(Path("extra.txt")));
}

// Pairs each bad list with the exact result. The truncated one is cut at byte 20: the name "a.txt"
// ends at byte 18, so the file size breaks off after two of its four bytes. The lists with a
// temporary's name put it once before and once after the file it belongs to, so the check may not
// depend on the order of entries.
TEST_F(FileTreeTest, BadNewListsAreRejectedBeforeAnythingChanges) {
  struct Case_s {
    const char* pzName;
    std::string bytes;
    FileListResult_e eResult;
  } cases[] = {
    { "wrong magic", RawList(0x4C484644, 1, "a.txt"), FileListResult_e::BadTag },
    { "version 2", RawList(FILEHASHLIST_Tag, 2, "a.txt"), FileListResult_e::BadVersion },
    { "truncated", RawList(FILEHASHLIST_Tag, 1, "a.txt").substr(0, 20), FileListResult_e::Damaged },
    { "empty name", RawList(FILEHASHLIST_Tag, 1, ""), FileListResult_e::Damaged },
    { "dot", RawList(FILEHASHLIST_Tag, 1, "."), FileListResult_e::UnsafeName },
    { "dot dot", RawList(FILEHASHLIST_Tag, 1, ".."), FileListResult_e::UnsafeName },
    { "slash", RawList(FILEHASHLIST_Tag, 1, "../../etc/passwd"), FileListResult_e::UnsafeName },
    { "absolute", RawList(FILEHASHLIST_Tag, 1, "/tmp/x"), FileListResult_e::UnsafeName },
    { "backslash", RawList(FILEHASHLIST_Tag, 1, "..\\x"), FileListResult_e::UnsafeName },
    { "nul", RawList(FILEHASHLIST_Tag, 1, std::string("a\0b", 3)), FileListResult_e::UnsafeName },
    // The update manager's own files, in any letter case.
    { "log configuration", RawList(FILEHASHLIST_Tag, 1, "DBDEBUG.patcher"), FileListResult_e::UnsafeName },
    { "its program", RawList(FILEHASHLIST_Tag, 1, "AshkarraPatcher"), FileListResult_e::UnsafeName },
    { "the companion", RawList(FILEHASHLIST_Tag, 1, "pellora64"), FileListResult_e::UnsafeName },
    { "the loose-file list", RawList(FILEHASHLIST_Tag, 1, "filehashes"), FileListResult_e::UnsafeName },
    { "the database folder", ListBuilder_c().AddFile("rdb/le.idx", "x").Bytes(), FileListResult_e::UnsafeName },
    // A file beside another whose temporary file it would be.
    { "a replacement's name", ListBuilder_c().AddFile("Data/a.bin", "a").AddFile("Data/A.BIN.tmp", "t").Bytes(),
      FileListResult_e::UnsafeName },
    { "a set-aside file's name", ListBuilder_c().AddFile("a.bin.prev", "p").AddFile("a.bin", "a").Bytes(),
      FileListResult_e::UnsafeName },
    { "a partial download's name",
      ListBuilder_c()
          .AddFile("Movies/intro.bik", "m")
          .AddFile("Movies/intro.bik.0123456789ABCDEF0123456789abcdef.part", "p")
          .Bytes(),
      FileListResult_e::UnsafeName },
    { "more entries than any game", ManyEntries(FILEHASHLIST_MaxEntriesInAll + 1), FileListResult_e::Damaged },
  };
  WriteFile(Path("keep.txt"), "k");
  std::string oldList = ListBuilder_c().AddFile("keep.txt", "k").Bytes();
  for (const Case_s& c : cases) {
    SCOPED_TRACE(c.pzName);
    WriteFile(Path("FileHashes"), oldList);
    // Each case gets its own tree rather than m_Tree, so nothing merged by one case can affect the
    // next.
    FileTree_c tree;
    tree.Reset(m_Folder.Path());
    // The old list is good in each case, so the merge meets a tree that already has a node, as in
    // a normal run.
    ASSERT_TRUE(tree.ReadOldList(Path("FileHashes"), nullptr, nullptr));
    IOBuffer body(c.bytes.data(), c.bytes.size());
    EXPECT_EQ(tree.MergeNewList(body, nullptr, nullptr), c.eResult);
    EXPECT_TRUE(Exists(Path("keep.txt")));
  }
}

// The names of the temporaries beside a loose file, in any letter case; nothing else is one.
TEST(TemporaryNameBase, NamesTheFileATemporaryBelongsTo) {
  // The base keeps the letter case of the name given, as the second row shows, while the ending
  // matches in either case. The part between the base and ".part" must be a dot and exactly 32
  // hexadecimal digits.
  const struct {
    const char* pzName;
    const char* pzBase;
  } cases[] = {
    { "a.bin.tmp", "a.bin" },
    { "A.BIN.TMP", "A.BIN" },
    { "a.bin.prev", "a.bin" },
    { "a.bin.0123456789abcdef0123456789ABCDEF.part", "a.bin" },
    { ".tmp", "" },
    { "a.bin", "" },
    { "a.bin.part", "" },
    { "a.bin.0123456789abcdef0123456789abcde.part", "" },   // 31 digits
    { "a.bin.0123456789abcdef0123456789abcdeg.part", "" },  // not a digit
    { "a.bin_0123456789abcdef0123456789abcdef.part", "" },  // no dot before the digits
    { ".0123456789abcdef0123456789abcdef.part", "" },       // no name before them
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pzName);
    EXPECT_EQ(TemporaryNameBase(c.pzName), c.pzBase);
  }
}

// An old list that names a file outside the installation or one of the update manager's own
// (left by an older version) is ignored whole: what a new list drops is never deleted from it.
TEST_F(FileTreeTest, OldListWithUnsafeNameIsIgnoredWhole) {
  WriteFile(Path("inside.txt"), "i");
  // Here the only name leads out of the folder; the second list further down mixes a good name
  // with a refused one, to show that the good entry is dropped along with it.
  WriteFile(Path("FileHashes"), RawList(FILEHASHLIST_Tag, 1, "../outside.txt"));
  m_Tree.Reset(m_Folder.Path());
  EXPECT_FALSE(m_Tree.ReadOldList(Path("FileHashes"), nullptr, nullptr));
  WriteFile(Path("FileHashes"),
            ListBuilder_c().AddFile("inside.txt", "i").AddFile("AshkarraPatcher", "program").Bytes());
  // Starts again from an empty tree, so the second result does not depend on the first list.
  m_Tree.Reset(m_Folder.Path());
  EXPECT_FALSE(m_Tree.ReadOldList(Path("FileHashes"), nullptr, nullptr));
  std::string newList = ListBuilder_c().AddFile("inside.txt", "i").Bytes();
  IOBuffer body(newList.data(), newList.size());
  // A refused old list does not block the run: the merge goes on from the empty tree and hashes
  // inside.txt itself.
  ASSERT_EQ(m_Tree.MergeNewList(body, nullptr, nullptr), FileListResult_e::Ok);
  ApplyTreeResult_s result = m_Tree.ApplyTree("en");
  // With no nodes from the old list there is nothing the new list could have dropped.
  EXPECT_EQ(result.m_nDeletedFiles, 0u);
  EXPECT_TRUE(result.m_Downloads.empty());
}

TEST_F(FileTreeTest, DownloadsAreCheckedBeforeTheyReplaceFiles) {
  std::string nginx = Test_n::Nginx_c::FindProgram();
  if (nginx.empty()) GTEST_SKIP() << "nginx is not installed";
  Test_n::TempFolder_c server;
  // good.txt is served correctly, bad.txt with other bytes than its MD5 names, gone.txt not at all.
  WriteFile(server / MakeClientURL(Md5("good content")), "good content");
  // The address is that of "wanted bad" but the body is different, so the transfer itself succeeds
  // and only the MD5 comparison can refuse it.
  WriteFile(server / MakeClientURL(Md5("wanted bad")), "hostile bytes");
  WriteFile(Path("good.txt"), "old good");
  WriteFile(Path("bad.txt"), "old bad");
  Test_n::Nginx_c server_process;
  ASSERT_TRUE(server_process.Start(server.Path()));

  ApplyTreeResult_s result = Run(std::string(), ListBuilder_c()
                                                    .AddFile("good.txt", "good content")
                                                    .AddFile("bad.txt", "wanted bad")
                                                    .AddFile("gone.txt", "never served")
                                                    .Bytes());
  ASSERT_EQ(result.m_Downloads.size(), 3u);
  DownloadAll(server_process.BaseURL(), result.m_Downloads);
  EXPECT_EQ(m_Tree.GetCompletedDownloads(), 1u);
  // bad.txt for its MD5 and gone.txt because the server has no such file; both kinds of failure go
  // into the same counter.
  EXPECT_EQ(m_Tree.GetFailedDownloads(), 2u);
  EXPECT_EQ(ReadFile(Path("good.txt")), "good content");
  // The refused body did not touch the existing file, because a body is compared before it
  // replaces anything.
  EXPECT_EQ(ReadFile(Path("bad.txt")), "old bad");
  EXPECT_FALSE(Exists(Path("gone.txt")));
}

TEST_F(FileTreeTest, DownloadsLandOnTheLetterCaseOnDiskAndInFoldersTheRunMakes) {
  std::string nginx = Test_n::Nginx_c::FindProgram();
  if (nginx.empty()) GTEST_SKIP() << "nginx is not installed";
  // A small file (written from memory) and a large one (streamed as it arrives).
  const std::string big = Test_n::RandomBytes(300000, 5);
  Test_n::TempFolder_c server;
  // The server stores files by content, so the spelling of the listed names plays no part in the
  // addresses.
  for (const std::string& content : { std::string("new x"), std::string("fresh"), big }) {
    WriteFile(server / MakeClientURL(Md5(content)), content);
  }
  WriteFile(Path("Data/GUI/x.txt"), "old x");
  WriteFile(Path("Data/GUI/Big.bin"), "old big");
  Test_n::Nginx_c server_process;
  ASSERT_TRUE(server_process.Start(server.Path()));

  // The list spells the same folder "data/gui" and "DATA/Gui", while the disk has Data/GUI. All
  // three downloads must end there, the last one in a subfolder that does not exist yet.
  ApplyTreeResult_s result = Run(std::string(), ListBuilder_c()
                                                    .AddFile("data/gui/X.TXT", "new x")
                                                    .AddFile("DATA/Gui/big.BIN", big)
                                                    .AddFile("data/gui/Fresh/n.txt", "fresh")
                                                    .Bytes());
  ASSERT_EQ(result.m_Downloads.size(), 3u);
  DownloadAll(server_process.BaseURL(), result.m_Downloads);
  EXPECT_EQ(m_Tree.GetCompletedDownloads(), 3u);
  EXPECT_EQ(ReadFile(Path("Data/GUI/x.txt")), "new x");
  // Compared with == inside EXPECT_TRUE because EXPECT_EQ would print both 300000-byte strings on
  // a mismatch.
  EXPECT_TRUE(ReadFile(Path("Data/GUI/Big.bin")) == big);
  EXPECT_EQ(ReadFile(Path("Data/GUI/Fresh/n.txt")), "fresh");
  // The exact listing also shows that no temporary or partial file is left and that no folder was
  // made in the list's spelling. FileHashes is absent because Run was given no old list to write.
  EXPECT_EQ(Test_n::ListTree(m_Folder.Path()),
            (std::vector<std::string> { "Data", "Data/GUI", "Data/GUI/Big.bin", "Data/GUI/Fresh",
                                        "Data/GUI/Fresh/n.txt", "Data/GUI/x.txt" }));
}

}  // namespace
