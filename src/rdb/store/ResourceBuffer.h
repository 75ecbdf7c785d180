// ResourceBuffer: the memory buffer a resource is read, checked and decoded in. An IOMapping
// (it remembers the data-file offset its bytes were read from) opened for reading and writing,
// with an atomic reference count and a "failed" mark.
//
// Buffers are handed out by AcquireResourceBuffer and given back by ReleaseResourceBuffer
// (ResourceManager.h), which pools small ones; nobody deletes one directly. A buffer is used by
// one thread at a time; only the reference count is atomic.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/IOBuffer.h"

class ResourceBuffer : public IOMapping {
 public:
  ResourceBuffer() = default;

  uint32_t AddRef() { return m_nRefCount.fetch_add(1) + 1; }
  // Returns the count left.
  uint32_t DropRef() { return m_nRefCount.fetch_sub(1) - 1; }
  uint32_t GetRefCount() const { return m_nRefCount.load(); }

  // A buffer marked failed is refused by DecodeResource.
  bool IsFailed() const { return m_bFailed; }
  void SetFailed(bool bFailed) { m_bFailed = bFailed; }

  // True when the storage is ordinary heap memory of the buffer's own (not foreign or pages).
  bool OwnsHeapStorage() const { return (GetState() & (IOSTATE_ForeignStorage | IOSTATE_PageStorage)) == 0; }

  // Size and position 0, error bit and failed mark cleared, storage kept.
  void Reset() {
    IOMapping::Clear(false);
    m_bFailed = false;
  }

 private:
  std::atomic<uint32_t> m_nRefCount { 0 };
  bool m_bFailed { false };
};
