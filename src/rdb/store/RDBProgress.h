// Progress reporting of the long resource database operations (prepatch import, index
// rebuild): the reporter types the patch engine passes in, and the throttle that lets a
// report through at most once per second.
//
// The reporters run on the caller's thread (the patch thread); a false answer asks the
// operation to stop. A throttle belongs to one operation and one thread.
#pragma once

#include <cstdint>
#include <functional>

#include "platform/Clock.h"

// (items done, items total, bytes done, bytes total) -> false to stop the import.
using ImportProgress_t =
    std::function<bool(uint32_t nItemsDone, uint32_t nItemsTotal, uint64_t nBytesDone, uint64_t nBytesTotal)>;
// (bytes done, bytes total) -> false to stop the validation.
using ValidationProgress_t = std::function<bool(uint64_t nBytesDone, uint64_t nBytesTotal)>;

class ProgressThrottle_c {
 public:
  static constexpr uint64_t kIntervalMs = 1000;

  // True when a report is due: the first time, then whenever a second has passed since the
  // last report that was due. Monotonic: a change of the wall clock neither floods nor stalls.
  bool IsDue() {
    uint64_t nNow = Platform_n::MonotonicMs();
    if (m_bReported && nNow - m_nLastMs < kIntervalMs) return false;
    m_bReported = true;
    m_nLastMs = nNow;
    return true;
  }

 private:
  bool m_bReported { false };
  uint64_t m_nLastMs { 0 };
};
