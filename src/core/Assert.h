// The one assertion handler. Internal consistency checks call AssertFailed with the failed
// expression as text; each assertion site (the first caller address) is handled once per run.
//
// This is the minimal handler of the core: it logs the expression with its file and line and
// continues. The crash and bug-report subsystem installs the full handler through
// SetAssertHandler (dialog, minidump, report).
#pragma once

#include <cstdint>

// clang-format off
enum : uint32_t {
  ASSERTFLAG_Silent        = 0x01,  // no dialog; the report is sent in the background
  ASSERTFLAG_Fatal         = 0x02,  // continuing ends the process
  ASSERTFLAG_NoContinue    = 0x04,  // "Attempt to Continue" is hidden
  ASSERTFLAG_NoReport      = 0x08,  // no report is built
  ASSERTFLAG_ReturnToBreak = 0x10,  // "Debug" returns 2 so the caller breaks itself
};
// clang-format on

// Returns 1 to continue, 2 when the caller should break into the debugger. May end the process.
int AssertFailed(const char* pzExpression, const char* pzFile, int nLine, uint32_t nFlags);
// AssertFailed with the text pzExpression + "\n" + the formatted message.
int AssertFailedFormat(const char* pzExpression, const char* pzFile, int nLine, uint32_t nFlags, const char* pzFormat,
                       ...) __attribute__((format(printf, 5, 6)));

// A full handler receives the expression text, the file, the line, the flags and the address of
// the assertion site; it is called once per site. Returns the previous handler (none: the
// minimal one). Tests install one to observe assertions.
using AssertHandler_t = int (*)(const char* pzExpression, const char* pzFile, int nLine, uint32_t nFlags,
                                const void* pSite);
AssertHandler_t SetAssertHandler(AssertHandler_t pHandler);
// Forgets the sites already handled (tests only).
void ResetAssertSites();

#define ASH_ASSERT(expr)                                                                                     \
  do {                                                                                                       \
    if (!(expr) && AssertFailed(#expr, __FILE__, __LINE__, ASSERTFLAG_ReturnToBreak) == 2) __builtin_trap(); \
  } while (0)

#define ASH_ASSERT_MSG(expr, ...)                                                                             \
  do {                                                                                                        \
    if (!(expr) && AssertFailedFormat(#expr, __FILE__, __LINE__, ASSERTFLAG_ReturnToBreak, __VA_ARGS__) == 2) \
      __builtin_trap();                                                                                       \
  } while (0)
