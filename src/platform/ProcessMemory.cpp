/*
 * Reads a process's status file under /proc line by line and derives its private memory and free
 * address space from three of the entries.
 */
#include "platform/ProcessMemory.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace Platform_n {

bool GetProcessMemory(int nPid, ProcessMemory_s& memory) {
  // Cleared first, so a failed call leaves zeros rather than figures from an earlier one.
  memory = ProcessMemory_s();
  std::string path = nPid == 0 ? std::string("/proc/self/status") : "/proc/" + std::to_string(nPid) + "/status";
  FILE* pFile = std::fopen(path.c_str(), "re");
  if (pFile == nullptr) return false;
  uint64_t nRssAnon = 0, nSwap = 0, nVirtual = 0;
  bool bFound = false;
  char line[256];
  while (std::fgets(line, sizeof(line), pFile) != nullptr) {
    uint64_t* pTarget = nullptr;
    size_t nSkip = 0;
    if (std::strncmp(line, "RssAnon:", 8) == 0) {
      pTarget = &nRssAnon;
      nSkip = 8;
    } else if (std::strncmp(line, "VmSwap:", 7) == 0) {
      pTarget = &nSwap;
      nSkip = 7;
    } else if (std::strncmp(line, "VmSize:", 7) == 0) {
      pTarget = &nVirtual;
      nSkip = 7;
    }
    if (pTarget == nullptr) continue;
    *pTarget = std::strtoull(line + nSkip, nullptr, 10) * 1024;  // the values are in kB
    bFound = true;
  }
  std::fclose(pFile);
  // Kernel threads have a status file without these entries, so opening it is not enough for
  // success.
  if (!bFound) return false;
  // x86-64 with four-level page tables: 128 TiB of user address space.
  memory.m_nVirtualTotal = uint64_t(1) << 47;
  memory.m_nPrivateBytes = nRssAnon + nSwap;
  // The comparison keeps the unsigned difference from wrapping to a huge value if VmSize exceeds
  // the assumed total.
  memory.m_nVirtualAvailable = nVirtual < memory.m_nVirtualTotal ? memory.m_nVirtualTotal - nVirtual : 0;
  return true;
}

int GetParentProcessId() { return static_cast<int>(::getppid()); }

}  // namespace Platform_n
