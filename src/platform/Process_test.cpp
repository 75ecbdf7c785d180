#include "platform/Process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "platform/Environment.h"
#include "support/TestSupport.h"

using namespace Platform_n;
using Test_n::TempFolder_c;

TEST(Process, ArgumentsAreNeverInterpretedByAShell) {
  TempFolder_c folder;
  SpawnRequest_s request;
  request.m_Program = "/bin/sh";
  // The argument that looks like a command must arrive as data.
  request.m_Arguments = {"-c", "printf '%s|%s' \"$1\" \"$PWD\" > out.txt; exit 7", "sh", "a b; touch pwned"};
  request.m_WorkingFolder = folder.Path();
  int nPid = 0;
  ASSERT_TRUE(SpawnProcess(request, &nPid));
  int nExitCode = -1;
  ASSERT_TRUE(WaitForChild(nPid, 10000, &nExitCode));
  EXPECT_EQ(nExitCode, 7);
  EXPECT_EQ(Test_n::ReadFile(folder / "out.txt"), "a b; touch pwned|" + folder.Path());
  EXPECT_FALSE(Test_n::Exists(folder / "pwned"));
}

TEST(Process, MissingProgramFailsAtSpawn) {
  SpawnRequest_s request;
  request.m_Program = "/nonexistent/program";
  int nPid = 0;
  std::string error;
  EXPECT_FALSE(SpawnProcess(request, &nPid, &error));
  EXPECT_FALSE(error.empty());
}

TEST(Process, WaitTimesOutThenWatchSeesTheEnd) {
  SpawnRequest_s request;
  request.m_Program = "sleep";
  request.m_Arguments = {"30"};
  request.m_Environment = {"ASHKARRA_TEST_VALUE=1"};
  int nPid = 0;
  ASSERT_TRUE(SpawnProcess(request, &nPid));
  int nExitCode = 0;
  EXPECT_FALSE(WaitForChild(nPid, 50, &nExitCode));
  ProcessWatch_c watch;
  ASSERT_TRUE(watch.Open(nPid));
  EXPECT_FALSE(watch.WaitForExit(10));
  kill(nPid, SIGKILL);
  EXPECT_TRUE(watch.WaitForExit(10000));
  ASSERT_TRUE(WaitForChild(nPid, UINT32_MAX, &nExitCode));
  EXPECT_EQ(nExitCode, 128 + SIGKILL);
}

// The URL handler is reaped once it ends: no zombie stays behind for every opened link.
TEST(Process, OpenUrlLeavesNoZombie) {
  TempFolder_c folder;
  Test_n::WriteFile(folder / "xdg-open", "#!/bin/sh\nprintf '%s' \"$1\" > \"$(dirname \"$0\")/opened\"\n");
  ASSERT_EQ(::chmod((folder / "xdg-open").c_str(), 0755), 0);
  std::string path = GetEnv("PATH").value_or("/usr/bin:/bin");
  ASSERT_TRUE(SetEnv("PATH", folder.Path() + ":" + path));
  ASSERT_TRUE(OpenUrl("http://127.0.0.1:1/?a=b c"));
  ASSERT_TRUE(SetEnv("PATH", path));
  // Our children that ended but were not reaped show as state Z in /proc.
  auto zombieChildren = []() {
    int nCount = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      std::string stat = Test_n::ReadFile((entry.path() / "stat").string());
      size_t nEnd = stat.rfind(')');
      if (nEnd == std::string::npos || nEnd + 4 >= stat.size()) continue;
      char cState = stat[nEnd + 2];
      int nParent = std::atoi(stat.c_str() + nEnd + 4);
      if (cState == 'Z' && nParent == ::getpid()) ++nCount;
    }
    return nCount;
  };
  bool bClean = false;
  for (int n = 0; n < 500 && !bClean; ++n) {
    bClean = Test_n::Exists(folder / "opened") && zombieChildren() == 0;
    if (!bClean) ::usleep(10000);
  }
  EXPECT_TRUE(bClean);
  EXPECT_EQ(Test_n::ReadFile(folder / "opened"), "http://127.0.0.1:1/?a=b c");
}

TEST(Environment, PercentNamesExpandWhenSet) {
  ASSERT_TRUE(SetEnv("ASHKARRA_X", "value"));
  ASSERT_TRUE(UnsetEnv("ASHKARRA_UNSET"));
  struct Case { const char* pzIn; const char* pzOut; };
  const Case cases[] = {
      {"%ASHKARRA_X%/a", "value/a"},
      {"a%ASHKARRA_UNSET%b", "a%ASHKARRA_UNSET%b"},
      {"100% %ASHKARRA_X%", "100% value"},
      {"%%", "%%"},
      {"no percent", "no percent"},
      {"trailing %", "trailing %"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pzIn);
    EXPECT_EQ(ExpandEnvironmentStrings(c.pzIn), c.pzOut);
  }
}

TEST(Environment, LocalAppDataFollowsXdgThenHome) {
  std::optional<std::string> savedData = GetEnv("XDG_DATA_HOME");
  ASSERT_TRUE(SetEnv("XDG_DATA_HOME", "/x/data"));
  EXPECT_EQ(GetLocalAppDataFolder(), "/x/data");
  ASSERT_TRUE(UnsetEnv("XDG_DATA_HOME"));
  std::optional<std::string> home = GetEnv("HOME");
  if (home) {
    EXPECT_EQ(GetLocalAppDataFolder(), *home + "/.local/share");
  }
  if (savedData) {
    ASSERT_TRUE(SetEnv("XDG_DATA_HOME", *savedData));
  }
  EXPECT_FALSE(GetExecutablePath().empty());
}
