// The text database ("LDB"): every user-visible string in the player's language.
//
// Texts are addressed by (category, number); a number is a small constant or the ELF hash of a
// key name. The installed languages come from the language files (base folder + "text/*.tdbl");
// the texts of the current language are loaded category by category, on the first lookup after
// start or after a language change, from the resource database (type 1030002) or from the
// category files "%stext/%s/%08d.tdbc" (base folder, language code, category). "tdbc_override"
// (a named value, read by InitTextDatabase) puts the files first. A file that does not parse is
// deleted, so the next update fetches a fresh copy.
//
// There is one database per process, created on first use; ShutdownTextDatabase empties it.
// Threads: the main thread and the patch thread both look texts up; one lock of the database
// guards every table (loading, decryption and the missing-text record change them). Observers
// of language changes and the named value "Language" are told after the lock is released.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "core/String.h"
#include "text/TextFormats.h"
#include "text/TextRender.h"

class HTTPSubmit_c;

// Initialises the database: languages, the current language (named value "Language", else "en",
// with the logged fall-back to "en"), its categories and the category-name table. Returns the last
// nonzero error code of the steps (TEXTERROR_*), 0 when all succeeded. Failures never stop the
// program: lookups then give the English defaults or empty texts.
int InitTextDatabase(const String& baseFolder);
// Empties every table; the database can be initialised again.
void ShutdownTextDatabase();

// 0 when code is the current language or became it; TEXTERROR_UnknownLanguage (logged) when no
// language file has that code. A switch drops every loaded text, sets the named value "Language"
// and tells the observers (new code, old code).
int SetTextLanguage(const String& code);
[[nodiscard]] String GetTextLanguageCode();

// One installed language.
struct TextLanguage_s {
  String m_Code;
  String m_DisplayName;
  String m_SecondName;
  String m_FourthName;
};
// The installed languages in ascending order of their code.
[[nodiscard]] std::vector<TextLanguage_s> GetTextLanguages();

using TextLanguageObserver_t = std::function<void(const String& newCode, const String& oldCode)>;
// Returns a handle for RemoveTextLanguageObserver.
int AddTextLanguageObserver(TextLanguageObserver_t observer);
void RemoveTextLanguageObserver(int nHandle);

// The rendered text; empty when missing. With pNotFound a miss sets *pNotFound (and is not
// reported); without it a miss is reported once per (category, number).
[[nodiscard]] String GetText(uint32_t nCategory, uint32_t nNumber, bool* pNotFound = nullptr);
// GetText with the not-found flag, in the form of the patch engine's text look-up hook.
[[nodiscard]] bool LookupText(uint32_t nCategory, uint32_t nNumber, String& out);

// Lookup of a localised reference: the stored text (decrypted with keyString when it is
// encrypted, stripped, not rendered); empty when missing (reported once, with the key name).
[[nodiscard]] String GetReferenceText(uint32_t nCategory, uint32_t nNumber, const String& keyName, uint32_t nFlags,
                                      const String& keyString);

// A category number from its name: decimal digits are converted, other names come from the
// category-name table ("Patcher" is 14000). 0 (with the silent assertion) when unknown.
[[nodiscard]] uint32_t CategoryByName(const String& name);
// The text of the last failed lookup ("LDB: (%u:%u) not found").
[[nodiscard]] String GetTextLastError();

// The texts of the variables "name" and "npcname" (both empty in this program).
void SetTextNameProviders(const TextNameProvider_s& name, const TextNameProvider_s& npcName);

namespace TextDatabase_n {

// The English default of a patcher text (the status text table, with the two keyed texts
// "initFailBody" and "initFailTitle"); nullptr for numbers it does not list.
[[nodiscard]] const char* FindStatusTextDefault(uint32_t nNumber);
// FindStatusTextDefault, with "Text not found" for numbers it does not list; the empty text for 0.
[[nodiscard]] const char* GetStatusTextDefault(uint32_t nNumber);
// Text nNumber of category 14000, or its English default.
[[nodiscard]] String GetPatcherText(uint32_t nNumber);
// GetPatcherText with the ELF hash of a key name (start-up's message-box texts).
[[nodiscard]] String TextByKey(std::string_view keyName);

// The missing-text report ("LDBError") is built only in a developer universe (config
// "IsDeveloperUniverse") and sent on a thread of its own (SendReportInBackground). Tests replace
// the sender to see the report; nullptr restores the default.
using MissingTextSender_t = void (*)(std::unique_ptr<HTTPSubmit_c> pReport);
void SetMissingTextSender(MissingTextSender_t pSender);

}  // namespace TextDatabase_n
