#include "companion/INIFile.h"

#include "companion/CompanionTestSupport.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

namespace {

using Test_n::TempFolder_c;
using Test_n::WriteFile;

// One row: the file's bytes, the lookup and its answer. An expected "0" means that no entry was
// found, as the lookup passes "0" as default; an expected "" means that the entry exists but its
// value is not well-formed UTF-8.
struct IniCase_s {
  const char* pzName;
  std::string bytes;
  const char* pzSection;
  const char* pzKey;
  std::string expected;  // default is "0"
};

TEST(INIFile, LinesAreParsedByTheReaderRules) {
  std::string longValue(1023 - 6, 'x');  // "Build=" + value: exactly 1023 characters
  std::string tooLong = "Comment=" + std::string(1030, 'y') + "Build=7";
  const IniCase_s cases[] = {
    { "plain entry", "[Quillet]\nBuild=7\n", "Quillet", "Build", "7" },
    { "empty value is ignored", "[Quillet]\nBuild=\n", "Quillet", "Build", "0" },
    { "value of white space only is ignored", "[Quillet]\nBuild =   \t\n", "Quillet", "Build", "0" },
    { "names in capitals", "[QUILLET]\nBUILD=7\n", "Quillet", "Build", "7" },
    { "names in lower case", "[quillet]\nbuild=7\n", "Quillet", "Build", "7" },
    { "lookup in another case", "[Quillet]\nBuild=7\n", "qUILLET", "bUILD", "7" },
    { "byte order mark", "\xEF\xBB\xBF[Quillet]\nBuild=7\n", "Quillet", "Build", "7" },
    { "CR LF line ends", "[Quillet]\r\nBuild=7\r\n", "Quillet", "Build", "7" },
    { "no line end at the end", "[Quillet]\nBuild=7", "Quillet", "Build", "7" },
    { "comments", "[Quillet]\nBuild=4\n# Build=1\n; Build=2\n// Build=3\n", "Quillet", "Build", "4" },
    { "later duplicate wins", "[Quillet]\nBuild=1\nBuild=2\n", "Quillet", "Build", "2" },
    { "duplicate in another case wins", "[Quillet]\nBuild=1\nBUILD=2\n", "Quillet", "Build", "2" },
    { "section opened twice", "[Quillet]\nBuild=1\n[Other]\n[quillet]\nBuild=2\n", "Quillet", "Build", "2" },
    { "entries before the first section are ignored", "Build=9\n[Quillet]\n", "Quillet", "Build", "0" },
    { "line starting with =", "[Quillet]\n=Build\nBuild\n", "Quillet", "Build", "0" },
    { "white space trimmed around names and values", "  [Quillet]  \n  Build   =   7 8  \n", "Quillet", "Build",
      "7 8" },
    { "value keeps later =", "[Quillet]\nBuild=a=b\n", "Quillet", "Build", "a=b" },
    { "header without ] is no section", "[Quillet]\n[Other\nBuild=5\n", "Quillet", "Build", "5" },
    { "key of another section", "[Other]\nBuild=5\n", "Quillet", "Build", "0" },
    { "non-ASCII names fold", "[Pellora]\n\xC3\x84pfel=1\n", "PELLORA", "\xC3\xA4pfel", "1" },
    { "overlong form reads as empty", "[Quillet]\nBuild=\xC0\xAF\n", "Quillet", "Build", "" },
    { "surrogate reads as empty", "[Quillet]\nBuild=\xED\xA0\x80\n", "Quillet", "Build", "" },
    { "above U+10FFFF reads as empty", "[Quillet]\nBuild=\xF4\x90\x80\x80\n", "Quillet", "Build", "" },
    { "four-byte character is kept", "[Quillet]\nBuild=\xF0\x9F\x98\x80\n", "Quillet", "Build", "\xF0\x9F\x98\x80" },
    { "line of 1023 characters is read", "[Quillet]\nBuild=" + longValue + "\n", "Quillet", "Build", longValue },
    { "longer line is ignored whole", "[Quillet]\n" + tooLong + "\n", "Quillet", "Build", "0" },
  };
  TempFolder_c folder;
  for (const IniCase_s& item : cases) {
    SCOPED_TRACE(item.pzName);
    WriteFile(folder / "pellora.ini", item.bytes);
    INIFile_c reader;
    ASSERT_TRUE(reader.Load(folder / "pellora.ini"));
    EXPECT_EQ(reader.GetString(item.pzSection, item.pzKey, "0"), item.expected);
  }
}

TEST(INIFile, IllFormedLookupNamesGiveTheDefault) {
  TempFolder_c folder;
  WriteFile(folder / "a.ini", "[Quillet]\nBuild=7\n");
  INIFile_c reader;
  ASSERT_TRUE(reader.Load(folder / "a.ini"));
  // The byte FF occurs nowhere in UTF-8, and C3 below opens a two-byte character whose second byte
  // is absent. The stored "7" must not come back for either.
  EXPECT_EQ(reader.GetString("Quillet\xFF", "Build", "d"), "d");
  EXPECT_EQ(reader.GetString("Quillet", "\xC3", "d"), "d");
}

TEST(INIFile, FileThatCannotBeReadLeavesTheReaderEmpty) {
  TempFolder_c folder;
  WriteFile(folder / "a.ini", "[Quillet]\nBuild=7\n");
  INIFile_c reader;
  ASSERT_TRUE(reader.Load(folder / "a.ini"));
  ASSERT_EQ(reader.GetString("Quillet", "Build", "0"), "7");

  EXPECT_FALSE(reader.Load(folder / "missing.ini"));
  EXPECT_EQ(reader.Path(), folder / "missing.ini");
  EXPECT_EQ(reader.GetString("Quillet", "Build", "0"), "0");

  for (const char* pzName : { "folder", "fifo" }) {
    SCOPED_TRACE(pzName);
    ASSERT_TRUE(reader.Load(folder / "a.ini"));
    std::string path = pzName == std::string("folder") ? folder.Path() : folder / "fifo.ini";
    if (pzName == std::string("fifo")) CompanionTest_n::MakeFifo(path);
    EXPECT_FALSE(reader.Load(path));  // returns at once: nothing waits for a writer
    EXPECT_EQ(reader.GetString("Quillet", "Build", "0"), "0");
  }
}

}  // namespace
