#include "platform/FileLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace Platform_n {

ExclusiveFileLock_c::~ExclusiveFileLock_c() { Release(); }

bool ExclusiveFileLock_c::TryAcquire(const std::string& path) {
  if (m_nFd >= 0) return true;
  int nFd;
  do {
    nFd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  } while (nFd < 0 && errno == EINTR);
  if (nFd < 0) {
    m_nError = errno;
    return false;
  }
  int nResult;
  do {
    nResult = ::flock(nFd, LOCK_EX | LOCK_NB);
  } while (nResult != 0 && errno == EINTR);
  if (nResult != 0) {
    m_nError = errno;
    ::close(nFd);
    return false;
  }
  // The holder before us may have removed the name between our open and our lock: then we
  // hold a lock on an orphaned inode that nobody else will look at, and the next process would
  // create and lock a new file. Only a lock on the file that still has the name counts.
  struct stat opened {};
  struct stat named {};
  if (::fstat(nFd, &opened) != 0 || ::stat(path.c_str(), &named) != 0 || opened.st_ino != named.st_ino ||
      opened.st_dev != named.st_dev) {
    m_nError = EWOULDBLOCK;
    ::close(nFd);
    return false;
  }
  m_nFd = nFd;
  m_nError = 0;
  m_Path = path;
  return true;
}

void ExclusiveFileLock_c::Release() {
  if (m_nFd < 0) return;
  // Removed while still locked: a process that opens the name now gets a new file, and one that
  // opened the old file fails the inode check above.
  ::unlink(m_Path.c_str());
  ::close(m_nFd);
  m_nFd = -1;
  m_Path.clear();
}

}  // namespace Platform_n
