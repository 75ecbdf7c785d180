// Texts of the update manager's status and error lines: text n of the patcher text category
// (14000) in the player's language, with built-in English defaults (the status text table).
//
// The texts come from the text database (text/TextDatabase.h) in the player's language; before it
// is initialised, and for texts it lacks, the English defaults of its status text table serve. A
// look-up installed with SetTextLookup (tests) is asked first. Any thread.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "core/String.h"
#include "text/PatcherTexts.h"

constexpr uint32_t TEXTCATEGORY_Patcher = 14000;
constexpr uint32_t TEXTCATEGORY_SimpleSettings = 14500;

// The text of number n in the patcher category: the look-up's text, else the English default,
// else empty. Number 0 is always the empty text.
[[nodiscard]] String GetPatcherText(uint32_t nNumber);
// The English default of number n; nullptr when the table has none.
[[nodiscard]] const char* GetPatcherTextDefault(uint32_t nNumber);
// The text of (category, number) from the installed look-up; empty when it has none (there are
// no defaults outside the patcher category).
[[nodiscard]] String GetCategoryText(uint32_t nCategory, uint32_t nNumber);

// A text with "%s" and "%d" marks (from the text database: never handed to printf) with the
// arguments put in their places, in order; marks beyond the arguments are dropped.
[[nodiscard]] String FillTextArguments(std::string_view pattern, std::initializer_list<String> arguments);

// A look-up asked before the text database: true with the text in out when it has the text.
// Called from the main thread and the patch thread; it must be thread-safe. nullptr removes it.
using TextLookup_t = bool (*)(uint32_t nCategory, uint32_t nNumber, String& out);
void SetTextLookup(TextLookup_t pLookup);
