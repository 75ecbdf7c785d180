// The loose-file hash list ("CFHL"): the publisher's tree and writer against the checked reader
// the patch engine shares, including damaged lists.
#include "patch/FileHashListFormat.h"

#include <gtest/gtest.h>

#include "LooseFiles.h"
#include "core/IOBuffer.h"

namespace {

// Touches no disk: size and MD5 are computed from content, so File("Movies/intro-de.bik", "de")
// has size 2 and the MD5 of those two bytes.
LooseFile_s File(const std::string& name, const std::string& content) {
  LooseFile_s file;
  file.m_Name = name;
  file.m_nSize = content.size();
  file.m_Hash = ComputeMD5(content.data(), content.size());
  return file;
}

TEST(FileHashList, TreeOfSortedNamesReadsBackAsFolders) {
  std::vector<LooseFile_s> files = { File("Ashkarra.exe", "client"),
                                     File("Data/Gui/Default/BundleGroups.xml", "groups"),
                                     File("Data/Gui/Default/MainPrefs.xml", "prefs"),
                                     File("Data/a-b.dat", "dash"),
                                     File("Data/data/PatchingDone.wav", "wav"),
                                     File("Movies/intro-de.bik", "de") };
  // Names compare by byte value, so capitals come before small letters and "Data/Gui/..." precedes
  // "Data/a-b.dat". The loop at the end compares the walked names with this list index by index,
  // so both must have this order.
  std::sort(files.begin(), files.end(), [](const LooseFile_s& a, const LooseFile_s& b) { return a.m_Name < b.m_Name; });
  FileHashListNode_s root;
  std::vector<std::string> errors;
  ASSERT_TRUE(BuildFileHashTree(files, root, errors));
  IOBuffer bytes;
  ASSERT_TRUE(WriteFileHashList(root, bytes));
  bytes.Seek(0, IOSEEK_Start);
  FileHashListNode_s read;
  ASSERT_EQ(ReadFileHashList(bytes, read), FileHashListRead_e::Ok);
  // Walk the read tree back into full names.
  std::vector<LooseFile_s> listed;
  // A lambda cannot name itself, so it receives itself as self. The void return type is spelled
  // out because the recursive call comes before one could be deduced.
  auto walk = [&](auto& self, const FileHashListNode_s& folder, const std::string& path) -> void {
    for (const FileHashListNode_s& child : folder.m_Children) {
      // At the top level path is empty and no slash is added: first "Data", then "Data/Gui", then
      // "Data/Gui/Default".
      std::string name = path.empty() ? child.m_Name : path + "/" + child.m_Name;
      if (child.m_bFolder) {
        self(self, child, name);
      } else {
        LooseFile_s file;
        file.m_Name = name;
        file.m_nSize = child.m_nSize;
        file.m_Hash = child.m_Hash;
        listed.push_back(file);
      }
    }
  };
  walk(walk, read, "");
  ASSERT_EQ(listed.size(), files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(listed[i].m_Name, files[i].m_Name);
    EXPECT_EQ(listed[i].m_nSize, files[i].m_nSize);
    EXPECT_EQ(listed[i].m_Hash, files[i].m_Hash);
  }
  // "Data" appears once, with "Gui" and "data" as separate folders inside.
  size_t nDataFolders = 0;
  for (const FileHashListNode_s& child : read.m_Children) nDataFolders += child.m_bFolder && child.m_Name == "Data";
  EXPECT_EQ(nDataFolders, 1u);
}

TEST(FileHashList, DamagedListsAreRefused) {
  FileHashListNode_s root;
  root.m_bFolder = true;
  FileHashListNode_s file;
  file.m_Name = "a.txt";
  root.m_Children.push_back(file);
  IOBuffer good;
  ASSERT_TRUE(WriteFileHashList(root, good));
  std::string bytes(good.View());

  // Tag and version take bytes 0 to 7, the root's child count bytes 8 and 9. Each case damages its
  // own copy of the good list, so one case does not affect the next.
  std::string badTag = bytes;
  badTag[0] = 'X';
  std::string badVersion = bytes;
  badVersion[4] = 2;
  std::string hugeCount = bytes;
  // Both bytes at 0xFF make a count of 65535, where the list holds one file.
  hugeCount[8] = '\xFF';
  hugeCount[9] = '\xFF';
  std::string truncated = bytes.substr(0, bytes.size() - 3);
  // 70 nested folders, deeper than any list the publisher writes.
  IOBuffer deep;
  deep.WriteU32(FILEHASHLIST_Tag);
  deep.WriteU32(FILEHASHLIST_Version);
  // Each round writes a child count of 1 and the folder it announces. The zero count after the
  // loop closes the innermost folder, so the list is complete and its depth is what gets it
  // refused.
  for (int i = 0; i < 70; ++i) {
    deep.WriteU16(1);
    deep.WriteU8(FILEHASHLISTFLAG_Folder);
    deep.WriteString("d", true);
  }
  deep.WriteU16(0);
  const struct {
    const char* pzCase;
    std::string bytes;
    FileHashListRead_e expected;
  } kCases[] = { { "wrong tag", badTag, FileHashListRead_e::BadTag },
                 { "version 2", badVersion, FileHashListRead_e::BadVersion },
                 { "count beyond the bytes", hugeCount, FileHashListRead_e::Damaged },
                 { "truncated hash", truncated, FileHashListRead_e::Damaged },
                 { "nested too deep", std::string(deep.View()), FileHashListRead_e::Damaged } };
  for (const auto& test : kCases) {
    SCOPED_TRACE(test.pzCase);
    IOBuffer in(test.bytes.data(), test.bytes.size());
    FileHashListNode_s read;
    EXPECT_EQ(ReadFileHashList(in, read), test.expected);
    // A refused list must leave no children behind, even where the damage lies after fields that
    // read well.
    EXPECT_TRUE(read.m_Children.empty());
  }
}

}  // namespace
