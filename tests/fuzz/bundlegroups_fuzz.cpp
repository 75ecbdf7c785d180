// libFuzzer entry: the bundle groups file ("Data/Gui/Default/BundleGroups.xml", downloaded from
// the patch server) of arbitrary bytes, loaded into a local source over an old selection by
// bundle names (converted on load), then the enabled bundles computed with the defaults stored.
// Every enabled bundle belongs to a group; computing again over the stored selection gives the
// same set.
//
// FUZZ_WRITE_SEEDS=<folder> writes a file with two groups and a default, then exits.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "FuzzSupport.h"
#include "config/DistributedValue.h"
#include "config/InstallFolder.h"
#include "core/Message.h"
#include "patch/BundleGroups.h"
#include "rdb/store/LocalRDBSource.h"

namespace {

LocalRDBSource_c* s_pSource = nullptr;
std::string* s_pFile = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Fuzz_n::Initialise();
  if (const char* pzFolder = Fuzz_n::SeedFolder()) {
    Fuzz_n::SaveSeed(
        pzFolder, "groups",
        "<BundleGroups>\n"
        "  <Group name=\"Base\" enabledbydefault=\"true\"><Bundle name=\"core\"/><Bundle name=\"ui\"/></Group>\n"
        "  <Group name=\"HighRes\" enabledbydefault=\"0\"><Bundle name=\"textures_hi\"/></Group>\n"
        "  <Group name=\"Voices\"><Bundle name=\"voices_en\"/><Bundle name=\"core\"/></Group>\n"
        "</BundleGroups>\n");
    exit(0);
  }
  std::string install = Fuzz_n::ScratchPath("install");
  if (!Platform_n::CreateFolders(install + "/Data/Gui/Default")) abort();
  SetInstallFolder(install);
  s_pFile = new std::string(install + "/" + BUNDLEGROUPS_FileName);
  s_pSource = new LocalRDBSource_c(0, install + "/RDB/");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  Fuzz_n::WriteScratchFile(*s_pFile, pData, nSize);
  DistributedValue_c::ResetRegistry();
  // Half of the inputs start from an old selection of bundle names, all on.
  if (nSize % 2 == 1) {
    Message old;
    (void)old.AddVariant("core", Variant(int32_t { 1 }));
    (void)DistributedValue_c::GetOrCreateValue(BUNDLEGROUPS_OldSelectionName);
    DistributedValue_c::SetValue(BUNDLEGROUPS_OldSelectionName, Variant(old));
  }
  (void)DistributedValue_c::GetOrCreateValue(BUNDLEGROUPS_SelectionName);
  if (!LoadBundleGroups(*s_pSource)) return 0;
  std::set<String> grouped;
  for (const LocalRDBSource_c::BundleGroup& group : s_pSource->GetBundleGroups()) {
    grouped.insert(group.m_BundleNames.begin(), group.m_BundleNames.end());
  }
  for (const LocalRDBSource_c::Bundle& bundle : s_pSource->GetBundles()) {
    if (bundle.m_bRequired) grouped.insert(bundle.m_Name);
  }
  std::set<String> enabled = ComputeEnabledBundles(*s_pSource, true);
  for (const String& name : enabled) {
    if (grouped.count(name) == 0) abort();
  }
  if (ComputeEnabledBundles(*s_pSource, false) != enabled) abort();
  return 0;
}
