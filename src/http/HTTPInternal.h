// Constants and small helpers shared by the manager's source files. Not for other subsystems.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "core/Assert.h"
#include "core/String.h"
#include "http/HTTPTask.h"

namespace HTTPInternal_n {

constexpr const char* kCategory = "HTTPManager";
// A body that nobody reads goes to its file as it arrives, once its first bytes have shown that
// it is not a refresh page (LooksLikeMetaPage looks at this many).
constexpr uint64_t kMetaPageWindow = 1024;
// A streamed body is written in pieces of about this size: libcurl hands data over in 16 KiB
// pieces, and a system call per piece costs more than collecting them.
constexpr uint64_t kStreamWriteSize = 256 * 1024;

inline int QueueIndex(const HTTPTask_s* pTask) { return pTask->HasFlags(HTTPTASKFLAG_Background) ? 1 : 0; }

// An HTML page that sends the browser elsewhere (a captive portal or an error page of a proxy)
// instead of the file: its first 1024 bytes hold no zero byte and hold the three markers, in any
// letter case (pages write "<html>" and "http-equiv=\"refresh\"" as often as not).
inline bool LooksLikeMetaPage(std::string_view body) {
  std::string_view head = body.substr(0, kMetaPageWindow);
  if (head.find('\0') != std::string_view::npos) return false;
  const std::string lower = LowerAscii(head);
  return lower.find("<html>") != std::string::npos && lower.find("</html>") != std::string::npos &&
         lower.find("http-equiv=\"refresh\"") != std::string::npos;
}

// Releases a lock held once by this thread for the life of the object.
template <typename Lock_t>
class ScopedUnlock_c {
 public:
  explicit ScopedUnlock_c(Lock_t& lock) : m_Lock(lock) { m_Lock.unlock(); }
  ~ScopedUnlock_c() { m_Lock.lock(); }
  ScopedUnlock_c(const ScopedUnlock_c&) = delete;
  ScopedUnlock_c& operator=(const ScopedUnlock_c&) = delete;

 private:
  Lock_t& m_Lock;
};

}  // namespace HTTPInternal_n

// Internal consistency checks of the manager report the file "HTTPManager".
#define HTTP_ASSERT(expr)                                                                                         \
  do {                                                                                                            \
    if (!(expr) && AssertFailed(#expr, "HTTPManager", __LINE__, ASSERTFLAG_ReturnToBreak) == 2) __builtin_trap(); \
  } while (0)
