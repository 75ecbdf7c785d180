#include "platform/Process.h"

#include <gtest/gtest.h>
#include <signal.h>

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
