// The letter case of the names in the folders that downloads are written to.
//
// Installation data names the same file with different letter case, so a target is written
// over an existing file whose name differs only in case. Finding that file costs a read of
// the folder; this cache reads each folder once and then answers from memory. The manager
// clears it whenever it goes idle, so it only lives through one batch of downloads, in which
// the manager itself is the writer of those names. Worker thread only.
#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>
#include <unordered_set>

class TargetFolderCache_c {
 public:
  // The file to write for path: the existing file in whatever letter case it has, else the new
  // name in its folder, which exists afterwards (resolved and created as IOFile does). The name
  // counts as present from now on. False when the folder cannot be made.
  [[nodiscard]] bool Resolve(const std::string& path, std::string& target);
  // Drops what is known about path's folder (after a write into it failed).
  void Forget(const std::string& path);
  void Clear();

 private:
  struct Folder_s {
    std::string m_Resolved;                                  // the folder on disk
    std::unordered_set<std::string> m_Names;                 // names as they are
    std::unordered_map<std::string, std::string> m_ByLower;  // ASCII lower case -> name
  };
  static constexpr size_t kMaxNames = 1 << 20;

  std::unordered_map<std::string, Folder_s> m_Folders;  // by the folder part as requested
  size_t m_nNames { 0 };
};

// The file to write for path without a cache: the existing file in whatever letter case it has,
// else the new name in its (resolved, created) folder.
[[nodiscard]] bool ResolveTarget(const std::string& path, std::string& target);
