// Names of exception codes for "CrashLog.txt" (the table of the Windows exception codes that
// the crash signals are mapped to, see platform/CrashSignals.h).
#pragma once

#include <cstdint>

// The name of a code of the table ("Access Violation"); null for any other code (the caller
// then names the signal itself).
const char* ExceptionName(uint32_t nCode);
