// End-to-end tests of AshkarraPatcher: the real program in temporary installation folders
// against nginx serving a published sample game.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <regex>
#include <set>
#include <thread>

#include "app/PatcherE2ESupport.h"
#include "app/shell/ClientLaunch.h"
#include "core/Tea.h"
#include "platform/File.h"
#include "platform/FileLock.h"
#include "platform/Thread.h"
#include "support/FaultServer.h"

namespace {

using namespace AppTest_n;

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class PatcherTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_pGame = new PublishedGame_c();
    std::string error;
    if (!s_pGame->Start(error)) {
      s_Error = error;
      delete s_pGame;
      s_pGame = nullptr;
    }
  }
  static void TearDownTestSuite() {
    delete s_pGame;
    s_pGame = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(s_pGame, nullptr) << s_Error;
    (void)s_pGame->TakeRequests();
  }
  PublishedGame_c& Game() { return *s_pGame; }

  // The client's recorded command lines (the sample client appends one line per start).
  static std::string ClientLaunches(const std::string& install) {
    return Test_n::ReadFile(install + "/ClientLaunches.txt");
  }

  static PublishedGame_c* s_pGame;
  static std::string s_Error;
};

PublishedGame_c* PatcherTest::s_pGame = nullptr;
std::string PatcherTest::s_Error;

TEST_F(PatcherTest, FreshInstallationIsUpdatedAndSecondRunFetchesOnlyControlFiles) {
  Test_n::TempFolder_c folder;
  std::string install = Game().MakeFreshInstallation(folder);
  RunResult_s first = RunPatcher(install, {});
  ASSERT_EQ(first.m_nExitCode, 0) << first.m_Out << first.m_Err;
  EXPECT_TRUE(Contains(first.m_Out, "\nAshkarra is now up-to-date.\n")) << first.m_Out;
  EXPECT_TRUE(Platform_n::IsRegularFile(install + "/Ashkarra.exe"));
  EXPECT_TRUE(Platform_n::IsRegularFile(install + "/RDB/le.idx"));
  EXPECT_FALSE(Platform_n::PathExists(install + "/Lock2.txt"));           // removed at exit
  EXPECT_FALSE(Platform_n::PathExists(install + "/ClientLaunches.txt"));  // no client without -play
  std::vector<std::string> firstRequests = Game().TakeRequests();
  EXPECT_GT(firstRequests.size(), 10u);

  RunResult_s second = RunPatcher(install, {});
  ASSERT_EQ(second.m_nExitCode, 0) << second.m_Out << second.m_Err;
  std::vector<std::string> requests = Game().TakeRequests();
  // The patch information, the configuration and the loose-file list named by RootHash.
  std::string list = "/patch/client/" + Game().RootHash().substr(0, 2) + "/" + Game().RootHash().substr(2);
  for (const std::string& request : requests) {
    EXPECT_TRUE(request.rfind("/control/live/", 0) == 0 || request == list) << request;
  }
  EXPECT_NE(std::find(requests.begin(), requests.end(), "/control/live/PatchInfoClient.txt"), requests.end());
}

// The usage and the version wherever the option stands, without an installation. As the value
// of a launcher option it is no option: the run starts (and here fails for want of one).
TEST_F(PatcherTest, UsageAndVersionAnywhereOnTheLine) {
  struct Case_s {
    std::vector<std::string> m_Arguments;
    int m_nExitCode;
    const char* m_pzStart;  // of standard output
  } cases[] = {
    { { "--help" }, 0, "usage: AshkarraPatcher" },
    { { "-headless", "-h" }, 0, "usage: AshkarraPatcher" },
    { { "-play", "-help", "LOGIN" }, 0, "usage: AshkarraPatcher" },
    { { "--version" }, 0, "AshkarraPatcher 1." },
    { { "-headless", "-quiet", "--version" }, 0, "AshkarraPatcher 1." },
    { { "-headless", "-charname", "-h" }, 2, "" },
  };
  for (const Case_s& test : cases) {
    SCOPED_TRACE(testing::PrintToString(test.m_Arguments));
    Test_n::TempFolder_c folder;
    RunResult_s run = RunPatcher(folder.Path(), { test.m_Arguments });
    EXPECT_EQ(run.m_nExitCode, test.m_nExitCode) << run.m_Out << run.m_Err;
    EXPECT_EQ(run.m_Out.rfind(test.m_pzStart, 0), 0u) << run.m_Out;
    if (test.m_nExitCode == 0) {
      EXPECT_EQ(run.m_Err, "");
      EXPECT_FALSE(Platform_n::PathExists(folder.Path() + "/Patcher.log"));
    } else {
      EXPECT_FALSE(Contains(run.m_Out, "usage:")) << run.m_Out;
    }
  }
}

// A fresh installation: the phases as lines and the progress of each, through the resource
// download with its bytes and speed: on a terminal one bar redrawn in place, elsewhere plain
// lines. The terminal gets no routine log line; Patcher.log has them all.
TEST_F(PatcherTest, ConsoleShowsProgressAndLeavesTheLogInItsFile) {
  Game().SetSlowResources(true);
  for (bool bTerminal : { true, false }) {
    SCOPED_TRACE(bTerminal ? "terminal" : "no terminal");
    Test_n::TempFolder_c folder;
    std::string install = Game().MakeFreshInstallation(folder);
    RunOptions_s options;
    options.m_Arguments = { "-headless" };
    options.m_bTerminal = bTerminal;
    RunResult_s run = RunPatcher(install, options);
    ASSERT_EQ(run.m_nExitCode, 0) << run.m_Out << run.m_Err;
    std::string shown = run.m_Out + run.m_Err;
    std::string log = InstallationLog(install);
    for (const char* pzRoutine : { "is in a bundle but not required", "LocalConfig.xml:", "No project defined",
                                   "Created directory", "Patcher exe hash", "failed to open index file" }) {
      EXPECT_TRUE(Contains(log, pzRoutine)) << pzRoutine;
      EXPECT_FALSE(Contains(shown, pzRoutine)) << pzRoutine << "\n" << shown;
    }
    // The resource phase: the progress goes up and carries bytes and speed.
    std::vector<std::string> frames = TerminalFrames(run.m_Out);
    auto phase = std::find(frames.begin(), frames.end(), "Patching resource database...");
    ASSERT_NE(phase, frames.end()) << run.m_Out;
    const std::string prefix = bTerminal ? "Patching resource database [" : "Progress ";
    std::vector<int> percents;
    bool bSpeed = false;
    for (auto it = phase + 1; it != frames.end() && *it != "Ashkarra is now up-to-date."; ++it) {
      if (it->rfind(prefix, 0) != 0) continue;
      size_t nPercent = it->find('%');
      ASSERT_NE(nPercent, std::string::npos) << *it;
      percents.push_back(std::stoi(it->substr(nPercent - 3, 3)));
      bSpeed =
          bSpeed || std::regex_search(*it, std::regex("%  [0-9.]+/[0-9.]+ (KB|MB)  (.*  )?[0-9.]+ (bytes|KB|MB)/s"));
    }
    EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end())) << run.m_Out;
    EXPECT_GE(std::set<int>(percents.begin(), percents.end()).size(), 3u) << run.m_Out;
    EXPECT_TRUE(bSpeed) << run.m_Out;
    EXPECT_EQ(Contains(run.m_Out, "\r"), bTerminal);
    if (!bTerminal) {
      // One line per tenth at most.
      std::set<int> tenths;
      for (int nPercent : percents) EXPECT_TRUE(tenths.insert(nPercent / 10).second) << run.m_Out;
      // Standard error holds warnings and errors only, a line each.
      for (const std::string& line : TerminalFrames(run.m_Err)) {
        EXPECT_TRUE(line.rfind("Warning: ", 0) == 0 || line.rfind("Error: ", 0) == 0) << line;
      }
    }
  }
  Game().SetSlowResources(false);
}

// What of the log reaches the terminal (here a headless run without a graphics runtime logs an
// error and a warning): warnings and errors, errors only with -quiet, every line with -verbose.
// The log file has everything in every case.
TEST_F(PatcherTest, VerboseAndQuietChooseWhatTheTerminalShows) {
  Test_n::TempFolder_c folder;
  std::string install = Game().MakeUpdatedInstallation(folder);
  struct Case_s {
    const char* m_pzOption;
    bool m_bWarning;
    bool m_bInformation;
  } cases[] = {
    { nullptr, true, false },
    { "-quiet", false, false },
    { "-verbose", true, true },
  };
  for (const Case_s& test : cases) {
    SCOPED_TRACE(test.m_pzOption ? test.m_pzOption : "default");
    (void)Platform_n::RemoveFile(install + "/Patcher.log");
    RunOptions_s options;
    options.m_Arguments = { "-headless" };
    if (test.m_pzOption != nullptr) options.m_Arguments.push_back(test.m_pzOption);
    options.m_Environment = { { "ASHKARRA_GRAPHICS_RUNTIME", "libNoSuchRuntime.so.9" } };
    RunResult_s run = RunPatcher(install, options);
    EXPECT_EQ(run.m_nExitCode, 0) << run.m_Err;
    EXPECT_TRUE(Contains(run.m_Err, "Error: The graphics runtime libNoSuchRuntime.so.9 cannot be loaded")) << run.m_Err;
    EXPECT_EQ(Contains(run.m_Err, "Warning: The game could not start here"), test.m_bWarning) << run.m_Err;
    EXPECT_EQ(Contains(run.m_Err, "Patcher exe hash"), test.m_bInformation) << run.m_Err;
    std::string log = InstallationLog(install);
    EXPECT_TRUE(Contains(log, "The game could not start here") && Contains(log, "Patcher exe hash")) << log;
  }
}

// An option that neither the update manager nor its launcher knows is ignored (a launcher may
// pass its own); on a terminal one warning line names it.
TEST_F(PatcherTest, UnknownOptionIsNamedOnATerminalAndOtherwiseIgnored) {
  Test_n::TempFolder_c folder;
  std::string install = Game().MakeUpdatedInstallation(folder);
  for (bool bTerminal : { true, false }) {
    SCOPED_TRACE(bTerminal ? "terminal" : "no terminal");
    RunOptions_s options;
    options.m_Arguments = { "-headless", "-frobnicate" };
    options.m_bTerminal = bTerminal;
    RunResult_s run = RunPatcher(install, options);
    EXPECT_EQ(run.m_nExitCode, 0) << run.m_Out << run.m_Err;
    EXPECT_TRUE(Contains(run.m_Out, "Ashkarra is now up-to-date.")) << run.m_Out;
    std::vector<std::string> named;
    for (const std::string& line : TerminalFrames(run.m_Out + run.m_Err)) {
      if (Contains(line, "-frobnicate")) named.push_back(line);
    }
    if (bTerminal) {
      ASSERT_EQ(named.size(), 1u) << run.m_Out;
      EXPECT_EQ(named[0].rfind("Warning: Ignored option -frobnicate", 0), 0u) << named[0];
    } else {
      EXPECT_TRUE(named.empty()) << run.m_Out << run.m_Err;
    }
    EXPECT_TRUE(Contains(InstallationLog(install), "Ignored option -frobnicate"));
  }
}

// "dbDebug.patcher" naming its log file: the file gets the lines, the terminal still only what
// the console shows, and no other log file is written.
TEST_F(PatcherTest, LogFileNamedByTheDebugConfigurationGetsTheLines) {
  Test_n::TempFolder_c folder;
  std::string install = Game().MakeUpdatedInstallation(folder);
  Test_n::WriteFile(install + "/dbDebug.patcher", "LogFile=patcher.log\n");
  RunResult_s run = RunPatcher(install, { { "-headless" } });
  EXPECT_EQ(run.m_nExitCode, 0) << run.m_Err;
  std::string log = Test_n::ReadFile(install + "/patcher.log");
  EXPECT_TRUE(Contains(log, "Patcher exe hash")) << log;
  EXPECT_TRUE(Contains(log, "LocalConfig.xml:")) << log;
  EXPECT_FALSE(Contains(run.m_Out + run.m_Err, "Patcher exe hash")) << run.m_Out << run.m_Err;
  std::vector<Platform_n::FolderEntry_s> logs;
  ASSERT_TRUE(Platform_n::ListFolder(install, "*.log", logs));
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].m_Name, "patcher.log");
}

TEST_F(PatcherTest, WithoutTheWindowModuleTheConsoleTakesOver) {
  // A display is named, but the program has no window module beside it.
  Test_n::TempFolder_c folder;
  std::string program = folder / "bin/AshkarraPatcher";
  ASSERT_TRUE(Platform_n::CreateFolders(folder / "bin"));
  ASSERT_EQ(std::system(("cp " + ShellQuote(PATCHER_PROGRAM) + " " + ShellQuote(program)).c_str()), 0);
  std::string install = Game().MakeUpdatedInstallation(folder);
  RunOptions_s options;
  options.m_Program = program;
  options.m_Environment = { { "DISPLAY", ":99" } };
  RunResult_s run = RunPatcher(install, options);
  EXPECT_EQ(run.m_nExitCode, 0) << run.m_Err;
  EXPECT_TRUE(Contains(run.m_Err, "The window cannot be shown")) << run.m_Err;
  EXPECT_TRUE(Contains(run.m_Out, "Ashkarra is now up-to-date.")) << run.m_Out;
}

TEST_F(PatcherTest, StartupFailuresEndWithTheirMessage) {
  Test_n::TempFolder_c folder;
  // The current folder was deleted after the start.
  std::string gone = folder / "gone";
  int nExit = 0;
  std::string output =
      Test_n::RunCommand("mkdir " + ShellQuote(gone) + " && cd " + ShellQuote(gone) + " && rmdir " + ShellQuote(gone) +
                             " && exec env -u DISPLAY " + ShellQuote(PATCHER_PROGRAM) + " -headless 2>&1",
                         {}, &nExit);
  EXPECT_EQ(nExit, 2) << output;
  EXPECT_TRUE(Contains(output, "Unable to locate client installation folder.")) << output;

  // No "LocalConfig.xml".
  std::string empty = folder / "empty";
  ASSERT_TRUE(Platform_n::CreateFolder(empty));
  RunResult_s missing = RunPatcher(empty, { { "-headless" } });
  EXPECT_EQ(missing.m_nExitCode, 2);
  EXPECT_TRUE(Contains(missing.m_Err, "Could not load LocalConfig.xml")) << missing.m_Err;
  EXPECT_TRUE(Contains(missing.m_Err, "Unable to locate LocalConfig.xml in the client's installation folder."))
      << missing.m_Err;
  EXPECT_FALSE(Platform_n::PathExists(empty + "/Lock2.txt"));

  // The graphics runtime is missing and so is the DirectX installer.
  std::string install = Game().MakeUpdatedInstallation(folder);
  RunOptions_s noRuntime;
  noRuntime.m_Environment = { { "ASHKARRA_GRAPHICS_RUNTIME", "libNoSuchRuntime.so.9" } };
  RunResult_s outdated = RunPatcher(install, noRuntime);
  EXPECT_EQ(outdated.m_nExitCode, 2);
  EXPECT_TRUE(Contains(outdated.m_Err, "DirectX is out of date")) << outdated.m_Err;
  EXPECT_TRUE(Contains(outdated.m_Err, "Could not find the DirectX web installer!")) << outdated.m_Err;
  // With the installer present it is started from the installation folder (and nothing else runs).
  Test_n::WriteFile(install + "/dxwebsetup.exe", "#!/bin/sh\necho started > dxwebsetup.ran\n");
  ASSERT_EQ(std::system(("chmod +x " + ShellQuote(install + "/dxwebsetup.exe")).c_str()), 0);
  outdated = RunPatcher(install, noRuntime);
  EXPECT_EQ(outdated.m_nExitCode, 2);
  EXPECT_FALSE(Contains(outdated.m_Err, "Could not find the DirectX web installer!")) << outdated.m_Err;
  for (int i = 0; i < 50 && !Platform_n::PathExists(install + "/dxwebsetup.ran"); ++i) Platform_n::SleepMs(100);
  EXPECT_TRUE(Platform_n::PathExists(install + "/dxwebsetup.ran"));
  EXPECT_TRUE(Game().TakeRequests().empty());
}

// A console run that will not start the game needs no graphics runtime (servers, containers);
// one that will start it (-play, or launcher arguments) still stops at the check.
TEST_F(PatcherTest, HeadlessRunWithoutGraphicsRuntimeUpdatesButCannotPlay) {
  Test_n::TempFolder_c folder;
  std::string install = Game().MakeUpdatedInstallation(folder);
  Test_n::WriteFile(install + "/dxwebsetup.exe", "#!/bin/sh\necho started > dxwebsetup.ran\n");
  ASSERT_EQ(std::system(("chmod +x " + ShellQuote(install + "/dxwebsetup.exe")).c_str()), 0);
  struct Case_s {
    const char* m_pzName;
    std::vector<std::string> m_Arguments;
    int m_nExitCode;
  } cases[] = {
    { "-headless", { "-headless" }, 0 },
    { "-headless -play", { "-headless", "-play" }, 2 },
    { "-headless with a login key", { "-headless", "-loginkey", "abc" }, 2 },
  };
  for (const Case_s& test : cases) {
    SCOPED_TRACE(test.m_pzName);
    (void)Platform_n::RemoveFile(install + "/dxwebsetup.ran");
    RunOptions_s options;
    options.m_Arguments = test.m_Arguments;
    options.m_Environment = { { "ASHKARRA_GRAPHICS_RUNTIME", "libNoSuchRuntime.so.9" } };
    RunResult_s run = RunPatcher(install, options);
    EXPECT_EQ(run.m_nExitCode, test.m_nExitCode) << run.m_Err;
    if (test.m_nExitCode == 0) {
      EXPECT_TRUE(Contains(run.m_Out, "Ashkarra is now up-to-date.")) << run.m_Out;
      EXPECT_TRUE(Contains(run.m_Err, "The game could not start here")) << run.m_Err;
      Platform_n::SleepMs(300);
      EXPECT_FALSE(Platform_n::PathExists(install + "/dxwebsetup.ran"));
    } else {
      EXPECT_TRUE(Contains(run.m_Err, "DirectX is out of date")) << run.m_Err;
    }
  }
}

// Missing or unusable server addresses end start-up with the key and the file named, before
// any request (never an assertion, a crash dump or a bug report).
TEST_F(PatcherTest, ServerAddressesAreCheckedAtStartup) {
  struct Case_s {
    const char* m_pzName;
    const char* m_pzConfig;
    const char* m_pzMessage;
  } cases[] = {
    { "no addresses", "<Config/>", "The setting \"HttpPatchAddr\" is missing." },
    { "a scheme that is not fetched", "<Config><HttpPatchAddr>ftp://127.0.0.1/patch/</HttpPatchAddr></Config>",
      "The setting \"HttpPatchAddr\" holds \"ftp://127.0.0.1/patch/\", which is not an http:// or https:// address" },
    { "a control address without a host",
      "<Config><HttpPatchAddr>http://127.0.0.1/patch/</HttpPatchAddr><ControlHttpPatchAddr>http:///x</"
      "ControlHttpPatchAddr></Config>",
      "The setting \"ControlHttpPatchAddr\" holds \"http:///x\"" },
  };
  for (const Case_s& test : cases) {
    SCOPED_TRACE(test.m_pzName);
    Test_n::TempFolder_c folder;
    Test_n::WriteFile(folder / "LocalConfig.xml", test.m_pzConfig);
    RunResult_s run = RunPatcher(folder.Path(), { { "-headless" } });
    EXPECT_EQ(run.m_nExitCode, 2) << run.m_Err;
    EXPECT_TRUE(Contains(run.m_Err, test.m_pzMessage)) << run.m_Err;
    EXPECT_TRUE(Contains(run.m_Err, folder / "LocalConfig.xml")) << run.m_Err;
    EXPECT_FALSE(Contains(run.m_Err, "Assertion")) << run.m_Err;
    EXPECT_FALSE(Platform_n::PathExists(folder / "MiniDump.dmp"));
  }
}

// Under a file size limit the first data file is made smaller (a write past the limit fails
// like a full disk instead of ending the process) and the update completes.
TEST_F(PatcherTest, FileSizeLimitGivesASmallerDataFile) {
  Test_n::TempFolder_c folder;
  std::string install = Game().MakeFreshInstallation(folder);
  RunOptions_s options;
  options.m_nFileSizeLimit = 600ull << 20;  // 1 GiB fails, 512 MiB fits
  RunResult_s run = RunPatcher(install, options);
  ASSERT_EQ(run.m_nExitCode, 0) << run.m_Out << run.m_Err;
  EXPECT_TRUE(Contains(run.m_Out, "Ashkarra is now up-to-date.")) << run.m_Out;
  uint64_t nSize = 0;
  ASSERT_TRUE(Platform_n::GetFileSize(install + "/RDB/00.rdbdata", nSize));
  EXPECT_EQ(nSize, 512ull << 20);
}

// While the patch information is answered with errors, the console says what it waits for.
TEST_F(PatcherTest, ConsoleShowsTheRetryItWaitsFor) {
  Test_n::TempFolder_c folder;
  Test_n::FaultServer_c server(
      [](const Test_n::FaultRequest_s&) { return Test_n::FaultResponse_s::Status(503, "busy"); });
  ASSERT_TRUE(server.Start());
  Test_n::WriteFile(folder / "LocalConfig.xml",
                    "<Config><HttpPatchAddr>" + server.BaseURL() + "</HttpPatchAddr></Config>");
  RunOptions_s options;
  options.m_Arguments = { "-headless" };
  options.m_nTimeoutSeconds = 4;  // the first retry waits 1 s, the second 4 s
  RunResult_s run = RunPatcher(folder.Path(), options);
  EXPECT_EQ(run.m_nExitCode, 130) << run.m_Err;
  EXPECT_TRUE(Contains(run.m_Out, "Retrying PatchInfoClient.txt: attempt 2 of 21 in 1 s")) << run.m_Out;
  EXPECT_TRUE(Contains(run.m_Out, "Retrying PatchInfoClient.txt: attempt 3 of 21 in ")) << run.m_Out;
  // The run never reached the resource index: nothing was lost, so nothing reads like it.
  EXPECT_FALSE(Contains(run.m_Err, "resource index")) << run.m_Err;
}

TEST_F(PatcherTest, KoreanRegionWithoutLoginKeyStartsTheRegionalUpdateManagerAndEnds) {
  Test_n::TempFolder_c folder;
  std::string install = Game().MakeUpdatedInstallation(folder);
  std::string config = Test_n::ReadFile(install + "/LocalConfig.xml");
  config.replace(config.find("</Config>"), 9, "  <RegionCode>kr</RegionCode>\n</Config>");
  Test_n::WriteFile(install + "/LocalConfig.xml", config);
  Test_n::WriteFile(install + "/Data/Gui/Default/Patcher.xml",
                    "<Patchers><Patcher filename=\"Western.sh\"/>"
                    "<Region code=\"kr\"><Patcher filename=\"Regional.sh\"/></Region></Patchers>\n");
  Test_n::WriteFile(install + "/Regional.sh", "#!/bin/sh\necho \"$*\" > Regional.ran\n");
  RunOptions_s options;
  options.m_Arguments = { "-dx10" };
  RunResult_s run = RunPatcher(install, options);
  EXPECT_EQ(run.m_nExitCode, 0) << run.m_Err;
  EXPECT_TRUE(Contains(run.m_Err, "The patcher was improperly started in non-western mode, and must exit"))
      << run.m_Err;
  EXPECT_FALSE(Platform_n::PathExists(install + "/Lock2.txt"));
  for (int i = 0; i < 50 && !Platform_n::PathExists(install + "/Regional.ran"); ++i) Platform_n::SleepMs(100);
  EXPECT_EQ(Test_n::ReadFile(install + "/Regional.ran"), "-dx10\n");
  EXPECT_TRUE(Game().TakeRequests().empty());  // the update never began

  // A launcher start with a login key is not guarded.
  options.m_Arguments = { "-loginkey", "K" };
  run = RunPatcher(install, options);
  EXPECT_EQ(run.m_nExitCode, 0) << run.m_Err;
  EXPECT_FALSE(Contains(run.m_Err, "non-western mode")) << run.m_Err;
}

TEST_F(PatcherTest, SecondInstanceInTheSameFolderGivesUpWhileAnotherFolderStarts) {
  Test_n::TempFolder_c folder, otherFolder;
  std::string install = Game().MakeUpdatedInstallation(folder);
  std::string other = Game().MakeUpdatedInstallation(otherFolder);
  // The first instance of this installation (its lock, as a running update manager holds it).
  Platform_n::ExclusiveFileLock_c firstInstance;
  ASSERT_TRUE(firstInstance.TryAcquire(install + "/Lock2.txt"));
  RunResult_s otherRun;
  std::thread otherThread([&] { otherRun = RunPatcher(other, {}); });
  RunResult_s second = RunPatcher(install, {});
  otherThread.join();
  EXPECT_EQ(second.m_nExitCode, 2);
  EXPECT_GE(second.m_fSeconds, 9.0);  // ten tries a second apart
  EXPECT_TRUE(Contains(second.m_Err, "Failed to lock Lock2.txt, try 10")) << second.m_Err;
  EXPECT_TRUE(Contains(second.m_Err, "This install of Ashkarra is already running.")) << second.m_Err;
  EXPECT_TRUE(Platform_n::PathExists(install + "/Lock2.txt"));  // the first instance's file stays
  EXPECT_EQ(otherRun.m_nExitCode, 0) << otherRun.m_Out << otherRun.m_Err;
  EXPECT_TRUE(Contains(otherRun.m_Out, "Ashkarra is now up-to-date.")) << otherRun.m_Out;
}

TEST_F(PatcherTest, CrashMarkerQuestion) {
  // Answered on a terminal: "1" is Yes, "2" is No.
  struct Case_s {
    const char* m_pzName;
    std::string m_Marker;
    bool m_bUnreadableIndex;
    const char* m_pzAnswer;  // nullptr: no terminal (the default button, Yes)
    std::vector<std::string> m_Arguments;
    bool m_bAsked;
    int m_nExitCode;
    bool m_bMarkerKept;
    const char* m_pzLogLine;
  } cases[] = {
    { "marker with a line feed is no marker",
      "Crashed\n",
      false,
      nullptr,
      {},
      false,
      0,
      false,
      "Skipping Attunex.exe -verify" },
    { "unreadable index, no: the program ends",
      "",
      true,
      "2\n",
      {},
      true,
      2,
      false,
      "Could not read rdb index file, quitting patcher." },
    { "marker and unreadable index, no: the marker stays",
      "Asserted",
      true,
      "2\n",
      {},
      true,
      2,
      true,
      "Could not read rdb index file, quitting patcher." },
    { "marker, no, readable index: the update goes on",
      "Broken",
      false,
      "2\n",
      {},
      true,
      0,
      false,
      "Skipping Attunex.exe -verify" },
    { "automatic launch never asks", "Crashed", true, nullptr, { "-loginkey", "K" }, false, 0, true, "Launch Path[ " },
  };
  for (const Case_s& test : cases) {
    SCOPED_TRACE(test.m_pzName);
    Test_n::TempFolder_c folder;
    std::string install = Game().MakeUpdatedInstallation(folder);
    if (!test.m_Marker.empty()) Test_n::WriteFile(install + "/status.bin", test.m_Marker);
    if (test.m_bUnreadableIndex) {
      ASSERT_TRUE(Platform_n::RemoveFile(install + "/RDB/le.idx"));
      (void)Platform_n::RemoveFile(install + "/RDB/le.idx.previous");
    }
    RunOptions_s options;
    options.m_Arguments = test.m_Arguments;
    if (test.m_pzAnswer != nullptr) {
      options.m_bTerminal = true;
      options.m_Input = test.m_pzAnswer;
    }
    RunResult_s run = RunPatcher(install, options);
    std::string all = run.m_Out + run.m_Err;
    EXPECT_EQ(run.m_nExitCode, test.m_nExitCode) << all;
    EXPECT_EQ(Contains(all, "Ashkarra Crash Detected"), test.m_bAsked) << all;
    EXPECT_EQ(Platform_n::PathExists(install + "/status.bin"), test.m_bMarkerKept);
    EXPECT_TRUE(Contains(InstallationLog(install), test.m_pzLogLine)) << InstallationLog(install);
    if (test.m_nExitCode == 2) {
      EXPECT_FALSE(Contains(all, "Starting\n")) << all;
    }
  }
}

// The validation asked for at start-up waits for the patch information and the loose files
// (stopping the engine under a download in flight would refuse the next request).
TEST_F(PatcherTest, CrashQuestionYesRunsTheValidation) {
  Test_n::TempFolder_c folder;
  std::string install = Game().MakeUpdatedInstallation(folder);
  Test_n::WriteFile(install + "/status.bin", std::string("Crashed\0", 8));
  RunResult_s run = RunPatcher(install, {});
  std::string log = InstallationLog(install);
  EXPECT_TRUE(Contains(log, "Starting Attunex.exe -verify")) << log;
  EXPECT_TRUE(Contains(log, "RebuildIndex: starting rebuild")) << log;
  EXPECT_FALSE(Platform_n::PathExists(install + "/status.bin"));
  EXPECT_EQ(run.m_nExitCode, 0) << run.m_Out << run.m_Err;
  EXPECT_TRUE(Contains(run.m_Out, "Ashkarra is now up-to-date.")) << run.m_Out;
}

// The client's command line as the sample client records it ("$*"): the launch key is checked
// and replaced by "KEY", the installation folder by "INSTALL".
TEST_F(PatcherTest, CommandLineReachesTheClient) {
  Test_n::TempFolder_c folder;
  std::string install = Game().MakeUpdatedInstallation(folder);
  std::string clientHash = PublishedGame_c::FileHash(install + "/Ashkarra.exe");
  std::string base = "-noconsole -clienthash " + clientHash + " -key KEY";
  std::string pid = " -processidpath INSTALL/ClientProcessID.txt";
  struct Case_s {
    const char* m_pzName;
    std::vector<std::string> m_Arguments;
    std::string m_Expected;
    const char* m_pzLaunchLog;
  } cases[] = {
    { "no login arguments: -play starts the client", { "-play" }, base, "Ashkarra.exe]" },
    { "forwarding option with its value, automatic launch",
      { "-username", "bob" },
      base + " -username bob" + pid,
      nullptr },
    { "slash option keeps its slash; a value with a blank stays one argument",
      { "/password", "se cret" },
      base + " /password se cret" + pid,
      nullptr },
    { "two bare arguments", { "LK", "7" }, base + " -loginkey LK -statindex 7" + pid, nullptr },
    { "bare argument after a login key option",
      { "-loginkey", "LK", "9" },
      base + " -loginkey LK -statindex 9" + pid,
      nullptr },
    // Not the DirectX 10 client, no " -mce", and a forwarding option without its value is dropped.
    { "options are case-sensitive; a last forwarding option is ignored",
      { "-play", "-DX10", "-MCE", "-username" },
      base,
      "/Ashkarra.exe]" },
    { "dx10 without its client starts the DirectX 9 client with its own hash",
      { "-play", "-dx10" },
      base,
      "AshkarraDX10.exe]" },
    { "mce", { "-play", "-mce" }, "-noconsole -mce -clienthash " + clientHash + " -key KEY", nullptr },
  };
  for (const Case_s& test : cases) {
    SCOPED_TRACE(test.m_pzName);
    (void)Platform_n::RemoveFile(install + "/ClientLaunches.txt");
    (void)Platform_n::RemoveFile(install + "/Patcher.log");
    ASSERT_EQ(std::system(("rm -rf " + ShellQuote(install + "/.xdg")).c_str()), 0);  // fresh preferences
    RunOptions_s options;
    options.m_Arguments = test.m_Arguments;
    RunResult_s run = RunPatcher(install, options);
    ASSERT_EQ(run.m_nExitCode, 0) << run.m_Out << run.m_Err;
    std::string line = LastLine(install + "/ClientLaunches.txt");
    // The launch key: both halves decrypt to the time of the launch.
    size_t nKey = line.find(" -key ");
    ASSERT_NE(nKey, std::string::npos) << line;
    std::string key = line.substr(nKey + 6, 16);
    uint32_t block[2] = { static_cast<uint32_t>(std::stoul(key.substr(0, 8), nullptr, 16)),
                          static_cast<uint32_t>(std::stoul(key.substr(8), nullptr, 16)) };
    TeaDecipher(block, GetBuiltInLaunchTeaKey().data());
    EXPECT_EQ(block[0], block[1]);
    EXPECT_GE(static_cast<int64_t>(block[0]), run.m_nStartTime);
    EXPECT_LE(static_cast<int64_t>(block[0]), run.m_nEndTime);
    line.replace(nKey + 6, 16, "KEY");
    for (size_t nAt; (nAt = line.find(install)) != std::string::npos;) line.replace(nAt, install.size(), "INSTALL");
    EXPECT_EQ(line, test.m_Expected);
    if (test.m_pzLaunchLog != nullptr) {
      EXPECT_TRUE(Contains(InstallationLog(install), test.m_pzLaunchLog)) << InstallationLog(install);
    }
    EXPECT_FALSE(Platform_n::PathExists(install + "/ClientProcessID.txt"));  // read and deleted
  }
}

TEST_F(PatcherTest, SelfUpdatedUpdateManagerSeesTheFirstInstancesLoginArguments) {
  Test_n::TempFolder_c folder;
  std::string install = Game().MakeUpdatedInstallation(folder);
  // An older local version: the published installer must run.
  std::string config = Test_n::ReadFile(install + "/LocalConfig.xml");
  size_t nVersion = config.find("<PatchVersion>1.0.0</PatchVersion>");
  ASSERT_NE(nVersion, std::string::npos) << config;
  config.replace(nVersion, 34, "<PatchVersion>0.9.0</PatchVersion>");
  Test_n::WriteFile(install + "/LocalConfig.xml", config);

  RunOptions_s options;
  options.m_Arguments = { "-headless", "-username", "ann", "LOGIN" };
  // The captured output ends only when the update manager the installer started has ended too.
  RunResult_s run = RunPatcher(install, options);
  EXPECT_EQ(run.m_nExitCode, 0) << run.m_Out << run.m_Err;
  EXPECT_EQ(Test_n::ReadFile(install + "/InstallerRuns.txt"), "installer ran:\n");
  std::string line = LastLine(install + "/ClientLaunches.txt");
  EXPECT_TRUE(Contains(line, " -username ann -loginkey LOGIN -processidpath ")) << line << run.m_Out << run.m_Err;
  // The login reaches the client through the update manager that the installer started.
  EXPECT_TRUE(Contains(LastLine(install + "/ClientEnvironment.txt"), "LOGIN"));
  EXPECT_TRUE(Contains(Test_n::ReadFile(install + "/LocalConfig.xml"), "<PatchVersion>1.0.0</PatchVersion>"));
  std::vector<std::string> requests = Game().TakeRequests();
  EXPECT_NE(std::find(requests.begin(), requests.end(), "/control/live/PatcherSetup.exe"), requests.end());
}

}  // namespace
