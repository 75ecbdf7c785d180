// The release manifest: the maker's description of one game version, read from
// "<build>/resources/manifest.xml" (format in README.md, section "Publishing"); a <Resources>
// element may name a list file instead of holding the resources itself, so that a manifest of
// a million resources is read a list at a time. It names the
// loose files (a folder of the build, plus single files), every resource of the resource
// database with its data file, flags, language, key and packing, the bundles and the packs, and
// the control-server files (update manager installer, patch notes, licence, configuration keys).
//
// LoadManifest validates everything a publish needs before anything is written: every path
// stays inside the build folder, every data file exists and holds the bytes named, identifiers
// are unique, bundles and packs name known resources, and counts fit the formats. Problems are
// collected as texts (one per problem) and the load fails when there is any.
//
// One thread; the result is a plain value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Packing.h"
#include "core/FileSystem.h"
#include "rdb/store/ResourceID.h"

// Resource flags a manifest may set: fetched during an update, a flag carried along, fallback,
// never fetched by the planner.
constexpr uint32_t MANIFEST_AllowedFlags = 0x01 | 0x04 | 0x10 | 0x20;
constexpr uint32_t MANIFEST_FlagFallback = 0x10;
// The low-quality variant of type T is type T | this bit.
constexpr uint32_t MANIFEST_LowQualityTypeBit = 0x200000;
constexpr const char* MANIFEST_FileName = "resources/manifest.xml";
constexpr const char* MANIFEST_DefaultInstallFolder = "install";

struct ManifestResource_s {
  uint32_t m_nType { 0 };
  uint32_t m_nInstance { 0 };
  uint32_t m_nFile { 0 };    // index of the data file in Manifest_s::m_DataFiles
  uint64_t m_nOffset { 0 };  // first byte of the resource in the file
  uint64_t m_nSize { 0 };    // byte count (the rest of the file when not given)
  uint32_t m_nFlags { 0 };
  uint32_t m_nFallback { 0 };  // with MANIFEST_FlagFallback: instance of the fallback resource
  uint16_t m_nLanguage { 0 };  // two ASCII letters, first in the low byte; 0: not localised
  bool m_bHasKey { false };
  ResourceKey_t m_Key;  // with m_bHasKey: the resource is published in an "RDBH" wrapper
  Packing_e m_Packing { Packing_e::None };
  int m_nLine { 0 };       // line in the manifest or its resource list, for messages
  uint32_t m_nList { 0 };  // 0: the manifest; n: m_ResourceLists[n - 1]
};

struct ManifestBundle_s {
  std::string m_Name;
  bool m_bRequired { false };
  std::vector<ResourceID_t> m_Members;
};

struct ManifestPack_s {
  uint32_t m_nType { 0 };
  std::vector<uint32_t> m_Instances;
};

// A loose file named by a <File> element: installation-relative name and build-relative source.
struct ManifestLooseFile_s {
  std::string m_Name;
  std::string m_Source;
};

struct Manifest_s {
  std::string m_BuildFolder;  // as given to LoadManifest, without a trailing "/"
  uint32_t m_nVersion { 0 };
  std::string m_InstallFolder { MANIFEST_DefaultInstallFolder };  // build-relative
  std::vector<ManifestLooseFile_s> m_ExtraFiles;
  // Control files (build-relative paths; empty when not given).
  std::string m_PatchVersion;
  std::string m_PatcherSetup;
  std::string m_PatcherExe;  // when given, "PatchVersion" is "x" + its MD5
  std::string m_PatchNotes;
  std::string m_Eula;
  std::vector<std::pair<std::string, std::string>> m_ConfigKeys;  // extra "LocalConfig.xml" keys
  std::vector<ManifestResource_s> m_Resources;                    // sorted by (type, instance)
  std::vector<std::string> m_DataFiles;                           // build-relative paths, each once
  std::vector<std::string> m_ResourceLists;                       // build-relative paths of the resource list files
  std::vector<ManifestBundle_s> m_Bundles;
  std::vector<ManifestPack_s> m_Packs;

  // The build-relative path as a full path.
  std::string BuildPath(const std::string& relative) const { return m_BuildFolder + "/" + relative; }
  // The build-relative data file of a resource.
  const std::string& FileOf(const ManifestResource_s& resource) const { return m_DataFiles[resource.m_nFile]; }
};

// Reads and validates "<buildFolder>/resources/manifest.xml". nVersionOverride (when not 0)
// replaces the release's version attribute. Returns false with the problems in errors.
[[nodiscard]] bool LoadManifest(const std::string& buildFolder, uint32_t nVersionOverride, Manifest_s& manifest,
                                std::vector<std::string>& errors);

// Parses an instance list ("1 2 7-20 0x30"): numbers and inclusive ranges separated by blanks
// or commas. False on any other text or a range of more than 10,000,000 numbers.
[[nodiscard]] bool ParseInstanceList(std::string_view text, std::vector<uint32_t>& instances);
// Decimal or "0x" hexadecimal, 32 bits.
[[nodiscard]] bool ParseU32(std::string_view text, uint32_t& nValue);
[[nodiscard]] bool ParseU64(std::string_view text, uint64_t& nValue);
// Two letters "a".."z" as the hash index stores them; false on anything else.
[[nodiscard]] bool ParseLanguage(std::string_view text, uint16_t& nLanguage);
std::string LanguageText(uint16_t nLanguage);
