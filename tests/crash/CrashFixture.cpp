// The child process of the crash tests: installs the crash filter and the assertion handler
// the way start-up does, then fails in the way its first argument names.
//
//   ash_crash_fixture <mode> [-folder <dir>] [-report <program>|none] [-bugserver host:port]
//                     [-password <text>] [-loginkey <text>] [any other arguments]
// The password and login key are registered as crash secrets, as start-up does.
//
// Modes: null-write, null-call, divide-by-zero, stack-overflow, abort, worker-null-write, two-threads,
// assert-fatal.
// The lines that fail carry a "crash:" marker comment; the tests look their numbers up.
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/Assert.h"
#include "core/Debug.h"
#include "crash/AssertHandler.h"
#include "crash/CrashHandler.h"
#include "crash/HTTPSubmit.h"
#include "platform/CrashSignals.h"
#include "platform/Environment.h"

namespace CrashFixture_n {

volatile int g_nZero = 0;
volatile bool g_bStop = false;
int* volatile g_pNull = nullptr;

// The sanitizers would report these faults themselves; the tests want the real signals.
__attribute__((noinline, no_sanitize("address", "undefined"))) void WriteToNullPointer(int nValue) {
  *g_pNull = nValue;  // crash: null-write
}

__attribute__((noinline, no_sanitize("address", "undefined"))) int DivideByZero(int nValue) {
  int nDivisor = g_nZero;
  int nQuotient;
  // A real idiv: the compiler may not fold or check it.
  asm volatile("cltd\n\tidivl %2" : "=a"(nQuotient) : "a"(nValue), "r"(nDivisor) : "edx");  // crash: divide-by-zero
  return nQuotient;
}

__attribute__((noinline, no_sanitize("address", "undefined"))) int RecurseForever(int nDepth) {
  volatile char pad[512];
  pad[nDepth % sizeof(pad)] = static_cast<char>(nDepth);
  if (g_bStop) return pad[0];
  return RecurseForever(nDepth + 1) + pad[nDepth % sizeof(pad)];  // crash: stack-overflow
}

void (*volatile g_pNoFunction)() = nullptr;

__attribute__((noinline, no_sanitize("address", "undefined"))) void CallThroughNullPointer() {
  g_pNoFunction();                // crash: null-call
  asm volatile("" ::: "memory");  // not a tail call: this frame stays on the stack
}

__attribute__((noinline)) void CallAbort() {
  std::abort();  // crash: abort
}

__attribute__((noinline)) void FailFatalAssertion() {
  AssertFailed("nothing can go on", __FILE__, __LINE__, ASSERTFLAG_Fatal);  // crash: assert-fatal
}

}  // namespace CrashFixture_n

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  dbResetConfig();
  std::string mode = argv[1];
  CrashHandlerSettings_s settings;
  for (int i = 2; i + 1 < argc; ++i) {
    std::string option = argv[i];
    if (option == "-folder") {
      settings.m_Folder = argv[++i];
      if (!Platform_n::SetCurrentFolder(settings.m_Folder)) return 3;
    } else if (option == "-report") {
      std::string program = argv[++i];
      if (program == "none") settings.m_bStartReportProcess = false;
      else settings.m_ReportProgram = program;
    } else if (option == "-bugserver") {
      if (!SetBugServerAddress(argv[++i])) return 4;
    } else if (option == "-password" || option == "-loginkey") {
      RegisterCrashSecret(argv[++i]);  // as the command-line parser of start-up does
    }
  }
  if (!InstallCrashHandler(settings)) return 5;
  ClientAssert_n::InstallAssertHandler();

  if (mode == "null-write") CrashFixture_n::WriteToNullPointer(7);
  if (mode == "null-call") CrashFixture_n::CallThroughNullPointer();
  if (mode == "divide-by-zero") return CrashFixture_n::DivideByZero(7);
  if (mode == "stack-overflow") return CrashFixture_n::RecurseForever(0);
  if (mode == "abort") CrashFixture_n::CallAbort();
  if (mode == "worker-null-write") {
    std::thread worker([] {
      Platform_n::EnsureAlternateStack();
      CrashFixture_n::WriteToNullPointer(9);
    });
    worker.join();
  }
  if (mode == "two-threads") {
    // Both crash at about the same moment: one handles its crash, the other waits.
    std::thread first([] {
      Platform_n::EnsureAlternateStack();
      CrashFixture_n::WriteToNullPointer(1);
    });
    std::thread second([] {
      Platform_n::EnsureAlternateStack();
      CrashFixture_n::WriteToNullPointer(2);
    });
    first.join();
    second.join();
  }
  if (mode == "assert-fatal") CrashFixture_n::FailFatalAssertion();
  return 0;
}
