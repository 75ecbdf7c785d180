/*
 * Serves scripted HTTP answers on loopback with one accept thread and one thread per connection.
 * AcceptLoop registers each socket and starts Serve, which parses the request head, records it,
 * asks the handler for an answer and sends it with the requested stalls or cut-offs. The threads
 * share the request log, the open sockets and the stop and release flags under m_Lock, and stalled
 * answers wait on m_Released. Stop sets its flag first, wakes every kind of waiter, then joins the
 * accept thread before the connection threads.
 */
#include "support/FaultServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace Test_n {

namespace {

const char* ReasonPhrase(int nStatus) {
  switch (nStatus) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

bool SendAll(int nSocket, const char* pData, size_t nBytes) {
  while (nBytes > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE would
    // by default end the whole test process. send may also take only part of the data, hence the
    // loop.
    ssize_t nSent = send(nSocket, pData, nBytes, MSG_NOSIGNAL);
    if (nSent <= 0) return false;
    pData += nSent;
    nBytes -= static_cast<size_t>(nSent);
  }
  return true;
}

// Reads until the end of the request head; false when the peer closed first.
bool ReadRequestHead(int nSocket, std::string& head) {
  char buffer[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    // Bounds a head that never ends. The check comes before the read, so head can exceed the limit
    // by up to one buffer.
    if (head.size() > 65536) return false;
    ssize_t nRead = recv(nSocket, buffer, sizeof(buffer), 0);
    if (nRead <= 0) return false;
    head.append(buffer, static_cast<size_t>(nRead));
  }
  return true;
}

}  // namespace

std::string FaultRequest_s::Header(const std::string& name) const {
  for (const std::string& line : m_Headers) {
    size_t nColon = line.find(':');
    // Comparing the colon's position with the name's length rules out prefix matches: "Range" fits
    // "Range: bytes=5-" (colon at 5) but not "Range-Unit: x" (colon at 10). A line without a colon
    // gives npos and never matches.
    if (nColon == name.size() && strncasecmp(line.c_str(), name.c_str(), name.size()) == 0) {
      size_t nStart = line.find_first_not_of(' ', nColon + 1);
      return nStart == std::string::npos ? std::string() : line.substr(nStart);
    }
  }
  return {};
}

FaultResponse_s FaultResponse_s::Ok(std::string body) {
  FaultResponse_s response;
  response.m_Body = std::move(body);
  return response;
}

FaultResponse_s FaultResponse_s::Status(int nStatus, std::string body) {
  FaultResponse_s response;
  response.m_nStatus = nStatus;
  response.m_Body = std::move(body);
  return response;
}

FaultServer_c::FaultServer_c(FaultHandler_t handler) : m_Handler(std::move(handler)) {}

FaultServer_c::~FaultServer_c() { Stop(); }

bool FaultServer_c::Start() {
  m_nListenSocket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (m_nListenSocket < 0) return false;
  int nOne = 1;
  setsockopt(m_nListenSocket, SOL_SOCKET, SO_REUSEADDR, &nOne, sizeof(nOne));
  // The port stays 0, so bind lets the kernel pick a free one; getsockname then writes the chosen
  // port back into address.
  sockaddr_in address {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t nLength = sizeof(address);
  if (bind(m_nListenSocket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      listen(m_nListenSocket, 128) != 0 ||
      getsockname(m_nListenSocket, reinterpret_cast<sockaddr*>(&address), &nLength) != 0 ||
      pipe2(m_nWakePipe, O_CLOEXEC) != 0) {
    // Closes whatever the chain above had opened; the descriptors not yet opened are still -1 and
    // the accept thread is not joinable, so Stop passes over them.
    Stop();
    return false;
  }
  m_nPort = ntohs(address.sin_port);
  m_AcceptThread = std::thread(&FaultServer_c::AcceptLoop, this);
  return true;
}

void FaultServer_c::Stop() {
  {
    std::lock_guard<std::mutex> guard(m_Lock);
    m_bStopping = true;
    // Unblock connection threads waiting in recv or send.
    for (int nSocket : m_OpenSockets) shutdown(nSocket, SHUT_RDWR);
  }
  m_Released.notify_all();
  // The byte makes the pipe readable, which ends the accept thread's endless poll.
  if (m_nWakePipe[1] >= 0) (void)!write(m_nWakePipe[1], "x", 1);
  // Joined before the connections are collected: after this no thread can add to m_Connections.
  if (m_AcceptThread.joinable()) m_AcceptThread.join();
  std::vector<std::thread> connections;
  {
    // The threads are moved out so that they can be joined without the lock, which each Serve
    // needs for its own cleanup; joining under it would deadlock.
    std::lock_guard<std::mutex> guard(m_Lock);
    connections.swap(m_Connections);
  }
  for (std::thread& connection : connections) connection.join();
  for (int* pFd : { &m_nListenSocket, &m_nWakePipe[0], &m_nWakePipe[1] }) {
    if (*pFd >= 0) close(*pFd);
    *pFd = -1;
  }
}

std::string FaultServer_c::BaseURL() const { return "http://127.0.0.1:" + std::to_string(m_nPort) + "/"; }

int FaultServer_c::RequestCount(const std::string& path) {
  std::lock_guard<std::mutex> guard(m_Lock);
  if (path.empty()) return static_cast<int>(m_Requests.size());
  auto it = m_PathCounts.find(path);
  return it == m_PathCounts.end() ? 0 : it->second;
}

std::vector<FaultRequest_s> FaultServer_c::Requests() {
  std::lock_guard<std::mutex> guard(m_Lock);
  return m_Requests;
}

void FaultServer_c::ReleaseStalls() {
  {
    std::lock_guard<std::mutex> guard(m_Lock);
    m_bReleased = true;
  }
  m_Released.notify_all();
}

bool FaultServer_c::WaitForRelease() {
  std::unique_lock<std::mutex> lock(m_Lock);
  // Stopping wins over a release: with both flags set the wait ends but returns false, and the
  // caller sends nothing more.
  m_Released.wait(lock, [&] { return m_bStopping || m_bReleased; });
  return !m_bStopping;
}

void FaultServer_c::AcceptLoop() {
  pollfd fds[2] = { { m_nListenSocket, POLLIN, 0 }, { m_nWakePipe[0], POLLIN, 0 } };
  for (;;) {
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) return;
    int nSocket = accept4(m_nListenSocket, nullptr, nullptr, SOCK_CLOEXEC);
    if (nSocket < 0) continue;
    std::lock_guard<std::mutex> guard(m_Lock);
    // A connection accepted while Stop was running missed its shutdown pass over m_OpenSockets, so
    // it is closed here instead of getting a thread that Stop might wait on forever.
    if (m_bStopping) {
      close(nSocket);
      return;
    }
    // Registered before its thread starts and under the same lock, so Serve's cleanup always finds
    // the socket in the list.
    m_OpenSockets.push_back(nSocket);
    m_Connections.emplace_back(&FaultServer_c::Serve, this, nSocket);
  }
}

void FaultServer_c::Serve(int nSocket) {
  std::string head;
  if (ReadRequestHead(nSocket, head)) {
    FaultRequest_s request;
    size_t nLineEnd = head.find("\r\n");
    std::string first = head.substr(0, nLineEnd);
    size_t nSpace1 = first.find(' ');
    size_t nSpace2 = first.find(' ', nSpace1 + 1);
    request.m_Method = first.substr(0, nSpace1);
    request.m_Path = first.substr(nSpace1 + 1, nSpace2 - nSpace1 - 1);
    size_t nPosition = nLineEnd + 2;
    // Stops at the empty line that ends the head; body bytes that arrived in the same read are
    // ignored.
    while (nPosition < head.size()) {
      size_t nEnd = head.find("\r\n", nPosition);
      if (nEnd == std::string::npos || nEnd == nPosition) break;
      request.m_Headers.push_back(head.substr(nPosition, nEnd - nPosition));
      nPosition = nEnd + 2;
    }
    {
      std::lock_guard<std::mutex> guard(m_Lock);
      // The count before the increment is the index, so the first request for a path gets 0. A
      // handler that answers 503 while m_nIndex < 2 fails the first two requests and serves the
      // third.
      request.m_nIndex = m_PathCounts[request.m_Path]++;
      m_Requests.push_back(request);
    }
    // Called without m_Lock, so a slow handler does not hold up other connections and may itself
    // query the request counts.
    FaultResponse_s response = m_Handler(request);
    bool bGoOn = !response.m_bStallBeforeHeaders || WaitForRelease();
    if (bGoOn) {
      std::string out =
          "HTTP/1.1 " + std::to_string(response.m_nStatus) + " " + ReasonPhrase(response.m_nStatus) + "\r\n";
      if (!response.m_bNoContentLength) {
        int64_t nLength =
            response.m_nContentLength >= 0 ? response.m_nContentLength : static_cast<int64_t>(response.m_Body.size());
        out += "Content-Length: " + std::to_string(nLength) + "\r\n";
      }
      for (const std::string& line : response.m_Headers) out += line + "\r\n";
      out += "Connection: close\r\n\r\n";
      // With a 1000-byte body and m_nSendBytes 400, 400 bytes go out here and the other 600 after
      // the stall, at once without one, or never with m_bDrop. If the whole body fits, a stall
      // merely keeps the connection open after the last byte.
      size_t nFirst = std::min(response.m_nSendBytes, response.m_Body.size());
      bGoOn = SendAll(nSocket, out.data(), out.size()) && SendAll(nSocket, response.m_Body.data(), nFirst);
      if (bGoOn && nFirst < response.m_Body.size() && !response.m_bDrop) {
        if (!response.m_bStall || WaitForRelease()) {
          (void)SendAll(nSocket, response.m_Body.data() + nFirst, response.m_Body.size() - nFirst);
        }
      } else if (bGoOn && response.m_bStall && !response.m_bDrop) {
        (void)WaitForRelease();
      }
    }
  }
  std::lock_guard<std::mutex> guard(m_Lock);
  // Removed from the list and closed under one lock: otherwise Stop could shut down a descriptor
  // number the system has already given to something else.
  m_OpenSockets.erase(std::find(m_OpenSockets.begin(), m_OpenSockets.end(), nSocket));
  shutdown(nSocket, SHUT_RDWR);
  close(nSocket);
}

}  // namespace Test_n
