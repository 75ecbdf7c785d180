/*
 * Runs a one-connection-at-a-time HTTP responder on a background thread, with helpers that take
 * the recorded reports apart. The constructor opens the listening socket and starts Serve(), which
 * hands each accepted connection to Handle(). Handle() stores the request and copies the
 * configured reply under m_Lock, then wakes WaitForRequests() and answers. Loops that wait on a
 * socket poll in 20 ms slices, so m_bStop ends them soon after the destructor sets it.
 */
#include "crash/TestBugServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

namespace Test_n {

namespace {

int ListenOnLoopback(uint16_t* pPort) {
  int nFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (nFd < 0) return -1;
  int nOne = 1;
  ::setsockopt(nFd, SOL_SOCKET, SO_REUSEADDR, &nOne, sizeof(nOne));
  sockaddr_in address {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port; getsockname below reads back which one.
  address.sin_port = 0;
  if (::bind(nFd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(nFd, 16) != 0) {
    ::close(nFd);
    return -1;
  }
  socklen_t nLength = sizeof(address);
  ::getsockname(nFd, reinterpret_cast<sockaddr*>(&address), &nLength);
  *pPort = ntohs(address.sin_port);
  return nFd;
}

void SendAll(int nFd, const std::string& text) {
  size_t nDone = 0;
  while (nDone < text.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE could
    // kill the test process.
    ssize_t n = ::send(nFd, text.data() + nDone, text.size() - nDone, MSG_NOSIGNAL);
    if (n <= 0) return;
    nDone += static_cast<size_t>(n);
  }
}

}  // namespace

TestBugServer_c::TestBugServer_c() {
  m_nListen = ListenOnLoopback(&m_nPort);
  m_Thread = std::thread([this] { Serve(); });
}

TestBugServer_c::~TestBugServer_c() {
  // The order matters: the thread polls m_nListen until it has been joined, so the descriptor is
  // closed last.
  m_bStop = true;
  if (m_Thread.joinable()) m_Thread.join();
  if (m_nListen >= 0) ::close(m_nListen);
}

void TestBugServer_c::SetReply(int nStatus, std::string body, Reply_e eReply) {
  std::lock_guard<std::mutex> guard(m_Lock);
  m_nStatus = nStatus;
  m_ReplyBody = std::move(body);
  m_eReply = eReply;
}

bool TestBugServer_c::WaitForRequests(size_t n, uint32_t nTimeoutMs) {
  std::unique_lock<std::mutex> guard(m_Lock);
  // The predicate is also checked before sleeping, so requests that arrived before the call count.
  return m_Arrived.wait_for(guard, std::chrono::milliseconds(nTimeoutMs), [&] { return m_Requests.size() >= n; });
}

std::vector<BugRequest_s> TestBugServer_c::Requests() {
  std::lock_guard<std::mutex> guard(m_Lock);
  return m_Requests;
}

void TestBugServer_c::Serve() {
  while (!m_bStop) {
    pollfd poller { m_nListen, POLLIN, 0 };
    if (::poll(&poller, 1, 20) <= 0) continue;
    int nClient = ::accept4(m_nListen, nullptr, nullptr, SOCK_CLOEXEC);
    if (nClient < 0) continue;
    // Counted before anything is read, so a connection that never delivers a whole request counts
    // too.
    ++m_nConnections;
    Handle(nClient);
    ::close(nClient);
  }
}

void TestBugServer_c::Handle(int nClient) {
  std::string data;
  char buffer[65536];
  size_t nHeadEnd = std::string::npos;
  size_t nWanted = 0;
  while (!m_bStop) {
    pollfd poller { nClient, POLLIN, 0 };
    if (::poll(&poller, 1, 20) <= 0) continue;
    ssize_t n = ::recv(nClient, buffer, sizeof(buffer), 0);
    if (n <= 0) return;
    data.append(buffer, static_cast<size_t>(n));
    if (nHeadEnd == std::string::npos) {
      // The blank line may be split across reads, so the search covers all data gathered so far.
      nHeadEnd = data.find("\r\n\r\n");
      if (nHeadEnd == std::string::npos) continue;
      size_t nLength = data.find("Content-Length: ");
      // 16 is the length of "Content-Length: "; without that header no body is awaited.
      nWanted = nLength == std::string::npos ? 0 : std::strtoull(data.c_str() + nLength + 16, nullptr, 10);
    }
    if (data.size() - (nHeadEnd + 4) >= nWanted) break;
  }
  if (nHeadEnd == std::string::npos) return;
  int nStatus;
  std::string body;
  Reply_e eReply;
  {
    std::lock_guard<std::mutex> guard(m_Lock);
    // Recorded before the reply goes out, so a client that has its answer finds its request in
    // Requests(). The +2 keeps the line end of the last header; the +4 skips the blank line.
    m_Requests.push_back({ data.substr(0, nHeadEnd + 2), data.substr(nHeadEnd + 4) });
    nStatus = m_nStatus;
    body = m_ReplyBody;
    eReply = m_eReply;
  }
  m_Arrived.notify_all();
  if (eReply == REPLY_Silent) {
    // Hold the connection until the client gives up.
    while (!m_bStop) {
      pollfd poller { nClient, POLLIN, 0 };
      if (::poll(&poller, 1, 20) > 0 && ::recv(nClient, buffer, sizeof(buffer), 0) <= 0) return;
    }
    return;
  }
  std::string reply = "HTTP/1.1 " + std::to_string(nStatus) + " Whatever\r\n";
  // Without the length, the client learns the end of the body from Serve() closing the connection.
  if (eReply == REPLY_Normal) reply += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  reply += "Connection: close\r\n\r\n" + body;
  SendAll(nClient, reply);
}

uint16_t UnusedLoopbackPort() {
  uint16_t nPort = 0;
  int nFd = ListenOnLoopback(&nPort);
  if (nFd >= 0) ::close(nFd);  // closed again: nothing listens there now
  return nPort;
}

std::string DecodeBase64(std::string_view text) {
  std::string out;
  uint32_t nBits = 0;
  int nCount = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z') {
      v = c - 'A';
    } else if (c >= 'a' && c <= 'z') {
      v = c - 'a' + 26;
    } else if (c >= '0' && c <= '9') {
      v = c - '0' + 52;
    } else if (c == '+') {
      v = 62;
    } else if (c == '/') {
      v = 63;
    } else {
      continue;
    }
    // Four characters of 6 bits make three bytes: "TWFu" gives 19, 22, 5, 46, which is 0x4D616E,
    // "Man".
    nBits = (nBits << 6) | static_cast<uint32_t>(v);
    if (++nCount == 4) {
      out += static_cast<char>(nBits >> 16);
      out += static_cast<char>(nBits >> 8);
      out += static_cast<char>(nBits);
      nBits = 0;
      nCount = 0;
    }
  }
  // Leftover characters carry padding bits that are shifted out: three hold 18 bits for two bytes,
  // two hold 12 bits for one. "TQ==" gives 19 * 64 + 16 = 1232, and 1232 >> 4 is 77, "M".
  if (nCount == 3) {
    out += static_cast<char>(nBits >> 10);
    out += static_cast<char>(nBits >> 2);
  } else if (nCount == 2) {
    out += static_cast<char>(nBits >> 4);
  }
  return out;
}

std::string AttachmentText(const std::string& document, const std::string& name) {
  size_t nOpen = document.find("<" + name);
  if (nOpen == std::string::npos) return {};
  size_t nStart = document.find("<![CDATA[", nOpen);
  size_t nEnd = document.find("]]>", nStart);
  // A missing opening marker makes the search for "]]>" start at npos and fail as well, so
  // checking both here is early enough.
  if (nStart == std::string::npos || nEnd == std::string::npos) return {};
  return document.substr(nStart + 9, nEnd - nStart - 9);
}

std::string Attachment(const std::string& document, const std::string& name) {
  return DecodeBase64(AttachmentText(document, name));
}

}  // namespace Test_n
