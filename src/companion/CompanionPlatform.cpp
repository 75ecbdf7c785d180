#include "companion/CompanionPlatform.h"

#include "companion/CompanionLog.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <fcntl.h>
#include <locale.h>
#include <poll.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>
#include <wctype.h>

// ThreadSanitizer's runtime does not intercept pthread_mutex_clocklock (only the other lock
// calls), so the named mutex announces its lock attempts itself; otherwise every unlock would be
// reported as the unlock of an unlocked mutex.
#if defined(__SANITIZE_THREAD__)
#define COMPANION_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define COMPANION_TSAN 1
#endif
#endif
#ifdef COMPANION_TSAN
#include <sanitizer/tsan_interface.h>
#endif

namespace CompanionPlatform_n {

namespace {

// glibc keeps the POSIX shared-memory objects as files of this tmpfs folder; new objects are
// published there with link(), which fails atomically when the name is already taken.
constexpr const char* kSharedMemoryFolder = "/dev/shm";
// Room that the private name of a new object adds to its real name: ".new-<pid>-<counter>".
constexpr size_t kPrivateSuffixRoom = 32;

constexpr uint32_t kMutexMagic = 0x584d4950;  // "PIMX"
constexpr uint32_t kMutexLayoutVersion = 1;

// The contents of a named mutex object. Both the magic and the version are written before the
// object is published under its name.
struct MutexBlock_s {
  std::atomic<uint32_t> m_nMagic;
  uint32_t m_nVersion;
  pthread_mutex_t m_Mutex;
};

std::string ErrorText(int nError) {
  char buffer[256];
  // GNU strerror_r: returns the text, which may or may not be in `buffer`.
  return strerror_r(nError, buffer, sizeof(buffer));
}

bool WriteAll(int nDescriptor, const char* pData, size_t nCount) {
  while (nCount > 0) {
    ssize_t nWritten = write(nDescriptor, pData, nCount);
    if (nWritten < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    pData += nWritten;
    nCount -= static_cast<size_t>(nWritten);
  }
  return true;
}

}  // namespace

// ---- Folders, files and the environment ----

bool GetCurrentFolder(std::string& path) {
  char buffer[PATH_MAX + 1];
  if (getcwd(buffer, sizeof(buffer)) == nullptr) {
    path.clear();
    return false;
  }
  path = buffer;
  return true;
}

bool GetExecutableFolder(std::string& path) {
  char buffer[PATH_MAX + 1];
  ssize_t nLength = readlink("/proc/self/exe", buffer, PATH_MAX);
  if (nLength <= 0) {
    path.clear();
    return false;
  }
  std::string program(buffer, static_cast<size_t>(nLength));
  size_t nSlash = program.rfind('/');
  if (nSlash == std::string::npos) {
    path.clear();
    return false;
  }
  path = nSlash == 0 ? "/" : program.substr(0, nSlash);
  return true;
}

bool GetEnvironmentValue(const char* pzName, std::string& value) {
  const char* pzValue = getenv(pzName);
  if (pzValue == nullptr || *pzValue == '\0') {
    value.clear();
    return false;
  }
  value = pzValue;
  return true;
}

std::string GetTempFolder() {
  std::string folder;
  if (!GetEnvironmentValue("TMPDIR", folder) || folder[0] != '/') folder = "/tmp";
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder;
}

bool FileExists(const std::string& path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0;
}

bool ReadWholeFile(const std::string& path, size_t maxBytes, std::string& bytes) {
  bytes.clear();
  // Non-blocking, so that a FIFO planted under the name cannot stall the open; it has no effect
  // on reading a regular file.
  int nDescriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (nDescriptor < 0) return false;
  struct stat status;
  if (fstat(nDescriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
    close(nDescriptor);
    return false;
  }
  bool bOk = true;
  char buffer[16384];
  for (;;) {
    ssize_t nRead = read(nDescriptor, buffer, sizeof(buffer));
    if (nRead < 0) {
      if (errno == EINTR) continue;
      bOk = false;
      break;
    }
    if (nRead == 0) break;
    if (bytes.size() + static_cast<size_t>(nRead) > maxBytes) {
      bOk = false;
      break;
    }
    bytes.append(buffer, static_cast<size_t>(nRead));
  }
  close(nDescriptor);
  if (!bOk) bytes.clear();
  return bOk;
}

bool CopyFileReplacing(const std::string& source, const std::string& target) {
  int nInput = open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (nInput < 0) {
    CompanionPrint("Platform", "copy: cannot open %s: %s", source.c_str(), ErrorText(errno).c_str());
    return false;
  }
  struct stat status;
  if (fstat(nInput, &status) != 0 || !S_ISREG(status.st_mode)) {
    CompanionPrint("Platform", "copy: %s is not a regular file", source.c_str());
    close(nInput);
    return false;
  }
  std::vector<char> temporaryName(target.begin(), target.end());
  const char kSuffix[] = ".XXXXXX";
  temporaryName.insert(temporaryName.end(), kSuffix, kSuffix + sizeof(kSuffix));  // with the NUL
  // mkostemp creates the file exclusively with mode 0600, so a link planted under that name
  // cannot redirect the write.
  int nOutput = mkostemp(temporaryName.data(), O_CLOEXEC);
  if (nOutput < 0) {
    CompanionPrint("Platform", "copy: cannot create a temporary file beside %s: %s", target.c_str(),
                   ErrorText(errno).c_str());
    close(nInput);
    return false;
  }
  const char* pzStage = nullptr;
  int nError = 0;
  char buffer[65536];
  for (;;) {
    ssize_t nRead = read(nInput, buffer, sizeof(buffer));
    if (nRead < 0) {
      if (errno == EINTR) continue;
      pzStage = "read";
      nError = errno;
      break;
    }
    if (nRead == 0) break;
    if (!WriteAll(nOutput, buffer, static_cast<size_t>(nRead))) {
      pzStage = "write";
      nError = errno;
      break;
    }
  }
  close(nInput);
  if (pzStage == nullptr && fchmod(nOutput, status.st_mode & 0755) != 0) {
    pzStage = "chmod";
    nError = errno;
  }
  if (pzStage == nullptr && fsync(nOutput) != 0) {
    pzStage = "fsync";
    nError = errno;
  }
  if (close(nOutput) != 0 && pzStage == nullptr) {
    pzStage = "close";
    nError = errno;
  }
  if (pzStage == nullptr && rename(temporaryName.data(), target.c_str()) != 0) {
    pzStage = "rename";
    nError = errno;
  }
  if (pzStage != nullptr) {
    unlink(temporaryName.data());
    CompanionPrint("Platform", "copy of %s to %s failed at %s: %s", source.c_str(), target.c_str(), pzStage,
                   ErrorText(nError).c_str());
    return false;
  }
  return true;
}

// ---- Time ----

int64_t CalendarTimeSeconds() { return static_cast<int64_t>(time(nullptr)); }

uint64_t MonotonicMilliseconds() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

void SleepMilliseconds(uint32_t nMilliseconds) {
  struct timespec wait;
  wait.tv_sec = nMilliseconds / 1000;
  wait.tv_nsec = static_cast<long>(nMilliseconds % 1000) * 1000000L;
  while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
  }
}

// ---- Processes ----

int32_t CurrentProcessId() { return static_cast<int32_t>(getpid()); }

ProcessWatch_c::~ProcessWatch_c() { Close(); }

bool ProcessWatch_c::Open(int32_t nProcessId) {
  Close();
  if (nProcessId <= 0) return false;
  // Through syscall(): the C library's header of this call lacks C linkage for C++ callers.
  int nDescriptor = static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(nProcessId), 0u));
  if (nDescriptor < 0) {
    CompanionPrint("Platform", "cannot watch process %d: %s", nProcessId, ErrorText(errno).c_str());
    return false;
  }
  m_nDescriptor = nDescriptor;
  return true;
}

bool ProcessWatch_c::WaitForEnd(uint32_t nMilliseconds) {
  if (m_nDescriptor < 0) return true;
  struct pollfd entry = { m_nDescriptor, POLLIN, 0 };
  int nResult = poll(&entry, 1, static_cast<int>(nMilliseconds));
  if (nResult > 0) return true;
  if (nResult == 0) return false;
  if (errno == EINTR) return false;
  CompanionPrint("Platform", "watching the process failed: %s", ErrorText(errno).c_str());
  return true;
}

void ProcessWatch_c::Close() {
  if (m_nDescriptor >= 0) close(m_nDescriptor);
  m_nDescriptor = -1;
}

// ---- Shared memory ----

std::string SharedObjectName(const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos) return {};
  std::string objectName = "/" + name + "-uid" + std::to_string(geteuid());
  // The private names of new objects add a suffix of their own; both must fit one file name.
  if (objectName.size() - 1 + kPrivateSuffixRoom > NAME_MAX) return {};
  return objectName;
}

namespace {

// Checks an opened object: a regular file of this (effective) user that grants nothing to group
// or others. Another user may have created the name first (our name carries our user id, but
// anyone may create files in the shared-memory folder); attaching to such an object would let
// that user read and change the exchange. False (one log line) otherwise.
bool CheckOwnPrivateObject(int nDescriptor, const std::string& objectName, struct stat& status) {
  if (fstat(nDescriptor, &status) != 0) {
    CompanionPrint("Platform", "fstat %s: %s", objectName.c_str(), ErrorText(errno).c_str());
    return false;
  }
  const uid_t nOwnUser = geteuid();
  if (!S_ISREG(status.st_mode)) {
    CompanionPrint("Platform", "refusing shared object %s: not a shared-memory object", objectName.c_str());
    return false;
  }
  if (status.st_uid != nOwnUser) {
    CompanionPrint("Platform", "refusing shared object %s: it belongs to user %u, not to user %u", objectName.c_str(),
                   static_cast<unsigned>(status.st_uid), static_cast<unsigned>(nOwnUser));
    return false;
  }
  if ((status.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    CompanionPrint("Platform", "refusing shared object %s: mode %04o gives other users access", objectName.c_str(),
                   static_cast<unsigned>(status.st_mode & 07777));
    return false;
  }
  return true;
}

// Opens an existing object for reading and writing and checks that it is this user's alone.
// The descriptor, with `status` filled; -1 otherwise. A missing object sets `bMissing` and logs
// nothing; every other failure logs one line.
int OpenExistingObject(const std::string& objectName, struct stat& status, bool& bMissing) {
  bMissing = false;
  int nDescriptor = shm_open(objectName.c_str(), O_RDWR | O_CLOEXEC, 0);
  if (nDescriptor < 0) {
    if (errno == ENOENT) {
      bMissing = true;
    } else {
      CompanionPrint("Platform", "shm_open %s: %s", objectName.c_str(), ErrorText(errno).c_str());
    }
    return -1;
  }
  if (!CheckOwnPrivateObject(nDescriptor, objectName, status)) {
    close(nDescriptor);
    return -1;
  }
  return nDescriptor;
}

// Creates a new object of `nSize` bytes under a private name beside `objectName`: exclusively,
// so nothing planted under that name is reused, and with mode 0600 whatever the umask. The
// descriptor, with `privateName` set; -1 (one log line, nothing left behind) otherwise.
int CreatePrivateObject(const std::string& objectName, size_t nSize, std::string& privateName) {
  static std::atomic<uint32_t> s_nPrivateCounter { 0 };
  int nDescriptor = -1;
  // A private name already taken (another user may guess it) is skipped for the next one.
  for (int nAttempt = 0; nAttempt < 8 && nDescriptor < 0; ++nAttempt) {
    privateName =
        objectName + ".new-" + std::to_string(getpid()) + "-" + std::to_string(s_nPrivateCounter.fetch_add(1));
    nDescriptor = shm_open(privateName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (nDescriptor < 0 && errno != EEXIST) break;
  }
  if (nDescriptor < 0) {
    CompanionPrint("Platform", "shm_open %s: %s", privateName.c_str(), ErrorText(errno).c_str());
    return -1;
  }
  const char* pzStage = nullptr;
  int nError = 0;
  struct stat status;
  // The umask may have taken bits away from 0600; the owner needs both read and write.
  if (fchmod(nDescriptor, S_IRUSR | S_IWUSR) != 0) {
    pzStage = "fchmod";
    nError = errno;
  } else if (ftruncate(nDescriptor, static_cast<off_t>(nSize)) != 0) {
    pzStage = "ftruncate";
    nError = errno;
  }
  if (pzStage != nullptr) {
    CompanionPrint("Platform", "creating %s failed at %s: %s", objectName.c_str(), pzStage, ErrorText(nError).c_str());
  }
  if (pzStage != nullptr || !CheckOwnPrivateObject(nDescriptor, privateName, status)) {
    shm_unlink(privateName.c_str());
    close(nDescriptor);
    return -1;
  }
  return nDescriptor;
}

// Publishes a finished private object under its real name in one step: link() fails when the
// name is already taken, so an existing object is never replaced. The private name is removed
// either way. 0, or the errno of the link (EEXIST: another process published first).
int PublishObject(const std::string& privateName, const std::string& objectName) {
  std::string from = std::string(kSharedMemoryFolder) + privateName;
  std::string to = std::string(kSharedMemoryFolder) + objectName;
  int nError = link(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  shm_unlink(privateName.c_str());
  return nError;
}

// Maps the first `nSize` bytes of an object for reading and writing. nullptr (one log line)
// on failure.
uint8_t* MapObject(int nDescriptor, size_t nSize, const std::string& objectName) {
  void* pData = mmap(nullptr, nSize, PROT_READ | PROT_WRITE, MAP_SHARED, nDescriptor, 0);
  if (pData == MAP_FAILED) {
    CompanionPrint("Platform", "mmap %s: %s", objectName.c_str(), ErrorText(errno).c_str());
    return nullptr;
  }
  return static_cast<uint8_t*>(pData);
}

}  // namespace

SharedMapping_c::~SharedMapping_c() { Close(); }

bool SharedMapping_c::Open(const std::string& name, size_t nSize) {
  Close();
  std::string objectName = SharedObjectName(name);
  if (objectName.empty()) {
    CompanionPrint("Platform", "unusable shared memory name \"%s\"", name.c_str());
    return false;
  }
  // Another process may remove the object between our failed open and our publication; a few
  // rounds settle that.
  for (int nAttempt = 0; nAttempt < 8; ++nAttempt) {
    struct stat status;
    bool bMissing = false;
    int nDescriptor = OpenExistingObject(objectName, status, bMissing);
    if (nDescriptor >= 0) {
      // An object made for a smaller size is grown. Several processes may grow it at once: each
      // sets the same size, which keeps the bytes already there, so growing never loses what
      // another one wrote.
      if (static_cast<uint64_t>(status.st_size) < nSize && ftruncate(nDescriptor, static_cast<off_t>(nSize)) != 0) {
        CompanionPrint("Platform", "ftruncate %s: %s", objectName.c_str(), ErrorText(errno).c_str());
        close(nDescriptor);
        return false;
      }
      m_pData = MapObject(nDescriptor, nSize, objectName);
      close(nDescriptor);
      if (m_pData == nullptr) return false;
      m_nSize = nSize;
      return true;
    }
    if (!bMissing) return false;

    // Missing: a new object appears under the name only once it has its size and its mode.
    std::string privateName;
    int nNew = CreatePrivateObject(objectName, nSize, privateName);
    if (nNew < 0) return false;
    int nError = PublishObject(privateName, objectName);
    if (nError == 0) {
      m_pData = MapObject(nNew, nSize, objectName);
      close(nNew);
      if (m_pData == nullptr) return false;
      m_nSize = nSize;
      return true;
    }
    close(nNew);
    if (nError != EEXIST) {
      CompanionPrint("Platform", "creating %s failed at link: %s", objectName.c_str(), ErrorText(nError).c_str());
      return false;
    }
    // Another process published its object first: open that one.
  }
  CompanionPrint("Platform", "shared memory %s keeps appearing and vanishing; giving up", objectName.c_str());
  return false;
}

void SharedMapping_c::Close() {
  if (m_pData != nullptr) munmap(m_pData, m_nSize);
  m_pData = nullptr;
  m_nSize = 0;
}

bool RemoveSharedObject(const std::string& name) {
  std::string objectName = SharedObjectName(name);
  return !objectName.empty() && shm_unlink(objectName.c_str()) == 0;
}

// ---- Named mutex ----

namespace {

// Maps an existing mutex object and checks that it is one. nullptr (one log line) otherwise.
void* MapExistingMutex(int nDescriptor, const struct stat& status, const std::string& objectName) {
  if (static_cast<uint64_t>(status.st_size) < sizeof(MutexBlock_s)) {
    CompanionPrint("Platform", "%s is not a mutex object (size)", objectName.c_str());
    return nullptr;
  }
  void* pBlock = MapObject(nDescriptor, sizeof(MutexBlock_s), objectName);
  if (pBlock == nullptr) return nullptr;
  auto* pMutexBlock = static_cast<MutexBlock_s*>(pBlock);
  if (pMutexBlock->m_nMagic.load(std::memory_order_acquire) != kMutexMagic ||
      pMutexBlock->m_nVersion != kMutexLayoutVersion) {
    CompanionPrint("Platform", "%s is not a mutex object (magic)", objectName.c_str());
    munmap(pBlock, sizeof(MutexBlock_s));
    return nullptr;
  }
  return pBlock;
}

bool InitialiseMutexBlock(MutexBlock_s* pBlock) {
  pthread_mutexattr_t attributes;
  if (pthread_mutexattr_init(&attributes) != 0) return false;
  bool bOk = pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED) == 0 &&
             pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST) == 0 &&
             pthread_mutex_init(&pBlock->m_Mutex, &attributes) == 0;
  pthread_mutexattr_destroy(&attributes);
  if (!bOk) return false;
  pBlock->m_nVersion = kMutexLayoutVersion;
  pBlock->m_nMagic.store(kMutexMagic, std::memory_order_release);
  return true;
}

}  // namespace

NamedMutex_c::~NamedMutex_c() { Close(); }

bool NamedMutex_c::Open(const std::string& name) {
  Close();
  std::string objectName = SharedObjectName(name);
  if (objectName.empty()) {
    CompanionPrint("Platform", "unusable mutex name \"%s\"", name.c_str());
    return false;
  }
  // Another process may remove the object between our failed open and our publication; a few
  // rounds settle that.
  for (int nAttempt = 0; nAttempt < 8; ++nAttempt) {
    struct stat status;
    bool bMissing = false;
    int nDescriptor = OpenExistingObject(objectName, status, bMissing);
    if (nDescriptor >= 0) {
      void* pBlock = MapExistingMutex(nDescriptor, status, objectName);
      close(nDescriptor);
      m_pBlock = pBlock;
      return pBlock != nullptr;
    }
    if (!bMissing) return false;

    // Missing: set one up under a private name, then publish it under the real name.
    std::string privateName;
    int nNew = CreatePrivateObject(objectName, sizeof(MutexBlock_s), privateName);
    if (nNew < 0) return false;
    const char* pzStage = nullptr;
    int nError = 0;
    void* pBlock = MapObject(nNew, sizeof(MutexBlock_s), privateName);
    if (pBlock == nullptr) {
      shm_unlink(privateName.c_str());
      close(nNew);
      return false;
    }
    if (!InitialiseMutexBlock(static_cast<MutexBlock_s*>(pBlock))) {
      pzStage = "pthread_mutex_init";
      nError = EINVAL;
      shm_unlink(privateName.c_str());
    } else {
      nError = PublishObject(privateName, objectName);
      if (nError != 0) pzStage = "link";
    }
    close(nNew);
    if (pzStage == nullptr) {
      m_pBlock = pBlock;
      return true;
    }
    munmap(pBlock, sizeof(MutexBlock_s));
    if (nError != EEXIST) {
      CompanionPrint("Platform", "creating mutex %s failed at %s: %s", objectName.c_str(), pzStage,
                     ErrorText(nError).c_str());
      return false;
    }
    // Another process published its mutex first: open that one.
  }
  CompanionPrint("Platform", "mutex %s keeps appearing and vanishing; giving up", objectName.c_str());
  return false;
}

void NamedMutex_c::Close() {
  if (m_pBlock != nullptr) munmap(m_pBlock, sizeof(MutexBlock_s));
  m_pBlock = nullptr;
}

LockResult_e NamedMutex_c::Lock(uint32_t nMilliseconds) {
  if (m_pBlock == nullptr) return LockResult_e::Failed;
  auto* pBlock = static_cast<MutexBlock_s*>(m_pBlock);
  struct timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += nMilliseconds / 1000;
  deadline.tv_nsec += static_cast<long>(nMilliseconds % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
#ifdef COMPANION_TSAN
  __tsan_mutex_pre_lock(&pBlock->m_Mutex, __tsan_mutex_try_lock);
#endif
  int nResult = pthread_mutex_clocklock(&pBlock->m_Mutex, CLOCK_MONOTONIC, &deadline);
#ifdef COMPANION_TSAN
  const bool bLocked = nResult == 0 || nResult == EOWNERDEAD;
  __tsan_mutex_post_lock(&pBlock->m_Mutex, __tsan_mutex_try_lock | (bLocked ? 0u : __tsan_mutex_try_lock_failed), 0);
#endif
  switch (nResult) {
    case 0: return LockResult_e::Locked;
    case EOWNERDEAD:
      // The holder ended while holding the lock; we own it now. Marking it consistent keeps it
      // usable for everyone after us.
      pthread_mutex_consistent(&pBlock->m_Mutex);
      CompanionPrint("Platform", "a process ended while holding the mutex; lock taken over");
      return LockResult_e::LockedAbandoned;
    case ETIMEDOUT: return LockResult_e::TimedOut;
    default:
      CompanionPrint("Platform", "mutex lock failed: %s", ErrorText(nResult).c_str());
      return LockResult_e::Failed;
  }
}

void NamedMutex_c::Unlock() {
  if (m_pBlock == nullptr) return;
  pthread_mutex_unlock(&static_cast<MutexBlock_s*>(m_pBlock)->m_Mutex);
}

// ---- Loadable modules ----

void* OpenModule(const std::string& path, std::string& error) {
  error.clear();
  void* pModule = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (pModule == nullptr) {
    const char* pzError = dlerror();
    error = pzError ? pzError : "unknown error";
  }
  return pModule;
}

void* OpenOwnedModuleFile(const std::string& path, std::string& error) {
  error.clear();
  int nDescriptor = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (nDescriptor < 0) {
    error = "cannot open " + path + ": " + ErrorText(errno);
    return nullptr;
  }
  struct stat status;
  if (fstat(nDescriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
    error = path + " is not a regular file";
  } else if (status.st_uid != geteuid() && status.st_uid != 0) {
    error = path + " belongs to another user";
  } else if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    error = path + " is writable by other users";
  }
  void* pModule = nullptr;
  if (error.empty()) {
    // Loading through the open descriptor loads exactly the file that was checked, even if the
    // name is replaced in the meantime.
    pModule = OpenModule("/proc/self/fd/" + std::to_string(nDescriptor), error);
  }
  close(nDescriptor);
  return pModule;
}

void* FindModuleSymbol(void* pModule, const char* pzName) {
  return pModule != nullptr ? dlsym(pModule, pzName) : nullptr;
}

void CloseModule(void* pModule) {
  if (pModule != nullptr) dlclose(pModule);
}

// ---- Dialogs ----

bool AskYesNo(const std::string& caption, const std::string& text, bool bDefaultYes, Question_e eQuestion) {
  // Nobody answering is no consent.
  const bool bUnanswered = eQuestion == Question_e::Consent ? false : bDefaultYes;
  if (!isatty(STDIN_FILENO) || !isatty(STDERR_FILENO)) {
    CompanionPrint("Dialog", "%s: %s [answered %s: no terminal]", caption.c_str(), text.c_str(),
                   bUnanswered ? "Yes" : "No");
    return bUnanswered;
  }
  for (int nTry = 0; nTry < 3; ++nTry) {
    fprintf(stderr, "%s: %s [%s] ", caption.c_str(), text.c_str(), bDefaultYes ? "Y/n" : "y/N");
    fflush(stderr);
    char answer[64];
    if (fgets(answer, sizeof(answer), stdin) == nullptr) return bUnanswered;
    char cFirst = answer[0];
    if (cFirst == '\n' || cFirst == '\0') return bDefaultYes;
    if (cFirst == 'y' || cFirst == 'Y') return true;
    if (cFirst == 'n' || cFirst == 'N') return false;
  }
  return bUnanswered;
}

// ---- Text ----

char32_t ToLowerCodePoint(char32_t nCodePoint) {
  static locale_t s_Locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  if (nCodePoint < 0x80 || s_Locale == static_cast<locale_t>(0)) {
    return (nCodePoint >= 'A' && nCodePoint <= 'Z') ? nCodePoint + ('a' - 'A') : nCodePoint;
  }
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(nCodePoint), s_Locale));
}

}  // namespace CompanionPlatform_n
