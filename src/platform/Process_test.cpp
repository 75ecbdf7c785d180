/*
 * Runs real child processes, mostly small shell scripts, to check starting, waiting, environment
 * filtering and the forwarding page, and then checks the environment helpers. The children report
 * through files in a temporary folder, which the tests read back. A fake xdg-open is put in front
 * of PATH to catch what OpenUrl passes on. The tests change the environment of this very process,
 * so variables borrowed from the user's session are put back at the end.
 */
#include "platform/Process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "platform/Environment.h"
#include "support/TestSupport.h"

using namespace Platform_n;
using Test_n::TempFolder_c;

TEST(Process, ArgumentsAreNeverInterpretedByAShell) {
  TempFolder_c folder;
  SpawnRequest_s request;
  // The shell is itself the program started here: after -c and the script it takes "sh" as $0 and
  // the last argument as $1. If the arguments were joined into one command line, the semicolon
  // would split it and touch would create the file "pwned".
  request.m_Program = "/bin/sh";
  // The argument that looks like a command must arrive as data.
  request.m_Arguments = { "-c", "printf '%s|%s' \"$1\" \"$PWD\" > out.txt; exit 7", "sh", "a b; touch pwned" };
  // Both $PWD and the relative out.txt depend on this folder, so finding the file there with the
  // right text proves the folder change.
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
  // The failed start is reported by the spawn call itself, so there is no child to wait for.
  EXPECT_FALSE(SpawnProcess(request, &nPid, &error));
  EXPECT_FALSE(error.empty());
}

TEST(Process, WaitTimesOutThenWatchSeesTheEnd) {
  SpawnRequest_s request;
  // The name has no slash, so this start goes through the PATH search.
  request.m_Program = "sleep";
  request.m_Arguments = { "30" };
  request.m_Environment = { "ASHKARRA_TEST_VALUE=1" };
  int nPid = 0;
  ASSERT_TRUE(SpawnProcess(request, &nPid));
  int nExitCode = 0;
  // 50 ms is far shorter than the 30 s sleep. The timeout leaves the child running and unreaped,
  // which the steps below rely on.
  EXPECT_FALSE(WaitForChild(nPid, 50, &nExitCode));
  ProcessWatch_c watch;
  ASSERT_TRUE(watch.Open(nPid));
  EXPECT_FALSE(watch.WaitForExit(10));
  kill(nPid, SIGKILL);
  EXPECT_TRUE(watch.WaitForExit(10000));
  // The watch saw the end but did not reap the child; this call collects the status, 128 + 9 = 137
  // for SIGKILL.
  ASSERT_TRUE(WaitForChild(nPid, UINT32_MAX, &nExitCode));
  EXPECT_EQ(nExitCode, 128 + SIGKILL);
}

// The URL handler is reaped once it ends: no zombie stays behind for every opened link.
TEST(Process, OpenUrlLeavesNoZombie) {
  TempFolder_c folder;
  // The fake handler finds its own folder through $0 and writes its first argument there, without
  // a newline, so that the file can be compared exactly.
  Test_n::WriteFile(folder / "xdg-open", "#!/bin/sh\nprintf '%s' \"$1\" > \"$(dirname \"$0\")/opened\"\n");
  ASSERT_EQ(::chmod((folder / "xdg-open").c_str(), 0755), 0);
  std::string path = GetEnv("PATH").value_or("/usr/bin:/bin");
  ASSERT_TRUE(SetEnv("PATH", folder.Path() + ":" + path));
  ASSERT_TRUE(OpenUrl("http://127.0.0.1:1/?a=b c"));
  // The handler has been found and has its own copy of the environment by now, so PATH can be
  // restored while it still runs.
  ASSERT_TRUE(SetEnv("PATH", path));
  // Our children that ended but were not reaped show as state Z in /proc.
  auto zombieChildren = []() {
    int nCount = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      std::string stat = Test_n::ReadFile((entry.path() / "stat").string());
      // The program name in parentheses may contain spaces or ')' itself, so the fields are
      // counted from the last ')'. In "12 (sh) Z 34" the state is 2 characters after it and the
      // parent pid starts 4 after it.
      size_t nEnd = stat.rfind(')');
      if (nEnd == std::string::npos || nEnd + 4 >= stat.size()) continue;
      char cState = stat[nEnd + 2];
      int nParent = std::atoi(stat.c_str() + nEnd + 4);
      if (cState == 'Z' && nParent == ::getpid()) ++nCount;
    }
    return nCount;
  };
  bool bClean = false;
  // The handler is reaped on another thread at some later moment, so the test looks up to 500
  // times, 10 ms apart. Asking for the file as well keeps a round from passing before the handler
  // has done its work.
  for (int n = 0; n < 500 && !bClean; ++n) {
    bClean = Test_n::Exists(folder / "opened") && zombieChildren() == 0;
    if (!bClean) ::usleep(10000);
  }
  EXPECT_TRUE(bClean);
  EXPECT_EQ(Test_n::ReadFile(folder / "opened"), "http://127.0.0.1:1/?a=b c");
}

// The forwarded login arguments live in a private variable: a helper program (a URL handler, the
// system tweaker) must not get them, the game client does.
TEST(Process, PrivateVariablesReachOnlyProgramsThatAskForThem) {
  TempFolder_c folder;
  const char* pzName = "ASHKARRAPATCHERCOMMANDLINE";
  // The private mark outlasts this test, but the value can be put back.
  std::optional<std::string> old = GetEnv(pzName);
  ASSERT_TRUE(SetEnv(pzName, "AshkarraPatcher.exe -username ann -password se-cret"));
  ASSERT_TRUE(SetEnv("ASHKARRA_TEST_PUBLIC", "public"));
  MarkVariablePrivate(pzName);
  // Each program writes what it sees of both variables.
  const std::string script =
      "printf '%s|%s' \"${ASHKARRAPATCHERCOMMANDLINE-unset}\" \"${ASHKARRA_TEST_PUBLIC-unset}\" > \"$1\"";
  // In the script, ${NAME-unset} prints "unset" only for a missing variable, so one that was
  // withheld can be told from one that is empty. The second case also shows that an extra entry
  // replaces the inherited value.
  const struct {
    const char* m_pzName;
    SpawnEnvironment_e m_eEnvironment;
    std::vector<std::string> m_Extra;
    const char* m_pzSeen;
  } kCases[] = {
    { "helper", SPAWNENVIRONMENT_WithoutPrivate, {}, "unset|public" },
    { "helper with extra variables",
      SPAWNENVIRONMENT_WithoutPrivate,
      { "ASHKARRA_TEST_PUBLIC=changed" },
      "unset|changed" },
    { "game client", SPAWNENVIRONMENT_Complete, {}, "AshkarraPatcher.exe -username ann -password se-cret|public" },
  };
  for (const auto& test : kCases) {
    SCOPED_TRACE(test.m_pzName);
    SpawnRequest_s request;
    request.m_Program = "/bin/sh";
    request.m_Arguments = { "-c", script, "sh", folder / "seen" };
    request.m_Environment = test.m_Extra;
    request.m_eEnvironment = test.m_eEnvironment;
    int nPid = 0;
    ASSERT_TRUE(SpawnProcess(request, &nPid));
    int nExitCode = -1;
    ASSERT_TRUE(WaitForChild(nPid, UINT32_MAX, &nExitCode));
    EXPECT_EQ(nExitCode, 0);
    EXPECT_EQ(Test_n::ReadFile(folder / "seen"), test.m_pzSeen);
  }

  // The URL handler is a helper too.
  Test_n::WriteFile(folder / "bin/xdg-open",
                    "#!/bin/sh\nenv > \"$(dirname \"$0\")/environment.tmp\"\n"
                    "mv \"$(dirname \"$0\")/environment.tmp\" \"$(dirname \"$0\")/environment\"\n");
  ASSERT_EQ(::chmod((folder / "bin/xdg-open").c_str(), 0755), 0);
  std::string path = GetEnv("PATH").value_or("/usr/bin:/bin");
  ASSERT_TRUE(SetEnv("PATH", folder / "bin:" + path));
  bool bOpened = OpenUrl("https://example.com/");
  // Restored before the result is asserted, so a failed start does not leave the fake handler on
  // PATH for later tests.
  ASSERT_TRUE(SetEnv("PATH", path));
  ASSERT_TRUE(bOpened);
  // The handler writes under another name and then renames the file, so once it exists it is
  // complete. The wait is bounded at 2000 sleeps of 5 ms, about 10 s.
  for (int n = 0; n < 2000 && !Test_n::Exists(folder / "bin/environment"); ++n) ::usleep(5000);
  std::string environment = Test_n::ReadFile(folder / "bin/environment");
  // Finding the public variable proves that the environment was really captured; otherwise an
  // empty file would pass the next check.
  EXPECT_NE(environment.find("ASHKARRA_TEST_PUBLIC=public\n"), std::string::npos) << environment;
  EXPECT_EQ(environment.find("se-cret"), std::string::npos) << environment;

  ASSERT_TRUE(old ? SetEnv(pzName, *old) : UnsetEnv(pzName));
}

// The page that brings a secret address to the browser: mode 0600 in a new 0700 folder of the
// user's runtime folder when that is private, else of the temporary folder; gone after Remove.
TEST(Process, ForwardingPageIsPrivate) {
  TempFolder_c folder;
  const std::string runtime = folder / "runtime";
  const std::string temporary = folder / "tmp";
  ASSERT_TRUE(std::filesystem::create_directory(runtime));
  ASSERT_TRUE(std::filesystem::create_directory(temporary));
  std::optional<std::string> oldRuntime = GetEnv("XDG_RUNTIME_DIR");
  std::optional<std::string> oldTemporary = GetEnv("TMPDIR");
  ASSERT_TRUE(SetEnv("TMPDIR", temporary));
  const struct {
    const char* m_pzName;
    const char* m_pzRuntime;  // nullptr: not set
    mode_t m_nRuntimeMode;
    bool m_bInRuntime;
  } kCases[] = {
    { "private runtime folder", "runtime", 0700, true },
    { "no runtime folder", nullptr, 0700, false },
    { "runtime folder open to others", "runtime", 0755, false },
    { "relative runtime folder", "", 0700, false },
  };
  for (const auto& test : kCases) {
    SCOPED_TRACE(test.m_pzName);
    // Set anew in each round, since the cases share one folder. Mode 0755 has bits in common with
    // 077, so that case must fall back to the temporary folder.
    ASSERT_EQ(::chmod(runtime.c_str(), test.m_nRuntimeMode), 0);
    if (test.m_pzRuntime == nullptr) {
      ASSERT_TRUE(UnsetEnv("XDG_RUNTIME_DIR"));
    } else {
      // The empty text selects the relative path "runtime", which must be refused for not starting
      // with a slash, although the mode is 0700.
      ASSERT_TRUE(SetEnv("XDG_RUNTIME_DIR", *test.m_pzRuntime ? runtime : "runtime"));
    }
    // An address that tries to break out of the attribute and the script string.
    const std::string url = "http://127.0.0.1:1/?token=abc&x=\"></script><script>alert('x')</script>";
    ForwardingPage_c page;
    std::string error;
    ASSERT_TRUE(page.Create(url, &error)) << error;
    // A copy, because Remove clears the string behind GetPath and the path is still needed to
    // check that the file is gone.
    const std::string path = page.GetPath();
    const std::string pageFolder = std::filesystem::path(path).parent_path().string();
    // The page's own folder has a random name, so its parent is what can be compared.
    EXPECT_EQ(std::filesystem::path(pageFolder).parent_path().string(), test.m_bInRuntime ? runtime : temporary);
    struct stat info;
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // The mask 07777 takes in the setuid, setgid and sticky bits too, so a stray one would fail
    // the test.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    ASSERT_EQ(::stat(pageFolder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    std::string text = Test_n::ReadFile(path);
    EXPECT_NE(text.find("content=\"0;url=http://127.0.0.1:1/?token=abc&amp;x=&quot;&gt;&lt;/script&gt;"),
              std::string::npos)
        << text;
    // ':' is 0x3a and '/' is 0x2f, while letters and digits stay as they are.
    EXPECT_NE(text.find("location.replace(\"http\\u003a\\u002f\\u002f127"), std::string::npos) << text;
    EXPECT_EQ(text.find("alert('x')"), std::string::npos) << text;
    page.Remove();
    EXPECT_FALSE(Test_n::Exists(path));
    EXPECT_FALSE(Test_n::Exists(pageFolder));
  }
  ASSERT_TRUE(oldRuntime ? SetEnv("XDG_RUNTIME_DIR", *oldRuntime) : UnsetEnv("XDG_RUNTIME_DIR"));
  ASSERT_TRUE(oldTemporary ? SetEnv("TMPDIR", *oldTemporary) : UnsetEnv("TMPDIR"));
}

TEST(Environment, PercentNamesExpandWhenSet) {
  ASSERT_TRUE(SetEnv("ASHKARRA_X", "value"));
  ASSERT_TRUE(UnsetEnv("ASHKARRA_UNSET"));
  struct Case_s {
    const char* pzIn;
    const char* pzOut;
  };
  // A name that is not set stays as written, with its percent signs. In "100% %ASHKARRA_X%" the
  // lone first sign must not use up the one that opens the name.
  const Case_s cases[] = {
    { "%ASHKARRA_X%/a", "value/a" },       { "a%ASHKARRA_UNSET%b", "a%ASHKARRA_UNSET%b" },
    { "100% %ASHKARRA_X%", "100% value" }, { "%%", "%%" },
    { "no percent", "no percent" },        { "trailing %", "trailing %" },
  };
  for (const Case_s& c : cases) {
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
  // Without HOME there is no expected path to build, so the fallback is checked only when it is
  // set.
  if (home) {
    EXPECT_EQ(GetLocalAppDataFolder(), *home + "/.local/share");
  }
  // If the variable was not set at the start, it is already unset here and needs no restoring.
  if (savedData) {
    ASSERT_TRUE(SetEnv("XDG_DATA_HOME", *savedData));
  }
  EXPECT_FALSE(GetExecutablePath().empty());
}
