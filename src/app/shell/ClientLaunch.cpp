#include "app/shell/ClientLaunch.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "app/shell/CommandLine.h"
#include "app/shell/InstanceLock.h"
#include "app/shell/ShellTexts.h"
#include "config/ConfigTree.h"
#include "config/DistributedValue.h"
#include "config/InstallFolder.h"
#include "config/Preferences.h"
#include "core/Debug.h"
#include "core/FileSystem.h"
#include "core/Hash.h"
#include "core/IOFile.h"
#include "core/Tea.h"
#include "patch/PatchThread.h"
#include "patch/ProcessValues.h"
#include "platform/Clock.h"
#include "platform/Environment.h"
#include "platform/File.h"
#include "platform/Process.h"
#include "platform/SystemProbes.h"
#include "platform/Thread.h"

namespace {

constexpr const char* kAuthCategory = "Patcher/Auth";
constexpr const char* kDirectXValue = "RenderSetting_DirectXVersion";
constexpr const char* kFallbackClient = "Ashkarra.exe";
constexpr size_t kMaxTweakerChars = 259;
constexpr uint64_t kMinFileCacheLimit = 104857600;      // 100 MiB
constexpr uint64_t kAssumedPhysicalMemory = 134217728;  // when the size is unknown

// "ASKR-LAUNCH-KEY1" as four words: the client ships the same default.
constexpr TeaKey_t kBuiltInKey = { 0x41534B52, 0x2D4C4155, 0x4E43482D, 0x4B455931 };

// Returns 0 to 15, or -1 for any other character, so callers only need to test the sign.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A file name from the configuration names a program inside the installation: no absolute
// path, no ".." component, so a damaged or hostile configuration cannot start other programs.
bool IsInstallationRelativeName(std::string_view name) {
  if (name.empty() || name[0] == '/' || name[0] == '\\') return false;
  String normalised = NormalisedPath(name);
  size_t nStart = 0;
  // Walks the components between slashes. For "a/.." the first pass compares "a", the second
  // starts at 2 and finds "..", which refuses the name. A name such as "..x" passes, because the
  // whole component has to match.
  while (nStart <= normalised.size()) {
    size_t nEnd = normalised.find('/', nStart);
    if (nEnd == String::npos) nEnd = normalised.size();
    if (normalised.compare(nStart, nEnd - nStart, "..") == 0) return false;
    nStart = nEnd + 1;
  }
  return true;
}

// " -clienthash <md5>" when this run's loose-file list names the file.
String ClientHashParameter(const String& fileName) {
  // Each way out without a hash returns an empty string, so the caller can append the result
  // without testing it. The text starts with a space for the same reason.
  PatchThread_c* pThread = PatchThread_c::GetInstance();
  if (pThread == nullptr) return {};
  const FileNode_s* pNode = pThread->GetFileTree().FindFileNode(fileName);
  if (pNode == nullptr || pNode->IsDirectory() || !pNode->IsInNewList() || pNode->m_WantedHash.IsNull()) return {};
  return " -clienthash " + HashToHex(pNode->m_WantedHash);
}

// Reads the decimal process id the client wrote; 0 while the file cannot be read.
int ReadClientProcessId(const String& path) {
  IOFile file;
  if (!Platform_n::IsRegularFile(path) || !file.Open(IOFILEFLAG_Read | IOFILEFLAG_ExplicitPath, path)) return 0;
  // The buffer is zeroed and the read stops one byte short, so strtol always finds a terminator.
  char buffer[32] = {};
  (void)file.Read(buffer, sizeof(buffer) - 1);
  file.Close();
  long nPid = std::strtol(buffer, nullptr, 10);
  // Three outcomes matter to WaitForClient: 0 means try again, a positive number is the process
  // id, and -1 means the file was read but holds no usable id. Empty content or plain text makes
  // strtol return 0 and so ends as -1.
  return nPid > 0 && nPid < INT32_MAX ? static_cast<int>(nPid) : -1;
}

// Waits for "ClientProcessID.txt", then for the process it names.
void WaitForClient(const String& pidPath, int nChildPid, uint32_t nWaitMs) {
  // Taken from the monotonic clock, so a change of the system time neither shortens nor stretches
  // the wait.
  uint64_t nDeadline = Platform_n::MonotonicMs() + nWaitMs;
  int nClientPid = 0;
  for (;;) {
    nClientPid = ReadClientProcessId(pidPath);
    // The read comes before the deadline test, so even a wait of 0 ms looks at the file once. An
    // id of -1 also ends the loop.
    if (nClientPid != 0 || Platform_n::MonotonicMs() >= nDeadline) break;
    Platform_n::SleepMs(CLIENTLAUNCH_ProcessIdPollMs);
  }
  if (nClientPid == 0) {
    dbPrint(DBLEVEL_Warning, kAuthCategory, "The client wrote no %s within %u s; not waiting for it\n",
            CLIENTLAUNCH_ProcessIdFile, nWaitMs / 1000);
    return;
  }
  (void)Platform_n::RemoveFile(pidPath);
  if (nClientPid < 0) {
    dbPrint(DBLEVEL_Warning, kAuthCategory, "%s holds no process id\n", CLIENTLAUNCH_ProcessIdFile);
    return;
  }
  // Watches the process named in the file, which need not be the child that was spawned: a runner
  // may have started the client as another process.
  Platform_n::ProcessWatch_c watch;
  if (watch.Open(nClientPid)) {
    dbPrint(DBLEVEL_Important, kAuthCategory, "Waiting for the client (process %d) to end\n", nClientPid);
    (void)watch.WaitForExit(UINT32_MAX);
  }
  int nExitCode = 0;
  (void)Platform_n::WaitForChild(nChildPid, 0, &nExitCode);  // reaps the client when it was our child
}

}  // namespace

const TeaKey_t& GetBuiltInLaunchTeaKey() { return kBuiltInKey; }

void MakeProgramExecutable(const String& path) {
  // Also returns when the permission was set; only a failure on an existing regular file reaches
  // the log.
  if (!Platform_n::IsRegularFile(path) || Platform_n::MakeExecutable(path)) return;
  dbPrint(DBLEVEL_Warning, "Main", "Could not make %s executable: %s\n", path.c_str(),
          Platform_n::ErrorText(Platform_n::LastError()).c_str());
}

bool ParseLaunchTeaKey(std::string_view text, TeaKey_t& key) {
  if (text.size() != 32) return false;
  // Digits are collected in a local key, so a bad digit halfway leaves the caller's key as it was.
  // GetLaunchTeaKey depends on this for its fallback.
  TeaKey_t parsed {};
  for (size_t i = 0; i < 32; ++i) {
    int nDigit = HexDigit(text[i]);
    if (nDigit < 0) return false;
    // Eight digits fill one word, the first ending up highest: "00112233" becomes 0x00112233 in
    // word 0, and digit 8 starts word 1.
    parsed[i / 8] = (parsed[i / 8] << 4) | static_cast<uint32_t>(nDigit);
  }
  key = parsed;
  return true;
}

TeaKey_t GetLaunchTeaKey() {
  // Starts from the built-in key, which survives both an unset value (no log line) and a malformed
  // one (with a warning).
  TeaKey_t key = kBuiltInKey;
  String configured = cfg::GetString(CLIENTLAUNCH_ConfigKey, "");
  if (!configured.empty() && !ParseLaunchTeaKey(configured, key)) {
    dbPrint(DBLEVEL_Warning, kAuthCategory, "%s is not 32 hexadecimal digits; the built-in key is used\n",
            CLIENTLAUNCH_ConfigKey);
  }
  return key;
}

String MakeLaunchKey(uint32_t nTime, const TeaKey_t& key) {
  uint32_t block[2] = { nTime, nTime };
  TeaEncipher(block, key.data());
  // The zero padding fixes the length at 16 digits, so the halves can be split after the eighth.
  return StringPrintf("%08x%08x", block[0], block[1]);
}

std::vector<std::string> FindClientRunner(const String& path, bool& bNeeded) {
  bNeeded = false;
  Platform_n::File_c file;
  char aMagic[2] = {};
  if (!file.Open(path, Platform_n::FILEOPEN_Read) || file.Read(aMagic, 2) != 2 || aMagic[0] != 'M' || aMagic[1] != 'Z')
    return {};
  bNeeded = true;
  String configured = cfg::GetString(CLIENTLAUNCH_RunnerKey, "");
  if (!configured.empty()) {
    std::vector<std::string> runner = SplitCommandLine(configured, false);
    if (!runner.empty()) return runner;
  }
  String wine = Platform_n::FindProgramOnPath("wine");
  if (!wine.empty()) return { wine };
  dbPrint(DBLEVEL_Error, kAuthCategory,
          "%s is a Windows program: install wine, or name the program that runs it as \"%s\" in LocalConfig.xml\n",
          path.c_str(), CLIENTLAUNCH_RunnerKey);
  return {};
}

bool StartClientProcess(String parameters, const String& path, uint32_t nProcessIdWaitMs) {
  // The key is made anew for each start, from the current time cut to 32 bits.
  parameters += " -key " + MakeLaunchKey(static_cast<uint32_t>(Platform_n::UnixTime()), GetLaunchTeaKey());
  // Appended as it stands, so the forwarded arguments have to bring their own leading space.
  parameters += GetCommandLineResults().m_ClientArguments;
  bool bAutoLaunch = ProcessValues_n::IsAutoLaunchMode();
  String pidPath = JoinPath(GetInstallFolder(), CLIENTLAUNCH_ProcessIdFile);
  if (bAutoLaunch) {
    // A file left by an earlier run would otherwise be read at once and taken for the new client's
    // id.
    if (Platform_n::PathExists(pidPath)) (void)Platform_n::RemoveFile(pidPath);
    // Quoted so that a folder name with spaces remains one argument when the line is split below.
    parameters += " -processidpath " + QuoteArgument(pidPath, true);
  }

  MakeProgramExecutable(path);
  Platform_n::SpawnRequest_s request;
  request.m_Program = path;
  request.m_Arguments = SplitCommandLine(parameters, false);
  bool bRunnerNeeded = false;
  std::vector<std::string> runner = FindClientRunner(path, bRunnerNeeded);
  if (bRunnerNeeded && runner.empty()) return false;
  if (!runner.empty()) {
    // The runner, its own arguments, the client, then the client's arguments.
    request.m_Program = runner.front();
    // With the runner { R, --prefix } and the client C started with -noconsole, the program
    // becomes R and its arguments --prefix, C, -noconsole.
    runner.erase(runner.begin());
    runner.push_back(path);
    request.m_Arguments.insert(request.m_Arguments.begin(), runner.begin(), runner.end());
  }
  request.m_WorkingFolder = GetInstallFolder();
  request.m_eEnvironment = Platform_n::SPAWNENVIRONMENT_Complete;  // the client takes the login from it
  int nPid = 0;
  std::string error;
  if (!Platform_n::SpawnProcess(request, &nPid, &error)) {
    dbPrint(DBLEVEL_Warning, kAuthCategory, "Could not start %s: %s\n", path.c_str(), error.c_str());
    return false;
  }
  // The outcome of the wait does not change the result: true says that the program was started,
  // not that its id was seen or that it ended well.
  if (bAutoLaunch) WaitForClient(pidPath, nPid, nProcessIdWaitMs);
  return true;
}

void LaunchClient() {
  CommandLine_s& commandLine = GetCommandLineResults();
  String parameters = "-noconsole";
  if (ProcessValues_n::IsMediaCenterMode()) parameters += " -mce";

  LoadPreferences();
  if (commandLine.m_nDirectXMode != DIRECTXMODE_NotGiven) {
    DistributedValue_c::SetValue(kDirectXValue,
                                 Variant(static_cast<int32_t>(commandLine.m_nDirectXMode == DIRECTXMODE_DX10 ? 1 : 0)));
    (void)SavePreferences();
  } else {
    commandLine.m_nDirectXMode =
        DistributedValue_c::GetValue(kDirectXValue).ToInt32() == 1 ? DIRECTXMODE_DX10 : DIRECTXMODE_DX9;
  }

  ReleaseInstanceLock();
  Platform_n::SleepMs(50);

  String fileName = commandLine.m_nDirectXMode == DIRECTXMODE_DX10
                        ? cfg::GetString("ClientFileNameDX10", "AshkarraDX10.exe")
                        : cfg::GetString("ClientFileName", "Ashkarra.exe");
  auto start = [&](const String& name) {
    if (!IsInstallationRelativeName(name)) {
      dbPrint(DBLEVEL_Error, kAuthCategory, "The client file name \"%s\" leaves the installation folder\n",
              name.c_str());
      return false;
    }
    String path = JoinPath(GetInstallFolder(), NormalisedPath(name));
    dbPrint(DBLEVEL_Important, kAuthCategory, "Launch Path[ %s]\n", path.c_str());
    return StartClientProcess(parameters + ClientHashParameter(name), path);
  };
  bool bStarted = start(fileName);
  if (!bStarted && commandLine.m_nDirectXMode == DIRECTXMODE_DX10) bStarted = start(kFallbackClient);
  if (!bStarted) {
    (void)ShowShellMessageBox(PatcherTextOr(PATCHERTEXT_UpdateManagerTitle, "Ashkarra Update Manager"),
                              GetPatcherText(PATCHERTEXT_ConfigMissing), Platform_n::MESSAGEBOX_Ok,
                              Platform_n::DIALOGICON_Error);
  }
  ProcessValues_n::SetMediaCenterMode(false);
}

void MaybeStartSystemTweaker() {
  if (!Platform_n::IsRunningUnderWow64()) return;
  // GetSystemFileCacheSize has no counterpart here: the file cache never has a hard limit.
  uint64_t nMemory = Platform_n::GetPhysicalMemoryBytes();
  if (nMemory == 0) nMemory = kAssumedPhysicalMemory;
  // For the assumed 134217728 bytes a twentieth is 6710886, so the minimum of 104857600 is used.
  // With 16 GiB the result is 858993459.
  uint64_t nLimit = std::max(nMemory / 20, kMinFileCacheLimit);
  (void)StartSystemTweaker(StringPrintf("--maxfilecachesize=%d ", static_cast<int32_t>(nLimit)));
}

bool StartSystemTweaker(const String& arguments) {
  String fileName = cfg::GetString("SystemTweakerFileName", "AshkarraSystemTweaker.exe");
  String folder = Platform_n::GetCurrentFolder();
  Platform_n::SpawnRequest_s request;
  request.m_Program = JoinPath(folder, NormalisedPath(fileName));
  request.m_Arguments = SplitCommandLine(arguments, false);
  request.m_WorkingFolder = folder;
  int nPid = 0;
  int nError = 0;
  if (fileName.size() > kMaxTweakerChars || arguments.size() > kMaxTweakerChars) {
    nError = ENAMETOOLONG;
  } else if (!IsInstallationRelativeName(fileName)) {
    // Like the client: a program of the installation, never one elsewhere made executable and run.
    dbPrint(DBLEVEL_Error, "Main", "The system tweaker file name \"%s\" leaves the installation folder\n",
            fileName.c_str());
    nError = EPERM;
  } else {
    MakeProgramExecutable(request.m_Program);
    if (!Platform_n::SpawnProcess(request, &nPid)) nError = Platform_n::LastError();
  }
  if (nError == 0) return true;
  dbPrint(DBLEVEL_Error, "Main", "Error running SystemTweaker (%d). Arguments: %s\n", nError, arguments.c_str());
  return false;
}
