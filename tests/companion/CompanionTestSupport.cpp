#include "companion/CompanionTestSupport.h"

#include "companion/CompanionPlatform.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <thread>

extern char** environ;

namespace CompanionTest_n {

const char* const kPellora64Path = PELLORA64_PATH;
const char* const kPellora64UnderTestPath = PELLORA64_UNDER_TEST_PATH;
const char* const kIpcWriterPath = IPC_WRITER_PATH;
const char* const kHookFullPath = HOOK_FULL_PATH;
const char* const kHookInstallOnlyPath = HOOK_INSTALL_ONLY_PATH;

// A positive m_nPid means the child has not been reaped yet. SIGKILL cannot be caught, so the
// blocking waitpid that follows ends soon and leaves no zombie behind.
ChildProcess_c::~ChildProcess_c() {
  if (m_nPid > 0) {
    kill(m_nPid, SIGKILL);
    int nStatus;
    waitpid(m_nPid, &nStatus, 0);
  }
  if (m_nStdout >= 0) close(m_nStdout);
}

bool ChildProcess_c::Start(const std::string& program, const ChildOptions_s& options) {
  std::vector<std::string> environment;
  for (char** ppEntry = environ; *ppEntry != nullptr; ++ppEntry) {
    std::string entry = *ppEntry;
    std::string name = entry.substr(0, entry.find('='));
    bool bDrop = false;
    for (const std::string& unset : options.m_Unset) bDrop |= unset == name;
    for (const auto& [key, value] : options.m_Environment) bDrop |= key == name;
    if (!bDrop) environment.push_back(entry);
  }
  for (const auto& [key, value] : options.m_Environment) environment.push_back(key + "=" + value);

  std::vector<std::string> arguments { program };
  arguments.insert(arguments.end(), options.m_Arguments.begin(), options.m_Arguments.end());
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  int pipeEnds[2] = { -1, -1 };
  if (options.m_bCaptureStdout) {
    if (pipe2(pipeEnds, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 1);
  }
  if (!options.m_StderrPath.empty()) {
    posix_spawn_file_actions_addopen(&actions, 2, options.m_StderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  if (!options.m_WorkingFolder.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, options.m_WorkingFolder.c_str());
  }
  pid_t nPid = -1;
  int nResult = posix_spawn(&nPid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (options.m_bCaptureStdout) {
    close(pipeEnds[1]);
    if (nResult == 0) {
      m_nStdout = pipeEnds[0];
    } else {
      close(pipeEnds[0]);
    }
  }
  if (nResult != 0) return false;
  m_nPid = nPid;
  return true;
}

// Polls every millisecond and returns the exit code, or 128 plus the signal number: a child ended
// by SIGKILL (9) gives 137. A timeout gives -1 but keeps the pid, so a later Wait or Kill still
// works.
int ChildProcess_c::Wait(int nTimeoutMs) {
  if (m_nPid <= 0) return -1;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(nTimeoutMs);
  for (;;) {
    int nStatus = 0;
    pid_t nDone = waitpid(m_nPid, &nStatus, WNOHANG);
    if (nDone == m_nPid) {
      // Once reaped, the pid may be reused by the system, so Kill and the destructor must no
      // longer signal it.
      m_nPid = -1;
      if (WIFEXITED(nStatus)) return WEXITSTATUS(nStatus);
      if (WIFSIGNALED(nStatus)) return 128 + WTERMSIG(nStatus);
      return -1;
    }
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void ChildProcess_c::Kill(int nSignal) {
  if (m_nPid > 0) kill(m_nPid, nSignal);
}

std::string ChildProcess_c::ReadLine(int nTimeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(nTimeoutMs);
  while (m_nStdout >= 0) {
    size_t nEnd = m_Pending.find('\n');
    if (nEnd != std::string::npos) {
      std::string line = m_Pending.substr(0, nEnd);
      m_Pending.erase(0, nEnd + 1);
      return line;
    }
    int nLeft = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
    if (nLeft <= 0) return {};
    struct pollfd entry = { m_nStdout, POLLIN, 0 };
    if (poll(&entry, 1, nLeft) <= 0) continue;
    char buffer[256];
    ssize_t nRead = read(m_nStdout, buffer, sizeof(buffer));
    if (nRead <= 0) return {};
    m_Pending.append(buffer, static_cast<size_t>(nRead));
  }
  return {};
}

TestExchangeNames_c::TestExchangeNames_c() {
  static std::atomic<int> s_nCounter { 0 };
  std::string suffix = "-test-" + std::to_string(getpid()) + "-" + std::to_string(s_nCounter.fetch_add(1));
  m_Mutex = "PelloraIPCMutex" + suffix;
  m_Memory = "PelloraIPCSharedMemory" + suffix;
}

TestExchangeNames_c::~TestExchangeNames_c() {
  (void)CompanionPlatform_n::RemoveSharedObject(m_Mutex);
  (void)CompanionPlatform_n::RemoveSharedObject(m_Memory);
}

std::vector<std::pair<std::string, std::string>> TestExchangeNames_c::Environment() const {
  return { { "PELLORA_TEST_IPC_MUTEX", m_Mutex }, { "PELLORA_TEST_IPC_SHARED_MEMORY", m_Memory } };
}

ScopedEnvironment_c::~ScopedEnvironment_c() {
  // Undoing newest first matters when a name was changed twice: with x, then y, then z, it
  // restores y and finally x.
  for (auto entry = m_Saved.rbegin(); entry != m_Saved.rend(); ++entry) {
    if (entry->second.first) {
      setenv(entry->first.c_str(), entry->second.second.c_str(), 1);
    } else {
      unsetenv(entry->first.c_str());
    }
  }
}

void ScopedEnvironment_c::Save(const std::string& name) {
  const char* pzValue = getenv(name.c_str());
  m_Saved.push_back({ name, { pzValue != nullptr, pzValue ? pzValue : "" } });
}

void ScopedEnvironment_c::Set(const std::string& name, const std::string& value) {
  Save(name);
  setenv(name.c_str(), value.c_str(), 1);
}

void ScopedEnvironment_c::Unset(const std::string& name) {
  Save(name);
  unsetenv(name.c_str());
}

ScopedCurrentFolder_c::ScopedCurrentFolder_c(const std::string& path) {
  m_Previous = std::filesystem::current_path().string();
  std::filesystem::current_path(path);
}

ScopedCurrentFolder_c::~ScopedCurrentFolder_c() {
  std::error_code error;
  // The error_code overload is used because an exception must not leave a destructor.
  std::filesystem::current_path(m_Previous, error);
}

// A failed ASSERT returns from this function only; the calling test goes on unless it checks for
// fatal failures itself.
void CopyFixture(const std::string& from, const std::string& to, unsigned nMode) {
  std::error_code error;
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, error);
  ASSERT_FALSE(error) << "cannot copy " << from << " to " << to << ": " << error.message();
  ASSERT_EQ(chmod(to.c_str(), nMode), 0);
}

void MakeFifo(const std::string& path) { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0) << path; }

// The condition is tested before the clock, so it runs at least once even with a timeout of 0.
bool WaitUntil(const std::function<bool()>& condition, int nTimeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(nTimeoutMs);
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Counts whole-line matches: "a" occurs twice in "a\nab\na", as "ab" does not count.
int CountLines(const std::string& text, const std::string& line) {
  std::istringstream stream(text);
  std::string current;
  int nCount = 0;
  while (std::getline(stream, current)) nCount += current == line;
  return nCount;
}

}  // namespace CompanionTest_n
