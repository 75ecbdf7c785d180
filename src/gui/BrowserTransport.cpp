/*
 * Serves the movie's files, its calls and its signals to a browser through httplib, and carries
 * data between the HTTP threads and the main thread. A request first passes FindRefusal, then a
 * route. A call waits in a queue until DrainCalls runs the handler and fulfils its promise, which
 * releases the HTTP thread. Signals go the other way: PushEvent numbers and stores them, and each
 * open event stream copies out what is newer than its own position. One mutex guards both queues,
 * the id counter and the stop flag; the keys and the port are set in Start before the server
 * thread exists.
 */
#include "gui/BrowserTransport.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <future>
#include <random>

#include "core/Debug.h"
#include "core/FileSystem.h"
#include "core/IOBuffer.h"
#include "platform/MessageQueue.h"

namespace {

constexpr const char* kCategory = "Browser";
constexpr const char* kFileCookiePrefix = "ashkarra_files_";
constexpr const char* kTokenHeader = "X-Ashkarra-Token";
// Must stay lower case: IsCallType lowers the header before it compares.
constexpr const char* kCallType = "application/json";
constexpr size_t kKeptEvents = 512;
constexpr size_t kMaxCallBytes = 1024 * 1024;
// A call that the main thread does not answer within this time gets an error (a stuck main loop
// must not hold HTTP threads forever).
constexpr auto kCallTimeout = std::chrono::seconds(30);
// An idle event stream sends a comment this often, so a closed browser tab is noticed.
constexpr auto kHeartbeat = std::chrono::seconds(10);

// Each 32-bit word gives eight hex digits, lowest byte first and high nibble before low, so
// 0x12ab34cd becomes "cd34ab12". Eight words make a token of 64 characters, all of which can stand
// unescaped in a URL, a header or a cookie.
std::string RandomToken() {
  std::random_device device;
  static const char kHex[] = "0123456789abcdef";
  std::string token;
  for (int i = 0; i < 8; ++i) {
    uint32_t nWord = device();
    for (int j = 0; j < 4; ++j) {
      token += kHex[(nWord >> (j * 8 + 4)) & 15];
      token += kHex[(nWord >> (j * 8)) & 15];
    }
  }
  return token;
}

// The cookie value of name in a Cookie header ("a=1; b=2"), empty when absent.
std::string CookieValue(const std::string& header, const std::string& name) {
  size_t nPos = 0;
  while (nPos < header.size()) {
    size_t nEnd = header.find(';', nPos);
    if (nEnd == std::string::npos) nEnd = header.size();
    std::string part = header.substr(nPos, nEnd - nPos);
    size_t nStart = part.find_first_not_of(' ');
    if (nStart != std::string::npos) part = part.substr(nStart);
    // The "=" must follow the name directly, so looking for "b" skips "bc=2". For "a=1; b=2" the
    // second part is " b=2", trimmed to "b=2", and "2" is returned. With duplicates the first one
    // wins.
    if (part.size() > name.size() && part.compare(0, name.size(), name) == 0 && part[name.size()] == '=') {
      return part.substr(name.size() + 1);
    }
    nPos = nEnd + 1;
  }
  return {};
}

// Compares without an early exit, so the time does not tell how much of a guess was right.
bool TokenEquals(const std::string& a, const std::string& b) {
  // An absent header, parameter or cookie arrives here as an empty string. Refusing empty values
  // keeps it from matching a key that has not been set yet.
  if (a.size() != b.size() || a.empty()) return false;
  unsigned char nDiff = 0;
  for (size_t i = 0; i < a.size(); ++i) nDiff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return nDiff == 0;
}

// The suffix match is case-sensitive, and an unknown ending falls back to a binary type. Responses
// also carry "nosniff", so browsers reject a script or style sheet whose type is wrong: a new kind
// of file in the movie needs its entry here.
const char* ContentType(const std::string& name) {
  struct Type_s {
    const char* m_pzExtension;
    const char* m_pzType;
  };
  static const Type_s kTypes[] = {
    { ".html", "text/html; charset=utf-8" },
    { ".js", "text/javascript; charset=utf-8" },
    { ".css", "text/css; charset=utf-8" },
    { ".svg", "image/svg+xml" },
    { ".png", "image/png" },
    { ".jpg", "image/jpeg" },
    { ".woff2", "font/woff2" },
    { ".json", "application/json" },
  };
  for (const Type_s& type : kTypes) {
    size_t nLength = strlen(type.m_pzExtension);
    if (name.size() > nLength && name.compare(name.size() - nLength, nLength, type.m_pzExtension) == 0)
      return type.m_pzType;
  }
  return "application/octet-stream";
}

// A file name of the movie folder: letters, digits, "-", "_", "." and "/" between names; no
// empty, "." or ".." component.
bool IsSafeFileName(const std::string& name) {
  if (name.empty() || name.size() > 200) return false;
  size_t nStart = 0;
  // The "<=" lets the loop see the empty part behind a trailing slash: for "img/" the second round
  // starts at 4, the size, and refuses the name. For "img/a.png" the start moves from 0 to 4 to
  // 10, past the size of 9, and the loop ends.
  while (nStart <= name.size()) {
    size_t nEnd = name.find('/', nStart);
    if (nEnd == std::string::npos) nEnd = name.size();
    std::string part = name.substr(nStart, nEnd - nStart);
    if (part.empty() || part == "." || part == "..") return false;
    for (char c : part) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.') return false;
    }
    nStart = nEnd + 1;
  }
  return true;
}

// True when the Content-Type header names the call type (parameters such as a charset may follow).
bool IsCallType(const std::string& header) {
  // Without a ";" find returns npos and the whole header is kept. "Application/JSON ;
  // charset=utf-8" is cut, trimmed and lowered to "application/json"; a missing or blank header
  // returns false.
  std::string type = header.substr(0, header.find(';'));
  size_t nStart = type.find_first_not_of(" \t");
  size_t nEnd = type.find_last_not_of(" \t");
  if (nStart == std::string::npos) return false;
  type = type.substr(nStart, nEnd - nStart + 1);
  std::transform(type.begin(), type.end(), type.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return type == kCallType;
}

void Refuse(httplib::Response& response, int nStatus) {
  response.status = nStatus;
  response.set_content(nStatus == 415 ? "Unsupported Media Type\n" : "Forbidden\n", "text/plain");
}

void SetNoStore(httplib::Response& response) {
  response.set_header("Cache-Control", "no-store");
  response.set_header("X-Content-Type-Options", "nosniff");
}

}  // namespace

// Owned jointly by the waiting HTTP thread and the queue, so the promise stays valid for the main
// thread even when the HTTP thread has given up waiting.
struct BrowserTransport_c::PendingCall_s {
  std::string m_Request;
  std::promise<std::string> m_Answer;
};

BrowserTransport_c::BrowserTransport_c() = default;

BrowserTransport_c::~BrowserTransport_c() { Stop(); }

// Useful only after a successful Start, which sets both the port and the token.
std::string BrowserTransport_c::GetURL() const {
  return "http://127.0.0.1:" + std::to_string(m_nPort) + "/?token=" + m_Token;
}

std::string BrowserTransport_c::GetOrigin() const { return "http://127.0.0.1:" + std::to_string(m_nPort); }

// Cookies are not separated by port, so the port in the name keeps two running instances from
// overwriting each other's key.
std::string BrowserTransport_c::GetFileCookieName() const { return kFileCookiePrefix + std::to_string(m_nPort); }

// Makes new keys on each call, so addresses and cookies from an earlier Start stop working. A
// running transport must be stopped before it is started again.
bool BrowserTransport_c::Start(const String& movieFolder, CallHandler_t handler, uint16_t nPort) {
  m_MovieFolder = movieFolder;
  m_Handler = std::move(handler);
  m_Token = RandomToken();
  m_FileKey = RandomToken();
  m_pServer = std::make_unique<httplib::Server>();
  m_pServer->set_tcp_nodelay(true);
  m_pServer->set_keep_alive_max_count(20);
  m_pServer->set_keep_alive_timeout(1);
  m_pServer->set_read_timeout(5, 0);
  m_pServer->set_write_timeout(5, 0);
  m_pServer->set_payload_max_length(kMaxCallBytes);
  SetUpRoutes();
  // Binding is separate from listening so that the real port is known before the first request:
  // FindRefusal compares the Host and Origin headers with it.
  int nBound = nPort == 0 ? m_pServer->bind_to_any_port("127.0.0.1")
                          : (m_pServer->bind_to_port("127.0.0.1", nPort) ? nPort : -1);
  if (nBound <= 0) {
    dbPrint(DBLEVEL_Error, kCategory, "Cannot listen on 127.0.0.1:%u\n", static_cast<unsigned>(nPort));
    m_pServer.reset();
    return false;
  }
  m_nPort = static_cast<uint16_t>(nBound);
  {
    // Cleared before the thread starts; after an earlier Stop the flag is still set, and calls
    // would get 503 and event streams would end at once.
    std::lock_guard<std::mutex> guard(m_Lock);
    m_bStopping = false;
  }
  m_Thread = std::thread([this] { (void)m_pServer->listen_after_bind(); });
  dbPrint(DBLEVEL_Important, kCategory, "Serving the movie at http://127.0.0.1:%u/\n", static_cast<unsigned>(m_nPort));
  return true;
}

// The order matters: blocked handlers are released first, because the join waits for the server's
// workers to finish. Otherwise it could last until a call times out or a stream reaches its
// heartbeat. A second Stop, or one after a failed Start, returns at once because there is no
// server.
void BrowserTransport_c::Stop() {
  if (!m_pServer) return;
  std::deque<std::shared_ptr<PendingCall_s>> calls;
  {
    std::lock_guard<std::mutex> guard(m_Lock);
    m_bStopping = true;
    // Setting the flag and taking the queue under one lock leaves no gap: a call is either in this
    // batch and answered below, or its handler sees the flag and returns 503.
    calls.swap(m_Calls);
  }
  m_Condition.notify_all();
  for (const auto& pCall : calls) pCall->m_Answer.set_value(R"({"ok":false,"error":"the program is closing"})");
  m_pServer->stop();
  if (m_Thread.joinable()) m_Thread.join();
  m_pServer.reset();
  m_ForwardingPage.Remove();
}

// Needs a successful Start, since the page holds the address from GetURL. The page is left in
// place here even on success, because the browser reads it later; Stop removes it.
bool BrowserTransport_c::OpenInBrowser() {
  std::string error;
  if (!m_ForwardingPage.Create(GetURL(), &error)) {
    dbPrint(DBLEVEL_Error, kCategory, "Cannot write the page that opens the movie: %s\n", error.c_str());
    return false;
  }
  if (!m_ForwardingPage.Open()) {
    dbPrint(DBLEVEL_Warning, kCategory, "Could not start xdg-open for %s\n", m_ForwardingPage.GetPath().c_str());
    return false;
  }
  return true;
}

// Checks run from the general to the specific: host, origin, then the key the path needs. The
// pointer must be to an httplib::Request, as the cast is unchecked.
const char* BrowserTransport_c::FindRefusal(const void* pRequest) const {
  const auto& request = *static_cast<const httplib::Request*>(pRequest);
  // The count is checked as well because get_header_value returns just one of several values, and
  // a second Host header would go unseen.
  if (request.get_header_value_count("Host") != 1 ||
      request.get_header_value("Host") != "127.0.0.1:" + std::to_string(m_nPort)) {
    return "foreign host";
  }
  // Browsers send Origin with every POST and every cross-origin fetch. A cross-origin request
  // without one (a navigation, an embedded file) is a GET that still needs the token.
  size_t nOrigins = request.get_header_value_count("Origin");
  if (nOrigins > 1 || (nOrigins == 1 && request.get_header_value("Origin") != GetOrigin())) return "foreign origin";
  bool bTokenHeader = TokenEquals(request.get_header_value(kTokenHeader), m_Token);
  if (request.path == "/call") {
    if (request.method != "POST") return "not a call";
    return bTokenHeader ? nullptr : "call without the token header";
  }
  // Anything else only reads (a preflight, OPTIONS, ends here).
  if (request.method != "GET" && request.method != "HEAD") return "not a read";
  if (bTokenHeader || TokenEquals(request.get_param_value("token"), m_Token)) return nullptr;
  // Reached only without a valid token. The file cookie is not accepted for these two paths: with
  // the cookie alone "/app.js" is allowed, while "/events" is refused.
  if (request.path == "/" || request.path == "/events") return "no token";
  if (TokenEquals(CookieValue(request.get_header_value("Cookie"), GetFileCookieName()), m_FileKey)) return nullptr;
  return "no token or file cookie";
}

void BrowserTransport_c::SetUpRoutes() {
  m_pServer->set_pre_routing_handler([this](const httplib::Request& request, httplib::Response& response) {
    const char* pzRefusal = FindRefusal(&request);
    if (pzRefusal == nullptr) return httplib::Server::HandlerResponse::Unhandled;
    std::string origin = request.get_header_value("Origin");
    dbPrint(DBLEVEL_Warning, kCategory, "Refused %s %s (%s%s%s)\n", request.method.c_str(), request.path.c_str(),
            pzRefusal, origin.empty() ? "" : ", origin ", origin.c_str());
    Refuse(response, 403);
    return httplib::Server::HandlerResponse::Handled;
  });

  m_pServer->Post("/call", [this](const httplib::Request& request, httplib::Response& response) {
    if (!IsCallType(request.get_header_value("Content-Type"))) {
      dbPrint(DBLEVEL_Warning, kCategory, "Refused a call of type \"%s\"\n",
              request.get_header_value("Content-Type").c_str());
      Refuse(response, 415);
      return;
    }
    auto pCall = std::make_shared<PendingCall_s>();
    pCall->m_Request = request.body;
    std::future<std::string> answer = pCall->m_Answer.get_future();
    {
      // The flag is tested under the same lock that guards the push, so no call can enter the
      // queue after Stop has emptied it.
      std::lock_guard<std::mutex> guard(m_Lock);
      if (m_bStopping) {
        response.status = 503;
        return;
      }
      m_Calls.push_back(pCall);
    }
    // Posted after the push, so the main thread finds the call when it wakes.
    Platform_n::GetMainMessageQueue().Post({ BROWSERTRANSPORT_WakeMessage, 0, 0 });
    // A timeout does not withdraw the call. It stays queued and DrainCalls still runs it, so a 504
    // does not mean that the call had no effect.
    if (answer.wait_for(kCallTimeout) != std::future_status::ready) {
      response.status = 504;
      return;
    }
    SetNoStore(response);
    response.set_content(answer.get(), "application/json");
  });

  m_pServer->Get("/events", [this](const httplib::Request& request, httplib::Response& response) {
    uint64_t nAfter = 0;
    std::string lastId = request.get_header_value("Last-Event-ID");
    {
      std::lock_guard<std::mutex> guard(m_Lock);
      // A new stream starts behind the latest event and gets no old ones. With 9 as the latest id,
      // a Last-Event-ID of 5 resumes at 6, while 700, perhaps from an earlier run, is ignored and
      // the stream waits for 10.
      nAfter = m_nNextEventId - 1;
      if (!lastId.empty()) {
        uint64_t nLast = std::strtoull(lastId.c_str(), nullptr, 10);
        if (nLast < nAfter) nAfter = nLast;
      }
    }
    SetNoStore(response);
    // httplib calls the provider again for each chunk, so the position lives on the heap, where it
    // outlasts this handler and carries over between calls.
    auto pAfter = std::make_shared<uint64_t>(nAfter);
    response.set_chunked_content_provider("text/event-stream", [this, pAfter](size_t, httplib::DataSink& sink) {
      std::deque<Event_s> events;
      if (!WaitForEvents(*pAfter, events)) return false;
      std::string text;
      if (events.empty()) text = ": keep-alive\n\n";
      for (const Event_s& event : events) {
        // The browser returns the id as Last-Event-ID when it reconnects. The data must be a
        // single line, since a line break would end the field.
        text += "id: " + std::to_string(event.m_nId) + "\ndata: " + event.m_Data + "\n\n";
        *pAfter = event.m_nId;
      }
      return sink.write(text.data(), text.size());
    });
  });

  // Registered last because httplib takes the first route that matches, and this pattern also fits
  // "/events".
  m_pServer->Get(R"(/(.*))", [this](const httplib::Request& request, httplib::Response& response) {
    std::string name = request.matches[1];
    bool bMovie = name.empty();
    if (bMovie) name = MOVIEHOST_MovieFile;
    if (!IsSafeFileName(name)) {
      response.status = 404;
      return;
    }
    IOBuffer buffer;
    if (!IOBuffer::LoadFile(buffer, (m_MovieFolder + name).c_str(), true)) {
      response.status = 404;
      return;
    }
    SetNoStore(response);
    if (bMovie) {
      // The movie's own files are fetched with the file cookie (scripts cannot read it).
      response.set_header("Set-Cookie", GetFileCookieName() + "=" + m_FileKey + "; Path=/; HttpOnly; SameSite=Strict");
    }
    response.set_content(std::string(reinterpret_cast<const char*>(buffer.GetData()), buffer.GetSize()),
                         ContentType(name));
  });
}

// Copies the events out under the lock, so the slow network write happens without it. True with an
// empty list means the heartbeat time passed.
bool BrowserTransport_c::WaitForEvents(uint64_t nAfterId, std::deque<Event_s>& out) {
  std::unique_lock<std::mutex> guard(m_Lock);
  // Ids rise along the queue, so the last one tells whether anything is new. The test also runs
  // before the wait, so events pushed between two chunks are sent without delay.
  auto HasNew = [&] { return m_bStopping || (!m_Events.empty() && m_Events.back().m_nId > nAfterId); };
  (void)m_Condition.wait_for(guard, kHeartbeat, HasNew);
  if (m_bStopping) return false;
  for (const Event_s& event : m_Events) {
    if (event.m_nId > nAfterId) out.push_back(event);
  }
  return true;
}

void BrowserTransport_c::PushEvent(const std::string& data) {
  {
    std::lock_guard<std::mutex> guard(m_Lock);
    // Number and insertion share one lock, which keeps the ids ascending when several threads
    // push. After 600 events, ids 89 to 600 are still kept.
    m_Events.push_back({ m_nNextEventId++, data });
    while (m_Events.size() > kKeptEvents) m_Events.pop_front();
  }
  m_Condition.notify_all();
}

void BrowserTransport_c::DrainCalls() {
  for (;;) {
    std::shared_ptr<PendingCall_s> pCall;
    {
      std::lock_guard<std::mutex> guard(m_Lock);
      if (m_Calls.empty()) return;
      pCall = std::move(m_Calls.front());
      m_Calls.pop_front();
    }
    // Runs without the lock, because a handler may raise a signal and PushEvent takes the same
    // non-recursive mutex.
    String answer = m_Handler ? m_Handler(pCall->m_Request) : String(R"({"ok":false,"error":"no handler"})");
    pCall->m_Answer.set_value(std::move(answer));
  }
}

void BrowserMovieHost_c::DeliverSignal(const std::string& method, const nlohmann::json& args) {
  nlohmann::json event { { "method", method }, { "args", args } };
  // The indent of -1 keeps the JSON on one line, as the event stream needs. Invalid UTF-8 is
  // replaced; by default dump would throw on it.
  m_Transport.PushEvent(event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}
