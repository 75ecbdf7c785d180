/*
 * Turns names given by callers into paths on disk and carries out file and folder operations on
 * them. Names are normalised first, then matched against the disk, with the exact spelling tried
 * before another letter case. Paths about to be written pass through PrepareForWriting, which
 * adopts existing folder spellings and creates the missing folders. ResolvePath also walks the
 * search folder list, shared state without a lock, where the order of adding is the order of
 * preference.
 */
#include "core/FileSystem.h"

#include <cctype>
#include <cstdlib>

#include "core/Debug.h"
#include "core/IOFile.h"
#include "platform/Environment.h"

namespace {

std::vector<std::string> s_SearchFolders;
std::string s_UserDataFolderName = "Ashkarra";

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// An existing variant of path in letter case (exact first), or path itself.
std::string ExistingCase(const std::string& path) {
  std::string resolved;
  if (Platform_n::PathExists(path)) return path;
  if (Platform_n::ResolveCaseInsensitive(path, resolved)) return resolved;
  return path;
}

// path with its existing folders in their own letter case and the missing rest as given.
std::string CaseForCreate(const std::string& path) {
  std::string resolved;
  if (Platform_n::ResolveCaseInsensitive(path, resolved, true)) return resolved;
  return path;
}

// True for folders as well as files, so callers can't conclude from it that the path can be opened
// as a file.
bool FileOrFolderExists(const std::string& path, std::string& found) {
  if (Platform_n::PathExists(path)) {
    found = path;
    return true;
  }
  return Platform_n::ResolveCaseInsensitive(path, found);
}

// Creates the folder part of a path that is about to be written.
bool PrepareForWriting(std::string& path) {
  // The caller's path is rewritten too, so the write lands in the folder that was found: with
  // "Data" on disk, "data/new.bin" becomes "Data/new.bin".
  path = CaseForCreate(path);
  std::string folder = GetFolderPart(path);
  return folder.empty() || CreateDirectoryPath(folder);
}

}  // namespace

bool AddSearchFolder(const char* pzName) {
  if (pzName == nullptr || pzName[0] == '\0') return false;
  std::string name(pzName);
  if (name.size() >= IOPATH_MaxSearchFolder) return false;
  // The separator is stored with the entry because ResolvePath joins folder and name by plain
  // concatenation. The length limit was tested before this, so a name of 299 characters may be
  // stored with 300.
  if (!IsSeparator(name.back())) name += '/';
  NormalisePath(name);
  s_SearchFolders.push_back(name);
  return true;
}

void ClearSearchFolders() { s_SearchFolders.clear(); }

const std::vector<std::string>& GetSearchFolders() { return s_SearchFolders; }

size_t NormalisePath(std::string& name) {
  std::string result;
  result.reserve(name.size());
  size_t i = 0;
  // A leading pair of separators (a network path) stays a pair.
  if (name.size() >= 2 && IsSeparator(name[0]) && IsSeparator(name[1]) && (name.size() == 2 || !IsSeparator(name[2]))) {
    // Exactly two leading separators are kept: "\\server\\share" becomes "//server/share", while
    // "///a" skips this branch and collapses to "/a".
    result = "//";
    i = 2;
  }
  for (; i < name.size(); ++i) {
    if (IsSeparator(name[i])) {
      if (result.empty() || result.back() != '/') result += '/';
    } else {
      result += name[i];
    }
  }
  name = std::move(result);
  return name.size();
}

std::string NormalisedPath(std::string_view name) {
  std::string result(name);
  NormalisePath(result);
  return result;
}

// With folders "Patch/" and "Base/", the name "a.txt" is tried as "Patch/a.txt", "Base/a.txt" and
// finally "a.txt". This order holds for writing too, so an existing match in a search folder
// becomes the write target before the name as given is considered. On failure out keeps its old
// value.
bool ResolvePath(std::string& out, const char* pzName, uint32_t nFlags) {
  if (pzName == nullptr || pzName[0] == '\0') return false;
  std::string name(pzName);
  bool bWriting = (nFlags & IOFILEFLAG_Write) != 0;
  if (!(nFlags & IOFILEFLAG_ExplicitPath)) {
    // Without the explicit flag the shorter limit rejects the name outright; there is no fallback
    // to the longer explicit limit below.
    if (name.size() >= IOPATH_MaxRelative) return false;
    for (const std::string& folder : s_SearchFolders) {
      std::string candidate = folder + name;
      NormalisePath(candidate);
      std::string found;
      if (FileOrFolderExists(candidate, found)) {
        out = found;
        return true;
      }
    }
  }
  if (name.size() >= IOPATH_MaxExplicit) return false;
  NormalisePath(name);
  if (bWriting) {
    // Success here means only that the folder is in place; the file itself may not exist yet.
    if (!PrepareForWriting(name)) return false;
    out = name;
    return true;
  }
  std::string found;
  if (!FileOrFolderExists(name, found)) return false;
  out = found;
  return true;
}

bool IsSafeRelativePath(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  size_t nStart = 0;
  // The "<=" lets a trailing "/" yield one last empty component, so "a/" is refused. For "a/b" the
  // starts are 0 and 2, and the next, 4, ends the loop.
  while (nStart <= path.size()) {
    size_t nEnd = path.find('/', nStart);
    if (nEnd == std::string_view::npos) nEnd = path.size();
    std::string_view component = path.substr(nStart, nEnd - nStart);
    if (component.empty() || component == "." || component == "..") return false;
    nStart = nEnd + 1;
  }
  for (char c : path) {
    // The cast keeps bytes from 0x80 up, as in UTF-8 names, from being negative where char is
    // signed and so counting as control characters.
    if (c == '\\' || c == ':' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
  }
  return true;
}

std::string GetFolderPart(std::string_view path) {
  size_t nSlash = path.find_last_of("/\\");
  if (nSlash == std::string_view::npos) return std::string();
  // The root is returned as "/" so that "/a" can be told apart from a bare name, whose folder part
  // is empty.
  if (nSlash == 0) return "/";
  return std::string(path.substr(0, nSlash));
}

std::string GetNamePart(std::string_view path) {
  size_t nSlash = path.find_last_of("/\\");
  return std::string(nSlash == std::string_view::npos ? path : path.substr(nSlash + 1));
}

std::string JoinPath(std::string_view a, std::string_view b) {
  // An empty base adds no separator, which keeps a relative b relative.
  if (a.empty()) return std::string(b);
  std::string result(a);
  while (!result.empty() && IsSeparator(result.back())) result.pop_back();
  size_t nStart = 0;
  while (nStart < b.size() && IsSeparator(b[nStart])) ++nStart;
  // Both sides have lost their separators at the joint, so "a//" and "/b" give "a/b". A base of
  // "/" has become empty and gets its slash back here.
  result += '/';
  result.append(b.substr(nStart));
  return result;
}

bool CreateDirectoryPath(const std::string& pathIn) {
  if (pathIn.empty() || pathIn.size() >= 1000) return false;
  std::string path = NormalisedPath(pathIn);
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // Trailing separators had to go first: GetFolderPart would otherwise name "a/b" as the parent of
  // "a/b/", the same folder again.
  path = CaseForCreate(path);
  if (Platform_n::IsDirectory(path)) return true;
  std::string parent = GetFolderPart(path);
  // Recursion creates missing parents from the top down and stops at an existing folder, the root
  // or the start of a relative path. With only "a" present, "a/b/c" creates "a/b" and then
  // "a/b/c".
  if (!parent.empty() && parent != "/" && !Platform_n::IsDirectory(parent) && !CreateDirectoryPath(parent)) {
    return false;
  }
  if (!Platform_n::CreateFolder(path)) {
    dbPrint(DBLEVEL_Error, "IOFile", "INFO: Failed to create directory: %s\n", path.c_str());
    return false;
  }
  dbPrint(DBLEVEL_Important, "IOFile", "INFO: Created directory: %s\n", path.c_str());
  return true;
}

bool DeleteDirectoryTree(const std::string& pathIn) {
  std::string path = ExistingCase(NormalisedPath(pathIn));
  std::vector<Platform_n::FolderEntry_s> entries;
  if (!Platform_n::ListFolder(path, "*", entries)) return false;
  bool bOk = true;
  for (const Platform_n::FolderEntry_s& entry : entries) {
    std::string child = JoinPath(path, entry.m_Name);
    if (entry.m_bIsFolder) {
      // The call stands before "&& bOk" so that an earlier failure doesn't short-circuit it; the
      // remaining entries are still deleted.
      bOk = DeleteDirectoryTree(child) && bOk;
    } else {
      bOk = Platform_n::RemoveFile(child) && bOk;
    }
  }
  // Removal of the folder is attempted even after a child failed, and the result stays false in
  // that case.
  return Platform_n::RemoveFolder(path) && bOk;
}

bool IsDirectory(const std::string& path) { return Platform_n::IsDirectory(ExistingCase(NormalisedPath(path))); }

bool FileExists(const std::string& path) {
  if (path.empty()) return false;
  std::string found;
  return FileOrFolderExists(NormalisedPath(path), found);
}

bool DeleteFile(uint32_t nFlags, const char* pzName) {
  std::string resolved;
  // The write flag is dropped because resolving for writing would create folders for a missing
  // name and report it as resolved. The other flags, such as the explicit path one, still apply.
  if (!ResolvePath(resolved, pzName, (nFlags & ~IOFILEFLAG_Write) | IOFILEFLAG_Read)) return true;
  return Platform_n::RemoveFile(resolved);
}

bool MoveFileReplace(const std::string& from, const std::string& to) {
  std::string source = ExistingCase(NormalisedPath(from));
  std::string target = NormalisedPath(to);
  // The target folder is created before the source is touched, so it can remain behind when the
  // move fails.
  if (!PrepareForWriting(target)) return false;
  if (!Platform_n::RenameReplace(source, target)) return false;
  (void)Platform_n::SyncFolder(GetFolderPart(target));
  // The rename has already succeeded at this point, so the outcome of the folder sync doesn't
  // change the result.
  return true;
}

bool CopyFileReplace(const std::string& from, const std::string& to) {
  std::string source = ExistingCase(NormalisedPath(from));
  std::string target = NormalisedPath(to);
  if (!PrepareForWriting(target)) return false;
  return Platform_n::CopyFile(source, target);
}

uint64_t GetFileWriteTime(const std::string& path) {
  return Platform_n::GetFileWriteTime(ExistingCase(NormalisedPath(path)));
}

bool SetFileWriteTime(const std::string& path, uint64_t nFileTime) {
  return Platform_n::SetFileWriteTime(ExistingCase(NormalisedPath(path)), nFileTime);
}

uint64_t GetFreeDiskSpace(const std::string& name) {
  std::string resolved;
  // Resolving for reading creates nothing; a name that isn't found is passed on in normalised
  // form.
  if (!ResolvePath(resolved, name.c_str(), IOFILEFLAG_Read)) resolved = NormalisedPath(name);
  return Platform_n::GetFreeDiskSpace(resolved);
}

void SetUserDataFolderName(const std::string& name) { s_UserDataFolderName = name; }

bool GetUserDataFolder(std::string& out) {
  std::string base = Platform_n::GetLocalAppDataFolder();
  if (base.empty()) return false;
  // The name is read at each call, so SetUserDataFolderName has to run before the first call that
  // should use it.
  std::string folder = JoinPath(base, s_UserDataFolderName);
  if (!CreateDirectoryPath(folder)) return false;
  out = folder;
  return true;
}

bool FindFiles(const std::string& pattern, std::vector<Platform_n::FolderEntry_s>& entries) {
  std::string normalised = NormalisedPath(pattern);
  std::string folder = GetFolderPart(normalised);
  std::string namePattern = GetNamePart(normalised);
  // Only the folder part is matched by letter case here; the name pattern goes to ListFolder as
  // given. A pattern without a folder, such as "*.txt", lists the current folder.
  return Platform_n::ListFolder(ExistingCase(folder.empty() ? "." : folder), namePattern, entries);
}

// Returns 0 also when the file can't be opened, is read short or has no digits after the marker,
// so callers can't tell these cases apart.
int ReadChangeNumber(const char* pzName) {
  IOFile file;
  if (!file.Open(IOFILEFLAG_Read, pzName)) return 0;
  char buffer[201] = {};
  uint64_t nCount = std::min<uint64_t>(200, file.GetSize());
  if (file.Read(buffer, nCount) != nCount) return 0;
  std::string_view text(buffer, static_cast<size_t>(nCount));
  size_t nAt = text.find("$Change:");
  if (nAt == std::string_view::npos) return 0;
  // The marker is 8 characters long, so "$Change: 42 $" continues at the blank, skips it and reads
  // 4, then 4 * 10 + 2 = 42, stopping at the next blank.
  size_t i = nAt + 8;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  int nValue = 0;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
    nValue = nValue * 10 + (text[i] - '0');
    ++i;
  }
  return nValue;
}
