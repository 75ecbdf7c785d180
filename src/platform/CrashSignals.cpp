/*
 * Turns fatal signals into a crash record, passes it to one registered callback and then lets the
 * system end the process with its default action. Installing records the argument area and
 * prepares an alternate stack while the process is still healthy, because the handler may run with
 * the normal stack exhausted. In the handler the first crashing thread claims ownership through an
 * atomic, fills a static record from the saved registers, classifies it and calls the callback.
 * The file, memory, mapping and process helpers further down mostly use direct system calls and
 * caller-supplied buffers, so that a callback can work without the heap.
 */
#include "platform/CrashSignals.h"

#include <cpuid.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

extern char** environ;

namespace Platform_n {

namespace {

constexpr int kCrashSignals[] = { SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT };
// Also the size of s_PreviousActions: index i in both arrays means the same signal, which the
// install, rollback and restore loops rely on.
constexpr int kCrashSignalCount = sizeof(kCrashSignals) / sizeof(kCrashSignals[0]);

// The handler itself needs room for the unwinder and the report writers, and sanitizer
// instrumentation makes frames larger.
constexpr size_t kAlternateStackSize = 256 * 1024;
// How far below the lowest stack mapping a fault still counts as hitting the stack guard (the
// kernel keeps a 1 MiB gap below a growing stack; large frames may jump a little further).
constexpr uint64_t kStackGuardReach = (1024 + 64) * 1024;

// May be null: the handler then skips the report and goes straight to the default action.
CrashCallback_t s_pCallback = nullptr;
struct sigaction s_PreviousActions[kCrashSignalCount];
bool s_bInstalled = false;
// 0 means no crash yet. Once claimed it is not given back, so a second crash in the process is
// either nested in the same thread or made to wait.
std::atomic<uint32_t> s_nCrashOwner { 0 };  // kernel thread id of the thread handling a crash
uint64_t s_nArgumentStart = 0;
uint64_t s_nArgumentEnd = 0;
// Static, so that these 16 KiB do not come out of the alternate signal stack.
char s_MapWork[16384];  // used only by the crash owner

uint32_t CurrentThreadId() { return static_cast<uint32_t>(::syscall(SYS_gettid)); }

// The alternate stack this thread allocated; released when the thread ends, if still current.
struct AlternateStack_s {
  // Base of the whole mapping, guard page included; the usable stack starts 4096 bytes higher,
  // which is why the destructor compares ss_sp with base + 4096.
  void* m_pMemory { nullptr };
  size_t m_nSize { 0 };
  ~AlternateStack_s() {
    if (m_pMemory == nullptr) return;
    stack_t current {};
    if (::sigaltstack(nullptr, &current) == 0 && current.ss_sp == static_cast<char*>(m_pMemory) + 4096) {
      // Disabled before the unmapping: otherwise a signal arriving in between would be delivered
      // on memory that no longer exists.
      stack_t disable {};
      disable.ss_flags = SS_DISABLE;
      ::sigaltstack(&disable, nullptr);
      ::munmap(m_pMemory, m_nSize);
    }
    // Otherwise someone else (a sanitizer's thread exit) replaced or released it: leave it.
  }
};
thread_local AlternateStack_s t_AlternateStack;

void RestorePrevious() {
  for (int i = 0; i < kCrashSignalCount; ++i) ::sigaction(kCrashSignals[i], &s_PreviousActions[i], nullptr);
}

// Consumes the leading hexadecimal digits and leaves the rest in text: "1f-20" gives 31 and leaves
// "-20". Without a digit it returns 0 and consumes nothing, so callers check the character that
// follows. Digits beyond 16 push the highest bits out unnoticed.
uint64_t ParseHex(std::string_view& text) {
  uint64_t nValue = 0;
  size_t i = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    int nDigit;
    if (c >= '0' && c <= '9') nDigit = c - '0';
    else if (c >= 'a' && c <= 'f') nDigit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') nDigit = c - 'A' + 10;
    else break;
    nValue = (nValue << 4) | static_cast<uint64_t>(nDigit);
  }
  text.remove_prefix(i);
  return nValue;
}

uint64_t ParseDecimal(std::string_view& text) {
  uint64_t nValue = 0;
  size_t i = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
    nValue = nValue * 10 + static_cast<uint64_t>(text[i] - '0');
  text.remove_prefix(i);
  return nValue;
}

void SkipBlanks(std::string_view& text) {
  while (!text.empty() && (text[0] == ' ' || text[0] == '\t')) text.remove_prefix(1);
}

// Drops one field and the blanks behind it, leaving text at the start of the next field or empty.
void SkipField(std::string_view& text) {
  while (!text.empty() && text[0] != ' ' && text[0] != '\t') text.remove_prefix(1);
  SkipBlanks(text);
}

// "start-end perms offset dev inode path"
bool ParseMapLine(std::string_view line, MappedRegion_s& region) {
  // Example: "1000-3000 r-xp 00002000 08:01 77 /lib/a" gives start 0x1000, end 0x3000, read and
  // execute, offset 0x2000, inode 77 and path "/lib/a". Addresses and offset are hexadecimal, the
  // inode is decimal. An anonymous mapping has an empty path.
  region = MappedRegion_s();
  region.m_nStart = ParseHex(line);
  if (line.empty() || line[0] != '-') return false;
  line.remove_prefix(1);
  region.m_nEnd = ParseHex(line);
  SkipBlanks(line);
  if (line.size() < 4) return false;
  region.m_bRead = line[0] == 'r';
  region.m_bWrite = line[1] == 'w';
  region.m_bExecute = line[2] == 'x';
  SkipField(line);
  region.m_nOffset = ParseHex(line);
  SkipBlanks(line);
  SkipField(line);  // device
  region.m_nInode = ParseDecimal(line);
  SkipBlanks(line);
  region.m_Path = line;
  // An empty or reversed range counts as a parse failure, so visitors may rely on end being above
  // start.
  return region.m_nEnd > region.m_nStart;
}

// The mapping that holds the stack pointer (or lies just above it) and the fault's mapping.
struct StackProbe_s {
  uint64_t m_nStackPointer { 0 };
  uint64_t m_nFault { 0 };
  bool m_bStackFound { false };
  uint64_t m_nStackStart { 0 };
  bool m_bStackWritable { false };
  bool m_bFaultMapped { false };
};

// Gathers both answers in one pass over the map. It never stops the scan early, since the fault's
// mapping may lie before or after the stack's.
bool VisitForStack(const MappedRegion_s& region, void* pArgument) {
  StackProbe_s& probe = *static_cast<StackProbe_s*>(pArgument);
  // A region without read permission does not count as mapped, so a PROT_NONE guard page still
  // looks like a hole here.
  if (probe.m_nFault >= region.m_nStart && probe.m_nFault < region.m_nEnd && region.m_bRead)
    probe.m_bFaultMapped = true;
  // The map is listed by ascending address, so the first region ending above the stack pointer is
  // the one holding it or the next one above. The second case covers a stack pointer already moved
  // below the stack, up to kStackGuardReach (1,114,112 bytes).
  if (!probe.m_bStackFound && region.m_nEnd > probe.m_nStackPointer &&
      (region.m_nStart <= probe.m_nStackPointer || region.m_nStart - probe.m_nStackPointer <= kStackGuardReach)) {
    probe.m_bStackFound = true;
    probe.m_nStackStart = region.m_nStart;
    probe.m_bStackWritable = region.m_bWrite && !region.m_bExecute;
  }
  return true;
}

// A SIGSEGV whose address lies in the guard area just below the crashed thread's stack.
bool IsStackOverflow(uint64_t nFault, uint64_t nStackPointer) {
  StackProbe_s probe;
  probe.m_nStackPointer = nStackPointer;
  probe.m_nFault = nFault;
  if (!ScanMemoryMap(s_MapWork, sizeof(s_MapWork), VisitForStack, &probe)) return false;
  // The region found must look like a stack (writable, not executable), and a fault in readable
  // memory is a permission problem rather than an overflow.
  if (!probe.m_bStackFound || !probe.m_bStackWritable || probe.m_bFaultMapped) return false;
  // With the stack starting at 0x7000000 and the stack pointer at 0x7000010, a fault at 0x6fffff8
  // is 8 bytes below the start and 24 below the pointer: an overflow. A null access with the same
  // registers is 0x7000000 bytes below, far beyond the reach, and stays an access violation.
  return nFault < probe.m_nStackStart && probe.m_nStackStart - nFault <= kStackGuardReach &&
         (nFault >= nStackPointer || nStackPointer - nFault <= kStackGuardReach);
}

void FillContext(const ucontext_t* pContext, MachineContext_s& out) {
  const greg_t* g = pContext->uc_mcontext.gregs;
  out.m_nRax = static_cast<uint64_t>(g[REG_RAX]);
  out.m_nRbx = static_cast<uint64_t>(g[REG_RBX]);
  out.m_nRcx = static_cast<uint64_t>(g[REG_RCX]);
  out.m_nRdx = static_cast<uint64_t>(g[REG_RDX]);
  out.m_nRsi = static_cast<uint64_t>(g[REG_RSI]);
  out.m_nRdi = static_cast<uint64_t>(g[REG_RDI]);
  out.m_nRbp = static_cast<uint64_t>(g[REG_RBP]);
  out.m_nRsp = static_cast<uint64_t>(g[REG_RSP]);
  out.m_nR8 = static_cast<uint64_t>(g[REG_R8]);
  out.m_nR9 = static_cast<uint64_t>(g[REG_R9]);
  out.m_nR10 = static_cast<uint64_t>(g[REG_R10]);
  out.m_nR11 = static_cast<uint64_t>(g[REG_R11]);
  out.m_nR12 = static_cast<uint64_t>(g[REG_R12]);
  out.m_nR13 = static_cast<uint64_t>(g[REG_R13]);
  out.m_nR14 = static_cast<uint64_t>(g[REG_R14]);
  out.m_nR15 = static_cast<uint64_t>(g[REG_R15]);
  out.m_nRip = static_cast<uint64_t>(g[REG_RIP]);
  out.m_nEflags = static_cast<uint32_t>(g[REG_EFL]);
  // Four 16-bit selectors share this register slot, from the lowest bits up: cs, gs, fs, ss. The
  // value 0x002b000000000033 gives cs 0x33 and ss 0x2b.
  uint64_t nSegments = static_cast<uint64_t>(g[REG_CSGSFS]);
  out.m_nCs = static_cast<uint16_t>(nSegments);
  out.m_nGs = static_cast<uint16_t>(nSegments >> 16);
  out.m_nFs = static_cast<uint16_t>(nSegments >> 32);
  out.m_nSs = static_cast<uint16_t>(nSegments >> 48);
  // The saved context has no slot for ds and es, so their current values are read.
  uint16_t nDs = 0, nEs = 0;
  asm volatile("mov %%ds, %0" : "=r"(nDs));
  asm volatile("mov %%es, %0" : "=r"(nEs));
  out.m_nDs = nDs;
  out.m_nEs = nEs;
  if (out.m_nSs == 0) {
    uint16_t nSs = 0;
    asm volatile("mov %%ss, %0" : "=r"(nSs));
    out.m_nSs = nSs;
  }
  out.m_bHasFloatState = false;
  // Copied through the kernel first: an unreadable pointer leaves m_bHasFloatState false instead
  // of faulting inside the handler. The two direct reads below happen only after that copy
  // succeeded.
  if (pContext->uc_mcontext.fpregs != nullptr &&
      ReadMemorySafely(reinterpret_cast<uint64_t>(pContext->uc_mcontext.fpregs), out.m_FloatState,
                       sizeof(out.m_FloatState))) {
    out.m_bHasFloatState = true;
    out.m_nFpuControl = pContext->uc_mcontext.fpregs->cwd;
    out.m_nMxcsr = pContext->uc_mcontext.fpregs->mxcsr;
  }
}

// Needs the signal, origin, fault address and register context already stored in crash; it adds
// the exception code and its parameters.
void ClassifyCrash(const siginfo_t* pInfo, const ucontext_t* pContext, CrashSignal_s& crash) {
  const greg_t* g = pContext->uc_mcontext.gregs;
  // Trap 14 is the x86 page fault. Only then does the error code describe the access: bit 1 is a
  // write, bit 4 an instruction fetch. For other traps, such as a general protection fault, both
  // flags stay false.
  bool bPageFault = g[REG_TRAPNO] == 14;
  uint64_t nErrorCode = static_cast<uint64_t>(g[REG_ERR]);
  crash.m_bWriteAccess = bPageFault && (nErrorCode & 0x2) != 0;
  crash.m_bExecuteAccess = bPageFault && (nErrorCode & 0x10) != 0;
  // 0 for read, 1 for write and 8 for execute, the values Windows uses in the first parameter of
  // an access violation.
  uint64_t nAccess = crash.m_bExecuteAccess ? 8 : (crash.m_bWriteAccess ? 1 : 0);
  int nCode = pInfo->si_code;
  switch (crash.m_nSignal) {
    case SIGSEGV:
      // A SIGSEGV sent by a process has no fault address, so the stack test and the parameters are
      // limited to kernel faults.
      if (crash.m_bFromKernel && IsStackOverflow(crash.m_nFaultAddress, crash.m_Context.m_nRsp)) {
        crash.m_nExceptionCode = CRASHCODE_StackOverflow;
      } else {
        crash.m_nExceptionCode = CRASHCODE_AccessViolation;
        if (crash.m_bFromKernel) {
          crash.m_nParameterCount = 2;
          crash.m_nParameters[0] = nAccess;
          crash.m_nParameters[1] = crash.m_nFaultAddress;
        }
      }
      break;
    case SIGBUS:
      if (nCode == BUS_ADRALN) {
        crash.m_nExceptionCode = CRASHCODE_DatatypeMisalignment;
      } else {
        crash.m_nExceptionCode = CRASHCODE_InPageError;
        if (crash.m_bFromKernel) {
          crash.m_nParameterCount = 3;
          crash.m_nParameters[0] = nAccess;
          crash.m_nParameters[1] = crash.m_nFaultAddress;
          crash.m_nParameters[2] = static_cast<uint64_t>(static_cast<uint32_t>(nCode));
        }
      }
      break;
    case SIGILL:
      crash.m_nExceptionCode =
          (nCode == ILL_PRVOPC || nCode == ILL_PRVREG) ? CRASHCODE_PrivilegedInstruction : CRASHCODE_IllegalInstruction;
      break;
    case SIGFPE:
      switch (nCode) {
        case FPE_INTOVF: crash.m_nExceptionCode = CRASHCODE_IntegerOverflow; break;
        case FPE_FLTDIV: crash.m_nExceptionCode = CRASHCODE_FloatDivideByZero; break;
        case FPE_FLTOVF: crash.m_nExceptionCode = CRASHCODE_FloatOverflow; break;
        case FPE_FLTUND: crash.m_nExceptionCode = CRASHCODE_FloatUnderflow; break;
        case FPE_FLTRES: crash.m_nExceptionCode = CRASHCODE_FloatInexactResult; break;
        case FPE_FLTINV: crash.m_nExceptionCode = CRASHCODE_FloatInvalidOperation; break;
        case FPE_FLTSUB: crash.m_nExceptionCode = CRASHCODE_ArrayBoundsExceeded; break;
        // Takes FPE_INTDIV and also a SIGFPE sent by a process, whose code matches none of the
        // cases above.
        default: crash.m_nExceptionCode = CRASHCODE_IntegerDivideByZero; break;
      }
      break;
    // Of the installed signals only SIGABRT arrives here.
    default: crash.m_nExceptionCode = CRASHCODE_FatalAppExit; break;
  }
}

void CrashSignalHandler(int nSignal, siginfo_t* pInfo, void* pUserContext) {
  // Restored on both returning paths, because the interrupted code may be between a failed call
  // and its look at errno.
  int nSavedErrno = errno;
  uint32_t nThread = CurrentThreadId();
  uint32_t nExpected = 0;
  // On failure the exchange stores the present owner in nExpected, which tells a nested crash
  // (same thread id) from a crash in another thread.
  if (!s_nCrashOwner.compare_exchange_strong(nExpected, nThread)) {
    if (nExpected == nThread) {
      // A crash inside the crash handling: hand it to whoever handled crashes before us. A
      // fault repeats when we return; a raised signal is raised again.
      RestorePrevious();
      if (pInfo == nullptr || pInfo->si_code <= 0) ::syscall(SYS_tgkill, ::getpid(), nThread, nSignal);
      errno = nSavedErrno;
      return;
    }
    // Another thread is handling its crash: this one waits until the process ends.
    for (;;) ::pause();
  }

  static CrashSignal_s s_Crash;  // only the owner gets here
  s_Crash = CrashSignal_s();
  s_Crash.m_nSignal = nSignal;
  s_Crash.m_nCode = pInfo != nullptr ? pInfo->si_code : 0;
  s_Crash.m_nErrno = pInfo != nullptr ? pInfo->si_errno : 0;
  // The kernel uses positive codes for faults it detects; kill, tgkill and sigqueue give zero or
  // negative ones.
  s_Crash.m_bFromKernel = pInfo != nullptr && pInfo->si_code > 0;
  // For a sent signal the same bytes of siginfo hold the sender's data, so reading an address from
  // them would give nonsense.
  if (s_Crash.m_bFromKernel && nSignal != SIGABRT) s_Crash.m_nFaultAddress = reinterpret_cast<uint64_t>(pInfo->si_addr);
  s_Crash.m_nThreadId = nThread;
  s_Crash.m_nProcessId = static_cast<uint32_t>(::getpid());
  const ucontext_t* pContext = static_cast<const ucontext_t*>(pUserContext);
  FillContext(pContext, s_Crash.m_Context);
  // Must follow FillContext: the stack test reads the stack pointer from the stored context.
  ClassifyCrash(pInfo, pContext, s_Crash);

  // Runs on the crashed thread in signal context, so the callback must keep to async-signal-safe
  // work: the heap or a lock may be in mid-change. If it faults itself, the handler is entered
  // again and takes the nested branch above.
  if (s_pCallback != nullptr) s_pCallback(s_Crash);

  // Hand the crash to the system: default action, delivered when this handler returns (a
  // fault repeats by itself; a raised signal is raised again).
  struct sigaction defaultAction {};
  defaultAction.sa_handler = SIG_DFL;
  sigemptyset(&defaultAction.sa_mask);
  ::sigaction(nSignal, &defaultAction, nullptr);
  if (!s_Crash.m_bFromKernel) ::syscall(SYS_tgkill, ::getpid(), nThread, nSignal);
  errno = nSavedErrno;
}

// Fields 48 and 51 of /proc/self/stat: arg_start and env_end.
void RecordArgumentArea() {
  char buffer[4096];
  long nRead = RawReadFile("/proc/self/stat", buffer, sizeof(buffer) - 1);
  if (nRead <= 0) return;
  std::string_view text(buffer, static_cast<size_t>(nRead));
  // The command name in field 2 is in parentheses and may hold blanks: count after the last ')'.
  size_t nClose = text.rfind(')');
  if (nClose == std::string_view::npos) return;
  text.remove_prefix(nClose + 1);
  // Indexed by the field numbers of the stat file, hence 52 entries for a highest index of 51.
  // Fields that are not plain numbers, such as the state letter or a negative value, stay 0.
  uint64_t nFields[52] = {};
  int nField = 2;
  while (nField < 51 && !text.empty()) {
    SkipBlanks(text);
    ++nField;
    if (!text.empty() && text[0] >= '0' && text[0] <= '9') {
      nFields[nField] = ParseDecimal(text);
    } else {
      SkipField(text);
      continue;
    }
  }
  // The range runs from the first argument to the end of the environment. If the fields are
  // missing or zero, both bounds keep their 0.
  if (nField >= 51 && nFields[48] != 0 && nFields[51] > nFields[48]) {
    s_nArgumentStart = nFields[48];
    s_nArgumentEnd = nFields[51];
  }
}

}  // namespace

// An alternate stack belongs to one thread, so each thread that should survive its own stack
// overflow long enough to report it has to call this.
bool EnsureAlternateStack() {
  stack_t current {};
  // A large enough stack set up by someone else is kept; a smaller one is replaced.
  if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0 && current.ss_sp != nullptr &&
      current.ss_size >= kAlternateStackSize) {
    return true;
  }
  if (t_AlternateStack.m_pMemory != nullptr) return true;
  // One guard page below the stack so that an overflow of the handler itself faults cleanly.
  size_t nTotal = kAlternateStackSize + 4096;
  void* pMemory = ::mmap(nullptr, nTotal, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (pMemory == MAP_FAILED) return false;
  ::mprotect(pMemory, 4096, PROT_NONE);
  stack_t stack {};
  stack.ss_sp = static_cast<char*>(pMemory) + 4096;
  stack.ss_size = kAlternateStackSize;
  stack.ss_flags = 0;
  // Ownership is recorded only after the kernel accepted the stack, so on failure the mapping is
  // released here and the thread's destructor has nothing to do.
  if (::sigaltstack(&stack, nullptr) != 0) {
    ::munmap(pMemory, nTotal);
    return false;
  }
  t_AlternateStack.m_pMemory = pMemory;
  t_AlternateStack.m_nSize = nTotal;
  return true;
}

bool InstallCrashSignals(CrashCallback_t pCallback) {
  // Set before the handlers, so that a crash right after installation already finds it. A later
  // call replaces the callback as well.
  s_pCallback = pCallback;
  uint64_t nStart = 0, nEnd = 0;
  GetArgumentArea(&nStart, &nEnd);  // records it now, outside signal context
  bool bStack = EnsureAlternateStack();
  // Installing twice would save our own handler as the previous one, and a nested crash would then
  // be handed back to us.
  if (s_bInstalled) return bStack;
  struct sigaction action {};
  action.sa_sigaction = CrashSignalHandler;
  // SA_ONSTACK lets the handler run when the normal stack is used up. SA_NODEFER keeps the signal
  // unblocked, so a fault inside the handling enters the handler again; with the signal blocked
  // the kernel would end the process at once.
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  for (int i = 0; i < kCrashSignalCount; ++i) {
    if (::sigaction(kCrashSignals[i], &action, &s_PreviousActions[i]) != 0) {
      // All or nothing: the signals already taken over are given back.
      for (int j = 0; j < i; ++j) ::sigaction(kCrashSignals[j], &s_PreviousActions[j], nullptr);
      return false;
    }
  }
  s_bInstalled = true;
  // False here means that the handlers are installed but this thread has no alternate stack.
  return bStack;
}

void RestorePreviousCrashSignals() {
  if (!s_bInstalled) return;
  RestorePrevious();
  s_bInstalled = false;
}

void CallWithCurrentContext(void (*pFunction)(const MachineContext_s& context, void* pArgument), void* pArgument) {
  ucontext_t context;
  // On failure pFunction is not called, and the caller is not told.
  if (::getcontext(&context) != 0) return;
  MachineContext_s machine;
  FillContext(&context, machine);
  pFunction(machine, pArgument);
  // Keep this frame (and so the captured stack) alive until the call has returned.
  asm volatile("" ::: "memory");
}

bool ReadMemorySafely(uint64_t nAddress, void* pBuffer, size_t n) {
  if (n == 0) return true;
  struct iovec local {
    pBuffer, n
  };
  struct iovec remote {
    reinterpret_cast<void*>(nAddress), n
  };
  // The kernel does the copying, so an unmapped address yields an error or a short count instead
  // of a signal. After false, the buffer's content must not be used.
  ssize_t nRead = ::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0);
  return nRead == static_cast<ssize_t>(n);
}

int RawCreateFile(const char* pzPath, RawFileAccess_e eAccess) {
  const bool bPrivate = eAccess == RawFileAccess_e::Private;
  // O_NOFOLLOW makes the open fail if the last part of the path is a symbolic link. The mode
  // counts only for a newly created file.
  int nFd = static_cast<int>(::syscall(SYS_openat, AT_FDCWD, pzPath,
                                       O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, bPrivate ? 0600 : 0644));
  // A file left by an earlier crash keeps its bits through O_TRUNC: a private one loses the
  // others' access before anything is written. When that fails, nothing is written.
  if (nFd >= 0 && bPrivate && ::syscall(SYS_fchmod, nFd, 0600) != 0) {
    RawClose(nFd);
    return -1;
  }
  return nFd;
}

int RawAppendFile(const char* pzPath) {
  return static_cast<int>(
      ::syscall(SYS_openat, AT_FDCWD, pzPath, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644));
}

bool RawWrite(int nFd, const void* pData, size_t n) {
  const char* p = static_cast<const char*>(pData);
  while (n > 0) {
    long nWritten = ::syscall(SYS_write, nFd, p, n);
    if (nWritten < 0 && errno == EINTR) continue;
    // A result of 0 is treated as failure; retrying it could loop forever. Short writes simply
    // continue with the remainder.
    if (nWritten <= 0) return false;
    p += nWritten;
    n -= static_cast<size_t>(nWritten);
  }
  return true;
}

void RawClose(int nFd) {
  if (nFd >= 0) ::syscall(SYS_close, nFd);
}

long RawReadFile(const char* pzPath, void* pBuffer, size_t n) {
  int nFd = static_cast<int>(::syscall(SYS_openat, AT_FDCWD, pzPath, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (nFd < 0) return -1;
  size_t nTotal = 0;
  while (nTotal < n) {
    long nRead = ::syscall(SYS_read, nFd, static_cast<char*>(pBuffer) + nTotal, n - nTotal);
    if (nRead < 0 && errno == EINTR) continue;
    // End of file and a read error both end the loop, so an error midway returns the shorter
    // count; -1 means the file could not be opened. No terminator is added.
    if (nRead <= 0) break;
    nTotal += static_cast<size_t>(nRead);
  }
  RawClose(nFd);
  return static_cast<long>(nTotal);
}

bool GetCurrentFolderSafely(char* pzBuffer, size_t nSize) {
  long nResult = ::syscall(SYS_getcwd, pzBuffer, nSize);
  // The raw call returns the length including the terminator, or -1, for example when the buffer
  // is too small.
  return nResult > 0;
}

// Visits the regions in file order until pVisit returns false. The result is true once the map
// could be opened, also when the visitor stopped early.
bool ScanMemoryMap(char* pWork, size_t nWorkSize, bool (*pVisit)(const MappedRegion_s& region, void* pArgument),
                   void* pArgument) {
  if (nWorkSize < 4096) return false;
  int nFd = static_cast<int>(::syscall(SYS_openat, AT_FDCWD, "/proc/self/maps", O_RDONLY | O_CLOEXEC));
  if (nFd < 0) return false;
  size_t nFill = 0;
  bool bSkipping = false;  // inside a line longer than the work buffer
  bool bGoOn = true;
  while (bGoOn) {
    long nRead = ::syscall(SYS_read, nFd, pWork + nFill, nWorkSize - nFill);
    if (nRead < 0 && errno == EINTR) continue;
    if (nRead <= 0) break;
    nFill += static_cast<size_t>(nRead);
    size_t nLineStart = 0;
    for (size_t i = 0; i < nFill && bGoOn; ++i) {
      if (pWork[i] != '\n') continue;
      if (!bSkipping) {
        MappedRegion_s region;
        if (ParseMapLine(std::string_view(pWork + nLineStart, i - nLineStart), region))
          bGoOn = pVisit(region, pArgument);
      }
      bSkipping = false;
      nLineStart = i + 1;
    }
    if (nLineStart == 0 && nFill == nWorkSize) {
      bSkipping = true;  // no line end in a full buffer: drop this piece of an overlong line
      nFill = 0;
    } else {
      // The unfinished last line moves to the front and the next read appends to it: with 100
      // bytes read and the last line end at index 79, 20 bytes are kept.
      std::memmove(pWork, pWork + nLineStart, nFill - nLineStart);
      nFill -= nLineStart;
    }
  }
  RawClose(nFd);
  return true;
}

void GetArgumentArea(uint64_t* pStart, uint64_t* pEnd) {
  // The initialiser runs on the first call only. InstallCrashSignals makes that call, so a later
  // one from the handler merely reads the two stored values.
  static bool s_bRecorded = (RecordArgumentArea(), true);  // outside signal context: see the header
  (void)s_bRecorded;
  *pStart = s_nArgumentStart;
  *pEnd = s_nArgumentEnd;
}

// Fills ppOut with pointers into the live environment, not copies. One slot is reserved for the
// closing null: nMax 3 gives at most two entries, and the rest are dropped silently.
void FilterEnvironment(char** ppOut, size_t nMax, const char* const* ppExcludedNames) {
  size_t nOut = 0;
  for (char** pp = environ; pp != nullptr && *pp != nullptr && nOut + 1 < nMax; ++pp) {
    bool bExcluded = false;
    for (const char* const* ppName = ppExcludedNames; ppName != nullptr && *ppName != nullptr; ++ppName) {
      size_t nLength = std::strlen(*ppName);
      // The '=' must follow directly: excluding "PATH" drops "PATH=/bin" but keeps "PATHEXT=x".
      // Equal prefixes guarantee that index nLength is still inside the string.
      if (std::strncmp(*pp, *ppName, nLength) == 0 && (*pp)[nLength] == '=') {
        bExcluded = true;
        break;
      }
    }
    if (!bExcluded) ppOut[nOut++] = *pp;
  }
  if (nMax > 0) ppOut[nOut] = nullptr;
}

int StartProcessFromSignal(const char* pzProgram, char* const* ppArguments, char* const* ppEnvironment) {
  // Unlike fork, _Fork runs no pthread_atfork handlers, which could wait for locks held at the
  // moment of the crash.
  pid_t nPid = ::_Fork();
  if (nPid < 0) return -1;
  // If execve fails, the child leaves with _exit, so that it does not run the parent's exit
  // handlers or flush its copied buffers. The parent sees that failure as exit code 127.
  if (nPid == 0) {
    ::execve(pzProgram, ppArguments, ppEnvironment);
    ::_exit(127);
  }
  return nPid;
}

// Blocks until the child ends. A child killed by a signal gives 128 plus its number, as shells do:
// SIGKILL (9) becomes 137. A failed wait gives -1.
int WaitForProcessFromSignal(int nPid) {
  int nStatus = 0;
  for (;;) {
    pid_t nResult = ::waitpid(nPid, &nStatus, 0);
    if (nResult == nPid) break;
    if (nResult < 0 && errno == EINTR) continue;
    return -1;
  }
  if (WIFEXITED(nStatus)) return WEXITSTATUS(nStatus);
  if (WIFSIGNALED(nStatus)) return 128 + WTERMSIG(nStatus);
  return -1;
}

void DescribeSystem(SystemDescription_s& description) {
  description = SystemDescription_s();
  struct utsname name {};
  if (::uname(&name) == 0) {
    std::string_view release(name.release);
    // ParseDecimal stops at the first non-digit, so "6.8.0-45" yields 6, 8 and 0; a missing part
    // becomes 0.
    description.m_nMajorVersion = static_cast<uint32_t>(ParseDecimal(release));
    if (!release.empty() && release[0] == '.') release.remove_prefix(1);
    description.m_nMinorVersion = static_cast<uint32_t>(ParseDecimal(release));
    if (!release.empty() && release[0] == '.') release.remove_prefix(1);
    description.m_nBuildNumber = static_cast<uint32_t>(ParseDecimal(release));
    std::string version = std::string(name.sysname) + " " + name.release + " " + name.version + " " + name.machine;
    size_t nCopy = std::min(version.size(), sizeof(description.m_Version) - 1);
    std::memcpy(description.m_Version, version.data(), nCopy);
    description.m_Version[nCopy] = '\0';
  }
  long nProcessors = ::sysconf(_SC_NPROCESSORS_ONLN);
  description.m_nProcessors = nProcessors > 0 ? static_cast<uint32_t>(nProcessors) : 1;
  unsigned int a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid(0, &a, &b, &c, &d)) {
    // CPUID leaf 0 spreads the vendor name over ebx, edx and ecx in that order, so the array reads
    // as continuous text.
    description.m_CpuVendor[0] = b;
    description.m_CpuVendor[1] = d;
    description.m_CpuVendor[2] = c;
  }
  if (__get_cpuid(1, &a, &b, &c, &d)) {
    description.m_nCpuVersion = a;
    description.m_nCpuFeatures = d;
    // Bits 8 to 11 of the signature: 0x906EA gives 6.
    description.m_nCpuFamily = (a >> 8) & 0xF;
  }
}

// SIGTRAP is not among kCrashSignals, so it reaches a debugger or its own action without producing
// a crash report.
void BreakIntoDebugger() { ::raise(SIGTRAP); }

int64_t UnixTimeSafely() {
  // Zeroed first, so a failed clock call returns 0.
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return now.tv_sec;
}

const char* SignalDescription(int nSignal) {
  // Gives an untranslated, constant text, unlike strsignal, and null for a number that is no
  // signal.
  const char* pzText = ::sigdescr_np(nSignal);
  return pzText != nullptr ? pzText : "Unknown signal";
}

}  // namespace Platform_n
