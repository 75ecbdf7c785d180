// Local servers for tests and benchmarks: nginx serving a folder on a free loopback port, and
// the process helpers under it (free port, start, wait for the port, stop) that other real
// servers of the tests (tinyproxy...) reuse.
//
// Each server has its own configuration, prefix and logs in a temporary folder and binds
// 127.0.0.1 only. A started server dies with the thread that started it (parent-death signal),
// so a crashing test leaves no server behind; start servers from the test's main thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace Test_n {

// A port that was free on 127.0.0.1 a moment ago (0 when none could be found).
uint16_t FindFreeLoopbackPort();
// True once a TCP connection to 127.0.0.1:nPort succeeds within nTimeoutMs.
bool WaitForLoopbackPort(uint16_t nPort, int nTimeoutMs);

// A server program run in the background.
class ServerProcess_c {
 public:
  ServerProcess_c() = default;
  ~ServerProcess_c() { Stop(); }
  ServerProcess_c(const ServerProcess_c&) = delete;
  ServerProcess_c& operator=(const ServerProcess_c&) = delete;

  // Starts program with its arguments (stdout and stderr go to logPath) and waits until it
  // accepts connections on nPort. False (and the process stopped) when it exits first or the
  // port does not open within nTimeoutMs.
  [[nodiscard]] bool Start(const std::vector<std::string>& command, const std::string& logPath, uint16_t nPort,
                           int nTimeoutMs = 5000);
  // SIGTERM, then SIGKILL after 5 s; waits for the process. Safe to call twice.
  void Stop();
  bool IsRunning() const { return m_nPid > 0; }
  int Pid() const { return m_nPid; }

 private:
  int m_nPid { -1 };
};

class Nginx_c {
 public:
  struct Options_s {
    int m_nWorkers { 1 };
    std::string m_ExtraServerLines;  // added inside the server block ("location /x { return 404; }")
    std::string m_ExtraHttpLines;    // added inside the http block, before the server ("log_format ...")
  };

  Nginx_c() = default;
  ~Nginx_c() { Stop(); }
  Nginx_c(const Nginx_c&) = delete;
  Nginx_c& operator=(const Nginx_c&) = delete;

  // Serves rootFolder (an absolute path) on a free 127.0.0.1 port. Tries a few ports when
  // another process takes the chosen one first. False when nginx cannot be started.
  [[nodiscard]] bool Start(const std::string& rootFolder, const Options_s& options);
  [[nodiscard]] bool Start(const std::string& rootFolder) { return Start(rootFolder, Options_s()); }
  void Stop();

  bool IsRunning() const { return m_Process.IsRunning(); }
  uint16_t Port() const { return m_nPort; }
  // "http://127.0.0.1:<port>/"
  std::string BaseURL() const;
  // The contents of nginx's error log (for failure messages).
  std::string ErrorLog() const;

  // The nginx program, or empty when it is not installed.
  static std::string FindProgram();

 private:
  std::unique_ptr<TempFolder_c> m_pPrefix;
  ServerProcess_c m_Process;
  uint16_t m_nPort { 0 };
};

}  // namespace Test_n
