// Call stacks: capturing return addresses, turning addresses into symbol texts with file and
// line (libdw), and the crash signature that identifies a stack across runs.
//
// CaptureCallStack walks the calling thread's stack with the unwinder of the compiler runtime
// (its frame-description tables). CaptureCallStackFromSignal does the same inside a crash
// signal handler and starts at the crashed instruction; it is async-signal-safe on this system
// (the unwinder finds its tables through _dl_find_object: no lock, no allocation).
//
// SymbolizeAddress looks addresses up in the modules of this process; Symbolizer_c does the
// same for another (crashed) process from its module list. Stack walks, look-ups and minidump
// writing of this process are serialised by SymbolLock().
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace Platform_n {
struct MachineContext_s;
}

namespace vxCallstack_n {

inline constexpr int kMaxFrames = 256;

std::recursive_mutex& SymbolLock();

// Return addresses of the calling thread, starting with the caller of CaptureCallStack;
// at most nMax. Returns the count.
int CaptureCallStack(uint64_t* pAddresses, int nMax);
// Inside a crash signal handler: the crashed instruction first, then the return addresses of
// its callers. Signal-safe.
int CaptureCallStackFromSignal(uint64_t* pAddresses, int nMax, const Platform_n::MachineContext_s& context);

// One symbol text, in one of the forms
//   "[0x%p] name + 0x%x in file at line %d."    symbol with line information
//   "[0x%p] name + 0x%x"                        symbol without line information
//   "[0x%p] Symbol not found. (%d)"             the look-up failed (libdw error number)
//   "[0x%p] Symbol not found."                  no symbol library
// (%p: 16 upper-case hexadecimal digits). bExact: the address is the faulting instruction
// itself, not a return address (return addresses are looked up one byte earlier so that the
// call's line is found). Returns the length, -1 when the text does not fit in nSize.
int SymbolizeAddress(uint64_t nAddress, char* pzText, size_t nSize, bool bExact = false);
std::string SymbolizeAddress(uint64_t nAddress, bool bExact = false);

// A module of another process, as its minidump describes it.
struct ModuleInfo_s {
  std::string m_Path;
  uint64_t m_nBase { 0 };
  uint64_t m_nSize { 0 };
  std::string m_BuildId;  // raw bytes; empty when unknown
};

// Symbolises addresses of another process from its module list. A module whose file on disk
// has a different build id than the one recorded is not used (its addresses give "Symbol not
// found."). Not thread-safe.
class Symbolizer_c {
 public:
  explicit Symbolizer_c(const std::vector<ModuleInfo_s>& modules);
  ~Symbolizer_c();
  Symbolizer_c(const Symbolizer_c&) = delete;
  Symbolizer_c& operator=(const Symbolizer_c&) = delete;

  std::string Symbolize(uint64_t nAddress, bool bExact) const;

 private:
  struct State_s;
  std::unique_ptr<State_s> m_pState;
};

// The crash signature of symbol texts: the first text that names none of the handler
// functions starts a run of at most 4 frames; each is cut at its first " in " and hashed from
// its first blank on (hash = byte XOR (hash rotated left by 7), bytes signed).
uint32_t CrashSignature(const std::vector<std::string>& symbolTexts);
// The signature of the calling thread's current stack.
uint32_t CrashSignature();

}  // namespace vxCallstack_n
