#include "app/shell/ShellTexts.h"

#include "patch/PatcherText.h"

uint32_t KeyTextNumber(std::string_view key) {
  uint32_t h = 0;
  for (unsigned char c : key) {
    h = (h << 4) + c;
    uint32_t g = h & 0xF0000000u;
    if (g != 0) h ^= g >> 24;
    h &= ~g;
  }
  return h;
}

String PatcherTextOr(uint32_t nNumber, std::string_view englishDefault) {
  String text = GetPatcherText(nNumber);
  return text.empty() ? String(englishDefault) : text;
}

String TextByKey(std::string_view key, std::string_view englishDefault) {
  return PatcherTextOr(KeyTextNumber(key), englishDefault);
}

int ShowShellMessageBox(std::string_view title, std::string_view body, Platform_n::MessageBoxStyle_e eStyle,
                        Platform_n::DialogIcon_e eIcon) {
  return Platform_n::ShowMessageBox(title, body, eStyle, eIcon);
}
