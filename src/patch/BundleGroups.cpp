#include "patch/BundleGroups.h"

#include "config/DistributedValue.h"
#include "config/InstallFolder.h"
#include "config/Preferences.h"
#include "core/Debug.h"
#include "core/FileSystem.h"
#include "core/Message.h"
#include "core/XMLDataContainer.h"
#include "rdb/store/LocalRDBSource.h"
#include "text/PatcherTexts.h"

namespace {

// "true", "false" or a number; anything else (and a missing attribute) is false.
bool ParseEnabledByDefault(const String* pText) {
  if (pText == nullptr) return false;
  Variant value;
  if (!value.FromText(*pText)) return false;
  switch (value.GetType()) {
    case T_BOOL:
    case T_INT8:
    case T_INT16:
    case T_INT32:
    case T_INT64:
    case T_FLOAT:
    case T_DOUBLE: return value.ToBool();
    default: return false;
  }
}

// The field as an integer; fallback when it is missing or not a number.
int32_t ReadSelection(const Message& selection, const String& name, int32_t nFallback) {
  int32_t nValue = nFallback;
  if (selection.FindInt(name, nValue) < 0) return nFallback;
  return nValue;
}

void ReplaceSelection(Message& selection, const String& name, int32_t nValue) {
  (void)selection.RemoveName(name);
  (void)selection.AddVariant(name, Variant(nValue));
}

void StoreSelection(const Message& selection) {
  DistributedValue_c::SetValue(BUNDLEGROUPS_SelectionName, Variant(selection));
  (void)SavePreferences();
}

// An old selection keyed by bundle names: when every entry is 1, every group is switched on.
// The old value is removed either way.
void ConvertSelectedBundles(const std::vector<LocalRDBSource_c::BundleGroup>& groups) {
  Message oldSelection = DistributedValue_c::GetValue(BUNDLEGROUPS_OldSelectionName).ToMessage();
  Message selection = DistributedValue_c::GetValue(BUNDLEGROUPS_SelectionName).ToMessage();
  if (oldSelection.IsEmpty()) return;
  bool bAllOn = true;
  for (const MessageField_s& field : oldSelection.GetFields()) {
    int32_t nValue = 0;
    if (oldSelection.FindInt(field.m_Name, nValue) < 0 || nValue != 1) {
      bAllOn = false;
      break;
    }
  }
  if (bAllOn) {
    for (const LocalRDBSource_c::BundleGroup& group : groups) ReplaceSelection(selection, group.m_Name, 1);
  }
  (void)DistributedValue_c::RemoveValue(BUNDLEGROUPS_OldSelectionName);
  StoreSelection(selection);
}

}  // namespace

String MakeBundleGroupsURL(const String& rdbHash) { return "rdb/bundlegroups/" + rdbHash; }

bool LoadBundleGroups(LocalRDBSource_c& source) {
  std::shared_ptr<XMLDataContainerRoot> pRoot =
      LoadXMLDataContainer(MakeInstallPath(BUNDLEGROUPS_FileName), XMLLOADFLAG_ExactName | XMLLOADFLAG_Reload);
  if (!pRoot) return false;
  // The loader's root holds the document's top-level element; its children are the groups.
  XMLDataContainerPtr pDocument;
  for (const XMLDataContainerPtr& pTop : pRoot->GetChildren()) {
    if (!pTop->IsText()) {
      pDocument = pTop;
      break;
    }
  }
  source.ClearBundleGroups();
  uint32_t nIndex = 0;
  for (const XMLDataContainerPtr& pGroup : pDocument ? pDocument->GetChildren() : std::vector<XMLDataContainerPtr>()) {
    if (pGroup->IsText()) continue;
    source.SetBundleGroup(nIndex, pGroup->GetAttribute("name"),
                          ParseEnabledByDefault(pGroup->FindAttribute("enabledbydefault")));
    for (const XMLDataContainerPtr& pBundle : pGroup->GetChildren()) {
      if (pBundle->IsText()) continue;
      source.AddBundleToGroup(pBundle->GetAttribute("name"), nIndex);
    }
    ++nIndex;
  }
  ConvertSelectedBundles(source.GetBundleGroups());
  return true;
}

std::set<String> ComputeEnabledBundles(LocalRDBSource_c& source, bool bStoreDefaults) {
  std::set<String> enabled;
  Message selection = DistributedValue_c::GetValue(BUNDLEGROUPS_SelectionName).ToMessage();
  for (const LocalRDBSource_c::BundleGroup& group : source.GetBundleGroups()) {
    int32_t nValue = ReadSelection(selection, group.m_Name, 1);
    if (nValue == 2) {
      nValue = group.m_bDefaultSelected ? 1 : 0;
      if (bStoreDefaults) ReplaceSelection(selection, group.m_Name, nValue);
    }
    if (nValue == 1) enabled.insert(group.m_BundleNames.begin(), group.m_BundleNames.end());
  }
  if (bStoreDefaults) StoreSelection(selection);
  for (const LocalRDBSource_c::Bundle& bundle : source.GetBundles()) {
    if (bundle.m_bRequired) enabled.insert(bundle.m_Name);
  }
  return enabled;
}

uint32_t TakeDownloadedBundleGroups(LocalRDBSource_c& source, bool bNotFound, bool bFailed) {
  if (bNotFound) {
    dbPrint(DBLEVEL_Error, "Patcher", "Failed to download BundleGroups (404)\n");
    return PATCHERTEXT_BundleGroupsNotFound;
  }
  if (bFailed) {
    dbPrint(DBLEVEL_Error, "Patcher", "Failed to download BundleGroups\n");
    return PATCHERTEXT_BundleGroupsFailed;
  }
  if (!LoadBundleGroups(source)) {
    dbPrint(DBLEVEL_Error, "Patcher", "Failed to load BundleGroups\n");
    return PATCHERTEXT_BundleGroupsUnreadable;
  }
  return 0;
}
