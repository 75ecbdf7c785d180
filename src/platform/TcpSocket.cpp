/*
 * Resolves host names to IPv4 addresses and runs a TCP connection with time limits on connecting
 * and receiving. Addresses and ports are in host byte order at the interface and are converted
 * only next to the system calls. A socket goes through Open, Connect, then SendAll and Receive;
 * failing system calls leave their errno in m_nError.
 */
#include "platform/TcpSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace Platform_n {

ResolveResult_e ResolveHostIPv4(const std::string& host, uint32_t* pAddress) {
  struct in_addr literal {};
  if (::inet_pton(AF_INET, host.c_str(), &literal) == 1) {
    *pAddress = ntohl(literal.s_addr);
    return RESOLVE_Ok;
  }
  struct addrinfo hints {};
  hints.ai_family = AF_INET;
  // Without a socket type getaddrinfo may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* pList = nullptr;
  int nResult = ::getaddrinfo(host.c_str(), nullptr, &hints, &pList);
  if (nResult != 0) {
    switch (nResult) {
      case EAI_NONAME: return RESOLVE_HostNotFound;
      case EAI_AGAIN: return RESOLVE_TryAgain;
      case EAI_FAIL: return RESOLVE_NoRecovery;
#ifdef EAI_NODATA
      case EAI_NODATA: return RESOLVE_NoData;
#endif
      case EAI_ADDRFAMILY: return RESOLVE_NoData;
      // Only for EAI_SYSTEM does errno hold the actual reason.
      case EAI_SYSTEM: return errno == EINTR ? RESOLVE_Interrupted : RESOLVE_Other;
      default: return RESOLVE_Other;
    }
  }
  // Stays so when the list has no IPv4 entry; otherwise the first one is taken.
  ResolveResult_e eResult = RESOLVE_NoData;
  for (struct addrinfo* p = pList; p != nullptr; p = p->ai_next) {
    if (p->ai_family == AF_INET && p->ai_addr != nullptr) {
      *pAddress = ntohl(reinterpret_cast<const struct sockaddr_in*>(p->ai_addr)->sin_addr.s_addr);
      eResult = RESOLVE_Ok;
      break;
    }
  }
  ::freeaddrinfo(pList);
  return eResult;
}

TcpSocket_c::~TcpSocket_c() { Close(); }

bool TcpSocket_c::Open() {
  // Reopening must not leak the descriptor of an earlier connection.
  Close();
  m_nFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (m_nFd < 0) {
    m_nError = errno;
    return false;
  }
  return true;
}

bool TcpSocket_c::Connect(uint32_t nAddress, uint16_t nPort, uint32_t nTimeoutMs) {
  if (m_nFd < 0) return false;
  struct sockaddr_in address {};
  address.sin_family = AF_INET;
  address.sin_port = htons(nPort);
  address.sin_addr.s_addr = htonl(nAddress);
  // A blocking connect could wait far longer than nTimeoutMs. In non-blocking mode it returns
  // EINPROGRESS and poll bounds the wait; the old flags come back once connected.
  int nFlags = ::fcntl(m_nFd, F_GETFL);
  ::fcntl(m_nFd, F_SETFL, nFlags | O_NONBLOCK);
  int nResult = ::connect(m_nFd, reinterpret_cast<const struct sockaddr*>(&address), sizeof(address));
  if (nResult != 0 && errno == EINPROGRESS) {
    struct pollfd poller {
      m_nFd, POLLOUT, 0
    };
    int nReady;
    do {
      nReady = ::poll(&poller, 1, static_cast<int>(nTimeoutMs));
    } while (nReady < 0 && errno == EINTR);
    if (nReady <= 0) {
      m_nError = nReady == 0 ? ETIMEDOUT : errno;
      return false;
    }
    // poll also reports the socket ready when the connection was refused, so SO_ERROR has to tell
    // success (0) from, say, ECONNREFUSED.
    int nSocketError = 0;
    socklen_t nLength = sizeof(nSocketError);
    ::getsockopt(m_nFd, SOL_SOCKET, SO_ERROR, &nSocketError, &nLength);
    if (nSocketError != 0) {
      m_nError = nSocketError;
      return false;
    }
  } else if (nResult != 0) {
    m_nError = errno;
    return false;
  }
  ::fcntl(m_nFd, F_SETFL, nFlags);
  return true;
}

bool TcpSocket_c::SendAll(const void* pData, size_t n) {
  const char* p = static_cast<const char*>(pData);
  while (n > 0) {
    // MSG_NOSIGNAL turns a write to a closed connection into EPIPE instead of a SIGPIPE that could
    // end the process. The kernel may take only a part: if 4 of 10 bytes go out, the loop
    // continues with the other 6.
    ssize_t nSent = ::send(m_nFd, p, n, MSG_NOSIGNAL);
    if (nSent < 0 && errno == EINTR) continue;
    if (nSent <= 0) {
      m_nError = errno;
      return false;
    }
    p += nSent;
    n -= static_cast<size_t>(nSent);
  }
  return true;
}

long TcpSocket_c::Receive(void* pBuffer, size_t n, uint32_t nTimeoutMs) {
  if (m_nFd < 0) return SOCKETRECEIVE_Error;
  struct pollfd poller {
    m_nFd, POLLIN, 0
  };
  int nReady;
  do {
    nReady = ::poll(&poller, 1, static_cast<int>(nTimeoutMs));
  } while (nReady < 0 && errno == EINTR);
  if (nReady < 0) {
    m_nError = errno;
    return SOCKETRECEIVE_Error;
  }
  if (nReady == 0) return SOCKETRECEIVE_TimedOut;
  ssize_t nReceived;
  do {
    nReceived = ::recv(m_nFd, pBuffer, n, 0);
  } while (nReceived < 0 && errno == EINTR);
  if (nReceived < 0) {
    m_nError = errno;
    return SOCKETRECEIVE_Error;
  }
  // For a non-zero n, 0 means that the peer has closed its sending side; a timeout has its own
  // code.
  return static_cast<long>(nReceived);
}

void TcpSocket_c::Close() {
  if (m_nFd >= 0) ::close(m_nFd);
  // Makes a repeated Close, such as the destructor's, do nothing, so a descriptor number reused
  // elsewhere is not closed.
  m_nFd = -1;
}

}  // namespace Platform_n
