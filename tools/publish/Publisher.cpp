/*
 * Turns a build folder into a release inside a server tree: it loads the manifest and publish
 * history, then writes resources, loose files, packs, the hash index, patches, index diffs,
 * prepatches and control files. Content is stored under names made from MD5 hashes, so bytes
 * published by an earlier release are found again and reused. The phases share one in-memory
 * index, whose entries must stay sorted by type and instance because packs look members up by
 * binary search and patches, diffs and prepatches walk old and new entries in step. They must run
 * in the order Run gives them, since later phases read files and fields that earlier ones filled.
 * The patch info file comes last, so clients learn of a release after its content is in place. The
 * free functions at the end check universe names, set the server address in a configuration and
 * start a run.
 */
#include "Publisher.h"

#include <tinyxml2.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "FormatWriters.h"
#include "LooseFiles.h"
#include "Manifest.h"
#include "Packing.h"
#include "PatchEncoder.h"
#include "WorkerPool.h"
#include "core/Debug.h"
#include "core/FileSystem.h"
#include "core/IOBuffer.h"
#include "core/String.h"
#include "platform/File.h"
#include "rdb/store/RDBFormats.h"
#include "rdb/store/RDBHashIndex.h"

using namespace ServerTree_n;

namespace {

constexpr const char* kCategory = "Publish";
// In seconds: 30 * 24 * 3600 = 2592000, added to the publish time when no expiry is given.
constexpr uint64_t kDefaultPrepatchLifetime = 30ull * 24 * 3600;
// Written in lower case because PublishIndex lowers a loose file's name before comparing it with
// this.
constexpr const char* kBundleGroupsName = "data/gui/default/bundlegroups.xml";
// Bytes compressed to decide whether a loose file or pack is worth packing at all.
constexpr size_t kPackingProbeSize = 65536;
// The types the update manager keeps unpacked in its data files.
constexpr uint32_t kUnpackedTypes[] = { 1010004, 1010013, 1020002, 1020003, 1020005 };

bool IsKeptUnpacked(uint32_t nType) {
  return std::find(std::begin(kUnpackedTypes), std::end(kUnpackedTypes), nType) != std::end(kUnpackedTypes);
}

// A packed form is served when it saves at least a sixteenth of the bytes.
bool PackingHelps(size_t nPacked, size_t nPlain) { return nPacked + nPlain / 16 < nPlain; }

// A patch is published only when it is clearly smaller than the whole resource: at most three
// quarters of the bytes a client would otherwise download.
size_t LargestUsefulPatch(size_t nServedSize) { return nServedSize / 4 * 3; }

uint64_t NowSeconds() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// The one sort order of hash entries, by type and then instance. Hash, size, flags and language
// take no part, so two versions of one resource compare as equal, which the merge loops rely on to
// pair them.
bool EntryKeyLess(const HashEntry& a, const HashEntry& b) {
  return a.m_nType != b.m_nType ? a.m_nType < b.m_nType : a.m_nInstance < b.m_nInstance;
}

// A worker's open data file of the build.
struct SourceFile_s {
  // The path last tried, stored even when opening failed, so it must be read together with IsOpen.
  std::string m_Path;
  Platform_n::File_c m_File;
};

// An earlier release that needs a diff, a prepatch or both. Its entries come from the hash index
// published for it and are compared with the new index in sorted order.
struct OldVersion_s {
  VersionRecord_s m_Record;
  std::vector<HashEntry> m_Entries;
  // When false the version was loaded just for a prepatch; PublishPatches still makes patches from
  // it.
  bool m_bDiff { false };  // gets a diff towards the new version
};

// A patch between two versions of one resource, made once for every old version that needs it.
struct PatchJob_s {
  // The pair of MD5s identifies the job, not the resource: two resources with the same old and the
  // same new bytes share one patch.
  MD5Hash_t m_OldHash;
  MD5Hash_t m_NewHash;
  // The size a client would download without a patch, which sets the largest useful patch size.
  uint32_t m_nNewServedSize { 0 };
  uint32_t m_nNewSize { 0 };  // unpacked
  // Stays false when the patch was not worth making or the old bytes could not be loaded; diffs
  // then leave the pair out and prepatches carry the whole resource.
  bool m_bMade { false };
  uint32_t m_nPatchSize { 0 };
};

// Holds the state of one publishing run. Parallel loops write to elements sized beforehand, one
// index per job, so the index, sizes and loose file hashes need no lock; the error list has one
// because several workers may fail at once.
class Publisher_c {
 public:
  Publisher_c(const PublishOptions_s& options, PublishReport_s& report, std::vector<std::string>& errors)
      : m_Options(options), m_Report(report), m_Errors(errors), m_Progress(options.m_bProgress) {}

  bool Run();

 private:
  // Returns false so that a caller can record the text and leave in one statement. The lock makes
  // it usable inside the parallel loops.
  bool Fail(const std::string& text) {
    std::lock_guard<std::mutex> lock(m_ErrorLock);
    m_Errors.push_back(text);
    return false;
  }
  std::string PatchFile(const std::string& relative) const {
    return m_Options.m_TreeFolder + "/" + kPatchFolder + "/" + relative;
  }
  std::string ControlFile(const char* pzName) const {
    return m_Options.m_TreeFolder + "/" + kControlFolder + "/" + m_Universe + "/" + pzName;
  }
  // The default suits files named by their own MD5, where an existing file already has the wanted
  // content. Callers whose file name does not depend on the file's bytes must choose the flag with
  // care, as PublishDiffs does.
  bool WriteContent(const std::string& relative, const uint8_t* pData, size_t nSize, bool bKeepExisting = true) {
    std::string error;
    if (!WriteContentFile(PatchFile(relative), pData, nSize, bKeepExisting, error)) return Fail(error);
    return true;
  }
  // The served form of data: packed with IOz1 when that helps (probing the first 64 KiB), and
  // always when the data itself starts with a compression tag.
  bool ServedForm(const uint8_t* pData, size_t nSize, Bytes_t& packed, bool& bPacked);
  // The unpacked bytes of a published resource, checked against its MD5.
  bool LoadStoredResource(const MD5Hash_t& hash, IOBuffer& data);

  // Fills entry i of the new hash index.
  void RecordResource(size_t i, const ManifestResource_s& resource, const MD5Hash_t& hash, uint64_t nStoredSize,
                      uint64_t nServedSize) {
    // Runs on worker threads. It touches just slot i of both vectors, which PublishResources sizes
    // before the loop starts.
    HashEntry& entry = m_Index.m_Entries[i];
    entry.m_nType = resource.m_nType;
    entry.m_nInstance = resource.m_nInstance;
    entry.m_nFlags = resource.m_nFlags;
    entry.m_Hash = hash;
    // A fallback resource shows its fallback number here instead of its served size. The true
    // served size is still kept in m_ServedSizes, so the patch limit does not depend on this flag.
    entry.m_nSize =
        (resource.m_nFlags & MANIFEST_FlagFallback) ? resource.m_nFallback : static_cast<uint32_t>(nServedSize);
    // The length of the bytes the MD5 describes, before any outer packing. PublishPatches uses it
    // as the unpacked size of the new resource.
    entry.m_nSecondSize = static_cast<uint32_t>(nStoredSize);
    entry.m_nLanguage = resource.m_nLanguage;
    m_ServedSizes[i] = static_cast<uint32_t>(nServedSize);
  }

  bool ReadInputs();
  bool PublishResources();
  bool PublishLooseFiles();
  bool PublishPacks();
  bool PublishIndex();
  bool PublishPatches();
  bool PublishDiffs();
  bool PublishPrepatches();
  bool PublishControl();

  // Held by reference, as are the report and the error list, so the caller's objects must outlive
  // this one.
  const PublishOptions_s& m_Options;
  PublishReport_s& m_Report;
  std::vector<std::string>& m_Errors;
  std::mutex m_ErrorLock;
  Progress_c m_Progress;
  unsigned m_nWorkers { 1 };
  uint64_t m_nPublishTime { 0 };

  Manifest_s m_Manifest;
  std::vector<LooseFile_s> m_LooseFiles;
  std::string m_ConfigTemplate;  // path of the build's "LocalConfig.xml" (empty: none)
  std::string m_ConfigText;      // its text, or an empty <Config>
  std::string m_Universe;
  std::vector<VersionRecord_s> m_History;
  // In history order; holds just the versions that get a diff or a prepatch.
  std::vector<OldVersion_s> m_OldVersions;

  // Filled in stages: entries by PublishResources, packs by PublishPacks, bundles by PublishIndex,
  // which then writes it out. Its hash is valid only after all three.
  RDBHashIndex m_Index;                 // the new version
  std::vector<uint32_t> m_ServedSizes;  // per entry of m_Index
  // The order is needed by the binary searches in PublishDiffs and PublishPrepatches. It comes
  // from walking a map keyed by the same pair.
  std::vector<PatchJob_s> m_PatchJobs;  // sorted by (old, new)
  // MD5s of, in turn, the full hash index, the index in the form clients write back, and the loose
  // file hash list. All three go into the history record.
  MD5Hash_t m_RDBHash, m_RewriteHash, m_RootHash;
};

// A false result means packing failed, not that packing was of no use. Read packed only when
// bPacked is true: it may hold a rejected result, or whatever the caller left in it when the probe
// ends the work early.
bool Publisher_c::ServedForm(const uint8_t* pData, size_t nSize, Bytes_t& packed, bool& bPacked) {
  bPacked = false;
  // Data that already begins with a compression tag would be unpacked once too often by a reader,
  // so it gets an outer layer even if that makes it larger. For the same reason the probe is
  // skipped.
  bool bMustPack = LooksPacked(pData, nSize);
  if (!bMustPack && nSize > kPackingProbeSize) {
    Bytes_t probe;
    if (!PackData(Packing_e::IOz1, pData, kPackingProbeSize, probe, m_Options.m_nZlibLevel)) return false;
    // For the 65536 byte probe the margin is 4096, so it must shrink to 61439 bytes or less.
    // Otherwise the data is served plain and the cost of packing the whole of it is saved.
    if (!PackingHelps(probe.size(), kPackingProbeSize)) return true;
  }
  if (!PackData(Packing_e::IOz1, pData, nSize, packed, m_Options.m_nZlibLevel)) return false;
  // A good probe is no promise for the rest, so the whole result is measured again.
  bPacked = bMustPack || PackingHelps(packed.size(), nSize);
  return true;
}

// Reads back what the tree really holds rather than what a worker had in memory. A missing file,
// failed unpacking and a wrong MD5 all give false, and the caller decides whether that is an
// error.
bool Publisher_c::LoadStoredResource(const MD5Hash_t& hash, IOBuffer& data) {
  Bytes_t served;
  if (!ReadWholeFile(PatchFile(ResourcePath(hash)), served)) return false;
  if (!data.DecompressFrom(served.data(), served.size())) return false;
  return ComputeMD5(data.GetData(), data.GetSize()) == hash;
}

// Does the checks that need no new output and loads the old indexes before any phase writes to the
// tree, so bad input is reported without leaving a partial release behind.
bool Publisher_c::ReadInputs() {
  uint64_t nStart = MonotonicMs();
  if (!LoadManifest(m_Options.m_BuildFolder, m_Options.m_nVersion, m_Manifest, m_Errors)) return false;
  if (!CollectLooseFiles(m_Manifest, m_LooseFiles, &m_ConfigTemplate, m_Errors)) return false;
  if (m_Manifest.m_nVersion == 0) return Fail("no version number given");
  const std::string& tree = m_Options.m_TreeFolder;
  if (Platform_n::PathExists(tree) && !Platform_n::IsDirectory(tree))
    return Fail("output " + tree + " is not a folder");
  std::string error, universe;
  if (!ReadHistory(tree, m_History, universe, error)) return Fail(error);
  // An empty history means a first release. The folder may then be absent or empty, but nothing
  // else.
  if (m_History.empty() && Platform_n::IsDirectory(tree)) {
    // Refuse to scatter a server tree into a folder that holds something else.
    std::vector<Platform_n::FolderEntry_s> entries;
    if (Platform_n::ListFolder(tree, "*", entries) && !entries.empty()) {
      return Fail("output folder " + tree + " is not empty and holds no publish history");
    }
  }
  // The configuration template and the address are checked now, before anything is written.
  m_ConfigText = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Config>\n</Config>\n";
  if (!m_ConfigTemplate.empty()) {
    Bytes_t bytes;
    if (!ReadWholeFile(m_ConfigTemplate, bytes)) return Fail("cannot read " + m_ConfigTemplate);
    m_ConfigText.assign(bytes.begin(), bytes.end());
  }
  std::string checked;
  // Only the success of this call matters, and the checked text is dropped. The universe is not
  // settled yet, so the default stands in; PublishControl applies the address again with the real
  // one.
  if (!ApplyServerAddress(m_ConfigText, m_Options.m_Url, kDefaultUniverse, checked, error)) {
    return Fail((m_ConfigTemplate.empty() ? std::string() : m_ConfigTemplate + ": ") + error);
  }
  // The option comes first, then the name stored in the tree's history, then the default. The
  // checks below refuse an option that differs from a stored name, so a tree keeps one universe.
  m_Universe = !m_Options.m_Universe.empty() ? m_Options.m_Universe : !universe.empty() ? universe : kDefaultUniverse;
  if (!IsValidUniverse(m_Universe))
    return Fail("universe \"" + m_Universe + "\" must be letters, digits, \"-\" or \"_\"");
  if (!universe.empty() && universe != m_Universe) {
    return Fail("the tree is published for universe \"" + universe + "\", not \"" + m_Universe + "\"");
  }
  // Version numbers must rise strictly: after version 7, publishing 7 or 5 is refused. Comparing
  // with the last record is enough because each release is appended under this rule.
  if (!m_History.empty() && m_History.back().m_nVersion >= m_Manifest.m_nVersion) {
    return Fail(StringPrintf("version %u is not newer than the last published version %u", m_Manifest.m_nVersion,
                             m_History.back().m_nVersion));
  }
  for (uint32_t nFrom : m_Options.m_PrepatchFrom) {
    bool bKnown = std::any_of(m_History.begin(), m_History.end(),
                              [&](const VersionRecord_s& r) { return r.m_nVersion == nFrom; });
    if (!bKnown)
      return Fail(StringPrintf("--prepatch %u: version %u was never published into this tree", nFrom, nFrom));
  }
  // The earlier versions that get diffs (the latest m_nDiffVersions, or all) and those that get
  // prepatches; their hash indexes come from the tree itself.
  for (size_t i = 0; i < m_History.size(); ++i) {
    const VersionRecord_s& record = m_History[i];
    // The distance from the end counts the newest version as 1. With five versions and a limit of
    // 2, i = 3 gives 2 and i = 4 gives 1, so those two qualify.
    bool bDiff = m_Options.m_nDiffVersions == 0 || m_History.size() - i <= m_Options.m_nDiffVersions;
    bool bPrepatch = std::find(m_Options.m_PrepatchFrom.begin(), m_Options.m_PrepatchFrom.end(), record.m_nVersion) !=
                     m_Options.m_PrepatchFrom.end();
    // A version outside the diff range is still loaded when a prepatch from it was asked for.
    if (!bDiff && !bPrepatch) continue;
    OldVersion_s old;
    old.m_Record = record;
    old.m_bDiff = bDiff;
    Bytes_t served;
    IOBuffer body;
    RDBHashIndex index;
    std::string path = PatchFile(FullIndexPath(record.m_RDBHash));
    // The MD5 is taken after unpacking, matching how PublishIndex names the file. Parsing is tried
    // only on bytes that match the history record, because diffs built on a wrong old index would
    // not fit what clients hold.
    if (!ReadWholeFile(path, served) || !body.DecompressFrom(served.data(), served.size()) ||
        !(ComputeMD5(body.GetData(), body.GetSize()) == record.m_RDBHash) || !ParseHashIndex(index, body)) {
      return Fail(
          StringPrintf("the hash index of version %u (%s) is missing or damaged", record.m_nVersion, path.c_str()));
    }
    old.m_Entries = std::move(index.m_Entries);
    m_OldVersions.push_back(std::move(old));
  }
  m_Report.m_nReadMs = MonotonicMs() - nStart;
  return true;
}

// Reads each resource from its build data file, fills its index entry and stores its served form.
// Entries keep the manifest's order, so the manifest must list resources by type and then instance
// for the later searches and merges to work.
bool Publisher_c::PublishResources() {
  uint64_t nStart = MonotonicMs();
  const std::vector<ManifestResource_s>& resources = m_Manifest.m_Resources;
  // Both vectors get their final size here; the workers then write by index and must not cause a
  // reallocation.
  m_Index.m_Entries.resize(resources.size());
  m_ServedSizes.assign(resources.size(), 0);
  uint64_t nTotal = 0;
  for (const ManifestResource_s& resource : resources) nTotal += resource.m_nSize;
  m_Progress.BeginPhase("resources", resources.size(), nTotal);
  // Atomic because several workers add to it at the same time.
  std::atomic<uint64_t> nServedBytes { 0 };
  bool bOk = ParallelFor(resources.size(), m_nWorkers, &m_Progress, [&](size_t i) {
    const ManifestResource_s& resource = resources[i];
    // Many resources share a data file: each worker keeps its last one open.
    thread_local SourceFile_s t_Source;
    std::string source = m_Manifest.BuildPath(m_Manifest.FileOf(resource));
    Bytes_t plain(resource.m_nSize);
    // Opens only when the worker moves to another data file or its last file was closed after an
    // error, so a run of resources from one file costs one open.
    if (t_Source.m_Path != source || !t_Source.m_File.IsOpen()) {
      t_Source.m_Path = source;
      (void)t_Source.m_File.Open(source, Platform_n::FILEOPEN_Read | Platform_n::FILEOPEN_RandomAccess);
    }
    // A short read counts as a failure. Closing the file makes this worker's next resource open it
    // again instead of relying on a handle that just failed.
    if (!t_Source.m_File.IsOpen() ||
        t_Source.m_File.ReadAt(plain.data(), plain.size(), resource.m_nOffset) != plain.size()) {
      t_Source.m_File.Close();
      return Fail(
          StringPrintf("cannot read resource %u:%u from %s", resource.m_nType, resource.m_nInstance, source.c_str()));
    }
    // stored: the bytes the MD5 describes (after unpacking); served: what rdb/res/ holds.
    Bytes_t packed, wrapped;
    const Bytes_t* pStored = &plain;
    const Bytes_t* pServed = &plain;
    // With a key, the wrapper itself is the stored content: the MD5 covers it and it is served
    // with no outer packing. The hash is therefore known only after packing and wrapping, and the
    // early lookup of the other branch is not possible here.
    if (resource.m_bHasKey) {
      // Packing goes inside the wrapper: cipher text does not compress.
      const Bytes_t* pPayload = &plain;
      if (resource.m_Packing != Packing_e::None) {
        if (!PackData(resource.m_Packing, plain.data(), plain.size(), packed, m_Options.m_nZlibLevel)) {
          return Fail(StringPrintf("cannot pack resource %u:%u", resource.m_nType, resource.m_nInstance));
        }
        // If packing saves too little the plain bytes are wrapped, except when they start with a
        // compression tag and need the extra layer.
        if (PackingHelps(packed.size(), plain.size()) || LooksPacked(plain.data(), plain.size())) pPayload = &packed;
      } else if (LooksPacked(plain.data(), plain.size())) {
        if (!PackData(Packing_e::IOz1, plain.data(), plain.size(), packed, m_Options.m_nZlibLevel)) {
          return Fail(StringPrintf("cannot pack resource %u:%u", resource.m_nType, resource.m_nInstance));
        }
        pPayload = &packed;
      }
      if (!WrapRDBH(pPayload->data(), pPayload->size(), resource.m_Key, wrapped)) {
        return Fail(StringPrintf("cannot wrap resource %u:%u", resource.m_nType, resource.m_nInstance));
      }
      pStored = pServed = &wrapped;
    } else {
      // Content published before (most of a release) is served as it is: no packing, no write.
      MD5Hash_t hash = ComputeMD5(plain.data(), plain.size());
      uint64_t nExisting = 0;
      // The size goes into 32-bit fields, so a larger file is not taken over this way. The size on
      // disk is recorded, since that is what a client downloads.
      if (Platform_n::GetFileSize(PatchFile(ResourcePath(hash)), nExisting) && nExisting <= UINT32_MAX) {
        RecordResource(i, resource, hash, plain.size(), nExisting);
        nServedBytes += nExisting;
        m_Progress.AddDone(1, resource.m_nSize);
        return true;
      }
      // Data that starts with a compression tag is always packed, or the client would unpack it.
      bool bMustPack = LooksPacked(plain.data(), plain.size());
      // The manifest's packing wins when it names one; IOz1 is forced just for tagged data that
      // would otherwise go out plain.
      Packing_e packing = resource.m_Packing == Packing_e::None && bMustPack ? Packing_e::IOz1 : resource.m_Packing;
      if (packing != Packing_e::None) {
        if (!PackData(packing, plain.data(), plain.size(), packed, m_Options.m_nZlibLevel)) {
          return Fail(StringPrintf("cannot pack resource %u:%u", resource.m_nType, resource.m_nInstance));
        }
        if (bMustPack || PackingHelps(packed.size(), plain.size())) pServed = &packed;
      }
    }
    // pStored and pServed differ only for packed content without a key. Hashing the stored form
    // lets a client check the bytes after unpacking, whatever packing was used.
    MD5Hash_t hash = ComputeMD5(pStored->data(), pStored->size());
    RecordResource(i, resource, hash, pStored->size(), pServed->size());
    if (!WriteContent(ResourcePath(hash), pServed->data(), pServed->size())) return false;
    nServedBytes += pServed->size();
    m_Progress.AddDone(1, resource.m_nSize);
    return true;
  });
  m_Progress.EndPhase();
  m_Report.m_nResources = resources.size();
  m_Report.m_nResourceBytes = nTotal;
  m_Report.m_nServedResourceBytes = nServedBytes;
  m_Report.m_nResourceMs = MonotonicMs() - nStart;
  return bOk;
}

// Publishes the loose files in parallel, then the list that names them. The list needs the hash of
// each file, so it is built after the loop has succeeded.
bool Publisher_c::PublishLooseFiles() {
  uint64_t nStart = MonotonicMs();
  uint64_t nTotal = 0;
  for (const LooseFile_s& file : m_LooseFiles) nTotal += file.m_nSize;
  m_Progress.BeginPhase("loose files", m_LooseFiles.size(), nTotal);
  bool bOk = ParallelFor(m_LooseFiles.size(), m_nWorkers, &m_Progress, [&](size_t i) {
    LooseFile_s& file = m_LooseFiles[i];
    Bytes_t data, packed;
    // The size was noted when the files were collected. A different length now means the file
    // changed in between, and the hash list would no longer describe it.
    if (!ReadWholeFile(file.m_Source, data) || data.size() != file.m_nSize) {
      return Fail("cannot read loose file " + file.m_Source + " (changed while publishing?)");
    }
    // Set before the early return below, because the hash list also needs it for files published
    // by an earlier release.
    file.m_Hash = ComputeMD5(data.data(), data.size());
    if (Platform_n::IsRegularFile(PatchFile(ClientPath(file.m_Hash)))) {  // published before
      m_Progress.AddDone(1, file.m_nSize);
      return true;
    }
    bool bPacked = false;
    if (!ServedForm(data.data(), data.size(), packed, bPacked)) return Fail("cannot pack loose file " + file.m_Source);
    const Bytes_t& served = bPacked ? packed : data;
    if (!WriteContent(ClientPath(file.m_Hash), served.data(), served.size())) return false;
    m_Progress.AddDone(1, file.m_nSize);
    return true;
  });
  m_Progress.EndPhase();
  if (!bOk) return false;
  // The hash list, named by the MD5 of its bytes.
  FileHashListNode_s root;
  if (!BuildFileHashTree(m_LooseFiles, root, m_Errors)) return false;
  IOBuffer list;
  if (!WriteFileHashList(root, list)) return Fail("cannot write the file hash list");
  // Taken from the list before packing, so the root hash does not change with the compression
  // level.
  m_RootHash = ComputeMD5(list.GetData(), list.GetSize());
  Bytes_t packed;
  bool bPacked = false;
  if (!ServedForm(list.GetData(), list.GetSize(), packed, bPacked)) return Fail("cannot pack the file hash list");
  if (bPacked ? !WriteContent(ClientPath(m_RootHash), packed.data(), packed.size())
              : !WriteContent(ClientPath(m_RootHash), list.GetData(), list.GetSize())) {
    return false;
  }
  m_Report.m_nLooseFiles = m_LooseFiles.size();
  m_Report.m_nLooseBytes = nTotal;
  m_Report.m_nLooseMs = MonotonicMs() - nStart;
  return true;
}

// Builds resource packs from the files PublishResources wrote, so that phase must have completed
// for all members.
bool Publisher_c::PublishPacks() {
  uint64_t nStart = MonotonicMs();
  const std::vector<ManifestPack_s>& packs = m_Manifest.m_Packs;
  m_Index.m_Packs.resize(packs.size());
  m_Progress.BeginPhase("packs", packs.size(), 0);
  bool bOk = ParallelFor(packs.size(), m_nWorkers, &m_Progress, [&](size_t i) {
    const ManifestPack_s& pack = packs[i];
    // Sized up front so the byte buffers stay put: members keeps raw pointers into them until the
    // pack is written.
    std::vector<Bytes_t> contents(pack.m_Instances.size());
    std::vector<PackMember_s> members(pack.m_Instances.size());
    uint64_t nBytes = 0;
    for (size_t k = 0; k < pack.m_Instances.size(); ++k) {
      HashEntry key;
      key.m_nType = pack.m_nType;
      key.m_nInstance = pack.m_Instances[k];
      // lower_bound gives the first entry not less than the key, which may be a different resource
      // or the end. The test below must compare type and instance before the hash is used.
      auto it = std::lower_bound(m_Index.m_Entries.begin(), m_Index.m_Entries.end(), key, EntryKeyLess);
      if (it == m_Index.m_Entries.end() || it->m_nType != key.m_nType || it->m_nInstance != key.m_nInstance ||
          !ReadWholeFile(PatchFile(ResourcePath(it->m_Hash)), contents[k])) {
        return Fail(StringPrintf("cannot read pack member %u:%u", key.m_nType, key.m_nInstance));
      }
      // Members go in as served, packed or wrapped as they are in the tree, and their sizes are
      // those of the served files.
      members[k] = PackMember_s { key.m_nInstance, contents[k].data(), static_cast<uint32_t>(contents[k].size()) };
      nBytes += contents[k].size();
    }
    // Keeps 1 MiB free below the 32-bit limit for what the pack adds around its members, so
    // members may total at most 4293918719 bytes.
    if (nBytes > UINT32_MAX - 1024 * 1024)
      return Fail(StringPrintf("pack of type %u would be 4 GiB or larger", pack.m_nType));
    IOBuffer body;
    if (!WriteResourcePack(pack.m_nType, members, body))
      return Fail(StringPrintf("cannot write pack of type %u", pack.m_nType));
    PackEntry& entry = m_Index.m_Packs[i];
    entry.m_nType = pack.m_nType;
    entry.m_Instances = pack.m_Instances;
    // Names the pack by its body before outer packing, while m_nPackSize below is the size
    // actually served.
    entry.m_Hash = ComputeMD5(body.GetData(), body.GetSize());
    Bytes_t packed;
    bool bPacked = false;
    if (!ServedForm(body.GetData(), body.GetSize(), packed, bPacked)) return Fail("cannot pack a resource pack");
    const uint8_t* pServed = bPacked ? packed.data() : body.GetData();
    size_t nServed = bPacked ? packed.size() : body.GetSize();
    entry.m_nPackSize = static_cast<uint32_t>(nServed);
    if (!WriteContent(PackPath(entry.m_Hash), pServed, nServed)) return false;
    m_Progress.AddDone(1, nBytes);
    return true;
  });
  m_Progress.EndPhase();
  m_Report.m_nPacks = packs.size();
  m_Report.m_nPackMs = MonotonicMs() - nStart;
  return bOk;
}

// Completes the index with the bundles and publishes it. Resources and packs must be final by now,
// because the MD5 computed here names the release in the history, the diffs and the patch info.
bool Publisher_c::PublishIndex() {
  uint64_t nStart = MonotonicMs();
  for (const ManifestBundle_s& bundle : m_Manifest.m_Bundles) {
    BundleEntry entry;
    entry.m_Name = bundle.m_Name;
    entry.m_bRequired = bundle.m_bRequired;
    entry.m_Members = bundle.m_Members;
    m_Index.m_Bundles.push_back(std::move(entry));
  }
  // Two encodings of one index. Only the full one is stored in the tree; the other is made for its
  // MD5, under which clients that merged a diff will ask for the next one.
  IOBuffer full, rewrite;
  if (!WriteHashIndex(m_Index, RDBHASHINDEX_MaxVersion, full) ||
      !WriteHashIndex(m_Index, RDBHASHINDEX_WriteVersion, rewrite)) {
    return Fail("cannot write the hash index");
  }
  m_RDBHash = ComputeMD5(full.GetData(), full.GetSize());
  m_RewriteHash = ComputeMD5(rewrite.GetData(), rewrite.GetSize());
  Bytes_t packed;
  bool bPacked = false;
  if (!ServedForm(full.GetData(), full.GetSize(), packed, bPacked)) return Fail("cannot pack the hash index");
  bool bOk = bPacked ? WriteContent(FullIndexPath(m_RDBHash), packed.data(), packed.size())
                     : WriteContent(FullIndexPath(m_RDBHash), full.GetData(), full.GetSize());
  if (!bOk) return false;
  // The bundle groups file, also offered under the release's hash index name.
  for (const LooseFile_s& file : m_LooseFiles) {
    // Names are compared without regard to ASCII case, so a build may spell the path with
    // capitals.
    if (LowerAscii(file.m_Name) != kBundleGroupsName) continue;
    Bytes_t data;
    // The buffer packed may still hold the index from above. ServedForm resets bPacked each time,
    // so old bytes are not picked up when this file is served plain.
    if (!ReadWholeFile(file.m_Source, data) || !ServedForm(data.data(), data.size(), packed, bPacked)) {
      return Fail("cannot read " + file.m_Source);
    }
    const Bytes_t& served = bPacked ? packed : data;
    if (!WriteContent(BundleGroupsPath(m_RDBHash), served.data(), served.size())) return false;
  }
  // Added rather than assigned, because PublishDiffs adds its own time to the same figure.
  m_Report.m_nIndexMs += MonotonicMs() - nStart;
  return true;
}

// First gathers the distinct changes against the loaded old versions, then encodes them in
// parallel. The outcome in m_PatchJobs is what PublishDiffs and PublishPrepatches consult, so both
// must come after it.
bool Publisher_c::PublishPatches() {
  uint64_t nStart = MonotonicMs();
  // Every (old MD5, new MD5) pair of a resource that changed since an earlier version.
  std::map<std::pair<MD5Hash_t, MD5Hash_t>, PatchJob_s> jobs;
  for (const OldVersion_s& old : m_OldVersions) {
    // Both lists are sorted, so i never moves back. With old keys 1:5 and 1:9 and new keys 1:7 and
    // 1:9, key 1:7 moves i to 1:9 without a match, and key 1:9 then finds its partner there.
    size_t i = 0;
    for (size_t j = 0; j < m_Index.m_Entries.size(); ++j) {
      const HashEntry& entry = m_Index.m_Entries[j];
      while (i < old.m_Entries.size() && EntryKeyLess(old.m_Entries[i], entry)) ++i;
      // Whatever follows in the new index is newer than the last old key, so there is nothing to
      // patch from.
      if (i == old.m_Entries.size()) break;
      const HashEntry& before = old.m_Entries[i];
      // Skips resources that are new in this release and those whose bytes did not change.
      if (before.m_nType != entry.m_nType || before.m_nInstance != entry.m_nInstance || before.m_Hash == entry.m_Hash)
        continue;
      PatchJob_s& job = jobs[{ before.m_Hash, entry.m_Hash }];
      job.m_OldHash = before.m_Hash;
      job.m_NewHash = entry.m_Hash;
      job.m_nNewServedSize = m_ServedSizes[j];
      job.m_nNewSize = entry.m_nSecondSize;
    }
  }
  m_PatchJobs.clear();
  uint64_t nTotal = 0;
  for (auto& [key, job] : jobs) {
    m_PatchJobs.push_back(job);
    nTotal += job.m_nNewSize;
  }
  m_Progress.BeginPhase("resource patches", m_PatchJobs.size(), nTotal);
  std::atomic<uint64_t> nPatchBytes { 0 };
  bool bOk = ParallelFor(m_PatchJobs.size(), m_nWorkers, &m_Progress, [&](size_t k) {
    PatchJob_s& job = m_PatchJobs[k];
    std::string path = PatchFile(ResourcePatchPath(job.m_NewHash, job.m_OldHash));
    uint64_t nExisting = 0;
    // The name holds both MD5s, so an existing patch joins the same two contents and its size is
    // taken from disk.
    if (Platform_n::GetFileSize(path, nExisting)) {
      // Published before (a resource changed back and forth): the patch is content-addressed.
      job.m_bMade = true;
      job.m_nPatchSize = static_cast<uint32_t>(nExisting);
    } else {
      IOBuffer before, after;
      // Lost old content costs only this patch, so it is a warning. New content that cannot be
      // read back is an error, because this run has just recorded it as published.
      if (!LoadStoredResource(job.m_OldHash, before)) {
        dbPrint(DBLEVEL_Warning, kCategory, "old resource %s is missing or damaged in the tree; no patch from it",
                HashToHex(job.m_OldHash).c_str());
      } else if (!LoadStoredResource(job.m_NewHash, after)) {
        return Fail("resource " + HashToHex(job.m_NewHash) + " just published cannot be read back");
      } else {
        Bytes_t patch;
        // The patch is computed between unpacked bytes, but its limit comes from the served size.
        // If the new resource is 4000 bytes unpacked and 1000 served, a patch may have up to 750
        // bytes.
        PatchResult_e result = EncodeResourcePatch(before.GetData(), before.GetSize(), after.GetData(), after.GetSize(),
                                                   LargestUsefulPatch(job.m_nNewServedSize), patch);
        if (result == PatchResult_e::Failed)
          return Fail("patch encoding failed for resource " + HashToHex(job.m_NewHash));
        // A result that is neither Failed nor Made leaves the job unmade without an error.
        if (result == PatchResult_e::Made) {
          if (!WriteContent(ResourcePatchPath(job.m_NewHash, job.m_OldHash), patch.data(), patch.size())) return false;
          job.m_bMade = true;
          job.m_nPatchSize = static_cast<uint32_t>(patch.size());
        }
      }
    }
    if (job.m_bMade) nPatchBytes += job.m_nPatchSize;
    m_Progress.AddDone(1, job.m_nNewSize);
    return true;
  });
  m_Progress.EndPhase();
  for (const PatchJob_s& job : m_PatchJobs) {
    if (job.m_bMade) {
      ++m_Report.m_nPatchesMade;
      m_Report.m_nPatchInputBytes += job.m_nNewSize;
    } else {
      ++m_Report.m_nPatchesSkipped;
    }
  }
  m_Report.m_nPatchBytes = nPatchBytes;
  m_Report.m_nPatchMs = MonotonicMs() - nStart;
  return bOk;
}

// Writes, for each old version chosen for diffs, the difference between the two indexes and the
// list of patches that join them. Needs m_RDBHash from PublishIndex and the finished patch jobs.
bool Publisher_c::PublishDiffs() {
  uint64_t nStart = MonotonicMs();
  for (const OldVersion_s& old : m_OldVersions) {
    if (!old.m_bDiff) continue;
    // The same resources (a release of loose files only): a client at that index is current, and
    // one that merged a diff into it takes the full index once. An empty diff from its rewritten
    // index would leave it where it was, asking again at every start.
    if (old.m_Record.m_RDBHash == m_RDBHash) continue;
    IOBuffer diff;
    if (!WriteHashIndexDiff(old.m_Entries, m_Index.m_Entries, diff)) {
      return Fail(StringPrintf("cannot write the hash index diff from version %u", old.m_Record.m_nVersion));
    }
    // The patches between this version and the new one.
    std::vector<PatchEntry_s> patches;
    // The same walk as in PublishPatches, now for one old version, to pick its pairs out of the
    // shared job list.
    size_t i = 0;
    for (const HashEntry& entry : m_Index.m_Entries) {
      while (i < old.m_Entries.size() && EntryKeyLess(old.m_Entries[i], entry)) ++i;
      if (i == old.m_Entries.size()) break;
      const HashEntry& before = old.m_Entries[i];
      if (before.m_nType != entry.m_nType || before.m_nInstance != entry.m_nInstance || before.m_Hash == entry.m_Hash)
        continue;
      PatchJob_s key;
      key.m_OldHash = before.m_Hash;
      key.m_NewHash = entry.m_Hash;
      // The comparison must match the order of m_PatchJobs, old MD5 first and new MD5 second, or
      // the binary search misses existing jobs.
      auto it =
          std::lower_bound(m_PatchJobs.begin(), m_PatchJobs.end(), key, [](const PatchJob_s& a, const PatchJob_s& b) {
            return a.m_OldHash != b.m_OldHash ? a.m_OldHash < b.m_OldHash : a.m_NewHash < b.m_NewHash;
          });
      // Only patches that exist are listed.
      if (it != m_PatchJobs.end() && it->m_OldHash == key.m_OldHash && it->m_NewHash == key.m_NewHash && it->m_bMade) {
        patches.push_back(PatchEntry_s { it->m_OldHash, it->m_NewHash, it->m_nPatchSize });
      }
    }
    std::sort(patches.begin(), patches.end(), [](const PatchEntry_s& a, const PatchEntry_s& b) {
      return a.m_OldHash != b.m_OldHash ? a.m_OldHash < b.m_OldHash : a.m_NewHash < b.m_NewHash;
    });
    // Two resources with equal old and equal new bytes give the same pair twice. unique removes
    // neighbours only, which is why the sort comes first.
    patches.erase(std::unique(patches.begin(), patches.end(),
                              [](const PatchEntry_s& a, const PatchEntry_s& b) {
                                return a.m_OldHash == b.m_OldHash && a.m_NewHash == b.m_NewHash;
                              }),
                  patches.end());
    IOBuffer list;
    if (!WriteDiffIndex(patches, list))
      return Fail(StringPrintf("cannot write the patch list from version %u", old.m_Record.m_nVersion));
    Bytes_t packed;
    bool bPacked = false;
    if (!ServedForm(diff.GetData(), diff.GetSize(), packed, bPacked)) return Fail("cannot pack a hash index diff");
    // A client that took the full index asks with its MD5; one that merged a diff before asks
    // with the MD5 of the version 2 index it wrote back. Both get the same files.
    for (const MD5Hash_t& oldHash : { old.m_Record.m_RDBHash, old.m_Record.m_RewriteHash }) {
      // The name holds the MD5s of the two indexes and not of the file's own bytes, so false is
      // passed to bKeepExisting here and for the patch list below.
      bool bOk = bPacked ? WriteContent(IndexDiffPath(oldHash, m_RDBHash), packed.data(), packed.size(), false)
                         : WriteContent(IndexDiffPath(oldHash, m_RDBHash), diff.GetData(), diff.GetSize(), false);
      bOk = bOk && WriteContent(DiffIndexPath(oldHash, m_RDBHash), list.GetData(), list.GetSize(), false);
      if (!bOk) return false;
    }
    ++m_Report.m_nDiffs;
  }
  m_Report.m_nIndexMs += MonotonicMs() - nStart;
  return true;
}

// Writes one archive for each requested old version, holding what changed up to the new release: a
// patch where one was made, otherwise the resource itself. Reads patches and resources back from
// the tree, so it runs after both were published.
bool Publisher_c::PublishPrepatches() {
  uint64_t nStart = MonotonicMs();
  uint64_t nExpiry =
      m_Options.m_nPrepatchExpiry ? m_Options.m_nPrepatchExpiry : m_nPublishTime + kDefaultPrepatchLifetime;
  // The writer takes a 32-bit time, so a later expiry is refused instead of being cut off.
  if (nExpiry > UINT32_MAX) return Fail("prepatch expiry time does not fit 32 bits");
  for (uint32_t nFrom : m_Options.m_PrepatchFrom) {
    auto oldIt = std::find_if(m_OldVersions.begin(), m_OldVersions.end(),
                              [&](const OldVersion_s& o) { return o.m_Record.m_nVersion == nFrom; });
    if (oldIt == m_OldVersions.end()) return Fail(StringPrintf("version %u has no hash index in the tree", nFrom));
    const std::vector<HashEntry>& oldEntries = oldIt->m_Entries;
    std::string folder = m_Options.m_TreeFolder + "/" + kPrepatchFolder;
    std::string path = StringPrintf("%s/ashkarra-%u-%u.prepatch", folder.c_str(), nFrom, m_Manifest.m_nVersion);
    if (!Platform_n::CreateFolders(folder)) return Fail("cannot create " + folder);
    PrepatchWriter_c writer;
    if (!writer.Open(path, static_cast<uint32_t>(nExpiry))) return Fail("cannot create " + path);
    m_Progress.BeginPhase(StringPrintf("prepatch %u-%u", nFrom, m_Manifest.m_nVersion), m_Index.m_Entries.size(), 0);
    size_t i = 0;
    for (size_t j = 0; j < m_Index.m_Entries.size(); ++j) {
      const HashEntry& entry = m_Index.m_Entries[j];
      while (i < oldEntries.size() && EntryKeyLess(oldEntries[i], entry)) ++i;
      // Unlike the loops above, this one goes on when the old list is exhausted, because resources
      // new in this release must go into the archive too.
      bool bExisted = i < oldEntries.size() && oldEntries[i].m_nType == entry.m_nType &&
                      oldEntries[i].m_nInstance == entry.m_nInstance;
      // Counted before the unchanged test, so skipped entries also move the phase towards its
      // total.
      m_Progress.AddDone(1, 0);
      // This loop runs without ParallelFor and updates the display itself.
      m_Progress.Draw();
      // A client at the old version already has these bytes.
      if (bExisted && oldEntries[i].m_Hash == entry.m_Hash) continue;
      Bytes_t bytes;
      if (bExisted) {
        PatchJob_s key;
        key.m_OldHash = oldEntries[i].m_Hash;
        key.m_NewHash = entry.m_Hash;
        auto it =
            std::lower_bound(m_PatchJobs.begin(), m_PatchJobs.end(), key, [](const PatchJob_s& a, const PatchJob_s& b) {
              return a.m_OldHash != b.m_OldHash ? a.m_OldHash < b.m_OldHash : a.m_NewHash < b.m_NewHash;
            });
        if (it != m_PatchJobs.end() && it->m_OldHash == key.m_OldHash && it->m_NewHash == key.m_NewHash &&
            it->m_bMade) {
          if (!ReadWholeFile(PatchFile(ResourcePatchPath(entry.m_Hash, key.m_OldHash)), bytes) ||
              !writer.AddPatch(entry.m_nType, entry.m_nInstance, key.m_OldHash, entry.m_Hash, bytes.data(),
                               static_cast<uint32_t>(bytes.size()))) {
            return Fail("cannot add a patch to " + path);
          }
          // The patch replaces the resource. Without a made patch, control falls through and the
          // whole resource is added.
          continue;
        }
      }
      // Resource bytes go in as the data files keep them: unpacked for the types kept unpacked.
      bool bOk = ReadWholeFile(PatchFile(ResourcePath(entry.m_Hash)), bytes);
      if (bOk && IsKeptUnpacked(entry.m_nType) && LooksPacked(bytes.data(), bytes.size())) {
        IOBuffer unpacked;
        bOk = unpacked.DecompressFrom(bytes.data(), bytes.size());
        bytes.assign(unpacked.GetData(), unpacked.GetData() + unpacked.GetSize());
      }
      if (!bOk || !writer.AddResource(entry.m_nType, entry.m_nInstance, entry.m_Hash, bytes.data(),
                                      static_cast<uint32_t>(bytes.size()))) {
        return Fail("cannot add a resource to " + path);
      }
    }
    m_Progress.EndPhase();
    if (!writer.Finish()) return Fail("cannot write " + path);
    ++m_Report.m_nPrepatches;
  }
  m_Report.m_nPrepatchMs = MonotonicMs() - nStart;
  return true;
}

// Writes the files of the universe's control folder and the history. It runs only when the other
// phases succeeded, so after an earlier failure the tree still announces the previous release.
bool Publisher_c::PublishControl() {
  std::string folder = m_Options.m_TreeFolder + "/" + kControlFolder + "/" + m_Universe;
  if (!Platform_n::CreateFolders(folder)) return Fail("cannot create " + folder);
  std::string error;
  // An empty source means the manifest names no such file, and the fallback text is written. A
  // named file that cannot be read is an error and does not fall back.
  auto copyOrDefault = [&](const std::string& source, const char* pzName, const std::string& fallback) {
    std::string text = fallback;
    if (!source.empty()) {
      Bytes_t bytes;
      if (!ReadWholeFile(m_Manifest.BuildPath(source), bytes)) return Fail("cannot read " + source);
      text.assign(bytes.begin(), bytes.end());
    }
    if (!WriteControlFile(ControlFile(pzName), text, error)) return Fail(error);
    return true;
  };
  std::string defaultNotes =
      StringPrintf("<html><body><h1>Ashkarra version %u</h1></body></html>\n", m_Manifest.m_nVersion);
  if (!copyOrDefault(m_Manifest.m_PatchNotes, kPatchNotesFile, defaultNotes) ||
      !copyOrDefault(m_Manifest.m_Eula, kEulaFile, "<html><body><p>Licence agreement.</p></body></html>\n")) {
    return false;
  }
  std::string patchVersion = m_Manifest.m_PatchVersion;
  if (!m_Manifest.m_PatcherExe.empty()) {
    Bytes_t exe;
    if (!ReadWholeFile(m_Manifest.BuildPath(m_Manifest.m_PatcherExe), exe))
      return Fail("cannot read " + m_Manifest.m_PatcherExe);
    // When the build has a patcher executable, its MD5 with a leading x replaces the manifest's
    // patch version, so the value changes whenever the executable does.
    patchVersion = "x" + HashToHex(ComputeMD5(exe.data(), exe.size()));
  }
  std::string setupHash;
  if (!m_Manifest.m_PatcherSetup.empty()) {
    Bytes_t setup;
    if (!ReadWholeFile(m_Manifest.BuildPath(m_Manifest.m_PatcherSetup), setup))
      return Fail("cannot read " + m_Manifest.m_PatcherSetup);
    setupHash = HashToHex(ComputeMD5(setup.data(), setup.size()));
    if (!WriteControlFile(ControlFile(kPatcherSetupFile),
                          std::string_view(reinterpret_cast<const char*>(setup.data()), setup.size()), error)) {
      return Fail(error);
    }
  }
  // The configuration: the build's template, the manifest's keys, the version and addresses.
  tinyxml2::XMLDocument document;
  if (document.Parse(m_ConfigText.c_str(), m_ConfigText.size()) != tinyxml2::XML_SUCCESS || !document.RootElement()) {
    return Fail("the configuration template cannot be parsed any more");
  }
  // Changes the first child with this name or adds one, so keys the template already has are
  // replaced and not repeated.
  auto setKey = [&](const std::string& key, const std::string& value) {
    tinyxml2::XMLElement* pElement = document.RootElement()->FirstChildElement(key.c_str());
    if (!pElement) pElement = document.RootElement()->InsertNewChildElement(key.c_str());
    pElement->SetText(value.c_str());
  };
  // Later writers win: the manifest's keys replace the template's, the patch version replaces
  // both, and ApplyServerAddress sets the address keys last, so the manifest cannot redirect them.
  for (const auto& [key, value] : m_Manifest.m_ConfigKeys) setKey(key, value);
  if (!patchVersion.empty()) setKey("PatchVersion", patchVersion);
  tinyxml2::XMLPrinter printer;
  document.Print(&printer);
  std::string config;
  if (!ApplyServerAddress(printer.CStr(), m_Options.m_Url, m_Universe, config, error)) return Fail(error);
  if (!WriteControlFile(ControlFile(kLocalConfigFile), config, error)) return Fail(error);

  // Recorded before clients can see the release, so that a later run can find its index and make
  // diffs from it.
  m_History.push_back(VersionRecord_s { m_Manifest.m_nVersion, m_RDBHash, m_RewriteHash, m_RootHash, m_nPublishTime });
  if (!WriteHistory(m_Options.m_TreeFolder, m_History, m_Universe, error)) return Fail(error);

  // Last: the file that makes clients see the release.
  std::string info = StringPrintf("# Ashkarra release %u\n", m_Manifest.m_nVersion);
  // Lines for the patch version and the setup hash are left out when there is no value, while the
  // two content hashes are always written.
  if (!patchVersion.empty()) info += "PatchVersion=" + patchVersion + "\n";
  info += "RootHash=" + HashToHex(m_RootHash) + "\n";
  info += "RDBHash-6=" + HashToHex(m_RDBHash) + "\n";
  if (!setupHash.empty()) info += "PatcherSetupHash=" + setupHash + "\n";
  if (!WriteControlFile(ControlFile(kPatchInfoFile), info, error)) return Fail(error);
  return true;
}

// Runs the phases in their order of dependence. The && chain stops at the first failure, so
// nothing that relies on a failed phase is started.
bool Publisher_c::Run() {
  uint64_t nStart = MonotonicMs();
  m_nWorkers = WorkerCount(m_Options.m_nJobs);
  m_nPublishTime = m_Options.m_nPublishTime ? m_Options.m_nPublishTime : NowSeconds();
  if (!ReadInputs()) return false;
  m_Report.m_nVersion = m_Manifest.m_nVersion;
  bool bOk = PublishResources() && PublishLooseFiles() && PublishPacks() && PublishIndex() && PublishPatches() &&
             PublishDiffs() && PublishPrepatches() && PublishControl();
  // Filled in after a failure as well; hashes of phases that were not reached then keep their
  // initial values.
  m_Report.m_RDBHash = m_RDBHash;
  m_Report.m_RewriteHash = m_RewriteHash;
  m_Report.m_RootHash = m_RootHash;
  m_Report.m_nTotalMs = MonotonicMs() - nStart;
  return bOk;
}

}  // namespace

// The name becomes a folder in the tree and part of a web address, so separators, dots and spaces
// are refused. Valid names have 1 to 64 ASCII characters, and the explicit ranges do not depend on
// the locale.
bool IsValidUniverse(const std::string& universe) {
  return !universe.empty() && universe.size() <= 64 && std::all_of(universe.begin(), universe.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// Returns the configuration with the address keys set for one server and universe. Works on text
// alone and touches no file, so ReadInputs can use it as a check. On failure error is set and
// result is left as it was.
bool ApplyServerAddress(const std::string& configText, const std::string& url, const std::string& universe,
                        std::string& result, std::string& error) {
  // rfind with position 0 can match only at the start, which makes it a prefix test. It is case
  // sensitive.
  if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0) {
    error = "server address \"" + url + "\" must start with http:// or https://";
    return false;
  }
  // Ensures exactly one added slash when the address lacks one, as the folder names are appended
  // directly. The prefix test above means url is not empty, so back() is valid.
  std::string base = url.back() == '/' ? url : url + "/";
  tinyxml2::XMLDocument document;
  if (document.Parse(configText.c_str(), configText.size()) != tinyxml2::XML_SUCCESS || !document.RootElement() ||
      strcmp(document.RootElement()->Name(), "Config") != 0) {
    error = "the configuration is not XML with a <Config> root";
    return false;
  }
  // Other elements of the configuration stay as they are; only the keys set below are changed or
  // added.
  auto setKey = [&](const char* pzKey, const std::string& value) {
    tinyxml2::XMLElement* pElement = document.RootElement()->FirstChildElement(pzKey);
    if (!pElement) pElement = document.RootElement()->InsertNewChildElement(pzKey);
    pElement->SetText(value.c_str());
  };
  setKey("HttpPatchAddr", base + kPatchFolder + "/");
  setKey("ControlHttpPatchAddr", base + kControlFolder + "/");
  setKey("HttpPatchFolder", universe);
  setKey(kMessageServerKey, base + kControlFolder + "/" + universe + "/");
  tinyxml2::XMLPrinter printer;
  document.Print(&printer);
  result = printer.CStr();
  return true;
}

// Points an existing tree at another server by rewriting its configuration file alone; content,
// history and version number are not changed. The universe comes from the history, so a tree
// without a release is refused.
bool SetTreeAddress(const std::string& treeFolder, const std::string& url, std::vector<std::string>& errors) {
  std::vector<VersionRecord_s> history;
  std::string universe, error;
  if (!ReadHistory(treeFolder, history, universe, error)) {
    errors.push_back(error);
    return false;
  }
  if (history.empty() || universe.empty()) {
    errors.push_back(treeFolder + " holds no published release");
    return false;
  }
  std::string path = treeFolder + "/" + kControlFolder + "/" + universe + "/" + kLocalConfigFile;
  std::vector<uint8_t> bytes;
  std::string config;
  if (!ReadWholeFile(path, bytes)) {
    errors.push_back("cannot read " + path);
    return false;
  }
  // The file is written only if the new text could be made, because || stops at the first failure.
  // Both calls report through the same error string.
  if (!ApplyServerAddress(std::string(bytes.begin(), bytes.end()), url, universe, config, error) ||
      !WriteControlFile(path, config, error)) {
    errors.push_back(error);
    return false;
  }
  return true;
}

// Clears the report but adds to whatever errors already holds. On failure the list has at least
// one text, as a general one is added when it would be empty.
bool Publish(const PublishOptions_s& options, PublishReport_s& report, std::vector<std::string>& errors) {
  report = PublishReport_s {};
  Publisher_c publisher(options, report, errors);
  bool bOk = publisher.Run();
  if (!bOk && errors.empty()) errors.push_back("publishing failed");
  return bOk;
}
