// Helpers for the companion's tests: child processes of the fixtures (pellora64, the exchange
// writer, a parent to watch), exchange names unique to one test, and waiting for a condition.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace CompanionTest_n {

// The fixtures, as built next to the tests.
extern const char* const kPellora64Path;
extern const char* const kPellora64UnderTestPath;
extern const char* const kIpcWriterPath;
extern const char* const kHookFullPath;
extern const char* const kHookInstallOnlyPath;

struct ChildOptions_s {
  std::vector<std::string> m_Arguments;                            // without the program
  std::vector<std::pair<std::string, std::string>> m_Environment;  // set or replaced
  std::vector<std::string> m_Unset;                                // removed
  std::string m_WorkingFolder;                                     // empty: the test's
  std::string m_StderrPath;                                        // empty: the test's stderr
  bool m_bCaptureStdout = false;
};

// A child process started with posix_spawn; stdin is /dev/null, so it never sees a terminal.
// The destructor kills and reaps a child that is still running.
class ChildProcess_c {
 public:
  ChildProcess_c() = default;
  ~ChildProcess_c();
  ChildProcess_c(const ChildProcess_c&) = delete;
  ChildProcess_c& operator=(const ChildProcess_c&) = delete;

  [[nodiscard]] bool Start(const std::string& program, const ChildOptions_s& options = {});
  pid_t Pid() const { return m_nPid; }
  // The exit code once it ends (128 + signal when killed by one); -1 when it did not end within
  // the time.
  int Wait(int nTimeoutMs);
  void Kill(int nSignal);
  // One line of the captured stdout without its line end; empty at the end or after the time.
  std::string ReadLine(int nTimeoutMs);

 private:
  pid_t m_nPid = -1;
  int m_nStdout = -1;
  std::string m_Pending;
};

// Names of an exchange of this test alone ("...-test-<pid>-<n>"); both objects are removed on
// destruction.
class TestExchangeNames_c {
 public:
  TestExchangeNames_c();
  ~TestExchangeNames_c();
  const std::string& Mutex() const { return m_Mutex; }
  const std::string& Memory() const { return m_Memory; }
  // The environment that makes pellora64_under_test use them.
  std::vector<std::pair<std::string, std::string>> Environment() const;

 private:
  std::string m_Mutex;
  std::string m_Memory;
};

// Sets and removes environment variables; restores every one on destruction.
class ScopedEnvironment_c {
 public:
  ScopedEnvironment_c() = default;
  ~ScopedEnvironment_c();
  ScopedEnvironment_c(const ScopedEnvironment_c&) = delete;
  ScopedEnvironment_c& operator=(const ScopedEnvironment_c&) = delete;
  void Set(const std::string& name, const std::string& value);
  void Unset(const std::string& name);

 private:
  void Save(const std::string& name);
  std::vector<std::pair<std::string, std::pair<bool, std::string>>> m_Saved;
};

// Changes the current folder; restores the previous one on destruction.
class ScopedCurrentFolder_c {
 public:
  explicit ScopedCurrentFolder_c(const std::string& path);
  ~ScopedCurrentFolder_c();
  ScopedCurrentFolder_c(const ScopedCurrentFolder_c&) = delete;
  ScopedCurrentFolder_c& operator=(const ScopedCurrentFolder_c&) = delete;

 private:
  std::string m_Previous;
};

// Copies a fixture file with the given permission bits. Fails the test on error.
void CopyFixture(const std::string& from, const std::string& to, unsigned nMode = 0755);

// Makes a FIFO (named pipe). Fails the test on error.
void MakeFifo(const std::string& path);

// Polls `condition` every 2 ms until it holds (true) or the time runs out (false).
bool WaitUntil(const std::function<bool()>& condition, int nTimeoutMs);

// Number of lines of `text` equal to `line`.
int CountLines(const std::string& text, const std::string& line);

}  // namespace CompanionTest_n
