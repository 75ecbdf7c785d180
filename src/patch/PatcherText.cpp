#include "patch/PatcherText.h"

#include <atomic>

namespace {

struct DefaultText_s {
  uint32_t m_nNumber;
  const char* m_pzText;
};

// The status text table: English defaults used when the text database has no text.
constexpr DefaultText_s kDefaults[] = {
  { 1, "Ashkarra is now up-to-date." },
  { 2, "Downloading full resource database hashes..." },
  { 3, "Downloading RDB hash updates..." },
  { 4, "Downloading patch information..." },
  { 5, "Downloading latest Ashkarra Update Manager..." },
  { 6, "Importing existing RDB hashes..." },
  { 7, "Patching local files..." },
  { 8, "Patching resource database..." },
  { 9, "Processing resource database hashes..." },
  { 10, "Scanning local files..." },
  { 11, "Starting" },
  { 12, "Importing prepatches..." },
  { 100, "Fatal Error: Could not connect to patch server." },
  { 101, "Fatal Error: Downloaded file hashes have an invalid file header." },
  { 102, "Fatal Error: Failed to download file hashes from the server." },
  { 103, "Fatal Error: Failed to download hash updates from the server." },
  { 104, "Fatal Error: Failed to download latest Ashkarra Update Manager." },
  { 105, "Fatal Error: Failed to download patch information file." },
  { 106, "Fatal Error: Failed to download updated LocalConfig.xml." },
  { 107, "Fatal Error: Failed to update resource database indices." },
  { 108, "Fatal Error: Failed to import resource database hashes correctly." },
  { 109, "Fatal Error: Failed to merge resource database hash updates." },
  { 110, "Fatal Error: 'RDBhash' key in patch information has an invalid size." },
  { 111, "Fatal Error: Resource database hash file not found on server." },
  { 112, "Fatal Error: Unable to find 'RDBHash' key in patch information file." },
  { 113, "Fatal Error: Unable to locate 'Roothash' key in patch information." },
  { 114, "Fatal Error: Unsupported file hash format." },
  { 115, "Fatal Error: Failed to download resource database hash file from the server." },
  { 116, "Fatal Error: Not all resources were downloaded correctly. Please restart the Update Manager." },
  { 117, "Fatal Error: Out of disk space." },
  { 118, "Fatal Error: Bundle groups file not found on server." },
  { 119, "Fatal Error: Failed to download bundle groups file from the server." },
  { 120, "Fatal Error: Failed to load bundle groups file correctly." },
  { 150, "Unable to locate LocalConfig.xml in the client's installation folder." },
  { 151, "Another Ashkarra program instance has been detected running.\n\nAshkarra only supports a single session on a "
         "machine at any given time." },
  { 152, "Ashkarra Update Manager requires a 32-bit display depth.\n\nPlease change your display settings and try "
         "again.\n(This should really ask whether the user wants to have their settings changed automatically.)" },
  { 153, "Ashkarra Crash Detected" },
  { 154, "It is highly recommended you check your resource database for errors.\n\nWould you like to run the "
         "verification procedure now?" },
  { 155, "This install of Ashkarra is already running.\n\nAshkarra only supports running multiple sessions from "
         "different installation folders." },
  { 156, "The Ashkarra Update Manager does not support running under a remote desktop connection.\n\nAshkarra will "
         "continue to be updated in the background, and you will be able to view the status when you return to your "
         "PC." },
  { 200, "Downloaded %s of %s" },
  { 201, "(%s/s)" },
  { 300, "Play" },
};

std::atomic<TextLookup_t> s_pLookup { nullptr };

}  // namespace

const char* GetPatcherTextDefault(uint32_t nNumber) {
  for (const DefaultText_s& entry : kDefaults) {
    if (entry.m_nNumber == nNumber) return entry.m_pzText;
  }
  return nullptr;
}

String GetPatcherText(uint32_t nNumber) {
  if (nNumber == 0) return {};
  String text;
  if (TextLookup_t pLookup = s_pLookup.load(); pLookup != nullptr && pLookup(TEXTCATEGORY_Patcher, nNumber, text)) {
    return text;
  }
  const char* pzDefault = GetPatcherTextDefault(nNumber);
  return pzDefault != nullptr ? String(pzDefault) : String();
}

String GetCategoryText(uint32_t nCategory, uint32_t nNumber) {
  String text;
  if (TextLookup_t pLookup = s_pLookup.load(); pLookup != nullptr && pLookup(nCategory, nNumber, text)) return text;
  return {};
}

void SetTextLookup(TextLookup_t pLookup) { s_pLookup.store(pLookup); }
