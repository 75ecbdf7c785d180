/*
 * Reads the release manifest and the resource lists it names from XML into a Manifest_s, and
 * checks the result. LoadManifest walks the children of the root element and hands them to the
 * Read functions, which share one Problems_c for messages and one FileCache_c for file lookups.
 * Most problems do not stop the reading, so one run reports many of them. CheckReferences runs
 * last, because bundles, packs and fallbacks may name resources that come later in the XML. The
 * text parsers near the end leave no half-read number behind and are used by the readers
 * throughout.
 */
#include "Manifest.h"

#include <tinyxml2.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>

#include "core/String.h"
#include "platform/File.h"
#include "rdb/store/RDBFormats.h"

namespace {

using tinyxml2::XMLElement;

// A manifest with problems is reported with at most this many lines.
constexpr size_t kMaxErrors = 50;
// Bounds a single range such as "1-500", not a whole instance list; see ParseInstanceList.
constexpr uint64_t kMaxRangeLength = 10000000;

// Appends messages to the caller's vector and counts them separately. The vector stops growing at
// the limit while the count goes on, so success must be judged by Count() and not by the number of
// messages.
class Problems_c {
 public:
  explicit Problems_c(std::vector<std::string>& errors) : m_Errors(errors) {}
  // The file that line numbers refer to ("manifest" or a resource list).
  void SetWhere(const std::string& where) { m_Where = where; }
  void Add(int nLine, const std::string& text) { AddIn(m_Where, nLine, text); }
  // A line number of 0 stands for "no position": the text is then stored without the file name and
  // line in front.
  void AddIn(const std::string& where, int nLine, const std::string& text) {
    // Counted before the limit is applied, because ReadResource compares counts to decide whether
    // to keep a resource, even when its message is no longer shown.
    ++m_nCount;
    // With an empty vector at the start, problems 1 to 50 are stored and the 51st adds the closing
    // note. That makes the size 51, so neither branch is taken afterwards. Entries the caller had
    // in the vector before use up part of the limit.
    if (m_Errors.size() < kMaxErrors) {
      m_Errors.push_back(nLine > 0 ? StringPrintf("%s line %d: %s", where.c_str(), nLine, text.c_str()) : text);
    } else if (m_Errors.size() == kMaxErrors) {
      m_Errors.push_back("(further problems not shown)");
    }
  }
  size_t Count() const { return m_nCount; }

 private:
  std::vector<std::string>& m_Errors;
  std::string m_Where { "manifest" };
  size_t m_nCount { 0 };
};

// Strips spaces, tabs and line breaks from both ends. The result is a view into the caller's
// characters and lives no longer than they do; text of nothing but blanks becomes empty.
std::string_view Trim(std::string_view text) {
  while (!text.empty() &&
         (text.front() == ' ' || text.front() == '\t' || text.front() == '\n' || text.front() == '\r')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

// Accepts true/yes/1 and false/no/0, the words in any letter case but without blanks around them.
// On failure bValue keeps what it had.
bool ParseBool(std::string_view text, bool& bValue) {
  if (EqualsNoCase(text, "true") || text == "1" || EqualsNoCase(text, "yes")) {
    bValue = true;
  } else if (EqualsNoCase(text, "false") || text == "0" || EqualsNoCase(text, "no")) {
    bValue = false;
  } else {
    return false;
  }
  return true;
}

// Every attribute of element must be in the allowed list: a misspelt attribute is an error,
// not a silently ignored wish.
bool CheckAttributes(const XMLElement* pElement, std::initializer_list<const char*> allowed, Problems_c& problems) {
  bool bOk = true;
  for (const tinyxml2::XMLAttribute* pAttribute = pElement->FirstAttribute(); pAttribute;
       pAttribute = pAttribute->Next()) {
    // The comparison is exact, so "Type" is unknown where "type" is allowed.
    bool bKnown = std::any_of(allowed.begin(), allowed.end(),
                              [&](const char* pzName) { return strcmp(pzName, pAttribute->Name()) == 0; });
    if (!bKnown) {
      problems.Add(pElement->GetLineNum(),
                   StringPrintf("<%s> has unknown attribute \"%s\"", pElement->Name(), pAttribute->Name()));
      bOk = false;
    }
  }
  return bOk;
}

// Turns a missing attribute into "" for callers that treat missing and empty alike. Where the
// difference matters, the code calls pElement->Attribute and tests for null.
const char* Attribute(const XMLElement* pElement, const char* pzName) {
  const char* pzValue = pElement->Attribute(pzName);
  return pzValue ? pzValue : "";
}

// What is known of one path. m_nIndex has a meaning only while m_bIndexed is true, since 0 is also
// a valid index.
struct FileInfo_s {
  bool m_bExists { false };
  uint64_t m_nSize { 0 };
  uint32_t m_nIndex { 0 };  // in Manifest_s::m_DataFiles, once a resource names the file
  bool m_bIndexed { false };
};

// Every file the manifest names is looked at once; resources keep an index to their file.
class FileCache_c {
 public:
  explicit FileCache_c(Manifest_s& manifest) : m_Manifest(manifest) {}
  // Looks on disk at the first request for a path and answers later ones from the map, including
  // the answer that a file does not exist. The key is the path as written. The returned reference
  // stays valid when more files are added, as std::map does not move its elements.
  FileInfo_s& Get(const std::string& relative) {
    auto it = m_Files.find(relative);
    if (it != m_Files.end()) return it->second;
    FileInfo_s info;
    std::string path = m_Manifest.BuildPath(relative);
    // The size is asked for only when the path is a regular file; otherwise the entry counts as
    // not existing.
    info.m_bExists = Platform_n::IsRegularFile(path) && Platform_n::GetFileSize(path, info.m_nSize);
    return m_Files.emplace(relative, info).first->second;
  }
  // Gives a file its place in m_DataFiles at the first request and the same number afterwards. If
  // "a.bin", "b.bin" and "a.bin" are asked for in turn, the results are 0, 1 and 0. Existence is
  // not tested here, so callers run CheckFileAttribute first. The numbers hold only as long as
  // m_DataFiles is neither reordered nor shortened.
  uint32_t IndexOf(const std::string& relative) {
    FileInfo_s& info = Get(relative);
    if (!info.m_bIndexed) {
      info.m_nIndex = static_cast<uint32_t>(m_Manifest.m_DataFiles.size());
      info.m_bIndexed = true;
      m_Manifest.m_DataFiles.push_back(relative);
    }
    return info.m_nIndex;
  }

 private:
  Manifest_s& m_Manifest;
  std::map<std::string, FileInfo_s> m_Files;
};

// A build-relative path attribute that must name an existing file.
bool CheckFileAttribute(const XMLElement* pElement, const char* pzName, const std::string& value, FileCache_c& files,
                        Problems_c& problems) {
  // Tested before the cache is asked, so that a refused path is not looked up on disk.
  if (!IsSafeRelativePath(value)) {
    problems.Add(pElement->GetLineNum(),
                 StringPrintf("%s \"%s\" must be a relative path inside the build folder (no \"..\", no absolute path)",
                              pzName, value.c_str()));
    return false;
  }
  if (!files.Get(value).m_bExists) {
    problems.Add(pElement->GetLineNum(), StringPrintf("%s \"%s\" does not exist", pzName, value.c_str()));
    return false;
  }
  return true;
}

// Fills the control fields and the configuration keys. A path that fails its check is still
// stored; the problem it adds makes LoadManifest return false.
void ReadControl(const XMLElement* pControl, Manifest_s& manifest, FileCache_c& files, Problems_c& problems) {
  CheckAttributes(pControl, { "patchVersion", "patcherSetup", "patcherExe", "patchNotes", "eula" }, problems);
  manifest.m_PatchVersion = Attribute(pControl, "patchVersion");
  // Pairs attribute names with the members they fill, so a further path attribute needs a row here
  // and an entry in the allowed list above.
  struct Field_s {
    const char* m_pzName;
    std::string* m_pTarget;
  } aFields[] = { { "patcherSetup", &manifest.m_PatcherSetup },
                  { "patcherExe", &manifest.m_PatcherExe },
                  { "patchNotes", &manifest.m_PatchNotes },
                  { "eula", &manifest.m_Eula } };
  for (const Field_s& field : aFields) {
    const char* pzValue = pControl->Attribute(field.m_pzName);
    // An absent attribute leaves the field at its default and is not checked.
    if (pzValue == nullptr) continue;
    *field.m_pTarget = pzValue;
    CheckFileAttribute(pControl, field.m_pzName, *field.m_pTarget, files, problems);
  }
  // The version may come from one source only; giving neither passes this test.
  if (!manifest.m_PatcherExe.empty() && !manifest.m_PatchVersion.empty()) {
    problems.Add(pControl->GetLineNum(), "give either patchVersion or patcherExe, not both");
  }
  for (const XMLElement* pConfig = pControl->FirstChildElement(); pConfig; pConfig = pConfig->NextSiblingElement()) {
    if (strcmp(pConfig->Name(), "Config") != 0) {
      problems.Add(pConfig->GetLineNum(), StringPrintf("unknown element <%s> in <Control>", pConfig->Name()));
      continue;
    }
    CheckAttributes(pConfig, { "key", "value" }, problems);
    std::string key = Attribute(pConfig, "key");
    // The key must serve as an element name, so the test keeps to ASCII letters, digits and "_".
    // With the next condition, "Gfx_2" passes, while "2Gfx" and "Gfx-2" are refused. Plain ranges
    // are used because isalnum depends on the locale.
    bool bValidKey = !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
      return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    });
    // An empty key makes bValidKey false, so key[0] is read only when there is a first character.
    if (!bValidKey || (key[0] >= '0' && key[0] <= '9')) {
      problems.Add(pConfig->GetLineNum(),
                   StringPrintf("configuration key \"%s\" is not an XML element name", key.c_str()));
      continue;
    }
    manifest.m_ConfigKeys.emplace_back(key, Attribute(pConfig, "value"));
  }
}

// Reads one <Resource> and goes on after a bad attribute, so its problems come out together. The
// resource joins the manifest only if no problem was added since nBefore was taken.
void ReadResource(const XMLElement* pElement, Manifest_s& manifest, FileCache_c& files, Problems_c& problems) {
  int nLine = pElement->GetLineNum();
  CheckAttributes(pElement,
                  { "type", "instance", "file", "offset", "size", "flags", "fallback", "language", "key", "packing" },
                  problems);
  ManifestResource_s resource;
  resource.m_nLine = nLine;
  // Remembers where the resource was listed: 0 is the manifest itself before any list file, and n
  // stands for entry n - 1 of m_ResourceLists. WhereOf turns it back into a name.
  resource.m_nList = static_cast<uint32_t>(manifest.m_ResourceLists.size());
  // Taken after CheckAttributes, so an unknown attribute fails the manifest but does not drop the
  // resource, which would make references to it look unknown as well.
  size_t nBefore = problems.Count();
  if (!ParseU32(Attribute(pElement, "type"), resource.m_nType)) {
    problems.Add(nLine, StringPrintf("resource type \"%s\" is not a 32-bit number", Attribute(pElement, "type")));
  }
  if (!ParseU32(Attribute(pElement, "instance"), resource.m_nInstance)) {
    problems.Add(nLine,
                 StringPrintf("resource instance \"%s\" is not a 32-bit number", Attribute(pElement, "instance")));
  }
  std::string where = StringPrintf("resource %u:%u", resource.m_nType, resource.m_nInstance);
  const char* pzFlags = pElement->Attribute("flags");
  // Absent flags keep their default. The mask leaves the bits that are not allowed, and a single
  // one of them refuses the value.
  if (pzFlags && (!ParseU32(pzFlags, resource.m_nFlags) || (resource.m_nFlags & ~MANIFEST_AllowedFlags) != 0)) {
    problems.Add(nLine,
                 StringPrintf("%s: flags \"%s\" may only combine 0x01, 0x04, 0x10 and 0x20", where.c_str(), pzFlags));
  }
  const char* pzFallback = pElement->Attribute("fallback");
  // Has to follow the reading of the flags. The test below compares both directions: the flag
  // without an instance to fall back to, and an instance without the flag, are reported alike.
  bool bFallback = (resource.m_nFlags & MANIFEST_FlagFallback) != 0;
  if (pzFallback && !ParseU32(pzFallback, resource.m_nFallback)) {
    problems.Add(nLine, StringPrintf("%s: fallback \"%s\" is not an instance number", where.c_str(), pzFallback));
  } else if (bFallback != (pzFallback != nullptr)) {
    problems.Add(nLine, StringPrintf("%s: flag 0x10 and the fallback attribute go together", where.c_str()));
  }
  const char* pzLanguage = pElement->Attribute("language");
  if (pzLanguage && !ParseLanguage(pzLanguage, resource.m_nLanguage)) {
    problems.Add(nLine, StringPrintf("%s: language \"%s\" is not two letters a-z", where.c_str(), pzLanguage));
  }
  const char* pzKey = pElement->Attribute("key");
  if (pzKey) {
    // m_bHasKey records whether the key was readable. The message does not repeat the key's text,
    // unlike its neighbours that quote the bad value.
    resource.m_bHasKey = ParseResourceKey(pzKey, resource.m_Key);
    if (!resource.m_bHasKey) {
      problems.Add(nLine, StringPrintf("%s: key must be 32 hexadecimal digits, not all zero", where.c_str()));
    }
  }
  const char* pzPacking = pElement->Attribute("packing");
  if (pzPacking && !ParsePacking(pzPacking, resource.m_Packing)) {
    problems.Add(nLine, StringPrintf("%s: packing \"%s\" is not none, IOz1 or IOz2", where.c_str(), pzPacking));
  }
  std::string file = Attribute(pElement, "file");
  if (file.empty()) {
    problems.Add(nLine, StringPrintf("%s has no data file", where.c_str()));
  } else if (CheckFileAttribute(pElement, "file", file, files, problems)) {
    // Answered from the cache, since CheckFileAttribute has just looked at this file.
    uint64_t nFileSize = files.Get(file).m_nSize;
    resource.m_nFile = files.IndexOf(file);
    const char* pzOffset = pElement->Attribute("offset");
    const char* pzSize = pElement->Attribute("size");
    // The order of these branches matters: the offset must be known to lie within the file before
    // it is subtracted from the file size, or the unsigned result would wrap to a huge number. An
    // offset equal to the file size is accepted and leaves 0 bytes.
    if (pzOffset && !ParseU64(pzOffset, resource.m_nOffset)) {
      problems.Add(nLine, StringPrintf("%s: offset \"%s\" is not a number", where.c_str(), pzOffset));
    } else if (resource.m_nOffset > nFileSize) {
      problems.Add(nLine, StringPrintf("%s: offset %llu lies beyond the end of %s", where.c_str(),
                                       static_cast<unsigned long long>(resource.m_nOffset), file.c_str()));
    } else if (pzSize && !ParseU64(pzSize, resource.m_nSize)) {
      problems.Add(nLine, StringPrintf("%s: size \"%s\" is not a number", where.c_str(), pzSize));
    } else {
      // Without a size the resource runs to the end of the file: 1000 bytes and offset 400 give
      // 600.
      if (!pzSize) resource.m_nSize = nFileSize - resource.m_nOffset;
      // Compares with the bytes left instead of adding offset and size, as that sum could overflow
      // 64 bits. With 1000 bytes and offset 400, a size of 700 exceeds the 600 left and is
      // refused. The next branch then caps the size at UINT32_MAX - 64, which is 4294967231.
      if (resource.m_nSize > nFileSize - resource.m_nOffset) {
        problems.Add(nLine, StringPrintf("%s: %s holds fewer than the %llu bytes named", where.c_str(), file.c_str(),
                                         static_cast<unsigned long long>(resource.m_nSize)));
      } else if (resource.m_nSize > UINT32_MAX - 64) {
        // Sizes are 32-bit in the hash index, the packs and the prepatches.
        problems.Add(nLine, StringPrintf("%s is 4 GiB or larger", where.c_str()));
      }
    }
  }
  if (problems.Count() == nBefore) manifest.m_Resources.push_back(std::move(resource));
}

// Serves both a <Resources> element of the manifest and the root of a list file. An unknown
// element is reported and skipped, and the rest is still read.
void ReadResourceList(const XMLElement* pResources, Manifest_s& manifest, FileCache_c& files, Problems_c& problems) {
  for (const XMLElement* pResource = pResources->FirstChildElement(); pResource;
       pResource = pResource->NextSiblingElement()) {
    if (strcmp(pResource->Name(), "Resource") != 0) {
      problems.Add(pResource->GetLineNum(), StringPrintf("unknown element <%s> in <Resources>", pResource->Name()));
    } else {
      ReadResource(pResource, manifest, files, problems);
    }
  }
}

// Several <Members> elements add up in one bundle, also when they name the same type. Repeated
// members are not caught here but in CheckReferences.
void ReadMembers(const XMLElement* pBundle, ManifestBundle_s& bundle, Problems_c& problems) {
  for (const XMLElement* pMembers = pBundle->FirstChildElement(); pMembers; pMembers = pMembers->NextSiblingElement()) {
    if (strcmp(pMembers->Name(), "Members") != 0) {
      problems.Add(pMembers->GetLineNum(), StringPrintf("unknown element <%s> in <Bundle>", pMembers->Name()));
      continue;
    }
    CheckAttributes(pMembers, { "type" }, problems);
    uint32_t nType = 0;
    std::vector<uint32_t> instances;
    if (!ParseU32(Attribute(pMembers, "type"), nType)) {
      problems.Add(pMembers->GetLineNum(), StringPrintf("bundle \"%s\": members need a type", bundle.m_Name.c_str()));
    } else if (!ParseInstanceList(pMembers->GetText() ? pMembers->GetText() : "", instances)) {
      problems.Add(pMembers->GetLineNum(), StringPrintf("bundle \"%s\": the instance list of type %u is not readable",
                                                        bundle.m_Name.c_str(), nType));
    } else {
      for (uint32_t nInstance : instances) bundle.m_Members.emplace_back(nType, nInstance);
    }
  }
}

bool ReadBundles(const XMLElement* pBundles, Manifest_s& manifest, Problems_c& problems) {
  std::set<std::string> names;
  for (const XMLElement* pBundle = pBundles->FirstChildElement(); pBundle; pBundle = pBundle->NextSiblingElement()) {
    if (strcmp(pBundle->Name(), "Bundle") != 0) {
      problems.Add(pBundle->GetLineNum(), StringPrintf("unknown element <%s> in <Bundles>", pBundle->Name()));
      continue;
    }
    CheckAttributes(pBundle, { "name", "required" }, problems);
    ManifestBundle_s bundle;
    bundle.m_Name = Attribute(pBundle, "name");
    if (bundle.m_Name.empty()) problems.Add(pBundle->GetLineNum(), "a bundle needs a name");
    // insert reports through second whether the name was new.
    if (!names.insert(bundle.m_Name).second) {
      problems.Add(pBundle->GetLineNum(), StringPrintf("bundle \"%s\" is defined twice", bundle.m_Name.c_str()));
    }
    const char* pzRequired = pBundle->Attribute("required");
    if (pzRequired && !ParseBool(pzRequired, bundle.m_bRequired)) {
      problems.Add(pBundle->GetLineNum(), StringPrintf("bundle \"%s\": required \"%s\" is not true or false",
                                                       bundle.m_Name.c_str(), pzRequired));
    }
    ReadMembers(pBundle, bundle, problems);
    // A bundle is added even after a problem, so that CheckReferences can still look at its
    // members.
    manifest.m_Bundles.push_back(std::move(bundle));
  }
  return true;
}

// Reads packs with their instances in the order written. A pack that fails a test is left out, so
// CheckReferences does not see it.
void ReadPacks(const XMLElement* pPacks, Manifest_s& manifest, Problems_c& problems) {
  for (const XMLElement* pPack = pPacks->FirstChildElement(); pPack; pPack = pPack->NextSiblingElement()) {
    if (strcmp(pPack->Name(), "Pack") != 0) {
      problems.Add(pPack->GetLineNum(), StringPrintf("unknown element <%s> in <Packs>", pPack->Name()));
      continue;
    }
    CheckAttributes(pPack, { "type" }, problems);
    ManifestPack_s pack;
    if (!ParseU32(Attribute(pPack, "type"), pack.m_nType)) {
      problems.Add(pPack->GetLineNum(), "a pack needs a type");
    } else if (!ParseInstanceList(pPack->GetText() ? pPack->GetText() : "", pack.m_Instances) ||
               pack.m_Instances.empty()) {
      problems.Add(pPack->GetLineNum(),
                   StringPrintf("pack of type %u: the instance list is empty or not readable", pack.m_nType));
    } else {
      manifest.m_Packs.push_back(std::move(pack));
    }
  }
}

// Binary search by type, then instance. It needs m_Resources sorted that way, so it may be called
// only after the sort at the start of CheckReferences. Returns null when there is no such
// resource; a pointer it returns is good until m_Resources changes.
const ManifestResource_s* FindResource(const Manifest_s& manifest, uint32_t nType, uint32_t nInstance) {
  auto it = std::lower_bound(manifest.m_Resources.begin(), manifest.m_Resources.end(), std::make_pair(nType, nInstance),
                             [](const ManifestResource_s& resource, const std::pair<uint32_t, uint32_t>& key) {
                               // Pairs compare by type first: 2:900 comes before 3:1.
                               return std::make_pair(resource.m_nType, resource.m_nInstance) < key;
                             });
  if (it == manifest.m_Resources.end() || it->m_nType != nType || it->m_nInstance != nInstance) return nullptr;
  return &*it;
}

// The reverse of the numbering that ReadResource stores in m_nList.
std::string WhereOf(const Manifest_s& manifest, const ManifestResource_s& resource) {
  return resource.m_nList == 0 ? "manifest" : manifest.m_ResourceLists[resource.m_nList - 1];
}

// Cross-references: unique identifiers, format limits, fallbacks, bundle members and packs.
void CheckReferences(Manifest_s& manifest, Problems_c& problems) {
  // Sorting puts equal identifiers side by side and lets FindResource search. Being stable, it
  // keeps duplicates in the order they were read, so the message below points from the later one
  // to the earlier one.
  std::stable_sort(manifest.m_Resources.begin(), manifest.m_Resources.end(),
                   [](const ManifestResource_s& a, const ManifestResource_s& b) {
                     return a.m_nType != b.m_nType ? a.m_nType < b.m_nType : a.m_nInstance < b.m_nInstance;
                   });
  uint32_t nTypes = 0, nInType = 0;
  for (size_t i = 0; i < manifest.m_Resources.size(); ++i) {
    const ManifestResource_s& resource = manifest.m_Resources[i];
    // In sorted order a type begins where it differs from the entry before, so the types and the
    // resources in each can be counted in one pass.
    bool bNewType = i == 0 || manifest.m_Resources[i - 1].m_nType != resource.m_nType;
    if (bNewType) {
      ++nTypes;
      nInType = 0;
    } else if (manifest.m_Resources[i - 1].m_nInstance == resource.m_nInstance) {
      const ManifestResource_s& first = manifest.m_Resources[i - 1];
      problems.AddIn(WhereOf(manifest, resource), resource.m_nLine,
                     StringPrintf("resource %u:%u is listed twice (first at %s line %d)", resource.m_nType,
                                  resource.m_nInstance, WhereOf(manifest, first).c_str(), first.m_nLine));
    }
    // Tests for exactly one above the limit, so a type that is far too large is reported once and
    // not for each further resource.
    if (++nInType == RDBHASHINDEX_MaxInstances + 1) {
      problems.Add(0, StringPrintf("type %u has more than %u resources", resource.m_nType, RDBHASHINDEX_MaxInstances));
    }
  }
  if (nTypes > RDBHASHINDEX_MaxTypes)
    problems.Add(0, StringPrintf("%u resource types, at most %u are allowed", nTypes, RDBHASHINDEX_MaxTypes));
  if (manifest.m_Resources.size() > RDBHASHINDEX_MaxEntries) {
    problems.Add(
        0, StringPrintf("%zu resources, at most %u are allowed", manifest.m_Resources.size(), RDBHASHINDEX_MaxEntries));
  }
  for (const ManifestResource_s& resource : manifest.m_Resources) {
    if (!(resource.m_nFlags & MANIFEST_FlagFallback)) continue;
    // A fallback is looked up within the resource's own type and must not fall back itself, which
    // rules out chains and loops. If 5:10 names 1, then 5:1 must exist without the fallback flag.
    const ManifestResource_s* pTarget = FindResource(manifest, resource.m_nType, resource.m_nFallback);
    if (pTarget == nullptr || (pTarget->m_nFlags & MANIFEST_FlagFallback) || pTarget == &resource) {
      problems.AddIn(WhereOf(manifest, resource), resource.m_nLine,
                     StringPrintf("resource %u:%u: fallback %u:%u is not a resource without fallback of its own",
                                  resource.m_nType, resource.m_nInstance, resource.m_nType, resource.m_nFallback));
    }
  }
  // The update manager keeps the bundles in its resource index ("le.idx"), whose reader refuses
  // more than these: a release beyond them would make every client download everything again.
  if (manifest.m_Bundles.size() > LEIDX_MaxBundles) {
    problems.Add(0, StringPrintf("%zu bundles; the update manager's resource index holds at most %u",
                                 manifest.m_Bundles.size(), LEIDX_MaxBundles));
  }
  for (ManifestBundle_s& bundle : manifest.m_Bundles) {
    if (bundle.m_Members.size() > LEIDX_MaxBundleMembers) {
      problems.Add(
          0,
          StringPrintf("bundle \"%s\" has %zu resources; the update manager's resource index holds at most %u a bundle",
                       bundle.m_Name.c_str(), bundle.m_Members.size(), LEIDX_MaxBundleMembers));
    }
    // Sorts the bundle itself, so members leave here ordered by type and instance and no longer as
    // written. Repeated members become neighbours, which the next test needs.
    std::sort(bundle.m_Members.begin(), bundle.m_Members.end());
    for (size_t i = 0; i < bundle.m_Members.size(); ++i) {
      const ResourceID_t& member = bundle.m_Members[i];
      if (i > 0 && bundle.m_Members[i - 1] == member) {
        problems.Add(0, StringPrintf("bundle \"%s\" names resource %u:%u twice", bundle.m_Name.c_str(), member.m_nType,
                                     member.m_nInstance));
      } else if (!FindResource(manifest, member.m_nType, member.m_nInstance)) {
        problems.Add(0, StringPrintf("bundle \"%s\" names unknown resource %u:%u", bundle.m_Name.c_str(),
                                     member.m_nType, member.m_nInstance));
      }
    }
  }
  if (manifest.m_Packs.size() > RDBHASHINDEX_MaxPacks) problems.Add(0, "too many packs");
  for (ManifestPack_s& pack : manifest.m_Packs) {
    // Works on a copy, unlike the bundles above, so the pack keeps its instances in the order of
    // the manifest.
    std::vector<uint32_t> sorted = pack.m_Instances;
    std::sort(sorted.begin(), sorted.end());
    for (size_t i = 0; i < sorted.size(); ++i) {
      if (i > 0 && sorted[i - 1] == sorted[i]) {
        problems.Add(0, StringPrintf("pack of type %u names instance %u twice", pack.m_nType, sorted[i]));
      } else if (!FindResource(manifest, pack.m_nType, sorted[i])) {
        problems.Add(
            0, StringPrintf("pack of type %u names unknown resource %u:%u", pack.m_nType, pack.m_nType, sorted[i]));
      }
    }
  }
}

}  // namespace

// Reads a whole decimal or 0x-prefixed number with blanks allowed around it. Signs, inner blanks
// and trailing characters are refused, and nValue is written only on success. A leading zero does
// not mean octal: "010" is ten. A bare "0x" is too short for the prefix test and fails at the "x".
bool ParseU64(std::string_view text, uint64_t& nValue) {
  text = Trim(text);
  int nBase = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    nBase = 16;
    text.remove_prefix(2);
  }
  if (text.empty()) return false;
  uint64_t nResult = 0;
  for (char c : text) {
    // 99 stands for "no digit" and exceeds both bases. A letter in a decimal number gives 10 or
    // more, so the same test refuses it.
    int nDigit = c >= '0' && c <= '9'   ? c - '0'
                 : c >= 'a' && c <= 'f' ? c - 'a' + 10
                 : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                        : 99;
    if (nDigit >= nBase) return false;
    // Checks before multiplying, since afterwards the overflow could not be seen. For
    // 18446744073709551615 the last step has 1844674407370955161 and digit 5, just at the bound;
    // with digit 6 the bound drops by one and the number is refused.
    if (nResult > (UINT64_MAX - static_cast<uint64_t>(nDigit)) / static_cast<uint64_t>(nBase)) return false;
    nResult = nResult * static_cast<uint64_t>(nBase) + static_cast<uint64_t>(nDigit);
  }
  nValue = nResult;
  return true;
}

// Goes through 64 bits so that "4294967296" is refused and not cut to 0.
bool ParseU32(std::string_view text, uint32_t& nValue) {
  uint64_t nWide = 0;
  if (!ParseU64(text, nWide) || nWide > UINT32_MAX) return false;
  nValue = static_cast<uint32_t>(nWide);
  return true;
}

// Splits at blanks and commas and expands ranges: "1, 5-7" gives 1, 5, 6, 7. Order and repeats are
// kept, and empty text succeeds with no instances. A range must hold no blanks, as "5 - 7" falls
// apart into three items and the lone "-" fails. After a failure the vector may hold the items
// read so far.
bool ParseInstanceList(std::string_view text, std::vector<uint32_t>& instances) {
  instances.clear();
  size_t nPos = 0;
  while (nPos < text.size()) {
    while (nPos < text.size() &&
           (text[nPos] == ' ' || text[nPos] == ',' || text[nPos] == '\t' || text[nPos] == '\n' || text[nPos] == '\r'))
      ++nPos;
    // Reached when the text ends in separators.
    if (nPos == text.size()) break;
    size_t nEnd = nPos;
    while (nEnd < text.size() &&
           !(text[nEnd] == ' ' || text[nEnd] == ',' || text[nEnd] == '\t' || text[nEnd] == '\n' || text[nEnd] == '\r'))
      ++nEnd;
    std::string_view item = text.substr(nPos, nEnd - nPos);
    nPos = nEnd;
    // Splits at the first dash; in "1-2-3" the second part is then "2-3", which ParseU32 refuses.
    size_t nDash = item.find('-');
    uint32_t nFirst = 0, nLast = 0;
    if (nDash == std::string_view::npos) {
      if (!ParseU32(item, nFirst)) return false;
      nLast = nFirst;
    } else if (!ParseU32(item.substr(0, nDash), nFirst) || !ParseU32(item.substr(nDash + 1), nLast) || nLast < nFirst) {
      return false;
    }
    // The difference is one less than the number of instances, so >= lets through exactly
    // kMaxRangeLength of them: "0-9999999" passes, "0-10000000" does not. The test comes before
    // the loop, so an oversized range takes no memory.
    if (uint64_t { nLast } - nFirst >= kMaxRangeLength) return false;
    // The counter is 64 bits wide because a 32-bit one would wrap to 0 after 4294967295 and the
    // loop would not end for a range up to that number.
    for (uint64_t n = nFirst; n <= nLast; ++n) instances.push_back(static_cast<uint32_t>(n));
  }
  return true;
}

// Packs two lowercase letters into 16 bits, the first in the low byte: "en" is 0x65 and 0x6E and
// becomes 0x6E65. LanguageText must keep to the same order.
bool ParseLanguage(std::string_view text, uint16_t& nLanguage) {
  if (text.size() != 2 || text[0] < 'a' || text[0] > 'z' || text[1] < 'a' || text[1] > 'z') return false;
  nLanguage = static_cast<uint16_t>(static_cast<uint8_t>(text[0]) | static_cast<uint8_t>(text[1]) << 8);
  return true;
}

// Undoes ParseLanguage: 0x6E65 gives "en". 0 means that no language is set and gives empty text;
// ParseLanguage cannot produce it.
std::string LanguageText(uint16_t nLanguage) {
  if (nLanguage == 0) return {};
  return std::string { static_cast<char>(nLanguage & 0xFF), static_cast<char>(nLanguage >> 8) };
}

// Gives up at once only when the file is missing, is not XML or has another root; later problems
// are gathered and reported together. When it returns false, the manifest may be partly filled and
// must not be used.
bool LoadManifest(const std::string& buildFolder, uint32_t nVersionOverride, Manifest_s& manifest,
                  std::vector<std::string>& errors) {
  manifest = Manifest_s {};
  // Trailing slashes are removed next, except for a folder that is just "/". This happens before
  // the first BuildPath call, which depends on the folder.
  manifest.m_BuildFolder = buildFolder;
  while (manifest.m_BuildFolder.size() > 1 && manifest.m_BuildFolder.back() == '/') manifest.m_BuildFolder.pop_back();
  Problems_c problems(errors);
  std::string path = manifest.BuildPath(MANIFEST_FileName);
  tinyxml2::XMLDocument document;
  if (!Platform_n::IsRegularFile(path)) {
    problems.Add(0, StringPrintf("manifest %s does not exist", path.c_str()));
    return false;
  }
  if (document.LoadFile(path.c_str()) != tinyxml2::XML_SUCCESS) {
    problems.Add(0, StringPrintf("manifest %s is not readable XML: %s", path.c_str(), document.ErrorStr()));
    return false;
  }
  const XMLElement* pRelease = document.RootElement();
  if (pRelease == nullptr || strcmp(pRelease->Name(), "Release") != 0) {
    problems.Add(0, "the manifest's root element must be <Release>");
    return false;
  }
  CheckAttributes(pRelease, { "version" }, problems);
  // An override other than 0 wins, and the version attribute is then not even parsed. Without one,
  // the attribute must be present and above 0.
  if (nVersionOverride != 0) {
    manifest.m_nVersion = nVersionOverride;
  } else if (!ParseU32(Attribute(pRelease, "version"), manifest.m_nVersion) || manifest.m_nVersion == 0) {
    problems.Add(pRelease->GetLineNum(), "<Release> needs a version number above 0");
  }
  // Refers to manifest and builds its paths from it, so the build folder must be set by now. One
  // cache serves the whole load, which keeps the file numbers common to the manifest and its
  // lists.
  FileCache_c files(manifest);
  bool bHadInstall = false;
  for (const XMLElement* pElement = pRelease->FirstChildElement(); pElement;
       pElement = pElement->NextSiblingElement()) {
    std::string_view name = pElement->Name();
    if (name == "Install") {
      CheckAttributes(pElement, { "folder" }, problems);
      manifest.m_InstallFolder = Attribute(pElement, "folder");
      bHadInstall = true;
      if (!IsSafeRelativePath(manifest.m_InstallFolder)) {
        problems.Add(pElement->GetLineNum(),
                     StringPrintf("install folder \"%s\" must be a relative path inside the build folder",
                                  manifest.m_InstallFolder.c_str()));
      } else if (!Platform_n::IsDirectory(manifest.BuildPath(manifest.m_InstallFolder))) {
        problems.Add(pElement->GetLineNum(),
                     StringPrintf("install folder \"%s\" does not exist", manifest.m_InstallFolder.c_str()));
      }
    } else if (name == "File") {
      CheckAttributes(pElement, { "name", "source" }, problems);
      ManifestLooseFile_s file { Attribute(pElement, "name"), Attribute(pElement, "source") };
      if (!IsSafeRelativePath(file.m_Name)) {
        problems.Add(
            pElement->GetLineNum(),
            StringPrintf(
                "loose file name \"%s\" must be a relative path inside the installation (no \"..\", no absolute path)",
                file.m_Name.c_str()));
      }
      // A bad name has been reported but does not keep the entry out; a source that fails its
      // check does.
      if (CheckFileAttribute(pElement, "source", file.m_Source, files, problems)) manifest.m_ExtraFiles.push_back(file);
    } else if (name == "Control") {
      ReadControl(pElement, manifest, files, problems);
    } else if (name == "Resources") {
      CheckAttributes(pElement, { "file" }, problems);
      const char* pzList = pElement->Attribute("file");
      if (pzList == nullptr) {
        ReadResourceList(pElement, manifest, files, problems);
      } else if (pElement->FirstChildElement()) {
        problems.Add(pElement->GetLineNum(), "<Resources> with a list file holds no resources itself");
      } else if (CheckFileAttribute(pElement, "file", pzList, files, problems)) {
        // One list at a time: its document is freed before the next is read.
        tinyxml2::XMLDocument list;
        std::string listPath = manifest.BuildPath(pzList);
        // The tests run left to right, so the root is used only once it is known to exist.
        // Refusing a file attribute on the root keeps lists from naming further lists.
        if (list.LoadFile(listPath.c_str()) != tinyxml2::XML_SUCCESS || !list.RootElement() ||
            strcmp(list.RootElement()->Name(), "Resources") != 0 || list.RootElement()->Attribute("file")) {
          problems.Add(
              pElement->GetLineNum(),
              StringPrintf("resource list %s is not XML with a <Resources> root and no list file of its own", pzList));
        } else {
          // Messages from here on give line numbers of the list file, so its name must be set
          // before reading and set back afterwards.
          problems.SetWhere(pzList);
          // Added before the list is read, because ReadResource takes the current size as m_nList.
          // With one list, its resources get 1 and find its name at entry 0; inline resources
          // after it get 2 and find "manifest" at entry 1.
          manifest.m_ResourceLists.push_back(pzList);
          ReadResourceList(list.RootElement(), manifest, files, problems);
          // Resources after this list (inline ones) belong to the manifest again.
          manifest.m_ResourceLists.push_back("manifest");
          problems.SetWhere("manifest");
        }
      }
    } else if (name == "Bundles") {
      ReadBundles(pElement, manifest, problems);
    } else if (name == "Packs") {
      ReadPacks(pElement, manifest, problems);
    } else {
      problems.Add(pElement->GetLineNum(), StringPrintf("unknown element <%s> in <Release>", pElement->Name()));
    }
  }
  // Without an <Install> element the default folder of Manifest_s applies and has not been checked
  // yet; with one, the loop has done it.
  if (!bHadInstall && !Platform_n::IsDirectory(manifest.BuildPath(manifest.m_InstallFolder))) {
    problems.Add(0, StringPrintf("install folder \"%s\" does not exist", manifest.m_InstallFolder.c_str()));
  }
  // Must wait until the loop is done, and runs even after earlier problems so that these and the
  // reference problems come out in one go.
  CheckReferences(manifest, problems);
  // Uses the count because errors may hold the caller's earlier entries and stops growing at the
  // limit.
  return problems.Count() == 0;
}
