/*
 * Turns one movie key into display text: plain keys pass through, and the others are looked up
 * through RemoteEntry_c by category and key.
 */
#include "gui/PatcherTranslator.h"

#include "text/RemoteEntry.h"
#include "text/TextDatabase.h"
#include "text/TextFormats.h"

Translation_s PatcherTranslator::Translate(const String& key) {
  Translation_s result;
  result.m_Text = key;
  if (key.size() <= 1 || key[0] != '$') return result;
  // Set before the lookup, so a key without stored text gives an empty text that still counts as
  // translated.
  result.m_bTranslated = true;
  if (key[1] == '$') {
    result.m_Text = key.substr(1);
    return result;
  }
  String rest = key.substr(1);
  size_t nColon = rest.find(':');
  if (nColon == String::npos) {
    // rest has at least one character here, because shorter keys returned above.
    result.m_bHtml = rest[0] == '<';
    result.m_Text = RemoteEntry_c::FromString(rest).GetString();
  } else {
    uint32_t nCategory = CategoryByName(rest.substr(0, nColon));
    result.m_Text = RemoteEntry_c(nCategory, rest.substr(nColon + 1)).GetString();
  }
  // The movie takes the text as it is shown: no trailing line breaks.
  while (!result.m_Text.empty() && (result.m_Text.back() == '\n' || result.m_Text.back() == '\r'))
    result.m_Text.pop_back();
  return result;
}
