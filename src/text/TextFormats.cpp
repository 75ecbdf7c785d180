/*
 * Decodes language files and category data from memory and provides the helpers that hash key
 * names, decrypt texts and strip bracketed parts. Both parsers read through ByteReader_c, whose
 * failure flag sticks, so several fields can be read in a row and checked once. Counts and sizes
 * from the data are compared with the bytes that remain before anything is looped over or
 * allocated. For an encrypted text, TextKeyToWords turns the key string into four words, which
 * DecryptText then applies in place. The functions share no state; buffers and results belong to
 * the caller.
 */
#include "text/TextFormats.h"

#include <cstring>
#include <new>

#include "core/Debug.h"
#include "core/Hash.h"
#include "core/Tea.h"

namespace {

constexpr const char* kCategory = "LDB";
constexpr const char* kLanguageCategory = "LDB/LanguageEntry";

// Little-endian reader over a byte range with a sticky "ran past the end" flag.
class ByteReader_c {
 public:
  ByteReader_c(const uint8_t* pData, size_t nSize) : m_pData(pData), m_nSize(nSize) {}

  // Returns 0 on a failed read as well as for a stored 0, so callers have to ask Failed() where
  // the difference matters. The bytes B0 36 00 00 give 0x36B0, which is 14000.
  uint32_t ReadU32() {
    if (!Need(4)) return 0;
    uint32_t nValue = uint32_t(m_pData[m_nPos]) | uint32_t(m_pData[m_nPos + 1]) << 8 |
                      uint32_t(m_pData[m_nPos + 2]) << 16 | uint32_t(m_pData[m_nPos + 3]) << 24;
    m_nPos += 4;
    return nValue;
  }
  uint16_t ReadU16() {
    if (!Need(2)) return 0;
    uint16_t nValue = static_cast<uint16_t>(m_pData[m_nPos] | m_pData[m_nPos + 1] << 8);
    m_nPos += 2;
    return nValue;
  }
  bool ReadBytes(void* pOut, size_t n) {
    if (!Need(n)) return false;
    if (n) std::memcpy(pOut, m_pData + m_nPos, n);
    m_nPos += n;
    return true;
  }
  bool Skip(size_t n) {
    if (!Need(n)) return false;
    m_nPos += n;
    return true;
  }
  // A 32-bit length and that many bytes.
  bool ReadString(String& out) {
    // If the length itself cannot be read, it comes back as 0, but the sticky flag still makes the
    // next check fail. On failure out is left unchanged.
    uint32_t nLength = ReadU32();
    if (!Need(nLength)) return false;
    out.assign(reinterpret_cast<const char*>(m_pData + m_nPos), nLength);
    m_nPos += nLength;
    return true;
  }
  size_t Remaining() const { return m_nSize - m_nPos; }
  bool Failed() const { return m_bFailed; }

 private:
  // m_nPos never exceeds m_nSize, so the subtraction cannot wrap; comparing n with the rest also
  // avoids an overflow of m_nPos + n. After the first failure even a request for 0 bytes fails.
  bool Need(size_t n) {
    if (m_bFailed || n > m_nSize - m_nPos) {
      m_bFailed = true;
      return false;
    }
    return true;
  }

  const uint8_t* m_pData;
  size_t m_nSize;
  size_t m_nPos { 0 };
  bool m_bFailed { false };
};

}  // namespace

// ---- language file -----------------------------------------------------------------------------

int ParseLanguageFile(const uint8_t* pData, size_t nSize, LanguageEntry_s& entry) {
  ByteReader_c reader(pData, nSize);
  // Starts from an empty entry, so nothing of an earlier parse survives. After an error the entry
  // holds whatever was read so far, and only the return value tells.
  entry = LanguageEntry_s();
  (void)reader.ReadU32();  // header, ignored
  // This is the order in the file. The code comes first, so the error messages below can name the
  // language.
  String* apNames[] = { &entry.m_Code, &entry.m_SecondName, &entry.m_DisplayName, &entry.m_FourthName };
  for (String* pName : apNames) {
    // One extra byte follows each string and is not counted in its length.
    if (!reader.ReadString(*pName) || !reader.Skip(1)) {
      dbPrint(DBLEVEL_Error, kLanguageCategory, "Premature end of data in RDB language %s.\n", entry.m_Code.c_str());
      return TEXTERROR_LanguageBad;
    }
  }
  uint32_t nCategoryCount = reader.ReadU32();
  // A failed read also gives 0 and ends here. A language without categories is rejected without a
  // log line of its own.
  if (nCategoryCount == 0) return TEXTERROR_LanguageBad;
  // Each pair takes 8 bytes. Dividing the rest instead of multiplying the count avoids an
  // overflow, and the reads in the loop can then not run out of data.
  if (reader.Failed() || nCategoryCount > reader.Remaining() / 8) {
    dbPrint(DBLEVEL_Error, kLanguageCategory, "Premature end of data in RDB language %s.\n", entry.m_Code.c_str());
    return TEXTERROR_LanguageBad;
  }
  for (uint32_t i = 0; i < nCategoryCount; ++i) {
    uint32_t nCategory = reader.ReadU32();
    uint32_t nInstance = reader.ReadU32();
    if (nCategory == 0) {
      dbPrint(DBLEVEL_Error, kLanguageCategory, "Premature end of data in RDB language %s.\n", entry.m_Code.c_str());
      return TEXTERROR_LanguageBad;
    }
    // When a category is listed twice, the later instance replaces the earlier one.
    entry.m_Categories[nCategory] = nInstance;
  }
  // A 16-bit zero closes the category list; another value means that the data does not end where
  // the count said.
  if (reader.ReadU16() != 0 || reader.Failed()) {
    dbPrint(DBLEVEL_Error, kLanguageCategory, "Too much data in RDB language %s.\n", entry.m_Code.c_str());
    return TEXTERROR_BadData;
  }
  uint32_t nKeyCount = reader.ReadU32();
  // A key entry takes at least 12 bytes.
  if (reader.Failed() || nKeyCount > reader.Remaining() / 12) {
    dbPrint(DBLEVEL_Error, kLanguageCategory, "Premature end of data in RDB language %s.\n", entry.m_Code.c_str());
    return TEXTERROR_LanguageBad;
  }
  // Asked once before the loop, so a long key list does not repeat the query for each entry.
  bool bDetail = _dbShouldOutput(DBLEVEL_Detail1, kLanguageCategory);
  for (uint32_t i = 0; i < nKeyCount; ++i) {
    uint32_t nNumber = reader.ReadU32();
    String first, second;
    if (!reader.ReadString(first) || !reader.ReadString(second)) {
      dbPrint(DBLEVEL_Error, kLanguageCategory, "Premature end of data in RDB language %s.\n", entry.m_Code.c_str());
      return TEXTERROR_LanguageBad;
    }
    if (bDetail) {
      dbPrint(DBLEVEL_Detail1, kLanguageCategory, "Adding %s/%s to lookup at %u.\n", first.c_str(), second.c_str(),
              nNumber);
    }
    // The strings are moved into the map key, so the log output above has to come first.
    entry.m_Keys[{ std::move(first), std::move(second) }] = nNumber;
  }
  std::set<uint32_t>* apLists[] = { &entry.m_StripList, &entry.m_RedirectList };
  for (std::set<uint32_t>* pList : apLists) {
    // Both lists are optional: data that ends after the keys, or after the first list, is complete
    // and leaves the remaining sets empty.
    if (reader.Remaining() == 0) break;
    uint32_t nCount = reader.ReadU32();
    if (reader.Failed() || nCount > reader.Remaining() / 4) {
      dbPrint(DBLEVEL_Error, kLanguageCategory, "Premature end of data in RDB language %s.\n", entry.m_Code.c_str());
      return TEXTERROR_LanguageBad;
    }
    for (uint32_t i = 0; i < nCount; ++i) pList->insert(reader.ReadU32());
  }
  return TEXTERROR_None;
}

// ---- category data -----------------------------------------------------------------------------

int ParseCategoryData(const uint8_t* pData, size_t nSize, CategoryData_s& out) {
  out = CategoryData_s();
  ByteReader_c reader(pData, nSize);
  char aMagic[4] = {};
  if (!reader.ReadBytes(aMagic, 4)) {
    dbPrint(DBLEVEL_Warning, kCategory, "Reading from buffer failed.\n");
    return TEXTERROR_ReadPastEnd;
  }
  // The old version is recognised separately, so it gets its own error code instead of the one for
  // foreign data.
  if (std::memcmp(aMagic, "TDC1", 4) == 0) {
    dbPrint(DBLEVEL_Error, kCategory, "Category data is version 1, which is too old.\n");
    return TEXTERROR_OldVersion;
  }
  if (std::memcmp(aMagic, "TDC2", 4) != 0) {
    dbPrint(DBLEVEL_Error, kCategory, "Category data has no version header.\n");
    return TEXTERROR_NoHeader;
  }
  out.m_nCategory = reader.ReadU32();
  out.m_nFileFlags = reader.ReadU32();
  uint32_t nDataSize = reader.ReadU32();
  uint32_t nEntryCount = reader.ReadU32();
  // One check covers the four numbers above, because a failure in any of them sticks.
  if (reader.Failed()) {
    dbPrint(DBLEVEL_Warning, kCategory, "Reading from buffer failed.\n");
    return TEXTERROR_ReadPastEnd;
  }
  if (out.m_nCategory == 0) {
    dbPrint(DBLEVEL_Error, kCategory, "Got illegal category, data must be bad.\n");
    return TEXTERROR_BadData;
  }
  // The order of the conditions below matters: the block size is checked before it is subtracted,
  // so the rest cannot wrap. With 52 bytes left and a block of 20, at most (52 - 20) / 16 = 2
  // entries are accepted.
  MD5Hash_t digest;
  // The block and the entries must be there before anything is allocated for them.
  if (!reader.ReadBytes(digest.m_aBytes.data(), digest.m_aBytes.size()) || nDataSize > reader.Remaining() ||
      nEntryCount > (reader.Remaining() - nDataSize) / 16) {
    dbPrint(DBLEVEL_Warning, kCategory, "Reading from buffer failed.\n");
    return TEXTERROR_ReadPastEnd;
  }
  // One spare zero byte after the block, so a text always ends inside it.
  out.m_pBlock.reset(new (std::nothrow) char[size_t(nDataSize) + 1]);
  if (!out.m_pBlock) {
    dbPrint(DBLEVEL_Error, kCategory, "Could not allocate memory for loading textdata.\n");
    return TEXTERROR_NoMemory;
  }
  out.m_pBlock[nDataSize] = '\0';
  out.m_nBlockSize = nDataSize;
  (void)reader.ReadBytes(out.m_pBlock.get(), nDataSize);
  // The digest covers the block alone and not the entry table, so the offsets and lengths of the
  // entries are checked one by one below.
  if (ComputeMD5(out.m_pBlock.get(), nDataSize) != digest) {
    dbPrint(DBLEVEL_Error, kCategory, "Textdata is corrupted.\n");
    out.m_pBlock.reset();
    return TEXTERROR_BadData;
  }
  out.m_Texts.reserve(nEntryCount);
  for (uint32_t i = 0; i < nEntryCount; ++i) {
    CategoryText_s text;
    text.m_nNumber = reader.ReadU32();
    text.m_nFlags = reader.ReadU32();
    text.m_nOffset = reader.ReadU32();
    text.m_nLength = reader.ReadU32();
    // An offset equal to the block size passes here, but the next check then admits only a length
    // of 0.
    if (text.m_nOffset > nDataSize) {
      dbPrint(DBLEVEL_Error, kCategory, "(%u:%u) offset(%u) larger than size(%u).\n", out.m_nCategory, text.m_nNumber,
              text.m_nOffset, nDataSize);
      // Block and texts are dropped together, so no entry is left that refers to a released block.
      out.m_pBlock.reset();
      out.m_Texts.clear();
      return TEXTERROR_BadOffset;
    }
    // Added in 64 bits: offset 16 with length 4294967295 would wrap to 15 in 32 bits and pass.
    if (uint64_t(text.m_nOffset) + text.m_nLength > nDataSize) {
      dbPrint(DBLEVEL_Error, kCategory, "(%u:%u) offset(%u)+length(%u) larger than size(%u).\n", out.m_nCategory,
              text.m_nNumber, text.m_nOffset, text.m_nLength, nDataSize);
      out.m_pBlock.reset();
      out.m_Texts.clear();
      return TEXTERROR_BadOffset;
    }
    out.m_Texts.push_back(text);
  }
  if (reader.Failed()) {
    dbPrint(DBLEVEL_Warning, kCategory, "Reading from buffer failed.\n");
    return TEXTERROR_ReadPastEnd;
  }
  return TEXTERROR_None;
}

// ---- hashing, keys, decryption -----------------------------------------------------------------

uint32_t ElfHash(std::string_view text) {
  // Shifts in four bits per character and folds the top four bits back into bits 4 to 7, so the
  // result stays below 2^28. "ab" gives 97 * 16 + 98 = 1650; an empty text gives 0.
  uint32_t h = 0;
  for (unsigned char c : text) {
    h = (h << 4) + c;
    uint32_t g = h & 0xF0000000u;
    if (g != 0) h ^= g >> 24;
    h &= ~g;
  }
  return h;
}

// Maps a key character to a base-85 digit: '!' is 0 and 'u' is 84. The letters v to z stand in for
// the five characters that markup would have to escape, so a key fits into an attribute as it is.
int TextKeyDigit(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  if (u >= 33 && u <= 117) return u - 33;
  switch (c) {
    case 'v': return 1;   // '"'
    case 'w': return 5;   // '&'
    case 'x': return 6;   // '\''
    case 'y': return 27;  // '<'
    case 'z': return 29;  // '>'
    default: return -1;
  }
}

// Five characters make one word, most significant digit first: "vwxyz" has the digits 1, 5, 6, 27,
// 29 and gives 55316924. Large groups such as "uuuuu" exceed 32 bits and wrap. Words beyond the
// end of the key are 0.
void TextKeyToWords(std::string_view key, uint32_t aWords[4]) {
  for (size_t nWord = 0; nWord < 4; ++nWord) {
    uint32_t nValue = 0;
    for (size_t i = nWord * 5; i < nWord * 5 + 5 && i < key.size(); ++i) {
      int nDigit = TextKeyDigit(key[i]);
      // An invalid character ends its own word only; the next word still starts at its fixed
      // position.
      if (nDigit < 0) break;
      nValue = nValue * 85u + static_cast<uint32_t>(nDigit);
    }
    aWords[nWord] = nValue;
  }
}

namespace {

uint32_t LoadLE(const char* p) {
  // Goes through unsigned bytes, so values above 127 are not sign-extended, and neither alignment
  // nor the byte order of the machine matters.
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return uint32_t(u[0]) | uint32_t(u[1]) << 8 | uint32_t(u[2]) << 16 | uint32_t(u[3]) << 24;
}

void StoreLE(char* p, uint32_t nValue) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>((nValue >> (8 * i)) & 0xFF);
}

}  // namespace

// Rounds nLength up to whole blocks as far as nAvailable allows: 11 of 16 available bytes decrypt
// both blocks, 11 of 12 only the first. The text is changed in place, so a second call on it would
// scramble it again.
void DecryptText(char* pText, size_t nLength, size_t nAvailable, const uint32_t aKey[4]) {
  for (size_t nOffset = 0; nOffset < nLength && nOffset + 8 <= nAvailable; nOffset += 8) {
    uint32_t v[2] = { LoadLE(pText + nOffset), LoadLE(pText + nOffset + 4) };
    TeaDecipher(v, aKey);
    StoreLE(pText + nOffset, v[0]);
    StoreLE(pText + nOffset + 4, v[1]);
  }
}

// Works on whole blocks only and leaves up to seven bytes at the end as they are, so callers pad
// the text to a multiple of 8 first.
void EncryptText(char* pText, size_t nLength, const uint32_t aKey[4]) {
  for (size_t nOffset = 0; nOffset + 8 <= nLength; nOffset += 8) {
    uint32_t v[2] = { LoadLE(pText + nOffset), LoadLE(pText + nOffset + 4) };
    TeaEncipher(v, aKey);
    StoreLE(pText + nOffset, v[0]);
    StoreLE(pText + nOffset + 4, v[1]);
  }
}

// Compacts in place; the write position never passes the read position. Brackets do not nest:
// "[a[b]c]" leaves "c", because the first ']' ends the skipping. An unclosed '[' drops the rest of
// the text.
size_t StripBracketedParts(char* pText, size_t nLength) {
  size_t nOut = 0;
  bool bInside = false;
  for (size_t i = 0; i < nLength; ++i) {
    char c = pText[i];
    if (c == '[') {
      bInside = true;
    } else if (c == ']') {
      bInside = false;
    } else if (!bInside) {
      pText[nOut++] = c;
    }
  }
  // Trimming comes after the removal, because a removed part leaves its neighbouring space at the
  // edge. Spaces inside the text stay.
  size_t nStart = 0;
  while (nStart < nOut && pText[nStart] == ' ') ++nStart;
  size_t nEnd = nOut;
  while (nEnd > nStart && pText[nEnd - 1] == ' ') --nEnd;
  // Source and target overlap, which memmove allows and memcpy does not.
  if (nStart > 0) std::memmove(pText, pText + nStart, nEnd - nStart);
  size_t nNew = nEnd - nStart;
  // The terminator is written only when the text got shorter, since the byte at nLength may lie
  // outside the caller's buffer.
  if (nNew < nLength) pText[nNew] = '\0';
  return nNew;
}
