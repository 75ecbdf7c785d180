// The check of a published tree (ashkarra-publish --check): re-reads the current release and
// verifies every hash, size and cross-reference the update manager relies on, so that a broken
// release is never served:
//   - "PatchInfoClient.txt" names the hash list and hash index of the last recorded version;
//     "PatcherSetup.exe" matches "PatcherSetupHash"; "LocalConfig.xml" is a <Config> document;
//   - the loose-file hash list and every loose file (MD5 and size after unpacking);
//   - the hash index (version 6, read with the update manager's reader), every resource (MD5,
//     sizes, fallbacks), every pack (size, MD5, members) and every bundle member;
//   - for every earlier version with a diff: both diff names, the merge of the diff into that
//     version's index (it must give the new entries, and the rewrite the recorded MD5), the
//     patch list, and every listed patch decoded against the old resource;
//   - every prepatch file (its resources and patches).
// Problems are collected as texts. One thread calls CheckTree; the work runs on workers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct CheckOptions_s {
  std::string m_TreeFolder;
  unsigned m_nJobs { 0 };
  bool m_bProgress { true };
};

struct CheckReport_s {
  uint32_t m_nVersion { 0 };
  uint64_t m_nLooseFiles { 0 };
  uint64_t m_nResources { 0 };
  uint64_t m_nPacks { 0 };
  uint64_t m_nDiffs { 0 };
  uint64_t m_nPatches { 0 };
  uint64_t m_nPrepatches { 0 };
  uint64_t m_nBytes { 0 };  // bytes read and verified
};

[[nodiscard]] bool CheckTree(const CheckOptions_s& options, CheckReport_s& report, std::vector<std::string>& errors);
