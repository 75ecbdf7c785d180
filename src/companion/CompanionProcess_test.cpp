// End-to-end tests of pellora64 as a process: real parents that end, real hook modules, real
// INI files, and writer processes on a real exchange (with names of the test's own).
#include "companion/Companion.h"

#include "companion/CompanionTestSupport.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace CompanionTest_n;
using Test_n::ReadFile;
using Test_n::TempFolder_c;
using Test_n::WriteFile;

// Matched as a substring of stderr, once to prove that the question was logged and once to prove
// that it was not. If the program's wording changes, this must change with it, or the absence
// check would pass without testing anything.
const char* const kInstallQuestionStart = "Pellora requires pellora_quillet64.xll to be installed";

// A folder per test with: "modules" (the test hook module under the three names the build values
// choose), "data" (the common data path), "current" (pellora64's current folder), "calls" (the
// module's record), "stderr" files; and the test's own exchange.
class Pellora64Test : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* pzName : { "pellora_quillet64.xll", "pellora_quillet64_00.xll", "pellora_quillet64_7.xll" }) {
      std::filesystem::create_directories(m_Work / "modules");
      CopyFixture(kHookFullPath, m_Work / "modules" + "/" + pzName);
    }
    std::filesystem::create_directories(m_Work / "data");
    std::filesystem::create_directories(m_Work / "current");
  }

  // nExitCode stays -1 and both texts stay empty when the program could not be started.
  struct Run_s {
    int nExitCode = -1;
    std::string calls;
    std::string errors;
  };

  // The options of one pellora64 run watching `nParent`.
  ChildOptions_s Options(pid_t nParent, const std::string& stderrName = "stderr") {
    ChildOptions_s options;
    options.m_Arguments = { "/pid", std::to_string(nParent) };
    options.m_Environment = m_Names.Environment();
    options.m_Environment.push_back({ "PELLORA_TEST_HOOK_LOG", m_Work / "calls" });
    options.m_Environment.push_back({ "U3_APP_DATA_PATH", m_Work / "data" });
    options.m_Environment.push_back({ "LD_LIBRARY_PATH", m_Work / "modules" });
    options.m_Unset = { "U3_HOST_EXEC_PATH" };
    options.m_WorkingFolder = m_Work / "current";
    options.m_StderrPath = m_Work / stderrName;
    return options;
  }

  // Starts pellora64 under a fresh parent, waits until it installed the hooks, ends the parent and
  // waits for pellora64 to end.
  Run_s RunUntilInstalled(const std::string& program, ChildOptions_s options) {
    std::filesystem::remove(m_Work / "calls");
    ChildProcess_c parent;
    EXPECT_TRUE(StartSleeper(parent));
    options.m_Arguments = { "/pid", std::to_string(parent.Pid()) };
    ChildProcess_c companion;
    Run_s run;
    if (!companion.Start(program, options)) {
      ADD_FAILURE() << "cannot start " << program;
      return run;
    }
    EXPECT_TRUE(
        WaitUntil([&] { return ReadFile(m_Work / "calls").find("QuilletInstallHooks") != std::string::npos; }, 20000))
        << ReadFile(options.m_StderrPath);
    parent.Kill(SIGKILL);
    run.nExitCode = companion.Wait(20000);
    run.calls = ReadFile(m_Work / "calls");
    run.errors = ReadFile(options.m_StderrPath);
    return run;
  }

  static bool StartSleeper(ChildProcess_c& sleeper) {
    ChildOptions_s options;
    options.m_Arguments = { "60" };
    return sleeper.Start("/bin/sleep", options);
  }

  TempFolder_c m_Work;
  TestExchangeNames_c m_Names;
};

TEST_F(Pellora64Test, ProductThatCannotRunExitsZeroAndLoadsNothing) {
  ChildProcess_c ended;
  ChildOptions_s quick;
  ASSERT_TRUE(ended.Start("/bin/true", quick));
  pid_t nEndedPid = ended.Pid();
  ASSERT_EQ(ended.Wait(10000), 0);

  struct CannotRunCase_s {
    const char* pzName;
    std::vector<std::string> arguments;
  };
  const CannotRunCase_s cases[] = {
    { "no option", {} },
    { "process id 0", { "/pid", "0" } },
    { "negative process id", { "/pid", "-4" } },
    { "option in another case", { "/PID", "1" } },
    { "process that has ended", { "/pid", std::to_string(nEndedPid) } },
  };
  for (const CannotRunCase_s& item : cases) {
    SCOPED_TRACE(item.pzName);
    ChildOptions_s options = Options(0);
    options.m_Arguments = item.arguments;
    ChildProcess_c companion;
    ASSERT_TRUE(companion.Start(kPellora64Path, options));
    EXPECT_EQ(companion.Wait(20000), kCompanionExitCannotRun);
    EXPECT_FALSE(Test_n::Exists(m_Work / "calls"));
  }
}

TEST_F(Pellora64Test, CompanionCollectsItsMessagesAndEndsWithItsParent) {
  SharedMemory_c exchange;
  ASSERT_TRUE(exchange.OpenMutex(m_Names.Mutex()));
  ASSERT_TRUE(exchange.OpenMemory(m_Names.Memory()));
  IpcView_c view(exchange.View());

  ChildProcess_c parent;
  ASSERT_TRUE(StartSleeper(parent));
  ChildProcess_c companion;
  ASSERT_TRUE(companion.Start(kPellora64UnderTestPath, Options(parent.Pid())));
  const int32_t nCompanion = companion.Pid();
  ASSERT_TRUE(WaitUntil([&] { return view.EntryProcessId(1) == nCompanion; }, 20000)) << ReadFile(m_Work / "stderr");

  // One message for a process that takes no part, three for the companion.
  ASSERT_TRUE(exchange.Lock());
  view.FillSlot(50, parent.Pid(), 1, 2, "not for you", 11);
  exchange.Unlock();
  ChildProcess_c writer;
  ChildOptions_s writerOptions;
  writerOptions.m_Arguments = { m_Names.Mutex(), m_Names.Memory(), "send-many", std::to_string(nCompanion), "3", "1" };
  ASSERT_TRUE(writer.Start(kIpcWriterPath, writerOptions));
  EXPECT_EQ(writer.Wait(20000), 0);
  auto ownSlots = [&] {
    int nCount = 0;
    for (int nSlot = 0; nSlot < IpcLayout_n::kSlotCount; ++nSlot) nCount += view.SlotRecipient(nSlot) == nCompanion;
    return nCount;
  };
  EXPECT_TRUE(WaitUntil([&] { return ownSlots() == 0; }, 20000));
  EXPECT_EQ(view.SlotRecipient(50), parent.Pid());
  EXPECT_EQ(view.SlotDataLength(50), 11u);

  parent.Kill(SIGKILL);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(companion.Wait(20000), kCompanionExitNormal);
  auto nMilliseconds =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  RecordProperty("exit_after_parent_ms", static_cast<int>(nMilliseconds));
  EXPECT_EQ(ReadFile(m_Work / "calls"),
            "pellora_quillet64.xll load\n"
            "pellora_quillet64.xll QuilletInstallHooks 1 1 0 0 0\n"
            "pellora_quillet64.xll unload\n");
  // The entry stays behind; its heartbeat simply stops.
  EXPECT_EQ(view.EntryProcessId(1), nCompanion);
}

TEST_F(Pellora64Test, BuildValueOfPelloraIniChoosesTheModule) {
  struct BuildCase_s {
    const char* pzName;
    const char* pzPelloraIni;  // nullptr: no file
    const char* pzModule;
  };
  const BuildCase_s cases[] = {
    { "no pellora.ini", nullptr, "pellora_quillet64.xll" },
    { "build 0", "[Quillet]\nBuild=0\n", "pellora_quillet64.xll" },
    { "build 00", "[Quillet]\nBuild=00\n", "pellora_quillet64_00.xll" },
    { "build 7 in capitals with a byte order mark", "\xEF\xBB\xBF[QUILLET]\r\nBUILD = 7\r\n",
      "pellora_quillet64_7.xll" },
    { "empty build value", "[Quillet]\nBuild=\n", "pellora_quillet64.xll" },
  };
  for (const BuildCase_s& item : cases) {
    SCOPED_TRACE(item.pzName);
    std::filesystem::remove(m_Work / "data" + "/pellora.ini");
    if (item.pzPelloraIni) WriteFile(m_Work / "data" + "/pellora.ini", item.pzPelloraIni);
    Run_s run = RunUntilInstalled(kPellora64UnderTestPath, Options(0));
    EXPECT_EQ(run.nExitCode, kCompanionExitNormal);
    std::string module = item.pzModule;
    EXPECT_EQ(run.calls, module + " load\n" + module + " QuilletInstallHooks 1 1 0 0 0\n" + module + " unload\n");
    EXPECT_EQ(run.errors.find("Do you want to install"), std::string::npos) << run.errors;
  }
}

TEST_F(Pellora64Test, ModuleBesideTheProgramIsFoundFirst) {
  TempFolder_c programFolder;
  CopyFixture(kPellora64UnderTestPath, programFolder / "pellora64");
  // The same file name also lies in the search path folder; the "(install only)" mark in the load
  // line tells the two apart.
  CopyFixture(kHookInstallOnlyPath, programFolder / "pellora_quillet64.xll");
  Run_s run = RunUntilInstalled(programFolder / "pellora64", Options(0));
  EXPECT_EQ(run.nExitCode, kCompanionExitNormal);
  // The install-only variant beside the program, not the full one of the search path.
  EXPECT_EQ(run.calls,
            "pellora_quillet64.xll load (install only)\n"
            "pellora_quillet64.xll QuilletInstallHooks 1 1 0 0 0\n"
            "pellora_quillet64.xll unload\n");
}

TEST_F(Pellora64Test, HostExecPathInstallsTheModuleOnlyWithConsent) {
  TempFolder_c temp;
  CopyFixture(kHookFullPath, m_Work / "current" + "/pellora_quillet64.xll");
  ChildOptions_s options = Options(0);
  options.m_Unset.clear();
  options.m_Environment.push_back({ "U3_HOST_EXEC_PATH", "1" });
  options.m_Environment.push_back({ "TMPDIR", temp.Path() });
  options.m_Environment.push_back({ "LD_LIBRARY_PATH", "" });

  // Nobody at a terminal to answer: the question is logged and answered No, nothing is copied into
  // the temporary folder and nothing loads.
  {
    std::filesystem::remove(m_Work / "calls");
    ChildProcess_c parent;
    ASSERT_TRUE(StartSleeper(parent));
    ChildOptions_s unanswered = options;
    unanswered.m_Arguments = { "/pid", std::to_string(parent.Pid()) };
    ChildProcess_c companion;
    ASSERT_TRUE(companion.Start(kPellora64UnderTestPath, unanswered));
    EXPECT_TRUE(WaitUntil(
        [&] { return ReadFile(unanswered.m_StderrPath).find("[answered No: no terminal]") != std::string::npos; },
        20000))
        << ReadFile(unanswered.m_StderrPath);
    parent.Kill(SIGKILL);
    EXPECT_EQ(companion.Wait(20000), kCompanionExitNormal);
    EXPECT_NE(ReadFile(unanswered.m_StderrPath).find(kInstallQuestionStart), std::string::npos);
    EXPECT_FALSE(Test_n::Exists(temp / "pellora_quillet64.xll"));
    EXPECT_EQ(ReadFile(m_Work / "calls").find("load"), std::string::npos);
  }

  // Once the module is there, it loads without a question.
  CopyFixture(kHookFullPath, temp / "pellora_quillet64.xll");
  Run_s second = RunUntilInstalled(kPellora64UnderTestPath, options);
  EXPECT_EQ(second.nExitCode, kCompanionExitNormal);
  EXPECT_EQ(second.errors.find(kInstallQuestionStart), std::string::npos) << second.errors;
  EXPECT_NE(second.calls.find("pellora_quillet64.xll QuilletInstallHooks 1 1 0 0 0\n"), std::string::npos);
}

TEST_F(Pellora64Test, SeveralCompanionsAndWritersShareTheExchange) {
  SharedMemory_c exchange;
  ASSERT_TRUE(exchange.OpenMutex(m_Names.Mutex()));
  ASSERT_TRUE(exchange.OpenMemory(m_Names.Memory()));
  IpcView_c view(exchange.View());
  ChildProcess_c parent;
  ASSERT_TRUE(StartSleeper(parent));
  ASSERT_TRUE(exchange.Lock());
  view.FillSlot(99, parent.Pid(), 1, 2, "bystander", 9);
  exchange.Unlock();

  constexpr int kCompanions = 3;
  std::vector<std::unique_ptr<ChildProcess_c>> companions;
  std::vector<int32_t> ids;
  for (int n = 0; n < kCompanions; ++n) {
    companions.push_back(std::make_unique<ChildProcess_c>());
    ASSERT_TRUE(companions.back()->Start(kPellora64UnderTestPath, Options(parent.Pid(), "stderr" + std::to_string(n))));
    ids.push_back(companions.back()->Pid());
  }
  auto entryOf = [&](int32_t nId) {
    for (int nEntry = 1; nEntry < IpcLayout_n::kDirectoryEntryCount; ++nEntry) {
      if (view.EntryProcessId(nEntry) == nId) return nEntry;
    }
    return 0;
  };
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (int32_t nId : ids) {
          if (entryOf(nId) == 0) return false;
        }
        return true;
      },
      20000));
  EXPECT_NE(entryOf(ids[0]), entryOf(ids[1]));
  EXPECT_NE(entryOf(ids[1]), entryOf(ids[2]));
  EXPECT_NE(entryOf(ids[0]), entryOf(ids[2]));

  std::vector<std::unique_ptr<ChildProcess_c>> writers;
  for (int n = 0; n < kCompanions; ++n) {
    ChildOptions_s options;
    options.m_Arguments = { m_Names.Mutex(), m_Names.Memory(),
                            "send-many",     std::to_string(ids[static_cast<size_t>(n)]),
                            "150",           "1" };
    writers.push_back(std::make_unique<ChildProcess_c>());
    ASSERT_TRUE(writers.back()->Start(kIpcWriterPath, options));
  }
  for (auto& writer : writers) EXPECT_EQ(writer->Wait(30000), 0);
  EXPECT_TRUE(WaitUntil(
      [&] {
        for (int nSlot = 0; nSlot < IpcLayout_n::kSlotCount; ++nSlot) {
          if (view.SlotRecipient(nSlot) != 0 && nSlot != 99) return false;
        }
        return true;
      },
      20000));
  EXPECT_EQ(view.SlotRecipient(99), parent.Pid());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(view.SlotData(99)), view.SlotDataLength(99)), "bystander");

  parent.Kill(SIGKILL);
  for (auto& companion : companions) EXPECT_EQ(companion->Wait(20000), kCompanionExitNormal);
}

}  // namespace
