/*
 * Reads the monotonic clock for durations and the real-time clock for dates, scaling each to the
 * unit asked for.
 */
#include "platform/Clock.h"

#include <time.h>

namespace Platform_n {

uint64_t MonotonicMs() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

uint32_t timeGetTime() { return static_cast<uint32_t>(MonotonicMs()); }

int64_t UnixTime() { return static_cast<int64_t>(::time(nullptr)); }

bool GetUtcTime(std::tm& out) {
  time_t now = ::time(nullptr);
  if (now == static_cast<time_t>(-1)) return false;
  return gmtime_r(&now, &out) != nullptr;
}

// The added seconds span 1601 to 1970, so the Unix time 0 gives 116444736000000000.
uint64_t CurrentFileTime() {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return (static_cast<uint64_t>(now.tv_sec) + 11644473600ULL) * 10000000ULL + static_cast<uint64_t>(now.tv_nsec) / 100;
}

}  // namespace Platform_n
