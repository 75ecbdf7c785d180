// A bug server on 127.0.0.1 for the report tests: accepts connections on a thread of its own,
// reads one HTTP request (headers and a Content-Length body), records it and answers with the
// configured reply. It can also answer without Content-Length or not answer at all.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace Test_n {

struct BugRequest_s {
  std::string m_Head;  // request line and headers
  std::string m_Body;
};

class TestBugServer_c {
 public:
  enum Reply_e { REPLY_Normal, REPLY_NoContentLength, REPLY_Silent };

  TestBugServer_c();
  ~TestBugServer_c();

  // The reply of the following requests: status code and body (Content-Length is added for
  // REPLY_Normal; REPLY_Silent sends nothing and keeps the connection open until the client
  // closes it).
  void SetReply(int nStatus, std::string body, Reply_e eReply = REPLY_Normal);
  uint16_t Port() const { return m_nPort; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(m_nPort); }
  // Waits until n requests arrived; false after nTimeoutMs.
  bool WaitForRequests(size_t n, uint32_t nTimeoutMs);
  std::vector<BugRequest_s> Requests();
  size_t ConnectionCount() const { return m_nConnections.load(); }

 private:
  void Serve();
  void Handle(int nClient);

  int m_nListen { -1 };
  uint16_t m_nPort { 0 };
  std::atomic<bool> m_bStop { false };
  std::atomic<size_t> m_nConnections { 0 };
  std::mutex m_Lock;
  std::condition_variable m_Arrived;
  std::vector<BugRequest_s> m_Requests;   // Guarded by m_Lock
  int m_nStatus { 200 };                  // Guarded by m_Lock
  std::string m_ReplyBody { "SUCCESS" };  // Guarded by m_Lock
  Reply_e m_eReply { REPLY_Normal };      // Guarded by m_Lock
  std::thread m_Thread;
};

// A loopback port on which nothing listens (connections are refused at once).
uint16_t UnusedLoopbackPort();

// An independent RFC 4648 decoder that ignores line breaks.
std::string DecodeBase64(std::string_view text);
// The Base64 text inside <name ...><![CDATA[ ... ]]></name> of a report; empty when missing.
std::string AttachmentText(const std::string& document, const std::string& name);
// The same, decoded.
std::string Attachment(const std::string& document, const std::string& name);

}  // namespace Test_n
