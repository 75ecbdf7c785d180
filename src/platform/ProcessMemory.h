// Memory figures of a process for bug reports: the stand-in for the Windows process memory
// counters (private committed bytes) and the virtual address space status.
#pragma once

#include <cstdint>

namespace Platform_n {

struct ProcessMemory_s {
  uint64_t m_nPrivateBytes { 0 };      // anonymous resident memory plus swap (RssAnon + VmSwap)
  uint64_t m_nVirtualAvailable { 0 };  // user address space not yet reserved
  uint64_t m_nVirtualTotal { 0 };      // size of the user address space
};

// Figures of process nPid (0: this process) from /proc; false when they cannot be read.
[[nodiscard]] bool GetProcessMemory(int nPid, ProcessMemory_s& memory);
// The pid of the process that started this one.
int GetParentProcessId();

}  // namespace Platform_n
