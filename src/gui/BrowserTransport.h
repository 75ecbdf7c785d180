// BrowserTransport_c: the movie bridge over a loopback-only HTTP server, so the movie runs in an
// ordinary browser ("-browser") and in the end-to-end tests.
//
//   GET  /?token=<token>        The movie (Patcher.html). Sets the file cookie (below).
//   GET  /<file>                A file of the movie's folder (scripts, styles, images).
//   POST /call                  One call in the wire format of MovieBridge.h, as application/json,
//                               with the token in the header "X-Ashkarra-Token"; the answer as JSON.
//   GET  /events?token=<token>  Server-Sent Events: one "data: {"method", "args"}" event per signal,
//                               with ids; a reconnecting client (Last-Event-ID) gets what it missed
//                               while the events are still kept (the last 512).
//
// The guards; a request that fails one gets 403 (a call of another content type 415):
// - The Host header is "127.0.0.1:<port>", so a name rebound to 127.0.0.1 gets nothing.
// - An Origin header, when present, is the movie's own origin "http://127.0.0.1:<port>": a page of
//   another origin (another local port too) never reaches the movie's functions.
// - Every call carries the per-run token in its header. A page of another origin can send that
//   header only after a CORS preflight, and the server never answers one with CORS headers. A
//   call's body is application/json, a type no form and no "no-cors" request can send.
// - The movie and the event stream carry the token (query "token" or the header). The page
//   takes the token from its own address and sends it with its calls and its event stream.
// - The other files of the movie may instead carry the file cookie "ashkarra_files_<port>".
//   Browsers send cookies to every port of a host, so a server on another local port may see it:
//   its value is a second random key that opens only these files, never the token.
// The server listens on 127.0.0.1 only, with TCP_NODELAY and a short keep-alive so that Stop is
// prompt. OpenInBrowser hands the tokened address to the browser through a private forwarding
// page (Platform_n::ForwardingPage_c), never on a command line; Stop removes the page.
//
// Calls are marshalled onto the main thread: the HTTP thread queues the call, wakes the main
// message queue and waits; the main thread answers them in DrainCalls (the front end calls it on
// every pass). Threads: Start, Stop, OpenInBrowser and DrainCalls on the main thread; PushEvent on
// any thread.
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
#include "platform/Process.h"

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
  // Ends the server; waiting calls get an error answer, event streams end, the forwarding page
  // of OpenInBrowser is removed.
  void Stop();
  // Opens the movie in the user's browser: writes the forwarding page to GetURL() and opens it
  // with the desktop's handler. False (logged) when the page cannot be written or the handler
  // cannot be started.
  [[nodiscard]] bool OpenInBrowser();

  // Answers the queued calls (main thread).
  void DrainCalls();
  // Queues one event for every event stream (any thread).
  void PushEvent(const std::string& data);

  uint16_t GetPort() const { return m_nPort; }
  const std::string& GetToken() const { return m_Token; }
  // The address of the movie with the token: http://127.0.0.1:<port>/?token=<token>
  std::string GetURL() const;
  // The forwarding page written by OpenInBrowser; empty when there is none.
  const std::string& GetForwardingPagePath() const { return m_ForwardingPage.GetPath(); }

 private:
  struct PendingCall_s;
  struct Event_s {
    uint64_t m_nId { 0 };
    std::string m_Data;
  };

  void SetUpRoutes();
  // Why the request (an httplib::Request) is refused, for the log; nullptr when it is allowed.
  const char* FindRefusal(const void* pRequest) const;
  std::string GetOrigin() const;
  std::string GetFileCookieName() const;
  // The event stream's writer: waits for events after nAfterId; false when the server stops.
  bool WaitForEvents(uint64_t nAfterId, std::deque<Event_s>& out);

  std::unique_ptr<httplib::Server> m_pServer;
  std::thread m_Thread;
  CallHandler_t m_Handler;
  String m_MovieFolder;
  std::string m_Token;
  std::string m_FileKey;  // the value of the file cookie
  uint16_t m_nPort { 0 };
  Platform_n::ForwardingPage_c m_ForwardingPage;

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
