/*
 * Gathers the files under the install folder and the manifest's extra files into one sorted list,
 * checks their names and sizes, and shapes such a list into a tree of folder and file nodes.
 * CollectLooseFiles walks the folder with Scan, adds the extras, sorts, then checks the merged
 * list. BuildFileHashTree relies on that order and on names that passed, and copies hashes that
 * must be filled in between the two calls. Problems are appended to the caller's errors as text,
 * so one run can report many.
 */
#include "LooseFiles.h"

#include <algorithm>
#include <map>

#include "core/String.h"
#include "platform/File.h"

namespace {

// Recurses depth first; name grows from prefix as the relative name while path grows from folder
// for disk access. The start folder has depth 0, so a folder at depth FILEHASHLIST_MaxDepth is
// still listed and one below it is refused, which also ends a walk through a link loop.
bool Scan(const std::string& folder, const std::string& prefix, uint32_t nDepth, std::vector<LooseFile_s>& files,
          std::vector<std::string>& errors) {
  if (nDepth > FILEHASHLIST_MaxDepth) {
    errors.push_back(StringPrintf("install folder nested deeper than %u levels at %s (a link loop?)",
                                  FILEHASHLIST_MaxDepth, folder.c_str()));
    return false;
  }
  std::vector<Platform_n::FolderEntry_s> entries;
  if (!Platform_n::ListFolder(folder, "*", entries)) {
    errors.push_back(StringPrintf("cannot read folder %s: %s", folder.c_str(),
                                  Platform_n::ErrorText(Platform_n::LastError()).c_str()));
    return false;
  }
  // Makes the order of the messages independent of how the platform lists a folder;
  // CollectLooseFiles sorts the files themselves again.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.m_Name < b.m_Name; });
  bool bOk = true;
  for (const Platform_n::FolderEntry_s& entry : entries) {
    std::string name = prefix.empty() ? entry.m_Name : prefix + "/" + entry.m_Name;
    std::string path = folder + "/" + entry.m_Name;
    if (entry.m_bIsFolder) {
      // The call stands left of && so that a failure in an earlier sibling does not skip this
      // folder, and its problems are reported too.
      bOk = Scan(path, name, nDepth + 1, files, errors) && bOk;
    } else if (!Platform_n::IsRegularFile(path)) {
      errors.push_back(StringPrintf("loose file %s is not a regular file", path.c_str()));
      bOk = false;
    } else {
      files.push_back(LooseFile_s { name, path, entry.m_nSize, {} });
    }
  }
  return bOk;
}

}  // namespace

bool CollectLooseFiles(const Manifest_s& manifest, std::vector<LooseFile_s>& files, std::string* pConfigTemplate,
                       std::vector<std::string>& errors) {
  files.clear();
  if (pConfigTemplate) pConfigTemplate->clear();
  // The caller's list may already hold entries, so success is judged by growth, not by emptiness.
  size_t nErrorsBefore = errors.size();
  std::vector<LooseFile_s> scanned;
  std::string installFolder = manifest.BuildPath(manifest.m_InstallFolder);
  if (!Scan(installFolder, "", 0, scanned, errors)) return false;
  for (LooseFile_s& file : scanned) {
    // Matches the template at the top level alone, since a file in a subfolder carries its folder
    // in the name, as in "Gui/LocalConfig.xml".
    if (file.m_Name == LOOSEFILES_ConfigTemplate) {
      if (pConfigTemplate) *pConfigTemplate = file.m_Source;
    } else {
      files.push_back(std::move(file));
    }
  }
  for (const ManifestLooseFile_s& extra : manifest.m_ExtraFiles) {
    std::string source = manifest.BuildPath(extra.m_Source);
    uint64_t nSize = 0;
    if (!Platform_n::GetFileSize(source, nSize)) {
      errors.push_back(StringPrintf("loose file source %s does not exist", source.c_str()));
      continue;
    }
    files.push_back(LooseFile_s { extra.m_Name, source, nSize, {} });
  }
  std::sort(files.begin(), files.end(), [](const LooseFile_s& a, const LooseFile_s& b) { return a.m_Name < b.m_Name; });

  // Names the update manager would take for the same file, or could not take at all.
  std::map<std::string, const LooseFile_s*> byFoldedName;
  std::map<std::string, std::string> foldedFolders;  // folded folder path -> spelling first seen
  for (const LooseFile_s& file : files) {
    if (!IsSafeRelativePath(file.m_Name)) {
      errors.push_back(
          StringPrintf("loose file name \"%s\" must be a relative path inside the installation (no \"..\", no absolute "
                       "path, no \"\\\" or \":\")",
                       file.m_Name.c_str()));
      continue;
    }
    if (const char* pzReserved = FindReservedLooseFileName(file.m_Name)) {
      errors.push_back(StringPrintf("loose file \"%s\": \"%s\" belongs to the update manager's own files",
                                    file.m_Name.c_str(), pzReserved));
    }
    if (file.m_nSize > FILEHASHLIST_MaxFileSize) {
      errors.push_back(StringPrintf("loose file \"%s\" is 4 GiB or larger (sizes are 32-bit in the hash list)",
                                    file.m_Name.c_str()));
    }
    std::string folded = LowerAscii(file.m_Name);
    // The map keeps pointers into files, so files must not grow, shrink or be reordered while it
    // is in use.
    auto [it, bInserted] = byFoldedName.emplace(folded, &file);
    if (!bInserted) {
      errors.push_back(StringPrintf("loose files \"%s\" and \"%s\" differ only in letter case (or are listed twice)",
                                    it->second->m_Name.c_str(), file.m_Name.c_str()));
    }
    // Every folder of the path must be spelt one way, and must not also be a file.
    for (size_t nSlash = file.m_Name.find('/'); nSlash != std::string::npos;
         nSlash = file.m_Name.find('/', nSlash + 1)) {
      // For "Data/Gui/a.xml" this takes "Data", then "Data/Gui", so parent folders are compared as
      // well as the innermost one.
      std::string folder = file.m_Name.substr(0, nSlash);
      auto [folderIt, bNew] = foldedFolders.emplace(LowerAscii(folder), folder);
      if (!bNew && folderIt->second != folder) {
        errors.push_back(StringPrintf("folders \"%s\" and \"%s\" differ only in letter case", folderIt->second.c_str(),
                                      folder.c_str()));
        folderIt->second = folder;  // report each spelling pair once
      }
    }
  }
  // No file beside another whose temporary file it would be ("x.tmp" beside "x").
  std::map<std::string, std::vector<std::string>> namesByFolder;
  for (const LooseFile_s& file : files) {
    const size_t nSlash = file.m_Name.rfind('/');
    // The folder is folded so that "Data/x" and "data/x.tmp" land in one group; files at the top
    // level share the empty key.
    const std::string folder = nSlash == std::string::npos ? std::string() : LowerAscii(file.m_Name.substr(0, nSlash));
    namesByFolder[folder].push_back(nSlash == std::string::npos ? file.m_Name : file.m_Name.substr(nSlash + 1));
  }
  for (const auto& [folder, names] : namesByFolder) {
    const std::string* pBase = nullptr;
    if (const std::string* pTemporary = FindTemporaryNameClash(names, &pBase)) {
      const std::string prefix = folder.empty() ? std::string() : folder + "/";
      errors.push_back(
          StringPrintf("loose file \"%s%s\" has the name the update manager gives a temporary file of \"%s%s\"",
                       prefix.c_str(), pTemporary->c_str(), prefix.c_str(), pBase->c_str()));
    }
  }
  // Needs a pass of its own, after foldedFolders is complete: the file "Data" sorts before
  // "Data/a.xml", so the clash is not yet visible when "Data" is first looked at.
  for (const LooseFile_s& file : files) {
    if (foldedFolders.count(LowerAscii(file.m_Name))) {
      errors.push_back(StringPrintf("\"%s\" is both a loose file and a folder", file.m_Name.c_str()));
    }
  }
  if (files.size() + foldedFolders.size() > FILEHASHLIST_MaxEntriesInAll) {
    errors.push_back(StringPrintf("%zu loose files and %zu folders: the update manager takes at most %u entries in all",
                                  files.size(), foldedFolders.size(), FILEHASHLIST_MaxEntriesInAll));
  }
  return errors.size() == nErrorsBefore;
}

// Walks down from the root for each file and creates folders as they first appear:
// "Data/Gui/a.xml" yields the folder nodes "Data" and "Gui" and the file node "a.xml".
bool BuildFileHashTree(const std::vector<LooseFile_s>& files, FileHashListNode_s& root,
                       std::vector<std::string>& errors) {
  root = FileHashListNode_s {};
  root.m_bFolder = true;
  for (const LooseFile_s& file : files) {
    // Points into a vector of children, yet stays valid: while one file is placed, nodes are added
    // just to the folder it points at, and then it moves down.
    FileHashListNode_s* pFolder = &root;
    size_t nStart = 0;
    for (size_t nSlash = file.m_Name.find('/'); nSlash != std::string::npos; nSlash = file.m_Name.find('/', nStart)) {
      std::string component = file.m_Name.substr(nStart, nSlash - nStart);
      nStart = nSlash + 1;
      // Files come sorted by name, so a folder seen before is the last child.
      if (pFolder->m_Children.empty() || !pFolder->m_Children.back().m_bFolder ||
          pFolder->m_Children.back().m_Name != component) {
        FileHashListNode_s folder;
        folder.m_Name = component;
        folder.m_bFolder = true;
        pFolder->m_Children.push_back(std::move(folder));
      }
      pFolder = &pFolder->m_Children.back();
    }
    FileHashListNode_s node;
    node.m_Name = file.m_Name.substr(nStart);
    // The narrowing relies on CollectLooseFiles having refused sizes above
    // FILEHASHLIST_MaxFileSize.
    node.m_nSize = static_cast<uint32_t>(file.m_nSize);
    node.m_Hash = file.m_Hash;
    pFolder->m_Children.push_back(std::move(node));
  }
  bool bOk = true;
  // A lambda cannot name itself, so it is handed in as self for the recursion. The limit applies
  // to the direct children of one folder, and the walk goes on after a breach so that further
  // folders are reported too.
  auto check = [&](auto& self, const FileHashListNode_s& folder, const std::string& path) -> void {
    if (folder.m_Children.size() > FILEHASHLIST_MaxEntries) {
      errors.push_back(StringPrintf("folder \"%s\" holds %zu entries, the hash list allows %u", path.c_str(),
                                    folder.m_Children.size(), FILEHASHLIST_MaxEntries));
      bOk = false;
    }
    for (const FileHashListNode_s& child : folder.m_Children) {
      if (child.m_bFolder) self(self, child, path.empty() ? child.m_Name : path + "/" + child.m_Name);
    }
  };
  check(check, root, "");
  return bOk;
}
