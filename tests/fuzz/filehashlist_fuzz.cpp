// libFuzzer entry: the loose-file hash list ("CFHL") on arbitrary bytes: the checked reader, the
// writer on what it read (a list read back from its own image gives the same image), and the
// patch engine's merge of it as the new list into the tree of an empty installation folder,
// then the plan of downloads. A list with an unsafe name changes nothing; every download lies
// inside the installation folder.
//
// FUZZ_WRITE_SEEDS=<folder> writes a small list with nested folders, then exits.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "FuzzSupport.h"
#include "core/IOBuffer.h"
#include "patch/FileHashListFormat.h"
#include "patch/FileTree.h"

namespace {

std::string Image(const FileHashListNode_s& root) {
  IOBuffer out;
  if (!WriteFileHashList(root, out)) return {};
  return std::string(out.View());
}

FileHashListNode_s File(const std::string& name, uint32_t nSize) {
  FileHashListNode_s node;
  node.m_Name = name;
  node.m_nSize = nSize;
  node.m_Hash = ComputeMD5(name.data(), name.size());
  return node;
}

FileHashListNode_s Folder(const std::string& name, std::vector<FileHashListNode_s> children) {
  FileHashListNode_s node;
  node.m_Name = name;
  node.m_bFolder = true;
  node.m_Children = std::move(children);
  return node;
}

const std::string& Root() {
  static const std::string s_Root = [] {
    std::string root = Fuzz_n::ScratchPath("install");
    if (!Platform_n::CreateFolders(root)) abort();
    return root;
  }();
  return s_Root;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Fuzz_n::Initialise();
  if (const char* pzFolder = Fuzz_n::SeedFolder()) {
    FileHashListNode_s root = Folder(
        "", { File("AshkarraPatcher", 1000),
              Folder("Data",
                     { Folder("Gui", { File("Patcher.xml", 12), File("Movie.de.swf", 7) }), File("readme.txt", 3) }) });
    Fuzz_n::SaveSeed(pzFolder, "list", Image(root));
    exit(0);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  FileHashListNode_s root;
  IOBuffer in(pData, nSize);
  FileHashListRead_e nRead = ReadFileHashList(in, root);
  if (nRead != FileHashListRead_e::Ok) {
    if (!root.m_Children.empty()) abort();
  } else {
    std::string image = Image(root);
    FileHashListNode_s again;
    IOBuffer reread(image.data(), image.size());
    if (image.empty() || ReadFileHashList(reread, again) != FileHashListRead_e::Ok || Image(again) != image) abort();
  }

  FileTree_c tree;
  tree.Reset(Root());
  IOBuffer body(pData, nSize);
  FileListResult_e nMerge = tree.MergeNewList(body, nullptr, nullptr);
  if (nMerge != FileListResult_e::Ok) {
    if (!tree.GetRoot()->m_Children.empty()) abort();
    return 0;
  }
  if (nRead != FileHashListRead_e::Ok) abort();
  (void)tree.ReuseLocalCopies();
  ApplyTreeResult_s result = tree.ApplyTree("en");
  for (const LooseDownload_s& download : result.m_Downloads) {
    if (download.m_Path.compare(0, Root().size() + 1, Root() + "/") != 0) abort();
    if (download.m_URL.size() != 7 + 2 + 1 + 30) abort();
  }
  return 0;
}
