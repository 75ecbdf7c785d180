// Helpers for the tests of the configuration and preferences (test programs only): capture of
// log lines and assertions, and a scope that sets an environment variable.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/Assert.h"
#include "core/Debug.h"
#include "platform/Environment.h"
#include "support/LogCapture.h"

namespace ConfigTest_n {

using LogCapture_c = Test_n::LogCapture_c;

// Records assertions instead of handling them, for its lifetime.
class AssertCapture_c {
 public:
  AssertCapture_c() {
    s_Assertions.clear();
    ResetAssertSites();
    m_pPrevious = SetAssertHandler(&Record);
  }
  ~AssertCapture_c() {
    SetAssertHandler(m_pPrevious);
    ResetAssertSites();
  }
  AssertCapture_c(const AssertCapture_c&) = delete;
  AssertCapture_c& operator=(const AssertCapture_c&) = delete;
  const std::vector<std::string>& Assertions() const { return s_Assertions; }

 private:
  static int Record(const char* pzExpression, const char*, int, uint32_t, const void*) {
    s_Assertions.push_back(pzExpression);
    return 1;
  }
  static inline std::vector<std::string> s_Assertions;
  AssertHandler_t m_pPrevious { nullptr };
};

// Sets an environment variable and restores it at the end of the scope.
class EnvironmentScope_c {
 public:
  EnvironmentScope_c(const char* pzName, const std::string& value) : m_pzName(pzName) {
    m_Old = Platform_n::GetEnv(pzName);
    (void)Platform_n::SetEnv(pzName, value);
  }
  ~EnvironmentScope_c() {
    if (m_Old) {
      (void)Platform_n::SetEnv(m_pzName, *m_Old);
    } else {
      (void)Platform_n::UnsetEnv(m_pzName);
    }
  }
  EnvironmentScope_c(const EnvironmentScope_c&) = delete;
  EnvironmentScope_c& operator=(const EnvironmentScope_c&) = delete;

 private:
  const char* m_pzName;
  std::optional<std::string> m_Old;
};

}  // namespace ConfigTest_n
