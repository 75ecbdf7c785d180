// The letter case of the names in the folders that downloads are written to.
//
// Installation data names the same file with different letter case, so a target is written
// over an existing file whose name differs only in case. Finding that file costs a read of
// the folder; this cache (a FolderCaseCache_c of its own) reads each folder once and then answers
// from memory. The manager clears it whenever it goes idle, so it only lives through one batch of
// downloads, in which the manager itself is the writer of those names. Loose files come with
// their target already resolved by the run's own cache (HTTPFileCheck_s::m_ResolvedTarget) and
// do not use this one. Worker thread only.
#pragma once

#include <string>

#include "core/FolderCaseCache.h"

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
  FolderCaseCache_c m_Names;
};

// The file to write for path without a cache: the existing file in whatever letter case it has,
// else the new name in its (resolved, created) folder.
[[nodiscard]] bool ResolveTarget(const std::string& path, std::string& target);

// The file to write for a name already resolved in the installation's letter case (a missing
// folder on its way is made now, as IOFile does). False when the folder cannot be made.
[[nodiscard]] bool PrepareResolvedTarget(const std::string& resolved, std::string& target);
