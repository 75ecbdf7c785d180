/*
 * Reports a failed assertion once per calling address: the first failure goes to the installed
 * handler, or to the log when there is none, and later ones just return 1 to continue. Both entry
 * points feed one function, and a single lock guards the site list and the handler.
 */
#include "core/Assert.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "core/Debug.h"

namespace {

std::mutex s_SiteLock;
std::vector<const void*> s_ReportedSites;  // Guarded by s_SiteLock
AssertHandler_t s_pHandler = nullptr;      // Guarded by s_SiteLock

int HandleAssert(const char* pzExpression, const char* pzFile, int nLine, uint32_t nFlags, const void* pSite) {
  AssertHandler_t pHandler;
  {
    std::lock_guard<std::mutex> guard(s_SiteLock);
    if (std::find(s_ReportedSites.begin(), s_ReportedSites.end(), pSite) != s_ReportedSites.end()) {
      return 1;
    }
    // Recorded before anything is reported, so the same site failing again during its own report
    // returns at once instead of recursing.
    s_ReportedSites.push_back(pSite);
    // Copied so that the call happens after the lock is released; the mutex is not re-entrant, and
    // a handler or dbPrint may assert again.
    pHandler = s_pHandler;
  }
  if (pHandler != nullptr) {
    return pHandler(pzExpression, pzFile, nLine, nFlags, pSite);
  }
  dbPrint(DBLEVEL_Error, "Assert", "Assertion failed: %s (%s:%d)\n", pzExpression ? pzExpression : "",
          pzFile ? pzFile : "Unknown File", nLine);
  return 1;
}

}  // namespace

int AssertFailed(const char* pzExpression, const char* pzFile, int nLine, uint32_t nFlags) {
  // Taken here rather than in HandleAssert, where it would no longer identify the assertion site.
  return HandleAssert(pzExpression, pzFile, nLine, nFlags, __builtin_return_address(0));
}

int AssertFailedFormat(const char* pzExpression, const char* pzFile, int nLine, uint32_t nFlags, const char* pzFormat,
                       ...) {
  char message[8192];
  va_list args;
  va_start(args, pzFormat);
  // Cuts the message to 8191 characters.
  vsnprintf(message, sizeof(message), pzFormat, args);
  va_end(args);
  std::string text = std::string(pzExpression ? pzExpression : "") + "\n" + message;
  return HandleAssert(text.c_str(), pzFile, nLine, nFlags, __builtin_return_address(0));
}

AssertHandler_t SetAssertHandler(AssertHandler_t pHandler) {
  std::lock_guard<std::mutex> guard(s_SiteLock);
  AssertHandler_t pPrevious = s_pHandler;
  s_pHandler = pHandler;
  return pPrevious;
}

void ResetAssertSites() {
  std::lock_guard<std::mutex> guard(s_SiteLock);
  s_ReportedSites.clear();
}
