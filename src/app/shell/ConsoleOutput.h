// ConsoleOutput_c: the update manager's terminal. It shows the log the way a person reads it and
// keeps the console front end's progress bar at the bottom of a terminal.
//
// Log lines (the log's console, dbSetConsole): by default one line for each warning and error,
// without routine lines (DBFLAG_LogOnly) and cut to its first line (a configuration dump never
// reaches the terminal); with ConsoleVerbosity_e::Verbose every line as logged; with Quiet
// errors only. They go to standard error with "Warning: " or "Error: " before them. The full log
// is the log file's (Patcher.log in the installation).
//
// The bar is one line on standard output drawn in place with a carriage return, only when
// standard output is a terminal. Before any other line is written (on either stream, when that
// stream is the same terminal) the bar is cleared, and it is drawn again below the line.
//
// Owned by the application shell for the whole run, installed as the log's console before
// anything logs and removed before it goes. Any thread: log lines arrive on the logging threads,
// the front end's lines and the bar on the main thread; one lock serialises them. Nothing here
// logs (it runs under the log's output lock).
#pragma once

#include <cstdio>
#include <mutex>
#include <string_view>

#include "core/Debug.h"
#include "core/String.h"

enum class ConsoleVerbosity_e {
  Quiet,    // "-quiet": errors only
  Normal,   // warnings and errors, one line each
  Verbose,  // "-verbose": every line of the log
};

class ConsoleOutput_c final : public dbConsole_c {
 public:
  struct Settings_s {
    std::FILE* m_pOut { stdout };  // status lines, progress, the bar
    std::FILE* m_pErr { stderr };  // log lines and fatal errors
    // -1: asked from the stream; 0 or 1: as given (tests).
    int m_nOutTerminal { -1 };
    int m_nErrTerminal { -1 };
    int m_nColumns { 0 };  // 0: the terminal's width (asked at every bar), 80 when unknown
    ConsoleVerbosity_e m_eVerbosity { ConsoleVerbosity_e::Normal };
  };

  explicit ConsoleOutput_c(const Settings_s& settings);
  ~ConsoleOutput_c() override;
  ConsoleOutput_c(const ConsoleOutput_c&) = delete;
  ConsoleOutput_c& operator=(const ConsoleOutput_c&) = delete;

  // Standard output is a terminal: the bar is drawn in place.
  bool IsTerminal() const { return m_bOutTerminal; }
  // Standard error is a terminal (a person reads the warnings).
  bool IsErrorTerminal() const { return m_bErrTerminal; }
  // The width a bar may take: the terminal's, else 80.
  int Columns() const;
  ConsoleVerbosity_e Verbosity() const { return m_Settings.m_eVerbosity; }

  // One line (without its newline) on standard output or standard error.
  void PrintLine(std::string_view text);
  void PrintErrorLine(std::string_view text);
  // Replaces the bar with line (which fits Columns()); nothing when standard output is no
  // terminal.
  void DrawBar(std::string_view line);
  // Removes the bar for good (until the next DrawBar).
  void ClearBar();

  // Whether a log line of this level (and flag) reaches the terminal.
  bool ShowsLogLine(int nLevel, bool bLogOnly) const;

  // dbConsole_c.
  void WriteLogLine(int nLevel, bool bLogOnly, std::string_view message) override;
  void WriteDebuggerLine(std::string_view line) override;

 private:
  // Writes text (ending in its newline) to the stream; the bar is cleared before and drawn again
  // after when they share the terminal. m_Lock held.
  void WriteLocked(std::FILE* pStream, std::string_view text);
  void EraseBarLocked();
  void ShowBarLocked();

  Settings_s m_Settings;
  bool m_bOutTerminal { false };
  bool m_bErrTerminal { false };

  std::mutex m_Lock;
  // Guarded by m_Lock
  String m_Bar;  // the bar to show; empty: none
  bool m_bBarShown { false };
};
