#include "app/shell/Shell.h"

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <memory>

#include "app/shell/ApplicationClock.h"
#include "app/shell/ClientLaunch.h"
#include "app/shell/CommandLine.h"
#include "app/shell/ConsoleOutput.h"
#include "app/shell/EventTimer.h"
#include "app/shell/InstanceLock.h"
#include "app/shell/MainLoop.h"
#include "app/shell/PatcherFrontEnd.h"
#include "app/shell/ShellTexts.h"
#include "app/shell/StartupChecks.h"
#include "config/ConfigTree.h"
#include "config/DistributedValue.h"
#include "config/InstallFolder.h"
#include "config/Preferences.h"
#include "core/Debug.h"
#include "core/FileSystem.h"
#include "crash/AssertHandler.h"
#include "crash/CrashHandler.h"
#include "gui/window/DesktopDialogs.h"
#include "http/HTTPManager.h"
#include "patch/PatchEngine.h"
#include "patch/PatchInfo.h"
#include "patch/PatchStatus.h"
#include "patch/PatchThread.h"
#include "patch/ProcessValues.h"
#include "platform/CloseSignals.h"
#include "platform/Dialog.h"
#include "platform/Environment.h"
#include "platform/File.h"
#include "platform/MessageQueue.h"
#include "platform/Process.h"
#include "platform/Thread.h"
#include "rdb/store/LocalRDBSource.h"
#include "rdb/store/ResourceManager.h"
#include "text/TextDatabase.h"

namespace {

constexpr const char* kCategory = "Main";
constexpr int32_t kStartupMaxRetries = 20;

std::atomic<uint64_t> s_nMainThreadId { 0 };

// Where a failed start-up joins the shutdown.
enum class ShutdownFrom_e {
  FrontEnd,      // step 4: release the user interface
  PatchEngine,   // step 5: stop the patch engine
  TextDatabase,  // step 6: release the texts and search folders
};

class Shell_c {
 public:
  Shell_c(const std::vector<String>& arguments, const FrontEndOptions_s& options, ConsoleOutput_c& console)
      : m_Arguments(arguments), m_Options(options), m_Console(console) {}
  int Run();

 private:
  // Start-up; true when the main loop is to run. On false m_eShutdownFrom tells where to join.
  bool StartUp();
  void RunMainLoop();
  void ShutDownAfterLoop();
  void ShutDownFrom(ShutdownFrom_e eFrom);
  bool Fail(ShutdownFrom_e eFrom) {
    m_eShutdownFrom = eFrom;
    m_bStartupFailed = true;
    return false;
  }
  void InstallCrashHandling();
  void ConfigureLog();
  // The "DirectX is out of date" path of start-up; false (start-up ends).
  [[nodiscard]] bool FailForGraphics();

  std::vector<String> m_Arguments;
  FrontEndOptions_s m_Options;
  ConsoleOutput_c& m_Console;
  std::unique_ptr<PatcherFrontEnd_c> m_pFrontEnd;
  // The front end's status object, attached while the front end exists; the patch thread
  // reports through it (declared first, so it outlives the thread).
  PatchStatusPort_c m_StatusPort;
  std::unique_ptr<PatchThread_c> m_pPatchThread;
  ShutdownFrom_e m_eShutdownFrom { ShutdownFrom_e::TextDatabase };
  bool m_bStartupFailed { false };
};

bool Shell_c::FailForGraphics() {
  ReportOutdatedDirectX();
  m_bStartupFailed = true;
  m_eShutdownFrom = ShutdownFrom_e::TextDatabase;
  return false;
}

void Shell_c::InstallCrashHandling() {
  CrashHandlerSettings_s settings;
  // Without the separate report program the update manager reports its own crashes.
  if (DefaultCrashReportProgram().empty()) {
    settings.m_ReportProgram = Platform_n::GetExecutablePath();
    settings.m_ReportArguments = { "-crashreport" };
  }
  if (!InstallCrashHandler(settings)) dbPrint(DBLEVEL_Error, kCategory, "Could not install the crash handler\n");
  ClientAssert_n::InstallAssertHandler();
  // A dialog that nobody could answer (no window, no terminal) took its default: the person who
  // reads the console learns what it said (the assertion handler's sink only logs it).
  Platform_n::SetDialogLogSink([](const char* pzLine) { dbPrint(DBLEVEL_Warning, "Dialog", "%s", pzLine); });
}

// The log of the installation, as soon as the installation folder is the current folder: its
// logging configuration "dbDebug.patcher" (start-up step 15 of the original, done this early
// so the lines of the steps between reach the log file too), and the log file it names, else
// Patcher.log beside it, which the bug report attaches. The terminal gets only what the
// console shows (ConsoleOutput_c).
void Shell_c::ConfigureLog() {
  dbResetConfig();
  (void)dbLoadConfig("dbDebug.patcher");
  (void)dbOpenDefaultLogFile();
  // A launcher may pass options of its own: they are ignored, and a person at a terminal learns
  // which ones were.
  for (const String& option : m_Options.m_UnknownOptions) {
    dbPrint(DBLEVEL_Warning | (m_Console.IsErrorTerminal() ? 0 : DBFLAG_LogOnly), kCategory,
            "Ignored option %s (not an option of the update manager; see --help)\n", option.c_str());
  }
}

bool Shell_c::StartUp() {
  // 1. The wait cursor: there is no cursor before the interface exists.
  // 2. The crash filter.
  InstallCrashHandling();
  // A file size limit makes writes fail like a full disk (data files are then made smaller).
  Platform_n::IgnoreFileSizeSignal();
  if (!Platform_n::InstallCloseSignals()) dbPrint(DBLEVEL_Warning, kCategory, "Could not install the close signals\n");
  // 3. Downloads are retried up to 20 times.
  HTTPManager_c::Instance().SetMaxRetries(kStartupMaxRetries);
  // 4. COM has no counterpart; the C random generator is seeded.
  std::srand(static_cast<unsigned>(std::time(nullptr)));
  // 5. The main thread; the timer service belongs to it from now on.
  s_nMainThreadId.store(Platform_n::GetCurrentThreadId());
  (void)TimerService_c::Instance().GetOwnerThreadId();
  // 6. The installation folder.
  if (!FindInstallFolder()) {
    (void)ShowShellMessageBox("Ashkarra Update Manager", STARTUP_InstallFolderText, Platform_n::MESSAGEBOX_Ok,
                              Platform_n::DIALOGICON_Error);
    return Fail(ShutdownFrom_e::TextDatabase);
  }
  ConfigureLog();
  String installFolder = GetInstallFolder();
  String configPath = JoinPath(installFolder, PATCHFILE_LocalConfig);
  // 7. The configuration file as it is, into the log.
  DumpConfigToLog(configPath);
  // 8. The configuration.
  if (!cfg::LoadConfig(configPath.c_str())) {
    dbPrint(DBLEVEL_Error, "Patcher", "Could not load LocalConfig.xml\n");
    (void)ShowShellMessageBox(PatcherTextOr(PATCHERTEXT_UpdateManagerTitle, "Ashkarra Update Manager"),
                              GetPatcherText(PATCHERTEXT_ConfigMissing), Platform_n::MESSAGEBOX_Ok,
                              Platform_n::DIALOGICON_Error);
    return Fail(ShutdownFrom_e::TextDatabase);
  }
  // 9. The texts (failures only leave the English defaults).
  (void)InitTextDatabase(String());
  // The servers the run needs: a missing or unusable address ends start-up with what is wrong
  // and where, before anything is asked of them.
  if (String problem = CheckServerAddresses(*cfg::GetSnapshot()); !problem.empty()) {
    dbPrint(DBLEVEL_Error, "Patcher", "%s: %s\n", configPath.c_str(), problem.c_str());
    (void)ShowShellMessageBox(
        PatcherTextOr(PATCHERTEXT_UpdateManagerTitle, "Ashkarra Update Manager"),
        problem + "\n\nThe update manager reads it from " + configPath + "; the game's publisher provides that file.",
        Platform_n::MESSAGEBOX_Ok, Platform_n::DIALOGICON_Error);
    return Fail(ShutdownFrom_e::TextDatabase);
  }
  // 10. The preferences.
  LoadPreferences();
  // 11. The language.
  String language = DistributedValue_c::GetValueText("Language", "en");
  if (language.empty()) language = "en";
  ProcessValues_n::SetLanguageCode(language);
  (void)SetTextLanguage(language);
  // 12. The graphics runtime (the command line is not read before this check). A console run
  // that will not start the game (-headless without -play or launcher arguments: a server or a
  // container) does not need it: there a failed check is a warning.
  const bool bGraphicsReady = CheckDirectX();
  const bool bGameMayStart = !m_Options.m_bHeadless || m_Options.m_bPlay;
  if (!bGraphicsReady && bGameMayStart) return FailForGraphics();
  // 13. The command line.
  (void)ParseCommandLine(m_Arguments);
  if (!bGraphicsReady) {
    if (ProcessValues_n::IsAutoLaunchMode()) return FailForGraphics();  // launcher arguments start the game
    dbPrint(DBLEVEL_Warning, kCategory, "The game could not start here (no graphics runtime); the update goes on\n");
  }
  // 14. One update manager per installation.
  if (!AcquireInstanceLock()) {
    (void)ShowShellMessageBox(PatcherTextOr(PATCHERTEXT_UpdateManagerTitle, "Ashkarra Update Manager"),
                              GetPatcherText(PATCHERTEXT_AlreadyRunning), Platform_n::MESSAGEBOX_Ok,
                              Platform_n::DIALOGICON_Error);
    return Fail(ShutdownFrom_e::TextDatabase);
  }
  // 15. The logging configuration of the installation: read with the installation folder.
  // 16. The MD5 of our own executable.
  ProcessValues_n::SetPatcherExeHash(ComputeFileHash(Platform_n::GetExecutablePath()));
  dbPrint(DBLEVEL_Important, kCategory, "Patcher exe hash is %s\n", ProcessValues_n::GetPatcherExeHash().c_str());
  // 17. The patch engine. The patch thread object exists from here on (not yet running), so the
  // crash question can ask it for a validation.
  m_pPatchThread = std::make_unique<PatchThread_c>(PatchEngine_c::Process(), m_StatusPort);
  if (!PatchEngine_c::Process().Start()) return Fail(ShutdownFrom_e::TextDatabase);
  // 18. The crash marker question (never in automatic launch mode).
  if (!ProcessValues_n::IsAutoLaunchMode() && !CheckCrashState()) return Fail(ShutdownFrom_e::PatchEngine);
  // 19. The resource download log.
  EnableDownloadLog(cfg::GetBool("EnableDownloadLog"));
  // 20. While the update manager runs, the local data takes no part in resource loads.
  if (LocalRDBSource_c* pLocal = GetLocalSource()) pLocal->ClearFlags(RDBSOURCEFLAG_Readable);
  // 21. The regional guard (returns, or ends the process).
  CheckRegion();
  // 22. The user interface.
  m_pFrontEnd = CreateFrontEnd(m_Options, m_Console);
  if (!m_pFrontEnd || !m_pFrontEnd->Initialise()) {
    (void)ShowShellMessageBox(KeyTextOr("initFailTitle", "Initialization Error"),
                              KeyTextOr("initFailBody", "Failed to initialize GUI"), Platform_n::MESSAGEBOX_Ok,
                              Platform_n::DIALOGICON_Warning);
    return Fail(ShutdownFrom_e::FrontEnd);
  }
  // The front end's status object (the script object of the window and the browser, the
  // console's own) takes the run's reports from here on.
  m_StatusPort.Attach(ASPatcherStatus_c::GetInstance());
  // 23. "Starting".
  if (ASPatcherStatus_c* pStatus = m_StatusPort.Get()) pStatus->SetStatusText(PATCHERTEXT_Starting);
  // 24. The local patch version.
  m_pPatchThread->SetLocalPatchVersion(TrimWhiteSpace(cfg::GetString("PatchVersion", "")));
  // 25. The patch thread.
  if (!m_pPatchThread->Start()) {
    dbPrint(DBLEVEL_Error, kCategory, "Could not start the patch thread\n");
    return Fail(ShutdownFrom_e::FrontEnd);
  }
  // 26. The arrow cursor: nothing to do.
  // 27. The system tweaker (WOW64 only).
  MaybeStartSystemTweaker();
  return true;
}

void Shell_c::RunMainLoop() {
  uint64_t nPasses = ::RunMainLoop(*m_pFrontEnd, Platform_n::GetMainMessageQueue(), TimerService_c::Instance(),
                                   ApplicationClock_c::Instance());
  dbPrint(DBLEVEL_Detail1, kCategory, "The main loop ended after %llu passes\n",
          static_cast<unsigned long long>(nPasses));
}

// Steps 1 to 3 of the shutdown (only after the main loop ran).
void Shell_c::ShutDownAfterLoop() {
  if (LocalRDBSource_c* pLocal = GetLocalSource()) {
    // 1. The patch thread before the download manager, both before the index is saved, so no
    // handler runs against a saved or destroyed object.
    pLocal->SetFlags(RDBSOURCEFLAG_StopRequested);
    m_pPatchThread->Stop();
    HTTPManager_c::Instance().Shutdown();
    // An installation whose run never reached the resource index has none to save.
    if (!pLocal->SaveIndices(true) && pLocal->GetResourceCount() > 0) {
      dbPrint(DBLEVEL_Warning, kCategory, "The resource index could not be saved\n");
    }
    pLocal->ClearIndex();
    (void)SavePreferences();
    // 2. The client, when the run is done and the player asked for it.
    if (!ProcessValues_n::IsHoldClientLaunch() && m_pPatchThread->GetState() == PATCHSTATE_Done) LaunchClient();
  }
  // 3. The Media Center shell comes back when neither the client nor our update started.
  if (ProcessValues_n::IsMediaCenterMode()) {
    String shell = NormalisedPath(Platform_n::ExpandEnvironmentStrings("%SystemRoot%\\ehome\\ehshell.exe"));
    if (shell.size() <= 520 && Platform_n::IsRegularFile(shell)) {
      Platform_n::SpawnRequest_s request;
      request.m_Program = shell;
      int nPid = 0;
      if (!Platform_n::SpawnProcess(request, &nPid))
        dbPrint(DBLEVEL_Warning, kCategory, "Could not start %s\n", shell.c_str());
    }
  }
}

void Shell_c::ShutDownFrom(ShutdownFrom_e eFrom) {
  if (eFrom == ShutdownFrom_e::FrontEnd) {
    // 4. The user interface (the status object goes with it).
    m_StatusPort.Attach(nullptr);
    m_pFrontEnd.reset();
  }
  if (eFrom == ShutdownFrom_e::FrontEnd || eFrom == ShutdownFrom_e::PatchEngine) {
    // 5. The patch engine, its restart request cleared; the patch thread object goes after it.
    if (m_pPatchThread) {
      m_pPatchThread->Stop();
      m_pPatchThread->ClearRestartRequest();
    }
    PatchEngine_c::Process().Stop();
  }
  m_pPatchThread.reset();
  // 6. The texts. 7. The search folders.
  ShutdownTextDatabase();
  ClearSearchFolders();
  // 8. The symbol handler of the crash filter needs no clean-up. The lock file goes last.
  ReleaseInstanceLock();
}

int Shell_c::Run() {
  bool bLoopRan = false;
  if (StartUp()) {
    RunMainLoop();
    bLoopRan = true;
    ShutDownAfterLoop();
  }
  ShutdownFrom_e eFrom = bLoopRan ? ShutdownFrom_e::FrontEnd : m_eShutdownFrom;
  int nExitCode = SHELLEXIT_Success;
  if (m_bStartupFailed) {
    nExitCode = SHELLEXIT_StartupFailed;
  } else if (m_pFrontEnd) {
    nExitCode = m_pFrontEnd->GetExitCode();
  }
  ShutDownFrom(eFrom);
  Platform_n::RestoreCloseSignals();
  // 9. The window front end always ends with 0.
  return m_Options.UseConsole() ? nExitCode : SHELLEXIT_Success;
}

}  // namespace

int RunUpdateManager(const std::vector<String>& arguments) {
  // The log's defaults. Until the installation's log file is open, the lines reach only the
  // terminal, as much of them as the console shows.
  dbResetConfig();
  ConsoleOutput_c::Settings_s consoleSettings;
  consoleSettings.m_eVerbosity = ParseOwnOptions(arguments).m_eVerbosity;
  ConsoleOutput_c console(consoleSettings);
  dbSetConsole(&console);
  // The display and the window module are probed with the console in place (their failures are
  // shown on it).
  FrontEndOptions_s options = ReadFrontEndOptions(arguments);
  // Questions go where the player looks: onto the desktop for a window run (the start-up messages
  // come before the window exists) and for a run started without a terminal; a console run keeps
  // them on its terminal, and "-headless" never opens a display.
  const bool bWindow = !options.m_bBrowser && !options.UseConsole();
  const bool bOnTerminal = Platform_n::IsTerminal(0) && Platform_n::IsTerminal(2);
  if (!options.m_bHeadless && (bWindow || !bOnTerminal)) UseDesktopDialogs();
  int nExitCode = Shell_c(arguments, options, console).Run();
  dbSetConsole(nullptr);
  return nExitCode;
}

uint64_t GetMainThreadId() { return s_nMainThreadId.load(); }
