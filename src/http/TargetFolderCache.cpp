#include "http/TargetFolderCache.h"

#include <algorithm>
#include <vector>

#include "core/FileSystem.h"
#include "core/IOFile.h"
#include "platform/File.h"

namespace {

std::string LowerAscii(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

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

bool TargetFolderCache_c::Resolve(const std::string& path, std::string& target) {
  std::string normalised = NormalisedPath(path);
  std::string folderPart = GetFolderPart(normalised);
  std::string name = GetNamePart(normalised);
  if (!IsPlainName(name)) return ResolveTarget(path, target);

  auto it = m_Folders.find(folderPart);
  if (it == m_Folders.end()) {
    // First file of this folder: the full resolution creates the folder, then one listing.
    std::string resolved;
    if (!ResolvePath(resolved, normalised.c_str(), IOFILEFLAG_Write | IOFILEFLAG_ExplicitPath)) return false;
    Folder_s folder;
    folder.m_Resolved = GetFolderPart(resolved);
    std::vector<Platform_n::FolderEntry_s> entries;
    if (!Platform_n::ListFolder(folder.m_Resolved, "*", entries)) {
      target = resolved;
      return true;
    }
    if (m_nNames + entries.size() > kMaxNames) Clear();
    for (Platform_n::FolderEntry_s& entry : entries) {
      folder.m_ByLower.emplace(LowerAscii(entry.m_Name), entry.m_Name);
      folder.m_Names.insert(std::move(entry.m_Name));
    }
    m_nNames += entries.size();
    it = m_Folders.emplace(folderPart, std::move(folder)).first;
  }
  Folder_s& folder = it->second;
  std::string lower = LowerAscii(name);
  std::string actual = name;
  if (folder.m_Names.count(name) == 0) {
    auto variant = folder.m_ByLower.find(lower);
    if (variant != folder.m_ByLower.end()) {
      actual = variant->second;
    } else {
      folder.m_ByLower.emplace(lower, name);
      folder.m_Names.insert(name);
      ++m_nNames;
    }
  }
  target = folder.m_Resolved.empty() ? actual : JoinPath(folder.m_Resolved, actual);
  return true;
}

void TargetFolderCache_c::Forget(const std::string& path) {
  auto it = m_Folders.find(GetFolderPart(NormalisedPath(path)));
  if (it == m_Folders.end()) return;
  m_nNames -= std::min(m_nNames, it->second.m_Names.size());
  m_Folders.erase(it);
}

void TargetFolderCache_c::Clear() {
  m_Folders.clear();
  m_nNames = 0;
}
