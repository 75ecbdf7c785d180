/*
 * Runs real server programs for tests as child processes, with nginx built on top. ServerProcess_c
 * forks and execs a command, polls until its port accepts a connection and keeps the pid as its
 * only state. Nginx_c picks a port, writes a configuration into its own temporary folder and hands
 * the command line to its ServerProcess_c, trying again with a new port if that fails. The folder
 * outlives Stop, so the logs can still be read afterwards.
 */
#include "support/Nginx.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>

namespace Test_n {

namespace {

sockaddr_in LoopbackAddress(uint16_t nPort) {
  sockaddr_in address {};
  address.sin_family = AF_INET;
  address.sin_port = htons(nPort);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// waitpid returns 0 while the child runs and its pid once it has ended, and that call also reaps
// it. Asking again for the same pid would give false, so callers stop at the first true and forget
// the pid.
bool ChildHasExited(int nPid) {
  int nStatus = 0;
  return waitpid(nPid, &nStatus, WNOHANG) == nPid;
}

}  // namespace

uint16_t FindFreeLoopbackPort() {
  int nSocket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (nSocket < 0) return 0;
  sockaddr_in address = LoopbackAddress(0);
  uint16_t nPort = 0;
  socklen_t nLength = sizeof(address);
  // Port 0 makes the kernel choose a free port, which getsockname reads back. The socket never
  // listens or connects, so closing it leaves the port free to bind at once.
  if (bind(nSocket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      getsockname(nSocket, reinterpret_cast<sockaddr*>(&address), &nLength) == 0) {
    nPort = ntohs(address.sin_port);
  }
  close(nSocket);
  return nPort;
}

bool WaitForLoopbackPort(uint16_t nPort, int nTimeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(nTimeoutMs);
  // Tries at least once, even with a timeout of 0. Loopback refuses a closed port at once, so the
  // sleep keeps this from spinning.
  do {
    int nSocket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (nSocket < 0) return false;
    sockaddr_in address = LoopbackAddress(nPort);
    bool bConnected = connect(nSocket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    close(nSocket);
    if (bConnected) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

bool ServerProcess_c::Start(const std::vector<std::string>& command, const std::string& logPath, uint16_t nPort,
                            int nTimeoutMs) {
  Stop();
  if (command.empty()) return false;
  // Built before the fork because growing a vector allocates, which the child must not do. The
  // pointers refer to the strings in command. execv needs the closing null and does not search
  // PATH, so command[0] has to be a path.
  std::vector<char*> argv;
  for (const std::string& argument : command) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t nParent = getpid();
  pid_t nPid = fork();
  if (nPid < 0) return false;
  if (nPid == 0) {
    // Only async-signal-safe calls between fork and exec.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The death signal covers only a parent that dies after prctl. If it died earlier, the child
    // already has another parent and ends here.
    if (getppid() != nParent) _exit(127);
    int nLog = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (nLog >= 0) {
      dup2(nLog, STDOUT_FILENO);
      dup2(nLog, STDERR_FILENO);
    }
    int nNull = open("/dev/null", O_RDONLY);
    if (nNull >= 0) dup2(nNull, STDIN_FILENO);
    execv(argv[0], argv.data());
    // Reached only when execv failed. _exit skips the exit handlers and stdio buffers copied from
    // the test process.
    _exit(127);
  }
  m_nPid = nPid;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(nTimeoutMs);
  // Port waits of 20 ms alternate with the exit check, so a server that quits at once is reported
  // after one short round instead of the full nTimeoutMs.
  while (std::chrono::steady_clock::now() < deadline) {
    if (ChildHasExited(m_nPid)) {
      m_nPid = -1;
      return false;
    }
    if (WaitForLoopbackPort(nPort, 20)) return true;
  }
  Stop();
  return false;
}

void ServerProcess_c::Stop() {
  if (m_nPid <= 0) return;
  kill(m_nPid, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!ChildHasExited(m_nPid)) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(m_nPid, SIGKILL);
      waitpid(m_nPid, nullptr, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The child is reaped and its pid may be reused, so a second Stop must not signal it.
  m_nPid = -1;
}

// The commands build on one another: the CA's key and certificate, the server's key and request,
// then the request signed by the CA. Paths are put in single quotes, so folder must not contain
// one. The paths in out are set before openssl runs, so they are filled even when the result is
// false.
bool MakeTestCertificates(const std::string& folder, const TestCertificateOptions_s& options, TestCertificates_s& out) {
  (void)system(("mkdir -p '" + folder + "'").c_str());
  const std::string log = folder + "/openssl.log";
  out.m_CAFile = folder + "/ca.pem";
  out.m_CertificateFile = folder + "/server.pem";
  out.m_KeyFile = folder + "/server.key";
  WriteFile(folder + "/server.ext", "subjectAltName=" + options.m_SubjectAltName + "\n");
  // A validity of -1 days ends the certificate a day before it begins: expired whenever it is used.
  const std::string days = options.m_bExpired ? "-1" : "30";
  const std::string commands[] = {
    "openssl req -x509 -newkey rsa:2048 -nodes -keyout '" + folder + "/ca.key' -out '" + out.m_CAFile +
        "' -days 30 -subj '/CN=Ashkarra test CA'",
    "openssl req -newkey rsa:2048 -nodes -keyout '" + out.m_KeyFile + "' -out '" + folder +
        "/server.csr' -subj '/CN=" + "Ashkarra test server'",
    "openssl x509 -req -in '" + folder + "/server.csr' -CA '" + out.m_CAFile + "' -CAkey '" + folder +
        "/ca.key' -CAcreateserial -out '" + out.m_CertificateFile + "' -days " + days + " -extfile '" + folder +
        "/server.ext'",
  };
  for (const std::string& command : commands) {
    if (system((command + " >>'" + log + "' 2>&1").c_str()) != 0) return false;
  }
  return true;
}

std::string Nginx_c::FindProgram() {
  for (const char* pzPath : { "/usr/sbin/nginx", "/usr/bin/nginx", "/usr/local/sbin/nginx" }) {
    if (access(pzPath, X_OK) == 0) return pzPath;
  }
  return {};
}

bool Nginx_c::Start(const std::string& rootFolder, const Options_s& options) {
  Stop();
  std::string program = FindProgram();
  if (program.empty()) return false;
  // Replacing the folder deletes the previous run's configuration and logs, so the old nginx has
  // to be stopped first.
  m_pPrefix = std::make_unique<TempFolder_c>();
  const std::string& prefix = m_pPrefix->Path();
  // Another process can take the port before nginx binds it, so each attempt writes the
  // configuration again with a new port. A failure to find a port uses up an attempt too.
  for (int nAttempt = 0; nAttempt < 5; ++nAttempt) {
    uint16_t nPort = FindFreeLoopbackPort();
    if (nPort == 0) continue;
    std::string config;
    // In the foreground the master remains the forked process, so its pid is the one that Stop
    // signals.
    config += "daemon off;\nmaster_process on;\n";
    config += "worker_processes " + std::to_string(options.m_nWorkers) + ";\n";
    // As root nginx would run its workers as "nobody", who cannot read our private folders.
    if (geteuid() == 0) config += "user root root;\n";
    config += "pid " + prefix + "/nginx.pid;\n";
    config += "error_log " + prefix + "/error.log warn;\n";
    config += "events { worker_connections 4096; }\n";
    config += "http {\n";
    if (options.m_AccessLogFormat.empty()) {
      config += "  access_log off;\n";
    } else {
      config += "  log_format test '" + options.m_AccessLogFormat + "';\n";
      config += "  access_log " + prefix + "/access.log test;\n";
    }
    config += "  sendfile on;\n  tcp_nopush on;\n  tcp_nodelay on;\n";
    config += "  keepalive_requests 1000000;\n  keepalive_timeout 120s;\n";
    config += "  default_type application/octet-stream;\n";
    // The built-in locations are often writable by root only, so these folders move into the
    // prefix: "proxy" gives proxy_temp_path with the folder prefix/proxy.
    for (const char* pzTemp : { "client_body", "proxy", "fastcgi", "uwsgi", "scgi" }) {
      config += std::string("  ") + pzTemp + "_temp_path " + prefix + "/" + pzTemp + ";\n";
    }
    config += options.m_ExtraHttpLines + "\n";
    config += "  server {\n";
    switch (options.m_eListener) {
      case Listener_e::HTTP1: config += "    listen 127.0.0.1:" + std::to_string(nPort) + ";\n"; break;
      case Listener_e::TLSHTTP2:
        if (options.m_pCertificates == nullptr) return false;
        config += "    listen 127.0.0.1:" + std::to_string(nPort) + " ssl http2;\n";
        config += "    ssl_certificate " + options.m_pCertificates->m_CertificateFile + ";\n";
        config += "    ssl_certificate_key " + options.m_pCertificates->m_KeyFile + ";\n";
        break;
      case Listener_e::HTTP2Cleartext: config += "    listen 127.0.0.1:" + std::to_string(nPort) + " http2;\n"; break;
    }
    config += "    server_name localhost;\n";
    config += "    root " + rootFolder + ";\n";
    config += "    location / { }\n";
    config += options.m_ExtraServerLines + "\n";
    config += "  }\n}\n";
    WriteFile(prefix + "/nginx.conf", config);
    std::vector<std::string> command = {
      program, "-p", prefix + "/", "-c", prefix + "/nginx.conf", "-e", prefix + "/error.log"
    };
    if (m_Process.Start(command, prefix + "/output.log", nPort)) {
      m_nPort = nPort;
      m_bTLS = options.m_eListener == Listener_e::TLSHTTP2;
      return true;
    }
  }
  return false;
}

void Nginx_c::Stop() {
  m_Process.Stop();
  m_nPort = 0;
}

std::string Nginx_c::BaseURL() const {
  return std::string(m_bTLS ? "https" : "http") + "://127.0.0.1:" + std::to_string(m_nPort) + "/";
}

std::vector<std::string> Nginx_c::AccessLog() const {
  std::vector<std::string> lines;
  if (!m_pPrefix) return lines;
  std::istringstream text(ReadFile(m_pPrefix->Path() + "/access.log"));
  for (std::string line; std::getline(text, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// output.log holds what nginx printed to stdout and stderr. A log that cannot be read adds
// nothing.
std::string Nginx_c::ErrorLog() const {
  if (!m_pPrefix) return {};
  return ReadFile(m_pPrefix->Path() + "/error.log") + ReadFile(m_pPrefix->Path() + "/output.log");
}

}  // namespace Test_n
