// Test helper (header only, included by the tests of this folder): records the log lines that
// pass the filter while it exists, from any thread.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "core/Debug.h"

class TestLogRecorder_c {
 public:
  TestLogRecorder_c() {
    {
      std::lock_guard<std::mutex> guard(Lock());
      Lines().clear();
    }
    (void)dbLoadConfig(nullptr);  // default filter, callback enabled
    dbResetConfig();
    dbApplyConfigLine("PrintFlush=false");
    dbSetLogCallback(&TestLogRecorder_c::Record);
  }
  ~TestLogRecorder_c() { dbSetLogCallback(nullptr); }
  TestLogRecorder_c(const TestLogRecorder_c&) = delete;
  TestLogRecorder_c& operator=(const TestLogRecorder_c&) = delete;

  // Number of recorded lines that contain text.
  int Count(const std::string& text) const {
    std::lock_guard<std::mutex> guard(Lock());
    return static_cast<int>(std::count_if(
        Lines().begin(), Lines().end(), [&](const std::string& line) { return line.find(text) != std::string::npos; }));
  }
  bool Contains(const std::string& text) const { return Count(text) > 0; }
  void Clear() {
    std::lock_guard<std::mutex> guard(Lock());
    Lines().clear();
  }
  std::string All() const {
    std::lock_guard<std::mutex> guard(Lock());
    std::string all;
    for (const std::string& line : Lines()) all += line;
    return all;
  }

 private:
  static std::mutex& Lock() {
    static std::mutex s_Lock;
    return s_Lock;
  }
  static std::vector<std::string>& Lines() {
    static std::vector<std::string> s_Lines;
    return s_Lines;
  }
  static void Record(const char* pzLine) {
    std::lock_guard<std::mutex> guard(Lock());
    Lines().emplace_back(pzLine);
  }
};
