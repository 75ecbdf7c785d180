// Files and folders on POSIX: the stand-ins for the Windows file services.
//
// File_c owns one file descriptor. Every call reports failure by its result; the errno of the
// last failed call is kept in the object (LastError) and ErrorText turns it into text. No call
// logs: the callers above know the context. A File_c is used by one thread at a time; distinct
// File_c objects (also duplicates of one file) may be used by different threads.
//
// Names are UTF-8 paths with "/" as separator. Functions that take an installation-relative
// name do not resolve letter case themselves; ResolveCaseInsensitive does that.
//
// Confinement: the functions that take a root act only inside that folder. The folder holding
// the named file is opened (links on the way are followed) and must turn out to be root itself
// or a folder beneath it, judged by the folders themselves, not by their names; otherwise the
// call fails with EXDEV and touches nothing. The operation then acts on that opened folder, so
// a folder swapped for a link meanwhile cannot redirect it. The last component is never
// followed as a link. An empty root confines nothing (the path is used as given).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace Platform_n {

// clang-format off
enum : uint32_t {
  FILEOPEN_Read         = 0x01,
  FILEOPEN_Write        = 0x02,
  FILEOPEN_Create       = 0x04,  // create when missing (needs write)
  FILEOPEN_Truncate     = 0x08,  // recreate empty (needs write)
  FILEOPEN_Append       = 0x10,  // every write goes to the end
  FILEOPEN_RandomAccess = 0x20,  // access pattern hint: random instead of sequential
  FILEOPEN_WriteThrough = 0x40,  // O_DSYNC
  FILEOPEN_NoFollow     = 0x80,  // a symbolic link as the last component fails (ELOOP)
};
// clang-format on

class File_c {
 public:
  File_c() = default;
  ~File_c();
  File_c(const File_c&) = delete;
  File_c& operator=(const File_c&) = delete;
  File_c(File_c&& other) noexcept;
  File_c& operator=(File_c&& other) noexcept;

  // Closes any open file first. Files are opened close-on-exec.
  [[nodiscard]] bool Open(const std::string& path, uint32_t nFlags);
  // Creates path, beside target in the same folder, as the replacement to be written for target
  // (then ReplaceFile). Whatever already has path's name (a stale replacement, a planted link)
  // is removed first and the file is created exclusively, never through a link, so nothing is
  // written anywhere else. It takes target's permission bits when target is a regular file
  // (through a link too), without setuid, setgid and sticky; else the default 0644 less the
  // umask. nFlags: FILEOPEN_Read, FILEOPEN_RandomAccess and FILEOPEN_WriteThrough are honoured,
  // writing is implied. Confined to root (see above).
  [[nodiscard]] bool CreateReplacement(const std::string& path, const std::string& target,
                                       uint32_t nFlags = FILEOPEN_Write, const std::string& root = std::string());
  // Opens path, a replacement an earlier attempt wrote (CreateReplacement) and left, to be
  // continued: read and write, positioned at its start. Only a regular file of the caller's own
  // with no other link to it is opened, never through a link (ELOOP), so nothing is written
  // anywhere else; any other file fails with EPERM and stays as it is. A missing file fails with
  // ENOENT. Confined to root (see above).
  [[nodiscard]] bool OpenReplacement(const std::string& path, const std::string& root = std::string());
  // Closing never fails visibly; the descriptor is released.
  void Close();
  bool IsOpen() const { return m_nFd >= 0; }

  // Read/Write move as many bytes as they can (looping over short transfers and EINTR) and
  // return the count moved; a count below n means end of file or an error (LastError != 0).
  uint64_t Read(void* pBuffer, uint64_t n);
  uint64_t Write(const void* pBuffer, uint64_t n);
  // Positional forms; they leave the file position alone.
  uint64_t ReadAt(void* pBuffer, uint64_t n, uint64_t nOffset);
  uint64_t WriteAt(const void* pBuffer, uint64_t n, uint64_t nOffset);

  // origin: 0 start, 1 current, 2 end. A resulting negative position fails.
  [[nodiscard]] bool Seek(int64_t nOffset, int nOrigin, uint64_t* pNewPosition = nullptr);
  uint64_t GetPosition();
  // The size in bytes; 0 with LastError set when unknown.
  uint64_t GetSize();
  // Truncates or extends (the new bytes read as zeros).
  [[nodiscard]] bool SetSize(uint64_t nSize);
  // Makes the file's data durable (fdatasync).
  [[nodiscard]] bool Sync();
  // Starts writing the file's written bytes to the disk without waiting for it, so a later
  // Sync finds little left to do.
  void StartWriteback();
  // Opens a second descriptor on the same open file description's file (same access), at the
  // other's current position but with its own position from now on.
  [[nodiscard]] bool Duplicate(const File_c& other);

  int LastError() const { return m_nError; }
  // Records nError as the errno of a failed call on this file: for a FileSystem_i that fails an
  // operation itself (a test's fault-injecting file system).
  void SetLastError(int nError) { m_nError = nError; }
  int Descriptor() const { return m_nFd; }

 private:
  bool Fail();
  template <typename Step>
  uint64_t TransferAll(uint64_t n, bool bWriting, Step step);

  int m_nFd { -1 };
  int m_nError { 0 };
  uint32_t m_nFlags { 0 };
  std::string m_Path;  // kept so Duplicate can reopen with its own position
};

// strerror text for an errno value ("No such file or directory").
std::string ErrorText(int nError);
// errno of the calling thread's last failed call.
int LastError();

bool PathExists(const std::string& path);
bool IsDirectory(const std::string& path);
bool IsRegularFile(const std::string& path);
// The path itself (not what it points to) is a symbolic link.
bool IsSymbolicLink(const std::string& path);
// Size of a file; false when it does not exist.
[[nodiscard]] bool GetFileSize(const std::string& path, uint64_t& nSize);

// One folder level; an existing folder counts as success.
[[nodiscard]] bool CreateFolder(const std::string& path);
// The folder and its missing parents.
[[nodiscard]] bool CreateFolders(const std::string& path);
// Removes an empty folder.
[[nodiscard]] bool RemoveFolder(const std::string& path);
// Removes a file (not a folder); a missing file fails with ENOENT.
[[nodiscard]] bool RemoveFile(const std::string& path);
// Renames over an existing target. Across file systems it copies, syncs and deletes the source.
[[nodiscard]] bool RenameReplace(const std::string& from, const std::string& to);
// Copies the contents (and permission bits) over an existing target, in 64 KiB chunks.
[[nodiscard]] bool CopyFile(const std::string& from, const std::string& to);
// Replaces to by the finished, closed file from (both in one folder, normally a file made by
// File_c::CreateReplacement) with a rename in that folder: a crash leaves the old file or the
// new one, and a link at to is itself replaced, never written through. bSyncFolder: the folder
// is synced after (best effort, not reported), so the rename survives a power cut; the caller
// synced from's data before closing it. Confined to root. False with errno set when the rename
// did not happen; from then stays for the caller.
[[nodiscard]] bool ReplaceFile(const std::string& from, const std::string& to, bool bSyncFolder,
                               const std::string& root = std::string());
// Copies from into a replacement of to (File_c::CreateReplacement: to's permission bits when it
// exists, else from's), which then replaces to (ReplaceFile). Not synced. Confined to root (to's
// folder; from is only read). On failure the replacement is removed and to is unchanged.
[[nodiscard]] bool CopyOverFile(const std::string& from, const std::string& to,
                                const std::string& root = std::string());
// Remove a file (never a folder; a link itself) or an empty folder, confined to root.
[[nodiscard]] bool RemoveFileWithin(const std::string& path, const std::string& root);
[[nodiscard]] bool RemoveFolderWithin(const std::string& path, const std::string& root);
// Whether a file at path would be written inside root: the folder holding it (found without
// regard to letter case, as installation names are), or while it does not exist yet its nearest
// existing parent, is root or lies beneath it once every link is resolved. An empty root: true.
[[nodiscard]] bool IsWithinFolder(const std::string& path, const std::string& root);
// Adds execute permission wherever read permission is set (a downloaded program about to be
// started). False when the file's mode cannot be read or changed.
[[nodiscard]] bool MakeExecutable(const std::string& path);
// fsync of a folder, so that a rename inside it survives a power cut.
[[nodiscard]] bool SyncFolder(const std::string& path);

// Last-write time in Windows file-time units (100 ns since 1601-01-01 UTC); 0 when unknown.
uint64_t GetFileWriteTime(const std::string& path);
[[nodiscard]] bool SetFileWriteTime(const std::string& path, uint64_t nFileTime);

// Bytes free for the caller on the volume that holds path (or its nearest existing parent);
// 0 when unknown.
uint64_t GetFreeDiskSpace(const std::string& path);

// A write or a file length beyond the process's file size limit (ulimit -f) then fails with
// EFBIG, as on a full disk, instead of ending the process with SIGXFSZ. Programs started later
// get the default action back (SpawnProcess).
void IgnoreFileSizeSignal();

struct FolderEntry_s {
  std::string m_Name;  // the entry's name alone
  bool m_bIsFolder { false };
  uint64_t m_nSize { 0 };
  uint64_t m_nWriteTime { 0 };  // Windows file-time units
};
// The entries of folder whose names match pattern ("*", "*.rdbdata", "?" wildcards, compared
// without regard to ASCII letter case), "." and ".." skipped, in no particular order.
// False when the folder cannot be read.
[[nodiscard]] bool ListFolder(const std::string& folder, std::string_view pattern, std::vector<FolderEntry_s>& entries);
// The names of every entry of folder ("." and ".." skipped), in no particular order: one read of
// the folder, no look at the entries themselves. False when the folder cannot be read.
[[nodiscard]] bool ListFolderNames(const std::string& folder, std::vector<std::string>& names);
// Glob match of one name, ASCII case-insensitive.
bool MatchPattern(std::string_view pattern, std::string_view name);

// Finds an existing path whose components equal those of path without regard to letter case,
// taking the exact name of each component first. Returns false (out unchanged) when some
// component has no match. With bForCreate, the components from the first missing one on are
// kept as given and the call succeeds: that is how a new file or folder reuses an existing
// case-variant of its parent folders.
[[nodiscard]] bool ResolveCaseInsensitive(const std::string& path, std::string& out, bool bForCreate = false);

}  // namespace Platform_n
