// Support of the update manager's end-to-end tests: a sample game published at version 1 into a
// server tree that nginx serves on loopback, an installation updated from it that tests copy,
// and the real AshkarraPatcher run in an installation folder with its outputs captured.
//
// The published build carries the test installer (tests/app/PatcherSetup.sh) as
// "PatcherSetup.exe", so a test that lowers an installation's "PatchVersion" sees a self-update.
// One PublishedGame_c per test suite (made in SetUpTestSuite, on the main thread).
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/Nginx.h"
#include "support/TestSupport.h"

namespace AppTest_n {

struct RunOptions_s {
  std::vector<std::string> m_Arguments;                               // after the program
  std::vector<std::pair<std::string, std::string>> m_Environment {};  // added to the run's
  // Run on a pseudo-terminal (standard input, output and error); m_Input is typed into it.
  bool m_bTerminal { false };
  std::string m_Input {};
  std::string m_Program {};          // the program to run; empty: PATCHER_PROGRAM
  uint64_t m_nFileSizeLimit { 0 };   // bytes a file may reach (ulimit -f); 0: no limit
  unsigned m_nTimeoutSeconds { 0 };  // SIGTERM after this many seconds (as a desktop's close); 0: none
};

struct RunResult_s {
  int m_nExitCode { -1 };
  std::string m_Out;  // standard output (on a terminal: everything the terminal showed)
  std::string m_Err;  // standard error (empty on a terminal)
  double m_fSeconds { 0.0 };
  int64_t m_nStartTime { 0 };  // seconds since 1970 before the start and after the end
  int64_t m_nEndTime { 0 };
};

// Quotes a word for the shell that runs the test's command lines.
std::string ShellQuote(const std::string& word);

// Runs AshkarraPatcher with folder as its current folder, without a display, with its own
// preference folder (folder + "/.xdg") and with ASHKARRA_TEST_PATCHER naming the program.
RunResult_s RunPatcher(const std::string& folder, const RunOptions_s& options);

class PublishedGame_c {
 public:
  // Generates the sample build, starts nginx, publishes version 1 for nginx's address and
  // updates a template installation. False with a reason.
  [[nodiscard]] bool Start(std::string& error);

  const std::string& BaseURL() const { return m_BaseURL; }
  const std::string& RootHash() const { return m_RootHash; }
  // A new installation holding only the published "LocalConfig.xml": folder + "/install".
  std::string MakeFreshInstallation(const Test_n::TempFolder_c& folder) const;
  // A copy of the updated template installation (without its log): folder + "/install".
  std::string MakeUpdatedInstallation(const Test_n::TempFolder_c& folder) const;
  // The request paths nginx served since the last call.
  std::vector<std::string> TakeRequests();
  // The MD5 of an installation file in hexadecimal.
  static std::string FileHash(const std::string& path);
  // While on, nginx sends each resource download (patch/rdb/) at most 16 KB a second, so a
  // run's resource phase lasts long enough to be watched (a few seconds for the sample game).
  void SetSlowResources(bool bOn);

 private:
  Test_n::TempFolder_c m_Folder;
  Test_n::Nginx_c m_Nginx;
  std::string m_BaseURL;
  std::string m_RootHash;
  std::string m_AccessLog;
  std::string m_SlowFlag;
  size_t m_nLogOffset { 0 };
};

// The last line of a file; empty when it has none.
std::string LastLine(const std::string& path);
// The log of a run in the installation ("Patcher.log").
std::string InstallationLog(const std::string& install);
// What a terminal showed, as the lines and bar states drawn one after another: the output cut
// at every carriage return and line feed, the erase-line sequences taken out, empty parts dropped.
std::vector<std::string> TerminalFrames(const std::string& output);

}  // namespace AppTest_n
