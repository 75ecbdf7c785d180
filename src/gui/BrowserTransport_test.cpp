// The browser transport as a browser sees it: a real server on loopback and httplib's client.
#include "gui/BrowserTransport.h"

#include <httplib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/TestSupport.h"

namespace {

class BrowserTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Test_n::WriteFile(m_Folder / "movie/Patcher.html", "<html>movie</html>");
    Test_n::WriteFile(m_Folder / "movie/patcher.css", "body{}");
    Test_n::WriteFile(m_Folder / "secret.txt", "secret");
    auto handler = [this](std::string_view request) {
      m_HandlerThread = std::this_thread::get_id();
      return String("{\"echo\":") + String(request) + "}";
    };
    ASSERT_TRUE(m_Transport.Start(m_Folder / "movie/", handler));
  }
  httplib::Client Client() {
    httplib::Client client("127.0.0.1", m_Transport.GetPort());
    client.set_read_timeout(10, 0);
    return client;
  }
  std::string HostHeader() const { return "127.0.0.1:" + std::to_string(m_Transport.GetPort()); }
  // Answers calls on this thread (the main thread of the test) until done is set.
  void DrainUntil(const std::atomic<bool>& bDone) {
    while (!bDone) {
      m_Transport.DrainCalls();
      std::this_thread::yield();
    }
  }

  Test_n::TempFolder_c m_Folder;
  BrowserTransport_c m_Transport;
  std::thread::id m_HandlerThread;
};

TEST_F(BrowserTransportTest, RequestsNeedTheTokenAndTheLoopbackHost) {
  const std::string token = m_Transport.GetToken();
  ASSERT_EQ(token.size(), 64u);
  const struct {
    const char* m_pzName;
    std::string m_Path;
    httplib::Headers m_Headers;
    int m_nStatus;
  } kCases[] = {
    { "no token", "/", {}, 403 },
    { "wrong token", "/?token=" + std::string(64, '0'), {}, 403 },
    { "empty token", "/?token=", {}, 403 },
    { "other host name", "/?token=" + token, { { "Host", "localhost:" + std::to_string(m_Transport.GetPort()) } }, 403 },
    { "foreign host", "/?token=" + token, { { "Host", "attacker.example" } }, 403 },
    { "token in the query", "/?token=" + token, {}, 200 },
    { "token as header", "/patcher.css", { { "X-Ashkarra-Token", token } }, 200 },
    { "token as cookie", "/patcher.css", { { "Cookie", "a=b; ashkarra_token=" + token } }, 200 },
    { "events without token", "/events", {}, 403 },
    { "outside the folder", "/../secret.txt?token=" + token, {}, 404 },
    { "encoded dots", "/%2e%2e/secret.txt?token=" + token, {}, 404 },
    { "missing file", "/nothing.js?token=" + token, {}, 404 },
  };
  httplib::Client client = Client();
  for (const auto& test : kCases) {
    SCOPED_TRACE(test.m_pzName);
    httplib::Result result = client.Get(test.m_Path, test.m_Headers);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, test.m_nStatus);
    EXPECT_EQ(result->body.find("secret"), std::string::npos);
  }
  httplib::Result post = client.Post("/call", "{}", "application/json");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 403);

  httplib::Result movie = client.Get("/?token=" + token);
  ASSERT_TRUE(movie);
  EXPECT_EQ(movie->body, "<html>movie</html>");
  EXPECT_EQ(movie->get_header_value("Set-Cookie"), "ashkarra_token=" + token + "; Path=/; HttpOnly; SameSite=Strict");
  EXPECT_EQ(movie->get_header_value("Content-Type"), "text/html; charset=utf-8");
}

TEST_F(BrowserTransportTest, CallsAreAnsweredOnTheMainThread) {
  std::atomic<bool> bDone { false };
  int nStatus = 0;
  std::string body;
  std::thread browser([&] {
    httplib::Client client = Client();
    httplib::Result result =
        client.Post("/call", { { "X-Ashkarra-Token", m_Transport.GetToken() } }, R"({"method":"GetProgress"})", "application/json");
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
  auto ReadStream = [&](const httplib::Headers& extra, const std::string& until) {
    httplib::Headers headers = extra;
    headers.emplace("X-Ashkarra-Token", m_Transport.GetToken());
    std::string text;
    httplib::Client client = Client();
    (void)client.Get("/events", headers, [&](const char* pData, size_t nSize) {
      text.append(pData, nSize);
      bSawData = true;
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
  size_t nFirst = first.find("\ndata: first\n\n");
  ASSERT_NE(nFirst, std::string::npos) << first;
  size_t nId = first.rfind("id: ", nFirst);
  uint64_t nFirstId = std::stoull(first.substr(nId + 4));
  EXPECT_NE(first.find("id: " + std::to_string(nFirstId + 1) + "\ndata: second\n\n"), std::string::npos) << first;

  // A reconnect after the first event gets the second one again, and only what followed.
  std::string again = ReadStream({ { "Last-Event-ID", std::to_string(nFirstId) } }, "data: second\n\n");
  EXPECT_EQ(again.rfind("id: " + std::to_string(nFirstId + 1) + "\ndata: second\n\n", 0), 0u) << again;
}

TEST_F(BrowserTransportTest, StopEndsOpenStreamsAndWaitingCalls) {
  std::atomic<bool> bStreamEnded { false };
  std::thread stream([&] {
    httplib::Client client = Client();
    (void)client.Get("/events", { { "X-Ashkarra-Token", m_Transport.GetToken() } }, [](const char*, size_t) { return true; });
    bStreamEnded = true;
  });
  std::string body;
  std::thread browser([&] {
    httplib::Client client = Client();
    httplib::Result call = client.Post("/call", { { "X-Ashkarra-Token", m_Transport.GetToken() } }, "{}", "application/json");
    if (call) body = call->body;
  });
  // Nobody drains: the call waits until the transport stops.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  m_Transport.Stop();
  browser.join();
  stream.join();
  EXPECT_TRUE(bStreamEnded);
  EXPECT_EQ(body, R"({"ok":false,"error":"the program is closing"})");
}

}  // namespace
