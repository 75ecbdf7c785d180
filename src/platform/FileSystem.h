// The file operations a safe save makes, behind one interface, so that a test can put a file
// system that fails them in place of the real one (the way LevelDB tests through its Env).
//
// FileSystem_i: create the replacement of a file, write it, sync it, rename it over the file,
// and the free space of the volume. The real implementation (RealFileSystem) delegates to File_c
// and the functions of platform/File.h, one virtual call per operation and nothing else. The
// objects hold no handle of their own: the File_c given to a call stays the caller's.
//
// The process default (CurrentFileSystem) is the one every safe save uses unless it is given
// another: IOFile's safe save, the files the download manager writes, the resource index of the
// local store (SafeReplace.h). It is a global accessor because the safe saves sit deep in
// code that is built without an options object (IOFile is made on the stack in many places);
// only tests replace it, with ScopedFileSystem_c.
//
// Threads: the real file system may be used by any thread. An installed one must allow every
// thread that writes files during its scope (the fault-injecting one locks). ScopedFileSystem_c
// may be made and destroyed only by tests, before the threads that write files start or while
// they are idle; reading the default is safe from any thread at any time.
#pragma once

#include <cstdint>
#include <string>

#include "platform/File.h"

namespace Platform_n {

class FileSystem_i {
 public:
  virtual ~FileSystem_i() = default;

  // File_c::CreateReplacement: file is (re)opened on a new, empty path beside target, confined
  // to root. On failure nothing is left at path (whatever stood there may be gone), file is
  // closed and file.LastError() holds the errno.
  [[nodiscard]] virtual bool CreateReplacement(File_c& file, const std::string& path, const std::string& target,
                                               uint32_t nFlags, const std::string& root) = 0;
  // File_c::Write / File_c::WriteAt: the count written. A count below n is a failure with
  // file.LastError() set; the bytes before it may be in the file, none after it.
  virtual uint64_t Write(File_c& file, const void* pBuffer, uint64_t n) = 0;
  virtual uint64_t WriteAt(File_c& file, const void* pBuffer, uint64_t n, uint64_t nOffset) = 0;
  // File_c::Sync (fdatasync). On failure file.LastError() holds the errno; the data written
  // may or may not be durable, so the file must not replace anything.
  [[nodiscard]] virtual bool Sync(File_c& file) = 0;
  // Platform_n::ReplaceFile: renames the closed file from over to inside root, the folder synced
  // after when bSyncFolder. On failure errno is set, to is as it was and from stays for the
  // caller.
  [[nodiscard]] virtual bool ReplaceFile(const std::string& from, const std::string& to, bool bSyncFolder,
                                         const std::string& root) = 0;
  // Platform_n::GetFreeDiskSpace: bytes free for the caller on the volume of path; 0 when unknown.
  virtual uint64_t GetFreeDiskSpace(const std::string& path) = 0;
};

// The real file system: today's POSIX calls. Always the same object.
FileSystem_i& RealFileSystem();
// The file system in use: the real one unless a ScopedFileSystem_c is alive.
FileSystem_i& CurrentFileSystem();

// Installs a file system as the process default for its lifetime and puts back the one before
// (tests only; see the threads above). Scopes nest; they must end in reverse order.
class ScopedFileSystem_c {
 public:
  explicit ScopedFileSystem_c(FileSystem_i& fileSystem);
  ~ScopedFileSystem_c();
  ScopedFileSystem_c(const ScopedFileSystem_c&) = delete;
  ScopedFileSystem_c& operator=(const ScopedFileSystem_c&) = delete;

 private:
  FileSystem_i* m_pPrevious;
};

}  // namespace Platform_n
