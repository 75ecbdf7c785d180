// Processes: starting programs with an argument vector (never through a shell), waiting for
// children, and watching any process by pid (pidfd). The stand-ins for ShellExecute* and
// OpenProcess(SYNCHRONIZE) + wait.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Platform_n {

struct SpawnRequest_s {
  std::string m_Program;                 // path of the program; searched on PATH when it has no "/"
  std::vector<std::string> m_Arguments;  // argv[1..]; argv[0] is the program
  std::string m_WorkingFolder;           // empty: the caller's current folder
  std::vector<std::string> m_Environment;  // extra "NAME=value" entries added to ours
};

// Starts the program; *pPid receives its pid. False (with errno text in *pError when given)
// when it cannot be started: a missing program fails here, not in the child.
[[nodiscard]] bool SpawnProcess(const SpawnRequest_s& request, int* pPid, std::string* pError = nullptr);
// Waits for a child started by SpawnProcess. nTimeoutMs UINT32_MAX waits for ever. True when it
// ended; *pExitCode gets its exit status (128 + signal number when killed by a signal).
[[nodiscard]] bool WaitForChild(int nPid, uint32_t nTimeoutMs, int* pExitCode);
// Opens a URL with the desktop's handler (xdg-open); false when it cannot be started.
[[nodiscard]] bool OpenUrl(const std::string& url);

// Watches a process that need not be our child (pidfd_open + poll).
class ProcessWatch_c {
 public:
  ProcessWatch_c() = default;
  ~ProcessWatch_c();
  ProcessWatch_c(const ProcessWatch_c&) = delete;
  ProcessWatch_c& operator=(const ProcessWatch_c&) = delete;

  // False when no such process exists (or pidfds are unavailable).
  [[nodiscard]] bool Open(int nPid);
  // True when the process has ended within nTimeoutMs.
  bool WaitForExit(uint32_t nTimeoutMs);
  void Close();
  bool IsOpen() const { return m_nFd >= 0; }

 private:
  int m_nFd { -1 };
};

}  // namespace Platform_n
