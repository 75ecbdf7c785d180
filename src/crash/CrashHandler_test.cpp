/*
 * Crashes a fixture program in child processes and checks what is left behind: the exit status,
 * the crash files, the terminal output and the report that reaches a local test server. RunFixture
 * builds the shell command for the crashes, except in one test that needs the sanitizers' default
 * handling, and can type the dialog's answers on a pseudo-terminal. MarkerLine reads the fixture's
 * source, so the expected line numbers follow when that source is edited. The last two tests stay
 * in this process and check the dialog and the argument parser directly.
 */
#include "crash/CrashHandler.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "crash/CrashReport.h"
#include "crash/HTTPSubmit.h"
#include "crash/MiniDump.h"
#include "crash/TestBugServer.h"
#include "support/TestSupport.h"

namespace {

// The sanitizers must leave the crash signals to the program under test.
constexpr const char* kChildEnvironment =
    "ASAN_OPTIONS=handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0:"
    "detect_stack_use_after_return=0:detect_leaks=0 UBSAN_OPTIONS=handle_segv=0:handle_sigbus=0:handle_sigfpe=0:"
    "handle_sigill=0:handle_abort=0";

struct ChildRun_s {
  std::string m_Output;
  int m_nExit { -1 };
};

// The crash dialog answered on a terminal: no comment, no address, and Enter takes "Send".
constexpr const char* kSendOnTerminal = "\n\n\n";

// Wraps a word in single quotes for the shell. A quote inside closes the text, adds an escaped
// quote and opens it again, so it's becomes 'it'\''s'.
std::string Quoted(const std::string& word) {
  std::string quoted = "'";
  for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// Runs the fixture in folder without a display; report: the report program, or "none". With
// typed answers the fixture (and the report process it starts) runs on a pseudo-terminal that
// receives them; without, there is no terminal either.
ChildRun_s RunFixture(const std::string& mode, const std::string& folder, const std::string& report, uint16_t nPort,
                      const std::string& extra = {}, const std::string& typed = {}) {
  // The mode and the extra settings go in unquoted, so one string can bring several arguments or
  // variables. extra stands behind env and must therefore consist of NAME=value pairs. The ulimit
  // keeps the crash from leaving a core file.
  std::string command = std::string("ulimit -c 0; env -u DISPLAY -u WAYLAND_DISPLAY ") + kChildEnvironment + " " +
                        extra + " '" + CRASH_FIXTURE_PATH + "' " + mode + " -folder '" + folder + "' -report '" +
                        report + "' -bugserver 127.0.0.1:" + std::to_string(nPort) + " 2>&1";
  // script supplies the pseudo-terminal: -e passes on the exit status of the command, which the
  // tests compare, and the whole command is quoted once more because it becomes the single
  // argument of -c.
  if (!typed.empty()) command = "script -qec " + Quoted(command) + " /dev/null";
  ChildRun_s run;
  run.m_Output = Test_n::RunCommand(command + " 2>&1", typed, &run.m_nExit);
  return run;
}

// The line of the fixture source that carries "// crash: <marker>".
int MarkerLine(const std::string& marker) {
  std::string source = Test_n::ReadFile(CRASH_FIXTURE_SOURCE);
  // The line end is part of the search text, so a marker does not match a longer one that begins
  // with the same words.
  size_t nAt = source.find("// crash: " + marker + "\n");
  if (nAt == std::string::npos) return -1;
  // Lines count from 1, so the result is 1 plus the number of line ends before the marker.
  int nLine = 1;
  for (size_t i = 0; i < nAt; ++i) nLine += source[i] == '\n';
  return nLine;
}

// One way to crash and what it must leave. Exit 139 is 128 + 11 (SIGSEGV), 136 is 128 + 8 (SIGFPE)
// and 134 is 128 + 6 (SIGABRT). m_pzMarker names the crashing source line, from which MarkerLine
// gets its number.
struct CrashCase_s {
  const char* m_pzMode;
  int m_nExit;  // 128 + the signal
  const char* m_pzFirstLine;
  const char* m_pzFunction;
  const char* m_pzMarker;
};

TEST(CrashHandler, CrashedChildrenLeaveMarkerLogCallstackDumpAndReport) {
  const CrashCase_s cases[] = {
    { "null-write", 139, "Access Violation (0xC0000005) in ", "CrashFixture_n::WriteToNullPointer(int)", "null-write" },
    { "null-call", 139, "Access Violation (0xC0000005) in ", "CrashFixture_n::CallThroughNullPointer()", "null-call" },
    { "divide-by-zero", 136, "Integer Divide By Zero (0xC0000094) in ", "CrashFixture_n::DivideByZero(int)",
      "divide-by-zero" },
    { "stack-overflow", 139, "Stack Overflow (0xC00000FD) in ", "CrashFixture_n::RecurseForever(int)",
      "stack-overflow" },
    { "abort", 134, "Aborted (0x40000015) in ", "CrashFixture_n::CallAbort()", "abort" },
    { "worker-null-write", 139, "Access Violation (0xC0000005) in ", "CrashFixture_n::WriteToNullPointer(int)",
      "null-write" },
  };
  constexpr size_t kCases = sizeof(cases) / sizeof(cases[0]);
  Test_n::TestBugServer_c server;
  // Declared before the futures and thus destroyed after them, so no folder is removed while a
  // child may still write into it.
  std::vector<std::unique_ptr<Test_n::TempFolder_c>> folders;
  std::vector<std::future<ChildRun_s>> runs;
  for (const CrashCase_s& c : cases) {
    folders.push_back(std::make_unique<Test_n::TempFolder_c>());
    // All children run at the same time, so reports can reach the server in another order than the
    // cases.
    runs.push_back(std::async(std::launch::async, RunFixture, c.m_pzMode, folders.back()->Path(), CRASH_REPORT_PATH,
                              server.Port(), std::string(), kSendOnTerminal));
  }
  std::vector<ChildRun_s> results;
  for (auto& run : runs) results.push_back(run.get());
  ASSERT_TRUE(server.WaitForRequests(kCases, 10000));
  std::vector<Test_n::BugRequest_s> requests = server.Requests();

  for (size_t i = 0; i < kCases; ++i) {
    const CrashCase_s& c = cases[i];
    const Test_n::TempFolder_c& folder = *folders[i];
    SCOPED_TRACE(c.m_pzMode);
    EXPECT_EQ(results[i].m_nExit, c.m_nExit) << results[i].m_Output;

    // The length of 8 includes the zero byte that the handler writes behind the 7 letters.
    EXPECT_EQ(Test_n::ReadFile(folder / "status.bin"), std::string("Crashed", 8));

    std::string log = Test_n::ReadFile(folder / "CrashLog.txt");
    EXPECT_EQ(log.rfind(c.m_pzFirstLine, 0), 0u) << log.substr(0, 200);
    std::string mode = c.m_pzMode;
    // A call through a null pointer leaves the instruction pointer at 0, which belongs to no
    // module, and the fault is one of execution, not of reading.
    if (mode == "null-call") {
      EXPECT_NE(log.find(std::string(c.m_pzFirstLine) + "<Unknown>\r\nData execution prevention violation at memory "
                                                        "location 0x0000000000000000.\r\n"),
                std::string::npos)
          << log.substr(0, 300);
    } else if (mode != "abort") {
      // abort raises its signal from inside the C library, so the fixture is not the module to
      // expect there.
      EXPECT_NE(log.find(std::string(c.m_pzFirstLine) + CRASH_FIXTURE_PATH + "\r\n"), std::string::npos)
          << "the module";
    }
    if (mode.find("null-write") != std::string::npos) {
      EXPECT_NE(log.find("\r\nAccess violation writing to memory location 0x0000000000000000.\r\n"), std::string::npos);
    }
    EXPECT_NE(log.find("\r\n\r\nRegisters\r\nRAX:"), std::string::npos);
    // An overflow may leave the stack pointer in the guard area already.
    bool bStackWords = log.find("\r\n\r\nStack from address 0x") != std::string::npos;
    bool bNoStack = log.find("\r\n\r\nStack memory not accessible.") != std::string::npos;
    EXPECT_TRUE(mode == "stack-overflow" ? bStackWords || bNoStack : bStackWords);
    std::string expected = std::string(c.m_pzFunction) + " + 0x";
    size_t nFrame = log.find(expected);
    ASSERT_NE(nFrame, std::string::npos) << log;
    std::string where = "CrashFixture.cpp at line " + std::to_string(MarkerLine(c.m_pzMarker)) + ".\r\n";
    EXPECT_NE(log.find(where), std::string::npos) << "wanted " << where << " in\n" << log.substr(log.find("Callstack"));
    EXPECT_LT(log.find("\r\n\r\n\r\nCallstack\r\n[0x"), nFrame);

    std::string raw = Test_n::ReadFile(folder / "RawCallstack.txt");
    size_t nRawLines = 0;
    // Raw lines are counted by their line ends and frame lines by the line end before "[0x"; the
    // heading's own line end makes the first frame count. Equal numbers mean one log line for each
    // captured address.
    for (size_t n = raw.find("\r\n"); n != std::string::npos; n = raw.find("\r\n", n + 2)) ++nRawLines;
    size_t nSymbolLines = 0;
    for (size_t n = log.find("\r\n[0x"); n != std::string::npos; n = log.find("\r\n[0x", n + 2)) ++nSymbolLines;
    EXPECT_EQ(nRawLines, nSymbolLines);
    EXPECT_GT(nRawLines, 1u);

    // Both hold memory of the process.
    for (const char* pzPrivate : { "CrashLog.txt", "MiniDump.dmp" }) {
      EXPECT_EQ(std::filesystem::status(folder / pzPrivate).permissions(), std::filesystem::perms(0600)) << pzPrivate;
    }

    MiniDumpInfo_s dump;
    std::string error;
    ASSERT_TRUE(ReadMiniDump(folder / "MiniDump.dmp", dump, &error)) << error;
    EXPECT_TRUE(dump.m_bHasException);
    EXPECT_EQ(dump.m_nExceptionCode, static_cast<uint32_t>(c.m_nExit - 128)) << "the signal number";
    EXPECT_EQ(dump.m_nExceptionThread, dump.m_nThreadId);
    EXPECT_LT(Test_n::ReadFile(folder / "MiniDump.dmp").size(), 200000u) << "the report attaches it whole";

    // The report about this crash: the one whose crash log matches.
    const Test_n::BugRequest_s* pReport = nullptr;
    // Matched by the content of the log, as the order of arrival says nothing about the case.
    for (const Test_n::BugRequest_s& request : requests) {
      if (Test_n::Attachment(request.m_Body, "CrashLog.txt") == log) pReport = &request;
    }
    ASSERT_NE(pReport, nullptr);
    EXPECT_NE(pReport->m_Body.find("<Type>PatcherCrash</Type>"), std::string::npos);
    size_t nId = pReport->m_Body.find("<UniqueID>");
    ASSERT_NE(nId, std::string::npos);
    // 10 is the length of the opening tag: the text starts behind it, and the length is reduced by
    // the same amount.
    std::string id = pReport->m_Body.substr(nId + 10, pReport->m_Body.find("</UniqueID>") - nId - 10);
    EXPECT_EQ(id.size(), 8u);
    EXPECT_EQ(id.find_first_not_of("0123456789ABCDEF"), std::string::npos) << id;
    EXPECT_EQ(Test_n::Attachment(pReport->m_Body, "RawCallstack.txt"), raw);
    EXPECT_EQ(Test_n::Attachment(pReport->m_Body, "MiniDump.dmp"), Test_n::ReadFile(folder / "MiniDump.dmp"));
    EXPECT_NE(pReport->m_Body.find("<MiniDump.dmp mimeType=\"application/octetstream\">"), std::string::npos);
  }
}

TEST(CrashHandler, WithoutAWorkingReportProcessTheLogKeepsBareAddresses) {
  // Three ways to end up without symbols: no program is named, the program does not exist, or it
  // starts but exits without touching the log.
  for (const char* pzReport : { "none", "/nonexistent/ashkarra-crashreport", "/bin/false" }) {
    SCOPED_TRACE(pzReport);
    Test_n::TempFolder_c folder;
    ChildRun_s run = RunFixture("null-write", folder.Path(), pzReport, Test_n::UnusedLoopbackPort());
    EXPECT_EQ(run.m_nExit, 139) << run.m_Output;
    std::string log = Test_n::ReadFile(folder / "CrashLog.txt");
    size_t nCallstack = log.find("\r\nCallstack\r\n[0x");
    ASSERT_NE(nCallstack, std::string::npos) << log;
    EXPECT_NE(log.find("] Symbol not found.\r\n", nCallstack), std::string::npos) << log.substr(nCallstack);
    EXPECT_NE(run.m_Output.find("Crash: Access Violation; crash files written to " + folder.Path()), std::string::npos)
        << run.m_Output;
  }
}

// With nobody to ask (no display, no terminal) the crash is still written and symbolised, but
// nothing leaves the machine: sending is the player's choice.
TEST(CrashHandler, ReportProcessWithNobodyToAskSendsNothing) {
  Test_n::TestBugServer_c server;
  Test_n::TempFolder_c folder;
  ChildRun_s run = RunFixture("null-write", folder.Path(), CRASH_REPORT_PATH, server.Port());
  EXPECT_EQ(run.m_nExit, 139) << run.m_Output;
  EXPECT_NE(run.m_Output.find("[answered \"Do Not Send\" without a terminal, nobody consented]"), std::string::npos)
      << run.m_Output;
  EXPECT_NE(Test_n::ReadFile(folder / "CrashLog.txt").find("CrashFixture_n::WriteToNullPointer(int) + 0x"),
            std::string::npos);
  // The fixture waited for the report process: whatever it would have sent has arrived by now.
  EXPECT_EQ(server.ConnectionCount(), 0u);
  EXPECT_TRUE(server.Requests().empty());
}

TEST(CrashHandler, TwoThreadsCrashingTogetherLeaveOneCompleteLog) {
  Test_n::TempFolder_c folder;
  ChildRun_s run = RunFixture("two-threads", folder.Path(), "none", Test_n::UnusedLoopbackPort());
  EXPECT_EQ(run.m_nExit, 139) << run.m_Output;
  std::string log = Test_n::ReadFile(folder / "CrashLog.txt");
  EXPECT_EQ(log.rfind("Access Violation (0xC0000005) in ", 0), 0u);
  // First and last occurrence at the same position means there is exactly one.
  EXPECT_EQ(log.find("Registers"), log.rfind("Registers")) << "one crash written once";
  EXPECT_NE(log.find("] Symbol not found.\r\n", log.find("\r\nCallstack\r\n")), std::string::npos) << log;
  // The search starts at 1 to pass over the expected text at position 0.
  EXPECT_EQ(log.find("Access Violation", 1), std::string::npos);
}

TEST(CrashHandler, HandlerTakesOverFromTheSanitizersOwnSignalHandling) {
  // The sanitizer installs its handlers and its own (smaller) alternate stack first.
  Test_n::TempFolder_c folder;
  int nExit = -1;
  // Does not use RunFixture, because its environment would switch off the sanitizers' signal
  // handling, which this test needs.
  std::string output =
      Test_n::RunCommand("ulimit -c 0; ASAN_OPTIONS=detect_leaks=0 '" + std::string(CRASH_FIXTURE_PATH) +
                             "' null-write -folder '" + folder.Path() + "' -report none 2>&1",
                         {}, &nExit);
  EXPECT_EQ(nExit, 139) << output;
  EXPECT_EQ(Test_n::ReadFile(folder / "CrashLog.txt").rfind("Access Violation (0xC0000005) in ", 0), 0u) << output;
}

TEST(CrashHandler, LldbOpensTheDumpAndShowsTheCrashedFrames) {
  if (!Test_n::HaveProgram("lldb")) GTEST_SKIP() << "lldb is not installed";
  Test_n::TempFolder_c folder;
  ChildRun_s run = RunFixture("null-write", folder.Path(), "none", Test_n::UnusedLoopbackPort());
  ASSERT_EQ(run.m_nExit, 139) << run.m_Output;
  int nExit = -1;
  // Symbols are read on demand: the frames need only a few of the modules.
  std::string command = "lldb --batch --no-lldbinit -O 'settings set target.preload-symbols false' --core '" +
                        (folder / "MiniDump.dmp") + "' '" + CRASH_FIXTURE_PATH + "' -o 'bt' 2>/dev/null";
  std::string output = Test_n::RunCommand(command, {}, &nExit);
  EXPECT_NE(output.find("stop reason = signal SIGSEGV"), std::string::npos) << output;
  EXPECT_NE(output.find("frame #0: "), std::string::npos) << output;
  EXPECT_NE(output.find("CrashFixture_n::WriteToNullPointer"), std::string::npos) << output;
  EXPECT_NE(output.find("CrashFixture.cpp:" + std::to_string(MarkerLine("null-write"))), std::string::npos) << output;
  // lldb writes module`function, so this finds main in any module. It needs the saved stack to
  // lead back from the crashed frame to its callers.
  EXPECT_NE(output.find("`main"), std::string::npos) << "the caller's frame too:\n" << output;
}

TEST(CrashHandler, CrashDuringALoginRunKeepsPasswordAndLoginKeyOutOfEveryFile) {
  const std::string password = "hunter2-Secret";
  const std::string loginKey = "LK-98765-XYZ-secret";
  Test_n::TestBugServer_c server;
  Test_n::TempFolder_c folder;
  // The secrets take several routes into the child: as option values, the key once more as a bare
  // argument, and the password also in an environment variable.
  ChildRun_s run = RunFixture("null-write -password " + password + " -loginkey " + loginKey + " " + loginKey,
                              folder.Path(), CRASH_REPORT_PATH, server.Port(),
                              "ASHKARRAPATCHERCOMMANDLINE='-password " + password + "'", kSendOnTerminal);
  EXPECT_EQ(run.m_nExit, 139) << run.m_Output;
  ASSERT_TRUE(server.WaitForRequests(1, 10000));
  std::vector<std::string> contents;
  for (const char* pzName : { "CrashLog.txt", "RawCallstack.txt", "MiniDump.dmp", "status.bin" }) {
    contents.push_back(Test_n::ReadFile(folder / pzName));
    // An empty or absent file would pass the searches below without proving anything.
    EXPECT_FALSE(contents.back().empty()) << pzName;
  }
  const std::string body = server.Requests().front().m_Body;
  // The body is searched as sent and again by its extracted attachments, which may be encoded in
  // the body and so escape the first search.
  contents.push_back(body);
  for (const char* pzName : { "CrashLog.txt", "RawCallstack.txt", "MiniDump.dmp" })
    contents.push_back(Test_n::Attachment(body, pzName));
  for (const std::string& content : contents) {
    EXPECT_EQ(content.find(password), std::string::npos);
    EXPECT_EQ(content.find(loginKey), std::string::npos);
    // The first seven characters of the password must be gone too, so wiping only its tail is not
    // enough.
    EXPECT_EQ(content.find("hunter2"), std::string::npos);
  }
}

TEST(CrashHandler, CrashDialogDisablesDoNotSendWhileTextIsTyped) {
  Platform_n::Dialog_s dialog = MakeCrashDialog();
  EXPECT_EQ(dialog.m_Caption, "The Update Manager has encountered a problem and needs to close...");
  EXPECT_EQ(dialog.m_nDefaultButton, CRASHDIALOG_Send);
  EXPECT_TRUE(dialog.FindButton(CRASHDIALOG_DoNotSend)->m_bEnabled);
  // Text in either field disables the button, and clearing the field enables it again.
  dialog.SetFieldValue(CRASHDIALOG_Comment, "x");
  EXPECT_FALSE(dialog.FindButton(CRASHDIALOG_DoNotSend)->m_bEnabled);
  dialog.SetFieldValue(CRASHDIALOG_Comment, "");
  EXPECT_TRUE(dialog.FindButton(CRASHDIALOG_DoNotSend)->m_bEnabled);
  dialog.SetFieldValue(CRASHDIALOG_Email, "a");
  EXPECT_FALSE(dialog.FindButton(CRASHDIALOG_DoNotSend)->m_bEnabled);
  dialog.SetFieldValue(CRASHDIALOG_Comment, std::string(9000, 'c'));
  EXPECT_EQ(dialog.FieldValue(CRASHDIALOG_Comment).size(), 8191u);
}

TEST(CrashHandler, ReportArgumentsNameTheFolderAndTheBugServer) {
  // The bug report settings are shared by the whole process, and the parser changes them, so they
  // are saved here and put back at the end.
  BugReportSettings_s saved = GetBugReportSettings();
  struct Case_s {
    std::vector<std::string> m_Arguments;
    bool m_bValid;
    const char* m_pzFolder;
  };
  // Order matters: the second case sets host, port and sender, and the invalid ones after it must
  // leave them alone, which the checks after the loop verify.
  const Case_s cases[] = {
    { { "/tmp/x" }, true, "/tmp/x" },
    { { "-crashreport", "/tmp/y", "-bugserver", "bugs.example:8080", "-bugfrom", "a@b.c" }, true, "/tmp/y" },
    { { "-bugserver", "host:notaport", "/tmp/z" }, false, "" },
    { { "-bugserver" }, false, "" },
    { { "-unknown", "/tmp/z" }, false, "" },
    { {}, false, "" },
  };
  for (const Case_s& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.m_Arguments));
    std::string folder;
    EXPECT_EQ(ParseCrashReportArguments(c.m_Arguments, folder), c.m_bValid);
    if (c.m_bValid) {
      EXPECT_EQ(folder, c.m_pzFolder);
    }
  }
  BugReportSettings_s parsed = GetBugReportSettings();
  EXPECT_EQ(parsed.m_Host, "bugs.example");
  EXPECT_EQ(parsed.m_nPort, 8080);
  EXPECT_EQ(parsed.m_From, "a@b.c");
  SetBugReportSettings(saved);
}

}  // namespace
