// Crash signals and the async-signal-safe services a crash handler needs: the stand-in for
// SetUnhandledExceptionFilter and the exception record of Windows.
//
// InstallCrashSignals routes SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT to one callback that
// runs on an alternate signal stack (so a stack overflow can still be handled). The callback
// receives the signal, its code, the fault address and the registers of the crashed thread.
// Crashes are serialised: the first crashing thread owns the handler; any other thread that
// crashes meanwhile waits for ever; a second crash on the owning thread (inside the callback)
// goes to the handlers that were installed before ours. When the callback returns, the signal
// gets its default action again and is delivered anew, so the process ends the way the system
// ends crashed processes (core dump policy included).
//
// The alternate stack is per thread: InstallCrashSignals prepares one for the calling thread;
// every other thread that wants stack-overflow handling calls EnsureAlternateStack once at its
// start. An alternate stack that is already in place and large enough (the sanitizer's own) is
// kept.
//
// Everything marked "signal-safe" below may be called from the callback: it does no memory
// allocation, takes no lock and uses only system calls on memory the caller provides.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace Platform_n {

// x86-64 registers of one thread.
struct MachineContext_s {
  uint64_t m_nRax { 0 }, m_nRbx { 0 }, m_nRcx { 0 }, m_nRdx { 0 };
  uint64_t m_nRsi { 0 }, m_nRdi { 0 }, m_nRbp { 0 }, m_nRsp { 0 };
  uint64_t m_nR8 { 0 }, m_nR9 { 0 }, m_nR10 { 0 }, m_nR11 { 0 };
  uint64_t m_nR12 { 0 }, m_nR13 { 0 }, m_nR14 { 0 }, m_nR15 { 0 };
  uint64_t m_nRip { 0 };
  uint32_t m_nEflags { 0 };
  uint16_t m_nCs { 0 }, m_nDs { 0 }, m_nEs { 0 }, m_nFs { 0 }, m_nGs { 0 }, m_nSs { 0 };
  uint16_t m_nFpuControl { 0 };
  uint32_t m_nMxcsr { 0 };
  bool m_bHasFloatState { false };
  uint8_t m_FloatState[512] {};  // FXSAVE layout (x87, MXCSR, XMM0-15)
};

// What the kernel told about one crash.
struct CrashSignal_s {
  int m_nSignal { 0 };
  int m_nCode { 0 };                // si_code
  int m_nErrno { 0 };               // si_errno
  uint64_t m_nFaultAddress { 0 };   // si_addr (faults) or 0
  bool m_bFromKernel { false };     // a real fault (si_code > 0), not kill/raise/abort
  bool m_bWriteAccess { false };    // SIGSEGV: the page fault was a write
  bool m_bExecuteAccess { false };  // SIGSEGV: the page fault was an instruction fetch
  uint32_t m_nThreadId { 0 };
  uint32_t m_nProcessId { 0 };
  MachineContext_s m_Context;
  // The same crash as a Windows exception record: the code of the exception table
  // (CRASHCODE_*) and its parameters (access violations: 0 read / 1 write / 8 execute, then the
  // address; in-page errors: the same and a status).
  uint32_t m_nExceptionCode { 0 };
  uint32_t m_nParameterCount { 0 };
  uint64_t m_nParameters[3] {};
};

// Exception codes the crash signals are mapped to (the codes of the Windows exception table).
// clang-format off
enum : uint32_t {
  CRASHCODE_DatatypeMisalignment   = 0x80000002,
  CRASHCODE_Breakpoint             = 0x80000003,
  CRASHCODE_AccessViolation        = 0xC0000005,
  CRASHCODE_InPageError            = 0xC0000006,
  CRASHCODE_IllegalInstruction     = 0xC000001D,
  CRASHCODE_ArrayBoundsExceeded    = 0xC000008C,
  CRASHCODE_FloatDivideByZero      = 0xC000008E,
  CRASHCODE_FloatInexactResult     = 0xC000008F,
  CRASHCODE_FloatInvalidOperation  = 0xC0000090,
  CRASHCODE_FloatOverflow          = 0xC0000091,
  CRASHCODE_FloatUnderflow         = 0xC0000093,
  CRASHCODE_IntegerDivideByZero    = 0xC0000094,
  CRASHCODE_IntegerOverflow        = 0xC0000095,
  CRASHCODE_PrivilegedInstruction  = 0xC0000096,
  CRASHCODE_StackOverflow          = 0xC00000FD,
  CRASHCODE_FatalAppExit           = 0x40000015,  // abort(): no entry in the table, named by the signal
};
// clang-format on

// Runs on the alternate stack of the crashed thread, in signal context: signal-safe work only.
using CrashCallback_t = void (*)(const CrashSignal_s& crash);

// Installs the handler for the five crash signals (keeping the previous handlers) and an
// alternate stack for the calling thread. Also records the area of the command-line arguments
// and environment strings (see GetArgumentArea). False when a handler cannot be installed.
[[nodiscard]] bool InstallCrashSignals(CrashCallback_t pCallback);
// Puts back the handlers that were installed before InstallCrashSignals.
void RestorePreviousCrashSignals();
// Gives the calling thread an alternate signal stack (kept until the thread ends) unless it
// has a large enough one already. False when it cannot be set up.
bool EnsureAlternateStack();

// Captures the calling thread's registers and calls pFunction with them while the capturing
// frame is still alive, so the stack the registers describe stays valid during the call.
void CallWithCurrentContext(void (*pFunction)(const MachineContext_s& context, void* pArgument), void* pArgument);

// ---- signal-safe services ---------------------------------------------------------------

// Copies n bytes of this process's memory; false (nothing guaranteed in pBuffer) when any of
// them cannot be read. Never faults.
bool ReadMemorySafely(uint64_t nAddress, void* pBuffer, size_t n);

// Who may read a crash file: anyone (0644 less the umask), or only the user, for files that
// may hold the process's memory (0600, also for a file that existed with other bits).
enum class RawFileAccess_e { Shared, Private };
// Files by raw system calls. Create truncates; Append opens for appending (creating). Neither
// follows a symbolic link at the name (the open fails), so a link planted where a crash file
// goes never redirects it. They return a descriptor or -1. Write loops over short writes; false
// when not all bytes went out.
int RawCreateFile(const char* pzPath, RawFileAccess_e eAccess = RawFileAccess_e::Shared);
int RawAppendFile(const char* pzPath);
bool RawWrite(int nFd, const void* pData, size_t n);
void RawClose(int nFd);
// Reads up to n bytes from the start of a file; the count read, -1 when it cannot be opened.
long RawReadFile(const char* pzPath, void* pBuffer, size_t n);

// The current folder into pzBuffer (zero-terminated); false when it does not fit.
bool GetCurrentFolderSafely(char* pzBuffer, size_t nSize);

// One line of /proc/self/maps.
struct MappedRegion_s {
  uint64_t m_nStart { 0 };
  uint64_t m_nEnd { 0 };
  uint64_t m_nOffset { 0 };
  uint64_t m_nInode { 0 };
  bool m_bRead { false }, m_bWrite { false }, m_bExecute { false };
  std::string_view m_Path;  // valid only during the callback; empty for anonymous memory
};
// Calls pVisit for each mapping of the process in address order, reading the map in pieces
// through pWork (at least 4 096 bytes; lines longer than the piece are skipped). pVisit returns
// false to stop. False when the map cannot be read.
bool ScanMemoryMap(char* pWork, size_t nWorkSize, bool (*pVisit)(const MappedRegion_s& region, void* pArgument),
                   void* pArgument);

// The address range that holds the command-line argument and environment strings (from
// /proc/self/stat, read by the first call, which InstallCrashSignals makes: so it is
// signal-safe after installation); [0,0) when unknown. Crash dumps leave it out.
void GetArgumentArea(uint64_t* pStart, uint64_t* pEnd);

// Copies the environment pointers into ppOut (at most nMax - 1, then a null), leaving out
// every "NAME=..." entry whose NAME is one of ppExcludedNames (null-terminated list).
void FilterEnvironment(char** ppOut, size_t nMax, const char* const* ppExcludedNames);
// Starts a program with a ready argument vector and environment (fork + exec, no shell);
// the child's pid, -1 when it cannot be started. A child whose exec fails exits with 127.
int StartProcessFromSignal(const char* pzProgram, char* const* ppArguments, char* const* ppEnvironment);
// Waits for that child; its exit code, 128 + signal when killed, -1 on failure.
int WaitForProcessFromSignal(int nPid);

// What a minidump records about the machine; filled outside signal context (DescribeSystem)
// and only read by the handler.
struct SystemDescription_s {
  uint32_t m_nMajorVersion { 0 }, m_nMinorVersion { 0 }, m_nBuildNumber { 0 };  // kernel release
  uint32_t m_nProcessors { 0 };
  char m_Version[256] {};         // "Linux 6.1.0-18-amd64 #1 SMP ..." (uname)
  uint32_t m_CpuVendor[3] {};     // cpuid leaf 0
  uint32_t m_nCpuVersion { 0 };   // cpuid leaf 1 eax
  uint32_t m_nCpuFeatures { 0 };  // cpuid leaf 1 edx
  uint32_t m_nCpuFamily { 0 };
};
void DescribeSystem(SystemDescription_s& description);
// Breaks into an attached debugger (SIGTRAP); without one the process ends.
void BreakIntoDebugger();

// Seconds since 1970 (wall clock).
int64_t UnixTimeSafely();
// The description of a signal ("Aborted"); "Unknown signal" for others.
const char* SignalDescription(int nSignal);

}  // namespace Platform_n
