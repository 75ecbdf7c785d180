// The core libraries' own allocator.
//
// Small requests (up to MEMORYMANAGER_SmallBlockSizeLimit bytes after alignment padding) are
// served from memory buckets: page regions of equal blocks, one size class per multiple of 4
// bytes, each block followed by a guard word. A block in use carries the guard 0xCAFEF00D; a
// free block holds the index of the next free block in every word, so the free list lives in
// the free blocks and damage to them is found when they are handed out again. Misuse (double
// free, a write past a block, a write after free, a pointer that is not a block) is reported
// through AssertFailed from "MemoryBucket" and never corrupts the bucket: the call returns
// without touching the bucket, or the bucket is retired and the request served by the heap.
// Everything else goes to the process heap; MemAllocPages hands out whole committed pages.
//
// Any thread may call every function. One lock per size class serialises its buckets; a global
// lock guards the bucket directory and the pool registry. The nesting counter is per thread:
// while it is raised (the memory manager itself is running, or a caller holds a
// MemoryNestingScope_c) requests bypass the buckets and go to the heap.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

enum : uint32_t {
  MEMFLAG_NullOnFailure = 0x10,  // return nullptr when memory runs out instead of asserting
};

inline constexpr size_t MEMORYMANAGER_SmallBlockSizeLimit = 256;

// nAlignment is rounded up to a multiple of 4 (and to a power of two); alignments of 8 and
// more are honoured for bucket blocks and heap blocks alike. Returns nullptr only when memory
// runs out: with MEMFLAG_NullOnFailure silently, otherwise after the fatal "Out of memory"
// assertion.
[[nodiscard]] void* MemAlloc(size_t nSize, size_t nAlignment, uint32_t nFlags);
// Releases memory from MemAlloc: a pointer inside a bucket goes back to its bucket (checked),
// any other pointer to the heap. nullptr is ignored.
void MemFree(void* pMem);
// True when pMem lies inside one of the memory buckets.
[[nodiscard]] bool MemIsSmallBlock(const void* pMem);

// Committed, zeroed pages; nSize is rounded up to 4 096 (0 gives one page). Failure raises the
// fatal "Out of memory" assertion and returns nullptr.
[[nodiscard]] void* MemAllocPages(size_t nSize);
// Releases pages from MemAllocPages; nSize is the size that was requested.
void MemFreePages(void* pMem, size_t nSize);

// The calling thread's nesting counter: not zero while it is inside the memory manager.
[[nodiscard]] int GetMemoryNesting();

// Raises the calling thread's nesting counter for its lifetime.
class MemoryNestingScope_c {
 public:
  MemoryNestingScope_c();
  ~MemoryNestingScope_c();
  MemoryNestingScope_c(const MemoryNestingScope_c&) = delete;
  MemoryNestingScope_c& operator=(const MemoryNestingScope_c&) = delete;
};

// A named memory pool: a record kept for the lifetime of the process, in which its users count
// what they hold (for example "BinaryStreamData::Buffer" for the page storage of memory streams).
struct MemoryPool_s {
  std::string m_Name;
  std::atomic<int64_t> m_nBytes { 0 };
  std::atomic<int64_t> m_nAllocations { 0 };
};
// The pool of that name, registered on first use. The pointer stays valid until the process ends.
[[nodiscard]] MemoryPool_s* MemGetPool(const char* pzName);
// The names of all registered pools, in registration order.
[[nodiscard]] std::vector<std::string> MemPoolNames();
