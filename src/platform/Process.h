// Processes: starting programs with an argument vector (never through a shell), waiting for
// children, and watching any process by pid (pidfd). The stand-ins for ShellExecute* and
// OpenProcess(SYNCHRONIZE) + wait.
//
// Secrets never travel to another program by its command line or environment unless it needs
// them: the command lines of every process are readable by every local user (/proc/<pid>/cmdline),
// and a program passes its environment on to whatever it starts. Environment variables marked
// private reach only the programs whose request asks for them; an address that carries a secret
// is opened through a private forwarding page (ForwardingPage_c) instead of on a command line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Platform_n {

// Which of our environment variables a started program gets.
enum SpawnEnvironment_e : int {
  SPAWNENVIRONMENT_WithoutPrivate = 0,  // all but the ones marked private (MarkVariablePrivate)
  SPAWNENVIRONMENT_Complete = 1,        // all, for the programs that need the private ones
};

struct SpawnRequest_s {
  std::string m_Program;                   // path of the program; searched on PATH when it has no "/"
  std::vector<std::string> m_Arguments;    // argv[1..]; argv[0] is the program
  std::string m_WorkingFolder;             // empty: the caller's current folder
  std::vector<std::string> m_Environment;  // extra "NAME=value" entries added to ours
  SpawnEnvironment_e m_eEnvironment { SPAWNENVIRONMENT_WithoutPrivate };
};

// Marks an environment variable of this process as private: programs started from now on get it
// only with SPAWNENVIRONMENT_Complete. Any thread; a mark is never taken back.
void MarkVariablePrivate(const std::string& name);

// Starts the program; *pPid receives its pid. False (with errno text in *pError when given)
// when it cannot be started: a missing program fails here, not in the child.
[[nodiscard]] bool SpawnProcess(const SpawnRequest_s& request, int* pPid, std::string* pError = nullptr);
// Waits for a child started by SpawnProcess. nTimeoutMs UINT32_MAX waits for ever. True when it
// ended; *pExitCode gets its exit status (128 + signal number when killed by a signal).
[[nodiscard]] bool WaitForChild(int nPid, uint32_t nTimeoutMs, int* pExitCode);
// Opens a URL with the desktop's handler (xdg-open); false when it cannot be started. The URL is
// on the handler's command line: for an address with a secret, use ForwardingPage_c.
[[nodiscard]] bool OpenUrl(const std::string& url);
// The first executable file of that name in the folders of PATH; empty when there is none.
std::string FindProgramOnPath(const std::string& name);

// A web page that forwards the browser to an address carrying a secret (the movie's address with
// its access token), so that the address reaches the browser through a file only the user can
// read, never through a command line or an environment. The file has mode 0600 and lives in a
// new folder of mode 0700 in the user's runtime folder ($XDG_RUNTIME_DIR), or in the temporary
// folder ($TMPDIR, else /tmp) when that is not set or not private. Remove (and the destructor)
// deletes both. One thread at a time.
class ForwardingPage_c {
 public:
  ForwardingPage_c() = default;
  ~ForwardingPage_c();
  ForwardingPage_c(const ForwardingPage_c&) = delete;
  ForwardingPage_c& operator=(const ForwardingPage_c&) = delete;

  // Writes the page for url, replacing an earlier one. False, with the stage and errno text in
  // *pError when given, when the folder or the file cannot be made; nothing is left behind then.
  [[nodiscard]] bool Create(const std::string& url, std::string* pError = nullptr);
  // Opens the page with the desktop's handler (xdg-open with the page's path); false when there
  // is no page or the handler cannot be started.
  [[nodiscard]] bool Open() const;
  void Remove();
  // The page's path; empty when there is none.
  const std::string& GetPath() const { return m_Path; }

 private:
  std::string m_Folder;
  std::string m_Path;
};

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
