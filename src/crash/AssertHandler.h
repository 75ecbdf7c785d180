// The full assertion handler, installed into the core's AssertFailed (core/Assert.h keeps the
// once-per-site list and calls it once per site).
//
// For a failed assertion it captures the call stack (starting at the assertion's caller),
// writes "MiniDump.dmp" into the crash folder (not while the thread is inside the memory
// manager or a debugger is attached), symbolises the stack and then, by the flags:
//  - ASSERTFLAG_Silent: builds the assertion report and sends it on a thread of its own;
//  - otherwise shows dialog 149 ("Assertion Failed...") and acts on the choice: "Attempt to
//    Continue" sends the report and returns 1 (or ends the process for ASSERTFLAG_Fatal),
//    "Quit Client" marks "status.bin" "Asserted", sends the report and ends the process with
//    exit code 0, "Debug" (only with a debugger) returns 2 or breaks.
// One assertion is handled at a time (a process-wide lock); an assertion raised while the same
// thread is handling one is only logged.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/Dialog.h"

namespace ClientAssert_n {

// Control ids of dialog 149.
// clang-format off
enum : int {
  ASSERTDIALOG_Resource   = 149,
  ASSERTDIALOG_FileLine   = 1011,
  ASSERTDIALOG_Expression = 1009,
  ASSERTDIALOG_Callstack  = 1033,
  ASSERTDIALOG_Comment    = 1010,
  ASSERTDIALOG_Email      = 1012,
  ASSERTDIALOG_NoReport   = 1034,
  ASSERTDIALOG_Debug      = 3,
  ASSERTDIALOG_Continue   = 1035,
  ASSERTDIALOG_Quit       = 4,
};
// clang-format on

// Installs HandleAssertFailure as the core's assertion handler, and dialog texts answered
// without a terminal go to the log.
void InstallAssertHandler();

// The handler (core/Assert.h AssertHandler_t). pSite is the first caller address.
int HandleAssertFailure(const char* pzExpression, const char* pzFile, int nLine, uint32_t nFlags, const void* pSite);

// Dialog 149 for one assertion.
Platform_n::Dialog_s MakeAssertDialog(std::string_view fileAndLine, std::string_view expression,
                                      std::string_view callstack, uint32_t nFlags, bool bDebuggerAttached);

// What "Quit Client" calls to end the process (std::_Exit(0) by default); tests replace it.
using QuitFunction_t = void (*)();
void SetQuitFunction(QuitFunction_t pQuit);

// The unique id text of an assertion report: "-559039810" (0xDEADBABE) for fatal ones, else
// the crash signature of the symbol texts, both as signed decimals.
std::string AssertReportId(uint32_t nFlags, uint32_t nSignature);

}  // namespace ClientAssert_n

// Sends dialog texts answered without a terminal to the log (level 5, "Dialog").
void InstallDialogLogging();
