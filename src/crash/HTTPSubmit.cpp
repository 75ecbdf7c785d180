/*
 * Builds an XML bug report in memory, posts it over a socket as an HTTP request and judges the
 * server's reply. BeginReport starts a fresh document in four buffers; after it, fields go to the
 * body and files or memory blocks to the attachments, in any order, since the closing tags are
 * kept apart. Submit adds the standard files, sends and shows failures to the user, while
 * SendReportInBackground sends a finished report on a detached thread. The server settings are
 * shared behind one mutex, and each send works on its own copy.
 */
#include "crash/HTTPSubmit.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "core/Debug.h"
#include "core/IOFile.h"
#include "platform/Clock.h"
#include "platform/Dialog.h"
#include "platform/Environment.h"
#include "platform/File.h"
#include "platform/ProcessMemory.h"
#include "platform/Thread.h"

namespace {

// Recorded during static initialisation: the start of the process as the report sees it.
const uint32_t s_nProcessStartMs = Platform_n::timeGetTime();

std::mutex s_SettingsLock;
BugReportSettings_s s_Settings;                       // Guarded by s_SettingsLock
BugReportDataSetSource_t s_pDataSetSource = nullptr;  // Guarded by s_SettingsLock

// Raised by Submit around its failure message, so other code can tell that one is open.
std::atomic<int> s_nOpenMessageBoxes { 0 };
// Counts reports handed to a sender thread and not yet destroyed; WaitForBackgroundReports polls
// it.
std::atomic<int> s_nBackgroundSends { 0 };

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr size_t kBase64LineChars = 76;
constexpr size_t kReplyChunk = 1024;

void Append(IOBuffer& part, std::string_view text) { part.Write(text.data(), text.size()); }

// Encodes a run of bytes, continuing the current line; nLineChars carries the column.
void EncodeBase64(std::string& out, const uint8_t* p, size_t n, size_t& nLineChars, bool bFinal) {
  // Ends the line as soon as it holds 76 characters, which is 57 source bytes.
  auto put = [&](char c) {
    out += c;
    if (++nLineChars == kBase64LineChars) {
      out += "\r\n";
      nLineChars = 0;
    }
  };
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t v = (uint32_t(p[i]) << 16) | (uint32_t(p[i + 1]) << 8) | p[i + 2];
    put(kBase64Alphabet[(v >> 18) & 63]);
    put(kBase64Alphabet[(v >> 12) & 63]);
    put(kBase64Alphabet[(v >> 6) & 63]);
    put(kBase64Alphabet[v & 63]);
  }
  // One or two leftover bytes are encoded only in the final run, so every earlier run must be a
  // multiple of 3 long or its last bytes would be lost. The single byte 0x4D gives "TQ==".
  if (bFinal && i < n) {
    uint32_t v = uint32_t(p[i]) << 16;
    if (i + 1 < n) v |= uint32_t(p[i + 1]) << 8;
    put(kBase64Alphabet[(v >> 18) & 63]);
    put(kBase64Alphabet[(v >> 12) & 63]);
    put(i + 1 < n ? kBase64Alphabet[(v >> 6) & 63] : '=');
    put('=');
  }
  // Only a partly filled line still needs its break: 57 bytes fill a line exactly and put has
  // already ended it.
  if (bFinal && nLineChars != 0) {
    out += "\r\n";
    nLineChars = 0;
  }
}

// The names end in a line feed because SendReport prints them with a bare "%s".
const char* ResolveErrorName(Platform_n::ResolveResult_e eResult) {
  switch (eResult) {
    case Platform_n::RESOLVE_HostNotFound: return "WSAHOST_NOT_FOUND.\n";
    case Platform_n::RESOLVE_TryAgain: return "WSATRY_AGAIN.\n";
    case Platform_n::RESOLVE_NoRecovery: return "WSANO_RECOVERY.\n";
    case Platform_n::RESOLVE_NoData: return "WSANO_DATA.\n";
    case Platform_n::RESOLVE_Interrupted: return "WSAEINTR.\n";
    default: return "UNKNOWN.\n";
  }
}

// Header names in HTTP are case-insensitive, hence this search. The casts matter because tolower
// is undefined for negative char values.
size_t FindNoCase(std::string_view text, std::string_view what, size_t nFrom = 0) {
  if (what.size() > text.size()) return std::string_view::npos;
  for (size_t i = nFrom; i + what.size() <= text.size(); ++i) {
    size_t j = 0;
    while (j < what.size() &&
           std::tolower(static_cast<unsigned char>(text[i + j])) == std::tolower(static_cast<unsigned char>(what[j]))) {
      ++j;
    }
    if (j == what.size()) return i;
  }
  return std::string_view::npos;
}

}  // namespace

// Keeps no state: ReadReply passes the whole text received so far each time, and gets
// BUGREPORT_ReplyPending until it can be decided. bClosed means no more bytes will come, which
// turns most incomplete replies into invalid ones. A reply with status 200, "Content-Length: 7"
// and the body "SUCCESS" succeeds.
int ParseBugServerReply(std::string_view reply, bool bClosed) {
  // a. status line
  size_t nLineEnd = reply.find('\n');
  if (nLineEnd == std::string::npos && !bClosed) return BUGREPORT_ReplyPending;
  std::string_view statusLine(reply.data(), nLineEnd == std::string::npos ? reply.size() : nLineEnd);
  size_t nBlank = statusLine.find(' ');
  if (nBlank == std::string_view::npos) {
    dbPrintError("BugReport", "Invalid response header.\n");
    return BUGREPORT_InvalidReply;
  }
  // atoi stops after the digits, so "200 OK" gives 200. A 302 is not followed; it has to pass the
  // same length and body checks.
  int nStatus = std::atoi(std::string(statusLine.substr(nBlank + 1)).c_str());
  if (nStatus != 200 && nStatus != 302) {
    dbPrintError("BugReport", "Got the wrong response code from the server.\n");
    return BUGREPORT_InvalidReply;
  }
  // b. body length; without it the reply never completes and the deadline ends the wait.
  size_t nHeaderEnd = reply.find("\r\n\r\n");
  std::string_view header(reply.data(), nHeaderEnd == std::string::npos ? reply.size() : nHeaderEnd);
  // Searching only the header keeps body text from being taken for the length.
  size_t nLength = FindNoCase(header, "Content-Length:");
  if (nLength == std::string_view::npos) return BUGREPORT_ReplyPending;
  size_t nDigits = nLength + std::strlen("Content-Length:");
  while (nDigits < header.size() && (header[nDigits] == ' ' || header[nDigits] == '\t')) ++nDigits;
  // The header may have been cut right after the colon, so a missing digit is an error only once
  // the header is complete or the connection closed.
  if (nDigits >= header.size() || !std::isdigit(static_cast<unsigned char>(header[nDigits]))) {
    if (nHeaderEnd == std::string::npos && !bClosed) return BUGREPORT_ReplyPending;
    dbPrintError("BugReport", "Invalid response header.\n");
    return BUGREPORT_InvalidReply;
  }
  // The number may still be cut short here ("12" of "1234"), so it is not used until the header
  // end has been found. strtoull reads through a raw pointer and needs a non-digit after the view:
  // a carriage return when the header is complete, otherwise the null that ends ReadReply's
  // string.
  uint64_t nBodyLength = std::strtoull(header.data() + nDigits, nullptr, 10);
  // c. body start
  if (nHeaderEnd == std::string::npos) {
    if (!bClosed) return BUGREPORT_ReplyPending;
    dbPrintError("BugReport", "Invalid response header.\n");
    return BUGREPORT_InvalidReply;
  }
  size_t nBodyStart = nHeaderEnd + 4;
  // d. check
  uint64_t nHave = reply.size() - nBodyStart;
  if (nHave < nBodyLength && !bClosed) return BUGREPORT_ReplyPending;
  // The body must match exactly. With a length of 7, 5 bytes are pending while the connection is
  // open and invalid once it closes; 9 bytes are invalid either way.
  if (nHave != nBodyLength) {
    dbPrintError("BugReport", "Invalid response header.\n");
    return BUGREPORT_InvalidReply;
  }
  std::string body(reply.substr(nBodyStart));
  if (body.find("SUCCESS") != std::string::npos) return BUGREPORT_Success;
  dbPrintError("BugReport", "Did not get SUCCESS from the bug report server, got %s\n", body.c_str());
  return BUGREPORT_InvalidReply;
}

// Allocated on the heap and bound to a reference, so no destructor runs at exit and code running
// during static destruction can still use it.
HTTPSubmit_c& TheBugReport = *new HTTPSubmit_c(HTTPSubmit_c::ProcessWide_s {});

BugReportSettings_s GetBugReportSettings() {
  std::lock_guard<std::mutex> guard(s_SettingsLock);
  return s_Settings;
}

void SetBugReportSettings(const BugReportSettings_s& settings) {
  std::lock_guard<std::mutex> guard(s_SettingsLock);
  s_Settings = settings;
}

// Splits at the last colon: "host:8080" sets port 8080 and "host" alone keeps 80. An empty host,
// an empty or non-numeric port, 0 and anything above 65535 are refused before the lock is taken,
// so a refused address leaves the settings unchanged.
bool SetBugServerAddress(std::string_view address) {
  std::string host(address);
  uint16_t nPort = 80;
  size_t nColon = address.rfind(':');
  if (nColon != std::string_view::npos) {
    std::string port(address.substr(nColon + 1));
    char* pEnd = nullptr;
    unsigned long nValue = std::strtoul(port.c_str(), &pEnd, 10);
    if (port.empty() || *pEnd != '\0' || nValue == 0 || nValue > 65535) return false;
    nPort = static_cast<uint16_t>(nValue);
    host.resize(nColon);
  }
  if (host.empty()) return false;
  std::lock_guard<std::mutex> guard(s_SettingsLock);
  s_Settings.m_Host = host;
  s_Settings.m_nPort = nPort;
  return true;
}

const char* BugReportResultText(int nResult) {
  switch (nResult) {
    case BUGREPORT_Success: return "";
    case BUGREPORT_TimedOut: return "Timed out sending data.";
    case BUGREPORT_InvalidReply: return "Invalid reply from server.";
    case BUGREPORT_SendFailed: return "Socket error while sending data.";
    case BUGREPORT_ConnectFailed: return "Error connecting to bug report server.";
    case BUGREPORT_LookupFailed: return "Error looking up IP address of the bug report server.";
    case BUGREPORT_SocketFailed: return "Error opening socket.";
    default: return "Unknown error.";
  }
}

void SetBugReportDataSetSource(BugReportDataSetSource_t pSource) {
  std::lock_guard<std::mutex> guard(s_SettingsLock);
  s_pDataSetSource = pSource;
}

int GetOpenBugReportMessageBoxes() { return s_nOpenMessageBoxes.load(); }

namespace BugReportText_n {

// Drops characters instead of escaping them, as the result also serves as an element name in
// AttachBytes: "Client Log_1.txt" becomes "ClientLog1.txt".
std::string Filter(std::string_view text) {
  std::string out;
  for (char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '@') {
      out += c;
    }
  }
  return out;
}

// Leaves quotes as they are, so the result suits element text and not attribute values. The bytes
// of non-ASCII UTF-8 characters are all above "~" and vanish: "Zoë" becomes "Zo".
std::string Escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    unsigned char b = static_cast<unsigned char>(c);
    // Bytes 0-8 and above "~" are dropped; so are the other control bytes, which XML 1.0 does
    // not allow in a document (tab, line feed and carriage return stay).
    if (b > '~' || (b < 0x20 && b != '\t' && b != '\n' && b != '\r')) continue;
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else out += c;
  }
  return out;
}

std::string Base64Lines(std::string_view bytes) {
  std::string out;
  size_t nLineChars = 0;
  EncodeBase64(out, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), nLineChars, true);
  return out;
}

}  // namespace BugReportText_n

HTTPSubmit_c::HTTPSubmit_c(ProcessWide_s) {
  (void)m_Header.Reserve(kHeaderReserve);
  (void)m_Body.Reserve(kBodyReserve);
  (void)m_Attachments.Reserve(kAttachmentsReserve);
  (void)m_Tail.Reserve(kTailReserve);
}

// Call before BeginReport, which reads these values. They are not reset there, so they also apply
// to later reports of the same object.
void HTTPSubmit_c::SetSubjectProcess(int nPid, uint32_t nRunningSeconds) {
  m_nSubjectPid = nPid;
  m_bHasRunningTime = true;
  m_nRunningSeconds = nRunningSeconds;
}

// Opens a new document and writes the memory and time fields straight away. The unique id and type
// are inserted unchanged, so callers must pass text that needs no escaping; the other values go
// through Filter.
void HTTPSubmit_c::BeginReport(std::string_view type, std::string_view category, std::string_view uniqueId,
                               std::string_view email) {
  m_Header.Clear();
  m_Body.Clear();
  m_Attachments.Clear();
  m_Tail.Clear();

  // Tries USERNAME, then USER, and falls back to an empty name.
  std::string userName = Platform_n::GetEnv("USERNAME").value_or(Platform_n::GetEnv("USER").value_or(""));
  if (userName.size() > 1024) userName.resize(1024);

  std::string header = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n\r\n<BugReport>\r\n";
  header += "<UniqueID>" + std::string(uniqueId) + "</UniqueID>\r\n";
  header += "<UserName>" + BugReportText_n::Filter(userName) + "</UserName>\r\n";
  if (!type.empty()) header += "<Type>" + std::string(type) + "</Type>\r\n";
  if (!email.empty()) header += "<Email>" + BugReportText_n::Filter(email) + "</Email>\r\n";
  if (!category.empty()) header += "<Category>" + BugReportText_n::Filter(category) + "</Category>\r\n";
  Append(m_Header, header);

  Append(m_Body, "<Body>\r\n");
  Platform_n::ProcessMemory_s memory;
  // On failure the struct is replaced by a fresh one, so values from a partly filled one can't
  // reach the report.
  if (!Platform_n::GetProcessMemory(m_nSubjectPid, memory)) memory = Platform_n::ProcessMemory_s();
  char text[128];
  std::snprintf(text, sizeof(text), "%llu", static_cast<unsigned long long>(memory.m_nPrivateBytes));
  AddField(text, "MemoryUsed");
  std::snprintf(text, sizeof(text), "%llu / %llu", static_cast<unsigned long long>(memory.m_nVirtualAvailable),
                static_cast<unsigned long long>(memory.m_nVirtualTotal));
  AddField(text, "MemoryAvailable");
  // Without SetSubjectProcess the report describes this process, in whole seconds: 12999 ms counts
  // as 12.
  uint32_t nSeconds = m_bHasRunningTime ? m_nRunningSeconds : (Platform_n::timeGetTime() - s_nProcessStartMs) / 1000;
  std::snprintf(text, sizeof(text), "%u", nSeconds);
  AddField(text, "RunningTime");

  // The body is closed by the first text of the attachments, so the four buffers form a valid
  // document only when joined in the order header, body, attachments, tail.
  Append(m_Attachments, "</Body>\r\n<Attachments>\r\n");
  Append(m_Tail, "</Attachments>\r\n</BugReport>\r\n");
}

// The value is escaped but the name is written as given into both tags, so it must be a valid
// element name. An empty value adds nothing.
void HTTPSubmit_c::AddField(std::string_view value, std::string_view name) {
  if (value.empty()) return;
  std::string field =
      "\r\n<" + std::string(name) + ">" + BugReportText_n::Escape(value) + "</" + std::string(name) + ">\r\n";
  Append(m_Body, field);
}

// Shared by AddFile and AddBuffer, which differ only in the read callback. Either a whole element
// is added or, on failure, the attachments keep their former content. A source of size 0 gives an
// element with empty content.
bool HTTPSubmit_c::AttachBytes(std::string_view name, const char* pzMimeType, uint64_t nSourceSize, uint64_t nMaxBytes,
                               const std::function<bool(uint64_t nOffset, void* pBuffer, uint64_t n)>& read) {
  // A limit of 0 means no limit. A source of 250000 bytes with a limit of 200000 is cut to 200000.
  uint64_t nTaken = (nMaxBytes != 0 && nSourceSize > nMaxBytes) ? nMaxBytes : nSourceSize;
  std::string element = BugReportText_n::Filter(name);
  // Base64 turns 3 bytes into 4 characters and each 57 bytes add a two-byte line break; 512 covers
  // the tags. For 57000 bytes that is 76000 + 2000 + 512 on top of the present size.
  if (!m_Attachments.Reserve(m_Attachments.GetSize() + nTaken * 4 / 3 + 512 + nTaken / 57 * 2)) {
    std::printf("Failed allocating memory for storing the contents of file %s! Aborting.\n", std::string(name).c_str());
    return false;
  }
  uint64_t nRollback = m_Attachments.GetSize();
  std::string opening = "<" + element;
  if (pzMimeType != nullptr && pzMimeType[0] != '\0') opening += std::string(" mimeType=\"") + pzMimeType + "\"";
  // The Base64 alphabet has no ']', so the content can't end the CDATA section early.
  opening += ">\r\n<![CDATA[";
  Append(m_Attachments, opening);

  // Chunks of a multiple of 3 bytes keep the Base64 groups whole between chunks.
  constexpr uint64_t kChunk = 3 * 16384;
  std::string encoded;
  // Sized to the attachment when that is smaller than a chunk, and at least 1 byte. If there are
  // several chunks, all but the last are full and so a multiple of 3 long.
  std::vector<uint8_t> chunk(static_cast<size_t>(std::min<uint64_t>(kChunk, std::max<uint64_t>(nTaken, 1))));
  size_t nLineChars = 0;
  // When the source is cut, its end is kept: for 250000 bytes limited to 200000 reading starts at
  // 50000. In a log the end holds the newest lines.
  uint64_t nOffset = nSourceSize - nTaken;
  uint64_t nLeft = nTaken;
  while (nLeft > 0) {
    uint64_t n = std::min<uint64_t>(nLeft, chunk.size());
    if (!read(nOffset, chunk.data(), n)) {
      // Removes the opening tag and any chunks already written, then moves to the end so the next
      // Append continues there.
      m_Attachments.SetSize(nRollback);
      m_Attachments.Seek(0, IOSEEK_End);
      return false;
    }
    encoded.clear();
    nLeft -= n;
    nOffset += n;
    // nLeft has already been reduced, so 0 marks the last chunk and allows padding. A full chunk
    // of 49152 bytes gives 65536 characters, 862 lines and 24 over; nLineChars carries that 24
    // into the next chunk.
    EncodeBase64(encoded, chunk.data(), static_cast<size_t>(n), nLineChars, nLeft == 0);
    Append(m_Attachments, encoded);
  }
  Append(m_Attachments, "]]>\r\n</" + element + ">\r\n");
  return true;
}

// The element is named after the last path component. The size is taken once: bytes appended to a
// growing log afterwards are left out, and if the file shrinks the short read makes AttachBytes
// undo the element.
bool HTTPSubmit_c::AddFile(const std::string& path, uint64_t nMaxBytes, const char* pzMimeType) {
  IOFile file;
  if (!file.Open(IOFILEFLAG_Read | IOFILEFLAG_ExplicitPath, path)) return false;
  size_t nSlash = path.find_last_of("\\");
  if (nSlash == std::string::npos) nSlash = path.find_last_of('/');
  std::string name = nSlash == std::string::npos ? path : path.substr(nSlash + 1);
  uint64_t nSize = file.GetSize();
  return AttachBytes(name, pzMimeType, nSize, nMaxBytes, [&](uint64_t nOffset, void* pBuffer, uint64_t n) {
    return file.ReadAt(pBuffer, n, nOffset) == n;
  });
}

// The bytes are encoded before this returns, so the caller may release them afterwards. Null or
// empty input is refused.
bool HTTPSubmit_c::AddBuffer(const void* pBytes, uint64_t nSize, std::string_view name, uint64_t nMaxBytes) {
  if (pBytes == nullptr || nSize == 0) return false;
  const uint8_t* pData = static_cast<const uint8_t*>(pBytes);
  return AttachBytes(name, nullptr, nSize, nMaxBytes, [&](uint64_t nOffset, void* pBuffer, uint64_t n) {
    std::memcpy(pBuffer, pData + nOffset, static_cast<size_t>(n));
    return true;
  });
}

// The names are relative, so the current folder decides which files are found; absent ones are
// skipped.
void HTTPSubmit_c::AddStandardAttachments() {
  AddField("True", "IsPatcher");
  static const char* const kSmallFiles[] = { "Version.txt",     "CheckoutTime.txt", "RevisionPoint.txt",
                                             "LocalConfig.xml", "Ashkarra.log",     "ClientLog.txt" };
  for (const char* pzName : kSmallFiles) {
    if (Platform_n::IsRegularFile(pzName)) (void)AddFile(pzName, 10000);
  }
  if (Platform_n::IsRegularFile(DEBUG_DefaultLogFile)) (void)AddFile(DEBUG_DefaultLogFile, 32768);
  BugReportDataSetSource_t pSource;
  {
    // Only the pointer is copied under the lock. The callback runs after it is released, so it may
    // call the settings functions, which lock the same non-recursive mutex.
    std::lock_guard<std::mutex> guard(s_SettingsLock);
    pSource = s_pDataSetSource;
  }
  std::string dataset, host;
  if (pSource != nullptr && pSource(dataset, host)) AddField(dataset + "/" + host + "/", "DataSet");
}

// Adds the standard attachments on each call, so a report that was already submitted must be
// started again with BeginReport or it would hold them twice.
bool HTTPSubmit_c::Submit() {
  AddStandardAttachments();
  int nResult = SendReport();
  if (nResult == BUGREPORT_Success) return true;
  std::string text = std::string("Failed sending bug report: ") + BugReportResultText(nResult);
  ++s_nOpenMessageBoxes;
  (void)Platform_n::ShowMessageBox("Bug Report", text, Platform_n::MESSAGEBOX_Ok, Platform_n::DIALOGICON_Error);
  --s_nOpenMessageBoxes;
  return false;
}

// Joins the parts in the order SendReport sends them, without the HTTP header.
std::string HTTPSubmit_c::GetDocument() const {
  std::string document;
  document += m_Header.View();
  document += m_Body.View();
  document += m_Attachments.View();
  document += m_Tail.View();
  return document;
}

// Sends only what the buffers hold; the standard attachments are Submit's work. The settings are
// copied first, so no lock is held during the lookup and the network waits.
int HTTPSubmit_c::SendReport() {
  BugReportSettings_s settings = GetBugReportSettings();
  uint32_t nAddress = 0;
  Platform_n::ResolveResult_e eResolve = Platform_n::ResolveHostIPv4(settings.m_Host, &nAddress);
  if (eResolve != Platform_n::RESOLVE_Ok) {
    dbPrintError("BugReport", "Error looking up host for sending bug report.\n");
    dbPrintError("BugReport", "%s", ResolveErrorName(eResolve));
    return BUGREPORT_LookupFailed;
  }

  int nResult = BUGREPORT_ConnectFailed;
  // Up to five attempts without a pause, covering only opening and connecting. Once sending starts
  // nothing is repeated, so the server doesn't get the same report twice from one call. The result
  // is that of the last attempt.
  for (int nAttempt = 0; nAttempt < 5; ++nAttempt) {
    m_Socket.Close();
    if (!m_Socket.Open()) {
      dbPrintError("BugReport", "Couldn't open socket for sending bug report.\n");
      nResult = BUGREPORT_SocketFailed;
      continue;
    }
    if (!m_Socket.Connect(nAddress, settings.m_nPort, settings.m_nConnectTimeoutMs)) {
      dbPrintError("BugReport", "Couldn't connect to bug report server.\n");
      nResult = BUGREPORT_ConnectFailed;
      continue;
    }
    nResult = BUGREPORT_Success;
    break;
  }
  if (nResult != BUGREPORT_Success) {
    m_Socket.Close();
    return nResult;
  }

  // Must equal the bytes of the parts sent below, as the server uses it to find the end of the
  // document.
  uint64_t nTotal = m_Header.GetSize() + m_Body.GetSize() + m_Attachments.GetSize() + m_Tail.GetSize();
  std::string host = settings.m_Host;
  // Port 80 is the HTTP default and is left out; port 8080 gives "host:8080".
  if (settings.m_nPort != 80) host += ":" + std::to_string(settings.m_nPort);
  std::string request = "POST " + settings.m_Path + " HTTP/1.1\r\n";
  request += "Host: " + host + "\r\n";
  request += "Connection: close\r\n";
  request += "From: " + settings.m_From + "\r\n";
  request += "User-Agent: ASHKARRAClient/1.0\r\n";
  request += "Content-Type: application/octet-stream\r\n";
  request += "Content-Length: " + std::to_string(nTotal) + "\r\n\r\n";
  IOBuffer* parts[] = { &m_Header, &m_Body, &m_Attachments, &m_Tail };
  bool bSent = m_Socket.SendAll(request.data(), request.size());
  for (IOBuffer* pPart : parts) {
    if (!bSent) break;
    if (pPart->GetSize() != 0) bSent = m_Socket.SendAll(pPart->GetData(), static_cast<size_t>(pPart->GetSize()));
  }
  if (!bSent) {
    dbPrintError("BugReport", "Socket error while sending bugreport.\n");
    m_Socket.Close();
    dbPrintError("BugReport", "Failed sending some of our data.\n");
    return BUGREPORT_SendFailed;
  }

  nResult = ReadReply(settings.m_nReplyTimeoutMs);
  m_Socket.Close();
  return nResult;
}

// One deadline covers the whole reply, so a server that sends slowly can't extend it. The
// monotonic clock keeps changes of the system time out of it.
int HTTPSubmit_c::ReadReply(uint32_t nTimeoutMs) {
  uint64_t nDeadline = Platform_n::MonotonicMs() + nTimeoutMs;
  std::string reply;
  bool bClosed = false;
  char buffer[kReplyChunk];
  for (;;) {
    uint64_t nNow = Platform_n::MonotonicMs();
    if (nNow >= nDeadline) {
      dbPrintError("BugReport", "Timed out waiting for the reply of the bug report server.\n");
      return BUGREPORT_TimedOut;
    }
    long nReceived = 0;
    if (!bClosed) {
      uint32_t nWait = static_cast<uint32_t>(std::min<uint64_t>(nDeadline - nNow, 50));
      nReceived = m_Socket.Receive(buffer, sizeof(buffer), nWait);
      if (nReceived > 0) {
        reply.append(buffer, static_cast<size_t>(nReceived));
        // Goes straight back for more, so the reply is parsed only after a wait that brought no
        // data.
        continue;
      }
      if (nReceived == Platform_n::SOCKETRECEIVE_Error || nReceived == Platform_n::SOCKETRECEIVE_Closed) {
        // A receive error closes the socket and counts as no data.
        m_Socket.Close();
        bClosed = true;
      }
    } else {
      // After closing, a reply can still be pending, for example without a length. The sleep keeps
      // the loop from spinning until the deadline.
      Platform_n::SleepMs(static_cast<uint32_t>(std::min<uint64_t>(nDeadline - nNow, 20)));
    }
    // A connection closed without a single byte ends up here too, and is reported as timed out
    // once the deadline passes.
    if (reply.empty()) continue;
    int nResult = ParseBugServerReply(reply, bClosed);
    if (nResult != BUGREPORT_ReplyPending) return nResult;
  }
}

// Takes ownership of a finished report; nothing is added to it here, and its result is dropped
// without a message to the user. Null is ignored.
void SendReportInBackground(std::unique_ptr<HTTPSubmit_c> pReport) {
  if (!pReport) return;
  // Counted before the thread starts, so a wait begun right after this call can't miss the report.
  ++s_nBackgroundSends;
  std::thread sender([pOwned = std::move(pReport)]() mutable {
    Platform_n::SetCurrentThreadName("Bug Report");
    (void)pOwned->SendReport();
    // Destroys the report before lowering the count, so a waiter that sees 0 knows the reports and
    // their sockets are gone.
    pOwned.reset();
    --s_nBackgroundSends;
  });
  sender.detach();
}

// Polls every 5 ms, since detached threads can't be joined. Sends started during the wait count as
// well, and with a timeout of 0 it only tells whether any are running.
bool WaitForBackgroundReports(uint32_t nTimeoutMs) {
  uint64_t nDeadline = Platform_n::MonotonicMs() + nTimeoutMs;
  while (s_nBackgroundSends.load() != 0) {
    if (Platform_n::MonotonicMs() >= nDeadline) return false;
    Platform_n::SleepMs(5);
  }
  return true;
}
