// The browser transport as a browser sees it: a real server on loopback and httplib's client.
#include "gui/BrowserTransport.h"

#include <httplib.h>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "platform/Clock.h"
#include "platform/Environment.h"
#include "platform/Thread.h"
#include "support/TestSupport.h"

namespace {

// Each test gets its own started transport over a temporary folder. m_Folder is declared before
// m_Transport, so the transport is destroyed first and the folder it serves still exists at that
// moment. The handler writes m_nCalls and m_HandlerThread without a lock, which relies on calls
// being run inside DrainCalls on the test's own thread.
class BrowserTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Test_n::WriteFile(m_Folder / "movie/Patcher.html", "<html>movie</html>");
    Test_n::WriteFile(m_Folder / "movie/patcher.css", "body{}");
    // Lies beside movie/ and not in it, so a path that climbs one level would reach it. The word
    // in it is what the path cases search for in the answers.
    Test_n::WriteFile(m_Folder / "secret.txt", "secret");
    auto handler = [this](std::string_view request) {
      m_HandlerThread = std::this_thread::get_id();
      ++m_nCalls;
      // The request text goes in unquoted, so a JSON request gives a JSON answer: {"a":1} becomes
      // {"echo":{"a":1}}.
      return String("{\"echo\":") + String(request) + "}";
    };
    // A fatal failure in SetUp makes gtest skip the test body, so the tests can use the port and
    // the token without checking the start again.
    ASSERT_TRUE(m_Transport.Start(m_Folder / "movie/", handler));
  }
  // Gives a fresh client per call, so each browser thread can own one. The read timeout turns an
  // answer that does not come within 10 seconds into an empty result instead of a test run that
  // hangs.
  httplib::Client Client() {
    httplib::Client client("127.0.0.1", m_Transport.GetPort());
    client.set_read_timeout(10, 0);
    return client;
  }
  std::string HostHeader() const { return "127.0.0.1:" + std::to_string(m_Transport.GetPort()); }
  std::string Origin() const { return "http://" + HostHeader(); }
  // The file cookie that the movie's answer sets ("ashkarra_files_<port>=<key>").
  std::string FileCookie() {
    // Loads the movie with the token in the query, the one request here that is expected to set
    // the cookie. A failed request gives an empty string.
    httplib::Result movie = Client().Get("/?token=" + m_Transport.GetToken());
    if (!movie) return {};
    std::string cookie = movie->get_header_value("Set-Cookie");
    // Cuts off the attributes, which start at the first ';', because a browser sends back just
    // name=value. Without a ';' the whole header value is kept.
    return cookie.substr(0, cookie.find(';'));
  }
  // Answers calls on this thread (the main thread of the test) until done is set.
  void DrainUntil(const std::atomic<bool>& bDone) {
    // A call blocks its browser thread until this thread runs it, so joining that thread without
    // draining first would stall both. The loop also ends for a refused or failed request, since
    // the browser thread sets bDone in either case.
    while (!bDone) {
      m_Transport.DrainCalls();
      std::this_thread::yield();
    }
  }

  Test_n::TempFolder_c m_Folder;
  BrowserTransport_c m_Transport;
  std::thread::id m_HandlerThread;
  int m_nCalls { 0 };  // calls that reached the handler
};

// Runs a table of GET requests: 403 where the credential, the Host or the Origin is refused, 404
// where the token is right but the path leads to no file of the movie folder.
TEST_F(BrowserTransportTest, RequestsNeedTheTokenAndTheLoopbackHost) {
  const std::string token = m_Transport.GetToken();
  // The length matters to the "wrong token" row below: its 64 zeros have the right size, so the
  // refusal comes from the content.
  ASSERT_EQ(token.size(), 64u);
  const std::string fileCookie = FileCookie();
  const std::string port = std::to_string(m_Transport.GetPort());
  ASSERT_EQ(fileCookie.rfind("ashkarra_files_" + port + "=", 0), 0u) << fileCookie;
  // The cookie reaches servers on other local ports too: its value must not be the token.
  EXPECT_EQ(fileCookie.find(token), std::string::npos);
  // The file cookie opens the movie's files, such as patcher.css, but neither the movie page nor
  // the event stream. A token placed in that cookie is refused too, so the two values cannot be
  // exchanged for one another.
  const struct {
    const char* m_pzName;
    std::string m_Path;
    httplib::Headers m_Headers;
    int m_nStatus;
  } kCases[] = {
    { "no token", "/", {}, 403 },
    { "wrong token", "/?token=" + std::string(64, '0'), {}, 403 },
    { "empty token", "/?token=", {}, 403 },
    { "other host name", "/?token=" + token, { { "Host", "localhost:" + port } }, 403 },
    { "foreign host", "/?token=" + token, { { "Host", "attacker.example" } }, 403 },
    { "token in the query", "/?token=" + token, {}, 200 },
    { "token as header", "/patcher.css", { { "X-Ashkarra-Token", token } }, 200 },
    { "file cookie", "/patcher.css", { { "Cookie", "a=b; " + fileCookie } }, 200 },
    { "file cookie for the movie", "/", { { "Cookie", fileCookie } }, 403 },
    { "file cookie for the events", "/events", { { "Cookie", fileCookie } }, 403 },
    { "token as cookie", "/patcher.css", { { "Cookie", "ashkarra_files_" + port + "=" + token } }, 403 },
    { "own origin", "/patcher.css?token=" + token, { { "Origin", Origin() } }, 200 },
    { "origin of another local port", "/patcher.css?token=" + token, { { "Origin", "http://127.0.0.1:1" } }, 403 },
    { "opaque origin", "/patcher.css?token=" + token, { { "Origin", "null" } }, 403 },
    { "events without token", "/events", {}, 403 },
    { "outside the folder", "/../secret.txt?token=" + token, {}, 404 },
    { "encoded dots", "/%2e%2e/secret.txt?token=" + token, {}, 404 },
    { "missing file", "/nothing.js?token=" + token, {}, 404 },
  };
  // One client serves every row. A Host header given in a row replaces the one httplib would fill
  // in from the address.
  httplib::Client client = Client();
  for (const auto& test : kCases) {
    SCOPED_TRACE(test.m_pzName);
    httplib::Result result = client.Get(test.m_Path, test.m_Headers);
    // A 403 or 404 is still a result; an empty one means that the exchange itself failed, and
    // reading the status would then be invalid.
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, test.m_nStatus);
    // Holds for error pages as well: a 404 text that repeated the requested path "/../secret.txt"
    // would fail here.
    EXPECT_EQ(result->body.find("secret"), std::string::npos);
  }

  httplib::Result movie = client.Get("/?token=" + token);
  ASSERT_TRUE(movie);
  EXPECT_EQ(movie->body, "<html>movie</html>");
  // HttpOnly hides the cookie from page scripts. SameSite=Strict stops requests from other sites,
  // but a site does not include the port, so pages of other local ports are left to the Origin
  // check in the table.
  EXPECT_EQ(movie->get_header_value("Set-Cookie"), fileCookie + "; Path=/; HttpOnly; SameSite=Strict");
  EXPECT_EQ(movie->get_header_value("Content-Type"), "text/html; charset=utf-8");
}

// A page of another origin (a server on another local port) must not reach the movie's functions
// by any request a browser lets it send, and no call reaches the handler without the token header.
TEST_F(BrowserTransportTest, CallsNeedTheTokenHeaderTheOwnOriginAndJson) {
  const std::string token = m_Transport.GetToken();
  const std::string fileCookie = FileCookie();
  // What a browser asks before a cross-origin POST with a JSON body and the token header. Unless
  // the answer grants it with Access-Control headers, the browser does not send the call itself.
  const httplib::Headers kPreflight = { { "Origin", "http://127.0.0.1:1" },
                                        { "Access-Control-Request-Method", "POST" },
                                        { "Access-Control-Request-Headers", "content-type,x-ashkarra-token" } };
  // m_pzType is the content type of the body and is read for POST rows alone, hence nullptr in the
  // OPTIONS and GET rows.
  const struct {
    const char* m_pzName;
    const char* m_pzMethod;
    std::string m_Path;
    httplib::Headers m_Headers;
    const char* m_pzType;
    int m_nStatus;
  } kCases[] = {
    { "from the movie",
      "POST",
      "/call",
      { { "Origin", Origin() }, { "X-Ashkarra-Token", token } },
      "application/json",
      200 },
    { "without an origin", "POST", "/call", { { "X-Ashkarra-Token", token } }, "application/json; charset=utf-8", 200 },
    { "from another local port",
      "POST",
      "/call",
      { { "Origin", "http://127.0.0.1:1" }, { "X-Ashkarra-Token", token } },
      "application/json",
      403 },
    { "from a host name",
      "POST",
      "/call",
      { { "Origin", "http://localhost:" + std::to_string(m_Transport.GetPort()) }, { "X-Ashkarra-Token", token } },
      "application/json",
      403 },
    { "from a sandboxed frame",
      "POST",
      "/call",
      { { "Origin", "null" }, { "X-Ashkarra-Token", token } },
      "application/json",
      403 },
    { "token in the query", "POST", "/call?token=" + token, {}, "application/json", 403 },
    { "token as cookie", "POST", "/call", { { "Cookie", "ashkarra_token=" + token } }, "application/json", 403 },
    { "file cookie", "POST", "/call", { { "Cookie", fileCookie } }, "application/json", 403 },
    { "plain text", "POST", "/call", { { "X-Ashkarra-Token", token } }, "text/plain", 415 },
    { "form", "POST", "/call", { { "X-Ashkarra-Token", token } }, "application/x-www-form-urlencoded", 415 },
    { "json as a suffix", "POST", "/call", { { "X-Ashkarra-Token", token } }, "text/plain; a=application/json", 415 },
    { "preflight", "OPTIONS", "/call", kPreflight, nullptr, 403 },
    { "preflight of the own origin",
      "OPTIONS",
      "/call",
      { { "Origin", Origin() }, { "Access-Control-Request-Method", "POST" } },
      nullptr,
      403 },
    { "call read by GET", "GET", "/call", { { "X-Ashkarra-Token", token } }, nullptr, 403 },
  };
  for (const auto& test : kCases) {
    SCOPED_TRACE(test.m_pzName);
    // No browser thread runs at this point, since the previous row joined its own, so the plain
    // counter can be reset.
    m_nCalls = 0;
    std::atomic<bool> bDone { false };
    std::unique_ptr<httplib::Response> pAnswer;
    // The request needs its own thread because an accepted call waits for DrainCalls here. A
    // refused one returns without it, and the loop below then just sees bDone.
    std::thread browser([&] {
      httplib::Client client = Client();
      std::string method = test.m_pzMethod;
      httplib::Result result =
          method == "POST"      ? client.Post(test.m_Path, test.m_Headers, R"({"method":"StartGame"})", test.m_pzType)
          : method == "OPTIONS" ? client.Options(test.m_Path, test.m_Headers)
                                : client.Get(test.m_Path, test.m_Headers);
      // Copies the response out, as result ends with the lambda. It is stored before bDone is set;
      // a null pointer afterwards means that no answer came.
      if (result) pAnswer = std::make_unique<httplib::Response>(*result);
      bDone = true;
    });
    DrainUntil(bDone);
    browser.join();
    ASSERT_TRUE(pAnswer);
    EXPECT_EQ(pAnswer->status, test.m_nStatus);
    // The status alone would not show that a refused call was kept from the handler, so the
    // handler's runs are counted: exactly one for 200, none otherwise.
    EXPECT_EQ(m_nCalls, test.m_nStatus == 200 ? 1 : 0);
    // Checked for accepted calls too: a single Access-Control header could let a browser hand the
    // answer to a page of another origin.
    for (const auto& [name, value] : pAnswer->headers) {
      EXPECT_NE(name.rfind("Access-Control-", 0), 0u) << name << ": " << value;
    }
  }
}

// The browser is started on a page only the user can read; the token is in no argument and no
// environment of the started program, and the page goes when the transport stops.
TEST_F(BrowserTransportTest, OpenInBrowserKeepsTheTokenOffTheCommandLine) {
  Test_n::TempFolder_c scratch;
  const std::string runtime = scratch / "runtime";
  ASSERT_TRUE(std::filesystem::create_directory(runtime));
  // create_directory gives a mode that depends on the umask, so the private mode of a runtime
  // folder is set explicitly.
  ASSERT_EQ(::chmod(runtime.c_str(), 0700), 0);
  // A stand-in for xdg-open: its arguments, the mode and text of the page it was given, its
  // environment.
  Test_n::WriteFile(scratch / "bin/xdg-open",
                    "#!/bin/sh\nout=\"$(dirname \"$0\")\"\n"
                    "printf '%s\\n' \"$@\" > \"$out/argv\"\n"
                    "stat -c %a \"$1\" \"$(dirname \"$1\")\" > \"$out/modes\"\n"
                    "cat \"$1\" > \"$out/page\"\n"
                    "env > \"$out/environment\"\n"
                    "mv \"$out/argv\" \"$out/opened\"\n");
  // Without the execute bit, the search along PATH would pass over the script.
  ASSERT_EQ(::chmod((scratch / "bin/xdg-open").c_str(), 0755), 0);
  std::optional<std::string> oldPath = Platform_n::GetEnv("PATH");
  std::optional<std::string> oldRuntime = Platform_n::GetEnv("XDG_RUNTIME_DIR");
  // The script's folder comes first, so its xdg-open is found before an installed one. The old
  // entries stay behind it because the script itself needs dirname, stat, cat and mv.
  ASSERT_TRUE(Platform_n::SetEnv("PATH", scratch / "bin:" + oldPath.value_or("/usr/bin:/bin")));
  ASSERT_TRUE(Platform_n::SetEnv("XDG_RUNTIME_DIR", runtime));
  // The result is checked only after both variables are restored. An ASSERT here would leave the
  // test at once and pass the changed environment on to the tests that follow.
  bool bOpened = m_Transport.OpenInBrowser();
  ASSERT_TRUE(Platform_n::SetEnv("PATH", oldPath.value_or("/usr/bin:/bin")));
  // An unset variable is not the same as an empty one, so it is removed again instead of being set
  // to "".
  if (oldRuntime) {
    ASSERT_TRUE(Platform_n::SetEnv("XDG_RUNTIME_DIR", *oldRuntime));
  } else {
    ASSERT_TRUE(Platform_n::UnsetEnv("XDG_RUNTIME_DIR"));
  }
  ASSERT_TRUE(bOpened);
  const std::string page = m_Transport.GetForwardingPagePath();
  ASSERT_FALSE(page.empty());

  // The started program runs by itself, so the test polls for up to 10 seconds. The script renames
  // argv to opened as its last step; once that name exists, the other output files are complete.
  uint64_t nEnd = Platform_n::MonotonicMs() + 10000;
  while (!Test_n::Exists(scratch / "bin/opened") && Platform_n::MonotonicMs() < nEnd) Platform_n::SleepMs(5);
  ASSERT_TRUE(Test_n::Exists(scratch / "bin/opened"));
  const std::string token = m_Transport.GetToken();
  // The script prints one argument per line, so equality with the path and one newline proves that
  // the page was the sole argument.
  EXPECT_EQ(Test_n::ReadFile(scratch / "bin/opened"), page + "\n");
  EXPECT_EQ(page.rfind(runtime + "/", 0), 0u) << page;
  // The first line is the mode of the page, the second that of the folder holding it: both are
  // closed to group and others.
  EXPECT_EQ(Test_n::ReadFile(scratch / "bin/modes"), "600\n700\n");
  EXPECT_NE(Test_n::ReadFile(scratch / "bin/page").find("location.replace("), std::string::npos);
  // The URL travels in the page's text, which replaces passing it as an argument.
  EXPECT_NE(Test_n::ReadFile(scratch / "bin/page").find("url=" + m_Transport.GetURL() + "\""), std::string::npos);
  EXPECT_EQ(Test_n::ReadFile(scratch / "bin/environment").find(token), std::string::npos);

  m_Transport.Stop();
  EXPECT_FALSE(Test_n::Exists(page));
  // Also catches a folder that was made for the page and left behind.
  EXPECT_TRUE(std::filesystem::is_empty(runtime));
}

// Sends one call from another thread and checks both the echoed text and the thread on which the
// handler ran.
TEST_F(BrowserTransportTest, CallsAreAnsweredOnTheMainThread) {
  std::atomic<bool> bDone { false };
  // nStatus and body need no lock: the browser thread writes them and this thread reads them after
  // the join.
  int nStatus = 0;
  std::string body;
  std::thread browser([&] {
    httplib::Client client = Client();
    httplib::Result result = client.Post("/call", { { "X-Ashkarra-Token", m_Transport.GetToken() } },
                                         R"({"method":"GetProgress"})", "application/json");
    if (result) {
      nStatus = result->status;
      body = result->body;
    }
    bDone = true;
  });
  DrainUntil(bDone);
  browser.join();
  EXPECT_EQ(nStatus, 200);
  EXPECT_EQ(body, R"({"echo":{"method":"GetProgress"}})");
  EXPECT_EQ(m_HandlerThread, std::this_thread::get_id());
}

TEST_F(BrowserTransportTest, EventsReachTheStreamAndAReconnectGetsWhatItMissed) {
  // Reads one event stream until it holds `until`, then hangs up.
  std::atomic<bool> bSawData { false };
  // Used from the browser thread first and later from this one, never by both at once, since the
  // second use follows the join.
  auto ReadStream = [&](const httplib::Headers& extra, const std::string& until) {
    httplib::Headers headers = extra;
    headers.emplace("X-Ashkarra-Token", m_Transport.GetToken());
    std::string text;
    httplib::Client client = Client();
    (void)client.Get("/events", headers, [&](const char* pData, size_t nSize) {
      // An event may arrive split over several chunks, so the search runs over all text received
      // so far and not over the new chunk.
      text.append(pData, nSize);
      bSawData = true;
      // Returning false makes httplib drop the connection. That counts as a cancelled request,
      // which is why the result of Get is ignored.
      return text.find(until) == std::string::npos;
    });
    return text;
  };
  m_Transport.PushEvent("before");  // not for a stream that opens later
  std::string first;
  std::thread browser([&] { first = ReadStream({}, "data: second\n\n"); });
  // The stream sees the events pushed after it opened: tick until it has.
  while (!bSawData) {
    m_Transport.PushEvent("tick");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  m_Transport.PushEvent("first");
  m_Transport.PushEvent("second");
  browser.join();
  EXPECT_EQ(first.find("before"), std::string::npos);
  // The leading newline ties the match to the start of a line, directly after the event's id line.
  size_t nFirst = first.find("\ndata: first\n\n");
  ASSERT_NE(nFirst, std::string::npos) << first;
  // Searches backwards for the id that belongs to this event. With "id: 7\ndata: first", stoull
  // reads 7 and stops at the newline; the second event must then carry id 8.
  size_t nId = first.rfind("id: ", nFirst);
  uint64_t nFirstId = std::stoull(first.substr(nId + 4));
  EXPECT_NE(first.find("id: " + std::to_string(nFirstId + 1) + "\ndata: second\n\n"), std::string::npos) << first;

  // A reconnect after the first event gets the second one again, and only what followed.
  std::string again = ReadStream({ { "Last-Event-ID", std::to_string(nFirstId) } }, "data: second\n\n");
  // Position 0 is required: the replay begins with the missed event, without "first" or an earlier
  // tick before it.
  EXPECT_EQ(again.rfind("id: " + std::to_string(nFirstId + 1) + "\ndata: second\n\n", 0), 0u) << again;
}

// Holds one stream and one unanswered call open, then stops the transport and expects both client
// threads to come back.
TEST_F(BrowserTransportTest, StopEndsOpenStreamsAndWaitingCalls) {
  std::atomic<bool> bStreamEnded { false };
  std::thread stream([&] {
    httplib::Client client = Client();
    (void)client.Get("/events", { { "X-Ashkarra-Token", m_Transport.GetToken() } },
                     [](const char*, size_t) { return true; });
    bStreamEnded = true;
  });
  std::string body;
  std::thread browser([&] {
    httplib::Client client = Client();
    httplib::Result call =
        client.Post("/call", { { "X-Ashkarra-Token", m_Transport.GetToken() } }, "{}", "application/json");
    if (call) body = call->body;
  });
  // Nobody drains: the call waits until the transport stops.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Has to come before the joins, because both threads are still waiting on the server.
  m_Transport.Stop();
  browser.join();
  stream.join();
  EXPECT_TRUE(bStreamEnded);
  // The waiting call gets a proper JSON answer instead of a broken connection, and not the
  // {"echo":{}} that the handler would have given.
  EXPECT_EQ(body, R"({"ok":false,"error":"the program is closing"})");
}

}  // namespace
