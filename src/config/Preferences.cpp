/*
 * Loads XML preference files into the registry and writes the preferences back out. Default files
 * define entries through DefineValue, while user files go through SetValue and so are clamped and
 * can notify observers. LoadPreferences therefore reads the defaults first, then the filtered
 * older user file, then the current one, whose values win. Saving produces the same Value and
 * Archive elements that loading reads.
 */
#include "config/Preferences.h"

#include <tinyxml2.h>

#include "config/ConfigTree.h"
#include "config/DistributedValue.h"
#include "config/InstallFolder.h"
#include "core/Debug.h"
#include "core/FileSystem.h"
#include "core/IOXMLFile.h"
#include "core/Message.h"
#include "platform/Environment.h"

namespace {

constexpr size_t kMaxPrefsFolderLength = 1024;
// Loading the default files again (the client launch does) redefines every value: routine, so
// the line is for the log alone.
constexpr int kRedefineLevel = DBLEVEL_Error | DBFLAG_LogOnly;

// Parses an attribute's text form; false for a missing attribute or text that cannot be kept.
bool ParseAttribute(const tinyxml2::XMLElement& element, const char* pzAttribute, Variant& value) {
  const char* pzText = element.Attribute(pzAttribute);
  return pzText != nullptr && value.FromText(pzText);
}

void ApplyValueElement(const String& path, const tinyxml2::XMLElement& element, const char* pzName, bool bDefaults) {
  // Without the attribute the element leaves no trace, neither an entry nor a log line.
  if (element.Attribute("value") == nullptr) return;
  Variant value;
  if (bDefaults) {
    // Asked before GetOrCreateValue, after which every name exists and would be logged as
    // redefined.
    if (DistributedValue_c::ValueExists(pzName)) {
      dbPrint(kRedefineLevel, "DistributedValue", "LoadFromFile( %s ) redefine variable %s\n", path.c_str(), pzName);
    }
    (void)DistributedValue_c::GetOrCreateValue(pzName);
    // With unreadable text a new name stays as a void entry of category 0, which is not saved, and
    // an existing one keeps its value.
    if (!ParseAttribute(element, "value", value)) return;
    Variant min;
    Variant max;
    bool bHasMin = ParseAttribute(element, "min", min);
    bool bHasMax = ParseAttribute(element, "max", max);
    // A limit that is missing or unreadable is left out and the value is still defined: min="0"
    // alone gives a lower bound only.
    DistributedValue_c::DefineValue(pzName, value, bHasMin ? &min : nullptr, bHasMax ? &max : nullptr);
    return;
  }
  // Only logged: SetValue below ignores a name without entry, so a user file cannot add values.
  if (!DistributedValue_c::ValueExists(pzName)) {
    dbPrint(DBLEVEL_Error, "DistributedValue", "LoadFromFile( %s ) referencing non existing variable %s\n",
            path.c_str(), pzName);
  }
  if (ParseAttribute(element, "value", value)) DistributedValue_c::SetValue(pzName, value);
}

void ApplyArchiveElement(const String& path, const tinyxml2::XMLElement& element, const char* pzName, bool bDefaults) {
  Message message;
  message.FromXml(&element);
  // Measured before the Variant is built. A message of exactly VARIANT_MaxPayload bytes still
  // passes; a larger one is skipped and leaves any earlier value in place.
  if (message.FlattenedSize() > VARIANT_MaxPayload) {
    dbPrint(DBLEVEL_Error, "DistributedValue", "LoadFromFile( %s ) archive %s of %zu bytes is too large, skipped\n",
            path.c_str(), pzName, message.FlattenedSize());
    return;
  }
  Variant value(message);
  if (bDefaults) {
    if (DistributedValue_c::ValueExists(pzName)) {
      dbPrint(kRedefineLevel, "DistributedValue", "LoadFromFile( %s ) redefine variable %s\n", path.c_str(), pzName);
    }
    (void)DistributedValue_c::GetOrCreateValue(pzName);
    // Archives take no limits; min and max attributes are not looked at.
    DistributedValue_c::DefineValue(pzName, value, nullptr, nullptr);
    return;
  }
  if (!DistributedValue_c::ValueExists(pzName)) {
    dbPrint(DBLEVEL_Error, "DistributedValue", "LoadFromFile( %s ) referencing non existing variable %s\n",
            path.c_str(), pzName);
  }
  DistributedValue_c::SetValue(pzName, value);
}

}  // namespace

const std::set<String, std::less<>>& GetOlderPrefsFilter() {
  static const std::set<String, std::less<>> s_Filter = {
    "BackgroundDownloadThrottle", "Login_UserName",   "SelectedBundleGroups", "Language", "LowQualityAudio",
    "LowQualityTextures",         "AudioMasterOnOff", "AudioSpeakerMode",
  };
  return s_Filter;
}

// True means the document was loaded, even if some of its elements were skipped.
bool LoadPreferenceFile(const String& path, bool bDefaults, const std::set<String, std::less<>>* pFilter) {
  IOXMLFile document;
  if (!document.Load(path.c_str())) return false;  // missing: silent; not XML: the loader logged it
  // Taken after parsing, so other threads do not wait for the disk, and held to the end, so they
  // see the file's values applied as a whole. The calls below lock again, which the recursive
  // mutex allows.
  auto registryLock = DistributedValue_c::LockRegistry();
  // The names of top-level elements are not checked; the values are expected exactly one level
  // below them.
  for (const tinyxml2::XMLElement* pTop = document.FirstChildElement(); pTop != nullptr;
       pTop = pTop->NextSiblingElement()) {
    for (const tinyxml2::XMLElement* pElement = pTop->FirstChildElement(); pElement != nullptr;
         pElement = pElement->NextSiblingElement()) {
      const char* pzName = pElement->Attribute("name");
      if (pzName == nullptr) continue;
      if (pFilter != nullptr && pFilter->find(std::string_view(pzName)) == pFilter->end()) continue;
      // Tag names match in any letter case; other tags are passed over.
      if (EqualsNoCase(pElement->Name(), "Value")) {
        ApplyValueElement(path, *pElement, pzName, bDefaults);
      } else if (EqualsNoCase(pElement->Name(), "Archive")) {
        ApplyArchiveElement(path, *pElement, pzName, bDefaults);
      }
    }
  }
  return true;
}

bool SavePreferenceFile(const String& path) {
  IOXMLFile document;
  document.InsertEndChild(document.NewDeclaration("xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\""));
  tinyxml2::XMLElement* pRoot = document.NewElement("Root");
  document.InsertEndChild(pRoot);
  // Works on copies, so the registry is not locked while the file is written. Name order keeps the
  // output stable from one save to the next.
  for (const auto& [name, info] : DistributedValue_c::GetAllValues()) {
    // Leaves out entries of category 0 and 4, which no default file has defined, and entries
    // removed while observers were bound.
    if (!info.m_bSavable || info.m_nCategory != DVCATEGORY_Preference) continue;
    if (info.m_Current.GetType() == T_ARCHIVE) {
      tinyxml2::XMLElement* pArchive = pRoot->InsertNewChildElement("Archive");
      pArchive->SetAttribute("name", name.c_str());
      info.m_Current.ToMessage().ToXml(pArchive);
    } else {
      tinyxml2::XMLElement* pValue = pRoot->InsertNewChildElement("Value");
      pValue->SetAttribute("name", name.c_str());
      // ToText is the form that FromText reads back, quotes around strings included.
      pValue->SetAttribute("value", info.m_Current.ToText().c_str());
    }
  }
  if (!document.Save(path.c_str())) {
    dbPrint(DBLEVEL_Error, "DistributedValue", "Could not save the preferences to %s\n", path.c_str());
    return false;
  }
  return true;
}

// folder is written only on success; on false the caller's string is unchanged.
bool GetPrefsFolder(String& folder) {
  String name = cfg::GetString("PreferencesName", "");
  if (name.empty()) return false;
  // The name comes from a file the server sends; it names one folder, never a path elsewhere.
  if (name.find_first_of("/\\") != String::npos || name == "." || name == "..") {
    dbPrint(DBLEVEL_Error, "DistributedValue", "PreferencesName '%s' is not a folder name\n", name.c_str());
    return false;
  }
  String base = Platform_n::GetLocalAppDataFolder();
  if (base.empty()) return false;
  // Ends in "/" because callers append the file name directly.
  String path = JoinPath(base, "Vantor/" + name) + "/";
  // The length is tested first, so an overlong path is never created. The count includes the final
  // "/": 1023 characters pass, 1024 do not.
  if (path.size() >= kMaxPrefsFolderLength || !CreateDirectoryPath(path)) return false;
  folder = std::move(path);
  return true;
}

String FindDefaultPreferenceFile(const char* pzFile) {
  String installFolder = GetInstallFolder();
  String path = installFolder.empty() ? String(pzFile) : JoinPath(installFolder, pzFile);
  // The installation folder wins over the copy beside the program.
  if (FileExists(path)) return path;
  String programFolder = GetFolderPart(Platform_n::GetExecutablePath());
  if (programFolder.empty()) return path;
  String shipped = JoinPath(JoinPath(programFolder, PREFS_ProgramFolder), GetNamePart(pzFile));
  // When neither file exists the first path is returned, and loading it then simply gives false.
  return FileExists(shipped) ? shipped : path;
}

void LoadPreferences() {
  // Must come first: user values for names not yet defined would be ignored.
  for (const char* pzFile : PREFS_DefaultFiles)
    (void)LoadPreferenceFile(FindDefaultPreferenceFile(pzFile), true, nullptr);
  String folder;
  // Without a user folder the defaults stay in force.
  if (!GetPrefsFolder(folder)) return;
  (void)LoadPreferenceFile(folder + PREFS_OlderUserFile, false, &GetOlderPrefsFilter());
  (void)LoadPreferenceFile(folder + PREFS_UserFile, false, nullptr);
}

bool SavePreferences() {
  String folder;
  // Having no folder counts as nothing to save, so false means that writing the file failed.
  if (!GetPrefsFolder(folder)) return true;
  return SavePreferenceFile(folder + PREFS_UserFile);
}
