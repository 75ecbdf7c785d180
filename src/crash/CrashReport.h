// The crash-report process: started by the crash handler of a crashed process (which waits for
// it) as "ashkarra-crashreport <folder> ..." or "AshkarraPatcher -crashreport <folder> ...". It
// works on the files the handler wrote: symbolises the raw call stack with the module list of
// the minidump and completes "CrashLog.txt" with it, asks the user with dialog 150 and, when
// allowed, sends a "PatcherCrash" report through TheBugReport. The program's main shows the
// dialog on the display when there is one (DesktopDialogs.h), else on the terminal; with neither,
// or when the dialog is closed without a button, nothing is sent.
//
// Runs on the main thread of that process.
#pragma once

#include <string>
#include <vector>

#include "platform/Dialog.h"

// Control ids of dialog 150.
// clang-format off
enum : int {
  CRASHDIALOG_Resource  = 150,
  CRASHDIALOG_Send      = 1,
  CRASHDIALOG_DoNotSend = 2,
  CRASHDIALOG_Comment   = 1010,
  CRASHDIALOG_Email     = 1012,
};
// clang-format on

// The arguments after the program name: the folder (the first argument that is not an option)
// and the options "-bugserver host[:port]" and "-bugfrom address", which go into the bug report
// settings; "-crashreport" is ignored. False when the folder is missing or an option is
// malformed.
[[nodiscard]] bool ParseCrashReportArguments(const std::vector<std::string>& arguments, std::string& folder);

// Completes the crash log, asks, sends. Returns the exit code of the process (0).
int RunCrashReport(const std::string& folder);

// Dialog 150 with its rule: "Do Not Send" is disabled while the comment or the e-mail box
// holds text.
Platform_n::Dialog_s MakeCrashDialog();

// The symbol texts of the crash in folder (frame 0 is the crashed instruction), from
// "RawCallstack.txt" and the module list of "MiniDump.dmp".
std::vector<std::string> SymboliseCrashCallstack(const std::string& folder);
