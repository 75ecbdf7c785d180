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

// A test CA and a server certificate it signed, made with the openssl command line
// (MakeTestCertificates): PEM files in a folder of the test's.
struct TestCertificates_s {
  std::string m_CAFile;           // the CA's certificate: what a client is told to trust
  std::string m_CertificateFile;  // the server's certificate
  std::string m_KeyFile;          // the server's private key (unencrypted)
};

// What the server certificate says and whether it is still valid.
struct TestCertificateOptions_s {
  std::string m_SubjectAltName { "IP:127.0.0.1" };  // as openssl writes it ("DNS:other.test")
  bool m_bExpired { false };                        // its validity ended before it is used
};

// Makes a new CA and a server certificate signed by it in folder (created when missing). False
// (with openssl's output in the folder's "openssl.log") when openssl fails.
[[nodiscard]] bool MakeTestCertificates(const std::string& folder, const TestCertificateOptions_s& options,
                                        TestCertificates_s& out);

class Nginx_c {
 public:
  // What the listener speaks.
  enum class Listener_e : uint8_t {
    HTTP1,           // cleartext HTTP/1.1 (http://)
    TLSHTTP2,        // TLS offering HTTP/2 and HTTP/1.1 by ALPN (https://); needs m_pCertificates
    HTTP2Cleartext,  // cleartext HTTP/2 only, with prior knowledge (http://; no HTTP/1.1)
  };
  struct Options_s {
    int m_nWorkers { 1 };
    std::string m_ExtraServerLines;  // added inside the server block ("location /x { return 404; }")
    std::string m_ExtraHttpLines;    // added inside the http block, before the server ("log_format ...")
    Listener_e m_eListener { Listener_e::HTTP1 };
    const TestCertificates_s* m_pCertificates { nullptr };  // the server's certificate for TLSHTTP2
    // An access log line per request in this nginx log_format ("$server_protocol $connection"),
    // read with AccessLog(); empty: no access log.
    std::string m_AccessLogFormat;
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
  // "http://127.0.0.1:<port>/" ("https://" with a TLS listener)
  std::string BaseURL() const;
  // The access log's lines so far (see m_AccessLogFormat).
  std::vector<std::string> AccessLog() const;
  // The contents of nginx's error log (for failure messages).
  std::string ErrorLog() const;

  // The nginx program, or empty when it is not installed.
  static std::string FindProgram();

 private:
  std::unique_ptr<TempFolder_c> m_pPrefix;
  ServerProcess_c m_Process;
  uint16_t m_nPort { 0 };
  bool m_bTLS { false };
};

}  // namespace Test_n
