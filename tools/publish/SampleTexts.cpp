#include "SampleTexts.h"

#include <cstring>

#include "core/String.h"

namespace {

struct PatcherText_s {
  uint32_t m_nNumber;
  const char* m_pzEnglish;
  const char* m_pzGerman;
};

// English texts are the update manager's built-in defaults.
const PatcherText_s kPatcherTexts[] = {
  { 1, "Ashkarra is now up-to-date.", "Ashkarra ist jetzt auf dem neuesten Stand." },
  { 2, "Downloading full resource database hashes...", "Vollständige Prüfsummen der Ressourcendatenbank werden heruntergeladen..." },
  { 3, "Downloading RDB hash updates...", "Aktualisierungen der RDB-Prüfsummen werden heruntergeladen..." },
  { 4, "Downloading patch information...", "Patch-Informationen werden heruntergeladen..." },
  { 5, "Downloading latest Ashkarra Update Manager...", "Der neueste Ashkarra Update Manager wird heruntergeladen..." },
  { 6, "Importing existing RDB hashes...", "Vorhandene RDB-Prüfsummen werden importiert..." },
  { 7, "Patching local files...", "Lokale Dateien werden aktualisiert..." },
  { 8, "Patching resource database...", "Die Ressourcendatenbank wird aktualisiert..." },
  { 9, "Processing resource database hashes...", "Prüfsummen der Ressourcendatenbank werden verarbeitet..." },
  { 10, "Scanning local files...", "Lokale Dateien werden geprüft..." },
  { 11, "Starting", "Start" },
  { 12, "Importing prepatches...", "Vorab-Patches werden importiert..." },
  { 100, "Fatal Error: Could not connect to patch server.", "Schwerer Fehler: Keine Verbindung zum Patch-Server möglich." },
  { 101, "Fatal Error: Downloaded file hashes have an invalid file header.",
    "Schwerer Fehler: Die heruntergeladenen Datei-Prüfsummen haben einen ungültigen Dateikopf." },
  { 102, "Fatal Error: Failed to download file hashes from the server.",
    "Schwerer Fehler: Die Datei-Prüfsummen konnten nicht vom Server geladen werden." },
  { 103, "Fatal Error: Failed to download hash updates from the server.",
    "Schwerer Fehler: Die Prüfsummen-Aktualisierungen konnten nicht vom Server geladen werden." },
  { 104, "Fatal Error: Failed to download latest Ashkarra Update Manager.",
    "Schwerer Fehler: Der neueste Ashkarra Update Manager konnte nicht geladen werden." },
  { 105, "Fatal Error: Failed to download patch information file.",
    "Schwerer Fehler: Die Patch-Informationsdatei konnte nicht geladen werden." },
  { 106, "Fatal Error: Failed to download updated LocalConfig.xml.",
    "Schwerer Fehler: Die aktualisierte LocalConfig.xml konnte nicht geladen werden." },
  { 107, "Fatal Error: Failed to update resource database indices.",
    "Schwerer Fehler: Die Indizes der Ressourcendatenbank konnten nicht aktualisiert werden." },
  { 108, "Fatal Error: Failed to import resource database hashes correctly.",
    "Schwerer Fehler: Die Prüfsummen der Ressourcendatenbank konnten nicht korrekt importiert werden." },
  { 109, "Fatal Error: Failed to merge resource database hash updates.",
    "Schwerer Fehler: Die Prüfsummen-Aktualisierungen der Ressourcendatenbank konnten nicht eingearbeitet werden." },
  { 110, "Fatal Error: 'RDBhash' key in patch information has an invalid size.",
    "Schwerer Fehler: Der Schlüssel 'RDBhash' in den Patch-Informationen hat eine ungültige Länge." },
  { 111, "Fatal Error: Resource database hash file not found on server.",
    "Schwerer Fehler: Die Prüfsummendatei der Ressourcendatenbank wurde auf dem Server nicht gefunden." },
  { 112, "Fatal Error: Unable to find 'RDBHash' key in patch information file.",
    "Schwerer Fehler: Der Schlüssel 'RDBHash' fehlt in der Patch-Informationsdatei." },
  { 113, "Fatal Error: Unable to locate 'Roothash' key in patch information.",
    "Schwerer Fehler: Der Schlüssel 'Roothash' fehlt in den Patch-Informationen." },
  { 114, "Fatal Error: Unsupported file hash format.", "Schwerer Fehler: Nicht unterstütztes Format der Datei-Prüfsummen." },
  { 115, "Fatal Error: Failed to download resource database hash file from the server.",
    "Schwerer Fehler: Die Prüfsummendatei der Ressourcendatenbank konnte nicht vom Server geladen werden." },
  { 116, "Fatal Error: Not all resources were downloaded correctly. Please restart the Update Manager.",
    "Schwerer Fehler: Nicht alle Ressourcen wurden korrekt geladen. Bitte starte den Update Manager neu." },
  { 117, "Fatal Error: Out of disk space.", "Schwerer Fehler: Nicht genügend Speicherplatz." },
  { 118, "Fatal Error: Bundle groups file not found on server.",
    "Schwerer Fehler: Die Datei der Bundle-Gruppen wurde auf dem Server nicht gefunden." },
  { 119, "Fatal Error: Failed to download bundle groups file from the server.",
    "Schwerer Fehler: Die Datei der Bundle-Gruppen konnte nicht vom Server geladen werden." },
  { 120, "Fatal Error: Failed to load bundle groups file correctly.",
    "Schwerer Fehler: Die Datei der Bundle-Gruppen konnte nicht korrekt geladen werden." },
  { 121, "Fatal Error: Failed to download %s from the server.",
    "Schwerer Fehler: %s konnte nicht vom Server geladen werden." },
  { 150, "Unable to locate LocalConfig.xml in the client's installation folder.",
    "LocalConfig.xml wurde im Installationsordner des Spiels nicht gefunden." },
  { 151, "Another Ashkarra program instance has been detected running.\n\nAshkarra only supports a single session on a machine at any given time.",
    "Ein weiteres Ashkarra-Programm läuft bereits.\n\nAshkarra unterstützt nur eine Sitzung pro Rechner." },
  { 152, "Ashkarra Update Manager requires a 32-bit display depth.\n\nPlease change your display settings and try again.\n(This should really ask whether the user wants to have their settings changed automatically.)",
    "Der Ashkarra Update Manager benötigt eine Farbtiefe von 32 Bit.\n\nBitte ändere deine Anzeigeeinstellungen und versuche es erneut." },
  { 153, "Ashkarra Crash Detected", "Absturz von Ashkarra erkannt" },
  { 154, "It is highly recommended you check your resource database for errors.\n\nWould you like to run the verification procedure now?",
    "Es wird dringend empfohlen, die Ressourcendatenbank auf Fehler zu prüfen.\n\nMöchtest du die Prüfung jetzt starten?" },
  { 155, "This install of Ashkarra is already running.\n\nAshkarra only supports running multiple sessions from different installation folders.",
    "Diese Ashkarra-Installation läuft bereits.\n\nMehrere Sitzungen sind nur aus verschiedenen Installationsordnern möglich." },
  { 156, "The Ashkarra Update Manager does not support running under a remote desktop connection.\n\nAshkarra will continue to be updated in the background, and you will be able to view the status when you return to your PC.",
    "Der Ashkarra Update Manager unterstützt keine Remotedesktop-Verbindung.\n\nAshkarra wird im Hintergrund weiter aktualisiert; den Stand siehst du, wenn du an deinen PC zurückkehrst." },
  { 200, "Downloaded %s of %s", "%s von %s heruntergeladen" },
  { 201, "(%s/s)", "(%s/s)" },
  { 202, "Retrying %s: attempt %d of %d in %d s", "Neuer Versuch für %s: Versuch %d von %d in %d s" },
  { 300, "Play", "Spielen" },
  { 301, "Cancel", "Abbrechen" },
  { 302, "Account", "Konto" },
  { 303, "Support", "Hilfe" },
  { 304, "Settings", "Einstellungen" },
  { 305, "I Accept", "Ich stimme zu" },
  { 306, "Not accepted", "Nicht angenommen" },
  { 400, "Ashkarra Update Manager", "Ashkarra Update Manager" },
  { 401, "Remote Session Detected...", "Remotesitzung erkannt..." },
  { 500, "Downloading latest patch notes...", "Die neuesten Patch-Hinweise werden geladen..." },
  { 501, "Unable to download patch notes.", "Die Patch-Hinweise konnten nicht geladen werden." },
};

struct KeyedText_s {
  const char* m_pzKey;
  const char* m_pzEnglish;
  const char* m_pzGerman;
};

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

const KeyedText_s kKeyedCommonTexts[] = {
  { "Highlands", "Highlands", "Hochland" },
  { "Desert Expansion", "Desert Expansion", "Wüsten-Erweiterung" },
};

}  // namespace

std::vector<TextEntry_s> SampleTexts(uint32_t nCategory, const char* pzLanguage, uint32_t nVersion) {
  bool bGerman = strcmp(pzLanguage, "de") == 0;
  std::vector<TextEntry_s> texts;
  if (nCategory == SAMPLETEXT_CategoryPatcher) {
    for (const PatcherText_s& text : kPatcherTexts) texts.push_back({ text.m_nNumber, 0, bGerman ? text.m_pzGerman : text.m_pzEnglish });
    for (const KeyedText_s& text : kKeyedPatcherTexts) {
      texts.push_back({ TextElfHash(text.m_pzKey), 0, bGerman ? text.m_pzGerman : text.m_pzEnglish });
    }
  } else if (nCategory == SAMPLETEXT_CategoryCommon) {
    texts.push_back({ 1, 0, "Ashkarra" });
    texts.push_back({ 2, 0, StringPrintf(bGerman ? "Beispielspiel, Version %u" : "Sample game, version %u", nVersion) });
    for (const KeyedText_s& text : kKeyedCommonTexts) {
      texts.push_back({ TextElfHash(text.m_pzKey), 0, bGerman ? text.m_pzGerman : text.m_pzEnglish });
    }
  } else if (nCategory == SAMPLETEXT_CategorySettings) {
    texts.push_back({ 2050, 0, bGerman ? "Die Ressourcendatenbank wird überprüft..." : "Validating resource database..." });
  }
  return texts;
}
