// A small HTTP/1.1 server on a free loopback port for the faults a real server does not make
// on demand: error statuses for the first requests of a path, stalled answers, refresh pages,
// dropped connections, wrong "Content-Length" values.
//
// A handler chosen by the test answers each request; it runs on the connection's own thread
// and may be called concurrently. Every answer closes its connection ("Connection: close").
// Stop (or destruction) ends stalled answers and joins every thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Test_n {

struct FaultRequest_s {
  std::string m_Method;
  std::string m_Path;                  // as requested, query included
  std::vector<std::string> m_Headers;  // "Name: value" lines
  int m_nIndex { 0 };                  // earlier requests for the same path

  // The value of a header (name compared without regard to case); empty when absent.
  std::string Header(const std::string& name) const;
};

struct FaultResponse_s {
  int m_nStatus { 200 };
  std::string m_Body;
  std::vector<std::string> m_Headers;    // extra header lines ("Location: /x")
  int64_t m_nContentLength { -1 };       // announced length; -1: the body's size
  bool m_bNoContentLength { false };     // send no length: the body ends when the connection closes
  size_t m_nSendBytes { SIZE_MAX };      // body bytes sent before the fault below
  bool m_bStall { false };               // after m_nSendBytes: wait until released (then send the rest) or stopped
  bool m_bDrop { false };                // after m_nSendBytes: close the connection
  bool m_bStallBeforeHeaders { false };  // send nothing until released or stopped

  static FaultResponse_s Ok(std::string body);
  static FaultResponse_s Status(int nStatus, std::string body = {});
};

using FaultHandler_t = std::function<FaultResponse_s(const FaultRequest_s& request)>;

class FaultServer_c {
 public:
  explicit FaultServer_c(FaultHandler_t handler);
  ~FaultServer_c();
  FaultServer_c(const FaultServer_c&) = delete;
  FaultServer_c& operator=(const FaultServer_c&) = delete;

  // Binds a free 127.0.0.1 port and starts accepting.
  [[nodiscard]] bool Start();
  void Stop();

  uint16_t Port() const { return m_nPort; }
  // "http://127.0.0.1:<port>/"
  std::string BaseURL() const;

  // Requests received so far for path (all paths when empty).
  int RequestCount(const std::string& path = {});
  std::vector<FaultRequest_s> Requests();
  // Stalled answers continue, and later ones no longer stall.
  void ReleaseStalls();

 private:
  void AcceptLoop();
  void Serve(int nSocket);
  // Waits until released or stopped; true when released.
  bool WaitForRelease();

  FaultHandler_t m_Handler;
  int m_nListenSocket { -1 };
  int m_nWakePipe[2] { -1, -1 };
  uint16_t m_nPort { 0 };
  std::thread m_AcceptThread;

  std::mutex m_Lock;
  std::condition_variable m_Released;
  // Guarded by m_Lock.
  bool m_bStopping { false };
  bool m_bReleased { false };
  std::vector<std::thread> m_Connections;
  std::vector<int> m_OpenSockets;
  std::vector<FaultRequest_s> m_Requests;
  std::map<std::string, int> m_PathCounts;
};

}  // namespace Test_n
