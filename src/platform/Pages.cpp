/*
 * Maps and unmaps private anonymous pages with mmap and munmap, looks up the system page size
 * once, and asks malloc to give back free memory.
 */
#include "platform/Pages.h"

#include <cerrno>

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

namespace Platform_n {

void* ReservePages(size_t nSize, int* pErrno) {
  // Cleared first, so that nullptr for a size of 0 can be told from a failed mmap.
  if (pErrno != nullptr) *pErrno = 0;
  if (nSize == 0) return nullptr;
  void* pMem = mmap(nullptr, nSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (pMem == MAP_FAILED) {
    if (pErrno != nullptr) *pErrno = errno;
    return nullptr;
  }
  return pMem;
}

void ReleasePages(void* pMem, size_t nSize) {
  if (pMem == nullptr || nSize == 0) return;
  munmap(pMem, nSize);
}

size_t AllocationGranularity() {
  static const size_t s_nGranularity = [] {
    long nPage = sysconf(_SC_PAGESIZE);
    return nPage > 0 ? static_cast<size_t>(nPage) : size_t { 4096 };
  }();
  return s_nGranularity;
}

void TrimProcessHeap() { malloc_trim(0); }

}  // namespace Platform_n
