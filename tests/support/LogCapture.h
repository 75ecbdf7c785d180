// Collects the log lines printed while it exists (test programs only). It loads the standard
// log configuration with the line callback turned on; Clear forgets the lines so far.
#pragma once

#include <string>
#include <vector>

#include "core/Debug.h"

namespace Test_n {

class LogCapture_c {
 public:
  LogCapture_c() {
    s_pActive = this;
    (void)dbLoadConfig(nullptr);
    dbResetConfig();
    dbSetLogCallback(&Record);
    Clear();
  }
  ~LogCapture_c() {
    dbSetLogCallback(nullptr);
    s_pActive = nullptr;
  }
  LogCapture_c(const LogCapture_c&) = delete;
  LogCapture_c& operator=(const LogCapture_c&) = delete;

  bool Contains(const std::string& text) const {
    for (const std::string& line : m_Lines) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }
  // Forgets the lines so far; the separator keeps the next line from folding into the last one.
  void Clear() {
    dbPrint(DBLEVEL_Important, "Test", "--- %d\n", ++m_nSeparator);
    m_Lines.clear();
  }

 private:
  static void Record(const char* pzLine) {
    if (s_pActive != nullptr) s_pActive->m_Lines.push_back(pzLine);
  }
  static inline LogCapture_c* s_pActive = nullptr;
  std::vector<std::string> m_Lines;
  int m_nSeparator { 0 };
};

}  // namespace Test_n
