// The update manager's command line: splitting and joining command-line text the way Windows
// programs parse it (CommandLineToArgvW), and ParseCommandLine, which turns the arguments into
// the process-wide switches and the login arguments forwarded to the game client.
//
// The first update manager of a chain stores its command line in the environment variable
// "ASHKARRAPATCHERCOMMANDLINE"; every later one (started by its installer after a self-update)
// parses that text instead of its own arguments, so the login data of a launcher survives the
// self-update. The variable is private (Platform_n::MarkVariablePrivate): only the programs that
// ask for the whole environment get it, the game client and the self-update installer.
//
// Forwarded values: the password and the login key are registered as crash secrets (wiped from
// crash dumps). A value that the client would otherwise split or change (blanks, quotation
// marks, an empty value) is written quoted, so the client receives each value as one argument.
//
// ParseCommandLine runs once on the main thread at start-up; the results are read on the main
// thread (the client launch changes DirectXMode).
#pragma once

#include <string_view>
#include <vector>

#include "core/String.h"

inline constexpr const char* COMMANDLINE_EnvironmentVariable = "ASHKARRAPATCHERCOMMANDLINE";
// The longest environment text taken over (UTF-16 units, as the original buffer held).
constexpr size_t COMMANDLINE_MaxEnvironmentChars = 2048;

// Splits like CommandLineToArgvW: blanks and tabs separate arguments outside quotation marks;
// 2n backslashes before a quotation mark give n backslashes and the mark opens or closes a
// quoted part, 2n+1 give n backslashes and a literal mark; other backslashes are literal; a
// doubled quotation mark inside a quoted part gives one literal mark. With bFirstIsProgram the
// first argument follows the program-name rule (up to the next quotation mark when it starts
// with one, else up to the first blank; no escapes).
[[nodiscard]] std::vector<String> SplitCommandLine(std::string_view text, bool bFirstIsProgram);
// The argument as written on a command line: unchanged when SplitCommandLine gives it back as
// is (unless bAlways), else in quotation marks with the needed backslashes.
[[nodiscard]] String QuoteArgument(std::string_view argument, bool bAlways = false);
// Joins arguments (the first under the program-name rule) so that SplitCommandLine(text, true)
// gives them back. A quotation mark cannot be written in a program name and is left out.
[[nodiscard]] String JoinCommandLine(const std::vector<String>& arguments);

// DirectXMode values.
// clang-format off
enum : int {
  DIRECTXMODE_NotGiven = 0,
  DIRECTXMODE_DX9      = 1,
  DIRECTXMODE_DX10     = 2,
};
// clang-format on

struct CommandLine_s {
  String m_PatcherExePath;                      // the first argument
  bool m_bMediaCenterMode { false };            // "mce"
  bool m_bSkipSelfUpdate { false };             // "skippatcherpatcher"
  int m_nDirectXMode { DIRECTXMODE_NotGiven };  // "dx9", "dx10"
  String m_ClientArguments;                     // forwarded items, each beginning with a blank
  bool m_bLoginKeyGiven { false };              // a login key or stat index was forwarded
  bool m_bAutoLaunchMode { false };             // m_ClientArguments is not empty
  std::vector<String> m_Secrets;                // the password and login key values
  std::vector<String> m_IgnoredOptions;         // the options the walk ignored, as written, in order
};

// The walk over the arguments (index 0 is the program): options begin with "-" or "/" and are
// compared exactly; "username", "password", "charslot", "charname", "openautomate" forward
// themselves and the next argument, "loginkey" and "statindex" too and set LoginKeyGiven; other
// options are ignored (and listed: the update manager's own options are among them); a bare
// argument is forwarded after " -loginkey " (the first) or " -statindex " (once a login key was
// given). The value of a forwarding option is never an option. Pure.
[[nodiscard]] CommandLine_s ParseArguments(const std::vector<String>& arguments);

// Start-up step: takes "ASHKARRAPATCHERCOMMANDLINE" when it is set (a longer text than
// COMMANDLINE_MaxEnvironmentChars is not used: the own arguments are), else stores the joined
// own arguments there; parses; keeps the results, sets the process values (automatic launch,
// Media Center mode, no self-update, PatcherExePath) and registers the secrets.
const CommandLine_s& ParseCommandLine(const std::vector<String>& ownArguments);
// The results of ParseCommandLine (empty before). Main thread.
CommandLine_s& GetCommandLineResults();
