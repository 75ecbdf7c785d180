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
