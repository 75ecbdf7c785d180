#include "companion/Companion.h"

#include "companion/CompanionTestSupport.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <string>

namespace {

using namespace CompanionTest_n;
using Test_n::ReadFile;
using Test_n::TempFolder_c;
using Test_n::WriteFile;

TEST(Companion, ParentProcessIdIsReadAfterThePidOption) {
  struct PidCase_s {
    const char* pzCommandLine;
    int32_t nExpected;
  };
  const PidCase_s cases[] = {
    { "/pid 1234", 1234 },
    { "-x /pid   42 more", 42 },
    { "/pid\t7", 0 },  // the option is "/pid " with a space
    { "/pid 12ab", 12 },
    { "/pid +5", 5 },
    { "/pid 0", 0 },
    { "/pid -3", 0 },
    { "/pid x", 0 },
    { "/PID 5", 0 },
    { "", 0 },
    { "/pid 2147483647", 2147483647 },
    { "/pid 2147483648", 0 },
    { "/pid 99999999999999999999", 0 },
    { "/pid 5 /pid 6", 5 },
  };
  for (const PidCase_s& item : cases) {
    SCOPED_TRACE(item.pzCommandLine);
    EXPECT_EQ(ParseParentProcessId(item.pzCommandLine), item.nExpected);
  }
}

TEST(Companion, CommonDataPathFollowsPathsIniThenEnvironmentThenProgramPath) {
  struct PathCase_s {
    const char* pzName;
    const char* pzPathsIni;     // nullptr: no file
    const char* pzEnvironment;  // nullptr: unset
    std::string expected;       // "<program>" for the program path
  };
  const PathCase_s cases[] = {
    { "paths.ini wins", "[Pellora]\nCommonDataPath=/data/from/ini\n", "/data/from/env", "/data/from/ini" },
    { "paths.ini in another case", "[PELLORA]\ncommondatapath = /data/x\n", nullptr, "/data/x" },
    { "empty value in paths.ini", "[Pellora]\nCommonDataPath=\n", "/data/from/env", "/data/from/env" },
    { "no paths.ini", nullptr, "/data/from/env", "/data/from/env" },
    { "empty environment variable", nullptr, "", "<program>" },
    { "nothing", nullptr, nullptr, "<program>" },
  };
  for (const PathCase_s& item : cases) {
    SCOPED_TRACE(item.pzName);
    TempFolder_c program;
    if (item.pzPathsIni) WriteFile(program / "paths.ini", item.pzPathsIni);
    ScopedCurrentFolder_c current(program.Path());
    ScopedEnvironment_c environment;
    if (item.pzEnvironment) {
      environment.Set("U3_APP_DATA_PATH", item.pzEnvironment);
    } else {
      environment.Unset("U3_APP_DATA_PATH");
    }
    CompanionPaths_c paths;
    std::string programPath;
    ASSERT_TRUE(paths.GetProgramPath(programPath));
    EXPECT_EQ(std::filesystem::canonical(programPath), std::filesystem::canonical(program.Path()));
    std::string commonPath;
    ASSERT_TRUE(paths.GetCommonDataPath(commonPath));
    EXPECT_EQ(commonPath, item.expected == "<program>" ? programPath : item.expected);
  }
}

TEST(Companion, BuildValueComesFromPelloraIniOfTheCommonDataPath) {
  struct BuildCase_s {
    const char* pzName;
    const char* pzPelloraIni;  // nullptr: no file
    const char* pzExpected;
  };
  const BuildCase_s cases[] = {
    { "no file", nullptr, "0" },
    { "no value", "[Quillet]\nOther=1\n", "0" },
    { "empty value", "[Quillet]\nBuild=\n", "0" },
    { "capitals", "[QUILLET]\nBUILD=7\n", "7" },
    { "byte order mark", "\xEF\xBB\xBF[Quillet]\r\nBuild=00\r\n", "00" },
  };
  for (const BuildCase_s& item : cases) {
    SCOPED_TRACE(item.pzName);
    TempFolder_c program;
    TempFolder_c data;
    WriteFile(program / "paths.ini", "[Pellora]\nCommonDataPath=" + data.Path() + "\n");
    if (item.pzPelloraIni) WriteFile(data / "pellora.ini", item.pzPelloraIni);
    ScopedCurrentFolder_c current(program.Path());
    CompanionPaths_c paths;
    EXPECT_EQ(ReadBuildValue(paths), item.pzExpected);
  }
}

TEST(Companion, LoopUpdatesTheProcessListAfterMoreThanFiveSecondsAndEndsWithTheParent) {
  TempFolder_c temp;
  TempFolder_c record;
  ScopedEnvironment_c environment;
  environment.Set("TMPDIR", temp.Path());
  environment.Set("U3_HOST_EXEC_PATH", "1");
  environment.Set("PELLORA_TEST_HOOK_LOG", record / "calls");
  CopyFixture(kHookFullPath, temp / "pellora_quillet64.xll");

  ChildProcess_c parentProcess;
  ChildOptions_s sleeper;
  sleeper.m_Arguments = { "60" };
  ASSERT_TRUE(parentProcess.Start("/bin/sleep", sleeper));
  CompanionPlatform_n::ProcessWatch_c parent;
  ASSERT_TRUE(parent.Open(parentProcess.Pid()));

  HookModule_c module;
  module.Prepare("0");
  module.Load();
  ASSERT_TRUE(module.IsLoaded());
  TestExchangeNames_c names;
  PelloraIPCSettings_s settings;
  settings.m_MutexName = names.Mutex();
  settings.m_SharedMemoryName = names.Memory();
  PelloraIPC_c exchange(settings);
  exchange.Initialise();

  std::atomic<int64_t> nNow { 1000 };
  CompanionLoop_c loop(module, exchange, parent, [&] { return nNow.load(); });
  const std::string update = "pellora_quillet64.xll QuilletUpdateProcessList";
  for (int64_t nTime : { 1000, 1003, 1005 }) {
    nNow = nTime;
    EXPECT_TRUE(loop.RunPass());
  }
  EXPECT_EQ(CountLines(ReadFile(record / "calls"), update), 0);
  nNow = 1006;
  EXPECT_TRUE(loop.RunPass());
  EXPECT_EQ(CountLines(ReadFile(record / "calls"), update), 1);
  nNow = 1011;
  EXPECT_TRUE(loop.RunPass());
  EXPECT_EQ(CountLines(ReadFile(record / "calls"), update), 1);
  nNow = 1012;
  EXPECT_TRUE(loop.RunPass());
  EXPECT_EQ(CountLines(ReadFile(record / "calls"), update), 2);

  parentProcess.Kill(SIGKILL);
  // Ended but not yet reaped still counts as ended.
  EXPECT_TRUE(WaitUntil([&] { return !loop.RunPass(); }, 10000));
}

}  // namespace
