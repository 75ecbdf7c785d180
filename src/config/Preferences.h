// Preference files: the default files of the installation define the named values (defaults
// and limits), the player's own files under PrefsFolder override them, and SavePreferences writes
// the player's file back.
//
// Format: an XML declaration (version "1.0", encoding "UTF-8", standalone "yes"), a root
// element "Root" and one element per value: "Value" with "name" and "value" (the variant's text
// form) and, in default files, optional "min" and "max"; or "Archive" with "name" whose children
// are the XML form of a Message. Element names are compared without regard to case; every
// element child of every top-level element is examined; elements without "name" are skipped.
//
// PrefsFolder = the local application-data folder + "/Vantor/" + the configuration value
// "PreferencesName" + "/" (created when missing). An empty "PreferencesName" means no user file is
// read or written.
//
// Any thread; each file is applied while holding the named-value registry lock, so other
// threads see it whole.
#pragma once

#include <set>

#include "core/String.h"

// The default files below the installation folder.
inline constexpr const char* PREFS_DefaultFiles[] = {
  "Data/Gui/Default/MainPrefs.xml",
  "Data/Gui/Default/LanguagePrefs.xml",
  "Data/Gui/Default/BundlePrefs.xml",
};
// The same files installed with the program, in this folder beside it: a fresh installation
// reads them until its first update brings the game's own.
inline constexpr const char* PREFS_ProgramFolder = "Gui/Default";
inline constexpr const char* PREFS_OlderUserFile = "Prefs/Prefs_2.xml";
inline constexpr const char* PREFS_UserFile = "Prefs/Prefs_3.xml";

// The eight names taken from the older user file.
const std::set<String, std::less<>>& GetOlderPrefsFilter();

// Applies one preference file. With bDefaults each value is defined (a name defined twice logs
// "LoadFromFile( %s ) redefine variable %s"); otherwise each value is set and a name without
// entry logs "LoadFromFile( %s ) referencing non existing variable %s" and is ignored. Only names
// in pFilter are taken when it is given. Values that cannot be parsed are skipped. False when
// the file is missing or is not XML (nothing changed).
[[nodiscard]] bool LoadPreferenceFile(const String& path, bool bDefaults, const std::set<String, std::less<>>* pFilter);
// Writes every savable value of category 1 in name order (safe save). False with a log line
// when the file cannot be written.
[[nodiscard]] bool SavePreferenceFile(const String& path);

// The player's preference folder, ending in "/", created when missing. False when
// "PreferencesName" is empty or not a plain folder name, when the application-data folder is
// unknown, when the path reaches 1024 characters, or when it cannot be created.
[[nodiscard]] bool GetPrefsFolder(String& folder);

// The path of a default file: the installation's, else the one beside the program, else the
// installation's path (missing).
String FindDefaultPreferenceFile(const char* pzFile);
// The three default files (each from FindDefaultPreferenceFile), then (with a preference folder) "Prefs/Prefs_2.xml"
// filtered by the eight names and "Prefs/Prefs_3.xml". Missing files are skipped silently.
void LoadPreferences();
// Writes PrefsFolder + "Prefs/Prefs_3.xml"; does nothing without a preference folder. False
// only when a write was attempted and failed.
bool SavePreferences();
