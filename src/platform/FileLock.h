// An exclusive lock file: the stand-in for a file opened with share mode 0 and
// FILE_FLAG_DELETE_ON_CLOSE (the update manager's single-instance lock "Lock2.txt").
//
// The file is opened close-on-exec (so programs we start never inherit the lock) and locked with
// flock; the system drops the lock when the process dies, so a crashed holder never blocks the
// next start. Release removes the file while it still holds the lock and then closes it. A try
// that locks a file another holder removed meanwhile (an inode that no longer has the name)
// counts as failed, so two processes can never both believe they hold the lock.
//
// One thread uses an object at a time.
#pragma once

#include <string>

namespace Platform_n {

class ExclusiveFileLock_c {
 public:
  ExclusiveFileLock_c() = default;
  // Releases the lock (removing the file) when it is held.
  ~ExclusiveFileLock_c();
  ExclusiveFileLock_c(const ExclusiveFileLock_c&) = delete;
  ExclusiveFileLock_c& operator=(const ExclusiveFileLock_c&) = delete;

  // One try: opens (creating) path and takes the lock without waiting. False when another
  // process holds it (LastError EWOULDBLOCK) or the file cannot be opened (its errno). True at
  // once when this object holds the lock already.
  [[nodiscard]] bool TryAcquire(const std::string& path);
  // Removes the file and drops the lock. Nothing when it is not held.
  void Release();
  bool IsHeld() const { return m_nFd >= 0; }
  int LastError() const { return m_nError; }

 private:
  int m_nFd { -1 };
  int m_nError { 0 };
  std::string m_Path;
};

}  // namespace Platform_n
