// LocalRDBSource_c: construction, Open, the "le.idx" reader and writer, invalidation, linking
// of sub-folder sources, bundles and table access. Space management and inserts are in
// LocalRDBSpace.cpp, the fetch operations and the request queue in LocalRDBFetch.cpp.
#include "rdb/store/LocalRDBSource.h"

#include <algorithm>
#include <numeric>

#include "core/Assert.h"
#include "core/Debug.h"
#include "core/FileSystem.h"
#include "core/IOBuffer.h"
#include "core/IOFile.h"
#include "platform/Clock.h"
#include "platform/SafeReplace.h"
#include "rdb/store/BufferedReader.h"

namespace {

// Passed as the category of the dbPrint calls here, so messages from index loading, saving and
// checking appear together.
constexpr const char* kCategory = "ResourceManager";
constexpr const char* kIndexName = "le.idx";
// Appended to the full index name, which gives "le.idx.previous" beside "le.idx". LoadIndex writes
// this copy after a good load and reads it when "le.idx" itself fails to load.
constexpr const char* kPreviousSuffix = ".previous";
// Limits unforced saves only. SaveIndices(true) ignores it, and so does an unforced save once
// enough bytes have been stored.
constexpr int64_t kSaveIntervalSeconds = 60;
// An index save is also due once the resources stored since the last one reach this many times
// the size of the index (52 bytes per resource), and at least kSaveMinimumBytes: a killed or
// crashed run then loses little of a fast download, and the saves cost a small fraction of the
// writes.
constexpr uint64_t kSaveBytesFactor = 16;
constexpr uint64_t kSaveMinimumBytes = 4u << 20;
// Records decoded per block when reading or writing the tables.
constexpr uint32_t kRecordsPerBlock = 65536;

// One value for the whole process, shared by the LocalRDBSource_c objects: a save by one source
// also restarts the interval for the others. It is atomic because each source holds its own
// m_IndexLock, which gives no protection between sources. The initial 0 lets the first unforced
// save with changes pass the interval test.
std::atomic<int64_t> s_nLastIndexSaveTime { 0 };

double ToMB(uint64_t nBytes) { return static_cast<double>(nBytes) / 1048576.0; }

// True when the file at path holds exactly nSize bytes and they equal pData (nullptr: the bytes
// of the file at other). Read through the page cache in blocks; any error answers false.
bool FileHoldsBytes(const String& path, const uint8_t* pData, uint64_t nSize, const String* pOther = nullptr) {
  // Either pData or pOther has to be given when nSize is not 0; with neither there is nothing to
  // compare against. The size tests come first, so files of different length are told apart
  // without reading their contents.
  Platform_n::File_c file;
  Platform_n::File_c other;
  if (!file.Open(path, Platform_n::FILEOPEN_Read) || file.GetSize() != nSize) return false;
  if (pOther != nullptr && (!other.Open(*pOther, Platform_n::FILEOPEN_Read) || other.GetSize() != nSize)) return false;
  constexpr uint64_t kBlock = 1 << 20;
  std::vector<uint8_t> block(kBlock), otherBlock(pOther != nullptr ? kBlock : 0);
  for (uint64_t nOffset = 0; nOffset < nSize; nOffset += kBlock) {
    // The last block may be short: for 2.5 MB the counts are 1 MB, 1 MB and 0.5 MB.
    const uint64_t nCount = std::min(kBlock, nSize - nOffset);
    if (file.ReadAt(block.data(), nCount, nOffset) != nCount) return false;
    // For the two-file case this points at otherBlock before it is filled; the read on the next
    // line supplies the bytes ahead of the memcmp.
    const uint8_t* pExpected = pData != nullptr ? pData + nOffset : otherBlock.data();
    if (pOther != nullptr && other.ReadAt(otherBlock.data(), nCount, nOffset) != nCount) return false;
    if (memcmp(block.data(), pExpected, static_cast<size_t>(nCount)) != 0) return false;
  }
  return true;
}

// A write-only stream that compares what is written with the bytes of a file, block by block:
// an index image is checked against "le.idx" without being held in memory whole (52 bytes per
// resource). Holds() is true when every byte written matched and the file has no more.
class FileComparer_c final : public IOBase {
 public:
  explicit FileComparer_c(const String& path) {
    // A file that does not open counts as different from the start, so Holds() answers false and
    // the caller goes on to write a real index.
    m_bSame = m_File.Open(path, Platform_n::FILEOPEN_Read);
    m_nFileSize = m_bSame ? m_File.GetSize() : 0;
    m_nState = IOSTATE_Writable;
  }
  // The position test catches a file that merely begins with the written bytes: an image of 1000
  // bytes against a file of 1200 matches throughout, yet 1000 != 1200 gives false.
  [[nodiscard]] bool Holds() const { return m_bSame && m_nPosition == m_nFileSize; }

  uint64_t Read(void*, uint64_t) override { return 0; }
  uint64_t Write(const void* pBuffer, uint64_t n) override {
    const auto* pBytes = static_cast<const uint8_t*>(pBuffer);
    for (uint64_t nDone = 0; m_bSame && nDone < n;) {
      // A write larger than the 1 MB block is compared in pieces; smaller ones are compared at
      // their own size.
      const uint64_t nCount = std::min<uint64_t>(n - nDone, m_Block.size());
      // The length test comes first, so an image longer than the file fails here without a read
      // beyond its end.
      if (m_nPosition + nCount > m_nFileSize || m_File.ReadAt(m_Block.data(), nCount, m_nPosition) != nCount ||
          memcmp(m_Block.data(), pBytes + nDone, static_cast<size_t>(nCount)) != 0) {
        m_bSame = false;
      }
      nDone += nCount;
      m_nPosition += nCount;
    }
    // Reports full success even after a mismatch, so the writer sees no error and runs to its end.
    // Once m_bSame is false the loop body is skipped and further writes cost nothing here.
    return n;
  }
  uint64_t GetSize() override { return m_nPosition; }
  bool SetSize(uint64_t) override { return false; }
  uint64_t GetPosition() override { return m_nPosition; }
  bool Seek(int64_t, int) override { return false; }

 private:
  Platform_n::File_c m_File;
  std::vector<uint8_t> m_Block = std::vector<uint8_t>(1 << 20);
  uint64_t m_nFileSize { 0 };
  uint64_t m_nPosition { 0 };
  bool m_bSame { false };
};

// Layout of the 44 bytes: file at 0, flags at 1, language at 2, offset at 4, size at 8, stored
// hash at 12, expected hash at 28. Numbers are little endian on every machine. EncodeLocation has
// to mirror this exactly, since LoadIndex reads back what it writes.
void DecodeLocation(const uint8_t* p, RDBLocation_s& location) {
  location.m_nRDBFile = p[0];
  location.m_nFlags = p[1];
  location.m_nLanguage = LoadLE16(p + 2);
  location.m_nOffset = LoadLE32(p + 4);
  location.m_nSize = LoadLE32(p + 8);
  memcpy(location.m_StoredHash.m_aBytes.data(), p + 12, 16);
  memcpy(location.m_ExpectedHash.m_aBytes.data(), p + 28, 16);
}

void EncodeLocation(const RDBLocation_s& location, uint8_t* p) {
  p[0] = location.m_nRDBFile;
  p[1] = location.m_nFlags;
  StoreLE16(p + 2, location.m_nLanguage);
  StoreLE32(p + 4, location.m_nOffset);
  StoreLE32(p + 8, location.m_nSize);
  memcpy(p + 12, location.m_StoredHash.m_aBytes.data(), 16);
  memcpy(p + 28, location.m_ExpectedHash.m_aBytes.data(), 16);
}

// Version 3 record: u8 file, u8 flags, 2 bytes ignored, offset, size, expected MD5.
void DecodeOldLocation(const uint8_t* p, RDBLocation_s& location) {
  location.m_nRDBFile = p[0];
  location.m_nFlags = p[1];
  location.m_nLanguage = 0;
  location.m_nOffset = LoadLE32(p + 4);
  location.m_nSize = LoadLE32(p + 8);
  memcpy(location.m_ExpectedHash.m_aBytes.data(), p + 12, 16);
  // The old record carries a single hash. A copy not flagged as out of date is taken to hold the
  // expected content, so both hashes become equal; for an outdated one the stored content is
  // unknown and its hash stays empty.
  location.m_StoredHash = (location.m_nFlags & RDBLOCATIONFLAG_OutOfDate) ? MD5Hash_t {} : location.m_ExpectedHash;
}

// The order must be strict: two equal neighbouring keys also answer false. ReplaceTables therefore
// refuses duplicates, while ReadIndexFile reacts by sorting.
bool IsSorted(const std::vector<RDBIndex_s>& index) {
  for (size_t n = 1; n < index.size(); ++n) {
    if (!(index[n - 1] < index[n])) return false;
  }
  return true;
}

// Sorts both tables by the index table's keys (stable), keeping the rows together.
void SortTables(LocalRDBSource_c::Tables_s& tables) {
  // Positions are sorted instead of rows, so that the one resulting order can be applied to the
  // index and the location table alike. Duplicate keys are kept, side by side in their former
  // order, and a binary search then finds the first of them.
  std::vector<uint32_t> order(tables.m_Index.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](uint32_t a, uint32_t b) { return tables.m_Index[a] < tables.m_Index[b]; });
  LocalRDBSource_c::Tables_s sorted;
  sorted.m_Index.reserve(order.size());
  sorted.m_Locations.reserve(order.size());
  for (uint32_t n : order) {
    sorted.m_Index.push_back(tables.m_Index[n]);
    sorted.m_Locations.push_back(tables.m_Locations[n]);
  }
  tables = std::move(sorted);
}

}  // namespace

LocalRDBSource_c::LocalRDBSource_c(uint32_t nFlags, const String& folder) : RDBSource_c("Local RDB Source") {
  // The source is always readable and writeable, whatever the caller passes; nFlags can only add
  // to that.
  m_nFlags.store(nFlags | RDBSOURCEFLAG_Readable | RDBSOURCEFLAG_Writeable);
  String name = folder.empty() ? String("RDB/") : folder;
  NormalisePath(name);
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  // Installation data names folders with varying letter case; reuse an existing variant.
  String resolved;
  // If no variant exists the name stays as given.
  if (Platform_n::ResolveCaseInsensitive(name, resolved, true)) name = resolved;
  // m_Folder ends in a slash from here on; the other methods append file names to it directly.
  m_Folder = name + "/";
  for (uint32_t n = 0; n < RDBDATA_MaxFiles; ++n) m_Slots[n].m_Name = GetDataFileName(n);
  // The scratch file of an interrupted index rebuild is never reused.
  String scratch = m_Folder + "tmp.rdbdata";
  if (Platform_n::PathExists(scratch)) (void)Platform_n::RemoveFile(scratch);
  // Started last, after the folder, the slot names and the scratch file are settled, so the thread
  // does not meet a half-built object.
  StartThread();
}

LocalRDBSource_c::~LocalRDBSource_c() {
  // The order matters: the thread is stopped before the index is saved and the slots are closed,
  // so it cannot change the tables during the save or use a slot that is going away. The forced
  // save ignores the interval, as there will be no later chance.
  SetFlags(RDBSOURCEFLAG_StopRequested);
  Stop();
  if (AnyFlagsSet(RDBSOURCEFLAG_Writeable)) (void)SaveIndices(true);
  CloseAllSlots();
}

String LocalRDBSource_c::GetDataFileName(uint32_t nFile) const {
  // File 3 in "RDB/" is "RDB/03.rdbdata" and file 120 is "RDB/120.rdbdata": two digits are a
  // minimum, not a limit.
  return StringPrintf("%s%02u.rdbdata", m_Folder.c_str(), nFile);
}

int64_t LocalRDBSource_c::GetLastIndexSaveTime() { return s_nLastIndexSaveTime.load(); }
void LocalRDBSource_c::SetLastIndexSaveTime(int64_t nSeconds) { s_nLastIndexSaveTime.store(nSeconds); }

// ---- Open -------------------------------------------------------------------------------------

bool LocalRDBSource_c::Open(bool bOpenFiles, bool bFixHeaders) {
  // Held for the whole check. The lock is recursive because LoadIndex and InvalidateFile, called
  // below, take it again.
  std::lock_guard<std::recursive_mutex> guard(m_IndexLock);
  if (!LoadIndex(false)) return false;

  // Check each data file the index uses: it opens, carries the tag, and holds its resources.
  std::vector<uint64_t> lengths(RDBDATA_MaxFiles, 0);
  // Stays false for a file that failed to open or had the wrong tag. InvalidateFile has already
  // dealt with the rows of such a file, so the length check below passes over it.
  std::vector<bool> usable(RDBDATA_MaxFiles, false);
  for (uint32_t n = 0; n < m_nFilesInUse; ++n) {
    String name = GetDataFileName(n);
    Platform_n::File_c file;
    if (!file.Open(name, Platform_n::FILEOPEN_Read)) {
      // A file that is missing but has no rows in the index passes without a message.
      if (InvalidateFile(n) > 0)
        dbPrint(DBLEVEL_Error, kCategory, "Unable to open %s, invalidated all resources in it", name.c_str());
      continue;
    }
    uint8_t aTag[4] {};
    // A file too short to hold a tag reads as tag 0 and is then judged like one with a wrong tag.
    uint32_t nTag = file.ReadAt(aTag, 4, 0) == 4 ? LoadLE32(aTag) : 0;
    if (nTag != RDBDATA_Tag) {
      (void)InvalidateFile(n);
      // Both the handle opened here and the one kept for writing are given up before the removal,
      // since some platforms refuse to delete a file that is still open.
      file.Close();
      m_WriteFiles[n].reset();
      (void)Platform_n::RemoveFile(name);
      dbPrint(DBLEVEL_Error, kCategory, "%s has unknown magic (%08x), deleted and invalidated all resources in it",
              name.c_str(), nTag);
      continue;
    }
    lengths[n] = file.GetSize();
    usable[n] = true;
  }
  // Drop locations whose data lies outside their file. These drops do not mark the index as
  // changed: the next load finds the same.
  struct Drops_s {
    uint32_t m_nKept { 0 };
    uint32_t m_nDropped { 0 };
    uint64_t m_nHighestEnd { 0 };
  };
  std::vector<Drops_s> drops(RDBDATA_MaxFiles);
  for (RDBLocation_s& location : m_Tables.m_Locations) {
    // Indexing by m_nRDBFile is within bounds because ReadIndexFile has already cleared stored
    // rows that name a file beyond RDBDATA_MaxFiles. The IsStored test must stay first, as rows
    // without a file carry RDBDATA_NoFile.
    if (!location.IsStored() || !usable[location.m_nRDBFile]) continue;
    uint64_t nLength = lengths[location.m_nRDBFile];
    // Added in 64 bits: offset 4294967000 with size 1000 ends at 4294968000, where 32 bits would
    // wrap to 704 and look as if it lay well inside the file.
    uint64_t nEnd = uint64_t { location.m_nOffset } + location.m_nSize;
    Drops_s& drop = drops[location.m_nRDBFile];
    // The offset points at the data itself, which has the file header and its own resource header
    // before it, so a smaller offset cannot be right. As for the end, offset 1000 with size 500 in
    // a file of 1200 bytes ends at 1500 and the row is dropped.
    if (location.m_nOffset >= RDBDATA_FileHeaderSize + RDBDATA_ResourceHeaderSize &&
        (nEnd <= nLength || nLength >= (uint64_t { 1 } << 32))) {
      ++drop.m_nKept;
      continue;
    }
    ++drop.m_nDropped;
    drop.m_nHighestEnd = std::max(drop.m_nHighestEnd, nEnd);
    // Only the stored copy is forgotten. The key, size and expected hash stay, so the resource is
    // still known and can be obtained again.
    location.m_nRDBFile = RDBDATA_NoFile;
    location.m_nOffset = 0;
    location.m_StoredHash = MD5Hash_t {};
  }
  for (uint32_t n = 0; n < RDBDATA_MaxFiles; ++n) {
    const Drops_s& drop = drops[n];
    if (drop.m_nDropped == 0) continue;
    dbPrint(DBLEVEL_Error, kCategory,
            "%s had been truncated to %u files and %.2f MB (should have been %d files and %.2f MB)",
            GetDataFileName(n).c_str(), drop.m_nKept, ToMB(lengths[n]),
            static_cast<int>(drop.m_nKept + drop.m_nDropped), ToMB(drop.m_nHighestEnd));
  }

  // Runs over every slot, not just the files in use. Without bOpenFiles, or where a file does not
  // open, the slot receives a null pointer, which also releases a handle left from an earlier
  // Open.
  for (uint32_t n = 0; n < RDBDATA_MaxFiles; ++n) {
    std::shared_ptr<Platform_n::File_c> pFile;
    if (bOpenFiles) {
      pFile = std::make_shared<Platform_n::File_c>();
      if (!pFile->Open(GetDataFileName(n), Platform_n::FILEOPEN_Read | Platform_n::FILEOPEN_RandomAccess))
        pFile.reset();
    }
    SetSlotFile(n, std::move(pFile));
  }
  // Must follow the checks above, because the rows they dropped no longer occupy space in their
  // files.
  UpdateUnusedSpace(bFixHeaders);
  dbPrint(DBLEVEL_Detail2, kCategory, "Found local RDB. This session will only use local data.\n");
  return true;
}

// ---- le.idx -----------------------------------------------------------------------------------

bool LocalRDBSource_c::LoadIndex(bool bPrevious) {
  std::lock_guard<std::recursive_mutex> guard(m_IndexLock);
  // Cleared first, so the flag describes this attempt alone; it is set again at the end if neither
  // index loads.
  ClearFlags(RDBSOURCEFLAG_DataWithoutIndex);
  ClearTablesLocked();
  String path = m_Folder + kIndexName + (bPrevious ? kPreviousSuffix : "");
  bool bLoaded = false;
  {
    // The inner scope closes the index file before it is compared and copied below.
    IOFile file;
    const bool bExists = Platform_n::IsRegularFile(path);
    if (!bExists || !file.Open(IOFILEFLAG_Read | IOFILEFLAG_ExplicitPath, path)) {
      // A new installation has none yet (routine, for the log alone); one that cannot be read is
      // an error.
      dbPrint(bExists ? DBLEVEL_Error : DBLEVEL_Error | DBFLAG_LogOnly, kCategory, "failed to open index file %s",
              path.c_str());
    } else {
      BufferedReader_c reader(file, 1 << 20);
      bLoaded = ReadIndexFile(reader, path);
      if (!bLoaded) {
        dbPrint(DBLEVEL_Error, kCategory, "failed to load index file %s", path.c_str());
        // ReadIndexFile can fail with the tables partly filled. They are emptied here, so that a
        // failed load never leaves half an index behind.
        ClearTablesLocked();
      }
    }
  }
  if (bLoaded) {
    if (!bPrevious && AnyFlagsSet(RDBSOURCEFLAG_Writeable)) {
      // Keep a copy of the last index that loaded; written beside and renamed, so a crash
      // never leaves a half-copied fall-back. A copy that is already the same stays. It is only
      // a fall-back for a damaged "le.idx" (which itself is saved durably), so it is not synced:
      // syncing 50 MB on every start would cost more than the index load itself.
      String previous = path + kPreviousSuffix;
      uint64_t nSize = 0;
      const bool bSame = Platform_n::GetFileSize(path, nSize) && FileHoldsBytes(previous, nullptr, nSize, &path);
      if (!bSame && !Platform_n::CopyOverFile(path, previous)) {
        dbPrint(DBLEVEL_Warning, kCategory, "Unable to copy %s to %s", path.c_str(), previous.c_str());
      }
    }
    // Excluded is the outcome of linking two open sources and means nothing in a freshly loaded
    // index. LinkToMainSource has to run again after a load to set it.
    for (RDBLocation_s& location : m_Tables.m_Locations) location.m_nFlags &= ~RDBLOCATIONFLAG_Excluded;
    // Reset first because UpdateFilesInUseLocked only raises the count; a previous, larger index
    // would otherwise keep it too high.
    m_nFilesInUse = 0;
    UpdateFilesInUseLocked();
    return true;
  }
  // Ends the recursion: the call for "le.idx" tries the previous copy once, and the call for that
  // copy tries nothing further.
  if (bPrevious) return false;
  if (LoadIndex(true)) return true;
  // Both indices failed. Data files lying in the folder without a usable index are reported
  // through the flag, which lets a caller tell this case from an empty installation.
  std::vector<Platform_n::FolderEntry_s> entries;
  if (Platform_n::ListFolder(m_Folder, "*.rdbdata", entries) && !entries.empty())
    SetFlags(RDBSOURCEFLAG_DataWithoutIndex);
  return false;
}

// Reads, in order: tag, version, root hash, record count, all keys, all locations, the bundles (in
// the version written today) and a trailer. Counts and lengths are checked against limits or the
// file size before memory is sized from them. On failure the members may be partly overwritten,
// and LoadIndex clears the tables.
bool LocalRDBSource_c::ReadIndexFile(IOBase& file, const String& path) {
  const uint64_t nFileSize = file.GetSize();
  uint32_t nTag = file.ReadU32();
  if (file.HasError() || nTag != LEIDX_Tag) {
    dbPrint(DBLEVEL_Error, kCategory, "index file \"%s\" had unknown magic %08x", path.c_str(), nTag);
    return false;
  }
  uint32_t nVersion = file.ReadU32();
  if (nVersion == LEIDX_OldVersion) {
    dbPrint(DBLEVEL_Warning, kCategory, "index file %s is old version %d\n", path.c_str(), static_cast<int>(nVersion));
  } else if (nVersion != 4 && nVersion != LEIDX_WriteVersion) {
    dbPrint(DBLEVEL_Error, kCategory, "index file %s is unknown version %d\n", path.c_str(),
            static_cast<int>(nVersion));
    return false;
  }
  file.Read(m_RootHash.m_aBytes.data(), 16);
  uint32_t nCount = file.ReadU32();
  if (file.HasError()) {
    dbPrint(DBLEVEL_Error, kCategory, "failed to read index file\n");
    return false;
  }
  if (nCount > LEIDX_MaxRecords) {
    dbPrint(DBLEVEL_Error, kCategory, "index file has too high record count %d\n", static_cast<int>(nCount));
    return false;
  }
  const uint64_t nAfterCount = nFileSize - LEIDX_HeaderSize;
  const bool bOld = nVersion == LEIDX_OldVersion;
  const uint32_t nLocationSize = bOld ? LEIDX_OldLocationSize : LEIDX_LocationSize;
  if (bOld) {
    // The old format has nothing of variable length after the count, so its size must match
    // exactly. Each record takes 36 bytes, 8 for the key and 28 for the location.
    uint64_t nExpected = uint64_t { nCount } * (LEIDX_IndexRecordSize + LEIDX_OldLocationSize) + LEIDX_TrailerSize;
    if (nAfterCount != nExpected) {
      dbPrint(DBLEVEL_Error, kCategory, "index file has has invalid length (expected %d, found %d)\n",
              static_cast<int>(nExpected), static_cast<int>(nAfterCount));
      return false;
    }
  } else {
    // Check the count against the bytes there are before allocating anything.
    uint64_t nNeeded = uint64_t { nCount } * (LEIDX_IndexRecordSize + LEIDX_LocationSize) + LEIDX_TrailerSize +
                       (nVersion == LEIDX_WriteVersion ? 4 : 0);
    // This is a lower bound, since the bundles have variable length; bytes left over are caught
    // after the trailer. For example, 1000 resources need at least 52000 bytes, plus the trailer
    // and, in the newest version, 4 for the bundle count.
    if (nNeeded > nAfterCount) {
      dbPrint(DBLEVEL_Error, kCategory, "failed to read index file\n");
      return false;
    }
  }

  m_Tables.m_Index.resize(nCount);
  m_Tables.m_Locations.resize(nCount);
  // One buffer serves both loops: it is sized for the 44-byte locations, so the 8-byte keys and
  // the shorter old locations fit as well. A full block is 65536 * 44 = 2883584 bytes, and a small
  // index allocates no more than it needs.
  std::vector<uint8_t> block(static_cast<size_t>(std::min(kRecordsPerBlock, nCount)) * LEIDX_LocationSize);
  for (uint32_t nFirst = 0; nFirst < nCount && !file.HasError(); nFirst += kRecordsPerBlock) {
    uint32_t nRecords = std::min(kRecordsPerBlock, nCount - nFirst);
    file.Read(block.data(), uint64_t { nRecords } * LEIDX_IndexRecordSize);
    for (uint32_t n = 0; n < nRecords; ++n) {
      RDBIndex_s& index = m_Tables.m_Index[nFirst + n];
      index.m_nType = LoadLE32(block.data() + n * 8);
      index.m_nInstance = LoadLE32(block.data() + n * 8 + 4);
    }
  }
  for (uint32_t nFirst = 0; nFirst < nCount && !file.HasError(); nFirst += kRecordsPerBlock) {
    uint32_t nRecords = std::min(kRecordsPerBlock, nCount - nFirst);
    file.Read(block.data(), uint64_t { nRecords } * nLocationSize);
    for (uint32_t n = 0; n < nRecords; ++n) {
      RDBLocation_s& location = m_Tables.m_Locations[nFirst + n];
      if (bOld) {
        DecodeOldLocation(block.data() + n * nLocationSize, location);
      } else {
        DecodeLocation(block.data() + n * nLocationSize, location);
      }
      // Flags outside the mask are not taken over from the file. This has to come after decoding,
      // because DecodeOldLocation looks at the flags to choose the stored hash.
      location.m_nFlags &= RDBLOCATIONFLAG_LoadedMask;
    }
  }
  if (!bOld && file.HasError()) {
    dbPrint(DBLEVEL_Error, kCategory, "failed to read index file\n");
    return false;
  }

  // Version 4 and the old version have no bundle section, so for them m_Bundles stays as LoadIndex
  // cleared it.
  if (nVersion == LEIDX_WriteVersion) {
    uint32_t nBundles = file.ReadU32();
    if (nBundles > LEIDX_MaxBundles) {
      dbPrint(DBLEVEL_Error, kCategory, "index file has too high bundle count %d\n", static_cast<int>(nBundles));
      return false;
    }
    m_Bundles.resize(nBundles);
    for (uint32_t nBundle = 0; nBundle < nBundles && !file.HasError(); ++nBundle) {
      Bundle& bundle = m_Bundles[nBundle];
      uint32_t nNameLength = file.ReadU32();
      // The length comes from the file and is compared with the bytes that remain before the
      // string is resized, so a damaged length cannot cause a huge allocation. SetError and break
      // lead to the common failure return after the trailer.
      if (file.HasError() || nNameLength > nFileSize - file.GetPosition()) {
        file.SetError();
        break;
      }
      bundle.m_Name.resize(nNameLength);
      file.Read(bundle.m_Name.data(), nNameLength);
      bundle.m_bRequired = file.ReadU8() != 0;
      uint32_t nMembers = file.ReadU32();
      if (nMembers > LEIDX_MaxBundleMembers) {
        dbPrint(DBLEVEL_Error, kCategory, "index file has too high resource count (%d) for bundle %d\n",
                static_cast<int>(nMembers), static_cast<int>(nBundle));
        return false;
      }
      // Multiplied in 64 bits and compared with the rest of the file: 100 members need 800 more
      // bytes.
      if (file.HasError() || uint64_t { nMembers } * LEIDX_IndexRecordSize > nFileSize - file.GetPosition()) {
        file.SetError();
        break;
      }
      bundle.m_Members.resize(nMembers);
      for (RDBIndex_s& member : bundle.m_Members) {
        member.m_nType = file.ReadU32();
        member.m_nInstance = file.ReadU32();
      }
    }
  }
  uint8_t aTrailer[LEIDX_TrailerSize];
  file.Read(aTrailer, LEIDX_TrailerSize);
  // The old version is left out, as its exact length was checked above. Bytes after the trailer
  // mean that the counts and the contents disagree, so the index is refused.
  if (!bOld && !file.HasError() && file.GetPosition() < nFileSize) {
    dbPrint(DBLEVEL_Error, kCategory, "index file is larger than expected (%u != %u)\n",
            static_cast<uint32_t>(file.GetPosition()), static_cast<uint32_t>(nFileSize));
    return false;
  }
  if (file.HasError()) return false;

  // A damaged index must not break the binary searches or point outside the 250 files.
  if (!IsSorted(m_Tables.m_Index)) {
    dbPrint(DBLEVEL_Warning, kCategory, "index file %s is not sorted, sorting it", path.c_str());
    SortTables(m_Tables);
  }
  for (RDBLocation_s& location : m_Tables.m_Locations) {
    if (location.IsStored() && location.m_nRDBFile >= RDBDATA_MaxFiles) {
      // Such a row is turned into one without a stored copy and not treated as a failure, which
      // keeps the rest of the index usable.
      location.m_nRDBFile = RDBDATA_NoFile;
      location.m_nOffset = 0;
      location.m_StoredHash = MD5Hash_t {};
    }
  }
  return true;
}

// Writes the layout that ReadIndexFile expects for LEIDX_WriteVersion. The root hash and the
// bundles come from the source itself and the rows from the tables passed in, so a caller can
// write tables that are not installed yet. The caller must hold m_IndexLock.
bool LocalRDBSource_c::WriteIndexFile(IOBase& file, const Tables_s& tables) {
  std::vector<uint8_t> out;
  out.reserve(static_cast<size_t>(kRecordsPerBlock) * LEIDX_LocationSize);
  // Write results are not looked at here; a failure stays recorded in the stream and is read once
  // at the end through HasError.
  auto flush = [&]() {
    if (!out.empty()) file.Write(out.data(), out.size());
    out.clear();
  };
  auto put32 = [&](uint32_t n) {
    uint8_t a[4];
    StoreLE32(a, n);
    out.insert(out.end(), a, a + 4);
  };
  const uint32_t nCount = static_cast<uint32_t>(tables.m_Index.size());
  put32(LEIDX_Tag);
  put32(LEIDX_WriteVersion);
  out.insert(out.end(), m_RootHash.m_aBytes.begin(), m_RootHash.m_aBytes.end());
  put32(nCount);
  for (const RDBIndex_s& index : tables.m_Index) {
    put32(index.m_nType);
    put32(index.m_nInstance);
    if (out.size() >= kRecordsPerBlock * 8) flush();
  }
  // Empties the buffer between the tables, so the location loop starts at 0 and flushes after
  // exactly 65536 records, which is the capacity reserved above.
  flush();
  for (const RDBLocation_s& location : tables.m_Locations) {
    size_t nAt = out.size();
    out.resize(nAt + LEIDX_LocationSize);
    EncodeLocation(location, out.data() + nAt);
    if (out.size() >= kRecordsPerBlock * LEIDX_LocationSize) flush();
  }
  // Never more than the reader takes (an index it refuses would cost a full download): beyond
  // the limits (an index our publisher refuses to make) the first bundles and members are kept.
  const uint32_t nBundles = static_cast<uint32_t>(std::min<size_t>(m_Bundles.size(), LEIDX_MaxBundles));
  if (nBundles < m_Bundles.size()) {
    dbPrint(DBLEVEL_Error, kCategory, "index file: %zu bundles, only the first %u are kept\n", m_Bundles.size(),
            nBundles);
  }
  put32(nBundles);
  for (uint32_t nBundle = 0; nBundle < nBundles; ++nBundle) {
    const Bundle& bundle = m_Bundles[nBundle];
    const uint32_t nMembers = static_cast<uint32_t>(std::min<size_t>(bundle.m_Members.size(), LEIDX_MaxBundleMembers));
    if (nMembers < bundle.m_Members.size()) {
      dbPrint(DBLEVEL_Error, kCategory, "index file: bundle %s has %zu resources, only the first %u are kept\n",
              bundle.m_Name.c_str(), bundle.m_Members.size(), nMembers);
    }
    // The name is stored as a length followed by its characters, without a terminator, just as
    // ReadIndexFile takes it.
    put32(static_cast<uint32_t>(bundle.m_Name.size()));
    out.insert(out.end(), bundle.m_Name.begin(), bundle.m_Name.end());
    out.push_back(bundle.m_bRequired ? 1 : 0);
    put32(nMembers);
    for (uint32_t nMember = 0; nMember < nMembers; ++nMember) {
      put32(bundle.m_Members[nMember].m_nType);
      put32(bundle.m_Members[nMember].m_nInstance);
      // A bundle may hold every resource: written in blocks as the tables are.
      if (out.size() >= kRecordsPerBlock * 8) flush();
    }
    flush();
  }
  out.insert(out.end(), LEIDX_TrailerSize, 0);
  flush();
  return !file.HasError();
}

bool LocalRDBSource_c::IsSaveDueByStoredBytesLocked() const {
  // With 100000 resources the index is 5200000 bytes, so a save is due after 83200000 stored
  // bytes. With 1000 resources the product is only 832000 and the 4 MB minimum (4194304) applies.
  const uint64_t nIndexBytes = uint64_t { m_Tables.m_Index.size() } * (LEIDX_IndexRecordSize + LEIDX_LocationSize);
  return m_nBytesStoredSinceSave >= std::max(kSaveMinimumBytes, nIndexBytes * kSaveBytesFactor);
}

// Returns true when the index on disk matches the one in memory. An unforced call returns false as
// well when it merely found nothing due, so false is not always an error. The flag and the
// counters are reset only after a successful write, so a failed save stays due.
bool LocalRDBSource_c::SaveIndices(bool bForce) {
  std::unique_lock<std::recursive_mutex> guard(m_IndexLock, std::defer_lock);
  if (bForce) {
    guard.lock();
  } else if (!guard.try_lock()) {
    return false;
  }
  if (!AnyFlagsSet(RDBSOURCEFLAG_Writeable)) return !AnyFlagsSet(RDBSOURCEFLAG_IndexChanged);
  // An empty table is never written, so a source whose index failed to load or was abandoned does
  // not replace a good "le.idx" with an empty one.
  if (m_Tables.m_Index.empty()) return false;
  int64_t nNow = Platform_n::UnixTime();
  const bool bStoredEnough = IsSaveDueByStoredBytesLocked();
  if (!bForce && ((nNow - s_nLastIndexSaveTime.load() < kSaveIntervalSeconds && !bStoredEnough) ||
                  !AnyFlagsSet(RDBSOURCEFLAG_IndexChanged))) {
    return false;
  }
  // The data files come before the index: an index that reached the disk first could, after a
  // crash, name resources whose bytes were never written. If this fails, "le.idx" is left
  // untouched.
  if (!SyncDataFilesLocked()) return false;
  String path = m_Folder + kIndexName;
  if (!AnyFlagsSet(RDBSOURCEFLAG_IndexChanged)) {
    // A forced save without changes: the file on disk most likely says the same already, and
    // rewriting (and syncing) it at every shutdown costs more than comparing.
    // Compared as it is written: an image of the whole index would cost 52 bytes per resource.
    FileComparer_c comparer(path);
    if (WriteIndexFile(comparer) && comparer.Holds()) {
      s_nLastIndexSaveTime.store(nNow);
      m_nBytesStoredSinceSave = 0;
      return true;
    }
  }
  // The empty suffix makes this write "le.idx" itself. With another suffix PrepareIndex writes a
  // separate file, which InstallPreparedIndex later puts in place.
  if (!PrepareIndex(m_Tables, "")) return false;
  ClearFlags(RDBSOURCEFLAG_IndexChanged);
  s_nLastIndexSaveTime.store(nNow);
  m_nBytesStoredSinceSave = 0;
  return true;
}

bool LocalRDBSource_c::PrepareIndex(const Tables_s& tables, const char* pzSuffix) {
  std::lock_guard<std::recursive_mutex> guard(m_IndexLock);
  String path = m_Folder + kIndexName + pzSuffix;
  IOFile file;
  if (!file.Open(IOFILEFLAG_Write | IOFILEFLAG_Truncate | IOFILEFLAG_SafeSave | IOFILEFLAG_ExplicitPath, path)) {
    dbPrint(DBLEVEL_Error, kCategory, "SaveIndices(): unable to open index files %s", path.c_str());
    return false;
  }
  bool bOk = WriteIndexFile(file, tables);
  // Closing is part of the write and can fail too, so its result counts; the file is closed even
  // if an earlier write has failed.
  if (!file.Close()) bOk = false;
  if (!bOk) dbPrint(DBLEVEL_Error, kCategory, "Failed to write new le.idx");
  return bOk;
}

bool LocalRDBSource_c::InstallPreparedIndex(const char* pzSuffix, bool bSync) {
  std::lock_guard<std::recursive_mutex> guard(m_IndexLock);
  String path = m_Folder + kIndexName;
  const String prepared = path + pzSuffix;
  // The prepared file was synced when it was written; only the rename remains.
  const auto eDurability = bSync ? Platform_n::Durability_e::Durable : Platform_n::Durability_e::Atomic;
  Platform_n::ReplaceFailure_s failure;
  // On failure the caller gets false. The tables in memory and the IndexChanged flag are not
  // touched here in either case.
  if (Platform_n::InstallReplacement(prepared, path, std::string(), eDurability, failure)) return true;
  dbPrint(DBLEVEL_Error, kCategory, "InstallPreparedIndex(): could not replace %s by %s: %s", path.c_str(),
          prepared.c_str(), failure.Describe().c_str());
  return false;
}

// ---- Tables -----------------------------------------------------------------------------------

void LocalRDBSource_c::ClearTablesLocked() {
  DropWriteFiles();
  // The root hash, the count of files in use and the bundle groups are not reset here; callers
  // that need that do it themselves, as ClearIndex does for the file count.
  m_Tables.m_Index.clear();
  m_Tables.m_Locations.clear();
  m_Bundles.clear();
  m_FreeSpace.clear();
}

void LocalRDBSource_c::ClearIndex() {
  std::lock_guard<std::recursive_mutex> guard(m_IndexLock);
  ClearTablesLocked();
  m_nFilesInUse = 0;
  // With the flag cleared, emptying the tables in memory does not count as a change waiting to be
  // saved.
  ClearFlags(RDBSOURCEFLAG_IndexChanged);
}

void LocalRDBSource_c::UpdateFilesInUseLocked() {
  // Starts from the present count, so the result can grow but not shrink; LoadIndex sets it to 0
  // beforehand. Rows in files 0 and 7 give 8, because the count covers every number up to the
  // highest.
  uint32_t nFiles = m_nFilesInUse;
  for (const RDBLocation_s& location : m_Tables.m_Locations) {
    if (location.IsStored() && location.m_nRDBFile < RDBDATA_MaxFiles)
      nFiles = std::max<uint32_t>(nFiles, location.m_nRDBFile + 1u);
  }
  m_nFilesInUse = static_cast<uint8_t>(nFiles);
}

// Binary search over the keys, which must be sorted by type and then instance. lower_bound gives
// the first key not less than the wanted one, hence the test for equality; -1 means not found. The
// position is valid for m_Locations too, as both tables share their row order.
int64_t LocalRDBSource_c::Tables_s::FindPosition(uint32_t nType, uint32_t nInstance) const {
  RDBIndex_s key { nType, nInstance };
  auto it = std::lower_bound(m_Index.begin(), m_Index.end(), key);
  if (it == m_Index.end() || !(*it == key)) return -1;
  return it - m_Index.begin();
}

int64_t LocalRDBSource_c::FindPositionLocked(uint32_t nType, uint32_t nInstance) const {
  return m_Tables.FindPosition(nType, nInstance);
}

bool LocalRDBSource_c::FindLocation(const ResourceID_t& id, bool bSkipExcluded, RDBLocation_s* pLocation,
                                    uint32_t* pPosition) {
  std::lock_guard<std::recursive_mutex> guard(m_IndexLock);
  int64_t nPosition = FindPositionLocked(id.m_nType, id.m_nInstance);
  if (nPosition < 0) return false;
  const RDBLocation_s& location = m_Tables.m_Locations[static_cast<size_t>(nPosition)];
  if (bSkipExcluded && location.AnyFlagsSet(RDBLOCATIONFLAG_Excluded)) return false;
  // The row is copied out under the lock, so the caller can go on using it afterwards. The
  // position is different: it refers to the tables as they are now and is stale once they are
  // replaced or rows move.
  if (pLocation) *pLocation = location;
  if (pPosition) *pPosition = static_cast<uint32_t>(nPosition);
  return true;
}

bool LocalRDBSource_c::MarkOutOfDate(const ResourceID_t& id) {
  std::lock_guard<std::recursive_mutex> guard(m_IndexLock);
  int64_t nPosition = FindPositionLocked(id.m_nType, id.m_nInstance);
  if (nPosition < 0) return false;
  RDBLocation_s& location = m_Tables.m_Locations[static_cast<size_t>(nPosition)];
  // The stored copy keeps its place and hash; just the flags change. Broken is removed, so the row
  // is marked as outdated and no longer as damaged.
  location.m_nFlags = static_cast<uint8_t>((location.m_nFlags & ~RDBLOCATIONFLAG_Broken) | RDBLOCATIONFLAG_OutOfDate);
  MarkIndexChanged();
  return true;
}

void SortIndexKeys(std::vector<RDBIndex_s>& keys) {
  // Least significant digit first, 16 bits a pass over the key (type, instance); a pass whose
  // digit is the same in every key (the high bits of the types, mostly) is skipped.
  constexpr size_t kSmall = 256;
  // For few keys, clearing and summing 65536 counters in each pass would cost more than an
  // ordinary sort.
  if (keys.size() < kSmall) {
    std::sort(keys.begin(), keys.end());
    return;
  }
  auto key = [](const RDBIndex_s& k) { return uint64_t { k.m_nType } << 32 | k.m_nInstance; };
  std::vector<RDBIndex_s> other(keys.size());
  std::vector<size_t> counts(65536);
  for (unsigned nShift = 0; nShift < 64; nShift += 16) {
    std::fill(counts.begin(), counts.end(), 0);
    for (const RDBIndex_s& k : keys) ++counts[(key(k) >> nShift) & 0xFFFF];
    // If the bucket of the first key holds every key, the digit is the same throughout and the
    // pass would move nothing.
    if (counts[(key(keys.front()) >> nShift) & 0xFFFF] == keys.size()) continue;
    size_t nAt = 0;
    // Turns the counts into the start position of each bucket: counts 2, 0, 3 become 0, 2, 2 and
    // nAt ends at 5.
    for (size_t& nCount : counts) nAt += std::exchange(nCount, nAt);
    // Going from front to back keeps keys with equal digits in the order of the passes before. The
    // whole sort rests on this, since later passes handle the higher digits.
    for (const RDBIndex_s& k : keys) other[counts[(key(k) >> nShift) & 0xFFFF]++] = k;
    // The newest order is always back in keys after a pass, so skipped passes need no copying and
    // the result is in place at the end.
    keys.swap(other);
  }
}

// Changing a row and marking the index as changed belong together; a row altered without the mark
// could be missed by the next unforced save. The position is not checked and has to be a valid
// row.
void LocalRDBSource_c::LocationEditor_c::MarkBroken(size_t nPosition) {
  m_Tables.m_Locations[nPosition].MarkBroken();
  m_Source.MarkIndexChanged();
}

void LocalRDBSource_c::LocationEditor_c::ForgetStoredCopy(size_t nPosition) {
  m_Tables.m_Locations[nPosition].ForgetStoredCopy();
  m_Source.MarkIndexChanged();
}

namespace {

bool SameTables(const LocalRDBSource_c::Tables_s& a, const LocalRDBSource_c::Tables_s& b) {
  // The keys are compared first; when they differ, the larger location table is not looked at.
  return a.m_Index == b.m_Index && a.m_Locations == b.m_Locations;
}

}  // namespace

void LocalRDBSource_c::InstallIndexLocked(Tables_s next, const MD5Hash_t& rootHash) {
  // An import that changes nothing (a run with nothing to do) leaves "le.idx" as it is.
  const bool bChanged = m_Tables.m_Index.empty() || m_RootHash != rootHash || !SameTables(m_Tables, next);
  m_Tables = std::move(next);
  m_RootHash = rootHash;
  if (bChanged) MarkIndexChanged();
  UpdateUnusedSpace(false);
}

// For a caller that has edited m_Tables directly and so cannot be compared with an earlier state;
// it reports through bChanged whether it altered a row. The hash has to be compared before it is
// overwritten.
void LocalRDBSource_c::FinishIndexInPlaceLocked(bool bChanged, const MD5Hash_t& rootHash) {
  if (bChanged || m_RootHash != rootHash) MarkIndexChanged();
  m_RootHash = rootHash;
  UpdateUnusedSpace(false);
}

void LocalRDBSource_c::AbandonIndexLocked() {
  // Discards the tables without touching "le.idx": SaveIndices refuses an empty table, even when
  // the destructor forces a save, so the index on disk survives for the next load.
  m_Tables.m_Index.clear();
  m_Tables.m_Locations.clear();
  ClearFlags(RDBSOURCEFLAG_IndexChanged);
}

bool LocalRDBSource_c::ReplaceTables(Tables_s tables) {
  // Checked before anything is replaced, so refused tables leave the present ones in force.
  // Unequal lengths would break the pairing of rows, and unsorted keys the binary search.
  if (tables.m_Index.size() != tables.m_Locations.size() || !IsSorted(tables.m_Index)) {
    AssertFailed("tables sorted and of equal length", __FILE__, __LINE__, ASSERTFLAG_ReturnToBreak);
    return false;
  }
  std::lock_guard<std::recursive_mutex> guard(m_IndexLock);
  m_Tables = std::move(tables);
  UpdateFilesInUseLocked();
  MarkIndexChanged();
  return true;
}

uint32_t LocalRDBSource_c::GetResourceCount() {
  std::lock_guard<std::recursive_mutex> guard(m_IndexLock);
  return static_cast<uint32_t>(m_Tables.m_Index.size());
}

MD5Hash_t LocalRDBSource_c::GetRootHash() {
  std::lock_guard<std::recursive_mutex> guard(m_IndexLock);
  return m_RootHash;
}

void LocalRDBSource_c::SetRootHash(const MD5Hash_t& hash) {
  std::lock_guard<std::recursive_mutex> guard(m_IndexLock);
  m_RootHash = hash;
}

uint32_t LocalRDBSource_c::GetFilesInUse() {
  std::lock_guard<std::recursive_mutex> guard(m_IndexLock);
  return m_nFilesInUse;
}

// Forgets the stored copies of one data file but keeps the rows with their size and expected hash.
// Returns how many rows were affected; the index is marked as changed only if there were some, so
// a call for an unused file does not cause a save.
uint32_t LocalRDBSource_c::InvalidateFile(uint32_t nFile) {
  std::lock_guard<std::recursive_mutex> guard(m_IndexLock);
  uint32_t nCount = 0;
  uint64_t nBytes = 0;
  for (RDBLocation_s& location : m_Tables.m_Locations) {
    if (location.m_nRDBFile != nFile) continue;
    ++nCount;
    nBytes += location.m_nSize;
    location.m_nRDBFile = RDBDATA_NoFile;
    location.m_nOffset = 0;
    location.m_StoredHash = MD5Hash_t {};
  }
  if (nCount > 0) {
    // Part of every rebuild's account (routine, for the log alone).
    dbPrint(DBLEVEL_Error | DBFLAG_LogOnly, kCategory, "Invalidated %d (%.2f MB) resources in file %d",
            static_cast<int>(nCount), ToMB(nBytes), static_cast<int>(nFile));
    MarkIndexChanged();
  }
  return nCount;
}

void LocalRDBSource_c::LinkToMainSource(LocalRDBSource_c& main) {
  if (&main == this) return;
  // Only sub-folder sources link to the main one, so this order of the two locks is the only
  // one ever taken.
  std::scoped_lock guard(m_IndexLock, main.m_IndexLock);
  const std::vector<RDBIndex_s>& ownIndex = m_Tables.m_Index;
  const std::vector<RDBIndex_s>& mainIndex = main.m_Tables.m_Index;
  size_t nOwn = 0, nMain = 0;
  // Both key tables are sorted, so one joint pass finds the common keys. With own keys (1,5),
  // (1,9) and main keys (1,3), (1,9), the main side advances past (1,3), the own side past (1,5),
  // and the two meet at (1,9).
  while (nOwn < ownIndex.size() && nMain < mainIndex.size()) {
    if (ownIndex[nOwn] < mainIndex[nMain]) {
      ++nOwn;
    } else if (mainIndex[nMain] < ownIndex[nOwn]) {
      ++nMain;
    } else {
      RDBLocation_s& own = m_Tables.m_Locations[nOwn];
      RDBLocation_s& other = main.m_Tables.m_Locations[nMain];
      // The main index decides what is current: the copy here counts only if its stored hash
      // equals the hash the main source expects. For each common key one of the two rows is
      // marked, and FindLocation with bSkipExcluded then passes over it.
      if (!own.IsStored() || own.m_StoredHash != other.m_ExpectedHash) {
        own.m_nFlags |= RDBLOCATIONFLAG_Excluded;
      } else {
        other.m_nFlags |= RDBLOCATIONFLAG_Excluded;  // this copy serves the resource
      }
      ++nOwn;
      ++nMain;
    }
  }
}

// ---- Bundles ----------------------------------------------------------------------------------

void LocalRDBSource_c::SetBundles(std::vector<Bundle> bundles) {
  std::lock_guard<std::recursive_mutex> guard(m_IndexLock);
  m_Bundles = std::move(bundles);
  // Bundles are part of "le.idx", so replacing them makes a save necessary.
  MarkIndexChanged();
}

std::vector<LocalRDBSource_c::Bundle> LocalRDBSource_c::GetBundles() {
  std::lock_guard<std::recursive_mutex> guard(m_IndexLock);
  // Returns a copy, so the caller can walk through it without holding the lock.
  return m_Bundles;
}

void LocalRDBSource_c::SetBundleGroup(uint32_t nIndex, const String& name, bool bDefaultSelected) {
  std::lock_guard<std::recursive_mutex> guard(m_IndexLock);
  // Groups may arrive in any order: setting index 3 first creates 0 to 2 with default values.
  // Names already added to a group by AddBundleToGroup are kept. Groups are not written to
  // "le.idx", so the index is not marked as changed.
  if (m_BundleGroups.size() <= nIndex) m_BundleGroups.resize(nIndex + 1);
  m_BundleGroups[nIndex].m_Name = name;
  m_BundleGroups[nIndex].m_bDefaultSelected = bDefaultSelected;
}

void LocalRDBSource_c::AddBundleToGroup(const String& bundleName, uint32_t nGroupIndex) {
  std::lock_guard<std::recursive_mutex> guard(m_IndexLock);
  // Creates the group if SetBundleGroup has not run for it yet, so the two may be called in either
  // order.
  if (m_BundleGroups.size() <= nGroupIndex) m_BundleGroups.resize(nGroupIndex + 1);
  m_BundleGroups[nGroupIndex].m_BundleNames.push_back(bundleName);
}

void LocalRDBSource_c::ClearBundleGroups() {
  std::lock_guard<std::recursive_mutex> guard(m_IndexLock);
  m_BundleGroups.clear();
}

std::vector<LocalRDBSource_c::BundleGroup> LocalRDBSource_c::GetBundleGroups() {
  std::lock_guard<std::recursive_mutex> guard(m_IndexLock);
  return m_BundleGroups;
}

// ---- Slots ------------------------------------------------------------------------------------

std::shared_ptr<Platform_n::File_c> LocalRDBSource_c::GetSlotFile(uint32_t nFile) {
  // Returns null for a number out of range as well as for a slot with no open file, so callers
  // have to test the result.
  if (nFile >= RDBDATA_MaxFiles) return nullptr;
  std::lock_guard<std::recursive_mutex> guard(m_FileLock);
  // The shared pointer keeps the file open for a caller that is still reading, even if the slot is
  // emptied or given another file in the meantime.
  return m_Slots[nFile].m_pFile;
}

// Unlike GetSlotFile this does not check nFile, which must be below RDBDATA_MaxFiles. A null pFile
// empties the slot.
void LocalRDBSource_c::SetSlotFile(uint32_t nFile, std::shared_ptr<Platform_n::File_c> pFile) {
  std::lock_guard<std::recursive_mutex> guard(m_FileLock);
  m_Slots[nFile].m_Name = GetDataFileName(nFile);
  m_Slots[nFile].m_pFile = std::move(pFile);
}

void LocalRDBSource_c::CloseAllSlots() {
  std::lock_guard<std::recursive_mutex> guard(m_FileLock);
  // Gives up the references held by the slots; a file that someone else still holds closes when
  // the last of them lets go.
  for (Slot_s& slot : m_Slots) slot.m_pFile.reset();
}
