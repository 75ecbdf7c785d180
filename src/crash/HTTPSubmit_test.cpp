/*
 * Checks the report document byte for byte, the text treatments behind it, and its delivery over a
 * real loopback connection. A typical test fills an HTTPSubmit_c, then either reads GetDocument or
 * sends it to a test server, an unused port or an unresolvable host, and compares the result code
 * with the log text. The bug report settings, log callback, dialog front end, data set source and
 * current folder are shared by the whole process. A test that changes one therefore has to reset
 * it before it ends, through a guard object's destructor or an explicit call.
 */
#include "crash/HTTPSubmit.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "core/Debug.h"
#include "crash/TestBugServer.h"
#include "platform/Dialog.h"
#include "platform/Environment.h"
#include "support/TestSupport.h"

namespace {

using Test_n::TestBugServer_c;

// Collects the log lines of one test.
class LogCapture_c {
 public:
  // The callback goes in last, after the old lines are cleared, so the buffer holds just what this
  // test logs. One capture may be alive at a time: a second one would clear and share the first
  // one's lines.
  LogCapture_c() {
    dbResetConfig();
    (void)dbLoadConfig("");  // a load without a file turns the callback on
    std::lock_guard<std::mutex> guard(s_Lock);
    s_Lines.clear();
    dbSetLogCallback([](const char* pzLine) {
      std::lock_guard<std::mutex> inner(s_Lock);
      s_Lines += pzLine;
    });
  }
  ~LogCapture_c() {
    // The callback is removed before the configuration is reset, so nothing logged by the reset
    // still reaches the buffer.
    dbSetLogCallback(nullptr);
    dbResetConfig();
  }
  // Returns a copy made under the lock; the caller can search it while other threads go on
  // logging.
  std::string Text() {
    std::lock_guard<std::mutex> guard(s_Lock);
    return s_Lines;
  }

 private:
  // Static because the callback lambda captures nothing and can reach only static data.
  static inline std::mutex s_Lock;
  static inline std::string s_Lines;
};

// Points the bug report settings at a loopback port for one test.
class BugServerSettings_c {
 public:
  // Starts from a copy of the current settings and changes three values, so path, "From:" address
  // and connect timeout keep their configured values. The request check further down relies on
  // that.
  BugServerSettings_c(uint16_t nPort, uint32_t nReplyTimeoutMs = 5000) : m_Saved(GetBugReportSettings()) {
    BugReportSettings_s settings = m_Saved;
    settings.m_Host = "127.0.0.1";
    settings.m_nPort = nPort;
    settings.m_nReplyTimeoutMs = nReplyTimeoutMs;
    SetBugReportSettings(settings);
  }
  ~BugServerSettings_c() { SetBugReportSettings(m_Saved); }

 private:
  BugReportSettings_s m_Saved;
};

TEST(HTTPSubmit, DocumentIsWellFormedXmlWithHeaderFieldsAndAttachmentsInOrder) {
  Test_n::TempFolder_c folder;
  // Larger than the 200,000 byte limit given to AddFile below, so the first 100,000 bytes must be
  // missing from the attachment.
  std::string big = Test_n::RandomBytes(300000, 7);
  Test_n::WriteFile(folder / "MiniDump.dmp", big);

  HTTPSubmit_c report;
  // Category and e-mail hold characters the filter drops: "Text Database!" must come out as
  // "TextDatabase", and the e-mail loses its spaces and angle brackets.
  report.BeginReport("PatcherCrash", "Text Database!", "ABCDEF01", "Jo Smith <jo@example.com>");
  // Tab and line break survive; 0x01 and 0x0B are control bytes, 0x7F and the two bytes of the
  // accented letter lie above "~", so "d" and "z" end up side by side.
  report.AddField("a<b>&c\t\r\nd\x01\x0b\x7f\xc3\xa9z", "UserComment");
  report.AddField("", "NeverWritten");
  ASSERT_TRUE(report.AddBuffer("A", 1, "One.txt", 200000));
  ASSERT_TRUE(report.AddFile(folder / "MiniDump.dmp", 200000, "application/octetstream"));
  EXPECT_FALSE(report.AddFile(folder / "Missing.txt", 10000));
  std::string document = report.GetDocument();

  // rfind with position 0 tries only the start of the text, which makes this a prefix test. The
  // expected text stops at the opening UserName tag because the name depends on the machine.
  EXPECT_EQ(document.rfind("<?xml version=\"1.0\" "
                           "encoding=\"UTF-8\"?>\r\n\r\n<BugReport>\r\n<UniqueID>ABCDEF01</UniqueID>\r\n<UserName>",
                           0),
            0u);
  size_t nType = document.find(
      "</UserName>\r\n<Type>PatcherCrash</Type>\r\n<Email>JoSmithjo@example.com</Email>\r\n"
      "<Category>TextDatabase</Category>\r\n<Body>\r\n\r\n<MemoryUsed>");
  EXPECT_NE(nType, std::string::npos);
  // The memory and time figures differ from run to run, so only the fixed text around them is
  // compared.
  size_t nMemory = document.find("<MemoryAvailable>");
  size_t nRunning = document.find("</MemoryAvailable>\r\n\r\n<RunningTime>");
  size_t nComment = document.find(
      "</RunningTime>\r\n\r\n<UserComment>a&lt;b&gt;&amp;c\t\r\ndz</UserComment>\r\n</Body>\r\n<Attachments>\r\n");
  EXPECT_NE(nMemory, std::string::npos);
  EXPECT_NE(nRunning, std::string::npos);
  EXPECT_NE(nComment, std::string::npos) << document.substr(0, 800);
  EXPECT_EQ(document.find("NeverWritten"), std::string::npos);
  EXPECT_NE(document.find("<One.txt>\r\n<![CDATA[QQ==\r\n]]>\r\n</One.txt>\r\n"), std::string::npos);
  EXPECT_NE(document.find("<MiniDump.dmp mimeType=\"application/octetstream\">\r\n<![CDATA["), std::string::npos);
  EXPECT_EQ(document.find("Missing.txt"), std::string::npos);
  EXPECT_TRUE(document.ends_with("]]>\r\n</MiniDump.dmp>\r\n</Attachments>\r\n</BugReport>\r\n"));

  std::string encoded = Test_n::AttachmentText(document, "MiniDump.dmp");
  EXPECT_EQ(Test_n::DecodeBase64(encoded), big.substr(100000)) << "only the last 200,000 bytes";
  // Walks the Base64 lines. 200,000 bytes make 3508 full lines of 57 bytes each, and the 44 bytes
  // left over give a last line of 60 characters.
  size_t nLineStart = 0;
  while (nLineStart < encoded.size()) {
    size_t nLineEnd = encoded.find("\r\n", nLineStart);
    ASSERT_NE(nLineEnd, std::string::npos) << "every line, the last one too, ends with CRLF";
    ASSERT_LE(nLineEnd - nLineStart, 76u);
    // Another line follows this one, so it may not be short; only the last line may.
    if (nLineEnd + 2 < encoded.size()) {
      ASSERT_EQ(nLineEnd - nLineStart, 76u);
    }
    nLineStart = nLineEnd + 2;
  }

  // An independent check that the document parses as XML, skipped on machines without the tool.
  if (Test_n::HaveProgram("xmllint")) {
    Test_n::WriteFile(folder / "report.xml", document);
    // Starts at a failing value, so an exit code that was not filled in does not count as success.
    int nExit = -1;
    std::string output = Test_n::RunCommand("xmllint --noout '" + (folder / "report.xml") + "' 2>&1", {}, &nExit);
    EXPECT_EQ(nExit, 0) << output;
  }
}

TEST(HTTPSubmit, TextTreatmentsFilterAndEscape) {
  struct Case_s {
    const char* m_pzInput;
    const char* m_pzFiltered;
    const char* m_pzEscaped;
  };
  // Filter serves identifiers and also loses "_" and "+", while Escape keeps readable text. Quotes
  // stay as they are, since they need no escaping in element content.
  const Case_s cases[] = {
    { "J\xc3\xbcrgen Smith", "JrgenSmith", "Jrgen Smith" },
    { "a-b.c@d_e+f", "a-b.c@def", "a-b.c@d_e+f" },
    { "<b>", "b", "&lt;b&gt;" },
    { "x&y;\"z'", "xyz", "x&amp;y;\"z'" },
    { "tab\there\r\nnext\x1f\x08!", "tabherenext", "tab\there\r\nnext!" },
  };
  for (const Case_s& c : cases) {
    SCOPED_TRACE(c.m_pzInput);
    EXPECT_EQ(BugReportText_n::Filter(c.m_pzInput), c.m_pzFiltered);
    EXPECT_EQ(BugReportText_n::Escape(c.m_pzInput), c.m_pzEscaped);
  }
  // One byte gives two Base64 characters and two "=", two bytes give three and one "=". Empty
  // input gives no line at all, not a lone line break.
  EXPECT_EQ(BugReportText_n::Base64Lines("A"), "QQ==\r\n");
  EXPECT_EQ(BugReportText_n::Base64Lines("AB"), "QUI=\r\n");
  EXPECT_EQ(BugReportText_n::Base64Lines(""), "");
  EXPECT_EQ(BugReportText_n::Base64Lines(std::string(57, 'x')).size(), 78u) << "57 bytes fill one line exactly";
}

TEST(HTTPSubmit, RepliesAreJudgedByStatusLengthAndSuccessWord) {
  struct Case_s {
    const char* m_pzName;
    int m_nStatus;
    const char* m_pzBody;
    TestBugServer_c::Reply_e m_eReply;
    int m_nExpected;
    // Text expected somewhere in the log; null means the log is not checked for this case.
    const char* m_pzLogLine;
  };
  // The reply without a content length must time out although its body says SUCCESS: the word
  // alone does not complete a reply.
  const Case_s cases[] = {
    { "200 with SUCCESS", 200, "SUCCESS", TestBugServer_c::REPLY_Normal, BUGREPORT_Success, nullptr },
    { "302 with SUCCESS", 302, "<html>SUCCESS</html>", TestBugServer_c::REPLY_Normal, BUGREPORT_Success, nullptr },
    { "wrong status", 500, "SUCCESS", TestBugServer_c::REPLY_Normal, BUGREPORT_InvalidReply,
      "Got the wrong response code from the server." },
    { "no success word", 200, "FAILED: database down", TestBugServer_c::REPLY_Normal, BUGREPORT_InvalidReply,
      "Did not get SUCCESS from the bug report server, got FAILED: database down" },
    { "no content length", 200, "SUCCESS", TestBugServer_c::REPLY_NoContentLength, BUGREPORT_TimedOut, nullptr },
    { "no reply at all", 200, "", TestBugServer_c::REPLY_Silent, BUGREPORT_TimedOut, nullptr },
  };
  TestBugServer_c server;
  // Two of the cases wait for the whole reply timeout, so it is kept short.
  BugServerSettings_c settings(server.Port(), 400);
  // One report is sent for all cases, which also shows that sending does not use up the document.
  HTTPSubmit_c report;
  report.BeginReport("", "", "42", "");
  report.AddField("value", "Field");
  size_t nRequests = 0;
  for (const Case_s& c : cases) {
    SCOPED_TRACE(c.m_pzName);
    // A new capture per case, so a line logged by an earlier case cannot satisfy this one.
    LogCapture_c log;
    server.SetReply(c.m_nStatus, c.m_pzBody, c.m_eReply);
    EXPECT_EQ(report.SendReport(), c.m_nExpected);
    // The server keeps its requests over all cases, so the expected count grows by one each time.
    ASSERT_TRUE(server.WaitForRequests(++nRequests, 2000));
    if (c.m_pzLogLine != nullptr) {
      EXPECT_NE(log.Text().find(c.m_pzLogLine), std::string::npos) << log.Text();
    }
  }

  // The request itself, as the server saw it.
  std::vector<Test_n::BugRequest_s> requests = server.Requests();
  const Test_n::BugRequest_s& first = requests.front();
  std::string document = report.GetDocument();
  EXPECT_EQ(first.m_Body, document);
  // The expected head ends with the line break of its last header; the blank line before the body
  // is not part of m_Head.
  EXPECT_EQ(first.m_Head, "POST /bugs/bugsubmit.php HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.Port()) +
                              "\r\nConnection: close\r\nFrom: " + GetBugReportSettings().m_From +
                              "\r\nUser-Agent: ASHKARRAClient/1.0\r\nContent-Type: application/octet-stream\r\n"
                              "Content-Length: " +
                              std::to_string(document.size()) + "\r\n");
}

TEST(HTTPSubmit, RefusedConnectionFailsAndSubmitSaysWhy) {
  BugServerSettings_c settings(Test_n::UnusedLoopbackPort());
  LogCapture_c log;
  std::string shownText;
  // Stays at -1 if the dialog handler never runs, which makes the check for 1 fail.
  int nOpenDuringBox = -1;
  Platform_n::SetDialogFrontEnd([&](Platform_n::Dialog_s& dialog, int* pResult) {
    EXPECT_EQ(dialog.m_Caption, "Bug Report");
    EXPECT_EQ(dialog.m_eIcon, Platform_n::DIALOGICON_Error);
    shownText = dialog.m_Items.at(0).m_Label;
    // Read inside the handler because the box counts as open only during this call; afterwards the
    // count must be back at 0.
    nOpenDuringBox = GetOpenBugReportMessageBoxes();
    *pResult = Platform_n::DIALOGID_Ok;
    return true;
  });
  HTTPSubmit_c report;
  report.BeginReport("", "", "1", "");
  bool bSent = report.Submit();
  // The handler refers to local variables of this test, so it must be gone before they are.
  Platform_n::SetDialogFrontEnd(nullptr);
  EXPECT_FALSE(bSent);
  EXPECT_EQ(shownText, "Failed sending bug report: Error connecting to bug report server.");
  EXPECT_EQ(nOpenDuringBox, 1);
  EXPECT_EQ(GetOpenBugReportMessageBoxes(), 0);
  EXPECT_NE(log.Text().find("Couldn't connect to bug report server."), std::string::npos);
}

TEST(HTTPSubmit, UnknownHostIsALookupFailure) {
  BugReportSettings_s saved = GetBugReportSettings();
  BugReportSettings_s settings = saved;
  settings.m_Host = "no such host";  // not a valid name: refused without asking a name server
  SetBugReportSettings(settings);
  LogCapture_c log;
  HTTPSubmit_c report;
  report.BeginReport("", "", "1", "");
  EXPECT_EQ(report.SendReport(), BUGREPORT_LookupFailed);
  // Restored by hand because BugServerSettings_c can only point at 127.0.0.1.
  SetBugReportSettings(saved);
  EXPECT_NE(log.Text().find("Error looking up host for sending bug report."), std::string::npos);
  EXPECT_STREQ(BugReportResultText(BUGREPORT_LookupFailed), "Error looking up IP address of the bug report server.");
  EXPECT_STREQ(BugReportResultText(99), "Unknown error.");
}

TEST(HTTPSubmit, StandardAttachmentsTakeTheInstallationFilesWithTheirLimits) {
  Test_n::TempFolder_c folder;
  // Both files are longer than their limits, so the cut shows: the log keeps its last 32,768 bytes
  // and loses 7,232, the version file keeps its last 10,000.
  std::string log = Test_n::RandomBytes(40000, 1);
  std::string version = Test_n::RandomBytes(20000, 2);
  Test_n::WriteFile(folder / "Patcher.log", log);
  Test_n::WriteFile(folder / "Version.txt", version);
  // The standard files are found relative to the current folder, so the test moves into its own
  // folder and has to move back.
  std::string previous = Platform_n::GetCurrentFolder();
  ASSERT_TRUE(Platform_n::SetCurrentFolder(folder.Path()));
  // The source is a plain function pointer, so this lambda cannot capture anything.
  SetBugReportDataSetSource([](std::string& dataset, std::string& host) {
    dataset = "Live";
    host = "rdb.example";
    return true;
  });
  HTTPSubmit_c report;
  report.BeginReport("", "", "1", "");
  report.AddStandardAttachments();
  SetBugReportDataSetSource(nullptr);
  ASSERT_TRUE(Platform_n::SetCurrentFolder(previous));
  std::string document = report.GetDocument();
  EXPECT_NE(document.find("\r\n<IsPatcher>True</IsPatcher>\r\n"), std::string::npos);
  EXPECT_NE(document.find("\r\n<DataSet>Live/rdb.example/</DataSet>\r\n"), std::string::npos);
  EXPECT_EQ(Test_n::DecodeBase64(Test_n::AttachmentText(document, "Patcher.log")), log.substr(40000 - 32768));
  EXPECT_EQ(Test_n::DecodeBase64(Test_n::AttachmentText(document, "Version.txt")), version.substr(10000));
  EXPECT_EQ(document.find("<ClientLog.txt"), std::string::npos) << "missing files are skipped";
}

}  // namespace
