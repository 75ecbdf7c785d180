// Raw page memory from the operating system, for the memory manager's buckets and page
// allocations. Stateless: any thread may call these functions at any time.
#pragma once

#include <cstddef>

namespace Platform_n {

// Reserves and commits nSize bytes of zeroed, readable and writable pages (nSize is rounded up
// to whole pages by the system). Returns nullptr on failure or for nSize 0; *pErrno (when
// given) then holds the system error number (0 for nSize 0).
[[nodiscard]] void* ReservePages(size_t nSize, int* pErrno = nullptr);
// Returns pages from ReservePages; nSize is the size that was reserved. nullptr is ignored.
void ReleasePages(void* pMem, size_t nSize);
// The granularity of page reservations: the system page size (4 096 on x86-64 Linux).
size_t AllocationGranularity();
// Hands free heap memory back to the system where the C library can (the heap "compaction"
// tried before an allocation is given up as failed).
void TrimProcessHeap();

}  // namespace Platform_n
