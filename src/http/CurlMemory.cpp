/*
 * Serves libcurl's allocations from malloc, with freed blocks of 4 KiB to 1 MiB parked in a shared
 * array for reuse. CacheFree reads a block's size from its header to choose between array and
 * heap, and CacheMalloc looks in the array first.
 */
#include "http/CurlMemory.h"

#include <curl/curl.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

namespace HTTPInternal_n {

namespace {

// Every block carries its size in front of the caller's bytes (16 bytes keep the alignment).
struct BlockHeader_s {
  size_t m_nSize;
  size_t m_nReserved;
};
static_assert(sizeof(BlockHeader_s) == 16, "the header keeps malloc's alignment");

// Blocks from this size on are kept for reuse: smaller ones never make the heap shrink.
constexpr size_t kMinCachedSize = 4096;
constexpr size_t kMaxCachedSize = 1 << 20;
// Bounds the parked memory: at most 64 blocks of 1 MiB, so 64 MiB plus headers.
constexpr size_t kMaxCachedBlocks = 64;

std::mutex s_CacheLock;
// Guarded by s_CacheLock.
BlockHeader_s* s_Cache[kMaxCachedBlocks];
size_t s_nCached = 0;

void* ToUser(BlockHeader_s* pBlock) { return pBlock + 1; }
BlockHeader_s* ToBlock(void* pUser) { return static_cast<BlockHeader_s*>(pUser) - 1; }

void* CacheMalloc(size_t nSize) {
  if (nSize >= kMinCachedSize && nSize <= kMaxCachedSize) {
    std::lock_guard<std::mutex> guard(s_CacheLock);
    for (size_t i = s_nCached; i-- > 0;) {
      // Only an exact size matches, so the header stays true.
      if (s_Cache[i]->m_nSize == nSize) {
        BlockHeader_s* pBlock = s_Cache[i];
        // The last entry fills the gap; order does not matter.
        s_Cache[i] = s_Cache[--s_nCached];
        return ToUser(pBlock);
      }
    }
  }
  if (nSize > SIZE_MAX - sizeof(BlockHeader_s)) return nullptr;
  auto* pBlock = static_cast<BlockHeader_s*>(std::malloc(nSize + sizeof(BlockHeader_s)));
  if (pBlock == nullptr) return nullptr;
  pBlock->m_nSize = nSize;
  return ToUser(pBlock);
}

void CacheFree(void* pUser) {
  if (pUser == nullptr) return;
  BlockHeader_s* pBlock = ToBlock(pUser);
  if (pBlock->m_nSize >= kMinCachedSize && pBlock->m_nSize <= kMaxCachedSize) {
    std::lock_guard<std::mutex> guard(s_CacheLock);
    if (s_nCached < kMaxCachedBlocks) {
      s_Cache[s_nCached++] = pBlock;
      return;
    }
  }
  std::free(pBlock);
}

// Bypasses the cache; the new size decides what CacheFree does later. On failure the old block
// stays valid.
void* CacheRealloc(void* pUser, size_t nSize) {
  if (pUser == nullptr) return CacheMalloc(nSize);
  if (nSize > SIZE_MAX - sizeof(BlockHeader_s)) return nullptr;
  auto* pBlock = static_cast<BlockHeader_s*>(std::realloc(ToBlock(pUser), nSize + sizeof(BlockHeader_s)));
  if (pBlock == nullptr) return nullptr;
  pBlock->m_nSize = nSize;
  return ToUser(pBlock);
}

void* CacheCalloc(size_t nCount, size_t nSize) {
  if (nSize != 0 && nCount > SIZE_MAX / nSize) return nullptr;
  void* pUser = CacheMalloc(nCount * nSize);
  // A reused block still holds old bytes, so clearing is required.
  if (pUser != nullptr) memset(pUser, 0, nCount * nSize);
  return pUser;
}

char* CacheStrdup(const char* pzText) {
  size_t nLength = strlen(pzText) + 1;
  void* pUser = CacheMalloc(nLength);
  if (pUser != nullptr) memcpy(pUser, pzText, nLength);
  return static_cast<char*>(pUser);
}

}  // namespace

bool InitialiseCurlWithMemoryCache() {
  return curl_global_init_mem(CURL_GLOBAL_ALL, CacheMalloc, CacheFree, CacheRealloc, CacheStrdup, CacheCalloc) ==
         CURLE_OK;
}

void CleanupCurlWithMemoryCache() {
  // Must come first and without the lock: libcurl frees through CacheFree, which takes the same
  // lock and may park more blocks.
  curl_global_cleanup();
  std::lock_guard<std::mutex> guard(s_CacheLock);
  while (s_nCached > 0) std::free(s_Cache[--s_nCached]);
}

}  // namespace HTTPInternal_n
