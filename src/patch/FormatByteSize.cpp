/*
 * Works in exact integer hundredths of each unit in turn and prints the first result below 1000
 * units; the second overload trims that text to a buffer size.
 */
#include "patch/FormatByteSize.h"

#include <cinttypes>

String FormatByteSize(uint64_t nBytes) {
  if (nBytes < 1024) return StringPrintf("%" PRIu64 " bytes", nBytes);
  static constexpr const char* kUnits[] = { "KB", "MB", "GB", "TB", "PB", "EB" };
  // 128 bits because nBytes * 100 can exceed 64. 1536 bytes give 150 hundredths, "1.50 KB";
  // 1024000 give 100000, too many for KB, then "0.97 MB".
  unsigned __int128 nUnit = 1024;
  for (const char* pzUnit : kUnits) {
    unsigned __int128 nScaled = static_cast<unsigned __int128>(nBytes) * 100 / nUnit;  // hundredths of the unit
    // Each unit covers its range up to 1000 of it; 1000..1023 of a unit show as 0.97.. of the next.
    if (nScaled < 1000) {
      uint64_t n = static_cast<uint64_t>(nScaled);
      return StringPrintf("%" PRIu64 ".%02" PRIu64 " %s", n / 100, n % 100, pzUnit);
    }
    if (nScaled < 10000) {
      uint64_t n = static_cast<uint64_t>(nScaled / 10);
      return StringPrintf("%" PRIu64 ".%" PRIu64 " %s", n / 10, n % 10, pzUnit);
    }
    if (nScaled < 100000) return StringPrintf("%" PRIu64 " %s", static_cast<uint64_t>(nScaled / 100), pzUnit);
    nUnit *= 1024;
  }
  // Not reached: the largest count is just under 16 EB.
  return {};
}

String FormatByteSize(uint64_t nBytes, size_t nMaxCharacters) {
  if (nMaxCharacters == 0) return {};
  String text = FormatByteSize(nBytes);
  // Zero returned earlier, so the subtraction can't wrap.
  if (text.size() > nMaxCharacters - 1) text.resize(nMaxCharacters - 1);
  return text;
}
