// Lets file writes beyond nBytes fail with EFBIG while it exists: a real failing write, as on a
// full disk (test programs only).
#pragma once

#include <signal.h>
#include <sys/resource.h>

namespace Test_n {

class FileSizeLimit_c {
 public:
  explicit FileSizeLimit_c(rlim_t nBytes) {
    m_pOldHandler = signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &m_Old);
    struct rlimit limit = m_Old;
    limit.rlim_cur = nBytes;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit_c() {
    setrlimit(RLIMIT_FSIZE, &m_Old);
    signal(SIGXFSZ, m_pOldHandler);
  }
  FileSizeLimit_c(const FileSizeLimit_c&) = delete;
  FileSizeLimit_c& operator=(const FileSizeLimit_c&) = delete;

 private:
  struct rlimit m_Old {};
  sighandler_t m_pOldHandler;
};

}  // namespace Test_n
