/*
 * Starts programs with posix_spawn and waits for them with waitpid or by polling a pidfd.
 * SpawnProcess builds the argument and environment lists and leaves out the variables recorded
 * under one process-wide lock, unless the request wants them. OpenUrl builds on it and hands the
 * child to a detached thread that reaps it; a forwarding page writes an HTML file and gives its
 * path to OpenUrl. Polling a pidfd does not collect the exit status, so a child that a watch has
 * seen end must still go through WaitForChild.
 */
#include "platform/Process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/Clock.h"
#include "platform/File.h"

extern char** environ;

namespace Platform_n {

namespace {

int OpenPidFd(int nPid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, nPid, 0));
#else
  errno = ENOSYS;
  return -1;
#endif
}

// Turns a waitpid status into one number: an exit with 7 gives 7, death by SIGKILL (signal 9)
// gives 128 + 9 = 137, and a status of neither kind gives -1.
int ExitCodeOf(int nStatus) {
  if (WIFEXITED(nStatus)) return WEXITSTATUS(nStatus);
  if (WIFSIGNALED(nStatus)) return 128 + WTERMSIG(nStatus);
  return -1;
}

// The names marked by MarkVariablePrivate.
std::mutex s_PrivateLock;
// Built on first use, so a mark made while other static objects are being initialised finds the
// vector ready. Hold s_PrivateLock for as long as the reference is used.
std::vector<std::string>& PrivateNames() {
  static std::vector<std::string> s_Names;  // Guarded by s_PrivateLock
  return s_Names;
}

// True when entry ("NAME=value") is one of the variables in names.
bool IsVariableOf(const std::string& entry, const std::vector<std::string>& names) {
  // The '=' must follow the name directly: the name PATH matches "PATH=/bin" but not "PATHS=/bin".
  // The size test comes first and keeps the index inside the entry.
  return std::any_of(names.begin(), names.end(), [&entry](const std::string& name) {
    return entry.size() > name.size() && entry[name.size()] == '=' && entry.compare(0, name.size(), name) == 0;
  });
}

// The folder that receives private files: the user's runtime folder when it is what it should be
// (an absolute path to a folder of ours that nobody else may enter), else the temporary folder.
std::string PrivateFilesBase() {
  const char* pzRuntime = ::getenv("XDG_RUNTIME_DIR");
  struct stat info;
  // With lstat a symbolic link in place of the folder fails the S_ISDIR test. The mask 077 covers
  // the group and other bits: mode 0700 passes, while 0755 leaves 055 and leads to the temporary
  // folder.
  if (pzRuntime != nullptr && pzRuntime[0] == '/' && ::lstat(pzRuntime, &info) == 0 && S_ISDIR(info.st_mode) &&
      info.st_uid == ::geteuid() && (info.st_mode & 077) == 0) {
    return pzRuntime;
  }
  const char* pzTemporary = ::getenv("TMPDIR");
  if (pzTemporary != nullptr && pzTemporary[0] == '/') return pzTemporary;
  return "/tmp";
}

// Text for an HTML attribute value in quotation marks.
std::string HtmlAttribute(const std::string& text) {
  // The input is read character by character, so the & of an entity just written is not escaped a
  // second time.
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// Text for a script string literal in quotation marks: every ASCII character but letters and
// digits escaped, so nothing can end the string or the script element.
std::string ScriptString(const std::string& text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (char c : text) {
    // isalnum is not defined for negative values other than EOF, which a plain char above 0x7f may
    // give.
    unsigned char n = static_cast<unsigned char>(c);
    if (n >= 0x80 || std::isalnum(n)) {
      out += c;
    } else {
      out += "\\u00";
      out += kHex[n >> 4];
      out += kHex[n & 15];
    }
  }
  return out;
}

std::string ForwardingPageText(const std::string& url) {
  // Browsers decode entities in attributes but not inside a script element, so the same address
  // needs two kinds of escaping.
  std::string attribute = HtmlAttribute(url);
  // The script replaces the page in the history; the refresh serves a browser without scripts.
  return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">\n"
         "<meta name=\"referrer\" content=\"no-referrer\">\n"
         "<meta http-equiv=\"refresh\" content=\"0;url=" +
         attribute +
         "\">\n"
         "<script>location.replace(\"" +
         ScriptString(url) +
         "\");</script>\n"
         "</head><body><a href=\"" +
         attribute + "\">Continue</a></body></html>\n";
}

// Writes all of text to the new file path (mode 0600; an existing file or link is not followed).
bool WritePrivateFile(const std::string& path, const std::string& text, std::string* pError) {
  int nFd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (nFd < 0) {
    if (pError) *pError = "cannot create " + path + ": " + ErrorText(errno);
    return false;
  }
  // The process's umask may have taken bits away; the mode must be exactly 0600.
  bool bWritten = ::fchmod(nFd, 0600) == 0;
  // write may take just a part of the text, so the loop goes on from nDone until everything is
  // out. A call interrupted by a signal is repeated.
  size_t nDone = 0;
  while (bWritten && nDone < text.size()) {
    ssize_t nResult = ::write(nFd, text.data() + nDone, text.size() - nDone);
    if (nResult < 0 && errno == EINTR) continue;
    if (nResult <= 0) {
      bWritten = false;
      break;
    }
    nDone += static_cast<size_t>(nResult);
  }
  // Saved before close can overwrite errno. An error from close is taken over only when nothing
  // failed earlier, so the first cause is the one reported.
  int nError = errno;
  if (::close(nFd) != 0 && bWritten) {
    bWritten = false;
    nError = errno;
  }
  if (!bWritten && pError) *pError = "cannot write " + path + ": " + ErrorText(nError);
  return bWritten;
}

}  // namespace

void MarkVariablePrivate(const std::string& name) {
  std::lock_guard<std::mutex> guard(s_PrivateLock);
  std::vector<std::string>& names = PrivateNames();
  if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
}

bool SpawnProcess(const SpawnRequest_s& request, int* pPid, std::string* pError) {
  std::vector<std::string> arguments;
  arguments.reserve(request.m_Arguments.size() + 1);
  arguments.push_back(request.m_Program);
  arguments.insert(arguments.end(), request.m_Arguments.begin(), request.m_Arguments.end());
  // The pointers lead into the strings of arguments, so they are taken once that vector is
  // complete; adding to it later could move the strings and leave argv dangling. The closing
  // nullptr marks the end of the list.
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  // Copied under the lock, so the walk through the environment runs without it. For a complete
  // environment the list stays empty and nothing is left out.
  std::vector<std::string> hidden;
  if (request.m_eEnvironment != SPAWNENVIRONMENT_Complete) {
    std::lock_guard<std::mutex> guard(s_PrivateLock);
    hidden = PrivateNames();
  }
  std::vector<std::string> environment;
  for (char** ppEntry = environ; ppEntry && *ppEntry; ++ppEntry) {
    if (!IsVariableOf(*ppEntry, hidden)) environment.emplace_back(*ppEntry);
  }
  for (const std::string& extra : request.m_Environment) {
    // The extra "A=2" gives the prefix "A=", which drops an inherited "A=1" but keeps "AB=1". When
    // two extras share a name, the later one wins. Extras are not checked against the private
    // names.
    size_t nEquals = extra.find('=');
    std::string prefix = extra.substr(0, nEquals == std::string::npos ? extra.size() : nEquals + 1);
    std::erase_if(environment, [&](const std::string& entry) { return entry.rfind(prefix, 0) == 0; });
    environment.push_back(extra);
  }
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!request.m_WorkingFolder.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, request.m_WorkingFolder.c_str());
  }
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // The child starts with default signal handling and an empty signal mask.
  sigset_t defaults;
  sigemptyset(&defaults);
  // An ignored signal stays ignored across exec, unlike one with a handler, so it has to be put
  // back to its default explicitly.
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGXFSZ);  // ignored by the update manager (IgnoreFileSizeSignal)
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  sigset_t empty;
  sigemptyset(&empty);
  posix_spawnattr_setsigmask(&attributes, &empty);
  // Without these two flags the signal sets above would be disregarded.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  pid_t nPid = 0;
  // The search uses the PATH of this process, so a PATH among the extra variables does not change
  // which program is found.
  bool bSearch = request.m_Program.find('/') == std::string::npos;
  int nResult = bSearch
                    ? posix_spawnp(&nPid, request.m_Program.c_str(), &actions, &attributes, argv.data(), envp.data())
                    : posix_spawn(&nPid, request.m_Program.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  // The spawn functions return the error number rather than setting errno; it is copied there for
  // callers that look at errno.
  if (nResult != 0) {
    if (pError) *pError = ErrorText(nResult);
    errno = nResult;
    return false;
  }
  if (pPid) *pPid = nPid;
  return true;
}

// With a finite timeout the pidfd waits for the end first, and the waitpid at the bottom then
// collects the status without delay. After a timeout the child is not reaped, so the call can be
// repeated with the same pid. Once this has returned true the pid must not be used again, as the
// system may give it to another process.
bool WaitForChild(int nPid, uint32_t nTimeoutMs, int* pExitCode) {
  if (nTimeoutMs != UINT32_MAX) {
    ProcessWatch_c watch;
    if (watch.Open(nPid)) {
      if (!watch.WaitForExit(nTimeoutMs)) return false;
    } else {
      // No pidfd: poll waitpid until the deadline.
      uint64_t nDeadline = MonotonicMs() + nTimeoutMs;
      // With WNOHANG, waitpid returns 0 while the child still runs. The child is tested before the
      // deadline, so a timeout of 0 still looks once.
      for (;;) {
        int nStatus = 0;
        pid_t nResult = ::waitpid(nPid, &nStatus, WNOHANG);
        if (nResult == nPid) {
          if (pExitCode) *pExitCode = ExitCodeOf(nStatus);
          return true;
        }
        // Errors such as ECHILD, for a pid that is not an unreaped child of ours, would not go
        // away by waiting.
        if (nResult < 0 && errno != EINTR) return false;
        if (MonotonicMs() >= nDeadline) return false;
        ::usleep(5000);
      }
    }
  }
  int nStatus = 0;
  pid_t nResult;
  do {
    nResult = ::waitpid(nPid, &nStatus, 0);
  } while (nResult < 0 && errno == EINTR);
  if (nResult != nPid) return false;
  if (pExitCode) *pExitCode = ExitCodeOf(nStatus);
  return true;
}

std::string FindProgramOnPath(const std::string& name) {
  const char* pzPath = std::getenv("PATH");
  if (name.empty() || name.find('/') != std::string::npos || pzPath == nullptr) return {};
  std::string_view folders(pzPath);
  // The list "/a::/b" yields "/a", an empty piece and "/b"; the empty piece is skipped and does
  // not stand for the current folder.
  while (!folders.empty()) {
    size_t nEnd = folders.find(':');
    std::string_view folder = folders.substr(0, nEnd);
    folders = nEnd == std::string_view::npos ? std::string_view() : folders.substr(nEnd + 1);
    if (folder.empty()) continue;
    std::string candidate = std::string(folder) + "/" + name;
    struct stat status {};
    // A folder can pass the X_OK test too, hence the check for a regular file.
    if (::stat(candidate.c_str(), &status) == 0 && S_ISREG(status.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return {};
}

// True means that the handler was started, not that it could open the address. The request keeps
// the default environment setting, so private variables are withheld.
bool OpenUrl(const std::string& url) {
  SpawnRequest_s request;
  request.m_Program = "xdg-open";
  request.m_Arguments.push_back(url);
  int nPid = 0;
  if (!SpawnProcess(request, &nPid)) return false;
  // The handler may run as long as the browser it starts; a small detached waiter reaps it so no
  // zombie is left behind.
  std::thread([nPid]() {
    // The pid is captured by value, as this thread usually outlives the call that started it.
    int nExitCode = 0;
    (void)WaitForChild(nPid, UINT32_MAX, &nExitCode);
  }).detach();
  return true;
}

ForwardingPage_c::~ForwardingPage_c() { Remove(); }

bool ForwardingPage_c::Create(const std::string& url, std::string* pError) {
  Remove();
  // mkdtemp replaces the six X in place, so afterwards the string holds the real name.
  std::string folder = PrivateFilesBase() + "/ashkarra-XXXXXX";
  // mkdtemp makes the folder with mode 0700 under a name nobody could have planted.
  if (::mkdtemp(folder.data()) == nullptr) {
    if (pError) *pError = "cannot create a folder in " + PrivateFilesBase() + ": " + ErrorText(errno);
    return false;
  }
  // Stored before the next steps can fail, so that Remove finds the folder on the error paths
  // below.
  m_Folder = folder;
  if (::chmod(folder.c_str(), 0700) != 0) {
    if (pError) *pError = "cannot set the mode of " + folder + ": " + ErrorText(errno);
    Remove();
    return false;
  }
  m_Path = folder + "/open.html";
  if (!WritePrivateFile(m_Path, ForwardingPageText(url), pError)) {
    Remove();
    return false;
  }
  return true;
}

bool ForwardingPage_c::Open() const { return !m_Path.empty() && OpenUrl(m_Path); }

void ForwardingPage_c::Remove() {
  // The file goes first, because rmdir deletes only an empty folder. Clearing both paths makes a
  // second call do nothing.
  if (!m_Path.empty()) (void)::unlink(m_Path.c_str());
  if (!m_Folder.empty()) (void)::rmdir(m_Folder.c_str());
  m_Path.clear();
  m_Folder.clear();
}

ProcessWatch_c::~ProcessWatch_c() { Close(); }

bool ProcessWatch_c::Open(int nPid) {
  Close();
  if (nPid <= 0) {
    errno = ESRCH;
    return false;
  }
  m_nFd = OpenPidFd(nPid);
  return m_nFd >= 0;
}

bool ProcessWatch_c::WaitForExit(uint32_t nTimeoutMs) {
  // With nothing open the answer is true at once, as for a process that has ended, so check the
  // result of Open first.
  if (m_nFd < 0) return true;
  struct pollfd entry;
  entry.fd = m_nFd;
  entry.events = POLLIN;
  entry.revents = 0;
  // A pidfd becomes readable when its process ends. The time left is worked out again after an
  // interrupted poll, so signals do not prolong the wait. The inner min stops the unsigned
  // difference from wrapping: a deadline of 1000 at time 1005 gives 1000 - 1000 = 0.
  uint64_t nDeadline = MonotonicMs() + nTimeoutMs;
  for (;;) {
    int nWait = nTimeoutMs == UINT32_MAX
                    ? -1
                    : static_cast<int>(std::min<uint64_t>(nDeadline - std::min(nDeadline, MonotonicMs()), INT32_MAX));
    int nResult = ::poll(&entry, 1, nWait);
    if (nResult > 0) return true;
    if (nResult == 0) return false;
    if (errno != EINTR) return false;
  }
}

void ProcessWatch_c::Close() {
  if (m_nFd >= 0) {
    ::close(m_nFd);
    // Reset so that a later Close cannot close a descriptor that has since been given the same
    // number.
    m_nFd = -1;
  }
}

}  // namespace Platform_n
