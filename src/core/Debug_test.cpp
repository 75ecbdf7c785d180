/*
 * Drives the log facility through its public calls and compares the exact text that reaches
 * captured standard output and stderr, the log file, the callback or an installed console. The
 * facility's state belongs to the whole process, so a fixture puts the start-up configuration back
 * before and after each of its tests, and table-driven tests do so again between cases that would
 * affect each other. Configuration is mostly applied line by line, as a file would supply it, then
 * a probe line is printed under capture. Because equal consecutive lines are folded, probes vary
 * their text or level, or a reset comes between them. One object built before ordinary static
 * initialisation covers the path for lines logged too early.
 */
#include "core/Debug.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/Assert.h"
#include "platform/Environment.h"
#include "support/TestSupport.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

struct Output_s {
  std::string m_Stdout;
  std::string m_Stderr;
};

// Runs fn with stdout and stderr captured. fn must not hold assertions that return early.
template <typename F>
Output_s Capture(F&& fn) {
  // GoogleTest allows one capturer per stream at a time, so captures cannot nest: fn must not call
  // RestoreDefaults or PrintCaptured, which capture for themselves. The flush after fn pushes text
  // still held in stdio buffers into the captures before they are read.
  CaptureStdout();
  CaptureStderr();
  fn();
  fflush(nullptr);
  Output_s output;
  output.m_Stderr = GetCapturedStderr();
  output.m_Stdout = GetCapturedStdout();
  return output;
}

// Lines take effect in list order on top of the current settings; nothing is reset first. For a
// repeated key the later line therefore wins, which lets a test set a known value and then the one
// under test.
void ApplyLines(const std::vector<const char*>& lines) {
  for (const char* pzLine : lines) dbApplyConfigLine(pzLine);
}

// The facility is process-wide: every test starts from and leaves the start-up configuration
// (reset values, no categories, standard style, no log file, no callback) and no pending run of
// repeated lines.
void RestoreDefaults() {
  // The callback and the log file go first, so the closing sentinel line below cannot reach a
  // recorder or a file that belongs to a finished test.
  dbSetLogCallback(nullptr);
  dbCloseLogFile();
  (void)dbLoadConfig(nullptr);  // the load's own reset: categories, mode, colours, style...
  dbResetConfig();
  // Set by name because the exact comparisons depend on both: a stamp would change each line, and
  // with the debugger switch on and no log file nothing would reach standard output.
  ApplyLines({ "DateStamp=false", "Win32Debug=false" });
  // The growing number makes each sentinel differ from the line before it, so printing it ends any
  // pending run, and the repeat line lands in the discarded capture. With a constant text,
  // TearDown followed by the next SetUp would itself start a run, and the next test's output would
  // begin with "Last message repeated 1 more times".
  static int s_nSentinel = 0;
  (void)Capture([] { dbPrint(DBLEVEL_Important, "Test", "--- end of run %d ---\n", ++s_nSentinel); });
}

// A line logged while the program is still being loaded, before the facility's own static
// initialisation, must bypass the facility and go straight to stderr. This object is built
// before every object of default priority (the facility's included), reaches the callback only
// if the line went through the facility, and then puts the zeroed start values back.
constinit bool s_bEarlyLineReachedCallback = false;
void RecordEarlyLine(const char*) { s_bEarlyLineReachedCallback = true; }

// The constructor installs the callback and opens the filter before it logs, so a line handled by
// the facility would set the flag. Without that, the flag could stay false merely because the line
// was filtered out.
struct EarlyLogProbe_s {
  EarlyLogProbe_s() {
    (void)dbLoadConfig(nullptr);  // UseCallback=1
    dbResetConfig();
    dbSetLogCallback(RecordEarlyLine);
    dbPrint(DBLEVEL_Error, "Main", "%s", "");  // an empty text: nothing shows on stderr
    dbSetLogCallback(nullptr);
    ApplyLines({ "TypeMode=inclusive", "DebugLevel=0", "PrefixLevel=0", "UseCallback=false", "PrintFlush=false",
                 "ShowImportant=false" });
  }
};
// Lower init_priority values are constructed earlier, and objects without the attribute come last.
// The constructor may therefore not touch this file's other dynamically initialised globals, such
// as the regex or the recording vectors. The flag it can set is constinit, so no later initialiser
// overwrites the result.
EarlyLogProbe_s s_EarlyLogProbe __attribute__((init_priority(1000)));

// Needs no fixture: the observation was made before main, and the test only reads the stored flag.
TEST(DebugLifetimeTest, LineBeforeStaticInitialisationBypassesTheFacility) {
  EXPECT_FALSE(s_bEarlyLineReachedCallback);
}

// TearDown also runs when a fatal assertion has left the test body early, so a log file or
// callback still in place is removed then. An installed console and a changed current folder are
// not covered by RestoreDefaults; tests that use them must undo them themselves.
class DebugTest : public testing::Test {
 protected:
  void SetUp() override { RestoreDefaults(); }
  void TearDown() override { RestoreDefaults(); }
};

// The text goes through "%s", so percent signs in it are not taken as conversions. Only standard
// output is returned. Printing the same level and text twice in a row gives an empty string the
// second time, because the repeat is folded.
std::string PrintCaptured(int nLevel, const char* pzCategory, const std::string& text) {
  return Capture([&] { dbPrint(nLevel, pzCategory, "%s", text.c_str()); }).m_Stdout;
}

// The threshold seen through the filter in exclusive mode (level 5 is special, so skipped).
int ObservedDefaultLevel() {
  // Scans upwards for the lowest level that passes, so a negative threshold is seen as 0 and a
  // threshold of 5 would be seen as 6. The category "Main" must not be listed, as exclusive mode
  // would then hide it at every level tried and the result would be -1.
  for (int nLevel = 0; nLevel < 64; ++nLevel) {
    if (nLevel != DBLEVEL_Important && _dbShouldOutput(nLevel, "Main")) return nLevel;
  }
  return -1;
}

TEST_F(DebugTest, ResetPrintsWarningsOfEveryCategoryWithoutLevelPrefix) {
  Output_s output = Capture([] {
    dbPrint(DBLEVEL_Detail2, "Main", "detail\n");
    dbPrint(-1, "Main", "negative\n");
    dbPrint(DBLEVEL_Warning, "Main", "warning\n");
    dbPrintError("HTTPManager", "error %d\n", 7);
    dbPrint(DBLEVEL_Important, nullptr, "important\n");
  });
  EXPECT_EQ(output.m_Stdout, "warning\nerror 7\nimportant\n");
  EXPECT_EQ(output.m_Stderr, "");

  dbApplyConfigLine("PrefixLevel=3");
  // The same text was printed earlier in this test, but the important line came after it, so this
  // one is not folded.
  EXPECT_EQ(PrintCaptured(DBLEVEL_Warning, "Main", "warning\n"), "WARNING: warning\n");
}

// Levels above 5 take the plain "ERROR: " prefix, even with colours on. Only 3, 4 and 5 are
// coloured, and the colour is switched off again before the colon, so it does not run into the
// message.
TEST_F(DebugTest, LevelPrefixesPlainAndColoured) {
  struct Case_s {
    int m_nLevel;
    bool m_bColours;
    const char* m_pzPrefix;
  };
  const Case_s cases[] = {
    { 0, false, "INFO0: " },
    { 1, false, "INFO1: " },
    { 2, false, "INFO2: " },
    { 3, false, "WARNING: " },
    { 4, false, "ERROR: " },
    { 5, false, "IMPORTANT: " },
    { 6, false, "ERROR: " },
    { 0, true, "INFO0: " },
    { 2, true, "INFO2: " },
    { 3, true, "\x1b[31mWARNING\x1b[0m: " },
    { 4, true, "\x1b[31m\x1b[1mERROR\x1b[0m: " },
    { 5, true, "\x1b[34m\x1b[1mIMPORTANT\x1b[0m: " },
    { 9, true, "ERROR: " },
  };
  // Both thresholds must drop to 0: the first lets detail lines through the filter, the second
  // gives them a prefix.
  ApplyLines({ "DebugLevel=0", "PrefixLevel=0" });
  int nCase = 0;
  for (const Case_s& test : cases) {
    SCOPED_TRACE(testing::Message() << "level " << test.m_nLevel << " colours " << test.m_bColours);
    dbApplyConfigLine(test.m_bColours ? "PrefixColors=true" : "PrefixColors=false");
    std::string text = "case " + std::to_string(++nCase) + "\n";
    EXPECT_EQ(PrintCaptured(test.m_nLevel, "Main", text), test.m_pzPrefix + text);
  }
}

// Exclusive mode, the reset state, hides the listed categories; inclusive mode shows only those;
// select mode gives each listed category its own threshold. Names match as a whole, so listing
// "Patcher" leaves "Patcher/Auth" visible. In the first two modes level 5 depends on ShowImportant
// alone, while select compares it like any other level: 5 is hidden under "Main=6". Negative
// levels are rejected before any comparison, since -1 would otherwise pass a threshold of -5.
TEST_F(DebugTest, FilterFollowsTheTypeMode) {
  struct Case_s {
    const char* m_pzName;
    std::vector<const char*> m_Config;
    int m_nLevel;
    const char* m_pzCategory;
    bool m_bShown;
  };
  const Case_s cases[] = {
    { "reset hides details", {}, 2, "Main", false },
    { "reset shows warnings of any category", {}, 3, "Anything", true },
    { "reset shows lines without category", {}, 3, nullptr, true },
    { "negative level never passes", { "TypeMode=select", "DebugLevel=-5" }, -1, "Main", false },
    { "exclusive hides a listed category", { "Proxy" }, 4, "Proxy", false },
    { "exclusive keeps a sub-category of a listed one", { "Patcher" }, 4, "Patcher/Auth", true },
    { "exclusive still shows important lines of a listed category", { "Proxy" }, 5, "Proxy", true },
    { "ShowImportant=false hides important lines", { "ShowImportant=false" }, 5, "Main", false },
    { "inclusive shows a listed category", { "TypeMode=inclusive", "Main" }, 3, "Main", true },
    { "inclusive hides other categories", { "TypeMode=inclusive", "Main" }, 3, "LDB", false },
    { "inclusive hides lines without category", { "TypeMode=inclusive", "Main" }, 4, nullptr, false },
    { "inclusive applies the threshold", { "TypeMode=inclusive", "Main", "DebugLevel=4" }, 3, "Main", false },
    { "inclusive shows important lines of any category", { "TypeMode=inclusive" }, 5, "LDB", true },
    { "select lowers the threshold of one category", { "TypeMode=select", "HTTPManager=1" }, 1, "HTTPManager", true },
    { "select keeps the default threshold elsewhere", { "TypeMode=select", "HTTPManager=1" }, 1, "Proxy", false },
    { "select raises the threshold of one category", { "TypeMode=select", "Proxy 4" }, 3, "Proxy", false },
    { "select gives level 5 no special treatment", { "TypeMode=select", "Main=6" }, 5, "Main", false },
    { "select ignores ShowImportant", { "TypeMode=select", "ShowImportant=false" }, 5, "Main", true },
    { "select uses the default for lines without category", { "TypeMode=select", "DebugLevel=1" }, 1, nullptr, true },
  };
  for (const Case_s& test : cases) {
    SCOPED_TRACE(test.m_pzName);
    // Configuration lines add up, so without this the categories and mode of one case would still
    // filter the next.
    RestoreDefaults();
    ApplyLines(test.m_Config);
    EXPECT_EQ(_dbShouldOutput(test.m_nLevel, test.m_pzCategory), test.m_bShown);
    // Prints as well as asking the filter, to show that dbPrint and _dbShouldOutput decide alike.
    std::string printed = PrintCaptured(test.m_nLevel, test.m_pzCategory, std::string("probe: ") + test.m_pzName);
    EXPECT_EQ(printed.empty(), !test.m_bShown) << printed;
  }
}

// The first line of a run is printed at once and later ones are only counted; the count comes out
// when a different line arrives. Three equal calls thus give one line and "2 more times". A run
// that nothing has ended yet shows no repeat line.
TEST_F(DebugTest, RepeatedLinesFoldIntoOneRepeatLine) {
  Output_s output = Capture([] {
    for (int i = 0; i < 3; ++i) dbPrint(DBLEVEL_Important, "Main", "same\n");
    dbPrint(DBLEVEL_Important, "Main", "other\n");
  });
  EXPECT_EQ(output.m_Stdout, "same\nLast message repeated 2 more times\nother\n");

  // Different levels never fold; "x" and "x\n" are the same message; a line the filter rejects
  // does not end a run.
  output = Capture([] {
    // The error differs from the warning in level, so it is printed and starts a new run. The text
    // without a newline and the one from category "Other" raise the count to 2, the hidden detail
    // line leaves it alone, and "done" brings out the repeat line.
    dbPrint(DBLEVEL_Warning, "Main", "again\n");
    dbPrint(DBLEVEL_Error, "Main", "again\n");
    dbPrint(DBLEVEL_Error, "Main", "again");
    dbPrint(DBLEVEL_Detail0, "Main", "hidden\n");
    dbPrint(DBLEVEL_Error, "Other", "again\n");
    dbPrint(DBLEVEL_Error, "Main", "done\n");
  });
  EXPECT_EQ(output.m_Stdout, "again\nagain\nLast message repeated 2 more times\ndone\n");
}

// A newline is added only when the text does not already end in one. An empty text therefore
// becomes a bare newline, while a text ending in two keeps both.
TEST_F(DebugTest, EveryLineEndsWithExactlyOneAddedNewline) {
  struct Case_s {
    const char* m_pzText;
    const char* m_pzPrinted;
  };
  const Case_s cases[] = {
    { "no newline", "no newline\n" }, { "has newline\n", "has newline\n" },   { "", "\n" },
    { "two\nlines", "two\nlines\n" }, { "blank line\n\n", "blank line\n\n" },
  };
  for (const Case_s& test : cases) {
    SCOPED_TRACE(test.m_pzText);
    EXPECT_EQ(PrintCaptured(DBLEVEL_Warning, "Main", test.m_pzText), test.m_pzPrinted);
  }
}

// The number is read from the front of the value and the rest is ignored, so "12abc" gives 12. A
// value without a leading number, or a null text, falls back to 3. Leading spaces are accepted.
TEST_F(DebugTest, ConfigLinesSetLevelsWithTheirFallbacks) {
  struct Case_s {
    const char* m_pzLine;
    int m_nDefaultLevel;
  };
  const Case_s levelCases[] = {
    { "DebugLevel=1", 1 },
    { "DebugLevel=abc", 3 },
    { "DebugLevel=12abc", 12 },
    { "DebugLevel=-2", 0 },  // every level from 0 passes
  };
  for (const Case_s& test : levelCases) {
    SCOPED_TRACE(test.m_pzLine);
    // Starting from 4 makes the fallback visible: a result of 3 for "abc" must have been set by
    // that line and cannot be the old value left in place.
    ApplyLines({ "DebugLevel=4", test.m_pzLine });
    EXPECT_EQ(ObservedDefaultLevel(), test.m_nDefaultLevel);
  }
  dbSetDefaultLevel(nullptr);
  EXPECT_EQ(ObservedDefaultLevel(), 3);
  dbSetDefaultLevel("  2");
  EXPECT_EQ(ObservedDefaultLevel(), 2);

  // Level 6 carries the prefix "ERROR: " only when PrefixLevel is at most 6.
  struct PrefixCase_s {
    const char* m_pzLine;
    bool m_bPrefixed;
  };
  const PrefixCase_s prefixCases[] = {
    { "PrefixLevel=6", true }, { "PrefixLevel=-1", false },  // taken as unsigned: 7
    { "PrefixLevel=0", true }, { "PrefixLevel=4000000000", false }, { "PrefixLevel=99", false },
  };
  int nCase = 0;
  for (const PrefixCase_s& test : prefixCases) {
    SCOPED_TRACE(test.m_pzLine);
    dbApplyConfigLine(test.m_pzLine);
    // The last two cases both print without a prefix at the same level; without the number the
    // second would be folded and come back empty.
    std::string text = "prefix case " + std::to_string(++nCase) + "\n";
    EXPECT_EQ(PrintCaptured(6, "Main", text), (test.m_bPrefixed ? "ERROR: " : "") + text);
  }
}

// Group 1 holds the date, the only part of the stamp compared by value. The time of day is checked
// for its shape alone, since it moves on between printing and checking.
const std::regex kStampPattern(R"(\[(\d{4}-\d\d-\d\d) \d\d:\d\d:\d\dZ #0\] \[ID:0\] )");

std::string UtcDate() {
  using namespace std::chrono;
  // system_clock counts in UTC, so cutting it to whole days gives the UTC date whatever the
  // machine's time zone, matching the "Z" in the stamp.
  year_month_day date { floor<days>(system_clock::now()) };
  char text[16];
  snprintf(text, sizeof(text), "%04d-%02u-%02u", static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
           static_cast<unsigned>(date.day()));
  return text;
}

// The standard style puts the category in brackets before the level prefix. The log4cxx style puts
// it after, turns "/" into "." and adds " - ", and carries stamp and level prefix whatever
// DateStamp and PrefixLevel say. A null category prints as "[0]" in both, and a name is cut at 48
// characters.
TEST_F(DebugTest, CategoryAndStampFollowTheLineStyle) {
  struct Case_s {
    const char* m_pzName;
    std::vector<const char*> m_Config;
    const char* m_pzCategory;
    std::string m_Expected;  // after the stamp, when the style has one
    bool m_bStamp;
  };
  const std::string longCategory(60, 'c');
  const std::string cut(48, 'c');
  const Case_s cases[] = {
    { "standard category", { "PrintType=true" }, "Patcher/Auth", "[Patcher/Auth] text\n", false },
    { "standard without category", { "PrintType=true" }, nullptr, "[0] text\n", false },
    { "standard long category is cut", { "PrintType=true" }, longCategory.c_str(), "[" + cut + "] text\n", false },
    { "standard with level prefix", { "PrintType=true", "PrefixLevel=3" }, "Main", "[Main] WARNING: text\n", false },
    { "standard date stamp", { "DateStamp=true", "PrintType=true" }, "Main", "[Main] text\n", true },
    { "log4cxx category",
      { "Log4cxxFormat=true", "PrintType=true" },
      "Patcher/Auth",
      "WARNING: Patcher.Auth - text\n",
      true },
    { "log4cxx without category", { "Log4cxxFormat=true", "PrintType=true" }, nullptr, "WARNING: [0] text\n", true },
    { "log4cxx long category is cut",
      { "Log4cxxFormat=true", "PrintType=true" },
      longCategory.c_str(),
      "WARNING: " + cut + " - text\n",
      true },
    { "log4cxx ignores PrefixLevel", { "Log4cxxFormat=true", "PrefixLevel=7" }, "Main", "WARNING: text\n", true },
    { "log4cxx ignores DateStamp=false", { "Log4cxxFormat=true", "DateStamp=false" }, "Main", "WARNING: text\n", true },
  };
  for (const Case_s& test : cases) {
    SCOPED_TRACE(test.m_pzName);
    // Besides clearing the previous style, this ends the run: each case prints "text" at warning
    // level and could otherwise be folded into the one before.
    RestoreDefaults();
    ApplyLines(test.m_Config);
    // The date is read on both sides of the print, so a run that crosses midnight still matches
    // one of the two.
    std::string dateBefore = UtcDate();
    std::string printed = PrintCaptured(DBLEVEL_Warning, test.m_pzCategory, "text");
    std::string dateAfter = UtcDate();
    if (!test.m_bStamp) {
      EXPECT_EQ(printed, test.m_Expected);
      continue;
    }
    std::smatch match;
    // match_continuous ties the match to the start of the line. The suffix is then all that
    // follows the stamp, and a stamp further along would not be accepted.
    ASSERT_TRUE(std::regex_search(printed, match, kStampPattern, std::regex_constants::match_continuous)) << printed;
    EXPECT_TRUE(match[1] == dateBefore || match[1] == dateAfter) << match[1];
    EXPECT_EQ(match.suffix().str(), test.m_Expected);
  }
}

TEST_F(DebugTest, OverlongMessagesAreCutAndKeepTheirNewline) {
  const std::string huge(40000, 'x');
  std::string printed = PrintCaptured(DBLEVEL_Warning, "Main", huge);
  // The text is cut to 32 667 characters and the newline is added after the cut, giving 32 668
  // bytes. That is 100 fewer than the line buffer holds.
  EXPECT_EQ(printed, std::string(32667, 'x') + "\n");

  // With every prefix on, the line stays within its 32 768-byte buffer and still ends the line.
  ApplyLines({ "DateStamp=true", "PrintType=true", "PrefixColors=true", "PrefixLevel=0" });
  const std::string longCategory(300, 'k');
  // The level differs from the first print, so the two long texts cannot fold together.
  printed = PrintCaptured(DBLEVEL_Important, longCategory.c_str(), huge + "y");
  // One byte less than the buffer, which leaves room for the terminating null.
  EXPECT_LE(printed.size(), 32767u);
  EXPECT_EQ(printed.back(), '\n');
  EXPECT_NE(printed.find("[" + std::string(48, 'k') + "] \x1b[34m"), std::string::npos);
  // Together with the search for 48 characters above, this pins the cut to exactly 48.
  EXPECT_EQ(printed.find(std::string(49, 'k')), std::string::npos);
}

// The table holds 128 names: 126 numbered ones, the long one and "Last" fill it. If the second
// call for the long name took a slot of its own, "Last" would be the 129th and be dropped, so
// finding it proves the slot was reused.
TEST_F(DebugTest, CategoryTableKeepsLongNamesInOneSlotAndIgnoresOverflow) {
  // Inclusive mode shows exactly the listed names, so each name's slot can be observed.
  dbApplyConfigLine("TypeMode=inclusive");
  // Both names begin with the same 48 characters and differ only beyond them, so they share one
  // entry.
  const std::string longName = std::string(48, 'L') + "-tail-one";
  const std::string sameStart = std::string(48, 'L') + "-tail-two";
  for (int i = 0; i < 126; ++i) dbSetTypeLevel(("Type" + std::to_string(i)).c_str(), 3);
  dbSetTypeLevel(longName.c_str(), 3);
  dbSetTypeLevel(longName.c_str(), 2);  // the same name again takes no second slot
  dbSetTypeLevel("Last", 3);            // slot 128
  dbSetTypeLevel("Overflow", 3);        // no slot left: dropped
  dbSetTypeLevel("", 3);
  dbSetTypeLevel(nullptr, 3);

  EXPECT_TRUE(_dbShouldOutput(3, "Type0"));
  EXPECT_TRUE(_dbShouldOutput(3, "Last"));
  EXPECT_FALSE(_dbShouldOutput(3, "Overflow"));
  EXPECT_TRUE(_dbShouldOutput(3, longName.c_str()));
  EXPECT_TRUE(_dbShouldOutput(3, sameStart.c_str()));  // only 48 characters count

  // Changing the mode keeps the table. Level 2 lies below the default threshold of 3, so it passes
  // only through the entry's own level.
  dbApplyConfigLine("TypeMode=select");
  EXPECT_TRUE(_dbShouldOutput(2, longName.c_str()));  // the second call replaced the level

  // Clearing frees the slots, which is why "Overflow", dropped before, can be listed afterwards.
  dbClearTypes();
  dbApplyConfigLine("TypeMode=inclusive");
  EXPECT_FALSE(_dbShouldOutput(3, "Type0"));
  dbSetTypeLevel("Overflow", 3);
  EXPECT_TRUE(_dbShouldOutput(3, "Overflow"));
}

// Records the assertions raised while installed.
struct AssertRecord_s {
  std::string m_Expression;
  std::string m_File;
  int m_nLine { 0 };
  uint32_t m_nFlags { 0 };
};
std::vector<AssertRecord_s> s_Asserts;

int RecordAssert(const char* pzExpression, const char* pzFile, int nLine, uint32_t nFlags, const void*) {
  // The record holds std::string copies, so it does not depend on the handler's pointers staying
  // valid after the call.
  s_Asserts.push_back({ pzExpression, pzFile, nLine, nFlags });
  // A handler may log: the output lock is re-entrant and the line state must survive it.
  dbPrint(DBLEVEL_Error, "Assert", "handler saw the report\n");
  return 1;
}

// The first line of a run is not a repeat. Forty-nine equal lines count 48 and satisfy
// "nDupeCounter < 49"; the fiftieth makes the count 49 and the condition fails. The report comes
// when the run ends, after the line that ended it has been written, so the handler's own line
// follows "ends the long run".
TEST_F(DebugTest, FiftyIdenticalLinesRaiseOneSilentAssertion) {
  AssertHandler_t pPrevious = SetAssertHandler(RecordAssert);
  s_Asserts.clear();
  ResetAssertSites();
  Output_s output = Capture([] {
    for (int i = 0; i < 49; ++i) dbPrint(DBLEVEL_Warning, "Main", "forty-nine\n");
    dbPrint(DBLEVEL_Warning, "Main", "ends the short run\n");
  });
  EXPECT_EQ(output.m_Stdout, "forty-nine\nLast message repeated 48 more times\nends the short run\n");
  EXPECT_TRUE(s_Asserts.empty());

  output = Capture([] {
    for (int i = 0; i < 50; ++i) dbPrint(DBLEVEL_Warning, "Main", "fifty\n");
    dbPrint(DBLEVEL_Warning, "Main", "ends the long run\n");
    // Equal lines right after the handler has logged show that its nested print left the folding
    // state usable.
    dbPrint(DBLEVEL_Warning, "Main", "after\n");
    dbPrint(DBLEVEL_Warning, "Main", "after\n");
    dbPrint(DBLEVEL_Warning, "Main", "end\n");
  });
  // The old handler goes back before the fatal size check below, which could leave the test with
  // the recorder still installed.
  SetAssertHandler(pPrevious);
  ResetAssertSites();

  ASSERT_EQ(s_Asserts.size(), 1u);
  EXPECT_EQ(s_Asserts[0].m_Expression, "nDupeCounter < 49\nLog message repeated 49 times: fifty\n");
  EXPECT_EQ(s_Asserts[0].m_File, "CoreDebug/dbPrint");
  EXPECT_EQ(s_Asserts[0].m_nLine, 276);
  EXPECT_EQ(s_Asserts[0].m_nFlags, ASSERTFLAG_Silent);
  EXPECT_EQ(output.m_Stdout,
            "fifty\nLast message repeated 49 more times\nends the long run\nhandler saw the report\n"
            "after\nLast message repeated 1 more times\nend\n");
}

// Resetting the configuration does not empty the ring, so the test writes more errors than it
// holds. Of the numbers 0 to 129 the last hundred, 30 to 129, remain, and whatever earlier tests
// recorded has been pushed out.
TEST_F(DebugTest, RecentErrorsKeepTheLastHundredErrorLinesOldestFirst) {
  std::string expected;
  Output_s output = Capture([&] {
    // In exclusive mode a bare name lists the category and thereby hides it, so its errors must
    // not be recorded either.
    dbApplyConfigLine("Hidden");
    for (int i = 0; i < 130; ++i) {
      dbPrintError("Main", "error %d\n", i);
      if (i >= 30) expected += "error " + std::to_string(i) + "\n";
      dbPrintError("Main", "error %d\n", i);  // folded: not printed, not recorded
      // This different line ends the run of two errors and brings out a repeat line. The expected
      // text has no such line, so repeat lines stay out of the ring even when they stand for
      // errors.
      dbPrint(DBLEVEL_Warning, "Main", "warning %d\n", i);
      dbPrintError("Hidden", "filtered %d\n", i);
    }
  });
  EXPECT_EQ(dbGetRecentErrors(), expected);

  // The recorded text is the printed line, prefixes included; a long line is cut but stays a line.
  dbApplyConfigLine("PrintType=true");
  output = Capture([] { dbPrintError("Main", "%s", std::string(5000, 'e').c_str()); });
  std::string errors = dbGetRecentErrors();
  // The 10 skips "error 129" and its newline, leaving only the newest entry.
  std::string last = errors.substr(errors.rfind("error 129\n") + 10);
  // An entry keeps at most 1023 characters. The newline takes one and "[Main] " takes seven, which
  // leaves 1015 of the message.
  EXPECT_EQ(last, "[Main] " + std::string(1023 - 1 - 7, 'e') + "\n");
  // The new entry took the place of the oldest, "error 30".
  EXPECT_EQ(errors.substr(0, 9), "error 31\n");
}

std::vector<std::string> s_CallbackLines;
// Copies the text, because the pointer is no longer valid once the callback returns.
void RecordLine(const char* pzLine) { s_CallbackLines.push_back(pzLine); }

// Relies on the fixture's reset having switched UseCallback on. The second "one" is folded and the
// repeat line that "two" brings out is not handed to the callback, so two lines arrive out of four
// calls.
TEST_F(DebugTest, CallbackReceivesFinishedLinesWhileUseCallbackIsSet) {
  s_CallbackLines.clear();
  dbSetLogCallback(RecordLine);
  dbApplyConfigLine("PrintType=true");
  (void)Capture([] {
    dbPrint(DBLEVEL_Warning, "Main", "one");
    dbPrint(DBLEVEL_Warning, "Main", "one");
    dbPrint(DBLEVEL_Detail0, "Main", "hidden");
    dbPrint(DBLEVEL_Warning, "Main", "two");
  });
  EXPECT_EQ(s_CallbackLines, (std::vector<std::string> { "[Main] one\n", "[Main] two\n" }));

  // The callback stays installed; the switch alone stops the delivery.
  dbApplyConfigLine("UseCallback=false");
  (void)Capture([] { dbPrint(DBLEVEL_Warning, "Main", "three"); });
  EXPECT_EQ(s_CallbackLines.size(), 2u);
}

TEST_F(DebugTest, LinesAreRoutedByDebuggerSwitchAndLogFile) {
  struct Case_s {
    bool m_bDebugger;
    bool m_bLogFile;
    bool m_bStdout;
    bool m_bStderr;
    bool m_bFile;
  };
  // With the debugger switch on, an open log file receives nothing; its effect is that lines go to
  // standard output as well as to stderr. With the switch off, standard output gets the lines and
  // an open file gets them too. Repeat lines take the same route as ordinary ones.
  const Case_s cases[] = {
    { true, false, false, true, false },
    { true, true, true, true, false },
    { false, true, true, false, true },
    { false, false, true, false, false },
  };
  const std::string lines = "routed\nLast message repeated 1 more times\nnext\n";
  for (const Case_s& test : cases) {
    SCOPED_TRACE(testing::Message() << "debugger " << test.m_bDebugger << " log file " << test.m_bLogFile);
    RestoreDefaults();
    Test_n::TempFolder_c folder;
    std::string logPath = folder / "Patcher.log";
    if (test.m_bLogFile) {
      ASSERT_TRUE(dbOpenLogFile(logPath.c_str()));
    }
    dbApplyConfigLine(test.m_bDebugger ? "Win32Debug=true" : "Win32Debug=false");
    Output_s output = Capture([] {
      dbPrint(DBLEVEL_Warning, "Main", "routed\n");
      dbPrint(DBLEVEL_Warning, "Main", "routed\n");
      dbPrint(DBLEVEL_Warning, "Main", "next\n");
    });
    EXPECT_EQ(output.m_Stdout, test.m_bStdout ? lines : "");
    EXPECT_EQ(output.m_Stderr, test.m_bStderr ? lines : "");
    // The file is read while still open, after Capture has flushed all stdio output streams.
    EXPECT_EQ(Test_n::ReadFile(logPath), test.m_bFile ? lines : "");
    dbCloseLogFile();
  }
}

// An installed console takes the place of both streams: the standard-output leg hands it the
// level, the log-only flag and the bare message (the repeat line with the repeated message's
// level and flag), the debugger leg the finished line; the log file is written as before.
TEST_F(DebugTest, ConsoleTakesThePlaceOfBothStreams) {
  // Writes the calls into one string so that their order is compared too: the level, "L" for a
  // log-only line, then the message with its own newline; "D" marks the debugger leg.
  struct Recorder_c final : dbConsole_c {
    void WriteLogLine(int nLevel, bool bLogOnly, std::string_view message) override {
      m_Calls += std::to_string(nLevel) + (bLogOnly ? "L " : " ") + std::string(message);
    }
    void WriteDebuggerLine(std::string_view line) override { m_Calls += "D " + std::string(line); }
    std::string m_Calls;
  };
  struct Case_s {
    bool m_bDebugger;
    bool m_bLogFile;
    const char* m_pzCalls;
  } cases[] = {
    { false, true, "3L routed\n3L Last message repeated 1 more times\n4 next\n" },
    { false, false, "3L routed\n3L Last message repeated 1 more times\n4 next\n" },
    { true, false, "D [Main] routed\nD Last message repeated 1 more times\nD [Main] next\n" },
  };
  for (const Case_s& test : cases) {
    SCOPED_TRACE(testing::Message() << "debugger " << test.m_bDebugger << " log file " << test.m_bLogFile);
    RestoreDefaults();
    Test_n::TempFolder_c folder;
    std::string logPath = folder / "Patcher.log";
    if (test.m_bLogFile) {
      ASSERT_TRUE(dbOpenLogFile(logPath.c_str()));
    }
    ApplyLines({ "PrintType=true", test.m_bDebugger ? "Win32Debug=true" : "Win32Debug=false" });
    Recorder_c console;
    dbSetConsole(&console);
    Output_s output = Capture([] {
      // The flag and level 3 travel as one number, 0x103, and must arrive at the console separated
      // again. The repeat line is brought out by the error below, yet carries 3 and the flag of
      // the run it stands for.
      dbPrint(DBLEVEL_Warning | DBFLAG_LogOnly, "Main", "routed\n");
      dbPrint(DBLEVEL_Warning | DBFLAG_LogOnly, "Main", "routed\n");
      dbPrint(DBLEVEL_Error, "Main", "next\n");
    });
    // Must come before the recorder goes out of scope at the end of the iteration, since the
    // facility holds a pointer to it.
    dbSetConsole(nullptr);
    EXPECT_EQ(console.m_Calls, test.m_pzCalls);
    EXPECT_EQ(output.m_Stdout + output.m_Stderr, "");
    EXPECT_EQ(Test_n::ReadFile(logPath),
              test.m_bLogFile ? "[Main] routed\nLast message repeated 1 more times\n[Main] next\n" : "");
    dbCloseLogFile();
  }
}

TEST_F(DebugTest, LogFileAppendsToExistingContent) {
  Test_n::TempFolder_c folder;
  std::string logPath = folder / "logs/Patcher.log";
  Test_n::WriteFile(logPath, "earlier run\n");
  ASSERT_TRUE(dbOpenLogFile(logPath.c_str()));
  (void)Capture([] { dbPrint(DBLEVEL_Warning, "Main", "this run\n"); });
  EXPECT_EQ(Test_n::ReadFile(logPath), "earlier run\nthis run\n");
}

TEST_F(DebugTest, UnopenableLogFileIsReportedAndLinesStayOnStdout) {
  Test_n::TempFolder_c folder;
  Test_n::WriteFile(folder / "plain", "a file, not a folder");
  // A path that runs through a regular file cannot be opened whatever rights the user has, so the
  // test also holds when run as root.
  std::string logPath = folder / "plain/Patcher.log";
  bool bOpened = true;
  Output_s output = Capture([&] {
    bOpened = dbOpenLogFile(logPath.c_str());
    dbPrint(DBLEVEL_Warning, "Main", "still printed\n");
  });
  EXPECT_FALSE(bOpened);
  EXPECT_NE(output.m_Stderr.find("Unable to open log-file '" + logPath + "'\n"), std::string::npos) << output.m_Stderr;
  EXPECT_NE(output.m_Stdout.find("still printed\n"), std::string::npos);
}

TEST_F(DebugTest, LoadConfigPrefersLocalFileAndReadsEveryLine) {
  Test_n::TempFolder_c folder;
  std::string configPath = folder / "dbDebug.patcher";
  // Log file names are relative to the installation folder, the current one.
  const std::string previousFolder = Platform_n::GetCurrentFolder();
  ASSERT_TRUE(Platform_n::SetCurrentFolder(folder.Path()));
  std::string firstLog = "first.log";
  std::string secondLog = "second.log";
  Test_n::WriteFile(configPath, "PrintType=true\n");
  // Mixes both line endings with a comment, a blank line and a last line without a newline. The
  // plain file written above holds only PrintType, so the level prefixes and the category filter
  // seen below can come only from this one.
  Test_n::WriteFile(configPath + ".local",
                    "# developer settings\r\n"
                    "\r\n"
                    "DebugLevel=2\r\n"
                    "TypeMode=inclusive\n"
                    "PrefixLevel=0\n"
                    "PrefixColors=true\n"
                    "PrefixColors=false\n"
                    "PrintType=true\n"
                    "PrintFlush=true\n"
                    "LogFile=" +
                        firstLog +
                        "\n"
                        "LogFile=" +
                        secondLog +
                        "\n"
                        "HTTPManager=2\r\n"
                        "Proxy 4\n"
                        "RDBManager\n"
                        "Win32Debug=false");
  bool bLoaded = false;
  Output_s output = Capture([&] {
    bLoaded = dbLoadConfig(configPath.c_str());
    dbPrint(DBLEVEL_Detail2, "HTTPManager", "listed\n");
    dbPrint(DBLEVEL_Detail2, "RDBManager", "listed too\n");
    dbPrint(DBLEVEL_Detail2, "LDB", "not listed\n");
    dbPrint(DBLEVEL_Detail1, "HTTPManager", "below the threshold\n");
  });
  EXPECT_TRUE(bLoaded);
  const std::string lines = "[HTTPManager] INFO2: listed\n[RDBManager] INFO2: listed too\n";
  // "LDB" is missing from the table and inclusive mode hides it; the last line has level 1, below
  // the threshold of 2.
  EXPECT_EQ(output.m_Stdout, lines);
  EXPECT_EQ(Test_n::ReadFile(firstLog), lines);
  // The first LogFile line had already opened a file, and an open log file is kept, so the second
  // name is not even created.
  EXPECT_FALSE(Test_n::Exists(secondLog));
  // "Proxy 4" and "RDBManager" (no level: the threshold of the time, 2) went into the table.
  dbApplyConfigLine("TypeMode=select");
  EXPECT_FALSE(_dbShouldOutput(3, "Proxy"));
  EXPECT_TRUE(_dbShouldOutput(2, "RDBManager"));
  EXPECT_FALSE(_dbShouldOutput(1, "RDBManager"));
  // The current folder belongs to the whole process, so it is put back for the tests that follow.
  ASSERT_TRUE(Platform_n::SetCurrentFolder(previousFolder));
}

// The configuration file comes with the installation's files: the log file it names stays inside
// the installation folder (the current folder), else the log goes to "Patcher.log" there.
TEST_F(DebugTest, LogFileNamedOutsideTheInstallationIsRefused) {
  Test_n::TempFolder_c folder;
  const std::string outside = folder / "outside.log";
  // Creates install/logs. With that folder present, "logs/../../outside.log" really leads to the
  // outside file, as do the absolute path and "../outside.log", so a single existence check covers
  // all three.
  Test_n::WriteFile(folder / "install/logs/.keep", "");
  const std::string previousFolder = Platform_n::GetCurrentFolder();
  ASSERT_TRUE(Platform_n::SetCurrentFolder(folder / "install"));
  struct Case_s {
    std::string m_Name;
    const char* m_pzOpened;  // the file that receives the log
  };
  const Case_s aCases[] = {
    { "logs/patch.log", "logs/patch.log" }, { outside, "Patcher.log" },
    { "../outside.log", "Patcher.log" },    { "logs/../../outside.log", "Patcher.log" },
    { "./Patcher.log", "Patcher.log" },
  };
  for (const Case_s& c : aCases) {
    SCOPED_TRACE(c.m_Name);
    Test_n::WriteFile("dbDebug.patcher", "LogFile=" + c.m_Name + "\n");
    Output_s output = Capture([&] {
      (void)dbLoadConfig("dbDebug.patcher");
      dbPrint(DBLEVEL_Warning, "Main", "logged for %s\n",
              c.m_Name.c_str());  // each case its own line (repeats are held back)
    });
    // An open log file is kept, so without closing it here the next case's LogFile line would have
    // no effect.
    dbCloseLogFile();
    const std::string log = Test_n::ReadFile(c.m_pzOpened);
    EXPECT_NE(log.find("logged for " + c.m_Name + "\n"), std::string::npos) << log;
    // A case counts as refused when the log lands under another name than the configured one.
    // "./Patcher.log" means the default file itself but is still refused, because of its "."
    // component.
    const bool bRefused = std::string(c.m_pzOpened) != c.m_Name;
    const std::string refusal = "Refusing log-file '" + c.m_Name + "'";
    EXPECT_EQ(output.m_Stderr.find(refusal) != std::string::npos, bRefused) << output.m_Stderr;
    EXPECT_EQ(log.find(refusal) != std::string::npos, bRefused) << log;
    EXPECT_FALSE(Test_n::Exists(outside));
    // Log files are appended to, so a file left behind would carry this case's lines into the next
    // case that opens it.
    std::filesystem::remove(c.m_pzOpened);
  }
  ASSERT_TRUE(Platform_n::SetCurrentFolder(previousFolder));
}

TEST_F(DebugTest, LoadConfigFallsBackToPlainNameAndResetsItsOwnKeys) {
  Test_n::TempFolder_c folder;
  std::string configPath = folder / "dbDebug.patcher";
  Test_n::WriteFile(configPath, "PrintType=true\n");
  // Settings that would spoil the check below if they survived the load: in select mode "Main=9"
  // would hide a warning, and the log4cxx style would add a stamp.
  ApplyLines({ "Log4cxxFormat=true", "TypeMode=select", "Main=9", "UseCallback=false" });
  EXPECT_TRUE(dbLoadConfig(configPath.c_str()));
  EXPECT_EQ(PrintCaptured(DBLEVEL_Warning, "Main", "plain file"), "[Main] plain file\n");

  // Neither file: false, and the values of the load's own reset stay.
  ApplyLines({ "Log4cxxFormat=true", "TypeMode=inclusive" });
  std::string missing = folder / "missing.patcher";
  bool bLoaded = true;
  Output_s output = Capture([&] { bLoaded = dbLoadConfig(missing.c_str()); });
  EXPECT_FALSE(bLoaded);
  EXPECT_EQ(output.m_Stdout, "") << "a missing configuration file is not reported";
  // Inclusive mode with an empty table would hide this line, so its appearance shows that the
  // reset happens even when no file opens. The missing category shows that PrintType was reset as
  // well.
  EXPECT_EQ(PrintCaptured(DBLEVEL_Warning, "Main", "defaults"), "defaults\n");
}

// Each of the 1200 lines is unique through its thread and line number, so none can be folded and
// the set's size shows that none was lost. Matching each line as a whole shows that none was mixed
// with another. The order between threads is left open.
TEST_F(DebugTest, LinesFromManyThreadsNeverInterleave) {
  Test_n::TempFolder_c folder;
  std::string logPath = folder / "Patcher.log";
  ASSERT_TRUE(dbOpenLogFile(logPath.c_str()));
  dbApplyConfigLine("PrintType=true");
  constexpr int kThreads = 4;
  constexpr int kLines = 300;
  const std::string padding(500, 'p');
  Output_s output = Capture([&] {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // The thread number is copied because the loop variable changes; the padding may be a
      // reference because the threads are joined while it still exists.
      threads.emplace_back([t, &padding] {
        for (int i = 0; i < kLines; ++i)
          dbPrint(DBLEVEL_Warning, "Thread", "thread %d line %d %s\n", t, i, padding.c_str());
      });
    }
    // Joining inside the capture ensures that all lines are written before the streams are put
    // back.
    for (std::thread& thread : threads) thread.join();
  });
  dbCloseLogFile();

  for (const std::string& text : { Test_n::ReadFile(logPath), output.m_Stdout }) {
    std::istringstream stream(text);
    std::set<std::string> seen;
    std::string line;
    const std::regex pattern("\\[Thread\\] thread [0-3] line \\d+ " + padding);
    while (std::getline(stream, line)) {
      EXPECT_TRUE(std::regex_match(line, pattern)) << line.substr(0, 80);
      seen.insert(line);
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
  }
}

}  // namespace
