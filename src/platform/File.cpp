/*
 * Wraps Linux file system calls in a movable handle that owns one descriptor and in free functions
 * that work on paths. The handle keeps the error of a failed call in m_nError, while the free
 * functions leave theirs in errno, so code that passes from one to the other copies the value
 * across. Operations that create, replace or remove a file under a root open its folder first,
 * check that folder against the root and then act relative to the open descriptor. A file is
 * replaced by creating a second one beside it, writing and closing that, and renaming it over the
 * target; CopyOverFile runs the whole sequence.
 */
#include "platform/File.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <vector>

namespace Platform_n {

namespace {

// Seconds between 1601-01-01 and 1970-01-01.
constexpr uint64_t kFileTimeEpochOffset = 11644473600ULL;
// File times count in steps of 100 nanoseconds, hence ten million per second and the factor 100
// wherever nanoseconds are converted.
constexpr uint64_t kFileTimeUnitsPerSecond = 10000000ULL;

// Shifts the time to the 1601 epoch before scaling: 1 second and 500 ns after 1970 becomes (1 +
// 11644473600) * 10000000 + 5 = 116444736010000005. Times before 1970 give 0, the value
// GetFileWriteTime also returns when it cannot read the file.
uint64_t ToFileTime(const struct timespec& time) {
  if (time.tv_sec < 0) return 0;
  return (static_cast<uint64_t>(time.tv_sec) + kFileTimeEpochOffset) * kFileTimeUnitsPerSecond +
         static_cast<uint64_t>(time.tv_nsec) / 100;
}

// Translates the FILEOPEN_ bits to open(2) flags. Create, truncate, append and write-through count
// only together with write, so a read-only open can neither make nor empty a file.
int OpenFlags(uint32_t nFlags) {
  int nMode = O_CLOEXEC;
  bool bRead = nFlags & FILEOPEN_Read;
  bool bWrite = nFlags & FILEOPEN_Write;
  nMode |= (bRead && bWrite) ? O_RDWR : bWrite ? O_WRONLY : O_RDONLY;
  if (bWrite) {
    if (nFlags & FILEOPEN_Create) nMode |= O_CREAT;
    // Truncate implies creation; CopyFile relies on this and passes no create flag for a target
    // that may not exist yet.
    if (nFlags & FILEOPEN_Truncate) nMode |= O_TRUNC | O_CREAT;
    if (nFlags & FILEOPEN_Append) nMode |= O_APPEND;
    if (nFlags & FILEOPEN_WriteThrough) nMode |= O_DSYNC;
  }
  // Applies to the last part of the path only: links among the folders before it are still
  // followed.
  if (nFlags & FILEOPEN_NoFollow) nMode |= O_NOFOLLOW;
  return nMode;
}

// The folder part of path ("." when it has none, "/" for a name in the top folder).
std::string FolderPart(const std::string& path) {
  size_t nSlash = path.find_last_of('/');
  if (nSlash == std::string::npos) return ".";
  return nSlash == 0 ? std::string("/") : path.substr(0, nSlash);
}

// The part after the last slash. It is empty for "a/b/", which OpenPlace and NameBeside refuse
// when a root is given.
std::string NamePart(const std::string& path) {
  size_t nSlash = path.find_last_of('/');
  return nSlash == std::string::npos ? path : path.substr(nSlash + 1);
}

// A descriptor closed when the object goes.
class ScopedDescriptor_c {
 public:
  explicit ScopedDescriptor_c(int nFd = -1) : m_nFd(nFd) {}
  ~ScopedDescriptor_c() { Reset(-1); }
  ScopedDescriptor_c(const ScopedDescriptor_c&) = delete;
  ScopedDescriptor_c& operator=(const ScopedDescriptor_c&) = delete;
  // Closes the descriptor held so far and takes ownership of nFd; -1 just closes.
  void Reset(int nFd) {
    if (m_nFd >= 0) {
      int nError = errno;  // closing must not hide the error being reported
      ::close(m_nFd);
      errno = nError;
    }
    m_nFd = nFd;
  }
  int Get() const { return m_nFd; }
  // Hands the descriptor to the caller, who must close it from then on; the destructor finds -1
  // and does nothing.
  int Release() {
    int nFd = m_nFd;
    m_nFd = -1;
    return nFd;
  }

 private:
  int m_nFd;
};

// Inode numbers are unique only within one file system, so the device has to match as well.
bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether the open folder nFolder is the folder root or lies beneath it. Walks up through ".."
// entries, which name a folder's real parent whatever links led to it, until it meets root or
// the top of the file system.
bool IsFolderBeneath(int nFolder, const struct stat& root) {
  // Bounds the walk; a folder nested deeper than this counts as not beneath root.
  constexpr int kMaxDepth = 4096;
  // The walk closes each descriptor it leaves behind, so it starts on a duplicate and the caller's
  // nFolder stays open. If duplicating fails, the loop does not run and the answer is false.
  ScopedDescriptor_c current(::fcntl(nFolder, F_DUPFD_CLOEXEC, 0));
  for (int nDepth = 0; current.Get() >= 0 && nDepth < kMaxDepth; ++nDepth) {
    struct stat info;
    if (::fstat(current.Get(), &info) != 0) return false;
    if (SameFile(info, root)) return true;
    // O_PATH needs no read permission on the parent, so the walk also passes folders that can be
    // entered but not listed.
    ScopedDescriptor_c parent(::openat(current.Get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat parentInfo;
    // At the top of the file system ".." leads back to the same folder, which ends the walk. Root
    // was compared before this step, so a root of "/" is still found.
    if (parent.Get() < 0 || ::fstat(parent.Get(), &parentInfo) != 0 || SameFile(parentInfo, info)) return false;
    current.Reset(parent.Release());
  }
  return false;
}

// Where a confined operation acts: the opened folder that holds the file and the file's name in
// it, or without a root the current folder and the path as given.
struct Place_s {
  ScopedDescriptor_c m_Folder;
  // Borrowed from m_Folder when there is a root, so it is valid only as long as this object lives.
  // The default AT_FDCWD makes the *at calls treat m_Name like an ordinary path.
  int m_nFolder { AT_FDCWD };
  std::string m_Name;
};

// Opens the folder holding path and checks that it is root or lies beneath it (EXDEV when not).
bool OpenPlace(const std::string& path, const std::string& root, Place_s& place) {
  if (path.empty()) {
    errno = ENOENT;
    return false;
  }
  // No root means no confinement: the whole path serves as the name and nothing is opened or
  // checked.
  if (root.empty()) {
    place.m_Name = path;
    return true;
  }
  place.m_Name = NamePart(path);
  // These names would denote the folder itself or its parent instead of an entry in the folder
  // that gets checked.
  if (place.m_Name.empty() || place.m_Name == "." || place.m_Name == "..") {
    errno = EINVAL;
    return false;
  }
  ScopedDescriptor_c rootFolder(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat rootInfo;
  if (rootFolder.Get() < 0 || ::fstat(rootFolder.Get(), &rootInfo) != 0) return false;
  // Read access, not O_PATH: the folder may have to be synced.
  place.m_Folder.Reset(::open(FolderPart(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (place.m_Folder.Get() < 0) return false;
  // The check is made on the opened folder, not on its path. The later *at calls use the same
  // descriptor, so they act in the folder that was checked even if the path has since come to lead
  // elsewhere.
  if (!IsFolderBeneath(place.m_Folder.Get(), rootInfo)) {
    errno = EXDEV;
    return false;
  }
  place.m_nFolder = place.m_Folder.Get();
  return true;
}

// The name to use for a second file, from, beside path in path's place: from's name in that
// folder, or from as given without a root. Confined, both must share their folder (else EINVAL).
bool NameBeside(const std::string& path, const std::string& from, const std::string& root, std::string& name) {
  if (root.empty()) {
    name = from;
    return true;
  }
  // The folders are compared as text: "a/x" and "./a/y" are refused although they lie in the same
  // folder. Callers must spell both paths alike, as CopyOverFile does by appending a suffix.
  if (FolderPart(from) != FolderPart(path)) {
    errno = EINVAL;
    return false;
  }
  name = NamePart(from);
  if (!name.empty()) return true;
  errno = EINVAL;
  return false;
}

}  // namespace

File_c::~File_c() { Close(); }

// The source gives up its descriptor; otherwise both destructors would close the same number,
// which may by then belong to another file.
File_c::File_c(File_c&& other) noexcept
    : m_nFd(other.m_nFd), m_nError(other.m_nError), m_nFlags(other.m_nFlags), m_Path(std::move(other.m_Path)) {
  other.m_nFd = -1;
}

File_c& File_c::operator=(File_c&& other) noexcept {
  // Without this test a self-assignment would close the file and then lose its descriptor.
  if (this != &other) {
    Close();
    m_nFd = other.m_nFd;
    m_nError = other.m_nError;
    m_nFlags = other.m_nFlags;
    m_Path = std::move(other.m_Path);
    other.m_nFd = -1;
  }
  return *this;
}

// Must directly follow the failed call, before anything else can change errno. It returns false so
// that callers can record and report in one statement.
bool File_c::Fail() {
  m_nError = errno;
  return false;
}

// Closes the file held so far even if the new one then fails to open. Opening also clears
// m_nError; reads and writes do not, so an earlier error stays visible until the next open.
bool File_c::Open(const std::string& path, uint32_t nFlags) {
  Close();
  m_nError = 0;
  if ((nFlags & (FILEOPEN_Read | FILEOPEN_Write)) == 0) {
    m_nError = EINVAL;
    return false;
  }
  int nFd;
  do {
    // The mode matters only when the file is created, and the process umask is taken off it.
    nFd = ::open(path.c_str(), OpenFlags(nFlags), 0644);
  } while (nFd < 0 && errno == EINTR);
  if (nFd < 0) return Fail();
  struct stat info;
  // Linux lets a folder be opened for reading, so it has to be recognised afterwards. m_nFd is not
  // set yet, which leaves the object closed.
  if (fstat(nFd, &info) == 0 && S_ISDIR(info.st_mode)) {
    ::close(nFd);
    m_nError = EISDIR;
    return false;
  }
  // Offset and length 0 cover the whole file. This only tunes read-ahead, so the result is
  // ignored.
  posix_fadvise(nFd, 0, 0, (nFlags & FILEOPEN_RandomAccess) ? POSIX_FADV_RANDOM : POSIX_FADV_SEQUENTIAL);
  m_nFd = nFd;
  m_nFlags = nFlags;
  m_Path = path;
  return true;
}

// Creates the new file at path that is later renamed over target with ReplaceFile. The target is
// not changed here; it only supplies its permission bits.
bool File_c::CreateReplacement(const std::string& path, const std::string& target, uint32_t nFlags,
                               const std::string& root) {
  Close();
  m_nError = 0;
  Place_s place;
  std::string targetName;
  if (!OpenPlace(path, root, place) || !NameBeside(path, target, root, targetName)) return Fail();
  // The file starts out empty, so the truncate, append and create bits of the caller are dropped,
  // and write access is added whether asked for or not.
  nFlags = (nFlags & (FILEOPEN_Read | FILEOPEN_RandomAccess | FILEOPEN_WriteThrough)) | FILEOPEN_Write;
  // O_EXCL makes creation fail when the name exists in whatever form, even as a link that leads
  // nowhere.
  const int nOpenFlags = (OpenFlags(nFlags) & ~(O_TRUNC | O_APPEND)) | O_CREAT | O_EXCL | O_NOFOLLOW;
  auto create = [&] {
    int nFd;
    do {
      nFd = ::openat(place.m_nFolder, place.m_Name.c_str(), nOpenFlags, 0644);
    } while (nFd < 0 && errno == EINTR);
    return nFd;
  };
  int nFd = create();
  // One retry only. ENOENT from the removal means the old entry has gone in the meantime, which is
  // just as good.
  if (nFd < 0 && errno == EEXIST) {
    // A replacement left by an interrupted run, or a link planted at its name: removed, never
    // followed. Whatever appears again in between makes the exclusive creation fail.
    if (::unlinkat(place.m_nFolder, place.m_Name.c_str(), 0) == 0 || errno == ENOENT) nFd = create();
  }
  if (nFd < 0) return Fail();
  struct stat info;
  // Flag 0 follows links, so a target that is a link supplies the bits of the file it leads to.
  // When there is no regular target, the new file keeps 0644 less the umask.
  if (::fstatat(place.m_nFolder, targetName.c_str(), &info, 0) == 0 && S_ISREG(info.st_mode)) {
    // Only the permission bits: a replaced program stays executable, and nothing gains setuid,
    // setgid or sticky. A file system without modes refuses; the content is still right.
    (void)::fchmod(nFd, info.st_mode & 0777);
  }
  posix_fadvise(nFd, 0, 0, (nFlags & FILEOPEN_RandomAccess) ? POSIX_FADV_RANDOM : POSIX_FADV_SEQUENTIAL);
  m_nFd = nFd;
  m_nFlags = nFlags;
  m_Path = path;
  return true;
}

// Reopens an existing replacement for reading and writing so that it can be continued. It never
// creates one: a missing file fails with ENOENT. The position starts at 0, so the caller has to
// seek to where it wants to go on.
bool File_c::OpenReplacement(const std::string& path, const std::string& root) {
  Close();
  m_nError = 0;
  Place_s place;
  if (!OpenPlace(path, root, place)) return Fail();
  int nFd;
  do {
    nFd = ::openat(place.m_nFolder, place.m_Name.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  } while (nFd < 0 && errno == EINTR);
  if (nFd < 0) return Fail();
  struct stat info;
  // A hard link planted at the name would let a write reach another file; a device or a pipe
  // (opened without blocking) is not a file to continue.
  const bool bStat = ::fstat(nFd, &info) == 0;
  // Tested on the open descriptor, so the file examined is the one written to later. It must be a
  // regular file with a single name that belongs to the effective user; anything else gives EPERM.
  if (!bStat || !S_ISREG(info.st_mode) || info.st_nlink != 1 || info.st_uid != ::geteuid()) {
    const int nError = bStat ? EPERM : errno;
    ::close(nFd);
    m_nError = nError;
    return false;
  }
  (void)::fcntl(nFd, F_SETFL, ::fcntl(nFd, F_GETFL) & ~O_NONBLOCK);
  posix_fadvise(nFd, 0, 0, POSIX_FADV_SEQUENTIAL);
  m_nFd = nFd;
  m_nFlags = FILEOPEN_Read | FILEOPEN_Write;
  m_Path = path;
  return true;
}

// May be called repeatedly, as -1 marks the object closed. m_nError is kept, so an error can still
// be asked for afterwards.
void File_c::Close() {
  if (m_nFd >= 0) {
    ::close(m_nFd);  // the descriptor is released even when close reports an error
    m_nFd = -1;
  }
}

// Moves n bytes with one system call per step (read, write, pread or pwrite), looping over
// short transfers and EINTR. A step that moves nothing ends the loop: end of file when reading,
// EIO when writing.
template <typename Step>
uint64_t File_c::TransferAll(uint64_t n, bool bWriting, Step step) {
  // The return value is the number of bytes moved, even when a later step fails. A caller that
  // gets less than n when reading must look at m_nError to tell an error from the end of the file.
  uint64_t nDone = 0;
  while (nDone < n) {
    // A step asks for at most 1 GiB, below what Linux moves in one call: 2.5 GiB takes at least
    // three steps of 1, 1 and 0.5 GiB. Each step receives the bytes done so far, from which the
    // callers work out buffer address and offset.
    ssize_t nCount = step(nDone, std::min<uint64_t>(n - nDone, 1u << 30));
    if (nCount < 0) {
      if (errno == EINTR) continue;
      Fail();
      break;
    }
    if (nCount == 0) {
      if (bWriting) m_nError = EIO;
      break;
    }
    nDone += static_cast<uint64_t>(nCount);
  }
  return nDone;
}

// Reads from the current position and advances it. Reaching the end of the file early gives a
// short count and sets no error.
uint64_t File_c::Read(void* pBuffer, uint64_t n) {
  auto* pBytes = static_cast<uint8_t*>(pBuffer);
  return TransferAll(n, false, [&](uint64_t nDone, uint64_t nPart) { return ::read(m_nFd, pBytes + nDone, nPart); });
}

uint64_t File_c::Write(const void* pBuffer, uint64_t n) {
  const auto* pBytes = static_cast<const uint8_t*>(pBuffer);
  return TransferAll(n, true, [&](uint64_t nDone, uint64_t nPart) { return ::write(m_nFd, pBytes + nDone, nPart); });
}

// pread takes its own offset and leaves the position used by Read, Write and Seek alone. The
// offset grows with nDone so that a short transfer resumes where it stopped.
uint64_t File_c::ReadAt(void* pBuffer, uint64_t n, uint64_t nOffset) {
  auto* pBytes = static_cast<uint8_t*>(pBuffer);
  return TransferAll(n, false, [&](uint64_t nDone, uint64_t nPart) {
    return ::pread(m_nFd, pBytes + nDone, nPart, static_cast<off_t>(nOffset + nDone));
  });
}

uint64_t File_c::WriteAt(const void* pBuffer, uint64_t n, uint64_t nOffset) {
  const auto* pBytes = static_cast<const uint8_t*>(pBuffer);
  return TransferAll(n, true, [&](uint64_t nDone, uint64_t nPart) {
    return ::pwrite(m_nFd, pBytes + nDone, nPart, static_cast<off_t>(nOffset + nDone));
  });
}

// nOrigin is 0 for the start, 1 for the current position and 2 for the end; other values give
// EINVAL. pNewPosition may be null and is not written on failure.
bool File_c::Seek(int64_t nOffset, int nOrigin, uint64_t* pNewPosition) {
  int nWhence = nOrigin == 0 ? SEEK_SET : nOrigin == 1 ? SEEK_CUR : nOrigin == 2 ? SEEK_END : -1;
  if (nWhence < 0) {
    m_nError = EINVAL;
    return false;
  }
  off_t nResult = ::lseek(m_nFd, static_cast<off_t>(nOffset), nWhence);
  if (nResult < 0) return Fail();
  if (pNewPosition) *pNewPosition = static_cast<uint64_t>(nResult);
  return true;
}

// 0 means either the start of the file or a failure, for instance on a pipe, which has no
// position; m_nError tells them apart.
uint64_t File_c::GetPosition() {
  off_t nResult = ::lseek(m_nFd, 0, SEEK_CUR);
  if (nResult < 0) {
    Fail();
    return 0;
  }
  return static_cast<uint64_t>(nResult);
}

uint64_t File_c::GetSize() {
  struct stat info;
  if (fstat(m_nFd, &info) != 0) {
    Fail();
    return 0;
  }
  return static_cast<uint64_t>(info.st_size);
}

// Growing the file fills the new part with zeros, and the position does not move, even if it now
// lies past the end.
bool File_c::SetSize(uint64_t nSize) {
  int nResult;
  do {
    nResult = ::ftruncate(m_nFd, static_cast<off_t>(nSize));
  } while (nResult != 0 && errno == EINTR);
  return nResult == 0 || Fail();
}

// fdatasync writes the data and whatever is needed to read it back, such as a changed size, but
// may leave out the timestamps.
bool File_c::Sync() {
  if (::fdatasync(m_nFd) == 0) return true;
  // Some file systems (and pipes) cannot sync; that is not a write failure.
  if (errno == EINVAL || errno == EROFS) return true;
  return Fail();
}

void File_c::StartWriteback() {
  // Only a hint: a file system that cannot do it writes back later, at the sync.
  (void)::sync_file_range(m_nFd, 0, 0, SYNC_FILE_RANGE_WRITE);
}

// other has to be a different object, because this one is closed before other is looked at.
bool File_c::Duplicate(const File_c& other) {
  Close();
  m_nError = 0;
  if (other.m_nFd < 0) {
    m_nError = EBADF;
    return false;
  }
  // A fresh open of the same file gives this object a position of its own (a dup() would
  // share one with the other handle).
  std::string procPath = "/proc/self/fd/" + std::to_string(other.m_nFd);
  int nFlags = fcntl(other.m_nFd, F_GETFL);
  if (nFlags < 0) return Fail();
  // Only the access mode, append and synchronous writing are carried over from the other handle.
  int nFd = ::open(procPath.c_str(), (nFlags & (O_ACCMODE | O_APPEND | O_DSYNC)) | O_CLOEXEC);
  // Reopening can fail, for example when the file's permissions no longer allow it. The fallback
  // duplicate works but shares its position with the other handle.
  if (nFd < 0) nFd = ::fcntl(other.m_nFd, F_DUPFD_CLOEXEC, 0);
  if (nFd < 0) return Fail();
  m_nFd = nFd;
  m_nFlags = other.m_nFlags;
  m_Path = other.m_Path;
  // A fresh open starts at 0, so the position is copied over. Files without a position, such as
  // pipes, skip this.
  off_t nPosition = ::lseek(other.m_nFd, 0, SEEK_CUR);
  if (nPosition >= 0) ::lseek(m_nFd, nPosition, SEEK_SET);
  return true;
}

std::string ErrorText(int nError) {
  // The GNU strerror_r may return a fixed text and leave the buffer unused, so its return value is
  // what counts.
  char buffer[256];
  return strerror_r(nError, buffer, sizeof(buffer));
}

// The error of the calling thread's last failed call, for use right after one of the free
// functions fails. Errors of a File_c are kept in the object.
int LastError() { return errno; }

// stat follows links, so a link whose target is missing does not exist for this function;
// IsSymbolicLink looks at the link itself.
bool PathExists(const std::string& path) {
  struct stat info;
  return !path.empty() && ::stat(path.c_str(), &info) == 0;
}

bool IsDirectory(const std::string& path) {
  struct stat info;
  return !path.empty() && ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool IsRegularFile(const std::string& path) {
  struct stat info;
  return !path.empty() && ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool IsSymbolicLink(const std::string& path) {
  struct stat info;
  return !path.empty() && ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

bool GetFileSize(const std::string& path, uint64_t& nSize) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) return false;
  nSize = static_cast<uint64_t>(info.st_size);
  return true;
}

bool CreateFolder(const std::string& path) {
  if (::mkdir(path.c_str(), 0755) == 0) return true;
  // Saved because IsDirectory makes a system call that can overwrite errno. An existing folder
  // counts as success, while a file of that name still reports EEXIST.
  int nError = errno;
  if (nError == EEXIST && IsDirectory(path)) return true;
  errno = nError;
  return false;
}

// Makes the parents first by recursion: for "a/b/c" with only "a" present it creates "a/b", then
// "a/b/c". Folders already made stay when a later one fails.
bool CreateFolders(const std::string& path) {
  if (path.empty()) {
    errno = ENOENT;
    return false;
  }
  if (IsDirectory(path)) return true;
  size_t nEnd = path.size();
  while (nEnd > 1 && path[nEnd - 1] == '/') --nEnd;
  // The search starts at the last character kept, so trailing slashes do not count as a level. A
  // slash at index 0 is the top folder, which needs no creating.
  size_t nSlash = path.rfind('/', nEnd - 1);
  if (nSlash != std::string::npos && nSlash > 0) {
    if (!CreateFolders(path.substr(0, nSlash))) return false;
  }
  return CreateFolder(path.substr(0, nEnd));
}

bool RemoveFolder(const std::string& path) { return ::rmdir(path.c_str()) == 0; }

bool RemoveFile(const std::string& path) { return ::unlink(path.c_str()) == 0; }

// Within one file system the rename swaps the file in one step. Across file systems (EXDEV) it
// becomes a copy followed by a removal; if only the removal fails, the result is false and both
// files exist.
bool RenameReplace(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return true;
  if (errno != EXDEV) return false;
  if (!CopyFile(from, to)) return false;
  return RemoveFile(from);
}

// Both names are resolved in the same opened folder when a root is given. Unlike RenameReplace
// there is no fallback to copying, so without a root both paths must lie on one file system.
bool ReplaceFile(const std::string& from, const std::string& to, bool bSyncFolder, const std::string& root) {
  Place_s place;
  std::string fromName;
  if (!OpenPlace(to, root, place) || !NameBeside(to, from, root, fromName)) return false;
  if (::renameat(place.m_nFolder, fromName.c_str(), place.m_nFolder, place.m_Name.c_str()) != 0) return false;
  if (bSyncFolder) {
    // Best effort, as every folder sync: the rename itself has happened.
    if (root.empty()) {
      (void)SyncFolder(FolderPart(to));
    } else {
      (void)::fsync(place.m_nFolder);
    }
  }
  return true;
}

// Writes to a temporary name beside the target, "x.bin.tmp" for "x.bin", so the target keeps its
// old content until the copy is complete. Nothing is synced to disk here.
bool CopyOverFile(const std::string& from, const std::string& to, const std::string& root) {
  File_c source;
  if (!source.Open(from, FILEOPEN_Read)) {
    errno = source.LastError();
    return false;
  }
  const std::string temp = to + ".tmp";
  File_c target;
  if (!target.CreateReplacement(temp, to, FILEOPEN_Write, root)) {
    errno = target.LastError();
    return false;
  }
  struct stat info;
  // An existing regular target has already passed its permission bits on in CreateReplacement;
  // only a new file takes those of the source.
  if (!IsRegularFile(to) && ::fstat(source.Descriptor(), &info) == 0) {
    (void)::fchmod(target.Descriptor(), info.st_mode & 0777);  // a new file: the source's bits
  }
  std::vector<uint8_t> buffer(1 << 20);
  int nError = 0;
  for (;;) {
    uint64_t nCount = source.Read(buffer.data(), buffer.size());
    // The error is tested before the count, since a read that fails partway still returns the
    // bytes it got.
    if (source.LastError() != 0) {
      nError = source.LastError();
      break;
    }
    if (nCount == 0) break;
    if (target.Write(buffer.data(), nCount) != nCount) {
      nError = target.LastError();
      break;
    }
  }
  target.Close();
  if (nError == 0 && ReplaceFile(temp, to, false, root)) return true;
  // Taken before the temporary file is removed, because that call can change errno.
  if (nError == 0) nError = errno;
  (void)RemoveFileWithin(temp, root);
  errno = nError;
  return false;
}

// Removes a link itself, not what it leads to.
bool RemoveFileWithin(const std::string& path, const std::string& root) {
  Place_s place;
  return OpenPlace(path, root, place) && ::unlinkat(place.m_nFolder, place.m_Name.c_str(), 0) == 0;
}

// The folder must be empty; AT_REMOVEDIR gives unlinkat the behaviour of rmdir.
bool RemoveFolderWithin(const std::string& path, const std::string& root) {
  Place_s place;
  return OpenPlace(path, root, place) && ::unlinkat(place.m_nFolder, place.m_Name.c_str(), AT_REMOVEDIR) == 0;
}

// Neither path nor its folders need to exist. With root "/r" and path "/r/a/b/f" where only "/r/a"
// exists, "/r/a/b" fails with ENOENT, "/r/a" opens, and the walk up from there meets "/r".
bool IsWithinFolder(const std::string& path, const std::string& root) {
  if (root.empty()) return true;
  ScopedDescriptor_c rootFolder(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat rootInfo;
  if (rootFolder.Get() < 0 || ::fstat(rootFolder.Get(), &rootInfo) != 0) return false;
  std::string folder = FolderPart(path);
  std::string resolved;
  if (ResolveCaseInsensitive(folder, resolved, true)) folder = resolved;
  // The nearest folder that exists: the one a new file's missing folders would be made in.
  for (;;) {
    ScopedDescriptor_c opened(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (opened.Get() >= 0) return IsFolderBeneath(opened.Get(), rootInfo);
    // Only a missing folder sends the search one level up. Other failures, such as denied access,
    // answer false, and "." and "/" have no further level to try.
    if (errno != ENOENT || folder == "." || folder == "/") return false;
    folder = FolderPart(folder);
  }
}

bool MakeExecutable(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return false;
  mode_t nMode = info.st_mode & 07777;
  // Grants execution to whoever may read: 0644 becomes 0755 and 0640 becomes 0750.
  nMode |= (nMode & 0444) >> 2;
  // Skips chmod when the bits are already there, so the call also succeeds on a file the user does
  // not own.
  return nMode == (info.st_mode & 07777) || ::chmod(path.c_str(), nMode) == 0;
}

// Writes straight into to, whose old content is gone as soon as it is opened; a failure midway
// leaves what was copied so far. CopyOverFile keeps the old file instead.
bool CopyFile(const std::string& from, const std::string& to) {
  File_c source;
  if (!source.Open(from, FILEOPEN_Read)) {
    errno = source.LastError();
    return false;
  }
  struct stat info;
  mode_t nMode = (fstat(source.Descriptor(), &info) == 0) ? (info.st_mode & 07777) : 0644;
  File_c target;
  if (!target.Open(to, FILEOPEN_Write | FILEOPEN_Truncate)) {
    errno = target.LastError();
    return false;
  }
  std::vector<uint8_t> buffer(65536);
  for (;;) {
    uint64_t nCount = source.Read(buffer.data(), buffer.size());
    if (source.LastError() != 0) {
      errno = source.LastError();
      return false;
    }
    if (nCount == 0) break;
    if (target.Write(buffer.data(), nCount) != nCount) {
      errno = target.LastError();
      return false;
    }
  }
  // Set after the last write, because writing can clear the setuid and setgid bits.
  fchmod(target.Descriptor(), nMode);
  if (!target.Sync()) {
    errno = target.LastError();
    return false;
  }
  return true;
}

// Makes new, renamed or removed entries of a folder durable, which syncing the files themselves
// does not promise. A file system that cannot sync folders counts as success.
bool SyncFolder(const std::string& path) {
  int nFd = ::open(path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (nFd < 0) return false;
  int nResult = ::fsync(nFd);
  int nError = errno;
  ::close(nFd);
  if (nResult != 0 && (nError == EINVAL || nError == EROFS)) return true;
  errno = nError;
  return nResult == 0;
}

uint64_t GetFileWriteTime(const std::string& path) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) return 0;
  return ToFileTime(info.st_mtim);
}

// The reverse of ToFileTime: 116444736010000005 splits into 11644473601 seconds, 1 after 1970, and
// a remainder of 5, which is 500 ns. Times before 1970 are refused with EINVAL.
bool SetFileWriteTime(const std::string& path, uint64_t nFileTime) {
  uint64_t nSeconds = nFileTime / kFileTimeUnitsPerSecond;
  if (nSeconds < kFileTimeEpochOffset) {
    errno = EINVAL;
    return false;
  }
  struct timespec times[2];
  times[0].tv_sec = 0;
  // Leaves the access time as it is.
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(nSeconds - kFileTimeEpochOffset);
  times[1].tv_nsec = static_cast<long>((nFileTime % kFileTimeUnitsPerSecond) * 100);
  return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

// Writing past the process's file size limit raises this signal, which ends the program by
// default. Ignored, the write fails with EFBIG and is reported like other errors. The setting
// holds for the whole process.
void IgnoreFileSizeSignal() { (void)::signal(SIGXFSZ, SIG_IGN); }

// The path need not exist yet: missing parts are cut off until a folder answers, so "a/b" tries
// "a" and then ".". 0 means that even the last resort failed.
uint64_t GetFreeDiskSpace(const std::string& path) {
  std::string probe = path.empty() ? "." : path;
  struct statvfs info;
  while (::statvfs(probe.c_str(), &info) != 0) {
    size_t nSlash = probe.find_last_of('/');
    if (nSlash == std::string::npos) {
      probe = ".";
    } else if (nSlash == 0) {
      probe = "/";
    } else {
      probe.resize(nSlash);
    }
    if (::statvfs(probe.c_str(), &info) == 0) break;
    if (probe == "." || probe == "/") return 0;
  }
  // f_bavail counts the blocks open to ordinary users, without those reserved for root, in units
  // of f_frsize: 1000 blocks of 4096 bytes give 4096000.
  return static_cast<uint64_t>(info.f_bavail) * static_cast<uint64_t>(info.f_frsize);
}

// Ignores case and treats a backslash as an ordinary character, so "*.TXT" matches "a.txt". The
// copies supply the terminating zero that fnmatch needs and a string_view may lack.
bool MatchPattern(std::string_view pattern, std::string_view name) {
  std::string patternText(pattern);
  std::string nameText(name);
  return ::fnmatch(patternText.c_str(), nameText.c_str(), FNM_CASEFOLD | FNM_NOESCAPE) == 0;
}

// Appends to entries without clearing it, in the order the file system delivers. An empty folder
// name means the current folder; an empty pattern or "*" takes every name but "." and "..".
bool ListFolder(const std::string& folder, std::string_view pattern, std::vector<FolderEntry_s>& entries) {
  DIR* pFolder = ::opendir(folder.empty() ? "." : folder.c_str());
  if (pFolder == nullptr) return false;
  while (struct dirent* pEntry = ::readdir(pFolder)) {
    std::string_view name(pEntry->d_name);
    if (name == "." || name == "..") continue;
    if (!pattern.empty() && pattern != "*" && !MatchPattern(pattern, name)) continue;
    FolderEntry_s entry;
    entry.m_Name = std::string(name);
    struct stat info;
    // Follows links, so a link to a folder is listed as a folder and a link to a file has that
    // file's size and time.
    if (::fstatat(::dirfd(pFolder), pEntry->d_name, &info, 0) == 0) {
      entry.m_bIsFolder = S_ISDIR(info.st_mode);
      entry.m_nSize = entry.m_bIsFolder ? 0 : static_cast<uint64_t>(info.st_size);
      entry.m_nWriteTime = ToFileTime(info.st_mtim);
    } else {
      // Reached, for example, by a link that leads nowhere; the entry is still listed, but its
      // size and time are not filled in.
      entry.m_bIsFolder = pEntry->d_type == DT_DIR;
    }
    entries.push_back(std::move(entry));
  }
  ::closedir(pFolder);
  return true;
}

// Reads names only and asks nothing about the entries, which spares a system call for each. Names
// are appended, unsorted.
bool ListFolderNames(const std::string& folder, std::vector<std::string>& names) {
  DIR* pFolder = ::opendir(folder.empty() ? "." : folder.c_str());
  if (pFolder == nullptr) return false;
  while (struct dirent* pEntry = ::readdir(pFolder)) {
    std::string_view name(pEntry->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(pFolder);
  return true;
}

namespace {

// Folds only A to Z; other bytes, such as those of accented letters in UTF-8, must match exactly.
bool EqualsNoCaseAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Finds the entry of folder named like component, exact name first.
bool FindComponent(const std::string& folder, std::string_view component, std::string& found) {
  // An empty folder stands for the current one and must not get a slash, which would turn the name
  // into one in the top folder.
  std::string exact = folder.empty()         ? std::string(component)
                      : folder.back() == '/' ? folder + std::string(component)
                                             : folder + "/" + std::string(component);
  struct stat info;
  // lstat accepts a link even if its target is missing, since the name itself is there.
  if (::lstat(exact.c_str(), &info) == 0) {
    found = std::string(component);
    return true;
  }
  DIR* pFolder = ::opendir(folder.empty() ? "." : folder.c_str());
  if (pFolder == nullptr) return false;
  bool bFound = false;
  while (struct dirent* pEntry = ::readdir(pFolder)) {
    // When several names differ only in case, the first one the file system delivers wins.
    if (EqualsNoCaseAscii(pEntry->d_name, component)) {
      found = pEntry->d_name;
      bFound = true;
      break;
    }
  }
  ::closedir(pFolder);
  return bFound;
}

}  // namespace

// Finds the real spelling of a path: "Data/Maps/x.bin" becomes "data/maps/x.bin" if that is what
// exists. With bForCreate, parts that are missing keep the spelling given; without it a missing
// part returns false and out is not written.
bool ResolveCaseInsensitive(const std::string& path, std::string& out, bool bForCreate) {
  if (path.empty()) return false;
  // A path that exists as spelled is returned unchanged, which avoids reading folders in the usual
  // case.
  if (PathExists(path)) {
    out = path;
    return true;
  }
  // Walk the components; the folder built so far always exists.
  std::string result = path[0] == '/' ? "/" : "";
  size_t nPosition = 0;
  bool bMissing = false;  // once a component is missing, the rest cannot exist either
  while (nPosition < path.size()) {
    size_t nSlash = path.find('/', nPosition);
    if (nSlash == std::string::npos) nSlash = path.size();
    std::string_view component(path.data() + nPosition, nSlash - nPosition);
    nPosition = nSlash + 1;
    // Skips the empty parts that leading, doubled and trailing slashes produce, so "a//b/" comes
    // out as "a/b" when it has to be walked.
    if (component.empty()) continue;
    std::string found;
    if (bMissing || component == "." || component == "..") {
      found = std::string(component);
    } else if (!FindComponent(result, component, found)) {
      if (!bForCreate) return false;
      bMissing = true;
      found = std::string(component);
    }
    if (!result.empty() && result.back() != '/') result += '/';
    result += found;
  }
  out = result;
  return true;
}

}  // namespace Platform_n
