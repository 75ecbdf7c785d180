// LocalRDBSource_c: space inside the data files. Free gaps are kept in a map ordered by size
// and taken best-fit; a block is split when at least 128 bytes would remain. Data files are
// created at their full capacity as sparse files, so creating one writes only its tag.
#include <algorithm>
#include <cerrno>
#include <system_error>

#include "core/Assert.h"
#include "core/Debug.h"
#include "core/FileSystem.h"
#include "core/IOBuffer.h"
#include "platform/FileSystem.h"
#include "rdb/store/LocalRDBSource.h"

namespace {

constexpr const char* kCategory = "ResourceManager";
// Stored bytes after which the data file's writeback is started.
constexpr uint64_t kWritebackBytes = 8u << 20;

bool IsOutOfSpaceError(int nError) {
  return nError == static_cast<int>(std::errc::no_space_on_device) || nError == EDQUOT;
}

}  // namespace

void LocalRDBSource_c::SetFreeSpaceFunction(FreeSpaceFunction_t function) {
  std::lock_guard<std::mutex> guard(m_FreeSpaceFunctionLock);
  m_FreeSpaceFunction = std::move(function);
}

uint64_t LocalRDBSource_c::GetFreeDiskSpaceForFolder() {
  {
    std::lock_guard<std::mutex> guard(m_FreeSpaceFunctionLock);
    if (m_FreeSpaceFunction) return m_FreeSpaceFunction(m_Folder);
  }
  return Platform_n::CurrentFileSystem().GetFreeDiskSpace(m_Folder);
}

void LocalRDBSource_c::NoteWriteFailure(const Platform_n::File_c& file) {
  // Data files are sparse: a full disk shows up when their holes are written, not when they
  // are created. The patch engine must learn that the disk is full (AnyLocalSourceOutOfSpace).
  if (IsOutOfSpaceError(file.LastError()) && !AnyFlagsSet(RDBSOURCEFLAG_OutOfSpace)) {
    SetFlags(RDBSOURCEFLAG_OutOfSpace);
    dbPrint(DBLEVEL_Error, kCategory, "Disk full while writing rdbdata files in %s", m_Folder.c_str());
  }
}

void LocalRDBSource_c::AddFreeSpace(uint8_t nFile, uint32_t nOffset, uint32_t nPrecOffset, uint32_t nSpace) {
  std::lock_guard<std::recursive_mutex> guard(m_IndexLock);
  RDBFreeSpace_s space { nFile, nOffset, nSpace, nPrecOffset };
  m_FreeSpace.emplace(nSpace, space);  // after equal keys: first inserted, first taken
  if (_dbShouldOutput(DBLEVEL_Detail2, kCategory)) {
    dbPrint(DBLEVEL_Detail2, kCategory, "Found unused space:%8d bytes at %3u:%u-%u", static_cast<int>(nSpace), nFile,
            nOffset, nOffset + nSpace);
  }
}

std::vector<RDBFreeSpace_s> LocalRDBSource_c::GetFreeSpace() {
  std::lock_guard<std::recursive_mutex> guard(m_IndexLock);
  std::vector<RDBFreeSpace_s> spaces;
  spaces.reserve(m_FreeSpace.size());
  for (const auto& entry : m_FreeSpace) spaces.push_back(entry.second);
  return spaces;
}

Platform_n::File_c* LocalRDBSource_c::GetWriteFile(uint32_t nFile) {
  if (nFile >= RDBDATA_MaxFiles) return nullptr;
  std::unique_ptr<Platform_n::File_c>& pFile = m_WriteFiles[nFile];
  if (pFile) return pFile.get();
  auto pNew = std::make_unique<Platform_n::File_c>();
  String name = GetDataFileName(nFile);
  if (!pNew->Open(name, Platform_n::FILEOPEN_Read | Platform_n::FILEOPEN_Write | Platform_n::FILEOPEN_RandomAccess)) {
    dbPrint(DBLEVEL_Error, kCategory, "Unable to open %s for writing: %s", name.c_str(),
            Platform_n::ErrorText(pNew->LastError()).c_str());
    return nullptr;
  }
  pFile = std::move(pNew);
  return pFile.get();
}

void LocalRDBSource_c::DropWriteFiles() {
  std::lock_guard<std::recursive_mutex> guard(m_IndexLock);
  for (auto& pFile : m_WriteFiles) pFile.reset();
}

bool LocalRDBSource_c::SyncDataFilesLocked() {
  for (uint32_t n = 0; n < RDBDATA_MaxFiles; ++n) {
    // Syncing any handle of a file makes all of its written bytes durable.
    std::shared_ptr<Platform_n::File_c> pSlot;
    Platform_n::File_c* pFile = m_WriteFiles[n].get();
    if (pFile == nullptr) {
      pSlot = GetSlotFile(n);
      pFile = pSlot.get();
    }
    if (pFile != nullptr && !pFile->Sync()) {
      dbPrint(DBLEVEL_Error, kCategory, "Unable to sync %s: %s", GetDataFileName(n).c_str(),
              Platform_n::ErrorText(pFile->LastError()).c_str());
      return false;
    }
  }
  return true;
}

RDBFreeSpace_s LocalRDBSource_c::AllocateSpace(uint32_t nSize) {
  std::lock_guard<std::recursive_mutex> guard(m_IndexLock);
  Platform_n::File_c* pFile = nullptr;
  return AllocateSpaceLocked(nSize, &pFile, true);
}

RDBFreeSpace_s LocalRDBSource_c::AllocateSpaceLocked(uint32_t nSize, Platform_n::File_c** ppFile, bool bWriteHeader) {
  const uint64_t nNeeded = RoundUp4(nSize) + RDBDATA_ResourceHeaderSize;
  if (nNeeded > UINT32_MAX) return RDBFreeSpace_s {};
  for (;;) {
    auto it = m_FreeSpace.lower_bound(static_cast<uint32_t>(nNeeded));
    if (it == m_FreeSpace.end()) return RDBFreeSpace_s {};
    RDBFreeSpace_s block = it->second;
    m_FreeSpace.erase(it);
    bool bSplit = block.m_nSpace - nNeeded >= RDBDATA_MinTrackedGap;
    RDBFreeSpace_s rest;
    if (bSplit) {
      rest = RDBFreeSpace_s { block.m_nRDBFile, static_cast<uint32_t>(block.m_nOffset + nNeeded),
                              static_cast<uint32_t>(block.m_nSpace - nNeeded),
                              block.m_nOffset + RDBDATA_ResourceHeaderSize };
      block.m_nSpace = static_cast<uint32_t>(nNeeded);
    }
    Platform_n::File_c* pFile = GetWriteFile(block.m_nRDBFile);
    if (pFile == nullptr) continue;  // the block is dropped
    Platform_n::File_c& file = *pFile;
    if (block.m_PrecOffset != 0) {
      if (block.m_PrecOffset < RDBDATA_FileHeaderSize + RDBDATA_ResourceHeaderSize) {
        AssertFailed("space.m_PrecOffset >= sizeof(RDBDataFileHeader)+sizeof(RDBDataResourceHeader)", __FILE__,
                     __LINE__, ASSERTFLAG_ReturnToBreak);
        continue;
      }
      // The resource before the gap must end before it; its space then shrinks to reach this
      // block's header.
      uint8_t aHeader[8] {};
      bool bRead = file.ReadAt(aHeader, 8, block.m_PrecOffset - 8) == 8;
      uint32_t nPrecSize = LoadLE32(aHeader);
      uint32_t nPrecSpace = LoadLE32(aHeader + 4);
      if (!bRead || block.m_nOffset < block.m_PrecOffset + RoundUp4(nPrecSize)) {
        dbPrint(DBLEVEL_Error, kCategory,
                "Free space at %u:%u is no consistent with rdbdatafile (precoff=%u precsize=%u precspace=%u)",
                block.m_nRDBFile, block.m_nOffset, block.m_PrecOffset, nPrecSize, nPrecSpace);
        continue;
      }
      uint8_t aSpace[4];
      StoreLE32(aSpace, block.m_nOffset - block.m_PrecOffset);
      if (file.WriteAt(aSpace, 4, block.m_PrecOffset - 4) != 4) {
        NoteWriteFailure(file);
        continue;
      }
    }
    if (bWriteHeader) {
      uint8_t aHeader[RDBDATA_ResourceHeaderSize] {};
      StoreLE32(aHeader + 8, nSize);
      StoreLE32(aHeader + 12, block.m_nSpace - RDBDATA_ResourceHeaderSize);
      if (file.WriteAt(aHeader, sizeof(aHeader), block.m_nOffset) != sizeof(aHeader)) {
        NoteWriteFailure(file);
        continue;
      }
    }
    if (bSplit) {
      // Without it a walk of the file's headers (the index rebuild) would stop at the zeros
      // here and never reach the resources stored later beyond this space.
      uint8_t aFree[RDBDATA_ResourceHeaderSize] {};
      StoreLE32(aFree, RDBDATA_FreeBlockType);
      StoreLE32(aFree + 4, RDBDATA_FreeBlockInstance);
      StoreLE32(aFree + 12, rest.m_nSpace - RDBDATA_ResourceHeaderSize);
      if (file.WriteAt(aFree, sizeof(aFree), rest.m_nOffset) != sizeof(aFree)) NoteWriteFailure(file);
      AddFreeSpace(rest.m_nRDBFile, rest.m_nOffset, rest.m_PrecOffset, rest.m_nSpace);
    }
    *ppFile = pFile;
    return block;
  }
}

RDBFreeSpace_s LocalRDBSource_c::AllocateForInsert(uint32_t nSize) {
  std::lock_guard<std::recursive_mutex> guard(m_IndexLock);
  Platform_n::File_c* pFile = nullptr;
  return AllocateForInsertLocked(nSize, &pFile, true);
}

RDBFreeSpace_s LocalRDBSource_c::AllocateForInsertLocked(uint32_t nSize, Platform_n::File_c** ppFile,
                                                         bool bWriteHeader) {
  RDBFreeSpace_s block = AllocateSpaceLocked(nSize, ppFile, bWriteHeader);
  if (block.m_nRDBFile != RDBDATA_NoFile) return block;
  // A slot is free when nothing is open in it and no file of its name exists: a source opened
  // without its files must never truncate an existing data file.
  uint32_t nSlot = RDBDATA_MaxFiles;
  for (uint32_t n = 0; n < RDBDATA_MaxFiles; ++n) {
    if (!GetSlotFile(n) && !Platform_n::PathExists(GetDataFileName(n))) {
      nSlot = n;
      break;
    }
  }
  if (nSlot == RDBDATA_MaxFiles) {
    dbPrint(DBLEVEL_Error, kCategory, "Can't create new rdbdatafile, %d files already used",
            static_cast<int>(RDBDATA_MaxFiles));
    return RDBFreeSpace_s {};
  }
  uint64_t nFree = GetFreeDiskSpaceForFolder();
  uint64_t nCapacity = std::min<uint64_t>(nFree, RDBDATA_FileCapacity);
  bool bCreated = false;
  while (!bCreated && nCapacity > RDBDATA_SmallestNewFile) {
    bCreated = CreateDataFile(nSlot, nCapacity);
    if (!bCreated) SetFlags(RDBSOURCEFLAG_OutOfSpace);
    nCapacity /= 2;
  }
  // A smaller file fitted: the disk has room after all, and the run must not end as if full.
  if (bCreated) ClearFlags(RDBSOURCEFLAG_OutOfSpace);
  if (!bCreated && !AnyFlagsSet(RDBSOURCEFLAG_OutOfSpace)) {
    // Too little room for the smallest data file: every insert would fail, so the disk is full
    // as far as the update is concerned (the patch engine then stops with its disk-full text
    // instead of asking for a restart that cannot help).
    SetFlags(RDBSOURCEFLAG_OutOfSpace);
    dbPrint(DBLEVEL_Error, kCategory, "Not enough free disk space for a new rdbdata file in %s (%llu bytes free)",
            m_Folder.c_str(), static_cast<unsigned long long>(nFree));
  }
  return AllocateSpaceLocked(nSize, ppFile, bWriteHeader);
}

bool LocalRDBSource_c::CreateDataFile(uint32_t nFile, uint64_t nSize) {
  if (nSize <= RDBDATA_FileHeaderSize + RDBDATA_ResourceHeaderSize) {
    AssertFailed("freeSpace > sizeof(RDBDataFileHeader) + sizeof(RDBDataResourceHeader)", __FILE__, __LINE__,
                 ASSERTFLAG_ReturnToBreak);
    return false;
  }
  if (nFile >= RDBDATA_MaxFiles || nSize > UINT32_MAX) return false;
  std::lock_guard<std::recursive_mutex> guard(m_IndexLock);
  if (!IsDirectory(m_Folder) && !CreateDirectoryPath(m_Folder)) return false;
  String name = GetDataFileName(nFile);
  m_WriteFiles[nFile].reset();  // a handle on an older file of this name must not be reused
  {
    Platform_n::File_c file;
    if (!file.Open(name, Platform_n::FILEOPEN_Write | Platform_n::FILEOPEN_Create | Platform_n::FILEOPEN_Truncate)) {
      dbPrint(DBLEVEL_Error, kCategory, "Unable to create %s: %s", name.c_str(),
              Platform_n::ErrorText(file.LastError()).c_str());
      return false;
    }
    // Extending the file leaves a hole: no gigabyte of zeros is written.
    uint8_t aTag[4];
    StoreLE32(aTag, RDBDATA_Tag);
    if (!file.SetSize(nSize) || file.WriteAt(aTag, 4, 0) != 4) {
      dbPrint(DBLEVEL_Error, kCategory, "Unable to create %s of size %llu: %s", name.c_str(),
              static_cast<unsigned long long>(nSize), Platform_n::ErrorText(file.LastError()).c_str());
      file.Close();
      (void)Platform_n::RemoveFile(name);
      return false;
    }
  }
  auto pSlot = std::make_shared<Platform_n::File_c>();
  if (!pSlot->Open(name, Platform_n::FILEOPEN_Read | Platform_n::FILEOPEN_RandomAccess)) {
    (void)Platform_n::RemoveFile(name);
    return false;
  }
  SetSlotFile(nFile, std::move(pSlot));
  if (m_nFilesInUse < nFile + 1) m_nFilesInUse = static_cast<uint8_t>(nFile + 1);
  AddFreeSpace(static_cast<uint8_t>(nFile), RDBDATA_FileHeaderSize, 0,
               static_cast<uint32_t>(nSize - RDBDATA_FileHeaderSize - RDBDATA_ResourceHeaderSize));
  dbPrint(DBLEVEL_Error | DBFLAG_LogOnly, kCategory, "Created new rdbdata file (%d) of size %d",
          static_cast<int>(nFile), static_cast<int>(nSize));
  return true;
}

void LocalRDBSource_c::UpdateUnusedSpace(bool bFixHeaders) {
  std::lock_guard<std::recursive_mutex> guard(m_IndexLock);
  m_FreeSpace.clear();
  struct Stored_s {
    uint8_t m_nFile;
    uint32_t m_nOffset;
    uint32_t m_nSize;
  };
  std::vector<Stored_s> stored;
  stored.reserve(m_Tables.m_Locations.size());
  for (const RDBLocation_s& location : m_Tables.m_Locations) {
    if (location.IsStored() && location.m_nRDBFile < RDBDATA_MaxFiles) {
      stored.push_back({ location.m_nRDBFile, location.m_nOffset, location.m_nSize });
    }
  }
  std::sort(stored.begin(), stored.end(), [](const Stored_s& a, const Stored_s& b) {
    return a.m_nFile != b.m_nFile ? a.m_nFile < b.m_nFile : a.m_nOffset < b.m_nOffset;
  });

  uint64_t nTotal = 0;
  size_t nNext = 0;
  for (uint32_t nFile = 0; nFile < RDBDATA_MaxFiles; ++nFile) {
    size_t nFirst = nNext;
    while (nNext < stored.size() && stored[nNext].m_nFile == nFile) ++nNext;
    const bool bHasResources = nNext > nFirst;
    String name = GetDataFileName(nFile);
    // Files without resources are walked too (their whole space is free) when they exist:
    // otherwise a file whose resources all moved elsewhere would hold its slot for ever.
    if (!bHasResources && !Platform_n::IsRegularFile(name)) continue;
    Platform_n::File_c file;
    uint32_t nMode = Platform_n::FILEOPEN_Read | (bFixHeaders ? uint32_t { Platform_n::FILEOPEN_Write } : 0u);
    if (!file.Open(name, nMode)) {
      dbPrint(DBLEVEL_Error, kCategory, "UpdateUnusedSpace() can't open file %d\n", static_cast<int>(nFile));
      continue;
    }
    uint64_t nLength = file.GetSize();
    if (nLength == 0) continue;
    if (!bHasResources) {
      uint8_t aTag[4] {};
      if (file.ReadAt(aTag, 4, 0) != 4 || LoadLE32(aTag) != RDBDATA_Tag) continue;
      m_nFilesInUse = static_cast<uint8_t>(std::max<uint32_t>(m_nFilesInUse, nFile + 1));
    }
    const uint64_t nCapacity = std::min<uint64_t>(std::max<uint64_t>(nLength, RDBDATA_FileCapacity), UINT32_MAX);
    uint64_t nEnd = RDBDATA_FileHeaderSize;
    uint32_t nPrev = 0;
    for (size_t n = nFirst; n <= nNext; ++n) {
      const bool bLast = n == nNext;
      uint64_t nHeader =
          bLast ? nCapacity
                : (stored[n].m_nOffset >= RDBDATA_ResourceHeaderSize ? stored[n].m_nOffset - RDBDATA_ResourceHeaderSize
                                                                     : 0);
      if (nHeader < nEnd) {
        dbPrint(DBLEVEL_Error, kCategory, "Overlapping resources.");
      } else {
        uint64_t nGap = nHeader - nEnd;
        if (nGap >= RDBDATA_MinTrackedGap) {
          AddFreeSpace(static_cast<uint8_t>(nFile), static_cast<uint32_t>(nEnd), nPrev, static_cast<uint32_t>(nGap));
          nTotal += nGap;
          if (bFixHeaders && nPrev != 0) {
            uint8_t aHeader[8];
            if (file.ReadAt(aHeader, 8, nPrev - 8) == 8) {
              uint64_t nSpace = nGap + RoundUp4(LoadLE32(aHeader));
              if (nSpace != LoadLE32(aHeader + 4) && nSpace <= UINT32_MAX) {
                uint8_t aSpace[4];
                StoreLE32(aSpace, static_cast<uint32_t>(nSpace));
                if (file.WriteAt(aSpace, 4, nPrev - 4) != 4) NoteWriteFailure(file);
              }
            }
          }
        }
      }
      if (bLast) break;
      nPrev = stored[n].m_nOffset;
      // An overlapping resource never moves the end backwards over live data.
      nEnd = std::max<uint64_t>(nEnd, stored[n].m_nOffset + RoundUp4(stored[n].m_nSize));
    }
  }
  dbPrint(DBLEVEL_Important, kCategory, "Found %.1f MB Unused space in all rdbdata files",
          static_cast<double>(nTotal) / 1048576.0);
}

bool LocalRDBSource_c::InsertResource(IOBase& data, const ResourceID_t& id) {
  std::lock_guard<std::recursive_mutex> guard(m_IndexLock);
  int64_t nPosition = FindPositionLocked(id.m_nType, id.m_nInstance);
  if (nPosition < 0) return false;
  return InsertResource(data, static_cast<uint32_t>(nPosition));
}

bool LocalRDBSource_c::InsertResource(IOBase& data, uint32_t nPosition) {
  std::unique_lock<std::recursive_mutex> guard(m_IndexLock);
  if (!AnyFlagsSet(RDBSOURCEFLAG_Writeable)) {
    AssertFailed("m_nFlags & RDBSOURCEFLAG_Writeable", __FILE__, __LINE__, ASSERTFLAG_ReturnToBreak);
    dbPrint(DBLEVEL_Error, kCategory, "Attempting to insert a resource into a read-only RDB.");
    return false;
  }
  (void)data.Seek(0, IOSEEK_Start);
  if (nPosition >= m_Tables.m_Index.size()) {
    AssertFailed("pIndex != NULL", __FILE__, __LINE__, ASSERTFLAG_ReturnToBreak);
    return false;
  }
  const RDBIndex_s index = m_Tables.m_Index[nPosition];
  RDBLocation_s& location = m_Tables.m_Locations[nPosition];
  auto markBroken = [&]() { location.MarkBroken(); };

  const uint64_t nDataSize = data.GetSize();
  if (nDataSize > UINT32_MAX - 64) {
    markBroken();
    return false;
  }
  const uint32_t nSize = static_cast<uint32_t>(nDataSize);
  // Header and data go out in one write; the data is read before any space is taken.
  m_InsertStaging.resize(RDBDATA_ResourceHeaderSize + size_t { nSize });
  uint8_t* pOut = m_InsertStaging.data();
  if (data.Read(pOut + RDBDATA_ResourceHeaderSize, nSize) != nSize) {
    markBroken();
    return false;
  }
  Platform_n::File_c* pFile = nullptr;
  RDBFreeSpace_s block = AllocateForInsertLocked(nSize, &pFile, false);
  if (block.m_nRDBFile == RDBDATA_NoFile || pFile == nullptr) {
    markBroken();
    return false;
  }
  StoreLE32(pOut, index.m_nType);
  StoreLE32(pOut + 4, index.m_nInstance);
  StoreLE32(pOut + 8, nSize);
  StoreLE32(pOut + 12, block.m_nSpace - RDBDATA_ResourceHeaderSize);
  if (pFile->WriteAt(pOut, m_InsertStaging.size(), block.m_nOffset) != m_InsertStaging.size()) {
    dbPrint(DBLEVEL_Error, kCategory, "Unable to write resource %u:%u to %s: %s", index.m_nType, index.m_nInstance,
            GetDataFileName(block.m_nRDBFile).c_str(), Platform_n::ErrorText(pFile->LastError()).c_str());
    NoteWriteFailure(*pFile);
    markBroken();
    return false;
  }
  m_nBytesStoredSinceSave += m_InsertStaging.size();
  // The next index save syncs the data files: the disk gets to work on the bytes well before.
  m_nBytesSinceWriteback += m_InsertStaging.size();
  if (m_nBytesSinceWriteback >= kWritebackBytes) {
    pFile->StartWriteback();
    m_nBytesSinceWriteback = 0;
  }
  if (m_InsertStaging.capacity() > (4u << 20)) std::vector<uint8_t>().swap(m_InsertStaging);  // keep no huge buffer
  location.m_nRDBFile = block.m_nRDBFile;
  location.m_nOffset = block.m_nOffset + RDBDATA_ResourceHeaderSize;
  location.m_nSize = nSize;
  location.m_nFlags &= RDBLOCATIONFLAG_KeptByInsert;
  location.m_StoredHash = location.m_ExpectedHash;
  MarkIndexChanged();
  const bool bSaveDue = IsSaveDueByStoredBytesLocked();
  guard.unlock();
  // A fast download stores much between two passes of the patch thread (which saves too): the
  // index follows the stored bytes from here.
  if (bSaveDue) (void)SaveIndices(false);
  // A queued request may be waiting for exactly this resource.
  if (GetQueueLength() > 0) Wake();
  return true;
}
