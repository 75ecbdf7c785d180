// Writers of the game's text database files, used by the sample game: the language files
// ("text/<code>.tdbl") and the category files ("text/<code>/<category>.tdbc", "TDC2"), whose
// bytes after a 12-byte prefix are also the content of a text resource (type 1030002).
// Little-endian throughout. Pure functions: any thread.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "text/TextFormats.h"

constexpr uint32_t TEXTCATEGORY_Tag = 0x32434454;  // bytes "TDC2"
// The prefix of a text resource before the category file, TEXTRESOURCE_SkippedPrefix bytes that
// the text database skips: here u32 category, u32 language (two letters, first in the low
// byte), u32 0.
constexpr uint32_t TEXTRESOURCE_PrefixSize = TEXTRESOURCE_SkippedPrefix;

struct TextEntry_s {
  uint32_t m_nNumber { 0 };
  uint32_t m_nFlags { 0 };
  std::string m_Text;
};

struct LanguageFile_s {
  std::string m_Code;  // "en"
  std::string m_SecondName;
  std::string m_DisplayName;  // shown in the language list
  std::string m_FourthName;
  std::vector<std::pair<uint32_t, uint32_t>> m_Categories;  // category -> text resource instance (not 0)
  std::vector<std::pair<uint32_t, std::pair<std::string, std::string>>> m_Keys;
  std::vector<uint32_t> m_StripList;
  std::vector<uint32_t> m_RedirectList;
};

// The language file: header word, four names (each a u32 length, the bytes and one more zero
// byte), the category table, a u16 terminator 0, the key table, the strip and redirect lists.
std::vector<uint8_t> WriteLanguageFile(const LanguageFile_s& language);

// A "TDC2" category file: header with the MD5 of the data block, the zero-terminated texts,
// then one entry (number, flags, offset, length) per text. Flags: bit 0 encrypted, bit 1 strip.
std::vector<uint8_t> WriteCategoryFile(uint32_t nCategory, uint32_t nFileFlags, const std::vector<TextEntry_s>& texts);

// The ELF hash of the System V ABI (text numbers of keyed texts).
uint32_t TextElfHash(const std::string& text);
