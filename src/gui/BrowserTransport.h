// BrowserTransport_c: the movie bridge over a loopback-only HTTP server, so the movie runs in an
// ordinary browser ("-browser") and in the end-to-end tests.
//
//   GET  /?token=<token>     The movie (Patcher.html). Sets the cookie "ashkarra_token".
//   GET  /<file>             A file of the movie's folder (scripts, styles, images).
//   POST /call               One call in the wire format of MovieBridge.h; the answer as JSON.
//   GET  /events             Server-Sent Events: one "data: {"method", "args"}" event per signal,
//                            with ids; a reconnecting client (Last-Event-ID) gets what it missed
//                            while the events are still kept (the last 512).
//
// Every request must carry the per-run token (query "token", header "X-Ashkarra-Token" or the
// cookie) and the Host header "127.0.0.1:<port>"; anything else gets 403. The server listens on
// 127.0.0.1 only, with TCP_NODELAY and a short keep-alive so that Stop is prompt.
//
// Calls are marshalled onto the main thread: the HTTP thread queues the call, wakes the main
// message queue and waits; the main thread answers them in DrainCalls (the front end calls it on
// every pass). Threads: Start, Stop and DrainCalls on the main thread; PushEvent on any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/String.h"
#include "gui/MovieHost.h"

namespace httplib {
class Server;
}

// The message the transport posts to wake the main loop for a call (ignored by the front ends).
inline constexpr uint32_t BROWSERTRANSPORT_WakeMessage = 0x0400 + 0x42;  // WM_USER + 0x42

class BrowserTransport_c {
 public:
  // Answers one call text (main thread).
  using CallHandler_t = std::function<String(std::string_view request)>;

  BrowserTransport_c();
  ~BrowserTransport_c();
  BrowserTransport_c(const BrowserTransport_c&) = delete;
  BrowserTransport_c& operator=(const BrowserTransport_c&) = delete;

  // Serves movieFolder (ending in "/") on 127.0.0.1, on nPort or (0) a free port. False (logged)
  // when the server cannot listen.
  [[nodiscard]] bool Start(const String& movieFolder, CallHandler_t handler, uint16_t nPort = 0);
  // Ends the server; waiting calls get an error answer, event streams end.
  void Stop();

  // Answers the queued calls (main thread).
  void DrainCalls();
  // Queues one event for every event stream (any thread).
  void PushEvent(const std::string& data);

  uint16_t GetPort() const { return m_nPort; }
  const std::string& GetToken() const { return m_Token; }
  // The address of the movie with the token: http://127.0.0.1:<port>/?token=<token>
  std::string GetURL() const;

 private:
  struct PendingCall_s;
  struct Event_s {
    uint64_t m_nId { 0 };
    std::string m_Data;
  };

  void SetUpRoutes();
  bool IsAllowed(const void* pRequest) const;
  // The event stream's writer: waits for events after nAfterId; false when the server stops.
  bool WaitForEvents(uint64_t nAfterId, std::deque<Event_s>& out);

  std::unique_ptr<httplib::Server> m_pServer;
  std::thread m_Thread;
  CallHandler_t m_Handler;
  String m_MovieFolder;
  std::string m_Token;
  uint16_t m_nPort { 0 };

  std::mutex m_Lock;
  std::condition_variable m_Condition;
  // Guarded by m_Lock
  std::deque<std::shared_ptr<PendingCall_s>> m_Calls;
  std::deque<Event_s> m_Events;
  uint64_t m_nNextEventId { 1 };
  bool m_bStopping { false };
};

// The movie host of the browser: signals become events of the transport.
class BrowserMovieHost_c final : public MovieHost_c {
 public:
  explicit BrowserMovieHost_c(BrowserTransport_c& transport) : m_Transport(transport) {}

 protected:
  void DeliverSignal(const std::string& method, const nlohmann::json& args) override;

 private:
  BrowserTransport_c& m_Transport;
};
