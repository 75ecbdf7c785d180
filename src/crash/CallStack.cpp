/*
 * Captures call stacks, turns addresses into readable text and condenses that text into a crash
 * signature. Both capture functions walk with CollectFrame; the one for signals starts at the
 * interrupted instruction and falls back to the frame-pointer chain. Symbols come from libdwfl,
 * either for the running process, through one shared Dwfl under SymbolLock, or for a given module
 * list, through a Symbolizer_c. Both ways use Describe, and CrashSignature depends on the layout
 * of its text.
 */
#include "crash/CallStack.h"

#include <cxxabi.h>
#include <elfutils/libdwfl.h>
#include <unwind.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "crash/SafeText.h"
#include "platform/CrashSignals.h"
#include "platform/Thread.h"

namespace vxCallstack_n {

namespace {

// ---- stack walking ----------------------------------------------------------------------

struct Walk_s {
  uint64_t* m_pAddresses { nullptr };
  int m_nMax { 0 };
  int m_nCount { 0 };
  int m_nSkip { 0 };  // frames still to drop (current-point walks)
  bool m_bFromSignal { false };
  uint64_t m_nStartIp { 0 };  // signal walks: drop frames until this instruction (may be 0)
  bool m_bStarted { false };
};

// Called by the unwinder once per frame, innermost first. _URC_NO_REASON asks for the next frame;
// _URC_END_OF_STACK stops the walk.
_Unwind_Reason_Code CollectFrame(struct _Unwind_Context* pContext, void* pArgument) {
  Walk_s& walk = *static_cast<Walk_s*>(pArgument);
  int nBeforeInstruction = 0;
  uint64_t nIp = static_cast<uint64_t>(_Unwind_GetIPInfo(pContext, &nBeforeInstruction));
  if (!walk.m_bStarted) {
    if (walk.m_bFromSignal) {
      // Drops the frames of the signal handling itself. If the address never turns up, the count
      // stays 0 and CaptureCallStackFromSignal uses its fallback.
      if (nIp != walk.m_nStartIp) return _URC_NO_REASON;
    } else if (walk.m_nSkip > 0) {
      --walk.m_nSkip;
      return _URC_NO_REASON;
    }
    walk.m_bStarted = true;
  }
  // Zero normally marks the end of the stack. As the first entry it is kept, because a call
  // through a null function pointer crashes with the instruction pointer at 0.
  if (nIp == 0 && walk.m_nCount > 0) return _URC_END_OF_STACK;
  walk.m_pAddresses[walk.m_nCount++] = nIp;
  return walk.m_nCount >= walk.m_nMax ? _URC_END_OF_STACK : _URC_NO_REASON;
}

// The frame-pointer chain: for a crash at an address without unwind tables (a call through a
// bad pointer), where the table walk stops at once.
int WalkFramePointers(uint64_t* pAddresses, int nCount, int nMax, const Platform_n::MachineContext_s& context) {
  uint64_t nReturn = 0;
  // A call that landed on a bad address has just pushed its return address.
  if (nCount < nMax && Platform_n::ReadMemorySafely(context.m_nRsp, &nReturn, sizeof(nReturn)) && nReturn != 0) {
    pAddresses[nCount++] = nReturn;
  }
  uint64_t nFrame = context.m_nRbp;
  // Each frame holds the caller's frame pointer in words[0] and the return address in words[1].
  // The chain may be damaged, so a pointer must be aligned to 8 bytes and readable before it is
  // followed.
  while (nCount < nMax && nFrame != 0 && (nFrame & 7) == 0) {
    uint64_t words[2];
    if (!Platform_n::ReadMemorySafely(nFrame, words, sizeof(words)) || words[1] == 0) break;
    // Skips a return address equal to the last one stored, such as the one just read from the top
    // of the stack. It reads the previous entry, so nCount must be at least 1 on entry.
    if (pAddresses[nCount - 1] != words[1]) pAddresses[nCount++] = words[1];
    // Requiring each frame to lie above the last rules out endless loops. A step of more than 64
    // MiB is taken as a broken chain.
    if (words[0] <= nFrame || words[0] - nFrame > (64u << 20)) break;  // frames grow upwards
    nFrame = words[0];
  }
  return nCount;
}

// ---- symbols ------------------------------------------------------------------------------

char* s_pDebugInfoPath = nullptr;
const Dwfl_Callbacks kProcessCallbacks = {
  dwfl_linux_proc_find_elf,
  dwfl_standard_find_debuginfo,
  nullptr,
  &s_pDebugInfoPath,
};

Dwfl* s_pProcessDwfl = nullptr;  // Guarded by SymbolLock()
bool s_bProcessDwflFailed = false;

// The caller must hold SymbolLock. The Dwfl is created once and kept; calling this again refreshes
// its module list, so libraries loaded since then are found.
bool ReportProcessModules() {
  if (s_pProcessDwfl == nullptr) {
    s_pProcessDwfl = dwfl_begin(&kProcessCallbacks);
    if (s_pProcessDwfl == nullptr) {
      // Remembered so that SymbolizeAddress does not try to open it again for each address.
      s_bProcessDwflFailed = true;
      return false;
    }
  }
  dwfl_report_begin(s_pProcessDwfl);
  int nResult = dwfl_linux_proc_report(s_pProcessDwfl, static_cast<pid_t>(Platform_n::GetCurrentProcessId()));
  dwfl_report_end(s_pProcessDwfl, nullptr, nullptr);
  return nResult == 0;
}

std::string Demangle(const char* pzName) {
  int nStatus = 0;
  char* pzDemangled = abi::__cxa_demangle(pzName, nullptr, nullptr, &nStatus);
  // Names that are not mangled C++, such as main, cannot be demangled and are returned unchanged.
  // A successful result is allocated with malloc and has to be freed here.
  if (pzDemangled == nullptr) return pzName;
  std::string name(pzDemangled);
  std::free(pzDemangled);
  return name;
}

// CrashSignature hashes from the first blank on, so the address must stay free of blanks and be
// followed by one. That keeps load addresses, which differ between runs, out of the signature.
void AppendPointer(SafeText_c& text, uint64_t nAddress) {
  text.Append("[0x");
  text.AppendHex(nAddress, 16, true);
  text.Append("] ");
}

// The text of one address in a module (pModule may be null).
std::string Describe(Dwfl_Module* pModule, uint64_t nAddress, bool bExact) {
  char buffer[512];
  SafeText_c text(buffer, sizeof(buffer));
  AppendPointer(text, nAddress);
  std::string result(text.View());
  if (pModule == nullptr) {
    int nError = dwfl_errno();
    return result + "Symbol not found. (" + std::to_string(nError) + ")";
  }
  // A return address points behind its call and may already belong to the next line or function,
  // so the lookup uses the byte before it. Exact addresses, such as a crashing instruction, are
  // used as they are.
  uint64_t nLookup = bExact || nAddress == 0 ? nAddress : nAddress - 1;
  GElf_Off nOffset = 0;
  GElf_Sym symbol;
  (void)dwfl_errno();
  const char* pzName = dwfl_module_addrinfo(pModule, nLookup, &nOffset, &symbol, nullptr, nullptr, nullptr);
  if (pzName == nullptr) {
    int nError = dwfl_errno();
    return result + "Symbol not found. (" + std::to_string(nError) + ")";
  }
  // The displacement counts from the given address, not the lookup address. For a function at
  // 0x1000 and return address 0x1010, the lookup is 0x100f with offset 0xf, the start is 0x1000
  // and the text says " + 0x10".
  uint64_t nStart = nLookup - nOffset;
  char displacement[32];
  std::snprintf(displacement, sizeof(displacement), " + 0x%llx", static_cast<unsigned long long>(nAddress - nStart));
  result += Demangle(pzName);
  result += displacement;
  Dwfl_Line* pLine = dwfl_module_getsrc(pModule, nLookup);
  int nLine = 0;
  const char* pzFile = pLine != nullptr ? dwfl_lineinfo(pLine, nullptr, &nLine, nullptr, nullptr, nullptr) : nullptr;
  if (pzFile != nullptr && nLine > 0) {
    result += " in ";
    result += pzFile;
    result += " at line " + std::to_string(nLine) + ".";
  }
  return result;
}

// Frames at the top of the stack whose text contains one of these belong to the reporting code,
// not the problem. CrashSignature compares them with the whole text, including the source path.
const char* const kSignatureSkips[] = {
  "ClientAssert_n", "HandleAssert",      "SignalHandler_t::handle_signal",
  "vxCallstack_n",  "HTTPSubmit_c",      "SignalReceive",
  "ACE_Sig_",       "ACE_Message_Queue", "DumpCallStack",
  "GetCallStack",   "Couldn't map",
};

}  // namespace

// Recursive, so a thread that holds it can still capture and symbolise. The mutex is never
// deleted, so it remains usable while static objects are destroyed at exit.
std::recursive_mutex& SymbolLock() {
  static std::recursive_mutex* s_pLock = new std::recursive_mutex();
  return *s_pLock;
}

// Must not be inlined: the walk drops exactly one frame as its own, and without that frame it
// would drop the caller.
__attribute__((noinline)) int CaptureCallStack(uint64_t* pAddresses, int nMax) {
  // CollectFrame stores an address before it compares the count with the limit, so there must be
  // room for at least one.
  if (nMax <= 0) return 0;
  std::lock_guard<std::recursive_mutex> guard(SymbolLock());
  Walk_s walk;
  walk.m_pAddresses = pAddresses;
  walk.m_nMax = nMax;
  walk.m_nSkip = 1;  // the frame of CaptureCallStack itself
  _Unwind_Backtrace(CollectFrame, &walk);
  return walk.m_nCount;
}

int CaptureCallStackFromSignal(uint64_t* pAddresses, int nMax, const Platform_n::MachineContext_s& context) {
  if (nMax <= 0) return 0;
  Walk_s walk;
  walk.m_pAddresses = pAddresses;
  walk.m_nMax = nMax;
  walk.m_bFromSignal = true;
  walk.m_nStartIp = context.m_nRip;
  _Unwind_Backtrace(CollectFrame, &walk);
  // One frame alone means the unwind tables led nowhere beyond the crash address. The walk is then
  // redone from the saved registers, overwriting what was stored.
  if (walk.m_nCount > 1) return walk.m_nCount;
  pAddresses[0] = context.m_nRip;
  return WalkFramePointers(pAddresses, 1, nMax, context);
}

int SymbolizeAddress(uint64_t nAddress, char* pzText, size_t nSize, bool bExact) {
  std::string text = SymbolizeAddress(nAddress, bExact);
  // The terminator needs room too: a text of 20 characters requires nSize 21. When it doesn't fit,
  // the buffer is left untouched.
  if (text.size() + 1 > nSize) return -1;
  std::memcpy(pzText, text.c_str(), text.size() + 1);
  return static_cast<int>(text.size());
}

std::string SymbolizeAddress(uint64_t nAddress, bool bExact) {
  std::lock_guard<std::recursive_mutex> guard(SymbolLock());
  if (s_pProcessDwfl == nullptr && !s_bProcessDwflFailed) ReportProcessModules();
  if (s_pProcessDwfl == nullptr) {
    char buffer[64];
    SafeText_c text(buffer, sizeof(buffer));
    AppendPointer(text, nAddress);
    return std::string(text.View()) + "Symbol not found.";
  }
  (void)dwfl_errno();  // clears the last error, so a failure reports its own
  Dwfl_Module* pModule = dwfl_addrmodule(s_pProcessDwfl, nAddress);
  if (pModule == nullptr) {
    // Perhaps loaded since the last report.
    ReportProcessModules();
    (void)dwfl_errno();
    pModule = dwfl_addrmodule(s_pProcessDwfl, nAddress);
  }
  return Describe(pModule, nAddress, bExact);
}

struct Symbolizer_c::State_s {
  Dwfl* m_pDwfl { nullptr };
};

Symbolizer_c::Symbolizer_c(const std::vector<ModuleInfo_s>& modules) : m_pState(std::make_unique<State_s>()) {
  m_pState->m_pDwfl = dwfl_begin(&kProcessCallbacks);
  // The object remains usable without a Dwfl; Symbolize then gives the address with "Symbol not
  // found."
  if (m_pState->m_pDwfl == nullptr) return;
  // First pass: report every module and compare build ids. A file replaced since the crash
  // would give lying symbols, so a second pass reports only the matching ones.
  std::vector<bool> keep(modules.size(), false);
  bool bAllKept = true;
  dwfl_report_begin(m_pState->m_pDwfl);
  for (size_t i = 0; i < modules.size(); ++i) {
    const ModuleInfo_s& module = modules[i];
    // Only absolute paths name a file that can be opened. The slash also guarantees that rfind
    // finds something on the next line.
    if (module.m_Path.empty() || module.m_Path[0] != '/') continue;
    std::string name = module.m_Path.substr(module.m_Path.rfind('/') + 1);
    Dwfl_Module* pModule =
        dwfl_report_elf(m_pState->m_pDwfl, name.c_str(), module.m_Path.c_str(), -1, module.m_nBase, false);
    if (pModule == nullptr) continue;
    keep[i] = true;
    // Without a recorded build id there is nothing to compare, so the module is kept unchecked.
    // The same holds when the file has no build id. The ids are compared as raw bytes, not as hex
    // text.
    if (module.m_BuildId.empty()) continue;
    const unsigned char* pBits = nullptr;
    GElf_Addr nVaddr = 0;
    int nLength = dwfl_module_build_id(pModule, &pBits, &nVaddr);
    if (nLength > 0 &&
        std::string_view(reinterpret_cast<const char*>(pBits), static_cast<size_t>(nLength)) != module.m_BuildId) {
      keep[i] = false;
      bAllKept = false;
    }
  }
  dwfl_report_end(m_pState->m_pDwfl, nullptr, nullptr);
  if (bAllKept) return;
  // Starting a new report drops each module that is not reported again, and that is how the
  // mismatched files disappear.
  dwfl_report_begin(m_pState->m_pDwfl);
  for (size_t i = 0; i < modules.size(); ++i) {
    if (!keep[i]) continue;
    std::string name = modules[i].m_Path.substr(modules[i].m_Path.rfind('/') + 1);
    (void)dwfl_report_elf(m_pState->m_pDwfl, name.c_str(), modules[i].m_Path.c_str(), -1, modules[i].m_nBase, false);
  }
  dwfl_report_end(m_pState->m_pDwfl, nullptr, nullptr);
}

Symbolizer_c::~Symbolizer_c() {
  if (m_pState->m_pDwfl != nullptr) dwfl_end(m_pState->m_pDwfl);
}

std::string Symbolizer_c::Symbolize(uint64_t nAddress, bool bExact) const {
  if (m_pState->m_pDwfl == nullptr) {
    char buffer[64];
    SafeText_c text(buffer, sizeof(buffer));
    AppendPointer(text, nAddress);
    return std::string(text.View()) + "Symbol not found.";
  }
  (void)dwfl_errno();  // clears the last error, so a failure reports its own
  return Describe(dwfl_addrmodule(m_pState->m_pDwfl, nAddress), nAddress, bExact);
}

uint32_t CrashSignature(const std::vector<std::string>& symbolTexts) {
  size_t nFirst = 0;
  // Skips only the leading run of handler frames; a matching frame further down still counts.
  for (; nFirst < symbolTexts.size(); ++nFirst) {
    bool bSkip = false;
    for (const char* pzSkip : kSignatureSkips) {
      if (symbolTexts[nFirst].find(pzSkip) != std::string::npos) {
        bSkip = true;
        break;
      }
    }
    if (!bSkip) break;
  }
  uint32_t nHash = 0;
  // At most four frames are hashed, so the same problem reached through different outer callers
  // can give the same signature.
  for (size_t i = nFirst; i < symbolTexts.size() && i < nFirst + 4; ++i) {
    std::string_view text = symbolTexts[i];
    if (text.empty()) break;
    // Cuts off the file and line, so a function that merely moved within its source file keeps its
    // part of the hash.
    size_t nIn = text.find(" in ");
    if (nIn != std::string_view::npos) text = text.substr(0, nIn);
    size_t nBlank = text.find(' ');
    if (nBlank == std::string_view::npos) continue;
    for (size_t j = nBlank; j < text.size(); ++j) {
      // Bytes are sign-extended: 0xC3 enters as 0xFFFFFFC3. The hash is rotated left by 7 bits
      // before each byte is mixed in. For the text " F" it goes from 0 to 32 and then to 4096 ^ 70
      // = 4166.
      uint32_t nByte = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(text[j])));
      nHash = nByte ^ ((nHash << 7) | (nHash >> 25));
    }
  }
  return nHash;
}

// Signature of the current call stack. The frames of this namespace at the top are removed by the
// skip list, through the "vxCallstack_n" in their names.
uint32_t CrashSignature() {
  uint64_t addresses[kMaxFrames];
  int nCount = CaptureCallStack(addresses, kMaxFrames);
  std::vector<std::string> texts;
  texts.reserve(static_cast<size_t>(nCount));
  for (int i = 0; i < nCount; ++i) texts.push_back(SymbolizeAddress(addresses[i]));
  return CrashSignature(texts);
}

}  // namespace vxCallstack_n
