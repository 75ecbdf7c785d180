// Clocks: the 32-bit millisecond clock of Windows (timeGetTime) and the UTC wall clock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

namespace Platform_n {

// Milliseconds of CLOCK_MONOTONIC truncated to 32 bits: wraps after 49.7 days like the
// original, so durations must be computed as unsigned differences.
uint32_t timeGetTime();
// Milliseconds of CLOCK_MONOTONIC, 64 bits.
uint64_t MonotonicMs();
// Seconds since 1970 (time()).
int64_t UnixTime();
// Current UTC time broken down; false when the clock cannot be read or converted.
[[nodiscard]] bool GetUtcTime(std::tm& out);
// The current time in Windows file-time units (100 ns since 1601-01-01 UTC).
uint64_t CurrentFileTime();

}  // namespace Platform_n
