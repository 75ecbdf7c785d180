#include "core/MemoryManager.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "core/Assert.h"
#include "core/Debug.h"
#include "platform/Pages.h"

namespace {

// Assertions about bucket contents name this source, whatever file reports them.
constexpr const char* kBucketSource = "MemoryBucket";

constexpr uint32_t kGuardInUse = 0xCAFEF00D;
constexpr size_t MEMORYBUCKET_GuardSize = 4;
constexpr int32_t kNoBlock = -1;
constexpr int kSizeClassCount = MEMORYMANAGER_SmallBlockSizeLimit / 4;
constexpr size_t kPageRounding = 4096;
// Larger alignments are refused: they would only serve to overflow the size arithmetic.
constexpr size_t kMaxAlignment = size_t { 1 } << 30;
constexpr size_t kDirectoryGrowth = 4096;

// Blocks in the first bucket of each size class (4, 8, ... 256 bytes). The region is rounded
// up to the allocation granularity and the extra room becomes extra blocks.
constexpr int32_t kInitialBlocks[kSizeClassCount] = {
  65536, 27648, 16384, 18432, 8192, 8192,  4096, 65536,  // 4 .. 32
  4096,  4096,  4096,  4096,  4096, 4096,  4096, 65536,  // 36 .. 64
  2048,  2048,  2048,  2048,  2048, 2048,  960,  1024,   // 68 .. 96
  1024,  1024,  1024,  1024,  1024, 1024,  1024, 20992,  // 100 .. 128
  320,   512,   512,   512,   512,  52480, 256,  256,    // 132 .. 160
  256,   256,   192,   256,   256,  256,   256,  256,    // 164 .. 192
  256,   256,   256,   256,   256,  256,   256,  256,    // 196 .. 224
  256,   256,   256,   256,   256,  128,   256,  5184,   // 228 .. 256
};
constexpr int32_t InitialBlocks(int nBlockSize) { return kInitialBlocks[nBlockSize / 4 - 1]; }
static_assert(InitialBlocks(4) == 65536 && InitialBlocks(8) == 27648 && InitialBlocks(16) == 18432 &&
              InitialBlocks(32) == 65536 && InitialBlocks(64) == 65536 && InitialBlocks(92) == 960 &&
              InitialBlocks(128) == 20992 && InitialBlocks(132) == 320 && InitialBlocks(152) == 52480 &&
              InitialBlocks(172) == 192 && InitialBlocks(248) == 128 && InitialBlocks(256) == 5184);

// The header at the start of each bucket region; the blocks follow at kHeaderSize.
struct MemoryBucket_s {
  MemoryBucket_s* m_pNext = nullptr;  // next bucket of the size class
  int32_t m_nFirstFree = kNoBlock;
  int32_t m_nFreeCount = 0;
  int32_t m_nBlockSize = 0;
  int32_t m_nBlockCount = 0;
  size_t m_nRegionSize = 0;
  // Set when the bucket's free list was found damaged: it serves no more blocks, frees into it
  // are still checked.
  bool m_bRetired = false;

  uint8_t* Data() { return reinterpret_cast<uint8_t*>(this) + kHeaderSize; }
  size_t Stride() const { return static_cast<size_t>(m_nBlockSize) + MEMORYBUCKET_GuardSize; }
  uint32_t* Words(int32_t nIndex) { return reinterpret_cast<uint32_t*>(Data() + nIndex * Stride()); }
  size_t WordCount() const { return Stride() / 4; }
  bool Contains(const void* pMem) const {
    auto nAddress = reinterpret_cast<uintptr_t>(pMem);
    auto nStart = reinterpret_cast<uintptr_t>(this);
    return nAddress >= nStart && nAddress - nStart < m_nRegionSize;
  }

  static constexpr size_t kHeaderSize = 64;
};
static_assert(sizeof(MemoryBucket_s) <= MemoryBucket_s::kHeaderSize);

struct SizeClass_s {
  std::mutex m_Lock;
  MemoryBucket_s* m_pFirst = nullptr;    // Guarded by m_Lock
  MemoryBucket_s* m_pCurrent = nullptr;  // Guarded by m_Lock
};

struct Globals_s {
  SizeClass_s m_aClasses[kSizeClassCount];
  std::shared_mutex m_Lock;
  // Guarded by m_Lock: every bucket, sorted by address.
  std::vector<MemoryBucket_s*> m_Directory;
  // Guarded by m_Lock.
  std::vector<std::unique_ptr<MemoryPool_s>> m_Pools;
};

// Created on first use and never destroyed, so frees during process exit still find it.
Globals_s& Globals() {
  static Globals_s* s_pGlobals = new Globals_s;
  return *s_pGlobals;
}

thread_local int t_nNesting = 0;

// ---- Heap ----------------------------------------------------------------------------------

void* HeapAllocate(size_t nSize, size_t nAlignment) {
  if (nSize == 0) nSize = 1;
  if (nAlignment <= alignof(std::max_align_t)) return std::malloc(nSize);
  if (nSize > SIZE_MAX - nAlignment) return nullptr;
  return std::aligned_alloc(nAlignment, (nSize + nAlignment - 1) & ~(nAlignment - 1));
}

void* HeapAllocateOrFail(size_t nSize, size_t nAlignment, uint32_t nFlags) {
  void* pMem = HeapAllocate(nSize, nAlignment);
  if (pMem != nullptr) return pMem;
  // The closest thing to the original heap compaction: give free heap memory back and retry.
  if (t_nNesting == 0) {
    MemoryNestingScope_c nesting;
    Platform_n::TrimProcessHeap();
    pMem = HeapAllocate(nSize, nAlignment);
    if (pMem != nullptr) return pMem;
  }
  if (nFlags & MEMFLAG_NullOnFailure) return nullptr;
  MemoryNestingScope_c nesting;
  AssertFailed("Out of memory", __FILE__, __LINE__, ASSERTFLAG_Fatal);
  return nullptr;
}

// ---- Bucket directory ----------------------------------------------------------------------

MemoryBucket_s* FindBucket(const void* pMem) {
  Globals_s& globals = Globals();
  std::shared_lock<std::shared_mutex> guard(globals.m_Lock);
  const auto& directory = globals.m_Directory;
  // The last bucket that starts at or below pMem.
  auto it =
      std::upper_bound(directory.begin(), directory.end(), pMem, [](const void* p, const MemoryBucket_s* pBucket) {
        return reinterpret_cast<uintptr_t>(p) < reinterpret_cast<uintptr_t>(pBucket);
      });
  if (it == directory.begin()) return nullptr;
  MemoryBucket_s* pBucket = *(it - 1);
  return pBucket->Contains(pMem) ? pBucket : nullptr;
}

void InsertIntoDirectory(MemoryBucket_s* pBucket) {
  Globals_s& globals = Globals();
  std::unique_lock<std::shared_mutex> guard(globals.m_Lock);
  auto& directory = globals.m_Directory;
  if (directory.size() == directory.capacity()) directory.reserve(directory.capacity() + kDirectoryGrowth);
  directory.insert(std::upper_bound(directory.begin(), directory.end(), pBucket, std::less<MemoryBucket_s*>()),
                   pBucket);
}

// ---- Buckets -------------------------------------------------------------------------------

// Checks the shape of a new bucket; reports and returns false when buckets cannot hold it.
bool BucketShapeIsValid(size_t nBlockSize, size_t nBlockCount) {
  if (nBlockSize & 3) {
    AssertFailedFormat("!(blockSize & 3)", kBucketSource, __LINE__, 0,
                       " Memory buckets can only manage memory blocks with a size divisible by 4.\r\n"
                       "Requested size was %zu.",
                       nBlockSize);
    return false;
  }
  size_t nBytes = nBlockCount * (nBlockSize + MEMORYBUCKET_GuardSize);
  if (nBytes <= MEMORYMANAGER_SmallBlockSizeLimit) {
    AssertFailedFormat("bytes > MEMORYMANAGER_SmallBlockSizeLimit", kBucketSource, __LINE__, 0,
                       " Memory buckets cannot be allocated from within other buckets.\r\n"
                       "Requested bucket of %zu blocks with %zu bytes per block is too small.",
                       nBlockCount, nBlockSize);
    return false;
  }
  return true;
}

// A new bucket with every block free and linked in index order; nullptr when no pages are
// left (*pErrno says why).
MemoryBucket_s* CreateBucket(size_t nBlockSize, size_t nBlockCount, int* pErrno) {
  const size_t nStride = nBlockSize + MEMORYBUCKET_GuardSize;
  const size_t nGranularity = Platform_n::AllocationGranularity();
  size_t nRegion = MemoryBucket_s::kHeaderSize + nBlockCount * nStride;
  nRegion = (nRegion + nGranularity - 1) / nGranularity * nGranularity;
  void* pRegion = Platform_n::ReservePages(nRegion, pErrno);
  if (pRegion == nullptr) return nullptr;

  auto* pBucket = new (pRegion) MemoryBucket_s;
  pBucket->m_nBlockSize = static_cast<int32_t>(nBlockSize);
  pBucket->m_nBlockCount = static_cast<int32_t>((nRegion - MemoryBucket_s::kHeaderSize) / nStride);
  pBucket->m_nFreeCount = pBucket->m_nBlockCount;
  pBucket->m_nFirstFree = 0;
  pBucket->m_nRegionSize = nRegion;
  const size_t nWords = pBucket->WordCount();
  for (int32_t nIndex = 0; nIndex < pBucket->m_nBlockCount; ++nIndex) {
    const uint32_t nNext =
        nIndex + 1 < pBucket->m_nBlockCount ? static_cast<uint32_t>(nIndex + 1) : static_cast<uint32_t>(kNoBlock);
    std::fill_n(pBucket->Words(nIndex), nWords, nNext);
  }
  return pBucket;
}

// The usable bucket of the class with the most free blocks, or nullptr. Caller holds the lock.
MemoryBucket_s* BucketWithMostFreeBlocks(SizeClass_s& sizeClass) {
  MemoryBucket_s* pBest = nullptr;
  for (MemoryBucket_s* pBucket = sizeClass.m_pFirst; pBucket != nullptr; pBucket = pBucket->m_pNext) {
    if (pBucket->m_bRetired || pBucket->m_nFreeCount <= 0) continue;
    if (pBest == nullptr || pBucket->m_nFreeCount > pBest->m_nFreeCount) pBest = pBucket;
  }
  return pBest;
}

enum class TakeFault_e { None, FirstFreeInUse, WrittenAfterFree, CorruptHeader };

struct TakeResult_s {
  void* m_pBlock = nullptr;
  TakeFault_e m_eFault = TakeFault_e::None;
  uint32_t m_nWordBefore = 0;
  uint32_t m_nWordAfter = 0;
  int32_t m_nFirstFree = 0;
  int32_t m_nBlockCount = 0;
};

// Unlinks the first free block after checking that it is untouched. Caller holds the lock.
TakeResult_s TakeBlock(MemoryBucket_s* pBucket) {
  TakeResult_s result;
  const int32_t nIndex = pBucket->m_nFirstFree;
  if (nIndex < 0 || nIndex >= pBucket->m_nBlockCount) {
    result.m_eFault = TakeFault_e::CorruptHeader;
    result.m_nFirstFree = nIndex;
    result.m_nBlockCount = pBucket->m_nBlockCount;
    return result;
  }
  uint32_t* pWords = pBucket->Words(nIndex);
  const size_t nWords = pBucket->WordCount();
  if (pWords[nWords - 1] == kGuardInUse) {
    result.m_eFault = TakeFault_e::FirstFreeInUse;
    return result;
  }
  for (size_t nWord = 1; nWord < nWords; ++nWord) {
    if (pWords[nWord] != pWords[nWord - 1]) {
      result.m_eFault = TakeFault_e::WrittenAfterFree;
      result.m_nWordBefore = pWords[nWord - 1];
      result.m_nWordAfter = pWords[nWord];
      return result;
    }
  }
  pBucket->m_nFirstFree = static_cast<int32_t>(pWords[0]);
  pBucket->m_nFreeCount -= 1;
  pWords[nWords - 1] = kGuardInUse;
  result.m_pBlock = pWords;
  return result;
}

// Called without any lock held: the assertion handler may allocate or free. Each assertion has
// its own call site so that each is reported on its own.
void ReportTakeFault(const TakeResult_s& result) {
  MemoryNestingScope_c nesting;
  switch (result.m_eFault) {
    case TakeFault_e::None: break;
    case TakeFault_e::FirstFreeInUse:
      AssertFailedFormat("*( uint32* )( pMem + m_nBlockSize ) != 0xCAFEF00D", kBucketSource, __LINE__, 0, "%s",
                         "Memory block at the start of the free list appears to be in use.");
      break;
    case TakeFault_e::WrittenAfterFree:
      AssertFailedFormat("(( uint32* )pMem )[ nIdx ] == (( uint32* )pMem )[ nIdx - 1 ]", kBucketSource, __LINE__, 0,
                         "Small memory block was written to after being freed. (0x%08X - 0x%08X)", result.m_nWordBefore,
                         result.m_nWordAfter);
      break;
    case TakeFault_e::CorruptHeader:
      AssertFailedFormat("m_nFirstFree < m_nBlockCount", kBucketSource, __LINE__, 0,
                         "Corrupt memory bucket header detected.\r\nFirst link index was %d.\r\n"
                         "Should have been less than %d.",
                         result.m_nFirstFree, result.m_nBlockCount);
      break;
  }
}

// A block of nBlockSize bytes (a multiple of 4, at most the small-block limit) from its size
// class, or nullptr when the buckets cannot serve it (the caller then uses the heap).
void* AllocateSmallBlock(size_t nBlockSize) {
  const size_t nClass = nBlockSize / 4 - 1;
  const size_t nInitialBlocks = static_cast<size_t>(InitialBlocks(static_cast<int>(nBlockSize)));
  SizeClass_s& sizeClass = Globals().m_aClasses[nClass];
  TakeResult_s result;
  bool bNeedBucket = false;
  {
    std::lock_guard<std::mutex> guard(sizeClass.m_Lock);
    MemoryBucket_s* pBucket = sizeClass.m_pCurrent;
    if (pBucket == nullptr || pBucket->m_bRetired || pBucket->m_nFreeCount <= 0) {
      pBucket = sizeClass.m_pCurrent = BucketWithMostFreeBlocks(sizeClass);
    }
    if (pBucket == nullptr) {
      bNeedBucket = true;
    } else {
      result = TakeBlock(pBucket);
      if (result.m_pBlock == nullptr) {
        pBucket->m_bRetired = true;
        sizeClass.m_pCurrent = BucketWithMostFreeBlocks(sizeClass);
      } else if (pBucket->m_nFreeCount == 0) {
        sizeClass.m_pCurrent = BucketWithMostFreeBlocks(sizeClass);
      }
    }
  }
  if (result.m_eFault != TakeFault_e::None) {
    ReportTakeFault(result);
    return nullptr;
  }
  if (!bNeedBucket) return result.m_pBlock;

  // A new bucket: checked and mapped outside the class lock (the checks may assert).
  MemoryNestingScope_c nesting;
  if (!BucketShapeIsValid(nBlockSize, nInitialBlocks)) return nullptr;
  int nErrno = 0;
  MemoryBucket_s* pNew = CreateBucket(nBlockSize, nInitialBlocks, &nErrno);
  if (pNew == nullptr) {
    dbPrint(DBLEVEL_Error, "Memory", "Failed to reserve a memory bucket for %zu-byte blocks (%s)\n", nBlockSize,
            std::strerror(nErrno));
    return nullptr;
  }
  InsertIntoDirectory(pNew);
  std::lock_guard<std::mutex> guard(sizeClass.m_Lock);
  pNew->m_pNext = sizeClass.m_pFirst;
  sizeClass.m_pFirst = pNew;
  // Another thread may have made a bucket meanwhile; the fresh one has the most free blocks.
  sizeClass.m_pCurrent = pNew;
  result = TakeBlock(pNew);
  return result.m_pBlock;
}

enum class FreeFault_e { None, NotBlockStart, AlreadyFreed, GuardOverwritten };

struct FreeResult_s {
  FreeFault_e m_eFault = FreeFault_e::None;
  uint32_t m_nGuard = 0;
};

// Returns a block to its bucket. Caller holds the class lock.
FreeResult_s ReleaseBlock(MemoryBucket_s* pBucket, void* pMem) {
  FreeResult_s result;
  uint8_t* pData = pBucket->Data();
  auto* pBytes = static_cast<uint8_t*>(pMem);
  const size_t nStride = pBucket->Stride();
  if (pBytes < pData) {
    result.m_eFault = FreeFault_e::NotBlockStart;
    return result;
  }
  const size_t nOffset = static_cast<size_t>(pBytes - pData);
  const size_t nIndex = nOffset / nStride;
  const size_t nInBlock = nOffset % nStride;
  if (nIndex >= static_cast<size_t>(pBucket->m_nBlockCount)) {
    result.m_eFault = FreeFault_e::NotBlockStart;
    return result;
  }
  // An aligned block was moved up from its start; the byte before it holds the distance.
  if (nInBlock != 0 && (nInBlock >= static_cast<size_t>(pBucket->m_nBlockSize) || pBytes[-1] != nInBlock)) {
    result.m_eFault = FreeFault_e::NotBlockStart;
    return result;
  }
  const auto nBlock = static_cast<int32_t>(nIndex);
  uint32_t* pWords = pBucket->Words(nBlock);
  const size_t nWords = pBucket->WordCount();
  const uint32_t nGuard = pWords[nWords - 1];
  if (nGuard != kGuardInUse) {
    // Either the block is free already or something wrote over its guard: the free list says.
    int32_t nFree = pBucket->m_nFirstFree;
    int32_t nSteps = 0;
    while (nFree != kNoBlock) {
      if (nFree == nBlock) {
        result.m_eFault = FreeFault_e::AlreadyFreed;
        return result;
      }
      if (nFree < 0 || nFree >= pBucket->m_nBlockCount || ++nSteps > pBucket->m_nBlockCount) break;
      nFree = static_cast<int32_t>(pBucket->Words(nFree)[0]);
    }
    result.m_eFault = FreeFault_e::GuardOverwritten;
    result.m_nGuard = nGuard;
    if (nFree != kNoBlock) {
      // The free list itself is damaged, so whether the block is free cannot be known; linking
      // it could hand it out twice. Retire the bucket instead.
      pBucket->m_bRetired = true;
      return result;
    }
  }
  std::fill_n(pWords, nWords, static_cast<uint32_t>(pBucket->m_nFirstFree));
  pBucket->m_nFirstFree = nBlock;
  pBucket->m_nFreeCount += 1;
  return result;
}

void ReportFreeFault(const FreeResult_s& result) {
  MemoryNestingScope_c nesting;
  switch (result.m_eFault) {
    case FreeFault_e::None: break;
    case FreeFault_e::NotBlockStart:
      AssertFailedFormat("!(( uint32 )(( uint8* )pMem - m_aData ) % ( m_nBlockSize + MEMORYBUCKET_GuardSize ))",
                         kBucketSource, __LINE__, 0, "%s", "Memory address is not the start address of a small block.");
      break;
    case FreeFault_e::AlreadyFreed:
      AssertFailedFormat("nIdx != nFreeIdx", kBucketSource, __LINE__, 0, "%s", "Memory block has already been freed.");
      break;
    case FreeFault_e::GuardOverwritten:
      AssertFailedFormat("(( uint32* )(( uint8* )pMem + m_nBlockSize ))[ 0 ] == 0xCAFEF00D", kBucketSource, __LINE__, 0,
                         "Memory guard after small memory block was over written with 0x%08X.", result.m_nGuard);
      break;
  }
}

size_t RoundToPages(size_t nSize) {
  if (nSize == 0) return kPageRounding;
  if (nSize > SIZE_MAX - (kPageRounding - 1)) return 0;
  return (nSize + kPageRounding - 1) & ~(kPageRounding - 1);
}

}  // namespace

void* MemAlloc(size_t nSize, size_t nAlignment, uint32_t nFlags) {
  (void)Globals();
  nAlignment = std::bit_ceil(std::max<size_t>(4, std::min(nAlignment, kMaxAlignment + 1)));
  const size_t nPadding = nAlignment > 4 ? nAlignment : 0;
  if (nAlignment > kMaxAlignment || nSize > SIZE_MAX - nPadding - 3) {
    if (nFlags & MEMFLAG_NullOnFailure) return nullptr;
    MemoryNestingScope_c nesting;
    AssertFailed("Out of memory", __FILE__, __LINE__, ASSERTFLAG_Fatal);
    return nullptr;
  }
  const size_t nRequest = (nSize + nPadding + 3) & ~size_t { 3 };
  if (nSize != 0 && nRequest <= MEMORYMANAGER_SmallBlockSizeLimit && t_nNesting == 0) {
    auto* pBlock = static_cast<uint8_t*>(AllocateSmallBlock(nRequest));
    if (pBlock != nullptr) {
      if (nAlignment >= 8) {
        // Move up to the alignment (always by at least one byte, at most nAlignment <= 128)
        // and note the distance in the byte before.
        const size_t nDistance = nAlignment - (reinterpret_cast<uintptr_t>(pBlock) & (nAlignment - 1));
        pBlock += nDistance;
        pBlock[-1] = static_cast<uint8_t>(nDistance);
      }
      return pBlock;
    }
  }
  return HeapAllocateOrFail(nSize, nAlignment, nFlags);
}

void MemFree(void* pMem) {
  if (pMem == nullptr) return;
  MemoryBucket_s* pBucket = FindBucket(pMem);
  if (pBucket == nullptr) {
    std::free(pMem);
    return;
  }
  SizeClass_s& sizeClass = Globals().m_aClasses[pBucket->m_nBlockSize / 4 - 1];
  FreeResult_s result;
  {
    std::lock_guard<std::mutex> guard(sizeClass.m_Lock);
    result = ReleaseBlock(pBucket, pMem);
  }
  ReportFreeFault(result);
}

bool MemIsSmallBlock(const void* pMem) { return pMem != nullptr && FindBucket(pMem) != nullptr; }

void* MemAllocPages(size_t nSize) {
  const size_t nRounded = RoundToPages(nSize);
  int nErrno = 0;
  void* pMem = nRounded != 0 ? Platform_n::ReservePages(nRounded, &nErrno) : nullptr;
  if (pMem == nullptr) {
    MemoryNestingScope_c nesting;
    dbPrint(DBLEVEL_Error, "Memory", "Failed to allocate %zu bytes of pages (%s)\n", nSize,
            nErrno != 0 ? std::strerror(nErrno) : "size too large");
    AssertFailed("Out of memory", __FILE__, __LINE__, ASSERTFLAG_Fatal);
  }
  return pMem;
}

void MemFreePages(void* pMem, size_t nSize) {
  if (pMem == nullptr) return;
  Platform_n::ReleasePages(pMem, RoundToPages(nSize));
}

int GetMemoryNesting() { return t_nNesting; }

MemoryNestingScope_c::MemoryNestingScope_c() { ++t_nNesting; }
MemoryNestingScope_c::~MemoryNestingScope_c() { --t_nNesting; }

MemoryPool_s* MemGetPool(const char* pzName) {
  Globals_s& globals = Globals();
  MemoryNestingScope_c nesting;
  std::unique_lock<std::shared_mutex> guard(globals.m_Lock);
  for (const auto& pPool : globals.m_Pools) {
    if (pPool->m_Name == pzName) return pPool.get();
  }
  auto pPool = std::make_unique<MemoryPool_s>();
  pPool->m_Name = pzName;
  globals.m_Pools.push_back(std::move(pPool));
  return globals.m_Pools.back().get();
}

std::vector<std::string> MemPoolNames() {
  Globals_s& globals = Globals();
  std::shared_lock<std::shared_mutex> guard(globals.m_Lock);
  std::vector<std::string> names;
  names.reserve(globals.m_Pools.size());
  for (const auto& pPool : globals.m_Pools) names.push_back(pPool->m_Name);
  return names;
}
