// libFuzzer entry: a preference file of arbitrary bytes applied as a default file, saved as the
// player's file, and that saved file read back over the same defaults. A file the update
// manager wrote must always load again, and every value of an exact text form (numbers,
// strings, booleans, integer rectangles and points, identities) must come back unchanged:
// otherwise the player's settings would be lost at the next start.
//
// FUZZ_WRITE_SEEDS=<folder> writes default files with limits, strings and an archive, then exits.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "FuzzSupport.h"
#include "config/DistributedValue.h"
#include "config/Preferences.h"

namespace {

std::string PrefsFile(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<Root>\n" + body + "</Root>\n";
}

void WriteSeeds(const std::string& folder) {
  Fuzz_n::SaveSeed(folder, "main",
                   PrefsFile("<Value name='BackgroundDownloadThrottle' value='0' min='0' max='100'/>\n"
                             "<Value name='DisplayResolution' value='IPoint(0,0)'/>\n"
                             "<Value name='Login_UserName' value='\"\"'/>\n"
                             "<Value name='Gamma' value='1.5' min='0.5' max='2.5'/>\n"
                             "<Value name='LowQualityAudio' value='false'/>\n"));
  Fuzz_n::SaveSeed(folder, "language", PrefsFile("<Value name='Language' value='\"en\"'/>\n"));
  Fuzz_n::SaveSeed(folder, "bundles",
                   PrefsFile("<Archive name='SelectedBundleGroups'><Int32 name='Base' value='1'/>"
                             "<String name='Extra' value='x'/></Archive>\n"));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Fuzz_n::InitialiseOrWriteSeeds(WriteSeeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  static const std::string s_Defaults = Fuzz_n::ScratchPath("MainPrefs.xml");
  static const std::string s_Saved = Fuzz_n::ScratchPath("Prefs_3.xml");
  Fuzz_n::WriteScratchFile(s_Defaults, pData, nSize);

  DistributedValue_c::ResetRegistry();
  if (!LoadPreferenceFile(s_Defaults, true, nullptr)) return 0;
  // The file also read as the player's own: it sets what it defined (clamped).
  (void)LoadPreferenceFile(s_Defaults, false, nullptr);
  auto before = DistributedValue_c::GetAllValues();
  if (!SavePreferenceFile(s_Saved)) abort();

  DistributedValue_c::ResetRegistry();
  if (!LoadPreferenceFile(s_Defaults, true, nullptr)) abort();
  if (!LoadPreferenceFile(s_Saved, false, nullptr)) abort();  // what we wrote always loads
  auto after = DistributedValue_c::GetAllValues();
  if (after.size() != before.size()) abort();
  for (size_t n = 0; n < before.size(); ++n) {
    const auto& [name, info] = before[n];
    if (after[n].first != name) abort();
    if (info.m_nCategory != DVCATEGORY_Preference || !info.m_bSavable) continue;
    if (Fuzz_n::HasExactTextForm(info.m_Current.GetType()) && !(after[n].second.m_Current == info.m_Current)) abort();
  }
  DistributedValue_c::ResetRegistry();
  return 0;
}
