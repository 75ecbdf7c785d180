#include "core/FolderCaseCache.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "core/FileSystem.h"
#include "core/String.h"
#include "platform/File.h"

namespace {

// A name on disk, a link too (whatever it points to), as the platform's resolution counts it.
bool ExistsOnDisk(const std::string& path) { return Platform_n::PathExists(path) || Platform_n::IsSymbolicLink(path); }

// path is folder itself or lies beneath it.
bool IsWithin(const std::string& path, const std::string& folder) {
  return path.compare(0, folder.size(), folder) == 0 && (path.size() == folder.size() || path[folder.size()] == '/');
}

}  // namespace

bool FolderCaseCache_c::FindExisting(const std::string& pathIn, std::string& out) {
  if (pathIn.empty()) return false;
  std::string path = NormalisedPath(pathIn);
  // Outside the lock: most names asked for exist as given.
  if (Platform_n::PathExists(path)) {
    out = std::move(path);
    return true;
  }
  std::lock_guard<std::mutex> guard(m_Lock);
  return Lookup(path, false, out) != Found_e::Missing;
}

std::string FolderCaseCache_c::ResolveForCreate(const std::string& pathIn) {
  std::string path = NormalisedPath(pathIn);
  if (path.empty() || Platform_n::PathExists(path)) return path;
  std::lock_guard<std::mutex> guard(m_Lock);
  std::string out;
  return Lookup(path, true, out) != Found_e::Missing ? out : path;
}

FolderCaseCache_c::Found_e FolderCaseCache_c::Lookup(const std::string& path, bool bCreate, std::string& out) {
  const std::string folder = GetFolderPart(path);
  const std::string name = GetNamePart(path);
  std::string resolvedFolder;
  if (!ResolveFolder(folder, bCreate, resolvedFolder)) return Found_e::Missing;
  std::string exact = JoinPath(resolvedFolder, name);
  if (name.empty() || name == "." || name == "..") {
    out = std::move(exact);
    return Found_e::Existing;
  }
  // Only the disk can tell about names the cache has not seen: path itself was looked for, a
  // name in a folder spelt otherwise was not.
  const bool bAskDisk = exact != path;
  Names_t* pNames = ReadNames(resolvedFolder);
  if (pNames == nullptr) {
    // A folder that cannot be read: only its exact names are found.
    if (bAskDisk && ExistsOnDisk(exact)) {
      out = std::move(exact);
      return Found_e::Existing;
    }
    if (!bCreate) return Found_e::Missing;
    out = std::move(exact);
    return Found_e::Made;
  }
  const std::string lower = LowerAscii(name);
  auto [first, last] = pNames->equal_range(lower);
  const bool bKnown = std::any_of(first, last, [&name](const auto& entry) { return entry.second == name; });
  if (bKnown || (bAskDisk && ExistsOnDisk(exact))) {
    if (!bKnown) AddName(*pNames, name);  // made by someone else in this very case: known from now on
    out = std::move(exact);
    return Found_e::Existing;
  }
  if (first != last) {
    out = JoinPath(resolvedFolder, first->second);
    return Found_e::Existing;
  }
  if (!bCreate) return Found_e::Missing;
  AddName(*pNames, name);
  out = std::move(exact);
  return Found_e::Made;
}

bool FolderCaseCache_c::ResolveFolder(const std::string& folder, bool bCreate, std::string& out) {
  if (folder.empty() || folder == "/") {
    out = folder;
    return true;
  }
  if (auto it = m_Resolved.find(folder); it != m_Resolved.end()) {
    out = it->second;
    return true;
  }
  std::string resolved;
  if (Platform_n::IsDirectory(folder)) {
    resolved = folder;
  } else {
    const Found_e eFound = Lookup(folder, bCreate, resolved);
    if (eFound == Found_e::Missing) return false;
    // A folder on its way (its file's writer makes it): empty, so there is nothing to read.
    if (eFound == Found_e::Made) m_Folders.try_emplace(resolved);
  }
  m_Resolved.emplace(folder, resolved);
  ++m_nNames;
  out = std::move(resolved);
  return true;
}

FolderCaseCache_c::Names_t* FolderCaseCache_c::ReadNames(const std::string& resolvedFolder) {
  if (auto it = m_Folders.find(resolvedFolder); it != m_Folders.end()) return &it->second;
  std::vector<std::string> names;
  if (!Platform_n::ListFolderNames(resolvedFolder, names)) return nullptr;
  ++m_nFolderReads;
  if (m_nNames + names.size() > kMaxNames) ClearLocked();
  Names_t& folder = m_Folders[resolvedFolder];
  folder.reserve(names.size());
  for (std::string& name : names) {
    std::string lower = LowerAscii(name);
    folder.emplace(std::move(lower), std::move(name));
  }
  m_nNames += names.size();
  return &folder;
}

void FolderCaseCache_c::AddName(Names_t& names, const std::string& name) {
  names.emplace(LowerAscii(name), name);
  ++m_nNames;
}

void FolderCaseCache_c::NoteRemoved(const std::string& resolvedPath, bool bFolder) {
  const std::string path = NormalisedPath(resolvedPath);
  const std::string name = GetNamePart(path);
  std::lock_guard<std::mutex> guard(m_Lock);
  if (auto folder = m_Folders.find(GetFolderPart(path)); folder != m_Folders.end()) {
    auto [first, last] = folder->second.equal_range(LowerAscii(name));
    for (auto it = first; it != last; ++it) {
      if (it->second == name) {
        folder->second.erase(it);
        --m_nNames;
        break;
      }
    }
  }
  if (!bFolder) return;
  // What was known inside the folder went with it.
  for (auto it = m_Folders.begin(); it != m_Folders.end();) {
    if (IsWithin(it->first, path)) {
      m_nNames -= std::min(m_nNames, it->second.size());
      it = m_Folders.erase(it);
    } else {
      ++it;
    }
  }
  for (auto it = m_Resolved.begin(); it != m_Resolved.end();) {
    if (IsWithin(it->second, path)) {
      m_nNames -= std::min<size_t>(m_nNames, 1);
      it = m_Resolved.erase(it);
    } else {
      ++it;
    }
  }
}

void FolderCaseCache_c::ForgetFolder(const std::string& folderIn) {
  const std::string folder = NormalisedPath(folderIn);
  std::lock_guard<std::mutex> guard(m_Lock);
  std::string resolved = folder;
  if (auto it = m_Resolved.find(folder); it != m_Resolved.end()) {
    resolved = it->second;
    m_Resolved.erase(it);
    m_nNames -= std::min<size_t>(m_nNames, 1);
  }
  for (const std::string& key : { folder, resolved }) {
    if (auto it = m_Folders.find(key); it != m_Folders.end()) {
      m_nNames -= std::min(m_nNames, it->second.size());
      m_Folders.erase(it);
    }
  }
}

void FolderCaseCache_c::Clear() {
  std::lock_guard<std::mutex> guard(m_Lock);
  ClearLocked();
}

void FolderCaseCache_c::ClearLocked() {
  // Swapped out, not cleared: the bucket arrays are given back too.
  std::unordered_map<std::string, Names_t>().swap(m_Folders);
  std::unordered_map<std::string, std::string>().swap(m_Resolved);
  m_nNames = 0;
}

uint64_t FolderCaseCache_c::GetFolderReads() const {
  std::lock_guard<std::mutex> guard(m_Lock);
  return m_nFolderReads;
}
