/*
 * Converts a text reference between its string form and an entry of category, number, key name,
 * flags and key string. Parsing tokenizes the tag, decodes the values and then picks out the known
 * attributes; text that is not a tag becomes a key name in the common category. The text itself is
 * looked up only when GetString is called.
 */
#include "text/RemoteEntry.h"

#include <cstdlib>
#include <map>

#include "core/Debug.h"
#include "text/HTMLTag.h"
#include "text/TextDatabase.h"

namespace {

// A decimal attribute value; 0 for text that is not a decimal number.
uint32_t DecimalValue(const String& text) {
  if (text.empty() || text.find_first_not_of("0123456789") != String::npos) return 0;
  uint32_t nValue = 0;
  for (char c : text) nValue = nValue * 10u + static_cast<uint32_t>(c - '0');
  return nValue;
}

}  // namespace

// The number is derived from the key name, as FromString does for a token, so both ways of naming
// a text give the same number.
RemoteEntry_c::RemoteEntry_c(uint32_t nCategory, const String& keyName)
    : m_nCategory(nCategory), m_nNumber(ElfHash(keyName)), m_KeyName(keyName) {}

RemoteEntry_c RemoteEntry_c::FromString(std::string_view text) {
  if (text.empty() || text.front() != '<') return RemoteEntry_c(TEXTCATEGORY_Common, String(text));

  RemoteEntry_c entry;
  std::map<String, String> attributes;
  (void)TokenizeHTMLTag(text, attributes);
  // Decoding comes before any lookup, so numbers, names and flags are all compared in plain form.
  for (auto& [name, value] : attributes) value = DecodeHTMLEntities(value);
  // An id wins over a token; the token is then ignored and the key name is not set from it.
  if (auto it = attributes.find("id"); it != attributes.end()) {
    entry.m_nNumber = DecimalValue(it->second);
  } else if (auto itToken = attributes.find("token"); itToken != attributes.end()) {
    entry.m_KeyName = itToken->second;
    entry.m_nNumber = ElfHash(entry.m_KeyName);
  } else {
    // Parsing goes on after this error, so category, key and flags are still taken over.
    dbPrint(DBLEVEL_Error, "LDB", "Error creating RemoteEntry from HTML. Missing ID/Token in '%.*s'.\n",
            static_cast<int>(text.size()), text.data());
  }
  if (auto it = attributes.find("category"); it != attributes.end()) {
    uint32_t nCategory = DecimalValue(it->second);
    // A result of 0 means the value is not a usable number, so it is tried as a category name:
    // "14000" is used directly, "Patcher" goes to CategoryByName.
    entry.m_nCategory = nCategory != 0 ? nCategory : CategoryByName(it->second);
  }
  if (auto it = attributes.find("key"); it != attributes.end()) entry.m_KeyString = it->second;
  if (auto it = attributes.find("flags"); it != attributes.end()) entry.m_nFlags = ParseTextFlags(it->second);
  return entry;
}

String RemoteEntry_c::GetString() const {
  return GetReferenceText(m_nCategory, m_nNumber, m_KeyName, m_nFlags, m_KeyString);
}

String RemoteEntry_c::ToMarkup() const {
  String key = EscapeForMarkup(m_KeyString.empty() ? String(TEXTKEY_Default) : m_KeyString);
  String flags = TextFlagsToLetters(m_nFlags);
  // The token form leaves out the number, since FromString hashes it from the name again.
  if (!m_KeyName.empty()) {
    return StringPrintf("<localized token=\"%s\" category=\"%d\" flags=\"%s\" key=\"%s\" >",
                        EscapeForMarkup(m_KeyName).c_str(), static_cast<int>(m_nCategory), flags.c_str(), key.c_str());
  }
  return StringPrintf("<localized id=\"%d\" category=\"%d\" flags=\"%s\" key=\"%s\" >", static_cast<int>(m_nNumber),
                      static_cast<int>(m_nCategory), flags.c_str(), key.c_str());
}
