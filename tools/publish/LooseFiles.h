// The loose files of a release: collected from the build's install folder and the manifest's
// <File> elements, checked, and turned into the loose-file hash list ("CFHL") once their
// contents are hashed.
//
// Names are installation-relative, "/"-separated. The update manager compares names without
// regard to letter case and treats "\" as a separator, so two names that differ only in case,
// and names with "\", ":" or control characters, are refused; so are the names the update
// manager itself keeps in the installation ("RDB/", "prepatches/", "FileHashes", ...).
// "LocalConfig.xml" at the top of the install folder is not a loose file: it is the template
// of the published configuration. One thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Manifest.h"
#include "core/Hash.h"
#include "patch/FileHashListFormat.h"

struct LooseFile_s {
  std::string m_Name;    // installation-relative
  std::string m_Source;  // full path of the content in the build
  uint64_t m_nSize { 0 };
  MD5Hash_t m_Hash;  // filled by the publisher
};

// The top-level name of the configuration template.
constexpr const char* LOOSEFILES_ConfigTemplate = "LocalConfig.xml";

// Collects and checks the loose files, sorted by name. False with the problems in errors.
// *pConfigTemplate receives the full path of the install folder's "LocalConfig.xml" (empty when
// there is none).
[[nodiscard]] bool CollectLooseFiles(const Manifest_s& manifest, std::vector<LooseFile_s>& files,
                                     std::string* pConfigTemplate, std::vector<std::string>& errors);

// The hash list tree of hashed loose files (sorted by name, names checked). False when a folder
// would hold more than 65535 entries.
[[nodiscard]] bool BuildFileHashTree(const std::vector<LooseFile_s>& files, FileHashListNode_s& root,
                                     std::vector<std::string>& errors);
