// The texts and message boxes of the application shell.
//
// Numbered texts come from GetPatcherText (the patcher text category of the text database in the
// player's language, with the English defaults of the status table); texts named by a key are
// looked up under the ELF hash of the key, with the English default given by the caller when
// neither has one. Message boxes go
// through the dialog service (a native dialog in the window, a prompt on a terminal, else the
// default button with the text in the log). Main thread (dialogs are modal).
#pragma once

#include <cstdint>
#include <string_view>

#include "core/String.h"
#include "patch/PatcherText.h"
#include "platform/Dialog.h"

// The patcher text numbered by the ELF hash of the key; englishDefault when there is none.
[[nodiscard]] String KeyTextOr(std::string_view key, std::string_view englishDefault);
// GetPatcherText(n), or englishDefault when the text table has nothing for n.
[[nodiscard]] String PatcherTextOr(uint32_t nNumber, std::string_view englishDefault);

// A message box without owner window; returns the button (DIALOGID_*).
int ShowShellMessageBox(std::string_view title, std::string_view body, Platform_n::MessageBoxStyle_e eStyle,
                        Platform_n::DialogIcon_e eIcon);
