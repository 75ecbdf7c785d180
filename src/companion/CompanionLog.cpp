#include "companion/CompanionLog.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

namespace {

std::mutex& OutputLock() {
  static std::mutex lock;
  return lock;
}

// Guarded by OutputLock()
CompanionLogSink_t g_pSink = nullptr;
void* g_pSinkUserData = nullptr;

}  // namespace

void CompanionWriteDebuggerOutput(const char* pzText) {
  std::string line(pzText ? pzText : "");
  if (line.empty() || line.back() != '\n') line += '\n';
  std::lock_guard<std::mutex> guard(OutputLock());
  if (g_pSink != nullptr) {
    g_pSink(line.c_str(), g_pSinkUserData);
    return;
  }
  fputs(line.c_str(), stderr);
  fflush(stderr);
}

void CompanionPrint(const char* pzCategory, const char* pzFormat, ...) {
  char text[2048];
  int nPrefix = snprintf(text, sizeof(text), "%s: ", pzCategory);
  if (nPrefix < 0 || static_cast<size_t>(nPrefix) >= sizeof(text)) nPrefix = 0;
  va_list args;
  va_start(args, pzFormat);
  vsnprintf(text + nPrefix, sizeof(text) - static_cast<size_t>(nPrefix), pzFormat, args);
  va_end(args);
  CompanionWriteDebuggerOutput(text);
}

void CompanionSetLogSink(CompanionLogSink_t pSink, void* pUserData) {
  std::lock_guard<std::mutex> guard(OutputLock());
  g_pSink = pSink;
  g_pSinkUserData = pUserData;
}
