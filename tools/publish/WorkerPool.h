// Parallel loops for the publisher's bulk work (hashing, packing, patch encoding) and the
// progress line that reports them on a terminal.
//
// ParallelFor runs the body for every index on nWorkers std::thread workers (the calling
// thread only waits and draws the progress line). Indices are handed out one at a time in
// order, so large and small items mix well. The body must be thread-safe for distinct indices;
// a body that returns false stops the hand-out (items already running finish) and makes
// ParallelFor return false.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

// Counts shared by the workers of one phase; read by the progress line.
class Progress_c {
 public:
  // bShow: draw a line on standard error (only when it is a terminal).
  explicit Progress_c(bool bShow);
  void BeginPhase(const std::string& name, uint64_t nTotalItems, uint64_t nTotalBytes);
  void AddDone(uint64_t nItems, uint64_t nBytes) {
    m_nItemsDone.fetch_add(nItems, std::memory_order_relaxed);
    m_nBytesDone.fetch_add(nBytes, std::memory_order_relaxed);
  }
  // Redraws the line (rate limited unless bForce).
  void Draw(bool bForce = false);
  // Ends the phase's line with a summary.
  void EndPhase();
  uint64_t GetBytesDone() const { return m_nBytesDone.load(); }

 private:
  bool m_bShow { false };
  std::string m_Phase;
  uint64_t m_nTotalItems { 0 };
  uint64_t m_nTotalBytes { 0 };
  std::atomic<uint64_t> m_nItemsDone { 0 };
  std::atomic<uint64_t> m_nBytesDone { 0 };
  uint64_t m_nPhaseStartMs { 0 };
  uint64_t m_nLastDrawMs { 0 };
};

// The number of workers to use: nRequested when not 0, else the processor count (at least 1).
unsigned WorkerCount(unsigned nRequested);

[[nodiscard]] bool ParallelFor(size_t nCount, unsigned nWorkers, Progress_c* pProgress,
                               const std::function<bool(size_t nIndex)>& body);

// Milliseconds of a monotonic clock.
uint64_t MonotonicMs();
// The largest resident memory of this process so far ("VmHWM"); 0 when unknown.
uint64_t PeakResidentBytes();
