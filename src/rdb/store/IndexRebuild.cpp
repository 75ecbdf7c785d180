// VerifyAndRebuild with and without compaction, ApplyKeptLocations and
// UpdateSpaceValuesInDataFiles.
#include "rdb/store/IndexRebuild.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "core/Assert.h"
#include "core/Debug.h"
#include "core/Hash.h"
#include "core/IOBuffer.h"
#include "platform/File.h"
#include "platform/Thread.h"
#include "rdb/store/RDBFormats.h"
#include "rdb/store/RDBHashIndex.h"

namespace {

constexpr const char* kCategory = "LocalRDBSource";
// The rebuild's account of what it found, logged at error level like the original: routine, so
// for the log alone (the status text says a validation runs).
constexpr int kAccountLevel = DBLEVEL_Error | DBFLAG_LogOnly;
constexpr const char* kSpaceCategory = "ResourceManager";
// Input is read, and compaction output written, in blocks of this size.
constexpr size_t kBlockSize = 8 << 20;
// The indexes a compaction writes before it replaces a data file ("le.idx" + suffix).
constexpr const char* kBeforeSuffix = ".before";
constexpr const char* kAfterSuffix = ".after";
// Threads that unpack and hash the copies at most.
constexpr unsigned kMaxHashThreads = 4;

double ToMB(uint64_t nBytes) { return static_cast<double>(nBytes) / 1048576.0; }

// A forward-only window on a data file: Get makes [offset, offset + n) available in memory
// with as few large reads as possible.
class SequentialReader_c {
 public:
  SequentialReader_c(Platform_n::File_c& file, uint64_t nLength) : m_File(file), m_nLength(nLength) {}

  // True when [offset, offset + n) is in memory already: Get then moves nothing.
  bool Holds(uint64_t nOffset, uint64_t nCount) const {
    return nOffset >= m_nStart && nOffset + nCount <= m_nStart + m_nFill;
  }
  // The bytes, or nullptr when the file ends (or a read fails) first; *pAvailable then says how
  // many of them could be read. Pointers from earlier calls stay valid while Holds says so.
  const uint8_t* Get(uint64_t nOffset, uint64_t nCount, uint64_t* pAvailable = nullptr) {
    if (Holds(nOffset, nCount)) return m_Buffer.data() + (nOffset - m_nStart);
    // Keep what is already read from nOffset on; read the rest in one large read.
    uint64_t nKeep = 0;
    if (nOffset >= m_nStart && nOffset < m_nStart + m_nFill) {
      nKeep = m_nStart + m_nFill - nOffset;
      memmove(m_Buffer.data(), m_Buffer.data() + (nOffset - m_nStart), static_cast<size_t>(nKeep));
    }
    m_nStart = nOffset;
    m_nFill = nKeep;
    const uint64_t nWanted = std::max<uint64_t>(nCount, kBlockSize);
    if (m_Buffer.size() < nWanted) m_Buffer.resize(static_cast<size_t>(nWanted));
    const uint64_t nEnd = std::min<uint64_t>(m_nLength, nOffset + nWanted);
    if (nEnd > nOffset + nKeep) {
      m_nFill += m_File.ReadAt(m_Buffer.data() + nKeep, nEnd - nOffset - nKeep, nOffset + nKeep);
    }
    if (pAvailable) *pAvailable = std::min(m_nFill, nCount);
    return nCount <= m_nFill ? m_Buffer.data() : nullptr;
  }

 private:
  Platform_n::File_c& m_File;
  uint64_t m_nLength;
  std::vector<uint8_t> m_Buffer;
  uint64_t m_nStart { 0 };
  uint64_t m_nFill { 0 };
};

// The compaction output "tmp.rdbdata", written through a large buffer.
class CompactionOutput_c {
 public:
  explicit CompactionOutput_c(String path) : m_Path(std::move(path)) {}

  bool IsOpen() const { return m_File.IsOpen(); }
  const String& GetPath() const { return m_Path; }
  // Logical length, buffered bytes included.
  uint64_t GetLength() const { return m_nWritten + m_Buffer.size(); }

  bool Create() {
    // Never through a link planted at the scratch name: the open fails instead.
    if (!m_File.Open(m_Path, Platform_n::FILEOPEN_Read | Platform_n::FILEOPEN_Write | Platform_n::FILEOPEN_Create |
                                 Platform_n::FILEOPEN_Truncate | Platform_n::FILEOPEN_NoFollow)) {
      return false;
    }
    m_nWritten = 0;
    m_Buffer.clear();
    m_Buffer.reserve(kBlockSize);
    m_Buffer.resize(4);
    StoreLE32(m_Buffer.data(), RDBDATA_Tag);
    return true;
  }
  bool Append(const void* pData, size_t nSize) {
    const auto* p = static_cast<const uint8_t*>(pData);
    if (m_Buffer.size() + nSize > kBlockSize && !Flush()) return false;
    if (nSize >= kBlockSize) {
      if (m_File.WriteAt(p, nSize, m_nWritten) != nSize) return false;
      m_nWritten += nSize;
      return true;
    }
    m_Buffer.insert(m_Buffer.end(), p, p + nSize);
    return true;
  }
  bool Flush() {
    if (m_Buffer.empty()) return true;
    if (m_File.WriteAt(m_Buffer.data(), m_Buffer.size(), m_nWritten) != m_Buffer.size()) return false;
    m_nWritten += m_Buffer.size();
    m_Buffer.clear();
    return true;
  }
  // Flushes, extends to at least nLength (never cuts), syncs (the file replaces a data file the
  // saved index will describe) and closes.
  bool Finish(uint64_t nLength) {
    bool bOk = Flush() && (m_nWritten >= nLength || m_File.SetSize(nLength)) && m_File.Sync();
    m_File.Close();
    return bOk;
  }
  void Abandon() {
    m_File.Close();
    m_Buffer.clear();
    (void)Platform_n::RemoveFile(m_Path);
  }

 private:
  String m_Path;
  Platform_n::File_c m_File;
  uint64_t m_nWritten { 0 };
  std::vector<uint8_t> m_Buffer;
};

// A stored copy met by the walk: hashed on every core, then judged in file order.
struct WalkedCopy_s {
  uint32_t m_nHeaderOffset;
  uint32_t m_nType;
  uint32_t m_nInstance;
  uint32_t m_nSize;
  const uint8_t* m_pData;  // in the reader's window
  MD5Hash_t m_Hash;        // of the unpacked data
};

struct StoredResource_s {
  uint8_t m_nFile;
  uint32_t m_nOffset;
};

// The stored locations sorted by (file, offset).
std::vector<StoredResource_s> SortedStoredResources(LocalRDBSource_c& source) {
  std::vector<StoredResource_s> stored;
  source.WithTables([&](const LocalRDBSource_c::Tables_s& tables) {
    stored.reserve(tables.m_Locations.size());
    for (const RDBLocation_s& location : tables.m_Locations) {
      if (location.IsStored() && location.m_nRDBFile < RDBDATA_MaxFiles)
        stored.push_back({ location.m_nRDBFile, location.m_nOffset });
    }
  });
  std::sort(stored.begin(), stored.end(), [](const StoredResource_s& a, const StoredResource_s& b) {
    return a.m_nFile != b.m_nFile ? a.m_nFile < b.m_nFile : a.m_nOffset < b.m_nOffset;
  });
  return stored;
}

bool UpdateSpaceValues(LocalRDBSource_c& source, const ValidationProgress_t& reporter, uint64_t nBytesTotal,
                       uint32_t nFiles, ProgressThrottle_c& throttle) {
  const std::vector<StoredResource_s> stored = SortedStoredResources(source);
  uint64_t nBytesDone = 0;
  size_t nNext = 0;
  for (uint32_t nFile = 0; nFile < nFiles && nFile < RDBDATA_MaxFiles; ++nFile) {
    while (nNext < stored.size() && stored[nNext].m_nFile < nFile) ++nNext;
    const size_t nFirst = nNext;
    while (nNext < stored.size() && stored[nNext].m_nFile == nFile) ++nNext;
    Platform_n::File_c file;
    if (!file.Open(source.GetDataFileName(nFile), Platform_n::FILEOPEN_Read | Platform_n::FILEOPEN_Write)) {
      dbPrint(DBLEVEL_Error, kSpaceCategory, "UpdateSpaceValuesInDataFiles() can't open file %d\n",
              static_cast<int>(nFile));
      continue;
    }
    const uint64_t nCapacity = std::max<uint64_t>(file.GetSize(), RDBDATA_FileCapacity);
    uint64_t nPrev = RDBDATA_FileHeaderSize;
    for (size_t n = nFirst; n <= nNext; ++n) {
      const bool bLast = n == nNext;
      if (!bLast && stored[n].m_nOffset < RDBDATA_FileHeaderSize + RDBDATA_ResourceHeaderSize)
        continue;  // not a real location
      const uint64_t nHeader = bLast ? nCapacity : stored[n].m_nOffset - uint64_t { RDBDATA_ResourceHeaderSize };
      if (reporter && throttle.IsDue() && !reporter(nBytesTotal / 2 + (nBytesDone + nHeader) / 2, nBytesTotal))
        return false;
      if (nHeader < nPrev || (nHeader > nPrev && nHeader - nPrev < RDBDATA_ResourceHeaderSize)) {
        dbPrint(DBLEVEL_Error, kSpaceCategory, "Overlapping resources.");
      } else if (nHeader - nPrev >= RDBDATA_ResourceHeaderSize) {
        const uint64_t nShould = nHeader - nPrev - RDBDATA_ResourceHeaderSize;
        uint8_t aSpace[4] {};
        if (file.ReadAt(aSpace, 4, nPrev + 12) == 4 && nShould <= UINT32_MAX && LoadLE32(aSpace) != nShould) {
          dbPrint(DBLEVEL_Error, kSpaceCategory, "Invalid space marker in file %d/%u. Is %u should be %u",
                  static_cast<int>(nFile), static_cast<uint32_t>(nPrev), LoadLE32(aSpace),
                  static_cast<uint32_t>(nShould));
          StoreLE32(aSpace, static_cast<uint32_t>(nShould));
          if (file.WriteAt(aSpace, 4, nPrev + 12) != 4) {
            dbPrint(DBLEVEL_Error, kSpaceCategory, "Unable to write the space marker in file %d/%u: %s",
                    static_cast<int>(nFile), static_cast<uint32_t>(nPrev),
                    Platform_n::ErrorText(file.LastError()).c_str());
          }
        }
      }
      nPrev = nHeader;
    }
    nBytesDone += nCapacity;
  }
  return true;
}

// One rebuild.
class Rebuild_c {
 public:
  Rebuild_c(LocalRDBSource_c& source, bool bCompact, const ValidationProgress_t& reporter)
      : m_Source(source), m_bCompact(bCompact), m_Reporter(reporter), m_Output(source.GetFolder() + REBUILD_TempName) {}

  bool Run();

 private:
  enum class Walk_e { Done, Stopped, Failed };
  Walk_e WalkFile(uint32_t nFile, const String& name, Platform_n::File_c& file, uint64_t nLength);
  // Hashes the copies met since the last call, on every thread of the crew, then judges them in
  // file order: kept (first good copy of each resource; copied when compacting) or not, with
  // their messages. False when the compaction output fails.
  bool JudgeWalkedCopies(uint32_t nFile, const String& name);
  // Copies a kept copy into the compaction output; sets *pLocation. False ends the rebuild.
  bool CopyToOutput(uint32_t nInputFile, const String& name, uint32_t nHeaderOffset, uint32_t nType, uint32_t nInstance,
                    const uint8_t* pData, uint32_t nSize, RDBLocation_s& location);
  // Closes and renames the output as file number m_nOutput.
  bool FinishOutput(uint64_t nLength);
  // Deletes data files [nFirst, nEnd) that exist.
  void DeleteDataFiles(uint32_t nFirst, uint32_t nEnd) {
    for (uint32_t n = nFirst; n < nEnd; ++n) {
      String name = m_Source.GetDataFileName(n);
      if (Platform_n::PathExists(name)) (void)Platform_n::RemoveFile(name);
    }
  }
  // A rebuild that ends early: the half-walked tables would lose every resource of the files
  // walked so far, so the source goes back to the index last saved (which, after a finished
  // compaction output, describes the data files as they are now).
  void Abort() {
    m_Output.Abandon();
    (void)m_Source.LoadIndex(false);
  }
  // Saves the tables once the kept copies are applied. When FinishOutput has just put the same
  // index in place, the save only compares (no second write and sync).
  void SaveAppliedIndex() {
    if (m_bAfterInstalled) m_Source.ClearFlags(RDBSOURCEFLAG_IndexChanged);
    m_bAfterInstalled = false;
    (void)m_Source.SaveIndices(true);
  }
  void ApplyKept(int nFileFilter) {
    m_Source.RebuildTables(
        [&](LocalRDBSource_c::Tables_s& tables) { ApplyKeptLocations(m_Kept, tables, nFileFilter); });
  }

  LocalRDBSource_c& m_Source;
  bool m_bCompact;
  const ValidationProgress_t& m_Reporter;
  ProgressThrottle_c m_Throttle;
  RDBHashIndex m_HashIndex;
  bool m_bHaveHashIndex { false };
  KeptCopies_t m_Kept;
  uint64_t m_nBytesTotal { 0 };
  uint64_t m_nBytesDone { 0 };
  uint32_t m_nKeptCount { 0 };
  uint64_t m_nKeptBytes { 0 };
  CompactionOutput_c m_Output;
  uint32_t m_nOutput { 0 };
  bool m_bAfterInstalled { false };    // FinishOutput put the index after its rename in place
  std::vector<WalkedCopy_s> m_Walked;  // met, not judged yet
  uint32_t m_nFileKeptCount { 0 };     // of the file being walked
  uint64_t m_nFileKeptBytes { 0 };
  Platform_n::WorkerCrew_c m_Crew { Platform_n::ComputeWorkerCount(kMaxHashThreads), "Validation" };
  std::vector<IOBuffer> m_Unpacked = std::vector<IOBuffer>(m_Crew.GetThreadCount());  // one per thread of the crew
};

bool Rebuild_c::FinishOutput(uint64_t nLength) {
  String target = m_Source.GetDataFileName(m_nOutput);
  // The output is complete and synced before anything refers to it (the slow part, while the
  // index on disk still describes the old files as they are).
  if (!m_Output.Finish(nLength)) {
    dbPrint(DBLEVEL_Detail2, kCategory, "RebuildIndex: Failed to rename tmp.rdbdata to %s", target.c_str());
    return false;
  }
  // The index on disk still places resources in the data file about to be replaced: a crash
  // between the rename and the next save would have them read from the output's bytes. So the
  // index as the tables stand (the files walked so far hold nothing) replaces it first, and the
  // index as it stands after the rename follows right after it. Both are written and synced
  // beforehand, so only renames lie between the three states: a crash costs downloads only in
  // that moment, and never has a resource read from the wrong place.
  bool bBefore = false;
  bool bAfter = false;
  m_Source.WithTables([&](const LocalRDBSource_c::Tables_s& tables) {
    bBefore = m_Source.PrepareIndex(tables, kBeforeSuffix);
    LocalRDBSource_c::Tables_s after = tables;
    ApplyKeptLocations(m_Kept, after, static_cast<int>(m_nOutput));
    bAfter = m_Source.PrepareIndex(after, kAfterSuffix);
  });
  // The replaced data file stays open until the index after the rename is in place: a rename
  // that drops the last reference to a file frees its blocks before returning (tens of
  // milliseconds for a full file), time in which the index without the walked files would stand.
  Platform_n::File_c replaced;
  (void)replaced.Open(target, Platform_n::FILEOPEN_Read);
  if (!bBefore || !m_Source.InstallPreparedIndex(kBeforeSuffix, false)) (void)m_Source.SaveIndices(true);
  if (!Platform_n::RenameReplace(m_Output.GetPath(), target)) {
    dbPrint(DBLEVEL_Detail2, kCategory, "RebuildIndex: Failed to rename tmp.rdbdata to %s", target.c_str());
    return false;
  }
  m_bAfterInstalled = bAfter && m_Source.InstallPreparedIndex(kAfterSuffix, true);
  replaced.Close();
  return true;
}

bool Rebuild_c::CopyToOutput(uint32_t nInputFile, const String& name, uint32_t nHeaderOffset, uint32_t nType,
                             uint32_t nInstance, const uint8_t* pData, uint32_t nSize, RDBLocation_s& location) {
  // A full output is finished only once every input file it may replace has been read: while
  // input file n is read, output file n stays open.
  if (m_Output.IsOpen() && m_Output.GetLength() + nSize + 20 >= RDBDATA_FileCapacity && m_nOutput < nInputFile) {
    // Input files m_nOutput .. n-1 are read; their good copies are in the output. The output
    // replaces the first of them, then the others go (nothing goes when the rename fails).
    for (uint32_t n = m_nOutput; n < nInputFile; ++n) (void)m_Source.InvalidateFile(n);
    if (!FinishOutput(0)) return false;
    DeleteDataFiles(m_nOutput + 1, nInputFile);
    ApplyKept(static_cast<int>(m_nOutput));
    SaveAppliedIndex();
    m_nOutput += 1;
  }
  if (!m_Output.IsOpen() && !m_Output.Create()) {
    dbPrint(DBLEVEL_Detail2, kCategory, "RebuildIndex: Failed to create tmp.rdbdata");
    return false;
  }
  const uint64_t nDataOffset = m_Output.GetLength() + RDBDATA_ResourceHeaderSize;
  uint8_t aHeader[RDBDATA_ResourceHeaderSize];
  StoreLE32(aHeader, nType);
  StoreLE32(aHeader + 4, nInstance);
  StoreLE32(aHeader + 8, nSize);
  StoreLE32(aHeader + 12, static_cast<uint32_t>(RoundUp4(nSize)));
  static const uint8_t kZeros[4] = {};
  if (nDataOffset > UINT32_MAX || !m_Output.Append(aHeader, sizeof(aHeader)) || !m_Output.Append(pData, nSize) ||
      !m_Output.Append(kZeros, static_cast<size_t>(RoundUp4(nSize) - nSize))) {
    dbPrint(DBLEVEL_Error, kCategory, "RebuildIndex: %s@%u (%u:%u) failed to write resource to tmp.rdbdata",
            name.c_str(), nHeaderOffset, nType, nInstance);
    return false;
  }
  location.m_nRDBFile = static_cast<uint8_t>(m_nOutput);
  location.m_nOffset = static_cast<uint32_t>(nDataOffset);
  return true;
}

bool Rebuild_c::JudgeWalkedCopies(uint32_t nFile, const String& name) {
  std::atomic<size_t> nNext { 0 };
  m_Crew.Run([&](unsigned nThread) {
    IOBuffer& unpacked = m_Unpacked[nThread];
    for (size_t n = nNext.fetch_add(1); n < m_Walked.size(); n = nNext.fetch_add(1)) {
      WalkedCopy_s& copy = m_Walked[n];
      if (HasCompressionTag(copy.m_pData, copy.m_nSize) && unpacked.DecompressFrom(copy.m_pData, copy.m_nSize)) {
        copy.m_Hash = ComputeMD5(unpacked.GetData(), static_cast<size_t>(unpacked.GetSize()));
      } else {
        copy.m_Hash = ComputeMD5(copy.m_pData, copy.m_nSize);
      }
    }
  });
  const char* pzName = name.c_str();
  for (const WalkedCopy_s& copy : m_Walked) {
    const RDBIndex_s key { copy.m_nType, copy.m_nInstance };
    if (m_Kept.count(key) != 0) continue;  // an earlier copy in the same window was kept
    if (m_bHaveHashIndex) {
      const HashEntry* pEntry = FindHashEntry(m_HashIndex, copy.m_nType, copy.m_nInstance);
      if (pEntry == nullptr) {
        dbPrint(DBLEVEL_Detail2, kCategory, "RebuildIndex: %s@%u (%u:%u) resource not in HashIndex", pzName,
                copy.m_nHeaderOffset, copy.m_nType, copy.m_nInstance);
        continue;
      }
      if (pEntry->m_Hash != copy.m_Hash) {
        dbPrint(DBLEVEL_Detail2, kCategory, "RebuildIndex: %s@%u (%u:%u) resource does not match hash (%s != %s)",
                pzName, copy.m_nHeaderOffset, copy.m_nType, copy.m_nInstance, HashToHex(copy.m_Hash).c_str(),
                HashToHex(pEntry->m_Hash).c_str());
        continue;
      }
    }
    RDBLocation_s location;
    location.m_nRDBFile = static_cast<uint8_t>(nFile);
    location.m_nFlags = 0;
    location.m_nLanguage = 0;
    location.m_nOffset = copy.m_nHeaderOffset + RDBDATA_ResourceHeaderSize;
    location.m_nSize = copy.m_nSize;
    location.m_StoredHash = copy.m_Hash;
    location.m_ExpectedHash = copy.m_Hash;
    if (m_bCompact && !CopyToOutput(nFile, name, copy.m_nHeaderOffset, copy.m_nType, copy.m_nInstance, copy.m_pData,
                                    copy.m_nSize, location)) {
      m_Walked.clear();
      return false;
    }
    m_Kept.emplace(key, location);
    m_nFileKeptCount += 1;
    m_nFileKeptBytes += copy.m_nSize;
  }
  m_Walked.clear();
  return true;
}

Rebuild_c::Walk_e Rebuild_c::WalkFile(uint32_t nFile, const String& name, Platform_n::File_c& file, uint64_t nLength) {
  // The walk meets the copies of one window of the file; they are hashed and judged together
  // before the window moves (and before a message of the walk itself), so messages, kept copies
  // and compaction come in file order.
  const char* pzName = name.c_str();
  SequentialReader_c reader(file, nLength);
  m_nFileKeptCount = 0;
  m_nFileKeptBytes = 0;
  uint64_t nOffset = RDBDATA_FileHeaderSize;
  while (nOffset < nLength) {
    if (m_Reporter && m_Throttle.IsDue() && !m_Reporter((m_nBytesDone + nOffset) / 2, m_nBytesTotal)) {
      m_Walked.clear();
      return Walk_e::Stopped;
    }
    const uint32_t nHeaderOffset = static_cast<uint32_t>(nOffset);
    if (!reader.Holds(nOffset, RDBDATA_ResourceHeaderSize) && !JudgeWalkedCopies(nFile, name)) return Walk_e::Failed;
    const uint8_t* pHeader = nOffset <= UINT32_MAX ? reader.Get(nOffset, RDBDATA_ResourceHeaderSize) : nullptr;
    if (pHeader == nullptr) {
      dbPrint(DBLEVEL_Error, kCategory, "RebuildIndex: %s@%llu: failed reading resource header (end of file)", pzName,
              static_cast<unsigned long long>(nOffset));
      break;
    }
    const uint32_t nType = LoadLE32(pHeader);
    const uint32_t nInstance = LoadLE32(pHeader + 4);
    const uint32_t nSize = LoadLE32(pHeader + 8);
    const uint32_t nSpace = LoadLE32(pHeader + 12);
    if (nSize >= REBUILD_MaxResourceSize || nSpace < nSize || (nType == 0 && nInstance == 0)) {
      if (!JudgeWalkedCopies(nFile, name)) return Walk_e::Failed;
      dbPrint(DBLEVEL_Error, kCategory, "RebuildIndex: %s@%u: failed reading resource header (size=%d, space=%d)",
              pzName, nHeaderOffset, static_cast<int>(nSize), static_cast<int>(nSpace));
      break;
    }
    if (nSize != 0 && m_Kept.count(RDBIndex_s { nType, nInstance }) == 0) {
      const uint64_t nDataOffset = nOffset + RDBDATA_ResourceHeaderSize;
      if (!reader.Holds(nDataOffset, nSize) && !JudgeWalkedCopies(nFile, name)) return Walk_e::Failed;
      uint64_t nAvailable = 0;
      const uint8_t* pData = reader.Get(nDataOffset, nSize, &nAvailable);
      if (pData == nullptr) {
        dbPrint(DBLEVEL_Error, kCategory, "RebuildIndex: %s@%u (%u:%u): failed reading resource (%d != %d)", pzName,
                nHeaderOffset, nType, nInstance, static_cast<int>(nAvailable), static_cast<int>(nSize));
        break;
      }
      m_Walked.push_back({ nHeaderOffset, nType, nInstance, nSize, pData, MD5Hash_t {} });
    }
    nOffset += RDBDATA_ResourceHeaderSize + uint64_t { nSpace };
  }
  if (!JudgeWalkedCopies(nFile, name)) return Walk_e::Failed;
  dbPrint(kAccountLevel, kCategory, "RebuildIndex: %s recovered %d resources (%.2f MB)", pzName,
          static_cast<int>(m_nFileKeptCount), ToMB(m_nFileKeptBytes));
  m_nKeptCount += m_nFileKeptCount;
  m_nKeptBytes += m_nFileKeptBytes;
  return Walk_e::Done;
}

bool Rebuild_c::Run() {
  dbPrint(kAccountLevel, kCategory, "RebuildIndex: starting rebuild");
  m_bHaveHashIndex = ReadHashIndexFile(m_HashIndex, m_Source.GetFolder() + REBUILD_HashIndexName);
  if (!m_bHaveHashIndex && m_bCompact) {
    dbPrint(DBLEVEL_Error, kCategory, "RebuildIndex: can't compact without a HashIndex file");
    m_bCompact = false;
  }
  for (uint32_t n = 0; n < RDBDATA_MaxFiles; ++n) {
    uint64_t nLength = 0;
    if (Platform_n::GetFileSize(m_Source.GetDataFileName(n), nLength)) m_nBytesTotal += nLength;
  }

  for (uint32_t n = 0; n < RDBDATA_MaxFiles; ++n) {
    (void)m_Source.InvalidateFile(n);
    const String name = m_Source.GetDataFileName(n);
    Platform_n::File_c file;
    if (!file.Open(name, Platform_n::FILEOPEN_Read)) continue;
    const uint64_t nLength = file.GetSize();
    uint8_t aTag[4] {};
    const uint32_t nTag = file.ReadAt(aTag, 4, 0) == 4 ? LoadLE32(aTag) : 0;
    if (nTag != RDBDATA_Tag) {
      dbPrint(DBLEVEL_Error, kCategory, "RebuildIndex: rdb file %s contains invalid magic %08x", name.c_str(), nTag);
      file.Close();
      (void)Platform_n::RemoveFile(name);
      m_nBytesDone += nLength;
      continue;
    }
    dbPrint(DBLEVEL_Important, kCategory, "RebuildIndex: scanning rdb file %s", name.c_str());
    if (WalkFile(n, name, file, nLength) != Walk_e::Done) {
      Abort();
      return false;
    }
    m_nBytesDone += nLength;
  }

  uint32_t nFilesInUse = 0;
  if (m_bCompact) {
    // The last output (an empty one when nothing was kept) takes number m_nOutput; every data
    // file after it goes.
    if (!m_Output.IsOpen() && !m_Output.Create()) {
      dbPrint(DBLEVEL_Detail2, kCategory, "RebuildIndex: Failed to create tmp.rdbdata");
      return false;
    }
    nFilesInUse = m_nOutput + 1;
    if (!FinishOutput(RDBDATA_FileCapacity)) {
      Abort();
      return false;
    }
    DeleteDataFiles(m_nOutput + 1, RDBDATA_MaxFiles);
  }

  dbPrint(kAccountLevel, kCategory, "RebuildIndex: recovered %d resources (%.2f MB)", static_cast<int>(m_nKeptCount),
          ToMB(m_nKeptBytes));
  ApplyKept(-1);
  SaveAppliedIndex();

  if (!m_bCompact) {
    nFilesInUse = m_Source.GetFilesInUse();
    for (const auto& [key, location] : m_Kept) nFilesInUse = std::max<uint32_t>(nFilesInUse, location.m_nRDBFile + 1u);
  }
  (void)UpdateSpaceValues(m_Source, m_Reporter, m_nBytesTotal, nFilesInUse, m_Throttle);
  return true;
}

}  // namespace

void ApplyKeptLocations(const KeptCopies_t& kept, LocalRDBSource_c::Tables_s& tables, int nFileFilter) {
  if (tables.m_Index.size() != tables.m_Locations.size()) {
    AssertFailed("cIndices.Size() == cLocations.Size()", __FILE__, __LINE__, ASSERTFLAG_ReturnToBreak);
    return;
  }
  std::vector<std::pair<RDBIndex_s, RDBLocation_s>> added;
  auto it = tables.m_Index.begin();
  for (const auto& [key, location] : kept) {
    if (nFileFilter >= 0 && location.m_nRDBFile != nFileFilter) continue;
    it = std::lower_bound(it, tables.m_Index.end(), key);  // the kept map is sorted too
    if (it != tables.m_Index.end() && *it == key) {
      tables.m_Locations[static_cast<size_t>(it - tables.m_Index.begin())] = location;
    } else {
      added.emplace_back(key, location);
    }
  }
  if (added.empty()) return;
  // One merge instead of an insert per resource.
  LocalRDBSource_c::Tables_s merged;
  merged.m_Index.reserve(tables.m_Index.size() + added.size());
  merged.m_Locations.reserve(tables.m_Index.size() + added.size());
  size_t nOld = 0, nNew = 0;
  while (nOld < tables.m_Index.size() || nNew < added.size()) {
    if (nNew == added.size() || (nOld < tables.m_Index.size() && tables.m_Index[nOld] < added[nNew].first)) {
      merged.m_Index.push_back(tables.m_Index[nOld]);
      merged.m_Locations.push_back(tables.m_Locations[nOld]);
      ++nOld;
    } else {
      merged.m_Index.push_back(added[nNew].first);
      merged.m_Locations.push_back(added[nNew].second);
      ++nNew;
    }
  }
  tables = std::move(merged);
  if (tables.m_Index.size() != tables.m_Locations.size()) {
    AssertFailed("cIndices.Size() == cLocations.Size()", __FILE__, __LINE__, ASSERTFLAG_ReturnToBreak);
  }
}

bool UpdateSpaceValuesInDataFiles(LocalRDBSource_c& source, const ValidationProgress_t& reporter,
                                  uint64_t nBytesTotal) {
  ProgressThrottle_c throttle;
  return UpdateSpaceValues(source, reporter, nBytesTotal, source.GetFilesInUse(), throttle);
}

bool VerifyAndRebuild(LocalRDBSource_c& source, bool bCompact, const ValidationProgress_t& reporter) {
  Rebuild_c rebuild(source, bCompact, reporter);
  return rebuild.Run();
}
