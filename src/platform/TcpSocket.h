// A plain TCP client socket (POSIX sockets): the stand-in for the Windows Sockets calls of the
// bug report upload. Blocking sends; receives and connects wait at most a given time. No call
// logs: the caller knows the context. One thread uses a socket at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace Platform_n {

// Outcome of a host name look-up, in the categories the bug report log names.
enum ResolveResult_e : int {
  RESOLVE_Ok,
  RESOLVE_HostNotFound,
  RESOLVE_TryAgain,
  RESOLVE_NoRecovery,
  RESOLVE_NoData,
  RESOLVE_Interrupted,
  RESOLVE_Other,
};

// The first IPv4 address of host (a name or a dotted address), in host byte order.
[[nodiscard]] ResolveResult_e ResolveHostIPv4(const std::string& host, uint32_t* pAddress);

// clang-format off
enum : long {
  SOCKETRECEIVE_Closed  = 0,   // the peer closed the connection
  SOCKETRECEIVE_Error   = -1,
  SOCKETRECEIVE_TimedOut = -2, // nothing arrived in time
};
// clang-format on

class TcpSocket_c {
 public:
  TcpSocket_c() = default;
  ~TcpSocket_c();
  TcpSocket_c(const TcpSocket_c&) = delete;
  TcpSocket_c& operator=(const TcpSocket_c&) = delete;

  // Creates the socket (closing any previous one).
  [[nodiscard]] bool Open();
  // Connects to an IPv4 address (host byte order) and port, waiting at most nTimeoutMs.
  [[nodiscard]] bool Connect(uint32_t nAddress, uint16_t nPort, uint32_t nTimeoutMs);
  // Sends every byte (never raises SIGPIPE); false on an error.
  [[nodiscard]] bool SendAll(const void* pData, size_t n);
  // Waits at most nTimeoutMs for data: the count received, or a SOCKETRECEIVE_* value.
  long Receive(void* pBuffer, size_t n, uint32_t nTimeoutMs);
  void Close();
  bool IsOpen() const { return m_nFd >= 0; }
  // errno of the last failed call.
  int LastError() const { return m_nError; }

 private:
  int m_nFd { -1 };
  int m_nError { 0 };
};

}  // namespace Platform_n
