// The crash filter: what happens when the program crashes (SIGSEGV, SIGBUS, SIGILL, SIGFPE,
// SIGABRT, stack overflow included).
//
// On a crash, in signal context and with memory prepared at installation, the handler writes
// into the crash folder: "status.bin" = "Crashed", "CrashLog.txt" (exception, module,
// registers, stack words, then the call stack), "RawCallstack.txt" and "MiniDump.dmp". Then it
// starts the crash-report process (CrashReport.h) with the folder and waits for it: that
// process symbolises the call stack into "CrashLog.txt", asks the user (dialog 150) and sends
// the report. Finally the signal gets its default action and ends the process. A symbolic link
// at the name of a crash file is never followed (that file is then not written); the crash log
// and the dump, which hold memory of the process, are readable by the user alone (0600).
//
// InstallCrashHandler is called first at start-up on the main thread, before other threads
// exist; it may be called again later to change the settings (the bug report settings of that
// moment are passed on to the report process, so call it again after changing them).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

inline constexpr const char* CRASHFILE_Log = "CrashLog.txt";
inline constexpr const char* CRASHFILE_RawCallstack = "RawCallstack.txt";
inline constexpr const char* CRASHFILE_MiniDump = "MiniDump.dmp";

struct CrashHandlerSettings_s {
  // The crash-report program; empty: DefaultCrashReportProgram(). It is started as
  // program, m_ReportArguments..., folder, "-bugserver", host:port, "-bugfrom", address.
  std::string m_ReportProgram;
  std::vector<std::string> m_ReportArguments;
  bool m_bStartReportProcess { true };
  // Where crash files go; empty: the current folder at the time of the crash.
  std::string m_Folder;
};

// Installs the crash filter (and an alternate signal stack for the calling thread). False when
// the signal handlers cannot be installed.
[[nodiscard]] bool InstallCrashHandler(const CrashHandlerSettings_s& settings = CrashHandlerSettings_s());
// Removes it again (the previous handlers return).
void RemoveCrashHandler();
// "ashkarra-crashreport" beside the running program, empty when there is none.
std::string DefaultCrashReportProgram();
// The folder crash files and assertion dumps go to now (the setting or the current folder).
std::string GetCrashFolder();
// The password and login key of the command line: they are wiped from every crash dump (see
// RegisterDumpSecret). The command-line parser registers them as soon as it has them.
void RegisterCrashSecret(std::string_view secret);
// Seconds since 1970 at the start of the process (as recorded during static initialisation).
int64_t GetProcessStartTime();
