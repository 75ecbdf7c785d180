/*
 * Turns a fatal signal into crash files and a report, using memory and arguments prepared
 * beforehand. InstallCrashHandler prepares the workspace, the system description and the report
 * command, and then registers HandleCrash. On a crash HandleCrash settles the folder, writes the
 * status marker, captures the frames and modules, and writes the log, the raw addresses and the
 * dump from them. It then runs the report process and adds bare addresses if the log has not
 * grown. The steps share the static buffers s_Text and s_Path, so each must be done with them
 * before the next one starts.
 */
#include "crash/CrashHandler.h"

#include <atomic>
#include <cstring>
#include <memory>

#include "core/StatusFile.h"
#include "crash/AssertHandler.h"
#include "crash/CallStack.h"
#include "crash/ExceptionName.h"
#include "crash/HTTPSubmit.h"
#include "crash/MiniDump.h"
#include "crash/SafeText.h"
#include "platform/Clock.h"
#include "platform/CrashSignals.h"
#include "platform/Environment.h"
#include "platform/File.h"

namespace {

const int64_t s_nProcessStartTime = Platform_n::UnixTime();

// The report command, built outside signal context. A new one replaces the old by one atomic
// store; old ones are never freed because a crash on another thread may be reading them.
struct PreparedCommand_s {
  bool m_bStart { false };
  std::string m_Program;
  std::vector<std::string> m_Storage;  // argument texts; the folder slot is filled at crash time
  // Index in m_Storage of the empty text that RunReportProcess replaces by s_Folder. It is 1 plus
  // the number of report arguments, so 1 without any.
  size_t m_nFolderSlot { 0 };
  std::string m_Folder;  // explicit folder, empty: the current folder
};
std::atomic<PreparedCommand_s*> s_pCommand { nullptr };

// Variables never passed to the report process: the forwarded login arguments travel in it.
const char* const kHiddenVariables[] = { "ASHKARRAPATCHERCOMMANDLINE", nullptr };

// ---- memory of the handler (only the crashing thread touches it) ------------------------
constexpr size_t kPathSize = 4096;
char s_Folder[kPathSize];
// The extra 64 bytes hold the slash, the file name and the ending zero after a folder of full
// length.
char s_Path[kPathSize + 64];
char s_Text[16384];
uint64_t s_Frames[vxCallstack_n::kMaxFrames];
char* s_Arguments[64];
char* s_Environment[2048];
Platform_n::SystemDescription_s s_System;
MiniDumpWorkspace_s* s_pWorkspace = nullptr;

// s_Folder + "/" + name into s_Path.
const char* FolderPath(const char* pzName) {
  // The result points into s_Path and lasts only until the next call, so each caller passes it
  // straight on to the function that opens the file.
  SafeText_c path(s_Path, sizeof(s_Path));
  path.Append(s_Folder);
  if (path.Length() > 0 && s_Folder[path.Length() - 1] != '/') path.Append("/");
  path.Append(pzName);
  return s_Path;
}

void AppendPointer(SafeText_c& text, uint64_t nValue) {
  text.Append("0x");
  text.AppendHex(nValue, 16, true);
}

void AppendRegister(SafeText_c& text, const char* pzName, uint64_t nValue) {
  text.Append(pzName).Append(":");
  text.AppendHex(nValue, 16, true);
  text.Append("\r\n");
}

void AppendSegments(SafeText_c& text, const char* pzA, uint16_t a, const char* pzB, uint16_t b, const char* pzC,
                    uint16_t c) {
  text.Append(pzA).Append(":").AppendHex(a, 4, true).Append("  ");
  text.Append(pzB).Append(":").AppendHex(b, 4, true).Append("  ");
  text.Append(pzC).Append(":").AppendHex(c, 4, true).Append("\r\n");
}

// AppendUnsymbolisedCallstack compares this with the size of the file to see whether the log has
// been added to since.
size_t s_nCrashLogSize = 0;  // bytes the handler wrote into the crash log

bool WriteText(int nFd, const SafeText_c& text) {
  return text.Length() == 0 || Platform_n::RawWrite(nFd, text.CStr(), text.Length());
}

void WriteLogText(int nFd, const SafeText_c& text) {
  if (WriteText(nFd, text)) s_nCrashLogSize += text.Length();
}

// Items 1 to 6 of the crash log (the call stack lines are added by the report process).
void WriteCrashLog(const Platform_n::CrashSignal_s& crash, const MiniDumpWorkspace_s& workspace) {
  s_nCrashLogSize = 0;
  // Registers and stack words are memory of the process: the log is the user's alone.
  int nFd = Platform_n::RawCreateFile(FolderPath(CRASHFILE_Log), Platform_n::RawFileAccess_e::Private);
  if (nFd < 0) return;
  const Platform_n::MachineContext_s& c = crash.m_Context;
  SafeText_c text(s_Text, sizeof(s_Text));

  const char* pzName = ExceptionName(crash.m_nExceptionCode);
  if (pzName == nullptr) pzName = Platform_n::SignalDescription(crash.m_nSignal);
  const MiniDumpModule_s* pModule = workspace.FindModule(c.m_nRip);
  text.Append(pzName).Append(" (0x").AppendHex(crash.m_nExceptionCode, 8, true).Append(") in ");
  if (pModule != nullptr) text.Append(workspace.ModulePath(*pModule));
  else text.Append("<Unknown>");
  text.Append("\r\n");
  WriteLogText(nFd, text);

  text.Clear();
  bool bAccess = crash.m_nExceptionCode == Platform_n::CRASHCODE_AccessViolation;
  bool bInPage = crash.m_nExceptionCode == Platform_n::CRASHCODE_InPageError;
  // The kind and the address are parameters 0 and 1; an in-page error must also bring parameter 2,
  // because its status is printed below. With fewer parameters the text stays empty and nothing is
  // written for this section.
  if ((bAccess && crash.m_nParameterCount >= 2) || (bInPage && crash.m_nParameterCount >= 3)) {
    uint64_t nKind = crash.m_nParameters[0];
    uint64_t nAddress = crash.m_nParameters[1];
    const char* pzWhat = bAccess ? "Access violation" : "In page error";
    if (nKind == 0) {
      text.Append(pzWhat).Append(" reading from memory location ");
      AppendPointer(text, nAddress);
      text.Append(".");
    } else if (nKind == 1) {
      uint8_t nProbe;
      // A one-byte read tells two write faults apart: if the address can be read, the page exists
      // and only writing was refused. For a null pointer the read fails and the plain wording
      // below is used.
      if (bAccess && Platform_n::ReadMemorySafely(nAddress, &nProbe, 1)) {
        text.Append("Access violation writing to write-protected memory location ");
        AppendPointer(text, nAddress);
        text.Append(".\r\nThis could be a random memory overwrite happening.");
      } else {
        text.Append(pzWhat).Append(" writing to memory location ");
        AppendPointer(text, nAddress);
        text.Append(".");
      }
    } else if (nKind == 8) {
      text.Append("Data execution prevention violation at memory location ");
      AppendPointer(text, nAddress);
      text.Append(".");
    }
    if (bInPage && text.Length() > 0) text.Append(" NTSTATUS=0x").AppendHex(crash.m_nParameters[2], 8, true);
    if (text.Length() > 0) text.Append("\r\n");
  }
  WriteLogText(nFd, text);

  text.Clear();
  text.Append("\r\n\r\nRegisters\r\n");
  AppendRegister(text, "RAX", c.m_nRax);
  AppendRegister(text, "RBX", c.m_nRbx);
  AppendRegister(text, "RCX", c.m_nRcx);
  AppendRegister(text, "RDX", c.m_nRdx);
  AppendRegister(text, "RSI", c.m_nRsi);
  AppendRegister(text, "RDI", c.m_nRdi);
  AppendRegister(text, "R8", c.m_nR8);
  AppendRegister(text, "R9", c.m_nR9);
  AppendRegister(text, "R10", c.m_nR10);
  AppendRegister(text, "R11", c.m_nR11);
  AppendRegister(text, "R12", c.m_nR12);
  AppendRegister(text, "R13", c.m_nR13);
  AppendRegister(text, "R14", c.m_nR14);
  AppendRegister(text, "R15", c.m_nR15);
  AppendRegister(text, "RSP", c.m_nRsp);
  AppendRegister(text, "RBP", c.m_nRbp);
  AppendRegister(text, "RIP", c.m_nRip);
  text.Append("\r\n");
  AppendSegments(text, "CS", c.m_nCs, "DS", c.m_nDs, "ES", c.m_nEs);
  AppendSegments(text, "FS", c.m_nFs, "GS", c.m_nGs, "SS", c.m_nSs);
  text.Append("\r\nFlags:   ").AppendHex(c.m_nEflags, 8, true);
  text.Append("\r\nFPU Ctrl:").AppendHex(c.m_nFpuControl, 8, true).Append("\r\n");
  WriteLogText(nFd, text);

  text.Clear();
  // 30 words of 8 bytes, 240 bytes from the stack pointer upwards. They are read in one piece: the
  // log shows all of them or, if the read fails, none.
  uint64_t words[30];
  if (!Platform_n::ReadMemorySafely(c.m_nRsp, words, sizeof(words))) {
    text.Append("\r\n\r\nStack memory not accessible.");
  } else {
    text.Append("\r\n\r\nStack from address ");
    AppendPointer(text, c.m_nRsp);
    for (int i = 0; i < 30; ++i) {
      if (i % 10 == 0) text.Append("\r\n");
      text.AppendHex(words[i], 16, false).Append(" ");
    }
  }
  // This heading must be the last thing written here, since the frame lines are appended to the
  // end of the file.
  text.Append("\r\n\r\n\r\nCallstack\r\n");
  WriteLogText(nFd, text);
  Platform_n::RawClose(nFd);
}

void WriteRawCallstack(const uint64_t* pFrames, int nFrames) {
  int nFd = Platform_n::RawCreateFile(FolderPath(CRASHFILE_RawCallstack));
  if (nFd < 0) return;
  SafeText_c text(s_Text, sizeof(s_Text));
  for (int i = 0; i < nFrames; ++i) {
    text.AppendHex(pFrames[i], 16, true).Append("\r\n");
    // Leaves room for at least one more line before flushing. A line is 18 characters, so even 256
    // frames take 4608 and go out in the single write after the loop.
    if (text.Length() > sizeof(s_Text) - 64) {
      (void)WriteText(nFd, text);
      text.Clear();
    }
  }
  (void)WriteText(nFd, text);
  Platform_n::RawClose(nFd);
}

// When the report process did not complete the log (it could not start, failed or crashed),
// the log gets the bare addresses.
void AppendUnsymbolisedCallstack(const uint64_t* pFrames, int nFrames) {
  if (s_nCrashLogSize == 0 || s_nCrashLogSize >= sizeof(s_Text)) return;
  // Asks for one byte more than was logged. After 1500 logged bytes, a result of 1500 means the
  // log is unchanged, while 1501 means frame lines were added and the bare addresses would only
  // repeat them.
  if (Platform_n::RawReadFile(FolderPath(CRASHFILE_Log), s_Text, s_nCrashLogSize + 1) !=
      static_cast<long>(s_nCrashLogSize)) {
    return;
  }
  int nFd = Platform_n::RawAppendFile(FolderPath(CRASHFILE_Log));
  if (nFd < 0) return;
  SafeText_c text(s_Text, sizeof(s_Text));
  for (int i = 0; i < nFrames; ++i) {
    text.Append("[0x").AppendHex(pFrames[i], 16, true).Append("] Symbol not found.\r\n");
    if (text.Length() > sizeof(s_Text) - 128) {
      (void)WriteText(nFd, text);
      text.Clear();
    }
  }
  (void)WriteText(nFd, text);
  Platform_n::RawClose(nFd);
}

// Starts the report process and waits for it.
void RunReportProcess(const PreparedCommand_s& command) {
  if (!command.m_bStart || command.m_Program.empty()) return;
  size_t nArguments = command.m_Storage.size();
  // One of the 64 entries is for the ending null pointer, so at most 63 arguments fit; with more,
  // no process is started.
  if (nArguments + 1 > sizeof(s_Arguments) / sizeof(s_Arguments[0])) return;
  for (size_t i = 0; i < nArguments; ++i) {
    // Points at the prepared texts instead of copying them, which the handler may do because a
    // published command is neither changed nor freed.
    s_Arguments[i] = i == command.m_nFolderSlot ? s_Folder : const_cast<char*>(command.m_Storage[i].c_str());
  }
  s_Arguments[nArguments] = nullptr;
  Platform_n::FilterEnvironment(s_Environment, sizeof(s_Environment) / sizeof(s_Environment[0]), kHiddenVariables);
  int nPid = Platform_n::StartProcessFromSignal(command.m_Program.c_str(), s_Arguments, s_Environment);
  // The exit status is ignored; AppendUnsymbolisedCallstack judges success by the growth of the
  // log instead.
  if (nPid >= 0) (void)Platform_n::WaitForProcessFromSignal(nPid);
}

// The crash filter: runs on the alternate stack of the crashed thread, after the platform layer
// made it the only thread handling a crash. Signal-safe work only.
void HandleCrash(const Platform_n::CrashSignal_s& crash) {
  // Loaded once, so the folder and the arguments come from the same command even if another thread
  // stores a new one meanwhile.
  const PreparedCommand_s* pCommand = s_pCommand.load();
  if (pCommand != nullptr && !pCommand->m_Folder.empty()) {
    SafeText_c folder(s_Folder, sizeof(s_Folder));
    folder.Append(pCommand->m_Folder);
  } else if (!Platform_n::GetCurrentFolderSafely(s_Folder, sizeof(s_Folder))) {
    s_Folder[0] = '.';
    s_Folder[1] = '\0';
  }

  // The marker first: whatever fails later, the next start knows.
  int nStatus = Platform_n::RawCreateFile(FolderPath(STATUSFILE_Name));
  if (nStatus >= 0) {
    (void)Platform_n::RawWrite(nStatus, "Crashed", sizeof("Crashed"));  // with its zero byte
    Platform_n::RawClose(nStatus);
  }

  // Frames and modules come before the files, because the log looks up the crashed module in the
  // workspace, and the raw call stack and the bare addresses use the same frames.
  int nFrames = vxCallstack_n::CaptureCallStackFromSignal(s_Frames, vxCallstack_n::kMaxFrames, crash.m_Context);
  MiniDumpWorkspace_s& workspace = *s_pWorkspace;
  (void)CollectModules(workspace);
  WriteCrashLog(crash, workspace);
  WriteRawCallstack(s_Frames, nFrames);

  MiniDumpRequest_s request;
  request.m_pContext = &crash.m_Context;
  request.m_nThreadId = crash.m_nThreadId;
  request.m_nProcessId = crash.m_nProcessId;
  request.m_nDumpTime = Platform_n::UnixTimeSafely();
  request.m_nProcessStartTime = s_nProcessStartTime;
  request.m_pSystem = &s_System;
  request.m_bHasException = true;
  // The dump carries the signal number, not the exception code of the log: a null write has 11
  // here and 0xC0000005 there.
  request.m_nExceptionCode = static_cast<uint32_t>(crash.m_nSignal);
  request.m_nExceptionFlags = static_cast<uint32_t>(crash.m_nCode);
  // A fault address of 0 counts as unknown and is replaced by the address of the crashed
  // instruction.
  request.m_nExceptionAddress = crash.m_nFaultAddress != 0 ? crash.m_nFaultAddress : crash.m_Context.m_nRip;
  (void)WriteMiniDump(FolderPath(CRASHFILE_MiniDump), request, workspace);

  SafeText_c line(s_Text, sizeof(s_Text));
  const char* pzName = ExceptionName(crash.m_nExceptionCode);
  line.Append("Crash: ").Append(pzName != nullptr ? pzName : Platform_n::SignalDescription(crash.m_nSignal));
  line.Append("; crash files written to ").Append(s_Folder).Append("\n");
  (void)WriteText(2, line);

  if (pCommand != nullptr) RunReportProcess(*pCommand);
  AppendUnsymbolisedCallstack(s_Frames, nFrames);
}

// Runs outside signal context and may allocate. The order of the pushes is the argument order of
// the report program, and ownership passes to the caller as a plain pointer.
PreparedCommand_s* PrepareCommand(const CrashHandlerSettings_s& settings) {
  auto pCommand = std::make_unique<PreparedCommand_s>();
  pCommand->m_Folder = settings.m_Folder;
  pCommand->m_Program = settings.m_ReportProgram.empty() ? DefaultCrashReportProgram() : settings.m_ReportProgram;
  pCommand->m_bStart = settings.m_bStartReportProcess && !pCommand->m_Program.empty();
  BugReportSettings_s bug = GetBugReportSettings();
  pCommand->m_Storage.push_back(pCommand->m_Program);
  for (const std::string& argument : settings.m_ReportArguments) pCommand->m_Storage.push_back(argument);
  pCommand->m_nFolderSlot = pCommand->m_Storage.size();
  pCommand->m_Storage.emplace_back();
  pCommand->m_Storage.push_back("-bugserver");
  pCommand->m_Storage.push_back(bug.m_Host + ":" + std::to_string(bug.m_nPort));
  pCommand->m_Storage.push_back("-bugfrom");
  pCommand->m_Storage.push_back(bug.m_From);
  return pCommand.release();
}

}  // namespace

bool InstallCrashHandler(const CrashHandlerSettings_s& settings) {
  InstallDialogLogging();
  // Allocated once and kept, because HandleCrash relies on it; it must exist before the signals
  // are installed below.
  if (s_pWorkspace == nullptr) s_pWorkspace = new MiniDumpWorkspace_s();
  Platform_n::DescribeSystem(s_System);
  // Load and warm up the unwinder and its tables now, not in the handler.
  uint64_t frames[4];
  (void)vxCallstack_n::CaptureCallStack(frames, 4);
  s_pCommand.store(PrepareCommand(settings));  // the previous command is left alone (see above)
  return Platform_n::InstallCrashSignals(HandleCrash);
}

// The prepared command stays stored, so GetCrashFolder goes on returning its folder after the
// removal.
void RemoveCrashHandler() { Platform_n::RestorePreviousCrashSignals(); }

std::string DefaultCrashReportProgram() {
  std::string executable = Platform_n::GetExecutablePath();
  size_t nSlash = executable.rfind('/');
  if (nSlash == std::string::npos) return std::string();
  // For "/opt/game/client" the last slash is at 9, and the first 10 characters, "/opt/game/", are
  // kept.
  std::string program = executable.substr(0, nSlash + 1) + "ashkarra-crashreport";
  return Platform_n::IsRegularFile(program) ? program : std::string();
}

// Makes the same choice as HandleCrash, but with allocating strings, so it is meant for normal
// code and not for the handler.
std::string GetCrashFolder() {
  const PreparedCommand_s* pCommand = s_pCommand.load();
  if (pCommand != nullptr && !pCommand->m_Folder.empty()) return pCommand->m_Folder;
  std::string folder = Platform_n::GetCurrentFolder();
  return folder.empty() ? std::string(".") : folder;
}

int64_t GetProcessStartTime() { return s_nProcessStartTime; }

void RegisterCrashSecret(std::string_view secret) { RegisterDumpSecret(secret); }
