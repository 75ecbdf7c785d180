/*
 * Turns a failed assertion into a dialog, a report and, if so chosen, the end of the process.
 * HandleAssertFailure fills the shared AssertState_s in a fixed order: texts, call stack,
 * minidump, symbols. It then asks the user, unless the assertion is silent, and carries out the
 * choice through SendAssertReport or Quit. A mutex lets one thread at a time use that state, and a
 * thread-local flag catches an assertion raised by the handling itself before it reaches the
 * mutex. MakeAssertDialog and AssertReportId work from their arguments alone, so they can be
 * called without a failed assertion.
 */
#include "crash/AssertHandler.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/Assert.h"
#include "core/Debug.h"
#include "core/MemoryManager.h"
#include "core/StatusFile.h"
#include "crash/CallStack.h"
#include "crash/CrashHandler.h"
#include "crash/HTTPSubmit.h"
#include "crash/MiniDump.h"
#include "platform/CrashSignals.h"
#include "platform/Environment.h"
#include "platform/Thread.h"

namespace ClientAssert_n {

namespace {

constexpr size_t kExpressionChars = 8191;
constexpr size_t kFileChars = 1023;
// Used twice: as the length limit of the dialog field and again when AskUser cuts the answer, so
// the stored comment stays within it whatever the front end returns.
constexpr size_t kCommentChars = 65535;
constexpr size_t kEmailChars = 1023;
constexpr uint64_t kAttachmentLimit = 200000;
constexpr uint32_t kFatalReportId = 0xDEADBABE;

// CHOICE_Report stands for a silent assertion, where nobody is asked; the other three are answers
// from the dialog.
enum Choice_e { CHOICE_Report, CHOICE_Debug, CHOICE_Quit, CHOICE_Continue };

// The state of the assertion being handled. Guarded by s_AssertLock.
struct AssertState_s {
  std::string m_Expression;
  std::string m_File;
  int m_nLine { 0 };
  // AskUser may add ASSERTFLAG_NoReport here, so the steps after the dialog read this field and
  // not the handler's nFlags argument.
  uint32_t m_nFlags { 0 };
  std::vector<uint64_t> m_Frames;
  // One text for each entry of m_Frames, in the same order.
  std::vector<std::string> m_Symbols;
  bool m_bDumpWritten { false };
  std::string m_UserComment;
  std::string m_UserEmail;
  std::string m_ReportType;  // never set by this program: assertion reports carry no type
};

// Not recursive: a thread that already holds it must not lock it again. t_bHandling is tested
// first for that reason.
std::mutex s_AssertLock;
AssertState_s s_State;
thread_local bool t_bHandling = false;

// std::_Exit runs no atexit handlers and no static destructors, so nothing else of the program
// executes after a failed assertion.
void QuitProcess() { std::_Exit(0); }
QuitFunction_t s_pQuit = QuitProcess;

// Null and empty both give the default. The limit counts bytes: a 2000-byte file name with nMax
// 1023 keeps its first 1023.
std::string Clipped(const char* pzText, size_t nMax, const char* pzDefault) {
  std::string text = (pzText != nullptr && pzText[0] != '\0') ? pzText : pzDefault;
  if (text.size() > nMax) text.resize(nMax);
  return text;
}

struct DumpJob_s {
  std::string m_Path;
  bool m_bWritten { false };
};

// Runs as the callback of CallWithCurrentContext, with a DumpJob_s behind pArgument. The request
// only points at the context and at the local system description, so the dump has to be written
// before this returns.
void WriteDumpWithContext(const Platform_n::MachineContext_s& context, void* pArgument) {
  DumpJob_s& job = *static_cast<DumpJob_s*>(pArgument);
  auto pWorkspace = std::make_unique<MiniDumpWorkspace_s>();
  (void)CollectModules(*pWorkspace);
  Platform_n::SystemDescription_s system;
  Platform_n::DescribeSystem(system);
  MiniDumpRequest_s request;
  request.m_pContext = &context;
  request.m_nThreadId = static_cast<uint32_t>(Platform_n::GetCurrentThreadId());
  request.m_nProcessId = Platform_n::GetCurrentProcessId();
  request.m_nDumpTime = Platform_n::UnixTimeSafely();
  request.m_nProcessStartTime = GetProcessStartTime();
  request.m_pSystem = &system;
  job.m_bWritten = WriteMiniDump(job.m_Path.c_str(), request, *pWorkspace);
}

// Holds the symbol lock for the whole dump, which keeps other threads from walking stacks or using
// the shared symbol data meanwhile. On failure it logs the path and returns false, and the report
// then goes out without a dump.
bool WriteAssertDump() {
  std::lock_guard<std::recursive_mutex> guard(vxCallstack_n::SymbolLock());
  DumpJob_s job;
  job.m_Path = GetCrashFolder() + "/" + CRASHFILE_MiniDump;
  Platform_n::CallWithCurrentContext(WriteDumpWithContext, &job);
  if (!job.m_bWritten) dbPrintError("Assert", "Couldn't write %s\n", job.m_Path.c_str());
  return job.m_bWritten;
}

std::string AssertLogText(const AssertState_s& state) {
  std::string text = "[File]\r\n" + state.m_File + " (" + std::to_string(state.m_nLine) + ")\r\n\r\n";
  text += "[Details]\r\n" + state.m_Expression + "\r\n\r\n";
  text += "[Last 100 Errors]\r\n" + dbGetRecentErrors() + "\r\n\r\n";
  text += "[Callstack]\r\n";
  for (const std::string& symbol : state.m_Symbols) text += symbol + "\r\n";
  text += "\r\n";
  return text;
}

std::string RawCallstackText(const AssertState_s& state) {
  std::string text;
  char line[32];
  for (uint64_t nAddress : state.m_Frames) {
    // Pads to at least eight digits and lets longer addresses grow: 0x401000 becomes "00401000".
    // Sixteen digits, the newline and the terminator need 18 bytes, so the 32-byte buffer is
    // enough.
    std::snprintf(line, sizeof(line), "%08llx\n", static_cast<unsigned long long>(nAddress));
    text += line;
  }
  return text;
}

void SendAssertReport(const AssertState_s& state) {
  // Covers both the flag given at the assertion and the box ticked in the dialog, since AskUser
  // stores the latter in the same flags.
  if ((state.m_nFlags & ASSERTFLAG_NoReport) != 0) return;
  bool bSilent = (state.m_nFlags & ASSERTFLAG_Silent) != 0;
  std::string logText = AssertLogText(state);
  std::string rawText = RawCallstackText(state);
  std::string uniqueId = AssertReportId(state.m_nFlags, vxCallstack_n::CrashSignature(state.m_Symbols));

  // A silent report is handed to another thread and must outlive this call, so it gets an object
  // of its own. A report after a dialog uses the shared TheBugReport and is submitted before this
  // returns.
  std::unique_ptr<HTTPSubmit_c> pOwn;
  if (bSilent) pOwn = std::make_unique<HTTPSubmit_c>();
  HTTPSubmit_c& report = bSilent ? *pOwn : TheBugReport;
  report.BeginReport(state.m_ReportType, "", uniqueId, state.m_UserEmail);
  (void)report.AddBuffer(rawText.data(), rawText.size(), "RawCallstack.txt", kAttachmentLimit);
  (void)report.AddBuffer(logText.data(), logText.size(), "Assert.log", kAttachmentLimit);
  // Only this assertion's dump: an older file may belong to another problem.
  if (state.m_bDumpWritten) {
    (void)report.AddFile(GetCrashFolder() + "/" + CRASHFILE_MiniDump, kAttachmentLimit, "application/octetstream");
  }
  report.AddField(state.m_UserComment, "UserComment");
  if (bSilent) {
    report.AddField("Yes", "IsSilentAssert");
    // Submit adds the standard attachments itself in the other branch; here they have to be added
    // before the object is handed over. After the move, the report reference must not be used any
    // more.
    report.AddStandardAttachments();
    SendReportInBackground(std::move(pOwn));
  } else {
    (void)report.Submit();
  }
}

Choice_e AskUser(AssertState_s& state) {
  bool bDebugger = Platform_n::IsDebuggerAttached();
  std::string callstack;
  for (const std::string& symbol : state.m_Symbols) callstack += symbol + "\r\n";
  Platform_n::Dialog_s dialog = MakeAssertDialog(state.m_File + " (" + std::to_string(state.m_nLine) + ")",
                                                 state.m_Expression, callstack, state.m_nFlags, bDebugger);
  int nResult = Platform_n::ShowDialog(dialog);
  // Leaves before the fields are read, because this choice sends no report.
  if (nResult == ASSERTDIALOG_Debug) return CHOICE_Debug;
  // The comment, the address and the box count for both ways of closing: a comment typed
  // before "Quit Client" belongs to the report as much as one typed before continuing.
  state.m_UserComment = dialog.FieldValue(ASSERTDIALOG_Comment).substr(0, kCommentChars);
  state.m_UserEmail = dialog.FieldValue(ASSERTDIALOG_Email).substr(0, kEmailChars);
  if (dialog.IsChecked(ASSERTDIALOG_NoReport)) state.m_nFlags |= ASSERTFLAG_NoReport;
  // Any result other than Debug or Continue counts as quitting.
  return nResult == ASSERTDIALOG_Continue ? CHOICE_Continue : CHOICE_Quit;
}

void Quit(const AssertState_s& state) {
  (void)WriteStatusFile("Asserted");
  // The status is written before the report, so the marker is already in place if sending takes
  // long or fails.
  SendAssertReport(state);
  s_pQuit();
}

}  // namespace

std::string AssertReportId(uint32_t nFlags, uint32_t nSignature) {
  // Fatal assertions share one fixed id whatever their call stack. The signed conversion below
  // makes ids with the top bit set negative.
  uint32_t nId = (nFlags & ASSERTFLAG_Fatal) != 0 ? kFatalReportId : nSignature;
  return std::to_string(static_cast<int32_t>(nId));
}

// Null restores the default, so s_pQuit is never null and is called without a check.
void SetQuitFunction(QuitFunction_t pQuit) { s_pQuit = pQuit != nullptr ? pQuit : QuitProcess; }

Platform_n::Dialog_s MakeAssertDialog(std::string_view fileAndLine, std::string_view expression,
                                      std::string_view callstack, uint32_t nFlags, bool bDebuggerAttached) {
  using namespace Platform_n;
  Dialog_s dialog;
  dialog.m_nResourceId = ASSERTDIALOG_Resource;
  dialog.m_Caption = "Assertion Failed...";
  dialog.m_eIcon = DIALOGICON_Error;
  auto field = [&](int nId, const char* pzLabel, std::string_view value, bool bReadOnly, bool bMultiLine, size_t nMax) {
    DialogItem_s item;
    item.m_eKind = DIALOGITEM_Field;
    item.m_nId = nId;
    item.m_Label = pzLabel;
    item.m_Value.assign(value);
    item.m_bReadOnly = bReadOnly;
    item.m_bMultiLine = bMultiLine;
    item.m_nMaxLength = nMax;
    dialog.m_Items.push_back(item);
  };
  auto text = [&](const char* pzText) {
    DialogItem_s item;
    item.m_Label = pzText;
    dialog.m_Items.push_back(item);
  };
  field(ASSERTDIALOG_FileLine, "File", fileAndLine, true, false, 0);
  field(ASSERTDIALOG_Expression, "Expression", expression, true, true, 0);
  field(ASSERTDIALOG_Callstack, "Call stack", callstack, true, true, 0);
  text(
      "A bug report will automatically be sent to the Ashkarra team at Vantor when this window closes.\r"
      "If you wish to add additional comments to this report, please enter them in the box below:");
  field(ASSERTDIALOG_Comment, "Comment", "", false, true, kCommentChars);
  text(
      "We may need to contact you for further information concerning this bug report. If this is ok, please enter "
      "your email address in the box below:");
  field(ASSERTDIALOG_Email, "Email Address", "", false, false, kEmailChars);
  text("Depending on the nature of this problem you might be able to continue playing the game.");
  DialogItem_s box;
  box.m_eKind = DIALOGITEM_CheckBox;
  box.m_nId = ASSERTDIALOG_NoReport;
  box.m_Label = "Don't generate bug report.";
  // Hidden, not left out, when no debugger is attached, so code that looks the box up by its id
  // still finds it. The Debug and Continue buttons below work the same way.
  box.m_bVisible = bDebuggerAttached;
  dialog.m_Items.push_back(box);

  // Either flag is enough to take the choice away. With ASSERTFLAG_NoContinue alone, the Continue
  // button is hidden and the default becomes Quit.
  bool bContinue = (nFlags & (ASSERTFLAG_Fatal | ASSERTFLAG_NoContinue)) == 0;
  DialogButton_s debug { ASSERTDIALOG_Debug, "Debug" };
  debug.m_bVisible = bDebuggerAttached;
  DialogButton_s proceed { ASSERTDIALOG_Continue, "Attempt to Continue" };
  proceed.m_bVisible = bContinue;
  dialog.m_Buttons = { debug, proceed, { ASSERTDIALOG_Quit, "Quit Client" } };
  // Enter does nothing on the dialog; without anyone to ask, carrying on is the gentle choice.
  dialog.m_bEnterTakesDefault = false;
  dialog.m_nDefaultButton = bContinue ? ASSERTDIALOG_Continue : ASSERTDIALOG_Quit;
  return dialog;
}

int HandleAssertFailure(const char* pzExpression, const char* pzFile, int nLine, uint32_t nFlags, const void* pSite) {
  // This test has to come before the lock: the thread would otherwise wait for a mutex it holds
  // itself. Other threads have their own flag and simply wait their turn.
  if (t_bHandling) {
    dbPrintError("Assert", "Assertion failed while handling another one: %s (%s:%d)\n",
                 pzExpression != nullptr ? pzExpression : "", pzFile != nullptr ? pzFile : "Unknown File", nLine);
    return 1;
  }
  t_bHandling = true;
  // Clears the flag on every return path. It is declared before the lock guard, so it is destroyed
  // after it, and the flag stays set until the mutex has been released.
  struct Reset_s {
    ~Reset_s() { t_bHandling = false; }
  } reset;
  std::lock_guard<std::mutex> guard(s_AssertLock);

  AssertState_s& state = s_State;
  state.m_Expression = Clipped(pzExpression, kExpressionChars, "");
  state.m_File = Clipped(pzFile, kFileChars, "Unknown File");
  state.m_nLine = nLine;
  state.m_nFlags = nFlags;
  dbPrintError("Assert", "Assertion failed: %s (%s:%d)\n", state.m_Expression.c_str(), state.m_File.c_str(), nLine);

  // The stack starts at the assertion's caller: drop the frames of the handler chain.
  uint64_t frames[vxCallstack_n::kMaxFrames];
  int nFrames = vxCallstack_n::CaptureCallStack(frames, vxCallstack_n::kMaxFrames);
  // Stays 0 if pSite is not among the frames, and then the whole stack is kept. With frames A, B,
  // pSite, C it becomes 2, and pSite and C remain.
  int nFirst = 0;
  for (int i = 0; i < nFrames; ++i) {
    if (frames[i] == reinterpret_cast<uint64_t>(pSite)) {
      nFirst = i;
      break;
    }
  }
  state.m_Frames.assign(frames + nFirst, frames + nFrames);

  // Cleared first, so that a skipped dump does not attach the file of an earlier assertion.
  state.m_bDumpWritten = false;
  if (GetMemoryNesting() == 0 && !Platform_n::IsDebuggerAttached()) state.m_bDumpWritten = WriteAssertDump();

  state.m_Symbols.clear();
  for (uint64_t nAddress : state.m_Frames) state.m_Symbols.push_back(vxCallstack_n::SymbolizeAddress(nAddress));

  Choice_e eChoice = (nFlags & ASSERTFLAG_Silent) != 0 ? CHOICE_Report : AskUser(state);
  switch (eChoice) {
    case CHOICE_Report: SendAssertReport(state); return 1;
    case CHOICE_Debug:
      std::fprintf(stderr, "Assertion Failed: %s\r\n", state.m_Expression.c_str());
      // The value 2 comes from this path alone and leaves the break to the caller; otherwise the
      // break happens here, inside the handler.
      if ((state.m_nFlags & ASSERTFLAG_ReturnToBreak) != 0) return 2;
      Platform_n::BreakIntoDebugger();
      return 1;
    case CHOICE_Quit: Quit(state); return 1;
    case CHOICE_Continue:
      SendAssertReport(state);
      // The Continue button is hidden for fatal assertions, but a dialog front end can still
      // return its id.
      if ((state.m_nFlags & ASSERTFLAG_Fatal) != 0) {
        // Continuing is not possible: end as "Quit Client" does, without a second report.
        (void)WriteStatusFile("Asserted");
        s_pQuit();
      }
      return 1;
  }
  return 1;
}

void InstallAssertHandler() {
  InstallDialogLogging();
  (void)SetAssertHandler(HandleAssertFailure);
}

}  // namespace ClientAssert_n

void InstallDialogLogging() {
  // The line is passed as an argument to "%s", so percent signs in a dialog text are printed as
  // they are.
  Platform_n::SetDialogLogSink([](const char* pzLine) { dbPrint(DBLEVEL_Important, "Dialog", "%s", pzLine); });
}
