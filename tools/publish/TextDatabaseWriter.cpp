/*
 * Turns language and category structures into the bytes of the text database files, built field by
 * field in an IOBuffer and handed back as a vector. Nothing is validated and no state is kept, so
 * sizes and counts have to fit 32 bits when they come in. The text hash stands apart: neither
 * writer calls it.
 */
#include "TextDatabaseWriter.h"

#include "core/Hash.h"
#include "core/IOBuffer.h"

namespace {

void WriteName(IOBuffer& out, const std::string& text) {
  out.WriteString(text, false);
  out.WriteU8(0);  // the extra byte the reader skips
}

std::vector<uint8_t> Bytes(IOBuffer& buffer) { return { buffer.GetData(), buffer.GetData() + buffer.GetSize() }; }

}  // namespace

std::vector<uint8_t> WriteLanguageFile(const LanguageFile_s& language) {
  IOBuffer out;
  out.WriteU32(1);
  WriteName(out, language.m_Code);
  WriteName(out, language.m_SecondName);
  WriteName(out, language.m_DisplayName);
  WriteName(out, language.m_FourthName);
  out.WriteU32(static_cast<uint32_t>(language.m_Categories.size()));
  for (const auto& [nCategory, nInstance] : language.m_Categories) {
    out.WriteU32(nCategory);
    out.WriteU32(nInstance);
  }
  out.WriteU16(0);
  out.WriteU32(static_cast<uint32_t>(language.m_Keys.size()));
  for (const auto& [nNumber, names] : language.m_Keys) {
    out.WriteU32(nNumber);
    out.WriteString(names.first, false);
    out.WriteString(names.second, false);
  }
  out.WriteU32(static_cast<uint32_t>(language.m_StripList.size()));
  for (uint32_t nCategory : language.m_StripList) out.WriteU32(nCategory);
  out.WriteU32(static_cast<uint32_t>(language.m_RedirectList.size()));
  for (uint32_t nCategory : language.m_RedirectList) out.WriteU32(nCategory);
  return Bytes(out);
}

std::vector<uint8_t> WriteCategoryFile(uint32_t nCategory, uint32_t nFileFlags, const std::vector<TextEntry_s>& texts) {
  std::string data;
  std::vector<uint32_t> offsets;
  for (const TextEntry_s& text : texts) {
    // Offsets count from the start of the text block, not of the file: texts "ab" and "c" give 0
    // and 3, as the zero after "ab" takes one byte. The lengths written further down leave that
    // zero out.
    offsets.push_back(static_cast<uint32_t>(data.size()));
    data += text.m_Text;
    data.push_back('\0');
  }
  MD5Hash_t digest = ComputeMD5(data.data(), data.size());
  IOBuffer out;
  out.WriteU32(TEXTCATEGORY_Tag);
  out.WriteU32(nCategory);
  out.WriteU32(nFileFlags);
  out.WriteU32(static_cast<uint32_t>(data.size()));
  out.WriteU32(static_cast<uint32_t>(texts.size()));
  out.Write(digest.m_aBytes.data(), digest.m_aBytes.size());
  out.Write(data.data(), data.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    out.WriteU32(texts[i].m_nNumber);
    out.WriteU32(texts[i].m_nFlags);
    out.WriteU32(offsets[i]);
    out.WriteU32(static_cast<uint32_t>(texts[i].m_Text.size()));
  }
  return Bytes(out);
}

uint32_t TextElfHash(const std::string& text) {
  uint32_t h = 0;
  for (unsigned char c : text) {
    h = (h << 4) + c;
    // The top four bits are folded into bits 4 to 7 and then cleared, so the result stays below
    // 2^28. Short texts skip this: "ab" gives 0x61 * 16 + 0x62 = 0x672.
    uint32_t g = h & 0xF0000000u;
    if (g) h ^= g >> 24;
    h &= ~g;
  }
  return h;
}
