// Helpers for the patch engine's tests (test programs only): a temporary installation folder
// that is also the current folder, a configuration written as "LocalConfig.xml", the log lines
// printed meanwhile, and a fresh registry of named values.
#pragma once

#include <gtest/gtest.h>

#include <pthread.h>

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "config/ConfigTree.h"
#include "config/DistributedValue.h"
#include "config/InstallFolder.h"
#include "core/Debug.h"
#include "core/XMLDataContainer.h"
#include "patch/PatchEngine.h"
#include "patch/PatchInfo.h"
#include "patch/ProcessValues.h"
#include "platform/Environment.h"
#include "support/TestSupport.h"

namespace PatchTest_n {

// Collects log lines, and the name of the thread that logged each, while it exists (any thread).
class LogLines_c {
 public:
  LogLines_c() {
    s_pActive = this;
    (void)dbLoadConfig(nullptr);
    dbResetConfig();
    dbApplyConfigLine("DebugLevel=0");
    dbSetLogCallback(&Record);
  }
  ~LogLines_c() {
    dbSetLogCallback(nullptr);
    s_pActive = nullptr;
  }
  LogLines_c(const LogLines_c&) = delete;
  LogLines_c& operator=(const LogLines_c&) = delete;

  bool Contains(const std::string& text) {
    std::lock_guard<std::mutex> guard(m_Lock);
    for (const std::string& line : m_Lines) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }
  // The names of the threads that logged lines containing text.
  std::set<std::string> ThreadsOf(const std::string& text) {
    std::lock_guard<std::mutex> guard(m_Lock);
    std::set<std::string> threads;
    for (size_t i = 0; i < m_Lines.size(); ++i) {
      if (m_Lines[i].find(text) != std::string::npos) threads.insert(m_Threads[i]);
    }
    return threads;
  }
  std::string All() {
    std::lock_guard<std::mutex> guard(m_Lock);
    std::string all;
    for (const std::string& line : m_Lines) all += line + "\n";
    return all;
  }

 private:
  static void Record(const char* pzLine) {
    if (LogLines_c* pActive = s_pActive) {
      char zThread[16] = {};
      (void)pthread_getname_np(pthread_self(), zThread, sizeof(zThread));
      std::lock_guard<std::mutex> guard(pActive->m_Lock);
      pActive->m_Lines.push_back(pzLine);
      pActive->m_Threads.push_back(zThread);
    }
  }
  static inline LogLines_c* s_pActive = nullptr;
  std::mutex m_Lock;
  std::vector<std::string> m_Lines;
  std::vector<std::string> m_Threads;  // m_Threads[i] logged m_Lines[i]
};

// A temporary installation folder made the current folder and the installation folder; the
// configuration, named values and process values start empty.
class InstallFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    m_PreviousFolder = Platform_n::GetCurrentFolder();
    ASSERT_TRUE(Platform_n::SetCurrentFolder(m_Folder.Path()));
    SetInstallFolder(m_Folder.Path());
    cfg::ResetConfig();
    DistributedValue_c::ResetRegistry();
    ResetXMLDataContainerLoader();
    PatchEngine_c::Process().ResetPatchBaseUrl();
    ProcessValues_n::Reset();
  }
  void TearDown() override {
    PatchEngine_c::Process().ResetPatchBaseUrl();
    cfg::ResetConfig();
    DistributedValue_c::ResetRegistry();
    ResetXMLDataContainerLoader();
    SetInstallFolder(String());
    ASSERT_TRUE(Platform_n::SetCurrentFolder(m_PreviousFolder));
  }

  // Writes "LocalConfig.xml" with these elements inside <Config> and loads it.
  void LoadConfig(const std::string& elements) {
    Test_n::WriteFile(m_Folder / "LocalConfig.xml", "<Config>" + elements + "</Config>");
    ASSERT_TRUE(cfg::LoadConfig((m_Folder / "LocalConfig.xml").c_str()));
  }
  std::string Path(const std::string& name) const { return m_Folder / name; }

  Test_n::TempFolder_c m_Folder;
  std::string m_PreviousFolder;
};

}  // namespace PatchTest_n
