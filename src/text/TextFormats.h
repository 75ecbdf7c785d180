// The text database's file formats and text transformations, free of database state: the
// language file ("*.tdbl"), the category file ("TDC2", also the content of a text resource after
// its 12-byte prefix), the ELF hash of key names, the decryption key strings, text decryption and
// the strip rule for bracketed parts.
//
// Both parsers never trust a count: each is checked against the bytes that remain before anything
// is allocated. Pure functions (apart from their log lines): any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "core/String.h"

inline constexpr uint32_t TEXTCATEGORY_Common = 100;
inline constexpr uint32_t TEXTCATEGORY_PatcherTexts = 14000;
inline constexpr uint32_t TEXTRESOURCE_Type = 1030002;
inline constexpr size_t TEXTRESOURCE_SkippedPrefix = 12;  // bytes of a text resource before the category data
inline constexpr size_t TEXTKEY_Length = 20;              // characters of a decryption key string

// Category file flags.
enum : uint32_t {
  TEXTFILEFLAG_Encrypted = 0x1,
  TEXTFILEFLAG_Strip = 0x2,
};

// Error codes of the loading steps.
// clang-format off
enum : int {
  TEXTERROR_None              = 0,
  TEXTERROR_LanguageBad       = -1,  // language file: no categories, a category 0, or too short
  TEXTERROR_BadData           = 2,   // data after the category list; category 0; digest mismatch
  TEXTERROR_ReadPastEnd       = 3,
  TEXTERROR_NoMemory          = 4,
  TEXTERROR_BadOffset         = 5,
  TEXTERROR_OldVersion        = 7,
  TEXTERROR_NoHeader          = 8,
  TEXTERROR_CannotRead        = 30,
  TEXTERROR_UnknownLanguage   = 31,
  TEXTERROR_CategoryMissing   = 40,
};
// clang-format on

// One language file.
struct LanguageEntry_s {
  String m_Code;
  String m_SecondName;
  String m_DisplayName;
  String m_FourthName;
  std::map<uint32_t, uint32_t> m_Categories;  // category -> text resource instance
  std::map<std::pair<String, String>, uint32_t> m_Keys;
  std::set<uint32_t> m_StripList;
  std::set<uint32_t> m_RedirectList;
};

// Parses a language file; TEXTERROR_None on success (see TEXTERROR_* for the rest).
[[nodiscard]] int ParseLanguageFile(const uint8_t* pData, size_t nSize, LanguageEntry_s& entry);

// One text of a parsed category: where it lies in the data block.
struct CategoryText_s {
  uint32_t m_nNumber { 0 };
  uint32_t m_nFlags { 0 };
  uint32_t m_nOffset { 0 };
  uint32_t m_nLength { 0 };
};

// A parsed category. The data block holds the texts (each zero-terminated by the writer; readers
// use offset and length and never rely on the terminator).
struct CategoryData_s {
  uint32_t m_nCategory { 0 };
  uint32_t m_nFileFlags { 0 };
  std::unique_ptr<char[]> m_pBlock;
  uint32_t m_nBlockSize { 0 };
  std::vector<CategoryText_s> m_Texts;
};

// Parses category data ("TDC2"); TEXTERROR_None on success. Logs the failures (category "LDB").
[[nodiscard]] int ParseCategoryData(const uint8_t* pData, size_t nSize, CategoryData_s& out);

// The ELF hash of the System V ABI over the bytes of text.
[[nodiscard]] uint32_t ElfHash(std::string_view text);

// The characters of key strings. The Ascii85 digits are the characters 33 ("!") to 117 ("u");
// five more characters stand for the digits whose own characters clash with mark-up:
// "v" for 1 ("\""), "w" for 5 ("&"), "x" for 6 ("'"), "y" for 27 ("<"), "z" for 29 (">").
// The value of a key character, or -1 when it is none.
[[nodiscard]] int TextKeyDigit(char c);
// The four TEA key words of a key string: five characters per word, base 85, most significant
// first, 32-bit wrap-around; a character that is no key digit ends its word early.
void TextKeyToWords(std::string_view key, uint32_t aWords[4]);
// The key string written into mark-up when a reference has none.
inline constexpr const char* TEXTKEY_Default = "Ashkarra-Lore-Seal01";

// Decrypts nLength bytes at pText in place, in whole 8-byte blocks (two little-endian words, TEA,
// 32 cycles). Only blocks that lie completely within nAvailable bytes are decrypted, so a length
// that is not a multiple of 8 never reaches past the data block; writers pad encrypted texts to
// whole blocks.
void DecryptText(char* pText, size_t nLength, size_t nAvailable, const uint32_t aKey[4]);
// The inverse (publishing tools and tests): encrypts whole 8-byte blocks in place.
void EncryptText(char* pText, size_t nLength, const uint32_t aKey[4]);

// Removes every "[" ... "]" part (an unclosed "[" removes the rest), then leading and trailing
// spaces. Works in place; returns the new length.
size_t StripBracketedParts(char* pText, size_t nLength);
