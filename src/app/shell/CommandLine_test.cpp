/*
 * Checks the splitting and quoting rules, the walk over the arguments, and how the first command
 * line is handed on through the environment. Most cases are tables of input and expected output
 * for functions without side effects. The last test uses ParseCommandLine, which changes the
 * environment and the shared results, so it removes the variable before and after.
 */
#include "app/shell/CommandLine.h"

#include <gtest/gtest.h>

#include "platform/Environment.h"

namespace {

using Args_t = std::vector<String>;

TEST(CommandLine, SplitFollowsTheWindowsRules) {
  // The texts are C++ literals, so two backslashes in the source are one in the text: the fifth
  // case is an a, two backslashes and a b.
  struct Case_s {
    const char* m_pzText;
    Args_t m_Expected;
  } cases[] = {
    { "a b\tc", { "a", "b", "c" } },
    { "  a   b  ", { "a", "b" } },
    { "\"a b\" c", { "a b", "c" } },
    { "a\"b c\"d", { "ab cd" } },
    { "a\\\\b", { "a\\\\b" } },        // backslashes without a mark stay
    { "a\\\"b", { "a\"b" } },          // \" is a literal mark
    { "a\\\\\"b c\"", { "a\\b c" } },  // \\" is a backslash and an opening mark
    { "a\\\\\\\"b", { "a\\\"b" } },    // \\\" is a backslash and a literal mark
    { "\"a\"\"b\"", { "a\"b" } },      // "" inside a quoted part
    { "\"\"", { "" } },                // an empty quoted argument
    { "\"C:\\Program Files\\\\\" x", { "C:\\Program Files\\", "x" } },
  };
  for (const Case_s& test : cases) {
    SCOPED_TRACE(test.m_pzText);
    // Passing false puts the first argument under the general rules as well, so escapes can be
    // tested from the first character.
    EXPECT_EQ(SplitCommandLine(test.m_pzText, false), test.m_Expected);
  }
}

TEST(CommandLine, ProgramNameRuleHasNoEscapes) {
  // The backslashes in the quoted path are kept, and the next mark ends the name whatever stands
  // before it.
  EXPECT_EQ(SplitCommandLine("\"C:\\My Game\\patcher.exe\" -x", true), (Args_t { "C:\\My Game\\patcher.exe", "-x" }));
  // A name that does not begin with a mark ends at the first blank, so the backslash and the mark
  // inside it are both kept.
  EXPECT_EQ(SplitCommandLine("/opt/a\\\"b -x", true), (Args_t { "/opt/a\\\"b", "-x" }));
  EXPECT_TRUE(SplitCommandLine("", true).empty());
}

TEST(CommandLine, JoinedArgumentsSplitBackUnchanged) {
  // The list covers the separate paths of quoting: an empty value, a lone tab, a mark with and
  // without backslashes before it, and a trailing backslash. "tail\" has no blank and is written
  // bare, while "tail space\" is quoted and needs its last backslash doubled.
  Args_t arguments = {
    "/opt/My Games/AshkarraPatcher", "plain", "with blank", "", "quote\"inside", "tail\\", "tail space\\",
    "back\\\\slash\"mark",           "\t"
  };
  // Comparing whole lists also catches an argument that was dropped, merged or divided.
  EXPECT_EQ(SplitCommandLine(JoinCommandLine(arguments), true), arguments);
  EXPECT_EQ(QuoteArgument("simple"), "simple");
  EXPECT_EQ(QuoteArgument("simple", true), "\"simple\"");
}

TEST(CommandLine, ParseArgumentsTable) {
  // In the case-sensitivity row neither option is recognised, so "-UserName" does not take the "x"
  // after it; "x" is then a bare argument and becomes the login key. In the stat index row the
  // option has already set the login key flag, so the bare "X" is forwarded as a second stat
  // index.
  struct Case_s {
    const char* m_pzName;
    Args_t m_Arguments;
    const char* m_pzClientArguments;
    bool m_bLoginKeyGiven;
  } cases[] = {
    { "no arguments", { "patcher" }, "", false },
    { "forwarding option with its value", { "patcher", "-username", "bob" }, " -username bob", false },
    { "forwarding option as the last argument is ignored", { "patcher", "-username" }, "", false },
    { "slash options are forwarded with their slash",
      { "patcher", "/password", "se cret" },
      " /password \"se cret\"",
      false },
    { "two bare arguments", { "patcher", "KEY", "7" }, " -loginkey KEY -statindex 7", true },
    { "bare argument after a login key option",
      { "patcher", "-loginkey", "K", "9" },
      " -loginkey K -statindex 9",
      true },
    { "stat index option counts as a login key",
      { "patcher", "-statindex", "3", "X" },
      " -statindex 3 -statindex X",
      true },
    { "options are case-sensitive", { "patcher", "-DX10", "-UserName", "x" }, " -loginkey x", true },
    { "unknown options are ignored", { "patcher", "-headless", "-play", "-charslot", "2" }, " -charslot 2", false },
    { "all forwarding names",
      { "patcher", "-charname", "Ann", "-openautomate", "on" },
      " -charname Ann -openautomate on",
      false },
  };
  for (const Case_s& test : cases) {
    SCOPED_TRACE(test.m_pzName);
    CommandLine_s result = ParseArguments(test.m_Arguments);
    EXPECT_EQ(result.m_ClientArguments, test.m_pzClientArguments);
    EXPECT_EQ(result.m_bLoginKeyGiven, test.m_bLoginKeyGiven);
    // Automatic launch follows from forwarded text alone, so it is compared with that text instead
    // of having a column in the table.
    EXPECT_EQ(result.m_bAutoLaunchMode, !result.m_ClientArguments.empty());
    EXPECT_EQ(result.m_PatcherExePath, "patcher");
  }
}

TEST(CommandLine, SwitchesAndSecrets) {
  // "LK" is a bare argument and becomes the login key, so it is listed as a secret after the
  // password, in the order of the walk.
  CommandLine_s result = ParseArguments({ "p", "-mce", "/skippatcherpatcher", "-dx10", "-password", "pw", "LK" });
  EXPECT_TRUE(result.m_bMediaCenterMode);
  EXPECT_TRUE(result.m_bSkipSelfUpdate);
  EXPECT_EQ(result.m_nDirectXMode, DIRECTXMODE_DX10);
  EXPECT_EQ(result.m_Secrets, (Args_t { "pw", "LK" }));
  // When both modes are given the later one wins.
  EXPECT_EQ(ParseArguments({ "p", "-dx10", "-dx9" }).m_nDirectXMode, DIRECTXMODE_DX9);
}

// The options the walk ignores are listed (the update manager picks its own from them): never the
// value of a forwarding option, and a forwarding option without its value among them.
TEST(CommandLine, IgnoredOptionsAreListedWithoutForwardedValues) {
  // "-p" stands in the program's place and is not listed, "-h" is the value of "-charname", "-mce"
  // is recognised and "LK" is the login key. "-username" comes last without a value, which leaves
  // three ignored options.
  CommandLine_s result = ParseArguments({ "-p", "-headless", "-charname", "-h", "/x", "-mce", "LK", "-username" });
  EXPECT_EQ(result.m_IgnoredOptions, (Args_t { "-headless", "/x", "-username" }));
}

TEST(CommandLine, FirstCommandLineSurvivesInTheEnvironment) {
  (void)Platform_n::UnsetEnv(COMMANDLINE_EnvironmentVariable);
  // The variable is unset here, so this call stores its joined arguments. The returned reference
  // is to the shared results and is checked before the next call overwrites them.
  const CommandLine_s& first = ParseCommandLine({ "/opt/ash/AshkarraPatcher", "-loginkey", "K 1" });
  // The value passed through joining, splitting and quoting, and the blank in it did not divide
  // it.
  EXPECT_EQ(first.m_ClientArguments, " -loginkey \"K 1\"");
  ASSERT_TRUE(Platform_n::GetEnv(COMMANDLINE_EnvironmentVariable).has_value());
  // A later update manager started without arguments sees the first one's.
  const CommandLine_s& later = ParseCommandLine({ "/opt/ash/AshkarraPatcher" });
  EXPECT_EQ(later.m_ClientArguments, " -loginkey \"K 1\"");
  // The login argument came from the environment alone, and it still switches on automatic launch.
  EXPECT_TRUE(later.m_bAutoLaunchMode);
  // A text too long for the original buffer is not used.
  ASSERT_TRUE(Platform_n::SetEnv(COMMANDLINE_EnvironmentVariable, "p -loginkey " + String(3000, 'x')));
  // The stored text has 12 + 3000 characters, above the limit of 2048, so the user name from the
  // call's own arguments is used and the stored login key is not.
  EXPECT_EQ(ParseCommandLine({ "p", "-username", "u" }).m_ClientArguments, " -username u");
  (void)Platform_n::UnsetEnv(COMMANDLINE_EnvironmentVariable);
}

}  // namespace
