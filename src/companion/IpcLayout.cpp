/*
 * Builds the names of the exchange's mutex and shared memory by printing a number into the
 * header's formats.
 */
#include "companion/IpcLayout.h"

#include <cstdio>

namespace IpcLayout_n {

namespace {

// `pzFormat` must hold one %u and no other conversion.
std::string FormatName(const char* pzFormat, uint32_t nNumber) {
  // Names are at most 255 characters.
  char name[256];
  snprintf(name, sizeof(name), pzFormat, nNumber);
  return name;
}

}  // namespace

std::string MutexName(uint32_t nNumber) { return FormatName(kMutexNameFormat, nNumber); }
std::string SharedMemoryName(uint32_t nNumber) { return FormatName(kSharedMemoryNameFormat, nNumber); }

}  // namespace IpcLayout_n
