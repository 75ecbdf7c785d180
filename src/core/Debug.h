// The one log call of the program and its configuration ("dbDebug.patcher").
//
// Any thread may call dbPrint. A process-wide output lock (re-entrant) serialises whole lines:
// the filter, the formatting into fixed buffers, the folding of repeated lines and the routing
// to the debugger output (stderr on Linux), the log file and standard output. The configuration
// is changed under its own lock by dbResetConfig/dbLoadConfig and the dbSet* calls.
//
// A program that shows its log to a person on a terminal (the update manager) installs a
// console (dbSetConsole): the standard-output and debugger-output legs of the routing then go
// to it instead of the streams, and it decides what a person sees.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>
#include <string_view>

#define DB_PRINTF_FORMAT(fmt, args) __attribute__((format(printf, fmt, args)))

// clang-format off
enum : int {
  DBLEVEL_Detail0   = 0,
  DBLEVEL_Detail1   = 1,
  DBLEVEL_Detail2   = 2,
  DBLEVEL_Warning   = 3,
  DBLEVEL_Error     = 4,
  DBLEVEL_Important = 5,
  // Added to a level: a line for the log alone. Routine detail that the original program logs at
  // warning or error level (a planner's counts, a probe for a file that may be missing, a text
  // the front end shows itself): the log file and the filter treat the line by its level as
  // usual; a console shows it only when asked for everything (-verbose).
  DBFLAG_LogOnly    = 0x100,
};
// clang-format on

// Prints one line when the filter lets it through. Before the facility is initialised (or after
// process exit began) the formatted text goes straight to stderr. Returns 0.
int dbPrint(int nLevel, const char* pzCategory, const char* pzFormat, ...) DB_PRINTF_FORMAT(3, 4);
// dbPrint with the arguments as a va_list (for wrappers that forward their own arguments).
int dbPrintV(int nLevel, const char* pzCategory, const char* pzFormat, va_list args) DB_PRINTF_FORMAT(3, 0);
// dbPrint with level 4.
int dbPrintError(const char* pzCategory, const char* pzFormat, ...) DB_PRINTF_FORMAT(2, 3);

// The filter alone: callers test it before building costly text for detail levels.
bool _dbShouldOutput(int nLevel, const char* pzCategory);

void dbResetConfig();
// Tries "<path>.local" first, then <path>; false when neither opens (the values stay).
bool dbLoadConfig(const char* pzPath);
// Applies one line of the configuration file ("DebugLevel=3", "TypeMode=select", "HTTPManager=1",
// ...) with the same rules as dbLoadConfig, without the reset that starts a load.
void dbApplyConfigLine(const char* pzLine);
void dbSetDefaultLevel(const char* pzText);
void dbSetTypeLevel(const char* pzName, int nLevel);
void dbClearTypes();
// Opens the log file in append mode (explicit path); keeps an already open log file. True when a
// log file is open afterwards; on failure "Unable to open log-file '<name>'" goes to stderr. A
// "LogFile=" line of the configuration file opens only a relative name without "." or ".."
// components; any other is refused (with a line saying so) and DEBUG_DefaultLogFile is opened.
bool dbOpenLogFile(const char* pzName);
// The log file that the bug report attaches, in the installation folder.
inline constexpr const char* DEBUG_DefaultLogFile = "Patcher.log";
// Closes the log file (lines go to standard output again); a later dbOpenLogFile opens anew.
void dbCloseLogFile();
// Opens DEBUG_DefaultLogFile (relative to the current folder) unless a log file is open already
// or the configuration sends the lines to the debugger output ("Win32Debug=true": with a log
// file open the file would get nothing). True when a log file is open afterwards.
bool dbOpenDefaultLogFile();
// The ring of the last 100 error lines (level 4), oldest first.
std::string dbGetRecentErrors();

using dbLogCallback_t = void (*)(const char* pzLine);
// Installs the callback that receives finished lines while "UseCallback" is set (nullptr removes
// it). It runs on the logging thread under the output lock: it must not change the
// configuration, and the line it receives is only valid until it returns or logs itself.
void dbSetLogCallback(dbLogCallback_t pCallback);

// The console of a program that owns its terminal. Both calls run on the logging thread under
// the output lock: they must not log or change the configuration, and the texts are only valid
// until they return.
class dbConsole_c {
 public:
  virtual ~dbConsole_c() = default;
  // The standard-output leg: the line's level (without DBFLAG_LogOnly), whether it carried that
  // flag, and its message without prefixes, ending in "\n" (it may hold more lines). The repeat
  // line of a folded run comes with the level and flag of the repeated message.
  virtual void WriteLogLine(int nLevel, bool bLogOnly, std::string_view message) = 0;
  // The debugger-output leg ("Win32Debug=true"): the finished line with its prefixes.
  virtual void WriteDebuggerLine(std::string_view line) = 0;
};
// Installs the console (nullptr: the streams again). The caller keeps the object alive until
// it has removed it; removal waits for a line being written.
void dbSetConsole(dbConsole_c* pConsole);
