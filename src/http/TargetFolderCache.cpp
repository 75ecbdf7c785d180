#include "http/TargetFolderCache.h"

#include <vector>

#include "core/FileSystem.h"
#include "core/IOFile.h"
#include "platform/File.h"

namespace {

bool IsPlainName(const std::string& name) { return !name.empty() && name.find_first_of("*?") == std::string::npos; }

}  // namespace

bool ResolveTarget(const std::string& path, std::string& target) {
  std::string normalised = NormalisedPath(path);
  if (Platform_n::IsRegularFile(normalised)) {
    target = normalised;
    return true;
  }
  std::string folder = GetFolderPart(normalised);
  std::string name = GetNamePart(normalised);
  if (IsPlainName(name) && (folder.empty() || Platform_n::IsDirectory(folder))) {
    std::vector<Platform_n::FolderEntry_s> entries;
    if (Platform_n::ListFolder(folder, name, entries) && !entries.empty()) {
      target = folder.empty() ? entries[0].m_Name : JoinPath(folder, entries[0].m_Name);
    } else {
      target = normalised;
    }
    return true;
  }
  return ResolvePath(target, path.c_str(), IOFILEFLAG_Write | IOFILEFLAG_ExplicitPath);
}

bool PrepareResolvedTarget(const std::string& resolved, std::string& target) {
  if (resolved.empty() || resolved.size() >= IOPATH_MaxExplicit) return false;
  const std::string folder = GetFolderPart(resolved);
  if (!folder.empty() && !Platform_n::IsDirectory(folder) && !CreateDirectoryPath(folder)) return false;
  target = resolved;
  return true;
}

bool TargetFolderCache_c::Resolve(const std::string& path, std::string& target) {
  std::string normalised = NormalisedPath(path);
  if (!IsPlainName(GetNamePart(normalised))) return ResolveTarget(path, target);
  return PrepareResolvedTarget(m_Names.ResolveForCreate(normalised), target);
}

void TargetFolderCache_c::Forget(const std::string& path) { m_Names.ForgetFolder(GetFolderPart(NormalisedPath(path))); }

void TargetFolderCache_c::Clear() { m_Names.Clear(); }
