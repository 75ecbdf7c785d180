#include "core/String.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(StringTest, Utf8AndUtf16RoundTripEveryPlane) {
  struct Case_s {
    const char* pzUtf8;
    std::u16string utf16;
  } const cases[] = {
    { "", u"" },
    { "Patcher", u"Patcher" },
    { "Gr\xC3\xBC\xC3\x9F"
      "e",
      u"Gr\u00FC\u00DFe" },
    { "\xE6\x97\xA5\xE6\x9C\xAC", u"\u65E5\u672C" },
    { "\xEF\xBF\xBF", u"\uFFFF" },
    { "\xF0\x9F\x98\x80!", u"\xD83D\xDE00!" },
    { "\xF4\x8F\xBF\xBF", u"\xDBFF\xDFFF" },
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pzUtf8);
    EXPECT_EQ(Utf8ToUtf16(c.pzUtf8), c.utf16);
    EXPECT_EQ(Utf16ToUtf8(c.utf16), c.pzUtf8);
  }
}

TEST(StringTest, IllFormedUtf8BecomesOneReplacementPerMaximalSubpart) {
  struct Case_s {
    const char* pzName;
    std::string utf8;
    std::u16string utf16;
  } const cases[] = {
    { "stray continuation",
      "a\x80"
      "b",
      u"a\uFFFDb" },
    { "overlong slash", "\xC0\xAF", u"\uFFFD\uFFFD" },
    { "overlong three bytes", "\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD" },
    { "encoded surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD" },
    { "above U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD" },
    { "invalid lead",
      "\xFF"
      "x",
      u"\uFFFDx" },
    { "truncated at the end", "ok\xE6\x97", u"ok\uFFFD" },
    { "truncated before ASCII",
      "\xF0\x9F\x98"
      "x",
      u"\uFFFDx" },
    { "truncated before a lead", "\xE6\xE6\x97\xA5", u"\uFFFD\u65E5" },
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pzName);
    EXPECT_EQ(Utf8ToUtf16(c.utf8), c.utf16);
  }
}

TEST(StringTest, UnpairedSurrogatesBecomeReplacementCharacters) {
  struct Case_s {
    const char* pzName;
    std::u16string utf16;
    std::string utf8;
  } const cases[] = {
    { "lone high at the end", u"a\xD800", "a\xEF\xBF\xBD" },
    { "lone low", u"\xDC00z", "\xEF\xBF\xBDz" },
    { "high before ASCII",
      u"\xD83D"
      "a",
      "\xEF\xBF\xBD"
      "a" },
    { "pair in the wrong order", u"\xDE00\xD83D", "\xEF\xBF\xBD\xEF\xBF\xBD" },
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pzName);
    EXPECT_EQ(Utf16ToUtf8(c.utf16), c.utf8);
  }
}

TEST(StringTest, StringPrintfFormatsShortAndLongTexts) {
  EXPECT_EQ(StringPrintf("%u:%u", 7u, 42u), "7:42");
  // The result has 1004 characters, too many for the 256-byte stack buffer, so this covers the
  // second formatting pass.
  const std::string longText(1000, 'x');
  EXPECT_EQ(StringPrintf("[%s]%d", longText.c_str(), -5), "[" + longText + "]-5");
  EXPECT_EQ(StringPrintf("%s", ""), "");
}

TEST(StringTest, EqualsNoCaseFoldsOnlyAsciiLetters) {
  struct Case_s {
    const char* pzA;
    const char* pzB;
    bool bEqual;
  } const cases[] = {
    { "Gui/Default", "GUI/default", true },
    { "Data", "data", true },
    { "Data", "Dat", false },
    { "a[", "A{", false },  // '[' and '{' differ only in bit 0x20 but are not letters
    { "@", "`", false },
    { "\xC3\xA4", "\xC3\x84", false },  // non-ASCII letters are compared as they are
    { "", "", true },
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.pzA << " / " << c.pzB);
    EXPECT_EQ(EqualsNoCase(c.pzA, c.pzB), c.bEqual);
  }
}

}  // namespace
