/*
 * Turns command-line text into arguments and back, and turns arguments into switches and the text
 * forwarded to the game client. ParseCommandLine ties the parts together: it takes the text from
 * the environment or joins its own arguments, splits that text, and hands the list to
 * ParseArguments. The result is kept in one static object, from which the crash secrets and
 * process values are set. Splitting and quoting have to mirror each other, because forwarded
 * values are unquoted here and quoted again for the next program.
 */
#include "app/shell/CommandLine.h"

#include <array>
#include <string>

#include "core/Debug.h"
#include "crash/CrashHandler.h"
#include "patch/ProcessValues.h"
#include "platform/Environment.h"
#include "platform/Process.h"

namespace {

constexpr const char* kCategory = "Patcher";

// Only these two characters separate arguments; a line break is ordinary text.
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Options that forward themselves and the next argument.
constexpr std::array<std::string_view, 5> kForwarded = { "username", "password", "charslot", "charname",
                                                         "openautomate" };
// The same, and they count as a login key.
constexpr std::array<std::string_view, 2> kLoginForwarded = { "loginkey", "statindex" };

bool Contains(std::string_view name, const auto& names) {
  for (std::string_view candidate : names) {
    if (candidate == name) return true;
  }
  return false;
}

// Overwritten by each ParseCommandLine call. Callers hold references to this one object, so a
// reference from an earlier call shows the later results.
CommandLine_s s_Results;

}  // namespace

std::vector<String> SplitCommandLine(std::string_view text, bool bFirstIsProgram) {
  std::vector<String> arguments;
  size_t i = 0;
  // An empty text gives no arguments at all, but a text that begins with a blank gives an empty
  // program name, so index 0 stays the program.
  if (bFirstIsProgram && !text.empty()) {
    String program;
    if (text[0] == '"') {
      size_t nClose = text.find('"', 1);
      // The name starts at index 1, so its length is nClose - 1: in "ab" with its marks, nClose is
      // 3 and two characters are taken. Without a closing mark the rest of the text is the name.
      program.assign(text.substr(1, nClose == std::string_view::npos ? std::string_view::npos : nClose - 1));
      i = nClose == std::string_view::npos ? text.size() : nClose + 1;
    } else {
      while (i < text.size() && !IsBlank(text[i])) program += text[i++];
    }
    arguments.push_back(std::move(program));
  }
  while (i < text.size()) {
    while (i < text.size() && IsBlank(text[i])) ++i;
    // Blanks at the end of the text must not add an empty argument.
    if (i >= text.size()) break;
    String argument;
    bool bQuoted = false;
    size_t nBackslashes = 0;
    while (i < text.size()) {
      char c = text[i];
      if (IsBlank(c) && !bQuoted) break;
      // Backslashes are copied at once and counted, as their meaning is known only when the next
      // character is seen. If that is a quotation mark, the surplus is cut off again below;
      // otherwise they stay as they are.
      if (c == '\\') {
        argument += c;
        ++nBackslashes;
        ++i;
        continue;
      }
      if (c != '"') {
        argument += c;
        nBackslashes = 0;
        ++i;
        continue;
      }
      // A quotation mark: half of the backslashes before it stay.
      argument.resize(argument.size() - nBackslashes / 2);
      ++i;
      // An odd count escapes the mark. With three backslashes 3 / 2 = 1 is removed, two remain,
      // and the second is overwritten by the mark, leaving one backslash and a mark. At least one
      // always remains, so back() is valid.
      if (nBackslashes % 2 == 1) {
        argument.back() = '"';  // the last backslash becomes the escaped mark
        nBackslashes = 0;
        continue;
      }
      nBackslashes = 0;
      // Has to be tested before the state is toggled, or the first of two marks would close the
      // quoted part.
      if (bQuoted && i < text.size() && text[i] == '"') {
        argument += '"';  // "" inside a quoted part: one literal mark, still quoted
        ++i;
        continue;
      }
      // The mark itself is not stored, so a bare pair of marks still gives an empty argument. A
      // part that is never closed runs to the end of the text.
      bQuoted = !bQuoted;
    }
    arguments.push_back(std::move(argument));
  }
  return arguments;
}

String QuoteArgument(std::string_view argument, bool bAlways) {
  if (!bAlways && !argument.empty() && argument.find_first_of(" \t\"") == std::string_view::npos)
    return String(argument);
  String quoted = "\"";
  size_t nBackslashes = 0;
  // Backslashes are held back until the following character is known. Before a mark n of them
  // become 2n + 1, so one backslash and a mark are written as three backslashes and a mark; before
  // other characters they are written unchanged.
  for (char c : argument) {
    if (c == '\\') {
      ++nBackslashes;
      continue;
    }
    if (c == '"') {
      quoted.append(nBackslashes * 2 + 1, '\\');
    } else {
      quoted.append(nBackslashes, '\\');
    }
    nBackslashes = 0;
    quoted += c;
  }
  // Backslashes before the closing mark are doubled so it stays a closing mark.
  quoted.append(nBackslashes * 2, '\\');
  quoted += '"';
  return quoted;
}

String JoinCommandLine(const std::vector<String>& arguments) {
  String text;
  for (size_t i = 0; i < arguments.size(); ++i) {
    if (i == 0) {
      String program;
      for (char c : arguments[0]) {
        if (c != '"') program += c;
      }
      // An empty name is written as a pair of marks; without them the first real argument would be
      // read as the program.
      bool bQuote = program.empty() || program.find_first_of(" \t") != String::npos;
      text += bQuote ? "\"" + program + "\"" : program;
    } else {
      text += ' ';
      text += QuoteArgument(arguments[i]);
    }
  }
  return text;
}

CommandLine_s ParseArguments(const std::vector<String>& arguments) {
  CommandLine_s result;
  // The program also goes through the loop below. A path such as /opt/x begins like an option,
  // which is why index 0 is kept out of the ignored options.
  if (!arguments.empty()) result.m_PatcherExePath = arguments[0];
  for (size_t i = 0; i < arguments.size(); ++i) {
    const String& argument = arguments[i];
    if (!argument.empty() && (argument[0] == '-' || argument[0] == '/')) {
      std::string_view name = std::string_view(argument).substr(1);
      if (name == "mce") {
        result.m_bMediaCenterMode = true;
      } else if (name == "skippatcherpatcher") {
        result.m_bSkipSelfUpdate = true;
      } else if (name == "dx9") {
        result.m_nDirectXMode = DIRECTXMODE_DX9;
      } else if (name == "dx10") {
        result.m_nDirectXMode = DIRECTXMODE_DX10;
      } else if ((Contains(name, kForwarded) || Contains(name, kLoginForwarded)) && i + 1 < arguments.size()) {
        // Stepping i past the value keeps it from being examined itself: in "-charname -h" the
        // "-h" is a name. A forwarding option in last place has no value and ends among the
        // ignored options.
        const String& value = arguments[++i];
        result.m_ClientArguments += " " + argument + " " + QuoteArgument(value);
        // A stat index counts as a login key for the walk but is not kept as a secret.
        if (name == "password" || name == "loginkey") result.m_Secrets.push_back(value);
        if (Contains(name, kLoginForwarded)) result.m_bLoginKeyGiven = true;
      } else if (i > 0) {
        result.m_IgnoredOptions.push_back(argument);
      }
      continue;
    }
    if (i == 0) continue;
    // The order matters: "KEY 7" gives " -loginkey KEY -statindex 7", while after an explicit
    // login key the first bare argument is already a stat index.
    if (!result.m_bLoginKeyGiven) {
      result.m_ClientArguments += " -loginkey " + QuoteArgument(argument);
      result.m_Secrets.push_back(argument);
      result.m_bLoginKeyGiven = true;
    } else {
      result.m_ClientArguments += " -statindex " + QuoteArgument(argument);
    }
  }
  result.m_bAutoLaunchMode = !result.m_ClientArguments.empty();
  return result;
}

const CommandLine_s& ParseCommandLine(const std::vector<String>& ownArguments) {
  // The text holds the password and the login key: only the programs that need them (the game
  // client, the self-update installer) get the variable.
  Platform_n::MarkVariablePrivate(COMMANDLINE_EnvironmentVariable);
  String text;
  std::optional<std::string> stored = Platform_n::GetEnv(COMMANDLINE_EnvironmentVariable);
  // The length is compared in UTF-16 units, not bytes, and has to be below the limit: 2047 units
  // are used, 2048 are not.
  if (stored.has_value() && Utf8ToUtf16(*stored).size() < COMMANDLINE_MaxEnvironmentChars) {
    text = *stored;
  } else {
    text = JoinCommandLine(ownArguments);
    // A stored text that is too long is left in the environment; only this process falls back to
    // its own arguments.
    if (stored.has_value()) {
      dbPrint(DBLEVEL_Warning, kCategory, "%s is too long; the own command line is used\n",
              COMMANDLINE_EnvironmentVariable);
    } else if (!Platform_n::SetEnv(COMMANDLINE_EnvironmentVariable, text)) {
      dbPrint(DBLEVEL_Warning, kCategory, "Could not set %s\n", COMMANDLINE_EnvironmentVariable);
    }
  }
  // The process's own arguments are joined and split again too, so both sources go through the
  // same rules.
  s_Results = ParseArguments(SplitCommandLine(text, true));
  for (const String& secret : s_Results.m_Secrets) {
    if (!secret.empty()) RegisterCrashSecret(secret);
  }
  // The values are also set when they are false or empty, so a repeated call replaces what the
  // previous one left.
  ProcessValues_n::SetPatcherExePath(s_Results.m_PatcherExePath);
  ProcessValues_n::SetMediaCenterMode(s_Results.m_bMediaCenterMode);
  ProcessValues_n::SetSkipSelfUpdate(s_Results.m_bSkipSelfUpdate);
  ProcessValues_n::SetAutoLaunchMode(s_Results.m_bAutoLaunchMode);
  return s_Results;
}

CommandLine_s& GetCommandLineResults() { return s_Results; }
