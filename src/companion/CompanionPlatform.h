// The companion's operating-system layer: the only files of pellora64 that include system
// headers. pellora64 links nothing of the update manager, so it has this small layer of its own.
//
// Every call reports failure as a result (and, where the context is known here, one log line);
// none throws. The free functions may be called from any thread. Each object belongs to one
// owner; NamedMutex_c::Lock/Unlock may be called from any thread of the owner (an unlock from
// the thread that locked).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace CompanionPlatform_n {

// ---- Folders, files and the environment ----

// The current folder. False (and `path` empty) when it cannot be read.
[[nodiscard]] bool GetCurrentFolder(std::string& path);
// The folder of the running program (from /proc/self/exe). False when unknown.
[[nodiscard]] bool GetExecutableFolder(std::string& path);
// The value of an environment variable. False when it is unset or empty.
[[nodiscard]] bool GetEnvironmentValue(const char* pzName, std::string& value);
// The temporary folder as the system reports it: $TMPDIR when it is an absolute path, else
// "/tmp". Never ends in "/" (except the root itself).
std::string GetTempFolder();
// True when the path names something that exists (follows links).
[[nodiscard]] bool FileExists(const std::string& path);
// Reads a regular file whole. False (and `bytes` empty) when it cannot be opened or read, is
// not a regular file, or is larger than `maxBytes`.
[[nodiscard]] bool ReadWholeFile(const std::string& path, size_t maxBytes, std::string& bytes);
// Copies `source` over `target`, replacing an existing file: the bytes go to a fresh temporary
// file beside the target (never following a link planted there), are flushed, and the file is
// renamed over the target. The copy keeps the source's permission bits without group or other
// write permission. On failure the temporary file is removed, one line is logged, and the
// target is untouched.
[[nodiscard]] bool CopyFileReplacing(const std::string& source, const std::string& target);

// ---- Time ----

// Calendar time in whole seconds (64-bit).
[[nodiscard]] int64_t CalendarTimeSeconds();
// A monotonic clock in milliseconds.
[[nodiscard]] uint64_t MonotonicMilliseconds();
void SleepMilliseconds(uint32_t nMilliseconds);

// ---- Processes ----

int32_t CurrentProcessId();

// Watches one process for its end (a pidfd), the stand-in for a process handle opened for
// synchronisation.
class ProcessWatch_c {
 public:
  ProcessWatch_c() = default;
  ~ProcessWatch_c();
  ProcessWatch_c(const ProcessWatch_c&) = delete;
  ProcessWatch_c& operator=(const ProcessWatch_c&) = delete;

  // False (one log line) when no such process exists or it cannot be watched.
  [[nodiscard]] bool Open(int32_t nProcessId);
  // Waits at most `nMilliseconds` for the process to end. True once it has ended (a process
  // that ended but was not yet reaped by its parent counts as ended). A watch that fails
  // for any other reason than an interruption reports the process as ended, so that the caller
  // never outlives a process it can no longer watch.
  [[nodiscard]] bool WaitForEnd(uint32_t nMilliseconds);
  void Close();
  bool IsOpen() const { return m_nDescriptor >= 0; }

 private:
  int m_nDescriptor = -1;
};

// ---- Named shared memory and the named mutex ----
//
// Every named object belongs to one user. Its system name is SharedObjectName(name), which
// carries the effective user id, so users never share an object by accident. A new object is set
// up completely under a private name (created exclusively, mode exactly 0600 whatever the umask)
// and then published under its real name in one step. Every object opened, new or existing, is
// checked: it must belong to the effective user and grant nothing to group or others (anyone may
// create a file of any name in the shared folder). An object that fails the check is refused
// with one log line, as a failure to open.

// The system name of the named object `name`: "/" + name + "-uid" + the effective user id, e.g.
// "/PelloraIPCMutex-44507-uid1000". Every process that opens an object by name goes through
// this one function. Empty when `name` cannot be one (empty, containing "/", or too long).
[[nodiscard]] std::string SharedObjectName(const std::string& name);

// A named block of POSIX shared memory, created when missing, grown (never shrunk) to the
// requested size and mapped whole for reading and writing. The object itself stays in the
// system after Close, as other processes may still use it.
class SharedMapping_c {
 public:
  SharedMapping_c() = default;
  ~SharedMapping_c();
  SharedMapping_c(const SharedMapping_c&) = delete;
  SharedMapping_c& operator=(const SharedMapping_c&) = delete;

  // False (one log line, nothing left open) on any failure, including an object that is not
  // this user's alone.
  [[nodiscard]] bool Open(const std::string& name, size_t nSize);
  void Close();
  uint8_t* Data() const { return m_pData; }
  size_t Size() const { return m_nSize; }

 private:
  uint8_t* m_pData = nullptr;
  size_t m_nSize = 0;
};

enum class LockResult_e {
  Locked,           // the lock is held
  LockedAbandoned,  // held; its previous holder ended while holding it (the lock is made
                    // consistent again; data it guards may be half-written)
  TimedOut,         // another holder kept it for the whole wait
  Failed,           // not usable (one log line)
};

// A named, robust, process-shared mutex kept in its own shared-memory object. A process that
// ends while holding it never leaves it held: the next locker takes it over. Publication under
// the real name happens after initialisation, so no process ever sees a half-initialised mutex.
class NamedMutex_c {
 public:
  NamedMutex_c() = default;
  ~NamedMutex_c();
  NamedMutex_c(const NamedMutex_c&) = delete;
  NamedMutex_c& operator=(const NamedMutex_c&) = delete;

  // Creates or opens the mutex, not owned. False (one log line) when the name is unusable or an
  // object of that name is not such a mutex or not this user's alone.
  [[nodiscard]] bool Open(const std::string& name);
  void Close();
  bool IsOpen() const { return m_pBlock != nullptr; }
  // Waits at most `nMilliseconds`.
  [[nodiscard]] LockResult_e Lock(uint32_t nMilliseconds);
  void Unlock();

 private:
  void* m_pBlock = nullptr;  // the mapped MutexBlock_s
};

// Removes a named shared-memory object (shared memory or mutex) from the system; processes that
// have it open keep using it. False when it did not exist.
[[nodiscard]] bool RemoveSharedObject(const std::string& name);

// ---- Loadable modules ----

// Loads a module with every reference resolved at once. `path` without "/" is searched by the
// loader's search order. nullptr (and `error` set) on failure.
[[nodiscard]] void* OpenModule(const std::string& path, std::string& error);
// Loads a module file only when it is a regular file (not a link) owned by this user or root and
// writable by nobody else; the checked file is the one loaded. For modules in shared folders
// such as the temporary folder. nullptr (and `error` set) otherwise.
[[nodiscard]] void* OpenOwnedModuleFile(const std::string& path, std::string& error);
[[nodiscard]] void* FindModuleSymbol(void* pModule, const char* pzName);
void CloseModule(void* pModule);

// ---- Dialogs ----

enum class Question_e {
  Ordinary,
  Consent,  // a yes installs code or sends data: never assumed
};
// The Yes/No question. On a terminal (stdin and stderr) the question is printed on stderr and
// answered on stdin; without a terminal the default answer is taken and the text goes to the log,
// except that a consent question is then answered No (and so when the terminal's input ends).
[[nodiscard]] bool AskYesNo(const std::string& caption, const std::string& text, bool bDefaultYes,
                            Question_e eQuestion = Question_e::Ordinary);

// ---- Text ----

// The lower-case form of one Unicode code point (the C.UTF-8 rules; ASCII only when that locale
// is missing).
[[nodiscard]] char32_t ToLowerCodePoint(char32_t nCodePoint);

}  // namespace CompanionPlatform_n
