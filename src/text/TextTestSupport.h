// Test helper (header only, for the tests of this folder): writes language and category files in
// the byte layout the database reads, so each test can make exactly the damage it needs.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/Hash.h"

namespace TextTest_n {

// Least significant byte first on every host: 14000 (0x36B0) becomes B0 36 00 00.
inline void PutU32(std::string& out, uint32_t nValue) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((nValue >> (8 * i)) & 0xFF);
}

// The length leaves the extra byte out: "en" with it is 02 00 00 00 65 6E 00, seven bytes for a
// length of 2.
inline void PutString(std::string& out, const std::string& text, bool bExtraByte) {
  PutU32(out, static_cast<uint32_t>(text.size()));
  out += text;
  if (bExtraByte) out += '\0';
}

struct Language_s {
  std::string m_Code { "en" };
  std::string m_DisplayName { "English" };
  std::vector<std::pair<uint32_t, uint32_t>> m_Categories { { 14000, 1 } };
  std::vector<std::pair<uint32_t, std::pair<std::string, std::string>>> m_Keys;
  std::vector<uint32_t> m_StripList;
  std::vector<uint32_t> m_RedirectList;
  // False ends the file right after the keys, without even the two zero counts that empty lists
  // would write.
  bool m_bWriteLists { true };
};

inline Language_s Language(const std::string& code, const std::string& displayName,
                           std::vector<std::pair<uint32_t, uint32_t>> categories) {
  Language_s language;
  language.m_Code = code;
  language.m_DisplayName = displayName;
  language.m_Categories = std::move(categories);
  return language;
}

// Each count is taken from its container, so it agrees with the entries behind it; a test that
// wants a mismatch has to change the returned bytes.
inline std::string LanguageFile(const Language_s& language) {
  std::string out;
  PutU32(out, 1);
  PutString(out, language.m_Code, true);
  PutString(out, language.m_Code + "-second", true);
  PutString(out, language.m_DisplayName, true);
  PutString(out, language.m_Code + "-fourth", true);
  PutU32(out, static_cast<uint32_t>(language.m_Categories.size()));
  for (const auto& [nCategory, nInstance] : language.m_Categories) {
    PutU32(out, nCategory);
    PutU32(out, nInstance);
  }
  // The size constructor is needed: appending the literal "\0\0" would stop at its first zero and
  // add nothing.
  out += std::string(2, '\0');
  PutU32(out, static_cast<uint32_t>(language.m_Keys.size()));
  for (const auto& [nNumber, names] : language.m_Keys) {
    PutU32(out, nNumber);
    PutString(out, names.first, false);
    PutString(out, names.second, false);
  }
  if (language.m_bWriteLists) {
    PutU32(out, static_cast<uint32_t>(language.m_StripList.size()));
    for (uint32_t n : language.m_StripList) PutU32(out, n);
    PutU32(out, static_cast<uint32_t>(language.m_RedirectList.size()));
    for (uint32_t n : language.m_RedirectList) PutU32(out, n);
  }
  return out;
}

struct Text_s {
  uint32_t m_nNumber;
  std::string m_Text;
  uint32_t m_nFlags { 0 };
};

// "TDC2" category data; texts are zero-terminated in the block.
inline std::string CategoryFile(uint32_t nCategory, uint32_t nFileFlags, const std::vector<Text_s>& texts) {
  std::string data;
  std::vector<uint32_t> offsets;
  for (const Text_s& text : texts) {
    // Offsets count from the start of the text block, not of the file: "ab" and "c" give 0 and 3,
    // in a block of 5 bytes.
    offsets.push_back(static_cast<uint32_t>(data.size()));
    data += text.m_Text;
    data += '\0';
  }
  // The digest covers the text block with its terminators but neither the header nor the table
  // behind it, so a change to a number, flag or offset leaves it matching.
  MD5Hash_t digest = ComputeMD5(data.data(), data.size());
  std::string out = "TDC2";
  PutU32(out, nCategory);
  PutU32(out, nFileFlags);
  PutU32(out, static_cast<uint32_t>(data.size()));
  PutU32(out, static_cast<uint32_t>(texts.size()));
  out.append(reinterpret_cast<const char*>(digest.m_aBytes.data()), digest.m_aBytes.size());
  out += data;
  // Entries keep the order of texts, unsorted and with repeated numbers intact.
  for (size_t i = 0; i < texts.size(); ++i) {
    PutU32(out, texts[i].m_nNumber);
    PutU32(out, texts[i].m_nFlags);
    PutU32(out, offsets[i]);
    PutU32(out, static_cast<uint32_t>(texts[i].m_Text.size()));
  }
  return out;
}

}  // namespace TextTest_n
