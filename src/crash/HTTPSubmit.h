// Bug reports: HTTPSubmit_c builds one XML document (a header with identification, a body of
// named text fields, a list of Base64-encoded attachments) and posts it with a hand-written
// HTTP/1.1 request over a plain TCP socket to the bug server, then looks for "SUCCESS" in the
// reply. It needs neither the download manager nor libcurl, so the crash-report process and
// background threads can use it.
//
// A report object is used by one thread at a time and is reusable (BeginReport resets it).
// TheBugReport is the process-wide object for crash reports and dialog assertion reports;
// other senders (silent assertions, the text database) make their own object, send it and
// delete it, usually on a thread of their own (SendReportInBackground).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/IOBuffer.h"
#include "platform/TcpSocket.h"

// Where reports go. The values are configuration; these are the defaults.
struct BugReportSettings_s {
  std::string m_Host { "bugs.ashkarra.com" };
  uint16_t m_nPort { 80 };
  std::string m_Path { "/bugs/bugsubmit.php" };
  std::string m_From { "patcher-bugs@ashkarra.com" };  // the "From:" header
  uint32_t m_nReplyTimeoutMs { 60000 };                // deadline for the server's reply
  uint32_t m_nConnectTimeoutMs { 10000 };              // per connection attempt
};
// Configuration keys the application shell maps onto the settings.
inline constexpr const char* BUGREPORT_KeyHost = "BugServerHost";
inline constexpr const char* BUGREPORT_KeyPort = "BugServerPort";
inline constexpr const char* BUGREPORT_KeyFrom = "BugReportFrom";

BugReportSettings_s GetBugReportSettings();
void SetBugReportSettings(const BugReportSettings_s& settings);
// Parses "host" or "host:port" into the settings; false (settings unchanged) when malformed.
[[nodiscard]] bool SetBugServerAddress(std::string_view address);

// SendReport results.
// clang-format off
enum : int {
  BUGREPORT_Success         = 0,
  BUGREPORT_TimedOut        = 1,
  BUGREPORT_InvalidReply    = 2,
  BUGREPORT_SendFailed      = 3,
  BUGREPORT_ConnectFailed   = 4,
  BUGREPORT_LookupFailed    = 5,
  BUGREPORT_SocketFailed    = 6,
};
// clang-format on
// The bug server's reply: one parsing pass over the bytes received so far (bClosed: the
// connection has ended and no more can come). BUGREPORT_Success when a complete 200 or 302 reply
// has "SUCCESS" in its body, BUGREPORT_InvalidReply for any other complete or ended reply,
// BUGREPORT_ReplyPending while more bytes are needed (never when bClosed).
inline constexpr int BUGREPORT_ReplyPending = -1;
[[nodiscard]] int ParseBugServerReply(std::string_view reply, bool bClosed);
// The reason text Submit shows for a result ("Timed out sending data.", ...).
const char* BugReportResultText(int nResult);

// Source of the "DataSet" field: fills the two identifying texts of the RDB server source and
// returns true when a resource manager exists. Installed by the resource database.
using BugReportDataSetSource_t = bool (*)(std::string& datasetName, std::string& hostName);
void SetBugReportDataSetSource(BugReportDataSetSource_t pSource);

class HTTPSubmit_c {
 public:
  // A plain report object: no reserved storage, running time measured from TheBugReport.
  HTTPSubmit_c() = default;
  HTTPSubmit_c(const HTTPSubmit_c&) = delete;
  HTTPSubmit_c& operator=(const HTTPSubmit_c&) = delete;

  // Empties the four parts (keeping their storage) and writes the header, the body opening
  // with the automatic fields, the attachments opening and the tail. Empty type, category or
  // e-mail leave their element out.
  void BeginReport(std::string_view type, std::string_view category, std::string_view uniqueId, std::string_view email);
  // Appends a field to the body (nothing when the value is empty).
  void AddField(std::string_view value, std::string_view name);
  // Attaches a file (path as given) under its name after the last "\" or "/"; only its last
  // maxBytes bytes when maxBytes is not 0. False when it cannot be opened or read.
  bool AddFile(const std::string& path, uint64_t nMaxBytes, const char* pzMimeType = nullptr);
  // Attaches memory under a file name, without media type; nothing when pBytes is null or
  // nSize is 0.
  bool AddBuffer(const void* pBytes, uint64_t nSize, std::string_view name, uint64_t nMaxBytes);
  // "IsPatcher", the installation's small text files and logs, and "DataSet".
  void AddStandardAttachments();
  // AddStandardAttachments, SendReport; on failure a message box says why. True on success.
  bool Submit();
  // Posts the document to the bug server and reads the reply: a BUGREPORT_* result.
  [[nodiscard]] int SendReport();

  // The document as it would be sent (the four parts in order).
  std::string GetDocument() const;
  // The report describes another process (the crash-report process speaks for the crashed
  // one): memory figures come from nPid and the running time is nRunningSeconds.
  void SetSubjectProcess(int nPid, uint32_t nRunningSeconds);

  // Storage reservations of the process-wide report.
  static constexpr uint64_t kHeaderReserve = 20000;
  static constexpr uint64_t kBodyReserve = 20000;
  static constexpr uint64_t kAttachmentsReserve = 1048576;
  static constexpr uint64_t kTailReserve = 20000;

  // Process-wide report only.
  struct ProcessWide_s {};
  explicit HTTPSubmit_c(ProcessWide_s);

 private:
  bool AttachBytes(std::string_view name, const char* pzMimeType, uint64_t nSourceSize, uint64_t nMaxBytes,
                   const std::function<bool(uint64_t nOffset, void* pBuffer, uint64_t n)>& read);
  int ReadReply(uint32_t nTimeoutMs);

  IOBuffer m_Header;
  IOBuffer m_Body;
  IOBuffer m_Attachments;
  IOBuffer m_Tail;
  Platform_n::TcpSocket_c m_Socket;
  int m_nSubjectPid { 0 };
  bool m_bHasRunningTime { false };
  uint32_t m_nRunningSeconds { 0 };
};

// The process-wide report object (crash reports and dialog assertion reports).
extern HTTPSubmit_c& TheBugReport;

// Number of "Bug Report" failure message boxes open right now.
int GetOpenBugReportMessageBoxes();

// Sends the report on a new thread that deletes it afterwards; failures are only logged.
void SendReportInBackground(std::unique_ptr<HTTPSubmit_c> pReport);
// Waits until no background send is running; false when nTimeoutMs passed first.
bool WaitForBackgroundReports(uint32_t nTimeoutMs);

// Text treatments of the document (exposed for tests).
namespace BugReportText_n {
// Keeps only a-z, A-Z, 0-9, "-", "." and "@".
std::string Filter(std::string_view text);
// Drops control bytes other than tab and line breaks and every byte above "~"; escapes
// "&", "<" and ">".
std::string Escape(std::string_view text);
// RFC 4648 Base64 with "\r\n" after every 76 characters and after a final partial line.
std::string Base64Lines(std::string_view bytes);
}  // namespace BugReportText_n
