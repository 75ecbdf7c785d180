/*
 * Brings the loose files of an installation to the state that a hash list describes. The passes
 * build on each other: Reset makes the root, ReadOldList adds and hashes the files of the last
 * run, MergeNewList marks and adds what is wanted now, ReuseLocalCopies fills gaps from content
 * already on disk, ApplyTree deletes unlisted nodes and collects downloads, and RequestDownloads
 * queues them. Each file node carries a local and a wanted MD5, and a difference between them
 * drives the later passes. Download callbacks report back through contexts that the tree owns.
 */
#include "patch/FileTree.h"

#include <algorithm>
#include <atomic>
#include <clocale>
#include <cwctype>

#include <boost/regex.hpp>

#include "core/Debug.h"
#include "core/FileSystem.h"
#include "core/IOBuffer.h"
#include "core/IOFile.h"
#include "core/Utf8.h"
#include "core/XMLDataContainer.h"
#include "http/HTTPManager.h"
#include "patch/FileHashListFormat.h"
#include "platform/Clock.h"
#include "platform/File.h"
#include "platform/Thread.h"

namespace {

constexpr size_t kHashBlockSize = 65536;
constexpr unsigned kMaxHashThreads = 4;
constexpr uint32_t kProgressIntervalMs = 50;

// Movies in the player's language only: a "Movies" folder, a name ending in "-xx.bik".
const boost::regex& MovieExpression() {
  // Case-sensitive and matched against the whole path: "/g/Movies/intro-de.bik" captures "de". A
  // path that does not match, such as "/g/Movies/intro.bik", is handled like any other file.
  static const boost::regex s_Expression(".*/Movies/.*-([a-z][a-z])\\.bik", boost::regex::perl);
  return s_Expression;
}

locale_t UnicodeLocale() {
  // A locale object of its own lets towupper_l handle letters beyond ASCII without changing the
  // locale of the process. Where "C.UTF-8" is not installed the plain "C" locale stands in, and
  // such letters may then keep their case in the keys. It is created once and kept until the
  // process ends.
  static locale_t s_Locale = [] {
    locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (locale == static_cast<locale_t>(0)) locale = newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(0));
    return locale;
  }();
  return s_Locale;
}

// Every name is one safe path component, and none at the top names the update manager's own files.
bool HasSafeNames(const FileHashListNode_s& folder, bool bTop) {
  for (const FileHashListNode_s& child : folder.m_Children) {
    if (!IsSafeListName(child.m_Name)) {
      dbPrint(DBLEVEL_Error, "FileTree", "Refusing the file name '%s' of a file hash list\n", child.m_Name.c_str());
      return false;
    }
    // Only the first component of a path is reserved: an entry "RDB" at the top is refused, while
    // "Data/RDB" passes.
    if (bTop && FindReservedLooseFileName(child.m_Name) != nullptr) {
      dbPrint(DBLEVEL_Error, "FileTree",
              "Refusing a file hash list that names '%s', one of the update manager's own files\n",
              child.m_Name.c_str());
      return false;
    }
    if (child.m_bFolder && !HasSafeNames(child, false)) return false;
  }
  // Clashes are looked for within one folder, over its files and subfolders together: "a.xml"
  // beside "A.XML.tmp" refuses the list.
  std::vector<std::string> names;
  names.reserve(folder.m_Children.size());
  for (const FileHashListNode_s& child : folder.m_Children) names.push_back(child.m_Name);
  const std::string* pBase = nullptr;
  if (const std::string* pTemporary = FindTemporaryNameClash(names, &pBase)) {
    dbPrint(DBLEVEL_Error, "FileTree",
            "Refusing a file hash list that names '%s' beside '%s', whose temporary file it would be\n",
            pTemporary->c_str(), pBase->c_str());
    return false;
  }
  return true;
}

// Opens path, else the case variant resolve finds (true with the name it gives).
template <typename Resolve_t>
bool OpenForHashing(const String& path, Platform_n::File_c& file, Resolve_t&& resolve) {
  if (file.Open(path, Platform_n::FILEOPEN_Read)) return true;
  String resolved;
  // When resolving gives the same name back, a second open could only repeat the failure.
  if (!resolve(path, resolved) || resolved == path) return false;
  return file.Open(resolved, Platform_n::FILEOPEN_Read);
}

bool HashOpenFile(Platform_n::File_c& file, MD5Hash_t& hash) {
  MD5Context_c context;
  std::vector<uint8_t> block(kHashBlockSize);
  for (;;) {
    uint64_t nGot = file.Read(block.data(), block.size());
    if (nGot > 0) context.Update(block.data(), nGot);
    // A short read means either the end of the file or an error, and LastError below tells them
    // apart. A file of exactly 65536 bytes takes a second read that returns 0. An empty file gets
    // the MD5 of no bytes, which is not the null hash used for unreadable files.
    if (nGot < block.size()) break;
  }
  if (file.LastError() != 0) return false;
  hash = context.Final();
  return true;
}

bool EndsWithNoCase(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && EqualsNoCase(text.substr(text.size() - suffix.size()), suffix);
}

}  // namespace

bool IsSafeListName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The explicit length 3 is needed because the set contains a NUL, at which a plain literal would
  // end. Backslashes are refused too, so that no name can be read as a path with several
  // components.
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// Makes the key under which names are compared without regard to case; "Data.xml" and "DATA.XML"
// give the same one. Both sides of a lookup must pass through here, since the maps compare the
// keys byte for byte.
String UpperCaseKey(std::string_view name) {
  String key;
  key.reserve(name.size());
  for (size_t i = 0; i < name.size();) {
    uint8_t byte = static_cast<uint8_t>(name[i]);
    if (byte < 0x80) {
      key += static_cast<char>(byte >= 'a' && byte <= 'z' ? byte - 32 : byte);
      ++i;
      continue;
    }
    char32_t c = 0;
    size_t nLength = DecodeUtf8(name, i, c);
    if (nLength == 0) {
      // A byte that does not decode as UTF-8 is copied unchanged, so the loop still advances and
      // names that differ in such bytes keep different keys.
      key += name[i++];
      continue;
    }
    i += nLength;
    AppendUtf8(key, static_cast<char32_t>(towupper_l(static_cast<wint_t>(c), UnicodeLocale())));
  }
  return key;
}

String MakeClientURL(const MD5Hash_t& hash) {
  // The first two of the 32 digits become a folder and the other 30 the file name: a hash starting
  // "ab12" gives "client/ab/12" and so on.
  String hex = HashToHex(hash);
  return "client/" + hex.substr(0, 2) + "/" + hex.substr(2);
}

bool HashLocalFile(const String& path, MD5Hash_t& hash) {
  Platform_n::File_c file;
  auto resolve = [](const String& name, String& resolved) {
    return Platform_n::ResolveCaseInsensitive(name, resolved);
  };
  return OpenForHashing(path, file, resolve) && HashOpenFile(file, hash);
}

// HashFiles calls this from several threads with one cache, so FindExisting must tolerate
// concurrent calls.
bool HashLocalFile(const String& path, FolderCaseCache_c& folderNames, MD5Hash_t& hash) {
  Platform_n::File_c file;
  auto resolve = [&folderNames](const String& name, String& resolved) {
    return folderNames.FindExisting(name, resolved);
  };
  return OpenForHashing(path, file, resolve) && HashOpenFile(file, hash);
}

// Resetting here means that a tree has a root from the start, which the other methods dereference
// without asking.
FileTree_c::FileTree_c() { Reset(String()); }
FileTree_c::~FileTree_c() = default;

void FileTree_c::Reset(const String& rootFolder) {
  m_pRoot = std::make_unique<FileNode_s>();
  String name = NormalisedPath(rootFolder);
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  // Trailing slashes are already gone, except that a lone "/" stays. GetFullPath builds every path
  // from this name.
  m_pRoot->m_Name = name;
  // The root counts as listed, so ApplyNode does not treat the installation folder itself as
  // something to delete.
  m_pRoot->m_nFlags = FILENODEFLAG_Directory | FILENODEFLAG_InNewList;
  // The index holds raw pointers to nodes that went away with the old root.
  m_ContentIndex.clear();
  // What another process did to the installation since the last run is read anew.
  m_FolderNames.Clear();
  // Queued downloads carry pointers to these contexts, so none of an earlier run may still be
  // pending when the tree is reset.
  m_DownloadContexts.clear();
  m_nFailedDownloads.store(0);
  {
    std::lock_guard<std::mutex> guard(m_FailedLock);
    m_FirstFailed.clear();
  }
  m_nCompletedDownloads.store(0);
  m_nQueuedDownloads.store(0);
}

String FileTree_c::GetFullPath(const FileNode_s& node) const {
  std::vector<const FileNode_s*> chain;
  for (const FileNode_s* p = &node; p != nullptr; p = p->m_pParent) chain.push_back(p);
  String path;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    // The check for an existing slash keeps a root of "/" from giving "//Data". An empty root name
    // gives a relative path.
    if (!path.empty() && path.back() != '/') path += '/';
    path += (*it)->m_Name;
  }
  return path;
}

// The parent owns the node through m_Children, and the two maps only point at it, so raw node
// pointers stay valid until the next Reset. Files and folders have separate maps: an old file and
// a new folder may share a name and still be two nodes.
FileNode_s* FileTree_c::AddChild(FileNode_s& parent, const String& name, uint32_t nFlags) {
  auto pNode = std::make_unique<FileNode_s>();
  pNode->m_Name = name;
  pNode->m_Key = UpperCaseKey(name);
  pNode->m_pParent = &parent;
  pNode->m_nFlags = nFlags;
  FileNode_s* pRaw = pNode.get();
  if (pRaw->IsDirectory()) {
    parent.m_Children.push_back(std::move(pNode));
    parent.m_FoldersByKey[pRaw->m_Key] = pRaw;
  } else {
    // Files go to the front and folders to the back, so a walk over the children handles a
    // folder's own files before it enters any subfolder.
    parent.m_Children.push_front(std::move(pNode));
    parent.m_FilesByKey[pRaw->m_Key] = pRaw;
  }
  return pRaw;
}

void FileTree_c::ReadOldBody(const FileHashListNode_s& listFolder, FileNode_s& folder,
                             std::vector<FileNode_s*>& files) {
  for (const FileHashListNode_s& entry : listFolder.m_Children) {
    // Nodes from the old list start without the new-list flag. Those that MergeBody does not mark
    // later are what ApplyNode deletes.
    FileNode_s* pNode = AddChild(folder, entry.m_Name, entry.m_bFolder ? uint32_t { FILENODEFLAG_Directory } : 0u);
    if (entry.m_bFolder) {
      ReadOldBody(entry, *pNode, files);
    } else {
      // The MD5 recorded in the old list is not taken over: the file may have changed since, so
      // what counts is the hash of what is on disk. The size serves to weigh the progress.
      pNode->m_nSize = entry.m_nSize;
      files.push_back(pNode);
    }
  }
}

bool FileTree_c::HashFiles(const std::vector<FileNode_s*>& files, const StopCheck_t& stop, const Progress_t& progress) {
  std::vector<String> paths;
  paths.reserve(files.size());
  uint64_t nTotalBytes = 0;
  for (FileNode_s* pNode : files) {
    // The paths are built before the workers start, so the threads need not walk the tree.
    paths.push_back(GetFullPath(*pNode));
    nTotalBytes += pNode->m_nSize;
  }
  std::atomic<size_t> nNext { 0 };
  std::atomic<uint64_t> nBytesDone { 0 };
  std::atomic<bool> bStopped { false };
  auto work = [&](bool bReporter) {
    uint32_t nLastReport = Platform_n::timeGetTime();
    for (;;) {
      if (bStopped.load(std::memory_order_relaxed)) return;
      // Each index goes to exactly one worker, so no two threads write the same node and the
      // hashes need no lock.
      size_t i = nNext.fetch_add(1);
      if (i >= files.size()) return;
      MD5Hash_t hash;
      // A file that is missing or unreadable gets the null hash, which later passes treat as
      // content that differs from the wanted one.
      files[i]->m_LocalHash = HashLocalFile(paths[i], m_FolderNames, hash) ? hash : MD5Hash_t {};
      nBytesDone.fetch_add(files[i]->m_nSize, std::memory_order_relaxed);
      // Only one worker calls stop and progress, so these callbacks need not be thread-safe. It
      // asks after each file it has hashed; the others see bStopped before they take their next
      // file.
      if (!bReporter) continue;
      if (stop && stop()) {
        bStopped.store(true);
        return;
      }
      uint32_t nNow = Platform_n::timeGetTime();
      if (progress && nNow - nLastReport >= kProgressIntervalMs) {
        nLastReport = nNow;
        uint64_t nDone = nBytesDone.load(std::memory_order_relaxed);
        // Progress is weighed by the listed sizes: 100 of 400 bytes done reports 0.25. When all
        // sizes are zero, the position in the list is used instead of dividing by zero.
        progress(nTotalBytes > 0 ? static_cast<float>(static_cast<double>(nDone) / static_cast<double>(nTotalBytes))
                                 : static_cast<float>(i + 1) / static_cast<float>(files.size()));
      }
    }
  };
  // No more threads than files, but at least one, so an empty list still runs a valid crew.
  const size_t nThreads =
      std::min<size_t>(Platform_n::ComputeWorkerCount(kMaxHashThreads), std::max<size_t>(files.size(), 1));
  Platform_n::WorkerCrew_c crew(static_cast<unsigned>(nThreads), "FileHash");
  crew.Run([&](unsigned nThread) { work(nThread == 0); });
  // The reporter may run out of files before the other workers, or skip its last report because of
  // the interval, so the end is reported here.
  if (progress && !bStopped.load()) progress(1.0f);
  return !bStopped.load();
}

void FileTree_c::IndexContent(const std::vector<FileNode_s*>& files) {
  for (FileNode_s* pNode : files) {
    // Files without a hash cannot serve as a copy source. Files with equal content each keep an
    // entry of their own, so one can drop out while the others remain usable.
    if (!pNode->m_LocalHash.IsNull()) m_ContentIndex.emplace(pNode->m_LocalHash, pNode);
  }
}

// Expects a tree fresh from Reset. False means either that no usable list was found, which leaves
// the tree as it was, or that stop ended the hashing, in which case the nodes are there but some
// have no new hash.
bool FileTree_c::ReadOldList(const String& listPath, const StopCheck_t& stop, const Progress_t& progress) {
  IOBuffer buffer;
  String resolved = ResolveExisting(listPath);
  if (!Platform_n::IsRegularFile(resolved) || !IOBuffer::LoadFile(buffer, resolved.c_str(), true)) return false;
  FileHashListNode_s list;
  FileHashListRead_e eRead = ReadFileHashList(buffer, list);
  // An unknown tag or version is passed over quietly, while a list that is damaged or holds
  // refused names is logged.
  if (eRead == FileHashListRead_e::BadTag || eRead == FileHashListRead_e::BadVersion) return false;
  if (eRead != FileHashListRead_e::Ok || !HasSafeNames(list, true)) {
    dbPrint(DBLEVEL_Warning, "FileTree", "Ignoring the damaged file hash list %s\n", resolved.c_str());
    return false;
  }
  std::vector<FileNode_s*> files;
  ReadOldBody(list, *m_pRoot, files);
  bool bComplete = HashFiles(files, stop, progress);
  // Indexed even after a stop, so the files hashed so far can still be found by content.
  IndexContent(files);
  return bComplete;
}

void FileTree_c::MergeBody(const FileHashListNode_s& listFolder, FileNode_s& folder,
                           std::vector<FileNode_s*>& newFiles) {
  for (const FileHashListNode_s& entry : listFolder.m_Children) {
    String key = UpperCaseKey(entry.m_Name);
    if (entry.m_bFolder) {
      FileNode_s* pNode = nullptr;
      // Matching by key makes a listed "data" and an existing "Data" the same node. It keeps the
      // spelling it was first added with.
      if (auto it = folder.m_FoldersByKey.find(key); it != folder.m_FoldersByKey.end()) {
        pNode = it->second;
        pNode->m_nFlags |= FILENODEFLAG_InNewList;
      } else {
        pNode = AddChild(folder, entry.m_Name, FILENODEFLAG_Directory | FILENODEFLAG_InNewList);
      }
      MergeBody(entry, *pNode, newFiles);
    } else {
      FileNode_s* pNode = nullptr;
      if (auto it = folder.m_FilesByKey.find(key); it != folder.m_FilesByKey.end()) {
        pNode = it->second;
        pNode->m_nFlags |= FILENODEFLAG_InNewList;
      } else {
        pNode = AddChild(folder, entry.m_Name, FILENODEFLAG_InNewList);
        // Only nodes the old list did not have need hashing; the others already carry the hash
        // from ReadOldList.
        newFiles.push_back(pNode);
      }
      // Replaces the size from the old list, since from here on the node describes the file to be
      // fetched.
      pNode->m_nSize = entry.m_nSize;
      pNode->m_WantedHash = entry.m_Hash;
    }
  }
}

FileListResult_e FileTree_c::MergeNewList(IOBase& body, const StopCheck_t& stop, const Progress_t& progress) {
  FileHashListNode_s list;
  switch (ReadFileHashList(body, list)) {
    case FileHashListRead_e::BadTag: return FileListResult_e::BadTag;
    case FileHashListRead_e::BadVersion: return FileListResult_e::BadVersion;
    case FileHashListRead_e::Damaged: return FileListResult_e::Damaged;
    case FileHashListRead_e::Ok: break;
  }
  // The whole list is checked before the first node is touched, so a refused list leaves the tree
  // unchanged and nothing gets marked for deletion by mistake.
  if (!HasSafeNames(list, true)) return FileListResult_e::UnsafeName;
  // A file unknown to the old list may still be on disk with the right content, and hashing it
  // saves the download. A stop during this hashing does not change the result: Ok only says that
  // the list was merged.
  std::vector<FileNode_s*> newFiles;
  MergeBody(list, *m_pRoot, newFiles);
  (void)HashFiles(newFiles, stop, progress);
  IndexContent(newFiles);
  return FileListResult_e::Ok;
}

void FileTree_c::CollectListedFiles(FileNode_s& node, std::vector<FileNode_s*>& files) {
  for (const std::unique_ptr<FileNode_s>& pChild : node.m_Children) {
    // An unlisted folder can be skipped whole, because MergeBody marks every folder on the way
    // down to a listed file.
    if (!pChild->IsInNewList()) continue;
    if (pChild->IsDirectory()) {
      CollectListedFiles(*pChild, files);
    } else {
      files.push_back(pChild.get());
    }
  }
}

// Has to run before ApplyTree: a source may be a file that the new list no longer names and that
// ApplyTree deletes. A file renamed between two releases is copied to its new name this way
// instead of being downloaded.
uint32_t FileTree_c::ReuseLocalCopies() {
  std::vector<FileNode_s*> files;
  CollectListedFiles(*m_pRoot, files);
  uint32_t nCopies = 0;
  for (FileNode_s* pTarget : files) {
    if (pTarget->m_LocalHash == pTarget->m_WantedHash) continue;
    FileNode_s* pSource = nullptr;
    auto [first, last] = m_ContentIndex.equal_range(pTarget->m_WantedHash);
    for (auto it = first; it != last; ++it) {
      if (it->second != pTarget) {
        pSource = it->second;
        break;
      }
    }
    if (pSource == nullptr) continue;
    String sourcePath = ResolveExisting(GetFullPath(*pSource));
    String targetPath = GetFullPath(*pTarget);
    String target = m_FolderNames.ResolveForCreate(targetPath);
    // A target whose folder leads out of the installation is not copied to; its download is
    // refused and reported.
    const String root = RootFolder();
    if (!Platform_n::IsWithinFolder(target, root)) continue;
    dbPrint(DBLEVEL_Important, "Patcher", "Found file with matching md5 (%s) %s => %s\n",
            HashToHex(pTarget->m_WantedHash).c_str(), sourcePath.c_str(), targetPath.c_str());
    const String folder = GetFolderPart(target);
    if ((!folder.empty() && !CreateDirectoryPath(folder)) || !Platform_n::CopyOverFile(sourcePath, target, root)) {
      dbPrint(DBLEVEL_Warning, "Patcher", "Copy of matching files failed %s => %s\n", sourcePath.c_str(),
              targetPath.c_str());
      // The target keeps its differing local hash, so ApplyTree still collects it as a download.
      continue;
    }
    // The target no longer holds its old content: it must not serve as the source of that
    // content for a later copy (two files that swap contents would both end up with one).
    if (!pTarget->m_LocalHash.IsNull()) {
      // Say A holds x and wants y, while B holds y and wants x. A is overwritten with y first, and
      // its entry for x goes; B then finds no source for x, unless a third file holds it, and is
      // downloaded.
      auto [oldFirst, oldLast] = m_ContentIndex.equal_range(pTarget->m_LocalHash);
      for (auto it = oldFirst; it != oldLast; ++it) {
        if (it->second == pTarget) {
          // Erasing invalidates the iterator, so the loop has to end here. The target has one
          // entry per content.
          m_ContentIndex.erase(it);
          break;
        }
      }
    }
    // Local and wanted hash now agree, so ApplyNode leaves the file alone, and the entry added
    // below lets it serve as a source for further targets.
    pTarget->m_LocalHash = pSource->m_LocalHash;
    m_ContentIndex.emplace(pTarget->m_LocalHash, pTarget);
    ++nCopies;
  }
  return nCopies;
}

// The test is made on the resolved name, the one that would be removed; path only appears in the
// log.
bool FileTree_c::MayDelete(const String& path, const String& resolved) const {
  if (Platform_n::IsWithinFolder(resolved, RootFolder())) return true;
  dbPrint(DBLEVEL_Warning, "FileTree", "Leaving %s alone: its folder leads out of the installation folder\n",
          path.c_str());
  return false;
}

// Works depth first: deletions happen at once, while downloads are only collected in result. An
// unlisted folder is considered after its children, when these have had their chance to empty it.
void FileTree_c::ApplyNode(FileNode_s& node, const String& languageCode, ApplyTreeResult_s& result) {
  if (!node.IsInNewList()) {
    String path = GetFullPath(node);
    // Deletions act only inside the installation: a folder linked to another place keeps what
    // it holds there.
    if (node.IsDirectory()) {
      for (const std::unique_ptr<FileNode_s>& pChild : node.m_Children) ApplyNode(*pChild, languageCode, result);
      // Starting at the end of the download list means that no download can match, so every
      // partial download in an unlisted folder counts as stale.
      RemoveStalePartialDownloads(node, result.m_Downloads.size(), result);
      // Only an emptied folder goes: the installation's own files in it are not the list's.
      String resolved = ResolveExisting(path);
      std::vector<Platform_n::FolderEntry_s> entries;
      if (Platform_n::IsDirectory(resolved) && Platform_n::ListFolder(resolved, "*", entries) && entries.empty() &&
          MayDelete(path, resolved)) {
        dbPrint(DBLEVEL_Important, "FileTree", "deleting directory %s\n", path.c_str());
        if (Platform_n::RemoveFolderWithin(resolved, RootFolder())) {
          // The cache has to hear of each removal, or later lookups in this run could still
          // resolve to the removed name.
          m_FolderNames.NoteRemoved(resolved, true);
          ++result.m_nDeletedFolders;
        }
      }
      return;
    }
    String resolved = ResolveExisting(path);
    // The node comes from the last run's list, so its file may already be gone; that counts as
    // nothing deleted.
    if (Platform_n::PathExists(resolved) && MayDelete(path, resolved)) {
      dbPrint(DBLEVEL_Important, "FileTree", "deleting file %s\n", path.c_str());
      if (Platform_n::RemoveFileWithin(resolved, RootFolder())) {
        m_FolderNames.NoteRemoved(resolved, false);
        ++result.m_nDeletedFiles;
      }
    }
    return;
  }
  if (node.IsDirectory()) {
    // Downloads collected from this index on belong to this folder or to folders below it, which
    // limits the search in RemoveStalePartialDownloads.
    const size_t nFirstDownload = result.m_Downloads.size();
    for (const std::unique_ptr<FileNode_s>& pChild : node.m_Children) ApplyNode(*pChild, languageCode, result);
    RemoveStalePartialDownloads(node, nFirstDownload, result);
    return;
  }
  if (node.m_LocalHash == node.m_WantedHash) return;
  String path = GetFullPath(node);
  boost::smatch match;
  // The match refers into path, which therefore has to outlive it. A movie in another language is
  // neither fetched nor deleted, as its node is still listed.
  if (boost::regex_match(path, match, MovieExpression()) && match[1].str() != languageCode) {
    dbPrint(DBLEVEL_Important, "FileTree", "Skipping file, it does not match selected language (%s != %s): %s\n",
            match[1].str().c_str(), languageCode.c_str(), path.c_str());
    ++result.m_nSkippedMovies;
    return;
  }
  LooseDownload_s download;
  // Points into the tree, so the tree must not be reset while this download is still in use.
  download.m_pNode = &node;
  download.m_Path = path;
  download.m_URL = MakeClientURL(node.m_WantedHash);
  download.m_nSize = node.m_nSize;
  result.m_Downloads.push_back(std::move(download));
  // The cache of an XML file goes as soon as the file is due for replacement, so that it cannot
  // stand in for the new text later.
  if (EndsWithNoCase(path, ".xml")) {
    String cache = ResolveExisting(GetBXMLCacheName(path));
    if (Platform_n::PathExists(cache) && Platform_n::RemoveFileWithin(cache, RootFolder())) {
      m_FolderNames.NoteRemoved(cache, false);
    }
  }
}

void FileTree_c::RemoveStalePartialDownloads(FileNode_s& folder, size_t nFirstDownload, ApplyTreeResult_s& result) {
  const String folderPath = ResolveExisting(GetFullPath(folder));
  std::vector<Platform_n::FolderEntry_s> entries;
  if (!Platform_n::IsDirectory(folderPath) || !Platform_n::ListFolder(folderPath, "*.part", entries)) return;
  for (const Platform_n::FolderEntry_s& entry : entries) {
    std::string targetName;
    MD5Hash_t hash;
    if (entry.m_bIsFolder || !ParsePartialDownloadName(entry.m_Name, targetName, hash)) continue;
    // A listed file is the list's, whatever its name looks like.
    if (auto it = folder.m_FilesByKey.find(UpperCaseKey(entry.m_Name));
        it != folder.m_FilesByKey.end() && it->second->IsInNewList()) {
      continue;
    }
    // Kept only for a download of this run into this folder with that MD5: it continues there.
    const String targetKey = UpperCaseKey(targetName);
    bool bWanted = false;
    for (size_t i = nFirstDownload; i < result.m_Downloads.size() && !bWanted; ++i) {
      const FileNode_s& node = *result.m_Downloads[i].m_pNode;
      // The parent is compared because the range also holds downloads of subfolders, where a file
      // of the same name may be wanted. The MD5 must agree too: a partial file of older content
      // cannot be continued.
      bWanted = node.m_pParent == &folder && node.m_Key == targetKey && node.m_WantedHash == hash;
    }
    if (bWanted) continue;
    const String path = folderPath + "/" + entry.m_Name;
    // The entry's name comes straight from the folder listing, so there is no case variant to
    // resolve and both arguments are the same.
    if (!MayDelete(path, path)) continue;
    dbPrint(DBLEVEL_Important, "FileTree", "deleting partial download %s: its content is no longer wanted\n",
            path.c_str());
    if (Platform_n::RemoveFileWithin(path, RootFolder())) ++result.m_nDeletedPartialDownloads;
  }
}

ApplyTreeResult_s FileTree_c::ApplyTree(const String& languageCode) {
  ApplyTreeResult_s result;
  ApplyNode(*m_pRoot, languageCode, result);
  return result;
}

// Every loose file the list can name streams within the download manager's bound, packed or not.
static_assert(FILEHASHLIST_MaxFileSize + (32u << 20) <= HTTPManager_c::kMaxStreamedBodySize);

uint32_t FileTree_c::RequestDownloads(HTTPManager_c& http, const std::vector<LooseDownload_s>& downloads) {
  uint32_t nQueued = 0;
  const String root = RootFolder();
  for (const LooseDownload_s& download : downloads) {
    // A folder of the installation linked to another place receives nothing: the file counts as
    // failed. The download manager checks again when it writes.
    if (!Platform_n::IsWithinFolder(download.m_Path, root)) {
      dbPrint(DBLEVEL_Error, "FileTree", "Refusing to write %s: its folder leads out of the installation folder\n",
              download.m_Path.c_str());
      // Counts as a failure although nothing was queued, so the caller sees it through the failure
      // count and not through the return value.
      NoteFailedDownload(download.m_Path);
      continue;
    }
    // The address of the context goes to the download manager, so the container has to keep its
    // elements in place as it grows.
    DownloadContext_s& context = m_DownloadContexts.emplace_back();
    context.m_pTree = this;
    context.m_pNode = download.m_pNode;
    context.m_Path = download.m_Path;
    // Streamed to a temporary file beside the target, unpacked and hashed on the way: it replaces
    // the file only with the wanted size and MD5. The target's letter case is found here, with
    // the run's folder cache, so the download manager's thread only opens that name.
    HTTPFileCheck_s check;
    check.m_WantedHash = download.m_pNode->m_WantedHash;
    check.m_nSize = download.m_nSize;
    check.m_RootFolder = root;
    check.m_ResolvedTarget = m_FolderNames.ResolveForCreate(download.m_Path);
    // Files with equal content have the same URL, because it is made from the MD5 alone; each
    // still needs its own request, as the targets differ.
    if (http.RequestCheckedFile(&context, download.m_Path, download.m_URL,
                                HTTPTASKFLAG_Compressed | HTTPTASKFLAG_AllowDuplicate, OnLooseFileDownloaded, check)) {
      ++nQueued;
      m_nQueuedDownloads.fetch_add(1);
    } else {
      dbPrint(DBLEVEL_Error, "FileTree", "Could not queue the download of %s\n", download.m_Path.c_str());
      NoteFailedDownload(download.m_Path);
    }
  }
  // The run looks up no more names: what the cache holds goes back to the system.
  m_FolderNames.Clear();
  return nQueued;
}

void FileTree_c::OnLooseFileDownloaded(HTTPTask_s* pTask) {
  auto* pContext = static_cast<DownloadContext_s*>(pTask->m_pUserData);
  // The tree and its contexts have to outlive every queued download, since the callback reaches
  // both through plain pointers.
  FileTree_c& tree = *pContext->m_pTree;
  // The download manager replaced the file only with the wanted content; a failure or a file it
  // could not write leaves the old one.
  if (pTask->IsFailed() || pTask->m_nResponseCode == 0) {
    dbPrint(DBLEVEL_Error, "FileTree", "Failed to download %s (%d)\n", pContext->m_Path.c_str(),
            static_cast<int>(pTask->m_nResponseCode));
    tree.NoteFailedDownload(pContext->m_Path);
    return;
  }
  tree.m_nCompletedDownloads.fetch_add(1);
}

void FileTree_c::NoteFailedDownload(const String& path) {
  std::lock_guard<std::mutex> guard(m_FailedLock);
  // Only the first failure is remembered by name; later ones just raise the count.
  if (m_FirstFailed.empty()) {
    // Named as the player knows it: relative to the installation folder.
    String root = m_pRoot ? m_pRoot->m_Name : String();
    // With the root "/games/p", the path "/games/p/Data/a.xml" is stored as "Data/a.xml". A path
    // that does not start with the root is kept whole.
    size_t nStart = !root.empty() && path.compare(0, root.size(), root) == 0 ? path.find_first_not_of('/', root.size())
                                                                             : std::string::npos;
    m_FirstFailed = nStart != std::string::npos ? path.substr(nStart) : path;
  }
  // Raised after the name is stored, so whoever sees a count above zero also finds a name.
  m_nFailedDownloads.fetch_add(1);
}

String FileTree_c::ResolveExisting(const String& path) {
  String resolved;
  // When nothing is found the path comes back unchanged, so callers still have to test whether it
  // exists.
  return m_FolderNames.FindExisting(path, resolved) ? resolved : path;
}

String FileTree_c::RootFolder() const {
  const String& name = m_pRoot ? m_pRoot->m_Name : String();
  // A tree without a root name uses relative paths, and "." gives the containment checks a folder
  // to compare them with.
  return name.empty() ? String(".") : name;
}

String FileTree_c::GetFirstFailedDownload() const {
  std::lock_guard<std::mutex> guard(m_FailedLock);
  // Returns a copy made under the lock, as a callback may be storing the name at the same time.
  return m_FirstFailed;
}

// Accepts both separators and skips empty components, so "Data//a.xml" and "data\a.xml" find the
// same node. The new-list flag is not looked at: a node that the new list dropped is found as
// well.
FileNode_s* FileTree_c::FindFileNode(std::string_view relativePath) {
  FileNode_s* pNode = m_pRoot.get();
  size_t nStart = 0;
  while (pNode != nullptr && nStart < relativePath.size()) {
    size_t nEnd = relativePath.find_first_of("/\\", nStart);
    if (nEnd == std::string_view::npos) nEnd = relativePath.size();
    std::string_view name = relativePath.substr(nStart, nEnd - nStart);
    nStart = nEnd + 1;
    if (name.empty()) continue;
    String key = UpperCaseKey(name);
    bool bLast = nStart >= relativePath.size();
    FileNode_s* pNext = nullptr;
    // A file is preferred for the last component, and a folder is taken only when there is no such
    // file. Earlier components can only be folders.
    if (bLast) {
      if (auto it = pNode->m_FilesByKey.find(key); it != pNode->m_FilesByKey.end()) pNext = it->second;
    }
    if (pNext == nullptr) {
      if (auto it = pNode->m_FoldersByKey.find(key); it != pNode->m_FoldersByKey.end()) pNext = it->second;
    }
    pNode = pNext;
  }
  // An empty path, or one made of separators alone, ends at the root and is reported as not found.
  return pNode == m_pRoot.get() ? nullptr : pNode;
}
