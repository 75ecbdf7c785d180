// LocalRDBSource_c: resources kept in a folder of the installation: up to 250 preallocated
// data files ("%s%02d.rdbdata": "00".."99", then "100".."249") and the index "le.idx" that
// says, for every resource of the current hash index, where its bytes are and whether they are
// current. The main source works on "RDB/" and is writeable; read-only sources on sub-folders
// of "RDB/" serve resources the main one lacks (AddSubfolderSources).
//
// Owned by the resource manager (or by whoever builds one for a rebuild). Created, then opened
// (Open); its destructor stops the thread, saves the index when writeable and closes the files.
//
// Threads and locks:
//  - the index lock guards the tables, bundles, bundle groups, free-space map and files-in-use;
//    every public operation that reads or changes them takes it (SaveIndices without force
//    only tries it). Inserts run on download threads, fetches on the source thread and on
//    callers of LoadResourceSync, imports and saves on the patch thread.
//  - the file lock guards the 250 slot handles. Reads are positional, so a reader holds it only
//    to pick the handle and read. Inserts open their own handle for each write.
//  - lock order: index lock, then file lock. No lock is held while a download is awaited: a
//    synchronous fetch waits with no lock held, so downloads (whose completion may itself read
//    from or insert into this source) can always proceed.
//
// Downloads are requested through RDBDownloadRequester_c, installed by the update machinery;
// without one a resource that is not stored cannot be fetched (RDBFETCH_Failed).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "core/Hash.h"
#include "core/IOBase.h"
#include "core/String.h"
#include "platform/File.h"
#include "rdb/store/RDBFormats.h"
#include "rdb/store/RDBSource.h"

// One row of the index table (8 bytes in "le.idx").
struct RDBIndex_s {
  uint32_t m_nType { 0 };
  uint32_t m_nInstance { 0 };

  friend bool operator==(const RDBIndex_s&, const RDBIndex_s&) = default;
  friend bool operator<(const RDBIndex_s& a, const RDBIndex_s& b) {
    return a.m_nType != b.m_nType ? a.m_nType < b.m_nType : a.m_nInstance < b.m_nInstance;
  }
};

// Sorts keys ascending (operator<, duplicates kept) in linear time: the member lists of the
// bundles hold up to a few hundred thousand keys in random order, and a run sorts them anew.
void SortIndexKeys(std::vector<RDBIndex_s>& keys);

// RDBLocation_s flag bits.
// clang-format off
enum : uint8_t {
  RDBLOCATIONFLAG_FetchDuringUpdate = 0x01,  // from the hash index
  RDBLOCATIONFLAG_Excluded          = 0x02,  // another source serves this resource
  RDBLOCATIONFLAG_IndexReserved     = 0x04,  // from the hash index; kept by inserts, never read
  RDBLOCATIONFLAG_OutOfDate         = 0x08,  // stored data is not the expected version
  RDBLOCATIONFLAG_Fallback          = 0x10,  // m_nSize holds the fallback instance
  RDBLOCATIONFLAG_NeverFetch        = 0x20,  // never fetched by the update planner
  RDBLOCATIONFLAG_Broken            = 0x40,  // last insert failed or a download had a wrong MD5
  RDBLOCATIONFLAG_Requested         = 0x80,  // a download has been requested
  // Bits kept when an index is loaded (a request or a breakage is of one run only).
  RDBLOCATIONFLAG_LoadedMask = RDBLOCATIONFLAG_FetchDuringUpdate | RDBLOCATIONFLAG_Excluded | RDBLOCATIONFLAG_IndexReserved |
                               RDBLOCATIONFLAG_OutOfDate | RDBLOCATIONFLAG_Fallback | RDBLOCATIONFLAG_NeverFetch,
  // Bits an insert keeps: those the hash index gave, but for the fall-back (the size field holds
  // the stored size again).
  RDBLOCATIONFLAG_KeptByInsert = RDBLOCATIONFLAG_FetchDuringUpdate | RDBLOCATIONFLAG_IndexReserved | RDBLOCATIONFLAG_NeverFetch,
};
// clang-format on
static_assert(RDBLOCATIONFLAG_LoadedMask == 0x3F && RDBLOCATIONFLAG_KeptByInsert == 0x25, "the stored flag values");

// One row of the location table (44 bytes in "le.idx", the same order).
struct RDBLocation_s {
  uint8_t m_nRDBFile { RDBDATA_NoFile };  // 0..249, 255 = not stored
  uint8_t m_nFlags { 0 };
  uint16_t m_nLanguage { 0 };  // two ASCII letters, first in the low byte; 0: not localised
  uint32_t m_nOffset { 0 };    // data offset in the file (the header is 16 bytes before)
  uint32_t m_nSize { 0 };      // stored bytes; with RDBLOCATIONFLAG_Fallback the fallback instance
  MD5Hash_t m_StoredHash;      // MD5 of the data now stored (zero when none)
  MD5Hash_t m_ExpectedHash;    // MD5 the current hash index gives

  bool IsStored() const { return m_nRDBFile != RDBDATA_NoFile; }
  bool AnyFlagsSet(uint8_t nFlags) const { return (m_nFlags & nFlags) != 0; }
  friend bool operator==(const RDBLocation_s&, const RDBLocation_s&) = default;

  // The life of a resource in the store. These are the only writers of the flags outside the
  // store's own files (inserts, space, rebuild): the update machinery changes a stored
  // resource's state through them (LocalRDBSource_c::EditLocations, under the index lock) and
  // builds the locations of a new hash index with them (LocalRDBSource_c::ApplyIndex).

  // Not stored, as the hash index entry describes it (flags from the entry; a resource the
  // planner fetches, or never fetches, has no fallback and is out of date until stored).
  static RDBLocation_s FromIndexEntry(uint32_t nSize, const MD5Hash_t& expected, uint16_t nLanguage,
                                      uint8_t nEntryFlags) {
    RDBLocation_s location;
    location.m_nSize = nSize;
    location.m_ExpectedHash = expected;
    location.m_nLanguage = nLanguage;
    location.m_nFlags = nEntryFlags;
    if (nEntryFlags & (RDBLOCATIONFLAG_FetchDuringUpdate | RDBLOCATIONFLAG_NeverFetch)) location.SettleFallback(true);
    return location;
  }
  // A new hash index says this of a known resource: its flags are the entry's (out of date kept),
  // and a new expected MD5 makes the stored copy out of date. False when nothing changed.
  bool ApplyIndexEntry(const MD5Hash_t& expected, uint8_t nEntryFlags, bool& bNewHash) {
    bNewHash = m_ExpectedHash != expected;
    if (!bNewHash && (m_nFlags & ~RDBLOCATIONFLAG_OutOfDate) == nEntryFlags) return false;
    m_nFlags = static_cast<uint8_t>((m_nFlags & RDBLOCATIONFLAG_OutOfDate) | nEntryFlags);
    if (bNewHash) m_ExpectedHash = expected;
    SettleFallback(bNewHash);
    return true;
  }
  // A download of the expected version is on its way; the stored copy counts as out of date.
  void MarkRequested() { m_nFlags |= RDBLOCATIONFLAG_Requested | RDBLOCATIONFLAG_OutOfDate; }
  // The request was not made after all: the resource may be asked for again.
  void ClearRequested() { m_nFlags &= static_cast<uint8_t>(~RDBLOCATIONFLAG_Requested); }
  // What arrived or was stored cannot be used: not asked for again in this run.
  void MarkBroken() {
    m_nFlags = static_cast<uint8_t>((m_nFlags & RDBLOCATIONFLAG_LoadedMask) | RDBLOCATIONFLAG_Broken);
  }
  // The out-of-date copy is given up: "not stored" in full (no file, no offset, no stored MD5).
  void ForgetStoredCopy() {
    m_nRDBFile = RDBDATA_NoFile;
    m_nOffset = 0;
    m_StoredHash = MD5Hash_t {};
    m_nFlags &= static_cast<uint8_t>(~RDBLOCATIONFLAG_OutOfDate);
  }

 private:
  // A resource fetched by the planner (0x01) or never fetched by it (0x20) has no fallback;
  // bOutOfDate: the stored copy (if any) is not the expected version.
  void SettleFallback(bool bOutOfDate) {
    if (m_nFlags & (RDBLOCATIONFLAG_FetchDuringUpdate | RDBLOCATIONFLAG_NeverFetch)) {
      m_nFlags &= static_cast<uint8_t>(~RDBLOCATIONFLAG_Fallback);
    }
    if (bOutOfDate) m_nFlags |= RDBLOCATIONFLAG_OutOfDate;
  }
};
static_assert(sizeof(RDBLocation_s) == 44);

// A gap in a data file where a resource (header included) can go. In memory only.
struct RDBFreeSpace_s {
  uint8_t m_nRDBFile { RDBDATA_NoFile };
  uint32_t m_nOffset { 0 };     // where a new header would start
  uint32_t m_nSpace { 0 };      // bytes available from m_nOffset, header included
  uint32_t m_PrecOffset { 0 };  // data offset of the resource before the gap; 0 after the tag
};

class LocalRDBSource_c;

// The update machinery's side of a fetch: a fresh copy of a resource is wanted.
class RDBDownloadRequester_c {
 public:
  virtual ~RDBDownloadRequester_c() = default;
  // bSynchronous false: queue the download and return whether it was accepted; the download
  // later stores the resource with InsertResource. Fetches ask again for a resource whose
  // download is still running, so a requester keeps one download per resource. bSynchronous true: download and store
  // before returning; true when that worked. Called without any lock of the source held.
  [[nodiscard]] virtual bool RequestDownload(LocalRDBSource_c& source, const ResourceID_t& id, bool bSynchronous) = 0;
};

class LocalRDBSource_c final : public RDBSource_c {
 public:
  struct Bundle {
    String m_Name;
    bool m_bRequired { false };
    std::vector<RDBIndex_s> m_Members;
  };
  struct BundleGroup {
    String m_Name;
    bool m_bDefaultSelected { false };
    std::vector<String> m_BundleNames;
  };
  // The parallel tables, sorted ascending by (type, instance); position i of one belongs to
  // position i of the other.
  struct Tables_s {
    std::vector<RDBIndex_s> m_Index;
    std::vector<RDBLocation_s> m_Locations;

    // Position of (type, instance) in the sorted index, or -1.
    int64_t FindPosition(uint32_t nType, uint32_t nInstance) const;
  };
  // Free bytes on the volume of a folder (a seam for tests; the default asks the system).
  using FreeSpaceFunction_t = std::function<uint64_t(const String& folder)>;

  // Sets Readable and Writeable (plus nFlags); folder "" means "RDB/", a name without a final
  // separator gets "/", relative names are taken from the current (installation) folder.
  // Deletes folder + "tmp.rdbdata" and starts the source thread.
  LocalRDBSource_c(uint32_t nFlags, const String& folder);
  ~LocalRDBSource_c() override;

  // Loads the index; for each data file below files-in-use checks that it opens, carries the
  // tag and is long enough for its locations (dropping those that are not); names the 250
  // slots and opens them for reading when bOpenFiles; rebuilds the free-space map. False when
  // no index (nor its ".previous" copy) loads; nothing else is done then.
  [[nodiscard]] bool Open(bool bOpenFiles, bool bFixHeaders);
  // Reads "le.idx" (bPrevious: "le.idx.previous"), versions 3, 4 and 5; see the .cpp.
  [[nodiscard]] bool LoadIndex(bool bPrevious);
  // Syncs the data files, then writes "le.idx" version 5 through a safe save. Without bForce:
  // only when the index lock is free, the index changed and either 60 seconds passed since the
  // last save or the resources stored since then reach 16 times the index's size (at least
  // 4 MiB), so a killed run loses little of a fast download (InsertResource then saves by
  // itself). Nothing is written for an empty table (false).
  [[nodiscard]] bool SaveIndices(bool bForce);
  // For saves that must come right before and after a rename (a compaction output replacing a
  // data file): PrepareIndex writes the index the given tables make (with this source's root
  // hash and bundles) durably, through a safe save, to folder + "le.idx" + pzSuffix beforehand
  // (SaveIndices writes with an empty suffix); InstallPreparedIndex
  // renames it over "le.idx" (and with bSync syncs the folder), so only renames lie between the
  // states. False when writing or renaming fails; a failed rename logs its line and removes the
  // prepared file, "le.idx" staying as it was. Both write and rename through the process's file
  // system (Platform_n::CurrentFileSystem).
  [[nodiscard]] bool PrepareIndex(const Tables_s& tables, const char* pzSuffix);
  [[nodiscard]] bool InstallPreparedIndex(const char* pzSuffix, bool bSync);
  // Empties tables, bundles and the free-space map; files-in-use 0; clears "index changed".
  // Also closes the cached write handles: call it (or Open) after replacing data files.
  void ClearIndex();
  // Sets every location of data file n to "not stored"; returns how many.
  uint32_t InvalidateFile(uint32_t nFile);
  // Rebuilds the free-space map from the location table; bFixHeaders also repairs the space
  // words of the resources before gaps.
  void UpdateUnusedSpace(bool bFixHeaders);
  // Sub-folder sources: marks which copy (this or main's) serves each resource both know.
  void LinkToMainSource(LocalRDBSource_c& main);

  // Binary search on (type, instance). bSkipExcluded: a location with RDBLOCATIONFLAG_Excluded
  // counts as absent. Copies the location (and its table position) out under the index lock.
  [[nodiscard]] bool FindLocation(const ResourceID_t& id, bool bSkipExcluded, RDBLocation_s* pLocation = nullptr,
                                  uint32_t* pPosition = nullptr);
  // Stores data (from its start) as the new copy of the resource at table position nPosition:
  // allocates space (creating data files when needed), writes header and bytes, and updates
  // the location (stored MD5 = expected MD5, out-of-date/excluded/fallback/broken/requested
  // cleared). On failure the location gets RDBLOCATIONFLAG_Broken and the result is false.
  // Any thread; takes the index lock.
  [[nodiscard]] bool InsertResource(IOBase& data, uint32_t nPosition);
  // The same for the resource with this identifier (false when the table lacks it).
  [[nodiscard]] bool InsertResource(IOBase& data, const ResourceID_t& id);
  // Clears RDBLOCATIONFLAG_Broken and sets RDBLOCATIONFLAG_OutOfDate; false when unknown.
  bool MarkOutOfDate(const ResourceID_t& id);

  // Space management (index lock held by the caller or taken here).
  [[nodiscard]] RDBFreeSpace_s AllocateSpace(uint32_t nSize);
  [[nodiscard]] RDBFreeSpace_s AllocateForInsert(uint32_t nSize);
  [[nodiscard]] bool CreateDataFile(uint32_t nFile, uint64_t nSize);
  void AddFreeSpace(uint8_t nFile, uint32_t nOffset, uint32_t nPrecOffset, uint32_t nSpace);
  // A copy of the free-space map in map order (by space, then insertion).
  std::vector<RDBFreeSpace_s> GetFreeSpace();

  // RDBSource_c operations.
  uint32_t GetKind() const override { return RDBSOURCEKIND_Local; }
  [[nodiscard]] bool HasResource(const ResourceID_t& id) override;
  [[nodiscard]] RDBFetchResult_e FetchResource(const ResourceID_t& id, ResourceBuffer& buffer,
                                               uint32_t nFlags) override;
  [[nodiscard]] RDBFetchResult_e FetchResourceRange(const ResourceID_t& id, IOBase& output, uint32_t nFlags,
                                                    uint32_t nOffset, uint32_t nLength) override;
  uint32_t GetInstances(uint32_t nType, IOBase& output) override;
  // 1: opened; 0: unknown resource; 2: not stored or out of date (a download was requested).
  uint32_t OpenStream(RDBStream_s& stream) override;
  uint32_t ReadStream(RDBStream_s& stream, void* pDestination, uint32_t nSize) override;
  void CloseStream(RDBStream_s& stream) override;
  // Refuses (false) when the index is empty or the location is excluded; requests a download
  // for a copy that is not current (refuses on a read-only source); then queues.
  bool AddRequest(const ResourceRequestPtr& pRequest, bool bAtFront) override;
  uint32_t GetQueueLength() override;
  // Serves queued requests in disk order: stored ones by (file, offset), then the rest.
  ResourceRequestPtr PopRequest() override;

  // Bundles (from the hash index import) and bundle groups (from the bundle groups file).
  void SetBundles(std::vector<Bundle> bundles);
  std::vector<Bundle> GetBundles();
  void SetBundleGroup(uint32_t nIndex, const String& name, bool bDefaultSelected);
  void AddBundleToGroup(const String& bundleName, uint32_t nGroupIndex);
  void ClearBundleGroups();
  std::vector<BundleGroup> GetBundleGroups();

  // The update machinery's hold on the tables while it changes the life of resources (inside
  // EditLocations, index lock held): the tables read-only, and a location changed only through
  // the named operations of RDBLocation_s. A broken mark and a given-up copy mark the index
  // changed; a request is of one run only and does not.
  class LocationEditor_c {
   public:
    const Tables_s& Tables() const { return m_Tables; }
    void MarkRequested(size_t nPosition) { m_Tables.m_Locations[nPosition].MarkRequested(); }
    void ClearRequested(size_t nPosition) { m_Tables.m_Locations[nPosition].ClearRequested(); }
    void MarkBroken(size_t nPosition);
    void ForgetStoredCopy(size_t nPosition);

   private:
    friend class LocalRDBSource_c;
    LocationEditor_c(LocalRDBSource_c& source, Tables_s& tables) : m_Source(source), m_Tables(tables) {}
    LocalRDBSource_c& m_Source;
    Tables_s& m_Tables;
  };

  // Runs f(const Tables_s&) under the index lock and returns its result: a read-only view.
  template <typename F>
  auto WithTables(F&& f) {
    std::lock_guard<std::recursive_mutex> guard(m_IndexLock);
    return f(std::as_const(m_Tables));
  }
  // Runs f(LocationEditor_c&) under the index lock and returns its result.
  template <typename F>
  auto EditLocations(F&& f) {
    std::lock_guard<std::recursive_mutex> guard(m_IndexLock);
    LocationEditor_c editor(*this, m_Tables);
    return f(editor);
  }
  // A hash index becomes the tables. Under the index lock, build(const Tables_s& current,
  // Tables_s& next) fills next (sorted, equal length) from the current tables and the index and
  // returns true; the store then installs next with rootHash, marks the index changed unless
  // both stayed as they were (a first index always counts as a change) and rebuilds the
  // free-space map. When build returns false (a stop was requested) the tables are emptied
  // instead and "index changed" is cleared. Returns build's result.
  template <typename F>
  bool ApplyIndex(const MD5Hash_t& rootHash, F&& build) {
    std::lock_guard<std::recursive_mutex> guard(m_IndexLock);
    Tables_s next;
    if (!build(std::as_const(m_Tables), next)) {
      AbandonIndexLocked();
      return false;
    }
    InstallIndexLocked(std::move(next), rootHash);
    return true;
  }
  // The store's own rebuild (a validation, IndexRebuild.h) writes what it found in the data
  // files into the tables: f(Tables_s&) under the index lock; f keeps both tables sorted and of
  // equal length; the index is marked changed.
  template <typename F>
  void RebuildTables(F&& f) {
    std::lock_guard<std::recursive_mutex> guard(m_IndexLock);
    f(m_Tables);
    MarkIndexChanged();
  }
  // A hash index that names the resources of the tables and no others, in their order, is merged
  // into the tables where they stand: no second copy of them (which a large index would double).
  // Under the index lock, merge(Tables_s& tables, bool& bChanged) first compares the keys and
  // gives NotInPlace, with nothing changed, when they differ (ApplyIndex is the way then);
  // otherwise it changes locations only through the operations of RDBLocation_s, never a key,
  // sets bChanged when it changed one and gives Merged: the store then takes rootHash, marks the
  // index changed when anything changed (or the root hash did) and rebuilds the free-space map.
  // Stopped (a stop was requested midway): the tables are emptied, "index changed" cleared, as
  // ApplyIndex does.
  enum class IndexMerge_e : uint8_t { Merged, NotInPlace, Stopped };
  template <typename F>
  IndexMerge_e MergeIndexInPlace(const MD5Hash_t& rootHash, F&& merge) {
    std::lock_guard<std::recursive_mutex> guard(m_IndexLock);
    bool bChanged = false;
    const IndexMerge_e eMerge = merge(m_Tables, bChanged);
    if (eMerge == IndexMerge_e::Stopped) AbandonIndexLocked();
    if (eMerge == IndexMerge_e::Merged) FinishIndexInPlaceLocked(bChanged, rootHash);
    return eMerge;
  }
  // Replaces both tables (sorted, equal length) and sets "index changed"; false otherwise.
  [[nodiscard]] bool ReplaceTables(Tables_s tables);
  uint32_t GetResourceCount();
  void MarkIndexChanged() { SetFlags(RDBSOURCEFLAG_IndexChanged); }

  MD5Hash_t GetRootHash();
  void SetRootHash(const MD5Hash_t& hash);
  uint32_t GetFilesInUse();
  const String& GetFolder() const { return m_Folder; }
  // Folder + "%02d.rdbdata".
  String GetDataFileName(uint32_t nFile) const;

  void SetDownloadRequester(RDBDownloadRequester_c* pRequester) { m_pRequester.store(pRequester); }
  void SetFreeSpaceFunction(FreeSpaceFunction_t function);
  // The process-wide time of the last index save (seconds since 1970); the 60-second rule of
  // SaveIndices counts from it.
  static int64_t GetLastIndexSaveTime();
  static void SetLastIndexSaveTime(int64_t nSeconds);

 private:
  struct Slot_s {
    String m_Name;
    std::shared_ptr<Platform_n::File_c> m_pFile;  // open for reading, or null
  };

  // Index-lock-held helpers.
  void InstallIndexLocked(Tables_s next, const MD5Hash_t& rootHash);
  void FinishIndexInPlaceLocked(bool bChanged, const MD5Hash_t& rootHash);
  void AbandonIndexLocked();
  bool ReadIndexFile(IOBase& file, const String& path);
  bool WriteIndexFile(IOBase& file) { return WriteIndexFile(file, m_Tables); }
  bool WriteIndexFile(IOBase& file, const Tables_s& tables);
  void ClearTablesLocked();
  void UpdateFilesInUseLocked();
  int64_t FindPositionLocked(uint32_t nType, uint32_t nInstance) const;
  // *ppFile receives the block's write handle. Without bWriteHeader the caller writes the
  // block's header itself (with the data, in one write).
  RDBFreeSpace_s AllocateSpaceLocked(uint32_t nSize, Platform_n::File_c** ppFile, bool bWriteHeader);
  RDBFreeSpace_s AllocateForInsertLocked(uint32_t nSize, Platform_n::File_c** ppFile, bool bWriteHeader);
  void NoteWriteFailure(const Platform_n::File_c& file);
  // The write handle of data file n, opened on first use; nullptr when it cannot be opened.
  Platform_n::File_c* GetWriteFile(uint32_t nFile);
  void DropWriteFiles();
  // Makes every byte written to the data files durable; an index save calls it first, so an
  // index never outlives (a power cut) the data it calls current. False when a sync fails.
  [[nodiscard]] bool SyncDataFilesLocked();
  uint64_t GetFreeDiskSpaceForFolder();

  // File-lock helpers.
  std::shared_ptr<Platform_n::File_c> GetSlotFile(uint32_t nFile);
  void SetSlotFile(uint32_t nFile, std::shared_ptr<Platform_n::File_c> pFile);
  void CloseAllSlots();

  // Fetch helpers (no lock held on entry).
  bool ReadStored(const RDBLocation_s& location, IOBuffer& buffer);
  RDBFetchResult_e CheckAndDecode(const ResourceID_t& id, const RDBLocation_s& location, ResourceBuffer& buffer,
                                  uint32_t nFlags);
  RDBFetchResult_e FetchResourceDepth(const ResourceID_t& id, ResourceBuffer& buffer, uint32_t nFlags, uint32_t nDepth);
  RDBFetchResult_e FetchRangeDepth(const ResourceID_t& id, IOBase& output, uint32_t nFlags, uint32_t nOffset,
                                   uint32_t nLength, uint32_t nDepth);
  bool RequestDownload(const ResourceID_t& id, bool bSynchronous);
  void LogDownload(const char* pzFormat, const ResourceID_t& id);
  // The stored-bytes rule of SaveIndices (index lock held).
  bool IsSaveDueByStoredBytesLocked() const;

  String m_Folder;  // ends with "/"

  std::recursive_mutex m_IndexLock;
  // Guarded by m_IndexLock
  Tables_s m_Tables;
  MD5Hash_t m_RootHash;
  uint8_t m_nFilesInUse { 0 };
  uint64_t m_nBytesSinceWriteback { 0 };
  uint64_t m_nBytesStoredSinceSave { 0 };  // by inserts, headers included
  std::vector<Bundle> m_Bundles;
  std::vector<BundleGroup> m_BundleGroups;
  std::multimap<uint32_t, RDBFreeSpace_s> m_FreeSpace;  // keyed by m_nSpace
  // Write handles, separate from the read slots (a read never waits for a write handle);
  // opened on first use and kept, dropped whenever the data files may have been replaced.
  std::array<std::unique_ptr<Platform_n::File_c>, RDBDATA_MaxFiles> m_WriteFiles;
  std::vector<uint8_t> m_InsertStaging;  // header + data of the insert being written

  std::recursive_mutex m_FileLock;
  std::array<Slot_s, RDBDATA_MaxFiles> m_Slots;  // Guarded by m_FileLock

  std::recursive_mutex m_LocalQueueLock;
  std::deque<ResourceRequestPtr> m_LocalRequests;  // Guarded by m_LocalQueueLock; disk order

  std::atomic<RDBDownloadRequester_c*> m_pRequester { nullptr };
  std::mutex m_FreeSpaceFunctionLock;
  FreeSpaceFunction_t m_FreeSpaceFunction;  // Guarded by m_FreeSpaceFunctionLock
};
