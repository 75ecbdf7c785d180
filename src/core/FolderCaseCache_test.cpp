// The folder cache of installation names on real folders: letter-case variants, names made and
// removed through the cache, each folder read once, and a folder changed behind its back.
#include "core/FolderCaseCache.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/TestSupport.h"

namespace {

using Test_n::WriteFile;

class FolderCaseCacheTest : public testing::Test {
 protected:
  void SetUp() override {
    WriteFile(m_Folder / "Data/GUI/x.txt", "x");
    WriteFile(m_Folder / "Data/GUI/Both.txt", "upper");
    WriteFile(m_Folder / "Data/GUI/both.txt", "lower");
    WriteFile(m_Folder / "Data/data/a", "a");
  }
  std::string Path(const std::string& relative) const { return m_Folder / relative; }

  Test_n::TempFolder_c m_Folder;
  FolderCaseCache_c m_Cache;
};

TEST_F(FolderCaseCacheTest, NamesResolveToTheirLetterCaseOnDiskExactNameFirst) {
  struct Case_s {
    const char* m_pzName;
    const char* m_pzAsked;
    const char* m_pzExisting;  // nullptr: none
    const char* m_pzForCreate;
  };
  const Case_s cases[] = {
    { "every component in another case", "data/gui/X.TXT", "Data/GUI/x.txt", "Data/GUI/x.txt" },
    { "exact name", "Data/GUI/x.txt", "Data/GUI/x.txt", "Data/GUI/x.txt" },
    { "two variants on disk: each its own", "DATA/gui/Both.txt", "Data/GUI/Both.txt", "Data/GUI/Both.txt" },
    { "two variants on disk: the other", "data/GUI/both.txt", "Data/GUI/both.txt", "Data/GUI/both.txt" },
    { "a folder named like its parent", "DATA/DATA/A", "Data/data/a", "Data/data/a" },
    { "a folder", "data/Gui", "Data/GUI", "Data/GUI" },
    { "a new file in an existing folder", "data/gui/New.txt", nullptr, "Data/GUI/New.txt" },
    { "a new file in new folders", "data/gui/Fresh/Sub/n.txt", nullptr, "Data/GUI/Fresh/Sub/n.txt" },
    { "nothing of it exists", "Other/n.txt", nullptr, "Other/n.txt" },
  };
  for (const Case_s& test : cases) {
    SCOPED_TRACE(test.m_pzName);
    // A fresh cache per case: what one case makes must not answer another.
    FolderCaseCache_c cache;
    std::string found = "unchanged";
    ASSERT_EQ(cache.FindExisting(Path(test.m_pzAsked), found), test.m_pzExisting != nullptr);
    EXPECT_EQ(found, test.m_pzExisting != nullptr ? Path(test.m_pzExisting) : "unchanged");
    EXPECT_EQ(cache.ResolveForCreate(Path(test.m_pzAsked)), Path(test.m_pzForCreate));
  }
}

TEST_F(FolderCaseCacheTest, NewNamesDifferingOnlyInCaseLandOnOneFileAndNewFoldersAreNeverRead) {
  const std::string first = m_Cache.ResolveForCreate(Path("data/gui/Added/One.txt"));
  EXPECT_EQ(first, Path("Data/GUI/Added/One.txt"));
  const uint64_t nReads = m_Cache.GetFolderReads();
  // The folder is not made yet (its file's writer makes it): the cache knows it as empty.
  EXPECT_FALSE(std::filesystem::exists(Path("Data/GUI/Added")));
  EXPECT_EQ(m_Cache.ResolveForCreate(Path("DATA/GUI/ADDED/ONE.TXT")), first);
  EXPECT_EQ(m_Cache.ResolveForCreate(Path("Data/Gui/added/two.txt")), Path("Data/GUI/Added/two.txt"));
  std::string found;
  ASSERT_TRUE(m_Cache.FindExisting(Path("data/gui/added/TWO.txt"), found));
  EXPECT_EQ(found, Path("Data/GUI/Added/two.txt"));
  EXPECT_EQ(m_Cache.GetFolderReads(), nReads) << "a folder the run makes is known without reading it";
}

TEST_F(FolderCaseCacheTest, EachFolderIsReadOnceHoweverManyNewNamesItGets) {
  for (int i = 0; i < 500; ++i) {
    const std::string name = "data/gui/new" + std::to_string(i) + ".txt";
    std::string found;
    EXPECT_FALSE(m_Cache.FindExisting(Path(name), found));
    const std::string target = m_Cache.ResolveForCreate(Path(name));
    ASSERT_EQ(target, Path("Data/GUI/new" + std::to_string(i) + ".txt"));
    WriteFile(target, "new");
  }
  // The temporary folder, "Data" and "Data/GUI": each read once.
  EXPECT_LE(m_Cache.GetFolderReads(), 3u);
}

TEST_F(FolderCaseCacheTest, RemovedNamesAreGoneAndNamesMadeElsewhereInTheirOwnCaseAreFound) {
  std::string found;
  ASSERT_TRUE(m_Cache.FindExisting(Path("data/gui/X.TXT"), found));
  ASSERT_TRUE(std::filesystem::remove(found));
  m_Cache.NoteRemoved(found, false);
  EXPECT_FALSE(m_Cache.FindExisting(Path("data/gui/X.TXT"), found));
  EXPECT_EQ(m_Cache.ResolveForCreate(Path("data/gui/X.TXT")), Path("Data/GUI/X.TXT"));

  // A removed folder takes what was known inside it along.
  ASSERT_TRUE(m_Cache.FindExisting(Path("data/DATA/a"), found));
  ASSERT_TRUE(std::filesystem::remove_all(Path("Data/data")));
  m_Cache.NoteRemoved(Path("Data/data"), true);
  EXPECT_FALSE(m_Cache.FindExisting(Path("data/DATA/a"), found));
  EXPECT_EQ(m_Cache.ResolveForCreate(Path("data/DATA/a")), Path("Data/DATA/a"));

  // The exact name is always asked of the disk, also in a folder the cache has read.
  WriteFile(Path("Data/GUI/Later.txt"), "later");
  ASSERT_TRUE(m_Cache.FindExisting(Path("data/gui/Later.txt"), found));
  EXPECT_EQ(found, Path("Data/GUI/Later.txt"));
}

TEST_F(FolderCaseCacheTest, FolderChangedBehindTheCachesBackIsReadAgainAfterClear) {
  std::string found;
  ASSERT_TRUE(m_Cache.FindExisting(Path("data/gui/X.TXT"), found));
  const uint64_t nReads = m_Cache.GetFolderReads();
  // Another program renames the file between two runs.
  std::filesystem::rename(Path("Data/GUI/x.txt"), Path("Data/GUI/Renamed.TXT"));
  m_Cache.Clear();
  EXPECT_FALSE(m_Cache.FindExisting(Path("data/gui/X.TXT"), found));
  ASSERT_TRUE(m_Cache.FindExisting(Path("data/gui/renamed.txt"), found));
  EXPECT_EQ(found, Path("Data/GUI/Renamed.TXT"));
  EXPECT_GT(m_Cache.GetFolderReads(), nReads);

  // A write into a folder that failed: what is known of it is dropped and read again.
  std::filesystem::rename(Path("Data/GUI/Renamed.TXT"), Path("Data/GUI/Again.txt"));
  m_Cache.ForgetFolder(Path("data/gui"));
  ASSERT_TRUE(m_Cache.FindExisting(Path("data/gui/AGAIN.TXT"), found));
  EXPECT_EQ(found, Path("Data/GUI/Again.txt"));
}

TEST_F(FolderCaseCacheTest, ThreadsShareOneCache) {
  for (int i = 0; i < 200; ++i) WriteFile(Path("Data/GUI/f" + std::to_string(i)), "f");
  std::vector<std::thread> threads;
  std::vector<int> missed(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        std::string found;
        if (!m_Cache.FindExisting(Path("DATA/gui/F" + std::to_string(i)), found) ||
            found != Path("Data/GUI/f" + std::to_string(i))) {
          ++missed[t];
        }
        (void)m_Cache.ResolveForCreate(Path("data/GUI/t" + std::to_string(t) + "-" + std::to_string(i)));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(missed, std::vector<int>(4, 0));
  EXPECT_LE(m_Cache.GetFolderReads(), 3u);
}

}  // namespace
