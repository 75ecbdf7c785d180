/*
 * Looks up shell texts with an English fallback and forwards message boxes; a key is hashed first
 * and then takes the numbered path.
 */
#include "app/shell/ShellTexts.h"

#include "text/TextFormats.h"

#include "patch/PatcherText.h"

String PatcherTextOr(uint32_t nNumber, std::string_view englishDefault) {
  String text = GetPatcherText(nNumber);
  // An empty text counts as missing.
  return text.empty() ? String(englishDefault) : text;
}

String KeyTextOr(std::string_view key, std::string_view englishDefault) {
  return PatcherTextOr(ElfHash(key), englishDefault);
}

int ShowShellMessageBox(std::string_view title, std::string_view body, Platform_n::MessageBoxStyle_e eStyle,
                        Platform_n::DialogIcon_e eIcon) {
  return Platform_n::ShowMessageBox(title, body, eStyle, eIcon);
}
