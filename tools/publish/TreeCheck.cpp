/*
 * Reads a published tree back the way a client would and collects what does not fit together. Run
 * loads the history, then checks the control files; if these are in order, it follows their two
 * hashes to the loose files and to the hash index. The parsed index drives the later checks of
 * resources, packs, diffs and prepatches, so CheckIndex must succeed before them. Most content
 * passes through LoadContent, which unpacks it and compares its MD5, and problems end up in Fail,
 * which worker threads may call at the same time.
 */
#include "TreeCheck.h"

#include <tinyxml2.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>

#include "FormatWriters.h"
#include "LooseFiles.h"
#include "PublishFormats.h"
#include "ServerTree.h"
#include "WorkerPool.h"
#include "core/IOBuffer.h"
#include "core/String.h"
#include "patch/FileHashListFormat.h"
#include "platform/File.h"
#include "rdb/store/RDBFormats.h"
#include "rdb/store/RDBHashIndex.h"
#include "rdb/update/ResourcePack.h"
#include "rdb/update/ResourcePatch.h"

using namespace ServerTree_n;

namespace {

// Limits the texts, not the count: 250 problems leave 100 texts in an initially empty list, while
// m_nProblems still reaches 250.
constexpr size_t kMaxErrors = 100;

// Holds references to the options, report and error list, so these must outlive the checker. One
// object serves one run, as its maps and counters are not reset.
class Checker_c {
 public:
  Checker_c(const CheckOptions_s& options, CheckReport_s& report, std::vector<std::string>& errors)
      : m_Options(options), m_Report(report), m_Errors(errors), m_Progress(options.m_bProgress) {}
  bool Run();

 private:
  // The result is false in every case, so a caller can record a problem and leave in one
  // statement. It takes m_Lock, which is not recursive: calling it with the lock already held
  // would deadlock.
  bool Fail(const std::string& text) {
    std::lock_guard<std::mutex> lock(m_Lock);
    ++m_nProblems;
    if (m_Errors.size() < kMaxErrors) m_Errors.push_back(text);
    return false;
  }
  std::string PatchFile(const std::string& relative) const {
    return m_Options.m_TreeFolder + "/" + kPatchFolder + "/" + relative;
  }
  // Reads a patch-part file, unpacks it and checks its MD5 (when hash is given).
  bool LoadContent(const std::string& relative, const MD5Hash_t* pHash, IOBuffer& body,
                   uint64_t* pServedSize = nullptr);

  bool CheckControl();
  void CheckLooseFiles();
  bool CheckIndex();
  void CheckResources();
  void CheckPacks();
  void CheckDiffs();
  void CheckPrepatches();
  bool CheckPatch(const MD5Hash_t& oldHash, const MD5Hash_t& newHash, const uint8_t* pPatch, size_t nPatchSize,
                  const std::string& where);

  const CheckOptions_s& m_Options;
  CheckReport_s& m_Report;
  std::vector<std::string>& m_Errors;
  // Guards m_Errors, m_nProblems and m_VerifiedPatches against the worker threads. Run reads
  // m_nProblems without it, outside the parallel loops.
  std::mutex m_Lock;
  size_t m_nProblems { 0 };
  Progress_c m_Progress;
  unsigned m_nWorkers { 1 };
  // Counts bytes as served, before unpacking. It is atomic because workers add to it without
  // taking m_Lock.
  std::atomic<uint64_t> m_nBytes { 0 };

  std::string m_Universe;
  std::vector<VersionRecord_s> m_History;
  std::map<std::string, std::string> m_PatchInfo;
  MD5Hash_t m_RootHash, m_RDBHash;
  RDBHashIndex m_Index;
  // Filled by CheckIndex and read by CheckPatch. Resources with equal content share one entry,
  // which is enough because their size is equal too.
  std::map<MD5Hash_t, uint32_t> m_SizeByHash;  // unpacked size of every resource of the index
  std::map<std::pair<MD5Hash_t, MD5Hash_t>, uint64_t> m_VerifiedPatches;  // guarded by m_Lock
};

// The hash is that of the unpacked body, not of the served bytes. pServedSize is set before
// unpacking, so the caller has it even when a later step fails. A null pHash is for files whose
// name is not their own MD5, such as index diffs.
bool Checker_c::LoadContent(const std::string& relative, const MD5Hash_t* pHash, IOBuffer& body,
                            uint64_t* pServedSize) {
  std::vector<uint8_t> served;
  if (!ReadWholeFile(PatchFile(relative), served)) return Fail("missing: patch/" + relative);
  if (pServedSize) *pServedSize = served.size();
  if (!body.DecompressFrom(served.data(), served.size())) return Fail("cannot unpack: patch/" + relative);
  m_nBytes += served.size();
  if (pHash && !(ComputeMD5(body.GetData(), body.GetSize()) == *pHash)) return Fail("wrong MD5: patch/" + relative);
  // Parsers read from the current position, so the body is handed over at its start.
  body.Seek(0, IOSEEK_Start);
  return true;
}

// Returns false only when PatchInfoClient.txt cannot be read. Other problems are recorded and the
// check goes on, so one run can report several; Run looks at the problem count rather than at this
// result.
bool Checker_c::CheckControl() {
  std::string folder = m_Options.m_TreeFolder + "/" + kControlFolder + "/" + m_Universe + "/";
  std::vector<uint8_t> bytes;
  if (!ReadWholeFile(folder + kPatchInfoFile, bytes)) return Fail("missing: " + folder + kPatchInfoFile);
  // The update manager's rules: key before the first "=", later lines replace earlier ones.
  std::string text(bytes.begin(), bytes.end());
  size_t nStart = 0;
  while (nStart < text.size()) {
    // Either character ends a line. In "A=1\r\nB=2" the "\r" ends the first line, the "\n" then
    // yields an empty line without "=", which is skipped, and "B=2" runs to the end of the text. A
    // value may itself contain "=", since only the first one splits.
    size_t nEnd = text.find_first_of("\r\n", nStart);
    if (nEnd == std::string::npos) nEnd = text.size();
    std::string line = text.substr(nStart, nEnd - nStart);
    size_t nEquals = line.find('=');
    if (nEquals != std::string::npos) m_PatchInfo[line.substr(0, nEquals)] = line.substr(nEquals + 1);
    nStart = nEnd + 1;
  }
  const VersionRecord_s& last = m_History.back();
  // An absent key yields an empty string here, which fails the length test before HexToHash sees
  // it.
  if (m_PatchInfo["RootHash"].size() != 32 || !HexToHash(m_PatchInfo["RootHash"], m_RootHash))
    Fail("PatchInfoClient.txt: RootHash missing");
  if (m_PatchInfo["RDBHash-6"].size() != 32 || !HexToHash(m_PatchInfo["RDBHash-6"], m_RDBHash))
    Fail("PatchInfoClient.txt: RDBHash-6 missing");
  if (!(m_RootHash == last.m_RootHash) || !(m_RDBHash == last.m_RDBHash)) {
    Fail(StringPrintf("PatchInfoClient.txt does not name version %u, the last one published", last.m_nVersion));
  }
  // The setup program is optional, so it is checked only when its key is present. count is used
  // because operator[] would add the key.
  if (m_PatchInfo.count("PatcherSetupHash")) {
    if (!ReadWholeFile(folder + kPatcherSetupFile, bytes)) {
      Fail("missing: " + folder + kPatcherSetupFile);
    } else if (HashToHex(ComputeMD5(bytes.data(), bytes.size())) != m_PatchInfo["PatcherSetupHash"]) {
      Fail("PatcherSetup.exe does not match PatcherSetupHash");
    }
  }
  tinyxml2::XMLDocument config;
  if (config.LoadFile((folder + kLocalConfigFile).c_str()) != tinyxml2::XML_SUCCESS || !config.RootElement() ||
      strcmp(config.RootElement()->Name(), "Config") != 0 ||
      !config.RootElement()->FirstChildElement("HttpPatchAddr")) {
    Fail(folder + kLocalConfigFile + " is missing or not a configuration with HttpPatchAddr");
  }
  for (const char* pzName : { kPatchNotesFile, kEulaFile }) {
    if (!Platform_n::IsRegularFile(folder + pzName)) Fail("missing: " + folder + pzName);
  }
  return true;
}

// The file hash list is itself a content file, found under RootHash. If it cannot be loaded or
// read there is nothing to walk, so the method stops; otherwise its folders are flattened into a
// plain list that the workers can index.
void Checker_c::CheckLooseFiles() {
  IOBuffer body;
  if (!LoadContent(ClientPath(m_RootHash), &m_RootHash, body)) return;
  FileHashListNode_s root;
  if (ReadFileHashList(body, root) != FileHashListRead_e::Ok) {
    Fail("the file hash list " + HashToHex(m_RootHash) + " is not readable");
    return;
  }
  struct File_s {
    std::string m_Name;
    // Points into root, which must stay unchanged and alive until the parallel loop has finished.
    const FileHashListNode_s* m_pNode;
  };
  std::vector<File_s> files;
  // A lambda cannot name itself, so it receives itself as self; the written return type is needed
  // for the recursive call. Names are joined from the top, as in "Data" and "Gui" giving
  // "Data/Gui". Empty folders add nothing.
  auto collect = [&](auto& self, const FileHashListNode_s& folder, const std::string& path) -> void {
    for (const FileHashListNode_s& child : folder.m_Children) {
      std::string name = path.empty() ? child.m_Name : path + "/" + child.m_Name;
      if (child.m_bFolder) {
        self(self, child, name);
      } else {
        files.push_back(File_s { name, &child });
      }
    }
  };
  collect(collect, root, "");
  m_Progress.BeginPhase("check loose files", files.size(), 0);
  (void)ParallelFor(files.size(), m_nWorkers, &m_Progress, [&](size_t i) {
    IOBuffer data;
    const FileHashListNode_s& node = *files[i].m_pNode;
    // The size is compared only after a successful load, so a missing or damaged file is not
    // reported a second time for its size.
    if (LoadContent(ClientPath(node.m_Hash), &node.m_Hash, data) && data.GetSize() != node.m_nSize) {
      Fail("loose file " + files[i].m_Name + ": size differs from the hash list");
    }
    // The bundle groups file is also offered under the hash index name.
    if (EqualsNoCase(files[i].m_Name, "Data/Gui/Default/BundleGroups.xml")) {
      IOBuffer copy;
      // The name comes from the index hash, but the content must have the MD5 of the loose file,
      // so the two hashes differ here.
      LoadContent(BundleGroupsPath(m_RDBHash), &node.m_Hash, copy);
    }
    m_Progress.AddDone(1, node.m_nSize);
    return true;
  });
  m_Progress.EndPhase();
  m_Report.m_nLooseFiles = files.size();
}

// Fills m_Index and m_SizeByHash for the later checks. False means there is no usable index and
// Run skips those checks; a wrong rewrite hash is only recorded, because the index itself can
// still be used.
bool Checker_c::CheckIndex() {
  IOBuffer body;
  if (!LoadContent(FullIndexPath(m_RDBHash), &m_RDBHash, body)) return false;
  // The version is read from bytes 4 to 7, so at least 8 bytes must be there before it is touched.
  if (body.GetSize() < 8 || LoadLE32(body.GetData() + 4) != RDBHASHINDEX_MaxVersion) {
    return Fail("the hash index is not of version 6");
  }
  if (!ParseHashIndex(m_Index, body)) return Fail("the hash index does not parse");
  for (const HashEntry& entry : m_Index.m_Entries) m_SizeByHash[entry.m_Hash] = entry.m_nSecondSize;
  // A client that updated by diff holds this rewrite, and its next diff is looked up under the
  // rewrite's MD5. The recorded hash must therefore be exactly what writing this index again
  // produces.
  IOBuffer rewrite;
  if (!WriteHashIndex(m_Index, RDBHASHINDEX_WriteVersion, rewrite) ||
      !(ComputeMD5(rewrite.GetData(), rewrite.GetSize()) == m_History.back().m_RewriteHash)) {
    Fail("the recorded MD5 of the version 2 rewrite does not match the hash index");
  }
  return true;
}

void Checker_c::CheckResources() {
  const std::vector<HashEntry>& entries = m_Index.m_Entries;
  m_Progress.BeginPhase("check resources", entries.size(), 0);
  (void)ParallelFor(entries.size(), m_nWorkers, &m_Progress, [&](size_t i) {
    const HashEntry& entry = entries[i];
    std::string where = StringPrintf("resource %u:%u", entry.m_nType, entry.m_nInstance);
    IOBuffer data;
    uint64_t nServed = 0;
    if (LoadContent(ResourcePath(entry.m_Hash), &entry.m_Hash, data, &nServed)) {
      if (data.GetSize() != entry.m_nSecondSize) Fail(where + ": second size is not the unpacked size");
      // With this flag m_nSize is not a size but the instance of a fallback resource of the same
      // type. An entry with instance 7 and m_nSize 3 needs an entry 3 of its type, and that one
      // may not be a fallback entry too, so chains are refused.
      if (entry.m_nFlags & HASHENTRYFLAG_Fallback) {
        const HashEntry* pFallback = FindHashEntry(m_Index, entry.m_nType, entry.m_nSize);
        if (!pFallback || (pFallback->m_nFlags & HASHENTRYFLAG_Fallback))
          Fail(where + ": its fallback is not a resource");
      } else if (nServed != entry.m_nSize) {
        Fail(where + ": size is not the size of the served file");
      }
    }
    m_Progress.AddDone(1, nServed);
    return true;
  });
  m_Progress.EndPhase();
  // Bundles are checked for known members only; the content of those members was covered by the
  // loop above.
  for (const BundleEntry& bundle : m_Index.m_Bundles) {
    for (const ResourceID_t& member : bundle.m_Members) {
      if (!FindHashEntry(m_Index, member.m_nType, member.m_nInstance)) {
        Fail(StringPrintf("bundle \"%s\" names unknown resource %u:%u", bundle.m_Name.c_str(), member.m_nType,
                          member.m_nInstance));
      }
    }
  }
  m_Report.m_nResources = entries.size();
}

// Checks each pack as a whole against its index entry, then each member against the entry of the
// resource it carries. A pack can thus have the right MD5 and still fail because a member is not
// the content the index names.
void Checker_c::CheckPacks() {
  m_Progress.BeginPhase("check packs", m_Index.m_Packs.size(), 0);
  (void)ParallelFor(m_Index.m_Packs.size(), m_nWorkers, &m_Progress, [&](size_t i) {
    const PackEntry& pack = m_Index.m_Packs[i];
    std::string where = "pack " + HashToHex(pack.m_Hash);
    IOBuffer body;
    uint64_t nServed = 0;
    // Counted first, so that the early returns below do not leave the progress short.
    m_Progress.AddDone(1, 0);
    if (!LoadContent(PackPath(pack.m_Hash), &pack.m_Hash, body, &nServed)) return true;
    if (nServed != pack.m_nPackSize) Fail(where + ": size differs from the hash index");
    // The resource database's own pack reader.
    ResourcePack_s read;
    // The equal member count matters for the loop below, which uses k to index both lists.
    if (!ReadResourcePack(body.View(), where.c_str(), read) || read.m_nType != pack.m_nType ||
        read.m_Resources.size() != pack.m_Instances.size()) {
      Fail(where + ": does not read as the hash index describes it");
      return true;
    }
    for (size_t k = 0; k < read.m_Resources.size(); ++k) {
      const PackResource_s& member = read.m_Resources[k];
      const HashEntry* pEntry = FindHashEntry(m_Index, read.m_nType, member.m_nInstance);
      IOBuffer data;
      // Members must stand in the order the index lists them. pEntry is tested before its hash is
      // read, and each member is unpacked on its own before its MD5 is taken.
      if (member.m_nInstance != pack.m_Instances[k] || !pEntry ||
          !data.DecompressFrom(member.m_Data.data(), member.m_Data.size()) ||
          !(ComputeMD5(data.GetData(), data.GetSize()) == pEntry->m_Hash)) {
        Fail(StringPrintf("%s: member %u:%u is damaged or unknown", where.c_str(), read.m_nType, member.m_nInstance));
      }
    }
    return true;
  });
  m_Progress.EndPhase();
  m_Report.m_nPacks = m_Index.m_Packs.size();
}

// Applies one unpacked patch to the old resource from the tree and compares the MD5 of the result
// with newHash. The old resource must therefore still be in the tree, although the current index
// may no longer name it. Served patches and prepatches both end here.
bool Checker_c::CheckPatch(const MD5Hash_t& oldHash, const MD5Hash_t& newHash, const uint8_t* pPatch, size_t nPatchSize,
                           const std::string& where) {
  auto it = m_SizeByHash.find(newHash);
  if (it == m_SizeByHash.end())
    return Fail(where + ": produces " + HashToHex(newHash) + ", which the release does not hold");
  IOBuffer before, result;
  // LoadContent has already recorded the problem, so no second text is added.
  if (!LoadContent(ResourcePath(oldHash), &oldHash, before)) return false;
  // The update manager's own decoder.
  if (!DecodeVCDIFF(before.View(), std::string_view(reinterpret_cast<const char*>(pPatch), nPatchSize), result,
                    it->second) ||
      !(ComputeMD5(result.GetData(), result.GetSize()) == newHash)) {
    return Fail(where + ": does not turn " + HashToHex(oldHash) + " into " + HashToHex(newHash));
  }
  return true;
}

// Each earlier version that has a diff to the current one is replayed: load its full index, merge
// the diff, and compare the result with m_Index. The patch lists are read on the way and their
// patches gathered, so that the costly decoding can run in parallel afterwards.
void Checker_c::CheckDiffs() {
  const VersionRecord_s& current = m_History.back();
  struct PatchItem_s {
    PatchEntry_s m_Patch;
    std::string m_Where;
  };
  std::vector<PatchItem_s> patches;
  // Stops before the last record, which is the current release: with versions 1, 2 and 3 it looks
  // at 1 to 3 and 2 to 3. Adding to v instead of subtracting from the size avoids an unsigned
  // wrap.
  for (size_t v = 0; v + 1 < m_History.size(); ++v) {
    const VersionRecord_s& old = m_History[v];
    std::string diffName = IndexDiffPath(old.m_RDBHash, current.m_RDBHash);
    if (!Platform_n::PathExists(PatchFile(diffName))) continue;  // published without a diff from this version
    ++m_Report.m_nDiffs;
    std::string where = StringPrintf("diff from version %u", old.m_nVersion);
    std::vector<uint8_t> first, second;
    // A client may hold the full index as downloaded or the rewrite, and asks by the MD5 of the
    // one it has. The same diff must therefore lie under both names, byte for byte.
    if (!ReadWholeFile(PatchFile(IndexDiffPath(old.m_RewriteHash, current.m_RDBHash)), second) ||
        !ReadWholeFile(PatchFile(diffName), first) || first != second) {
      Fail(where + ": missing under the MD5 of the version 2 rewrite");
    }
    RDBHashIndex merged;
    IOBuffer oldBody, diff;
    if (!LoadContent(FullIndexPath(old.m_RDBHash), &old.m_RDBHash, oldBody) || !ParseHashIndex(merged, oldBody)) {
      Fail(where + ": the old hash index is missing or damaged");
      continue;
    }
    std::map<MD5Hash_t, std::vector<const HashEntry*>> oldByHash;
    // Copied before the merge below changes merged. oldByHash points into this copy, so it must
    // not be resized afterwards.
    std::vector<HashEntry> oldEntries = merged.m_Entries;
    for (const HashEntry& entry : oldEntries) oldByHash[entry.m_Hash].push_back(&entry);
    if (!LoadContent(diffName, nullptr, diff) || !MergeHashIndexDiff(merged, diff)) {
      Fail(where + ": does not merge");
      continue;
    }
    // Entries are compared by position, so the merged order must match too. With unequal sizes
    // bSame starts false and the loop does not index either list.
    bool bSame = merged.m_Entries.size() == m_Index.m_Entries.size();
    for (size_t i = 0; bSame && i < merged.m_Entries.size(); ++i) {
      const HashEntry& a = merged.m_Entries[i];
      const HashEntry& b = m_Index.m_Entries[i];
      // Merging may leave the FromDiff mark on an entry, which the full index does not carry, so
      // that bit is masked out before the flags are compared.
      bSame = a.m_nType == b.m_nType && a.m_nInstance == b.m_nInstance && a.m_nSize == b.m_nSize &&
              a.m_nSecondSize == b.m_nSecondSize && a.m_Hash == b.m_Hash &&
              (a.m_nFlags & ~HASHENTRYFLAG_FromDiff) == b.m_nFlags;
    }
    IOBuffer rewrite;
    if (!bSame) {
      Fail(where + ": merging it does not give the new hash index");
    } else if (!WriteHashIndex(merged, RDBHASHINDEX_WriteVersion, rewrite) ||
               !(ComputeMD5(rewrite.GetData(), rewrite.GetSize()) == current.m_RewriteHash)) {
      Fail(where + ": the rewrite after merging has the wrong MD5");
    }
    // The patch list: the update manager's own reader, then every patch against the old data.
    for (const MD5Hash_t& oldHash : { old.m_RDBHash, old.m_RewriteHash }) {
      RDBHashIndex list;
      std::string listName = DiffIndexPath(oldHash, current.m_RDBHash);
      if (!ReadDiffIndexFile(list, PatchFile(listName))) {
        Fail(where + ": patch list " + listName + " is missing or damaged");
        continue;
      }
      if (!(oldHash == old.m_RDBHash)) continue;  // both names hold the same list (compared above for the diff)
      for (const PatchEntry_s& patch : list.m_Patches) {
        bool bKnown = false;
        auto found = oldByHash.find(patch.m_OldHash);
        // Several resources can share the old content. The patch is needed if at least one of them
        // now has the new hash: when A went from h1 to h2 and B stayed at h1, A justifies the
        // patch h1 to h2.
        for (const HashEntry* pBefore : found == oldByHash.end() ? std::vector<const HashEntry*> {} : found->second) {
          const HashEntry* pAfter = FindHashEntry(m_Index, pBefore->m_nType, pBefore->m_nInstance);
          if (pAfter && pAfter->m_Hash == patch.m_NewHash) bKnown = true;
        }
        if (!bKnown) Fail(where + ": the patch list names a patch no resource needs");
        patches.push_back(PatchItem_s { patch, where });
      }
    }
  }
  m_Progress.BeginPhase("check patches", patches.size(), 0);
  (void)ParallelFor(patches.size(), m_nWorkers, &m_Progress, [&](size_t i) {
    const PatchEntry_s& patch = patches[i].m_Patch;
    m_Progress.AddDone(1, patch.m_nPatchSize);
    {
      std::lock_guard<std::mutex> lock(m_Lock);
      // The same patch can be listed for several old versions, for example when a resource did not
      // change between 1 and 2 but did in 3. The first worker to insert the pair checks it and the
      // others leave. The block ends the lock before Fail can be called, which takes it as well.
      if (!m_VerifiedPatches.emplace(std::make_pair(patch.m_OldHash, patch.m_NewHash), patch.m_nPatchSize).second)
        return true;
    }
    std::string name = ResourcePatchPath(patch.m_NewHash, patch.m_OldHash);
    std::vector<uint8_t> bytes;
    if (!ReadWholeFile(PatchFile(name), bytes)) {
      Fail(patches[i].m_Where + ": missing patch/" + name);
    } else if (bytes.size() != patch.m_nPatchSize) {
      Fail(patches[i].m_Where + ": patch/" + name + " differs from its listed size");
    } else {
      IOBuffer unpacked;
      // Added by hand because this file is not read through LoadContent.
      m_nBytes += bytes.size();
      if (!unpacked.DecompressFrom(bytes.data(), bytes.size())) {
        Fail("cannot unpack patch/" + name);
      } else {
        CheckPatch(patch.m_OldHash, patch.m_NewHash, unpacked.GetData(), unpacked.GetSize(), "patch/" + name);
      }
    }
    return true;
  });
  m_Progress.EndPhase();
  // The number of distinct old and new pairs taken up, including those that failed their check.
  m_Report.m_nPatches = m_VerifiedPatches.size();
}

// The folder is optional, so a tree without it passes. A prepatch file starts with a header, then
// carries the data, and ends with a list of resources and patches pointing back into that data.
void Checker_c::CheckPrepatches() {
  std::string folder = m_Options.m_TreeFolder + "/" + kPrepatchFolder;
  std::vector<Platform_n::FolderEntry_s> entries;
  if (!Platform_n::IsDirectory(folder) || !Platform_n::ListFolder(folder, "*.prepatch", entries)) return;
  // The leading dash is part of the match: with version 2 the suffix "-2.prepatch" does not fit a
  // name ending in "-12.prepatch".
  std::string suffix = StringPrintf("-%u.prepatch", m_History.back().m_nVersion);
  for (const Platform_n::FolderEntry_s& entry : entries) {
    std::string path = folder + "/" + entry.m_Name;
    // Prepatches towards earlier releases are kept for players who still hold them; only
    // those of the current release are checked.
    if (entry.m_Name.size() < suffix.size() ||
        entry.m_Name.compare(entry.m_Name.size() - suffix.size(), suffix.size(), suffix) != 0)
      continue;
    std::vector<uint8_t> bytes;
    if (!ReadWholeFile(path, bytes)) {
      Fail("cannot read " + path);
      continue;
    }
    ++m_Report.m_nPrepatches;
    IOBuffer file(bytes.data(), bytes.size());
    // Declarators in one declaration are initialised from left to right, so these reads follow the
    // order of the fields in the file. The later lines with several reads rely on the same rule.
    uint32_t nTag = file.ReadU32(), nVersion = file.ReadU32();
    file.ReadU32();  // expiry
    uint32_t nListOffset = file.ReadU32();
    file.Seek(nListOffset, IOSEEK_Start);
    uint32_t nListTag = file.ReadU32(), nResources = file.ReadU32(), nPatches = file.ReadU32();
    // min keeps the unsigned subtraction from wrapping if the position lies past the end.
    uint64_t nLeft = file.GetSize() - std::min(file.GetSize(), file.GetPosition());
    // The list must fill the rest of the file exactly. The loops below read 32 bytes per resource
    // (four u32 and one hash) and 48 per patch (two hashes), so 2 resources and 1 patch take 112
    // bytes. The products are formed in 64 bits so that large counts cannot wrap.
    if (file.HasError() || nTag != PREPATCH_Tag || nVersion != PREPATCH_WriteVersion || nListTag != PREPATCH_ListTag ||
        nResources > PREPATCH_MaxCount || nPatches > PREPATCH_MaxCount ||
        uint64_t { nResources } * PREPATCH_ResourceEntrySize + uint64_t { nPatches } * PREPATCH_PatchEntrySize !=
            nLeft) {
      Fail(path + ": damaged header or list");
      continue;
    }
    // Gives the data only when it lies wholly between the header and the list, otherwise null. The
    // sum is 64 bits wide: offset 0xFFFFFFF0 with size 0x20 gives 0x100000010 and is refused,
    // where 32 bits would wrap to 0x10.
    auto slice = [&](uint32_t nOffset, uint32_t nSize) -> const uint8_t* {
      return uint64_t { nOffset } + nSize <= nListOffset && nOffset >= PREPATCH_HeaderSize ? bytes.data() + nOffset
                                                                                           : nullptr;
    };
    for (uint32_t n = 0; n < nResources; ++n) {
      uint32_t nType = file.ReadU32(), nInstance = file.ReadU32(), nOffset = file.ReadU32(), nSize = file.ReadU32();
      MD5Hash_t hash;
      file.Read(hash.m_aBytes.data(), 16);
      const uint8_t* pData = slice(nOffset, nSize);
      IOBuffer data;
      const HashEntry* pEntry = FindHashEntry(m_Index, nType, nInstance);
      // Tested against the hash in the prepatch's own list first and against the release second,
      // so the text tells damage apart from content of another release.
      if (!pData || !data.DecompressFrom(pData, nSize) || !(ComputeMD5(data.GetData(), data.GetSize()) == hash)) {
        Fail(StringPrintf("%s: resource %u:%u is damaged", path.c_str(), nType, nInstance));
      } else if (!pEntry || !(pEntry->m_Hash == hash)) {
        Fail(StringPrintf("%s: resource %u:%u is not the one of the current release", path.c_str(), nType, nInstance));
      }
    }
    for (uint32_t n = 0; n < nPatches; ++n) {
      // All fields are read before any check, so a bad entry leaves the reader at the start of the
      // next one.
      uint32_t nType = file.ReadU32(), nInstance = file.ReadU32(), nOffset = file.ReadU32(), nSize = file.ReadU32();
      MD5Hash_t oldHash, newHash;
      file.Read(oldHash.m_aBytes.data(), 16);
      file.Read(newHash.m_aBytes.data(), 16);
      const uint8_t* pData = slice(nOffset, nSize);
      if (!pData) {
        Fail(StringPrintf("%s: patch %u:%u lies outside the file", path.c_str(), nType, nInstance));
      } else {
        // The patch goes to the decoder as stored, while a served patch is unpacked first. Type
        // and instance only name it in the message.
        CheckPatch(oldHash, newHash, pData, nSize, StringPrintf("%s: patch %u:%u", path.c_str(), nType, nInstance));
      }
    }
  }
}

// The history comes first because it supplies the universe for the control folder and the last
// record, which the other checks take with back() and which therefore must exist.
bool Checker_c::Run() {
  m_nWorkers = WorkerCount(m_Options.m_nJobs);
  std::string error;
  if (!ReadHistory(m_Options.m_TreeFolder, m_History, m_Universe, error)) return Fail(error);
  if (m_History.empty()) return Fail(m_Options.m_TreeFolder + " holds no published release (no publish/history.xml)");
  m_Report.m_nVersion = m_History.back().m_nVersion;
  CheckControl();
  // The later checks start from the two hashes of PatchInfoClient.txt. After a problem there they
  // could be unset or belong to another version, and would only cause follow-up errors.
  if (m_nProblems == 0) {
    CheckLooseFiles();
    if (CheckIndex()) {
      CheckResources();
      CheckPacks();
      CheckDiffs();
      CheckPrepatches();
    }
  }
  m_Report.m_nBytes = m_nBytes;
  return m_nProblems == 0;
}

}  // namespace

// The report is reset, but errors is only appended to, and texts already in it count towards the
// limit. After a failure the report holds what was counted up to that point.
bool CheckTree(const CheckOptions_s& options, CheckReport_s& report, std::vector<std::string>& errors) {
  report = CheckReport_s {};
  Checker_c checker(options, report, errors);
  return checker.Run();
}
