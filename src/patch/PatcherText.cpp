/*
 * Finds a text by asking an installed look-up first, then the text database; only the patcher
 * category has a third step, the built-in default. The look-up pointer is the only state kept
 * here. Each search loads it once, so a change from another thread cannot turn it null between the
 * test and the call.
 */
#include "patch/PatcherText.h"

#include <atomic>

#include "text/TextDatabase.h"

namespace {

std::atomic<TextLookup_t> s_pLookup { nullptr };

}  // namespace

const char* GetPatcherTextDefault(uint32_t nNumber) { return TextDatabase_n::FindStatusTextDefault(nNumber); }

String GetPatcherText(uint32_t nNumber) {
  if (nNumber == 0) return {};
  String text;
  if (TextLookup_t pLookup = s_pLookup.load(); pLookup != nullptr && pLookup(TEXTCATEGORY_Patcher, nNumber, text)) {
    return text;
  }
  // The text database (the player's language), else the English default of the status table.
  if (LookupText(TEXTCATEGORY_Patcher, nNumber, text)) return text;
  const char* pzDefault = GetPatcherTextDefault(nNumber);
  return pzDefault != nullptr ? String(pzDefault) : String();
}

String GetCategoryText(uint32_t nCategory, uint32_t nNumber) {
  String text;
  if (TextLookup_t pLookup = s_pLookup.load(); pLookup != nullptr && pLookup(nCategory, nNumber, text)) return text;
  if (LookupText(nCategory, nNumber, text)) return text;
  return {};
}

void SetTextLookup(TextLookup_t pLookup) { s_pLookup.store(pLookup); }

// There is no escape for a mark: a '%' before any other character is copied as it stands. "%s of
// %d" with the single argument "3" gives "3 of ".
String FillTextArguments(std::string_view pattern, std::initializer_list<String> arguments) {
  String text;
  auto next = arguments.begin();
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '%' && i + 1 < pattern.size() && (pattern[i + 1] == 's' || pattern[i + 1] == 'd')) {
      if (next != arguments.end()) text += *next++;
      ++i;
    } else {
      text += pattern[i];
    }
  }
  return text;
}
