// FileTree_c: the loose files of the installation as the patch engine sees them during one run.
// It is built from the file hash list of the last run ("FileHashes", the old list) with the MD5
// of every listed file on disk, then the new list from the server is merged into it; the tree
// then tells which local files can be reused by content (copies), which files the new list no
// longer has (deleted) and which must be downloaded.
//
// Names in the lists come from the server: a name that is empty, ".", "..", or holds "/", "\"
// or a NUL byte is refused (a new list with one is rejected whole; an old list with one is
// ignored), so no path built from the tree ever leaves the installation folder. Nor do links on
// disk take a write there: a file is written, copied to or deleted only while the folder holding
// it lies within the root folder once links are resolved (links that stay inside keep working).
// A refused download counts as a failed loose file; a refused deletion leaves the file (logged). Names are
// compared without regard to letter case (Unicode upper case), and files on disk are found with
// the case-insensitive resolution of the installation, through the run's folder cache
// (FolderCaseCache_c, emptied by Reset: each folder is read once per run). Every file the tree
// makes or removes goes through that cache, and a download is queued with its target already
// resolved by it, so the download manager only opens that name; once the downloads are queued
// the cache is emptied (the run looks nothing up any more).
//
// Downloads are checked: each body is compared with the wanted MD5 before it replaces the file
// (through a temporary name); a wrong or failed body counts as a failed loose file. A large file
// cut off by a kill or a cancel continues at the next run from its partial download when the
// list still wants the same content there (see HTTPManager_c::RequestCheckedFile); partial
// downloads of other content are deleted.
//
// Owned by the patch thread, which builds and merges it; its hashing crew uses the folder cache
// (locked) while the patch thread waits; the download notifiers (download manager's thread)
// touch only their own node and the atomic counters. Rebuilt at each run; read by the client
// launch afterwards (FindFileNode).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/FolderCaseCache.h"
#include "core/Hash.h"
#include "core/IOBase.h"
#include "core/String.h"

class HTTPManager_c;
struct HTTPTask_s;
struct FileHashListNode_s;

enum : uint32_t {
  FILENODEFLAG_Directory = 0x001,
  FILENODEFLAG_InNewList = 0x400,
};

struct FileNode_s {
  String m_Name;
  String m_Key;  // the name in upper case, for comparisons without regard to case
  FileNode_s* m_pParent { nullptr };
  uint32_t m_nFlags { 0 };
  // Files first (a new file goes to the front), then folders (a new folder goes to the end).
  std::deque<std::unique_ptr<FileNode_s>> m_Children;
  // Look-up by key: the file that a search from the front finds first, the folder that a
  // search from the back finds first.
  std::unordered_map<String, FileNode_s*> m_FilesByKey;
  std::unordered_map<String, FileNode_s*> m_FoldersByKey;
  MD5Hash_t m_LocalHash;   // the file on disk; zero when missing or unreadable
  MD5Hash_t m_WantedHash;  // from the new list
  uint32_t m_nSize { 0 };  // from the list

  bool IsDirectory() const { return (m_nFlags & FILENODEFLAG_Directory) != 0; }
  bool IsInNewList() const { return (m_nFlags & FILENODEFLAG_InNewList) != 0; }
};

// Result of merging the new list.
enum class FileListResult_e { Ok, BadTag, BadVersion, Damaged, UnsafeName };

// One loose-file download decided by ApplyTree.
struct LooseDownload_s {
  FileNode_s* m_pNode { nullptr };
  String m_Path;  // the file's full path
  String m_URL;   // "client/" h[0..1] "/" h[2..31], relative to the patch base address
  uint32_t m_nSize { 0 };
};

// What ApplyTree did.
struct ApplyTreeResult_s {
  std::vector<LooseDownload_s> m_Downloads;
  uint32_t m_nDeletedFiles { 0 };
  uint32_t m_nDeletedFolders { 0 };
  uint32_t m_nSkippedMovies { 0 };
  uint32_t m_nDeletedPartialDownloads { 0 };
};

class FileTree_c {
 public:
  // Asked between files: true stops the scan early.
  using StopCheck_t = std::function<bool()>;
  // The scan's progress, 0 to 1 (called on the scanning thread).
  using Progress_t = std::function<void(float)>;

  FileTree_c();
  ~FileTree_c();
  FileTree_c(const FileTree_c&) = delete;
  FileTree_c& operator=(const FileTree_c&) = delete;

  // Empties the tree; the root becomes a folder of the new list named rootFolder (without a
  // trailing separator).
  void Reset(const String& rootFolder);

  // Reads the old list from listPath when it exists and carries the tag and version 1, and
  // computes the MD5 of every file it lists (64 KiB reads, several threads). A damaged list, or
  // one with an unsafe name, is ignored whole (logged). Returns whether an old list was read.
  bool ReadOldList(const String& listPath, const StopCheck_t& stop, const Progress_t& progress);

  // Merges the new list (the downloaded body, from its position): nodes found by name are
  // marked, new ones are created and their files hashed. Nothing changes unless the whole
  // list is well formed and every name is safe.
  [[nodiscard]] FileListResult_e MergeNewList(IOBase& body, const StopCheck_t& stop, const Progress_t& progress);

  // For every listed file whose content differs from the wanted one: copies a local file that
  // has the wanted content (found by MD5) over it. Returns the number of copies made.
  uint32_t ReuseLocalCopies();

  // Deletes the files (and then empty folders) that the new list no longer has, deletes the
  // ".bxml" cache of every ".xml" file to be downloaded, and returns the downloads: every
  // listed file whose content differs, except movies of another language than languageCode.
  // A partial download left by an interrupted run (PartialDownloadPath) in a folder of the tree
  // stays only when its file is downloaded now with the MD5 it names, so that the download
  // continues it; any other is deleted, never installed (a name the new list lists is its file).
  [[nodiscard]] ApplyTreeResult_s ApplyTree(const String& languageCode);

  // Queues the downloads (compressed, duplicates allowed, the node's size as expected size);
  // each is checked and written by OnLooseFileDownloaded. Returns how many were queued.
  uint32_t RequestDownloads(HTTPManager_c& http, const std::vector<LooseDownload_s>& downloads);
  // Loose-file downloads that failed (not found, failed, wrong MD5, not writable) since Reset.
  uint32_t GetFailedDownloads() const { return m_nFailedDownloads.load(); }
  // The installation-relative name of the first loose file that failed since Reset; empty when
  // none did.
  [[nodiscard]] String GetFirstFailedDownload() const;
  uint32_t GetCompletedDownloads() const { return m_nCompletedDownloads.load(); }
  // Downloads queued since Reset; those neither completed nor failed are pending (or were
  // dropped with the download manager's queue).
  uint32_t GetQueuedDownloads() const { return m_nQueuedDownloads.load(); }

  // The node of an installation-relative path ("/" or "\" separated, any letter case); nullptr
  // when the tree has none.
  [[nodiscard]] FileNode_s* FindFileNode(std::string_view relativePath);
  [[nodiscard]] const FileNode_s* GetRoot() const { return m_pRoot.get(); }
  // The node's full path: the root folder and the names joined by "/".
  [[nodiscard]] String GetFullPath(const FileNode_s& node) const;

 private:
  struct DownloadContext_s {
    FileTree_c* m_pTree { nullptr };
    FileNode_s* m_pNode { nullptr };
    String m_Path;
  };

  FileNode_s* AddChild(FileNode_s& parent, const String& name, uint32_t nFlags);
  void ReadOldBody(const FileHashListNode_s& listFolder, FileNode_s& folder, std::vector<FileNode_s*>& files);
  void MergeBody(const FileHashListNode_s& listFolder, FileNode_s& folder, std::vector<FileNode_s*>& newFiles);
  bool HashFiles(const std::vector<FileNode_s*>& files, const StopCheck_t& stop, const Progress_t& progress);
  void IndexContent(const std::vector<FileNode_s*>& files);
  void ApplyNode(FileNode_s& node, const String& languageCode, ApplyTreeResult_s& result);
  // Deletes the partial downloads in folder that no download from result.m_Downloads[nFirstDownload]
  // on continues.
  void RemoveStalePartialDownloads(FileNode_s& folder, size_t nFirstDownload, ApplyTreeResult_s& result);
  void CollectListedFiles(FileNode_s& node, std::vector<FileNode_s*>& files);
  static void OnLooseFileDownloaded(HTTPTask_s* pTask);
  // The folder every write and deletion stays within: the root folder ("." when unnamed).
  [[nodiscard]] String RootFolder() const;
  // Whether the file or folder at resolved (path as listed) may be deleted; logs when not.
  [[nodiscard]] bool MayDelete(const String& path, const String& resolved) const;
  // path in its letter case on disk, or path itself when nothing matches.
  [[nodiscard]] String ResolveExisting(const String& path);

  std::unique_ptr<FileNode_s> m_pRoot;
  FolderCaseCache_c m_FolderNames;                       // the installation's names during this run
  std::multimap<MD5Hash_t, FileNode_s*> m_ContentIndex;  // local MD5 -> nodes with that content
  std::deque<DownloadContext_s> m_DownloadContexts;      // stable addresses for the tasks
  void NoteFailedDownload(const String& path);

  std::atomic<uint32_t> m_nFailedDownloads { 0 };
  mutable std::mutex m_FailedLock;
  String m_FirstFailed;  // Guarded by m_FailedLock
  std::atomic<uint32_t> m_nCompletedDownloads { 0 };
  std::atomic<uint32_t> m_nQueuedDownloads { 0 };
};

// Whether a name from a list may name a file or folder of the installation: not empty, not "."
// or "..", and without "/", "\" or NUL.
[[nodiscard]] bool IsSafeListName(std::string_view name);
// The name in Unicode upper case (invalid UTF-8 bytes are kept as they are).
[[nodiscard]] String UpperCaseKey(std::string_view name);
// The download address of content with this MD5: "client/" + h[0..1] + "/" + h[2..31].
[[nodiscard]] String MakeClientURL(const MD5Hash_t& hash);
// MD5 of a file in 64 KiB reads (exact name first, then the case-insensitive resolution); false
// when it cannot be opened or read whole.
[[nodiscard]] bool HashLocalFile(const String& path, MD5Hash_t& hash);
// The same, resolving the name through folderNames.
[[nodiscard]] bool HashLocalFile(const String& path, FolderCaseCache_c& folderNames, MD5Hash_t& hash);
