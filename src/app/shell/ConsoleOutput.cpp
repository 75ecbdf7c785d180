/*
 * Writes log lines, status lines and a progress bar to two streams that may share one terminal.
 * The public methods build their text first, then take m_Lock and pass it to WriteLocked, which
 * erases the bar, writes and flushes the text, and draws the bar again. m_Bar holds the bar's text
 * and m_bBarShown tells whether it is on the screen now; the two differ while a line is being
 * written.
 */
#include "app/shell/ConsoleOutput.h"

#include "platform/Environment.h"
#include "platform/SystemProbes.h"

namespace {

constexpr int kDefaultColumns = 80;
constexpr const char* kEraseLine = "\r\033[K";
// Marks a message of several lines cut to its first one (the rest is in the log file).
constexpr std::string_view kMoreLines = " [...]";

// Used both by the filter and for the prefix, so a line let through as an error is also labelled
// as one.
bool IsErrorLevel(int nLevel) { return nLevel == DBLEVEL_Error || nLevel > DBLEVEL_Important; }

}  // namespace

ConsoleOutput_c::ConsoleOutput_c(const Settings_s& settings) : m_Settings(settings) {
  auto asked = [](int nGiven, std::FILE* pStream) {
    // The stream's descriptor is asked for only when no answer was given, which lets streams
    // without a descriptor be used. The answer is kept for the object's lifetime.
    return nGiven >= 0 ? nGiven != 0 : Platform_n::IsTerminal(fileno(pStream));
  };
  m_bOutTerminal = asked(m_Settings.m_nOutTerminal, m_Settings.m_pOut);
  m_bErrTerminal = asked(m_Settings.m_nErrTerminal, m_Settings.m_pErr);
}

// Writes to m_pOut if a bar is shown, so that stream must still be open.
ConsoleOutput_c::~ConsoleOutput_c() { ClearBar(); }

int ConsoleOutput_c::Columns() const {
  if (m_Settings.m_nColumns > 0) return m_Settings.m_nColumns;
  // A terminal of unknown width (a pseudo-terminal nobody sized) counts as the usual 80.
  int nColumns = Platform_n::GetTerminalColumns(fileno(m_Settings.m_pOut));
  return nColumns > 0 ? nColumns : kDefaultColumns;
}

bool ConsoleOutput_c::ShowsLogLine(int nLevel, bool bLogOnly) const {
  switch (m_Settings.m_eVerbosity) {
    case ConsoleVerbosity_e::Verbose: return true;
    case ConsoleVerbosity_e::Normal: return !bLogOnly && (nLevel == DBLEVEL_Warning || IsErrorLevel(nLevel));
    case ConsoleVerbosity_e::Quiet: return !bLogOnly && IsErrorLevel(nLevel);
  }
  // Reached only with a value outside the enumeration; such a line is not shown.
  return false;
}

void ConsoleOutput_c::WriteLogLine(int nLevel, bool bLogOnly, std::string_view message) {
  if (!ShowsLogLine(nLevel, bLogOnly)) return;
  while (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  String text = nLevel == DBLEVEL_Warning ? "Warning: " : IsErrorLevel(nLevel) ? "Error: " : "";
  // The trailing newlines are already gone, so a newline found here means a real second line: "low
  // disk\n" stays whole, while "dump follows\n<Config>\n" becomes "dump follows [...]".
  size_t nEnd = message.find('\n');
  if (m_Settings.m_eVerbosity != ConsoleVerbosity_e::Verbose && nEnd != std::string_view::npos) {
    text.append(message.substr(0, nEnd));
    text.append(kMoreLines);
  } else {
    text.append(message);
  }
  text += '\n';
  std::lock_guard<std::mutex> guard(m_Lock);
  WriteLocked(m_Settings.m_pErr, text);
}

// Neither filtered nor completed: the line must bring its own newline, or the carriage return of a
// redrawn bar would write over it.
void ConsoleOutput_c::WriteDebuggerLine(std::string_view line) {
  std::lock_guard<std::mutex> guard(m_Lock);
  WriteLocked(m_Settings.m_pErr, line);
}

void ConsoleOutput_c::PrintLine(std::string_view text) {
  String line(text);
  line += '\n';
  std::lock_guard<std::mutex> guard(m_Lock);
  WriteLocked(m_Settings.m_pOut, line);
}

void ConsoleOutput_c::PrintErrorLine(std::string_view text) {
  String line(text);
  line += '\n';
  std::lock_guard<std::mutex> guard(m_Lock);
  WriteLocked(m_Settings.m_pErr, line);
}

void ConsoleOutput_c::DrawBar(std::string_view line) {
  // m_Bar then stays empty and m_bBarShown false, so no escape sequence gets into redirected
  // output.
  if (!m_bOutTerminal) return;
  std::lock_guard<std::mutex> guard(m_Lock);
  m_Bar.assign(line);
  ShowBarLocked();
}

void ConsoleOutput_c::ClearBar() {
  std::lock_guard<std::mutex> guard(m_Lock);
  EraseBarLocked();
  // Without this the next line written would bring the bar back.
  m_Bar.clear();
}

void ConsoleOutput_c::WriteLocked(std::FILE* pStream, std::string_view text) {
  // A line on the bar's terminal: standard output, or standard error when both are terminals.
  const bool bSharesTerminal = pStream == m_Settings.m_pOut || m_bErrTerminal;
  if (bSharesTerminal) EraseBarLocked();
  std::fwrite(text.data(), 1, text.size(), pStream);
  // The two streams are buffered separately; the text has to be out before the bar follows on the
  // other one.
  std::fflush(pStream);
  if (bSharesTerminal && !m_Bar.empty()) ShowBarLocked();
}

void ConsoleOutput_c::EraseBarLocked() {
  if (!m_bBarShown) return;
  std::fputs(kEraseLine, m_Settings.m_pOut);
  // Flushed at once for the same reason: a late erase could wipe the line written to standard
  // error after it.
  std::fflush(m_Settings.m_pOut);
  m_bBarShown = false;
}

void ConsoleOutput_c::ShowBarLocked() {
  // "\r", the bar, then the rest of the line erased: a shorter bar leaves nothing of the longer.
  std::fputc('\r', m_Settings.m_pOut);
  std::fwrite(m_Bar.data(), 1, m_Bar.size(), m_Settings.m_pOut);
  std::fputs("\033[K", m_Settings.m_pOut);
  std::fflush(m_Settings.m_pOut);
  m_bBarShown = true;
}
