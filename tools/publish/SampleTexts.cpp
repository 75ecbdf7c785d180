/*
 * Builds the entries of one text category in one language from constant tables that hold English
 * and German side by side. SampleTexts picks the tables by category number and the column by
 * language, and gives each entry either a fixed number or the hash of a text key as its id. No
 * state is kept between calls, so the result follows from the three arguments alone, whatever the
 * order of calls. The release version reaches a single entry, in the common category, so the other
 * categories come out the same for every version.
 */
#include "SampleTexts.h"

#include <cstring>

#include "core/String.h"
#include "text/PatcherTexts.h"

namespace {

// A text whose id is a number known in advance. Each row must fill both languages: SampleTexts
// takes the chosen column as it is and has no fallback to the other one, so a row without German
// would put a null pointer into the German entries.
struct PatcherText_s {
  // Becomes the entry's id unchanged, with no hashing. The order of the rows therefore has no
  // bearing on the ids, only on the order of the entries.
  uint32_t m_nNumber;
  // May hold printf-style placeholders such as "%s" and "%d". They are not filled in here; the
  // text goes into the entry with them still in place.
  const char* m_pzEnglish;
  // Has the same placeholders in the same order as the English text, because the arguments cannot
  // follow a different word order. For example "Downloaded %s of %s" becomes "%s von %s
  // heruntergeladen": the verb moves, but the first "%s" is still the amount done and the second
  // the total.
  const char* m_pzGerman;
};

// English texts are the update manager's built-in defaults.
const PatcherText_s kPatcherTexts[] = {
  { PATCHERTEXT_UpToDate, "Ashkarra is now up-to-date.", "Ashkarra ist jetzt auf dem neuesten Stand." },
  { PATCHERTEXT_DownloadingFullHashIndex, "Downloading full resource database hashes...",
    "Vollständige Prüfsummen der Ressourcendatenbank werden heruntergeladen..." },
  { PATCHERTEXT_DownloadingHashIndexDiff, "Downloading RDB hash updates...",
    "Aktualisierungen der RDB-Prüfsummen werden heruntergeladen..." },
  { PATCHERTEXT_DownloadingPatchInfo, "Downloading patch information...",
    "Patch-Informationen werden heruntergeladen..." },
  { PATCHERTEXT_DownloadingPatcher, "Downloading latest Ashkarra Update Manager...",
    "Der neueste Ashkarra Update Manager wird heruntergeladen..." },
  { PATCHERTEXT_ImportingHashes, "Importing existing RDB hashes...", "Vorhandene RDB-Prüfsummen werden importiert..." },
  { PATCHERTEXT_PatchingLooseFiles, "Patching local files...", "Lokale Dateien werden aktualisiert..." },
  { PATCHERTEXT_PatchingResources, "Patching resource database...", "Die Ressourcendatenbank wird aktualisiert..." },
  { PATCHERTEXT_ProcessingHashes, "Processing resource database hashes...",
    "Prüfsummen der Ressourcendatenbank werden verarbeitet..." },
  { PATCHERTEXT_ScanningLooseFiles, "Scanning local files...", "Lokale Dateien werden geprüft..." },
  { PATCHERTEXT_Starting, "Starting", "Start" },
  { PATCHERTEXT_ImportingPrepatches, "Importing prepatches...", "Vorab-Patches werden importiert..." },
  { PATCHERTEXT_NoConnection, "Fatal Error: Could not connect to patch server.",
    "Schwerer Fehler: Keine Verbindung zum Patch-Server möglich." },
  { PATCHERTEXT_BadFileList, "Fatal Error: Downloaded file hashes have an invalid file header.",
    "Schwerer Fehler: Die heruntergeladenen Datei-Prüfsummen haben einen ungültigen Dateikopf." },
  { PATCHERTEXT_FileListFailed, "Fatal Error: Failed to download file hashes from the server.",
    "Schwerer Fehler: Die Datei-Prüfsummen konnten nicht vom Server geladen werden." },
  { PATCHERTEXT_HashIndexDiffFailed, "Fatal Error: Failed to download hash updates from the server.",
    "Schwerer Fehler: Die Prüfsummen-Aktualisierungen konnten nicht vom Server geladen werden." },
  { PATCHERTEXT_PatcherFailed, "Fatal Error: Failed to download latest Ashkarra Update Manager.",
    "Schwerer Fehler: Der neueste Ashkarra Update Manager konnte nicht geladen werden." },
  { PATCHERTEXT_PatchInfoFailed, "Fatal Error: Failed to download patch information file.",
    "Schwerer Fehler: Die Patch-Informationsdatei konnte nicht geladen werden." },
  { PATCHERTEXT_LocalConfigFailed, "Fatal Error: Failed to download updated LocalConfig.xml.",
    "Schwerer Fehler: Die aktualisierte LocalConfig.xml konnte nicht geladen werden." },
  { PATCHERTEXT_IndexUpdateFailed, "Fatal Error: Failed to update resource database indices.",
    "Schwerer Fehler: Die Indizes der Ressourcendatenbank konnten nicht aktualisiert werden." },
  { PATCHERTEXT_HashImportFailed, "Fatal Error: Failed to import resource database hashes correctly.",
    "Schwerer Fehler: Die Prüfsummen der Ressourcendatenbank konnten nicht korrekt importiert werden." },
  { PATCHERTEXT_HashMergeFailed, "Fatal Error: Failed to merge resource database hash updates.",
    "Schwerer Fehler: Die Prüfsummen-Aktualisierungen der Ressourcendatenbank konnten nicht eingearbeitet werden." },
  { PATCHERTEXT_BadRDBHashSize, "Fatal Error: 'RDBhash' key in patch information has an invalid size.",
    "Schwerer Fehler: Der Schlüssel 'RDBhash' in den Patch-Informationen hat eine ungültige Länge." },
  { PATCHERTEXT_HashIndexNotFound, "Fatal Error: Resource database hash file not found on server.",
    "Schwerer Fehler: Die Prüfsummendatei der Ressourcendatenbank wurde auf dem Server nicht gefunden." },
  { PATCHERTEXT_NoRDBHash, "Fatal Error: Unable to find 'RDBHash' key in patch information file.",
    "Schwerer Fehler: Der Schlüssel 'RDBHash' fehlt in der Patch-Informationsdatei." },
  { PATCHERTEXT_NoRootHash, "Fatal Error: Unable to locate 'Roothash' key in patch information.",
    "Schwerer Fehler: Der Schlüssel 'Roothash' fehlt in den Patch-Informationen." },
  { PATCHERTEXT_UnsupportedFileList, "Fatal Error: Unsupported file hash format.",
    "Schwerer Fehler: Nicht unterstütztes Format der Datei-Prüfsummen." },
  { PATCHERTEXT_HashIndexFailed, "Fatal Error: Failed to download resource database hash file from the server.",
    "Schwerer Fehler: Die Prüfsummendatei der Ressourcendatenbank konnte nicht vom Server geladen werden." },
  { PATCHERTEXT_ResourcesIncomplete,
    "Fatal Error: Not all resources were downloaded correctly. Please restart the Update Manager.",
    "Schwerer Fehler: Nicht alle Ressourcen wurden korrekt geladen. Bitte starte den Update Manager neu." },
  { PATCHERTEXT_OutOfDiskSpace, "Fatal Error: Out of disk space.", "Schwerer Fehler: Nicht genügend Speicherplatz." },
  { PATCHERTEXT_BundleGroupsNotFound, "Fatal Error: Bundle groups file not found on server.",
    "Schwerer Fehler: Die Datei der Bundle-Gruppen wurde auf dem Server nicht gefunden." },
  { PATCHERTEXT_BundleGroupsFailed, "Fatal Error: Failed to download bundle groups file from the server.",
    "Schwerer Fehler: Die Datei der Bundle-Gruppen konnte nicht vom Server geladen werden." },
  { PATCHERTEXT_BundleGroupsUnreadable, "Fatal Error: Failed to load bundle groups file correctly.",
    "Schwerer Fehler: Die Datei der Bundle-Gruppen konnte nicht korrekt geladen werden." },
  { PATCHERTEXT_LooseFileFailed, "Fatal Error: Failed to download %s from the server.",
    "Schwerer Fehler: %s konnte nicht vom Server geladen werden." },
  { PATCHERTEXT_ConfigMissing, "Unable to locate LocalConfig.xml in the client's installation folder.",
    "LocalConfig.xml wurde im Installationsordner des Spiels nicht gefunden." },
  { PATCHERTEXT_OtherInstanceRunning,
    "Another Ashkarra program instance has been detected running.\n\nAshkarra only supports a single session on a "
    "machine at any given time.",
    "Ein weiteres Ashkarra-Programm läuft bereits.\n\nAshkarra unterstützt nur eine Sitzung pro Rechner." },
  { PATCHERTEXT_DisplayDepth,
    "Ashkarra Update Manager requires a 32-bit display depth.\n\nPlease change your display settings and try "
    "again.\n(This should really ask whether the user wants to have their settings changed automatically.)",
    "Der Ashkarra Update Manager benötigt eine Farbtiefe von 32 Bit.\n\nBitte ändere deine Anzeigeeinstellungen und "
    "versuche es erneut." },
  { PATCHERTEXT_CrashDetectedTitle, "Ashkarra Crash Detected", "Absturz von Ashkarra erkannt" },
  { PATCHERTEXT_CrashDetectedQuestion,
    "It is highly recommended you check your resource database for errors.\n\nWould you like to run the verification "
    "procedure now?",
    "Es wird dringend empfohlen, die Ressourcendatenbank auf Fehler zu prüfen.\n\nMöchtest du die Prüfung jetzt "
    "starten?" },
  { PATCHERTEXT_AlreadyRunning,
    "This install of Ashkarra is already running.\n\nAshkarra only supports running multiple sessions from different "
    "installation folders.",
    "Diese Ashkarra-Installation läuft bereits.\n\nMehrere Sitzungen sind nur aus verschiedenen Installationsordnern "
    "möglich." },
  { PATCHERTEXT_RemoteSession,
    "The Ashkarra Update Manager does not support running under a remote desktop connection.\n\nAshkarra will continue "
    "to be updated in the background, and you will be able to view the status when you return to your PC.",
    "Der Ashkarra Update Manager unterstützt keine Remotedesktop-Verbindung.\n\nAshkarra wird im Hintergrund weiter "
    "aktualisiert; den Stand siehst du, wenn du an deinen PC zurückkehrst." },
  { PATCHERTEXT_DownloadedOf, "Downloaded %s of %s", "%s von %s heruntergeladen" },
  { PATCHERTEXT_Speed, "(%s/s)", "(%s/s)" },
  { PATCHERTEXT_RetryWait, "Retrying %s: attempt %d of %d in %d s", "Neuer Versuch für %s: Versuch %d von %d in %d s" },
  { PATCHERTEXT_Play, "Play", "Spielen" },
  { PATCHERTEXT_Cancel, "Cancel", "Abbrechen" },
  { PATCHERTEXT_Account, "Account", "Konto" },
  { PATCHERTEXT_Support, "Support", "Hilfe" },
  { PATCHERTEXT_Settings, "Settings", "Einstellungen" },
  { PATCHERTEXT_Accept, "I Accept", "Ich stimme zu" },
  { PATCHERTEXT_NotAccepted, "Not accepted", "Nicht angenommen" },
  { PATCHERTEXT_UpdateManagerTitle, "Ashkarra Update Manager", "Ashkarra Update Manager" },
  { PATCHERTEXT_RemoteSessionTitle, "Remote Session Detected...", "Remotesitzung erkannt..." },
  { PATCHERTEXT_DownloadingPatchNotes, "Downloading latest patch notes...",
    "Die neuesten Patch-Hinweise werden geladen..." },
  { PATCHERTEXT_PatchNotesFailed, "Unable to download patch notes.",
    "Die Patch-Hinweise konnten nicht geladen werden." },
};

// A text that is looked up by a string key instead of a number. As in PatcherText_s, both
// languages must be filled, even where they are equal ("DirectX 9"), since an empty column is not
// replaced by the other.
struct KeyedText_s {
  // Only the hash of this string reaches the entry, not the string itself. Changing a single
  // character, including a space as in "Desert Expansion", changes what is hashed, so a key has to
  // be spelled exactly as the code or movie that looks it up spells it.
  const char* m_pzKey;
  const char* m_pzEnglish;
  const char* m_pzGerman;
};

// These rows go into the same category as kPatcherTexts, so hashed ids and fixed numbers share one
// set of ids there. The keys stand without the "$Patcher:" prefix: the label "$Patcher:uiBack" has
// its text under the hash of "uiBack" alone.
const KeyedText_s kKeyedPatcherTexts[] = {
  { "initFailBody", "Failed to initialize GUI", "Die Benutzeroberfläche konnte nicht gestartet werden" },
  { "initFailTitle", "Initialization Error", "Fehler beim Start" },
  // The labels of the user-interface movie ("$Patcher:<key>").
  { "uiDownloadSize", "Download size", "Downloadgröße" },
  { "uiPatchNotes", "Patch notes", "Patch-Hinweise" },
  { "uiNoPatchNotes", "No patch notes yet.", "Noch keine Patch-Hinweise." },
  { "uiLicence", "Licence agreement", "Lizenzvereinbarung" },
  { "uiLicenceHint", "Please read the licence agreement and accept it to play.",
    "Bitte lies die Lizenzvereinbarung und stimme ihr zu, um zu spielen." },
  { "uiLanguage", "Language", "Sprache" },
  { "uiGraphics", "Graphics", "Grafik" },
  { "uiScreenMode", "Screen mode", "Bildschirmmodus" },
  { "uiLowTextures", "Low-quality textures", "Texturen in niedriger Qualität" },
  { "uiLowAudio", "Low-quality audio", "Audio in niedriger Qualität" },
  { "uiBundles", "Content packs", "Inhaltspakete" },
  { "uiRequired", "required", "erforderlich" },
  { "uiMaintenance", "Maintenance", "Wartung" },
  { "uiValidate", "Validate files", "Dateien prüfen" },
  { "uiRestart", "Restart download", "Download neu starten" },
  { "uiValidated", "Validation finished.", "Prüfung abgeschlossen." },
  { "uiLanguageHint", "Patch notes, the licence and the game files of this language follow at the next start.",
    "Patch-Hinweise, Lizenz und die Spieldateien dieser Sprache folgen beim nächsten Start." },
  { "uiDirectX", "DirectX version", "DirectX-Version" },
  { "uiDirectX9", "DirectX 9", "DirectX 9" },
  { "uiDirectX10", "DirectX 10", "DirectX 10" },
  { "uiNoDirectX10", "This computer has no graphics hardware for DirectX 10.",
    "Dieser Computer hat keine Grafikhardware für DirectX 10." },
  { "uiDesktop", "Desktop", "Desktop" },
  { "uiAudio", "Audio", "Audio" },
  { "uiSound", "Sound", "Ton" },
  { "uiSpeakers", "Speakers", "Lautsprecher" },
  { "uiSpeakersMono", "Mono", "Mono" },
  { "uiSpeakersStereo", "Stereo", "Stereo" },
  { "uiSpeakersQuad", "Quadraphonic", "Quadrofon" },
  { "uiSpeakersSurround", "Surround", "Surround" },
  // The pages behind the Account and Support buttons, one per language.
  { "uiAccountAddress", "https://ashkarra.example/account", "https://ashkarra.example/de/konto" },
  { "uiSupportAddress", "https://ashkarra.example/support", "https://ashkarra.example/de/hilfe" },
  { "uiBack", "Back", "Zurück" },
  { "uiMinimise", "Minimise", "Minimieren" },
  { "uiClose", "Close", "Schließen" },
  // The bundle groups' names ("GetBundleName" looks them up in this category).
  { "Highlands", "Highlands", "Hochland" },
  { "Desert Expansion", "Desert Expansion", "Wüsten-Erweiterung" },
};

// The same two rows also end kKeyedPatcherTexts. A bundle name thus exists in both categories,
// under the hash of the same key, and a renamed or added bundle has to be entered in both tables
// to read the same in each.
const KeyedText_s kKeyedCommonTexts[] = {
  { "Highlands", "Highlands", "Hochland" },
  { "Desert Expansion", "Desert Expansion", "Wüsten-Erweiterung" },
};

}  // namespace

// Returns the texts in the order they are appended, which is table order and not sorted by id.
// Nothing here looks for equal ids, so a new row needs an id that its category does not have yet.
// A category other than the three handled gives an empty list, with no error reported.
std::vector<TextEntry_s> SampleTexts(uint32_t nCategory, const char* pzLanguage, uint32_t nVersion) {
  // The comparison is exact and case-sensitive: "de" gives German, while "en", "DE", "de-DE" or an
  // empty string all give English. The pointer must not be null, as strcmp would read through it.
  // A third language needs a further column in both structs and a new choice wherever this flag is
  // tested.
  bool bGerman = strcmp(pzLanguage, "de") == 0;
  std::vector<TextEntry_s> texts;
  if (nCategory == SAMPLETEXT_CategoryPatcher) {
    for (const PatcherText_s& text : kPatcherTexts)
      texts.push_back({ text.m_nNumber, 0, bGerman ? text.m_pzGerman : text.m_pzEnglish });
    // The ids are computed from the keys on each call, so the tables hold no hash values that
    // could fall out of step with their keys.
    for (const KeyedText_s& text : kKeyedPatcherTexts) {
      texts.push_back({ TextElfHash(text.m_pzKey), 0, bGerman ? text.m_pzGerman : text.m_pzEnglish });
    }
  } else if (nCategory == SAMPLETEXT_CategoryCommon) {
    // The name is the same in both languages, so the flag is not consulted.
    texts.push_back({ 1, 0, "Ashkarra" });
    // The one text that depends on the version: version 3 gives "Sample game, version 3" in
    // English and "Beispielspiel, Version 3" in German. Both format strings must keep exactly one
    // "%u", because they share the one argument.
    texts.push_back(
        { 2, 0, StringPrintf(bGerman ? "Beispielspiel, Version %u" : "Sample game, version %u", nVersion) });
    // Appended after the fixed ids 1 and 2, which the hash of a new key must not equal.
    for (const KeyedText_s& text : kKeyedCommonTexts) {
      texts.push_back({ TextElfHash(text.m_pzKey), 0, bGerman ? text.m_pzGerman : text.m_pzEnglish });
    }
  } else if (nCategory == SAMPLETEXT_CategorySettings) {
    // This category has a single entry, so its number and both texts stand here and not in a
    // table.
    texts.push_back(
        { 2050, 0, bGerman ? "Die Ressourcendatenbank wird überprüft..." : "Validating resource database..." });
  }
  return texts;
}
