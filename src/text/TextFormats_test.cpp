/*
 * Checks the key-name hash, key decoding, decryption, both file parsers, bracket stripping, tag
 * and entity handling and text rendering against fixed expected results. Most tests walk a table
 * of cases, and SCOPED_TRACE names the failing row. The parser tests build one good file with the
 * support helpers and damage copies of it at computed byte offsets, so those offsets must move
 * along with the file layout. Where an error code alone would not tell two failures apart, a log
 * recorder checks the message too.
 */
#include "text/TextFormats.h"

#include <gtest/gtest.h>

#include <cstring>

#include "http/TestLogRecorder.h"
#include "text/HTMLTag.h"
#include "text/TextRender.h"
#include "text/TextTestSupport.h"

namespace {

using namespace TextTest_n;

// Each byte is added after a shift by 4 bits: "exit" goes 0x65, 0x6c8, 0x6ce9, 0x6cf04. "syscall"
// is long enough to fill the top four bits: 0x7b09982c folds its 7 back into the low byte (0x2c ^
// 0x70 = 0x5c) and becomes 0x0b09985c.
TEST(ElfHash, MatchesTheSystemVExamples) {
  struct Case_s {
    const char* m_pzName;
    uint32_t m_nHash;
  } cases[] = {
    { "", 0 },
    { "printf", 0x077905a6 },
    { "exit", 0x0006cf04 },
    { "syscall", 0x0b09985c },
    { "flapenguin.me", 0x03987915 },
  };
  for (const Case_s& test : cases) {
    SCOPED_TRACE(test.m_pzName);
    EXPECT_EQ(ElfHash(test.m_pzName), test.m_nHash);
  }
  // Bytes above 0x7F count unsigned.
  EXPECT_EQ(ElfHash("\xff"), 0xffu);
}

TEST(TextKey, DigitsAlternatesWrapAroundAndEarlyEnd) {
  uint32_t aWords[4];
  // "vwxyz" are the alternates of 1, 5, 6, 27, 29; "uuuuu" wraps; "~" ends its word at once.
  TextKeyToWords("vwxyz!!!!!uuuuu~abcd", aWords);
  // 1*85^4 + 5*85^3 + 6*85^2 + 27*85 + 29 = 55316924.
  EXPECT_EQ(aWords[0], 0x034c11bcu);
  // "!" is digit 0, so this zero is a decoded value, while the zero of the last word comes from
  // the early end.
  EXPECT_EQ(aWords[1], 0u);
  // Five digits of 84 make 85^5 - 1 = 4437053124, which leaves 142085828 after the 32-bit wrap.
  EXPECT_EQ(aWords[2], 0x08780ec4u);
  EXPECT_EQ(aWords[3], 0u);
  // A character that is no key digit would silently cut its word short, so the default key must
  // consist of digits alone and fill all four words.
  for (char c : std::string(TEXTKEY_Default)) EXPECT_GE(TextKeyDigit(c), 0) << c;
  EXPECT_EQ(std::strlen(TEXTKEY_Default), TEXTKEY_Length);
}

TEST(TextKey, DecryptsTheReferenceCiphertext) {
  // Made with an independent TEA implementation: "Secret Ashkarra!" under the default key string.
  const uint8_t aCipher[] = { 0xac, 0x53, 0xf2, 0x5a, 0xef, 0x3e, 0xad, 0x41,
                              0xed, 0x27, 0x4d, 0xd5, 0xec, 0xfb, 0xcb, 0x8d };
  uint32_t aKey[4];
  TextKeyToWords(TEXTKEY_Default, aKey);
  // Checking key words first separates a key decoding error from a cipher error.
  EXPECT_EQ(aKey[0], 0x6698eaabu);
  EXPECT_EQ(aKey[3], 0xd5f34402u);
  char text[sizeof(aCipher)];
  std::memcpy(text, aCipher, sizeof(aCipher));
  DecryptText(text, sizeof(text), sizeof(text), aKey);
  EXPECT_EQ(std::string(text, sizeof(text)), "Secret Ashkarra!");
  // Encrypting the decrypted text with the same key must give back the exact bytes, which ties the
  // two directions together.
  EncryptText(text, sizeof(text), aKey);
  EXPECT_EQ(std::memcmp(text, aCipher, sizeof(aCipher)), 0);
  // A length that is not a multiple of 8 never decrypts past the bytes available.
  char partial[12];
  // Twelve bytes hold one whole block and half of the next: bytes 0 to 7 decrypt, bytes 8 to 11
  // must stay ciphertext.
  std::memcpy(partial, aCipher, sizeof(partial));
  DecryptText(partial, 12, 12, aKey);
  EXPECT_EQ(std::string(partial, 8), "Secret A");
  EXPECT_EQ(std::memcmp(partial + 8, aCipher + 8, 4), 0);
}

TEST(CategoryParser, DamagedDataGivesItsErrorCode) {
  std::string good = CategoryFile(14000, 0, { { 1, "one" }, { 2, "two" } });
  // Returns a damaged copy with one little-endian 32-bit field replaced; the good data stays as it
  // is for the other cases.
  auto withU32 = [&good](size_t nOffset, uint32_t nValue) {
    std::string copy = good;
    for (int i = 0; i < 4; ++i) copy[nOffset + i] = static_cast<char>((nValue >> (8 * i)) & 0xFF);
    return copy;
  };
  std::string corrupt = good;
  // Byte 36 is the first of the data block. Flipping this bit turns "one" into "One", so sizes and
  // offsets stay valid and only the digest can notice.
  corrupt[36] ^= 0x20;
  // The entry table follows the 36 header bytes and the 8 block bytes ("one" and "two" with their
  // terminators). Within an entry the text offset lies at +8 and the length at +12, which the
  // cases below overwrite with 9, one more than the block size.
  size_t nEntries = 36 + 8;
  struct Case_s {
    const char* m_pzName;
    std::string m_Data;
    int m_nResult;
    const char* m_pzLog;
  } cases[] = {
    { "good", good, TEXTERROR_None, "" },
    { "version 1", "TDC1" + good.substr(4), TEXTERROR_OldVersion, "Category data is version 1, which is too old." },
    { "no magic", "XDC2" + good.substr(4), TEXTERROR_NoHeader, "Category data has no version header." },
    { "category 0", withU32(4, 0), TEXTERROR_BadData, "Got illegal category, data must be bad." },
    { "digest mismatch", corrupt, TEXTERROR_BadData, "Textdata is corrupted." },
    { "offset beyond the block", withU32(nEntries + 8, 9), TEXTERROR_BadOffset,
      "(14000:1) offset(9) larger than size(8)." },
    { "text beyond the block", withU32(nEntries + 12, 9), TEXTERROR_BadOffset,
      "(14000:1) offset(0)+length(9) larger than size(8)." },
    { "huge entry count", withU32(16, 0x10000000), TEXTERROR_ReadPastEnd, "Reading from buffer failed." },
    // The log folds repeated lines, so the same line is checked once.
    { "huge data size", withU32(12, 0xFFFFFFFF), TEXTERROR_ReadPastEnd, "" },
    { "truncated entries", good.substr(0, good.size() - 3), TEXTERROR_ReadPastEnd, "" },
    { "empty", "", TEXTERROR_ReadPastEnd, "" },
  };
  for (const Case_s& test : cases) {
    SCOPED_TRACE(test.m_pzName);
    TestLogRecorder_c log;
    CategoryData_s category;
    EXPECT_EQ(ParseCategoryData(reinterpret_cast<const uint8_t*>(test.m_Data.data()), test.m_Data.size(), category),
              test.m_nResult);
    // An empty expectation means that the log is not checked, not that it must be empty.
    if (*test.m_pzLog) {
      EXPECT_TRUE(log.Contains(test.m_pzLog)) << log.All();
    }
    if (test.m_nResult == TEXTERROR_None) {
      // Must be an ASSERT, since the next check indexes the second text.
      ASSERT_EQ(category.m_Texts.size(), 2u);
      EXPECT_EQ(std::string(category.m_pBlock.get() + category.m_Texts[1].m_nOffset, category.m_Texts[1].m_nLength),
                "two");
    }
  }
}

TEST(LanguageParser, DamagedFilesGiveTheirErrorCode) {
  Language_s language;
  language.m_Keys = { { 77, { "Patcher", "Play" } } };
  language.m_StripList = { 100 };
  language.m_RedirectList = { 14500 };
  std::string good = LanguageFile(language);
  Language_s noCategories;
  noCategories.m_Categories.clear();
  Language_s zeroCategory;
  zeroCategory.m_Categories = { { 0, 5 } };
  Language_s noLists;
  noLists.m_bWriteLists = false;
  std::string trailing = LanguageFile(noLists);
  // Position of the value after the category list, 63 here: 4 leading bytes, four names of 2, 9, 7
  // and 9 characters (each with a 4-byte length before it and one byte after it), a 4-byte
  // category count and one 8-byte category pair. Changing the helper's default names or categories
  // shifts it.
  size_t nTerminator = 4 + (4 + 2 + 1) + (4 + 9 + 1) + (4 + 7 + 1) + (4 + 9 + 1) + 4 + 8;
  std::string badTerminator = good;
  badTerminator[nTerminator] = 1;
  // The cut at 10 keeps "en" but not the byte that closes it. The last 16 bytes of the good file
  // are the two lists, each a 4-byte count and one 4-byte number; the last case puts a count of
  // 0x0fffffff there with nothing behind it.
  struct Case_s {
    const char* m_pzName;
    std::string m_Data;
    int m_nResult;
  } cases[] = {
    { "good", good, TEXTERROR_None },
    { "without the optional lists", trailing, TEXTERROR_None },
    { "no categories", LanguageFile(noCategories), TEXTERROR_LanguageBad },
    { "category 0", LanguageFile(zeroCategory), TEXTERROR_LanguageBad },
    { "terminator not 0", badTerminator, TEXTERROR_BadData },
    { "cut inside a name", good.substr(0, 10), TEXTERROR_LanguageBad },
    { "cut inside the keys", good.substr(0, nTerminator + 2 + 4 + 6), TEXTERROR_LanguageBad },
    { "strip list count too large", good.substr(0, good.size() - 16) + std::string("\xff\xff\xff\x0f", 4),
      TEXTERROR_LanguageBad },
  };
  for (const Case_s& test : cases) {
    SCOPED_TRACE(test.m_pzName);
    LanguageEntry_s entry;
    EXPECT_EQ(ParseLanguageFile(reinterpret_cast<const uint8_t*>(test.m_Data.data()), test.m_Data.size(), entry),
              test.m_nResult);
  }
  // The loop compares only result codes, so the good file is parsed once more to check that each
  // value lands in its field.
  LanguageEntry_s entry;
  ASSERT_EQ(ParseLanguageFile(reinterpret_cast<const uint8_t*>(good.data()), good.size(), entry), TEXTERROR_None);
  EXPECT_EQ(entry.m_Code, "en");
  EXPECT_EQ(entry.m_DisplayName, "English");
  EXPECT_EQ(entry.m_Categories.at(14000), 1u);
  // The file helper takes the number first, but the parsed map is looked up by the pair of
  // category name and key name.
  EXPECT_EQ(entry.m_Keys.at({ "Patcher", "Play" }), 77u);
  EXPECT_EQ(entry.m_StripList.count(100), 1u);
  EXPECT_EQ(entry.m_RedirectList.count(14500), 1u);
}

// Trimming comes after the removal, so the space behind "[word]" goes as well while the one inside
// "two words" stays. A "]" without an opening bracket is dropped too.
TEST(TextStrip, BracketedPartsAndOuterSpacesGo) {
  struct Case_s {
    const char* m_pzIn;
    const char* m_pzOut;
  } cases[] = {
    { "  [word] two words  ", "two words" }, { "   ", "" }, { "a[b]c[d", "ac" }, { "]x[", "x" }, { "", "" },
  };
  for (const Case_s& test : cases) {
    SCOPED_TRACE(test.m_pzIn);
    std::string text = test.m_pzIn;
    // The function shortens the text inside the buffer only; the string has to be cut to the
    // returned length.
    text.resize(StripBracketedParts(text.data(), text.size()));
    EXPECT_EQ(text, test.m_pzOut);
  }
}

// Attribute names come back in lower case, values keep theirs. A malformed tag still yields its
// name and the attributes read before the fault: "<x a=1 b c=2>" keeps a and loses c.
TEST(HTMLTag, TokenizesAttributes) {
  struct Case_s {
    const char* m_pzTag;
    const char* m_pzName;
    std::map<String, String> m_Attributes;
    bool m_bMalformed;
  } cases[] = {
    { "<localized id=\"5\" category=\"Patcher\" >", "localized", { { "id", "5" }, { "category", "Patcher" } }, false },
    { "<localized ID = 'it\\'s' Flags=ab/>", "localized", { { "id", "it's" }, { "flags", "ab" } }, false },
    { "<a href=x>", "a", { { "href", "x" } }, false },
    { "<br>", "br", {}, false },
    { "<>", "", {}, false },
    { "<x a=1 b c=2>", "x", { { "a", "1" } }, true },
    { "<x a= >", "x", {}, true },
    { "<x a=\"open>", "x", { { "a", "open" } }, true },
  };
  for (const Case_s& test : cases) {
    SCOPED_TRACE(test.m_pzTag);
    TestLogRecorder_c log;
    std::map<String, String> attributes;
    EXPECT_EQ(TokenizeHTMLTag(test.m_pzTag, attributes), test.m_pzName);
    EXPECT_EQ(attributes, test.m_Attributes);
    // Compares in both directions, so a well-formed tag that logs the message fails as well.
    EXPECT_EQ(log.Contains("TokenizeHTMLTag(): Malformed tag"), test.m_bMalformed);
  }
}

// A ten-digit number beyond the Unicode range becomes U+FFFD, while eleven digits, an unknown name
// and a lone "&" stay as written.
TEST(HTMLTag, EntitiesDecodeAndEscape) {
  EXPECT_EQ(DecodeHTMLEntities("a&amp;b&lt;&gt;&quot;&nbsp;&mdash;&#36;&#1234567890;&#12345678901;&bogus;&"),
            "a&b<>\"\xc2\xa0\xe2\x80\x93$\xef\xbf\xbd&#12345678901;&bogus;&");
  EXPECT_EQ(EscapeForMarkup("$&\\<>\t\n\"'x"), "&#36;&amp;&#92;&lt;&gt;&#9;&#10;&quot;&#39;x");
  uint32_t nCodePoint = 0;
  // The result is the length of the entity with "&" and ";", so the text behind it is not counted.
  EXPECT_EQ(MatchHTMLEntity("&mdash;rest", &nCodePoint), 7u);
  EXPECT_EQ(nCodePoint, 8211u);
}

// The npc carries the flags m and p: "mp" shares two bits and beats "m" and "p" with one each.
// Trailing spaces shrink to one but are not trimmed.
TEST(TextRender, VariablesSegmentsAndSpaces) {
  TextNameProvider_s name { "Mira", TextFlagBit('f') };
  TextNameProvider_s npc { "Oskar", TextFlagBit('m') | TextFlagBit('p') };
  struct Case_s {
    const char* m_pzText;
    const char* m_pzOut;
  } cases[] = {
    { "Hello {name}, meet {npcname}.", "Hello Mira, meet Oskar." },
    { "{name|m:his|f:her} bag", "her bag" },
    { "{npcname|mp:them|m:him|p:it}", "them" },
    { "{npcname|m:first|p:second}", "second" },  // equal counts: the later wins
    { "{other} %5.2f %-03d #12 <b>bold</b> 100%", "{other} %5.2f %-03d #12 <b>bold</b> 100%" },
    { "a   b    {name}  ", "a b Mira " },
    { "open { brace", "open { brace" },
  };
  for (const Case_s& test : cases) {
    SCOPED_TRACE(test.m_pzText);
    EXPECT_EQ(RenderTextSegments(SplitTextSegments(test.m_pzText), name, npc), test.m_pzOut);
  }
  // Default providers have empty text, so a known variable vanishes instead of showing its source.
  EXPECT_EQ(RenderTextSegments(SplitTextSegments("[{name}]"), {}, {}), "[]");
  EXPECT_EQ(TextFlagsToLetters(ParseTextFlags("Zb3a0")), "abz03");
}

}  // namespace
