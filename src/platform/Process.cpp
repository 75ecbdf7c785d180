#include "platform/Process.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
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

int ExitCodeOf(int nStatus) {
  if (WIFEXITED(nStatus)) return WEXITSTATUS(nStatus);
  if (WIFSIGNALED(nStatus)) return 128 + WTERMSIG(nStatus);
  return -1;
}

}  // namespace

bool SpawnProcess(const SpawnRequest_s& request, int* pPid, std::string* pError) {
  std::vector<std::string> arguments;
  arguments.reserve(request.m_Arguments.size() + 1);
  arguments.push_back(request.m_Program);
  arguments.insert(arguments.end(), request.m_Arguments.begin(), request.m_Arguments.end());
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  std::vector<std::string> environment;
  for (char** ppEntry = environ; ppEntry && *ppEntry; ++ppEntry) environment.emplace_back(*ppEntry);
  for (const std::string& extra : request.m_Environment) {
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
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGXFSZ);  // ignored by the update manager (IgnoreFileSizeSignal)
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  sigset_t empty;
  sigemptyset(&empty);
  posix_spawnattr_setsigmask(&attributes, &empty);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  pid_t nPid = 0;
  bool bSearch = request.m_Program.find('/') == std::string::npos;
  int nResult = bSearch ? posix_spawnp(&nPid, request.m_Program.c_str(), &actions, &attributes, argv.data(), envp.data())
                        : posix_spawn(&nPid, request.m_Program.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (nResult != 0) {
    if (pError) *pError = ErrorText(nResult);
    errno = nResult;
    return false;
  }
  if (pPid) *pPid = nPid;
  return true;
}

bool WaitForChild(int nPid, uint32_t nTimeoutMs, int* pExitCode) {
  if (nTimeoutMs != UINT32_MAX) {
    ProcessWatch_c watch;
    if (watch.Open(nPid)) {
      if (!watch.WaitForExit(nTimeoutMs)) return false;
    } else {
      // No pidfd: poll waitpid until the deadline.
      uint64_t nDeadline = MonotonicMs() + nTimeoutMs;
      for (;;) {
        int nStatus = 0;
        pid_t nResult = ::waitpid(nPid, &nStatus, WNOHANG);
        if (nResult == nPid) {
          if (pExitCode) *pExitCode = ExitCodeOf(nStatus);
          return true;
        }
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

bool OpenUrl(const std::string& url) {
  SpawnRequest_s request;
  request.m_Program = "xdg-open";
  request.m_Arguments.push_back(url);
  int nPid = 0;
  if (!SpawnProcess(request, &nPid)) return false;
  // The handler may run as long as the browser it starts; a small detached waiter reaps it so no
  // zombie is left behind.
  std::thread([nPid]() {
    int nExitCode = 0;
    (void)WaitForChild(nPid, UINT32_MAX, &nExitCode);
  }).detach();
  return true;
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
  if (m_nFd < 0) return true;
  struct pollfd entry;
  entry.fd = m_nFd;
  entry.events = POLLIN;
  entry.revents = 0;
  uint64_t nDeadline = MonotonicMs() + nTimeoutMs;
  for (;;) {
    int nWait = nTimeoutMs == UINT32_MAX ? -1 : static_cast<int>(std::min<uint64_t>(nDeadline - std::min(nDeadline, MonotonicMs()), INT32_MAX));
    int nResult = ::poll(&entry, 1, nWait);
    if (nResult > 0) return true;
    if (nResult == 0) return false;
    if (errno != EINTR) return false;
  }
}

void ProcessWatch_c::Close() {
  if (m_nFd >= 0) {
    ::close(m_nFd);
    m_nFd = -1;
  }
}

}  // namespace Platform_n
