// Prepatch import: ReadPrepatch and ImportPrepatches.
#include "rdb/update/Prepatch.h"

#include <algorithm>
#include <memory>

#include "core/Debug.h"
#include "core/IOBuffer.h"
#include "platform/Clock.h"
#include "rdb/store/RDBFormats.h"
#include "rdb/update/ResourcePatch.h"

namespace {

// Shared by the log lines here, all of which go out under this category.
constexpr const char* kCategory = "LocalRDBSource";
// Tag, version, expiry time and list offset, four 32-bit values, so item bytes can start at offset
// 16.
constexpr uint32_t kFileHeaderSize = 16;

double ToMB(uint64_t nBytes) { return static_cast<double>(nBytes) / 1048576.0; }

// There is no length check: p must have 16 readable bytes. The callers pass p + 16 of a 32-byte
// entry and p + 16 or p + 32 of a 48-byte one, so the last hash ends exactly where its entry ends.
MD5Hash_t LoadHash(const uint8_t* p) {
  MD5Hash_t hash;
  std::copy(p, p + 16, hash.m_aBytes.begin());
  return hash;
}

// A current copy is refused even when the hash matches, and an entry for any version other than
// the expected one is refused even when nothing is stored. Asked twice, when a file is scanned and
// again just before the item is stored.
bool NeedsResource(const RDBLocation_s& location, const MD5Hash_t& hash) {
  return (!location.IsStored() || location.AnyFlagsSet(RDBLOCATIONFLAG_OutOfDate)) && location.m_ExpectedHash == hash;
}

// A patch needs its base: the stored copy must be exactly the version it starts from. A resource
// that is not stored can therefore only come from a whole resource entry.
bool NeedsPatch(const RDBLocation_s& location, const MD5Hash_t& oldHash, const MD5Hash_t& newHash) {
  return location.AnyFlagsSet(RDBLOCATIONFLAG_OutOfDate) && location.IsStored() && location.m_StoredHash == oldHash &&
         location.m_ExpectedHash == newHash;
}

// Reads size bytes at offset of the prepatch; the messages name what is read.
enum class ItemRead_e { Ok, Seek, Read };
// The offset is tested first so that the subtraction below cannot wrap. In a file of 100 bytes,
// offset 101 gives Seek, offset 90 with size 20 gives Read because only 10 bytes follow, and
// offset 100 with size 0 gives Ok with an empty buffer.
ItemRead_e ReadItem(RDBPrePatch_t& record, uint32_t nOffset, uint32_t nSize, IOBuffer& bytes) {
  if (nOffset > record.m_nFileSize) return ItemRead_e::Seek;
  if (nSize > record.m_nFileSize - nOffset || !bytes.SetSize(nSize)) return ItemRead_e::Read;
  if (nSize > 0 && record.m_File.ReadAt(bytes.GetData(), nSize, nOffset) != nSize) return ItemRead_e::Read;
  (void)bytes.Seek(0, IOSEEK_Start);
  return ItemRead_e::Ok;
}

}  // namespace

// Expects a fresh record, since the selected entries are appended and the byte sums added up. On
// success the file stays open, because ImportPrepatches reads the item bytes through it later; on
// failure the record may be half filled and the caller drops it.
bool ReadPrepatch(LocalRDBSource_c& source, RDBPrePatch_t& record, const String& name) {
  const char* pzName = name.c_str();
  record.m_Name = name;
  if (!record.m_File.Open(name, Platform_n::FILEOPEN_Read | Platform_n::FILEOPEN_RandomAccess)) {
    dbPrint(DBLEVEL_Error, kCategory, "Could not open prepatch %s\n", pzName);
    return false;
  }
  record.m_nFileSize = record.m_File.GetSize();
  uint8_t aHeader[kFileHeaderSize] {};
  // A short read is not refused at once: tag and version are judged first, each only if its bytes
  // arrived, so an empty file is reported as unknown magic 00000000. The full header length is
  // checked with the list offset below.
  const uint64_t nHeaderRead = record.m_File.ReadAt(aHeader, kFileHeaderSize, 0);
  const uint32_t nTag = nHeaderRead >= 4 ? LoadLE32(aHeader) : 0;
  if (nTag != PREPATCH_Tag) {
    dbPrint(DBLEVEL_Error, kCategory, "Prepatch %s has unknown magic %08x\n", pzName, nTag);
    return false;
  }
  record.m_nVersion = nHeaderRead >= 8 ? LoadLE32(aHeader + 4) : 0;
  if (record.m_nVersion != 1 && record.m_nVersion != 2) {
    dbPrint(DBLEVEL_Error, kCategory, "Prepatch %s has unknown version %d\n", pzName,
            static_cast<int>(record.m_nVersion));
    return false;
  }
  record.m_nExpiryTime = LoadLE32(aHeader + 8);
  const uint32_t nListOffset = LoadLE32(aHeader + 12);
  // List tag and resource count, plus the patch count in version 2. Reading 12 bytes of a version
  // 1 list would take the first entry's type for a patch count.
  const uint32_t nListHeader = record.m_nVersion == 2 ? 12 : 8;
  // An offset equal to the file size passes here; nothing can then be read at it, so the list tag
  // becomes 0 and the next check refuses the file.
  if (nHeaderRead != kFileHeaderSize || nListOffset > record.m_nFileSize) {
    dbPrint(DBLEVEL_Error, kCategory, "Prepatch %s, failed to seek to resource list at %d\n", pzName,
            static_cast<int>(nListOffset));
    return false;
  }
  uint8_t aList[12] {};
  const uint64_t nListRead = record.m_File.ReadAt(aList, nListHeader, nListOffset);
  const uint32_t nListTag = nListRead >= 4 ? LoadLE32(aList) : 0;
  if (nListTag != PREPATCH_ListTag) {
    dbPrint(DBLEVEL_Error, kCategory, "Prepatch %s has unknown resource list magic %08x at %d\n", pzName, nListTag,
            static_cast<int>(nListOffset));
    return false;
  }
  if (nListRead != nListHeader) {
    dbPrint(DBLEVEL_Error, kCategory, "Prepatch %s failed while reading resource index", pzName);
    return false;
  }
  const uint32_t nResources = LoadLE32(aList + 4);
  const uint32_t nPatches = record.m_nVersion == 2 ? LoadLE32(aList + 8) : 0;
  // The two limits bound the tables at 500,000 x 32 = 16,000,000 and 500,000 x 48 = 24,000,000
  // bytes, whatever the file claims.
  if (nResources > PREPATCH_MaxCount) {
    dbPrint(DBLEVEL_Error, kCategory, "Prepatch %s has unreasonable high resource count %u", pzName, nResources);
    return false;
  }
  if (nPatches > PREPATCH_MaxCount) {
    dbPrint(DBLEVEL_Error, kCategory, "Prepatch %s has unreasonable high patch count %u", pzName, nPatches);
    return false;
  }
  record.m_nResourceCount = nResources;
  record.m_nPatchCount = nPatches;

  // Both tables in one block each, after checking that the file holds them.
  const uint64_t nResourceStart = uint64_t { nListOffset } + nListHeader;
  // The sums are kept in 64 bits because the list offset may lie near the 32-bit limit:
  // 4,294,967,290 + 12 would wrap to 6 and pass the length check.
  const uint64_t nResourceBytes = uint64_t { nResources } * PREPATCH_ResourceEntrySize;
  const uint64_t nPatchBytes = uint64_t { nPatches } * PREPATCH_PatchEntrySize;
  std::vector<uint8_t> resourceTable;
  // The comma expression runs only when the length check has passed, so a large count in a short
  // file is refused before its table is allocated.
  if (nResourceStart + nResourceBytes > record.m_nFileSize ||
      (resourceTable.resize(nResourceBytes),
       record.m_File.ReadAt(resourceTable.data(), nResourceBytes, nResourceStart) != nResourceBytes)) {
    dbPrint(DBLEVEL_Error, kCategory, "Prepatch %s failed while reading resource index", pzName);
    return false;
  }
  std::vector<uint8_t> patchTable;
  const uint64_t nPatchStart = nResourceStart + nResourceBytes;
  if (nPatchStart + nPatchBytes > record.m_nFileSize ||
      (patchTable.resize(nPatchBytes),
       record.m_File.ReadAt(patchTable.data(), nPatchBytes, nPatchStart) != nPatchBytes)) {
    dbPrint(DBLEVEL_Error, kCategory, "Prepatch %s failed while reading patch index", pzName);
    return false;
  }

  // What the source still needs.
  uint64_t nResourceTotal = 0, nPatchTotal = 0;
  // The selection holds for the tables as they are during this call. Imports of other files may
  // change them before an item's turn comes, which is why ImportPrepatches tests each item again.
  source.WithTables([&](const LocalRDBSource_c::Tables_s& tables) {
    for (uint32_t n = 0; n < nResources; ++n) {
      const uint8_t* p = resourceTable.data() + uint64_t { n } * PREPATCH_ResourceEntrySize;
      RDBPrePatchResource_t entry { LoadLE32(p), LoadLE32(p + 4), LoadLE32(p + 8), LoadLE32(p + 12), LoadHash(p + 16) };
      // Added before the filter, so that the log can set the bytes used against all the bytes
      // listed.
      nResourceTotal += entry.m_nSize;
      int64_t nPosition = tables.FindPosition(entry.m_nType, entry.m_nInstance);
      // A negative position means that the tables do not know the resource. Such entries are
      // passed over: a prepatch fills in resources the index names but adds none.
      if (nPosition < 0 || !NeedsResource(tables.m_Locations[static_cast<size_t>(nPosition)], entry.m_Hash)) continue;
      record.m_Resources.push_back(entry);
      record.m_nResourceBytes += entry.m_nSize;
    }
    for (uint32_t n = 0; n < nPatches; ++n) {
      const uint8_t* p = patchTable.data() + uint64_t { n } * PREPATCH_PatchEntrySize;
      // The old hash comes before the new one in the file. NeedsPatch compares them with the
      // stored and the expected hash in that order.
      RDBPrePatchPatch_t entry { LoadLE32(p),      LoadLE32(p + 4),  LoadLE32(p + 8),
                                 LoadLE32(p + 12), LoadHash(p + 16), LoadHash(p + 32) };
      nPatchTotal += entry.m_nSize;
      int64_t nPosition = tables.FindPosition(entry.m_nType, entry.m_nInstance);
      if (nPosition < 0 ||
          !NeedsPatch(tables.m_Locations[static_cast<size_t>(nPosition)], entry.m_OldHash, entry.m_NewHash))
        continue;
      record.m_Patches.push_back(entry);
      record.m_nPatchBytes += entry.m_nSize;
    }
  });
  dbPrint(DBLEVEL_Important, kCategory, "Using %u/%u (%.2f MB/%.2f MB) resources from prepatch %s",
          static_cast<uint32_t>(record.m_Resources.size()), nResources, ToMB(record.m_nResourceBytes),
          ToMB(nResourceTotal), pzName);
  dbPrint(DBLEVEL_Important, kCategory, "Using %u/%u (%.2f MB/%.2f MB) resources patches from prepatch %s",
          static_cast<uint32_t>(record.m_Patches.size()), nPatches, ToMB(record.m_nPatchBytes), ToMB(nPatchTotal),
          pzName);
  return true;
}

// Works in two passes. All files are read first, so that the item and byte totals are known before
// the first progress report; then each file is imported, closed and perhaps deleted.
PrepatchImportResult_s ImportPrepatches(LocalRDBSource_c& source, const ImportProgress_t& reporter) {
  PrepatchImportResult_s result;
  String folder;
  std::vector<Platform_n::FolderEntry_s> entries;
  // A folder that cannot be resolved or listed is no error: the result stays all zero and nothing
  // is logged.
  if (!Platform_n::ResolveCaseInsensitive(PREPATCH_Folder, folder) ||
      !Platform_n::ListFolder(folder, PREPATCH_Pattern, entries)) {
    return result;
  }
  // The order decides which file delivers an item that several carry: the first that succeeds,
  // after which the later ones find it no longer needed.
  std::sort(entries.begin(), entries.end(),
            [](const Platform_n::FolderEntry_s& a, const Platform_n::FolderEntry_s& b) { return a.m_Name < b.m_Name; });

  std::vector<std::unique_ptr<RDBPrePatch_t>> records;
  uint32_t nItemsTotal = 0;
  uint64_t nBytesTotal = 0;
  for (const Platform_n::FolderEntry_s& entry : entries) {
    if (entry.m_bIsFolder) continue;
    auto pRecord = std::make_unique<RDBPrePatch_t>();
    // An unreadable file gets no record, so it is neither counted nor reached by the deletion
    // below.
    if (!ReadPrepatch(source, *pRecord, folder + "/" + entry.m_Name)) continue;
    // An item selected from two files counts twice here. The second one is skipped during the
    // import but still passes through itemDone, so the done count can reach the total.
    nItemsTotal += static_cast<uint32_t>(pRecord->m_Resources.size() + pRecord->m_Patches.size());
    nBytesTotal += pRecord->m_nResourceBytes + pRecord->m_nPatchBytes;
    records.push_back(std::move(pRecord));
  }
  result.m_nFiles = static_cast<uint32_t>(records.size());
  result.m_nItemsTotal = nItemsTotal;

  ProgressThrottle_c throttle;
  uint32_t nItemsDone = 0;
  uint64_t nBytesDone = 0;
  // After every item: counted, and reported at most once per second. False: cancelled.
  auto itemDone = [&](uint32_t nSize) {
    // The throttle is asked before the reporter, and only when there is one. Cancelling sets the
    // flag that the loops below test; the item just finished stays stored.
    nItemsDone += 1;
    nBytesDone += nSize;
    if (reporter && throttle.IsDue() && !reporter(nItemsDone, nItemsTotal, nBytesDone, nBytesTotal))
      result.m_bCancelled = true;
    return !result.m_bCancelled;
  };

  IOBuffer bytes;
  for (std::unique_ptr<RDBPrePatch_t>& pRecord : records) {
    if (result.m_bCancelled) break;
    RDBPrePatch_t& record = *pRecord;
    const char* pzName = record.m_Name.c_str();
    dbPrint(DBLEVEL_Important, kCategory, "Starting import of prepatch %s\n", pzName);

    for (const RDBPrePatchResource_t& item : record.m_Resources) {
      if (result.m_bCancelled) break;
      const ResourceID_t id(item.m_nType, item.m_nInstance);
      // Another prepatch may have stored it meanwhile.
      RDBLocation_s location;
      // The copy of the location also supplies the expected hash for the check below. It is read
      // only when FindLocation succeeded.
      bool bNeeded = source.FindLocation(id, false, &location) && NeedsResource(location, item.m_Hash);
      if (bNeeded) {
        ItemRead_e read = ReadItem(record, item.m_nOffset, item.m_nSize, bytes);
        if (read == ItemRead_e::Seek) {
          dbPrint(DBLEVEL_Error, kCategory, "Prepatch %s, failed to seek to resource %u:%u at %d\n", pzName, id.m_nType,
                  id.m_nInstance, static_cast<int>(item.m_nOffset));
          result.m_nItemsFailed += 1;
        } else if (read == ItemRead_e::Read) {
          dbPrint(DBLEVEL_Error, kCategory, "Prepatch %s, failed to read resource %u:%u at %d\n", pzName, id.m_nType,
                  id.m_nInstance, static_cast<int>(item.m_nOffset));
          result.m_nItemsFailed += 1;
        } else {
          // The bytes go into the data file as read, but only when they are the expected
          // version: a damaged prepatch must not leave a wrong copy that counts as current.
          IOBuffer unpacked;
          // The view looks into bytes or into unpacked, so both must outlive it. If unpacking
          // fails it stays on the packed bytes, and the hash comparison decides.
          std::string_view check = bytes.View();
          if (HasCompressionTag(check) && unpacked.DecompressFrom(check.data(), check.size())) check = unpacked.View();
          MD5Hash_t hash = ComputeMD5(check.data(), check.size());
          if (hash != location.m_ExpectedHash) {
            dbPrint(DBLEVEL_Error, kCategory, "Prepatch %s, resource %u:%u does not match its hash (%s != %s)\n",
                    pzName, id.m_nType, id.m_nInstance, HashToHex(hash).c_str(),
                    HashToHex(location.m_ExpectedHash).c_str());
            result.m_nItemsFailed += 1;
          } else if (!source.InsertResource(bytes, id)) {
            dbPrint(DBLEVEL_Error, kCategory, "Prepatch %s, failed to insert resource %u:%u into rdb\n", pzName,
                    id.m_nType, id.m_nInstance);
            result.m_nItemsFailed += 1;
          } else {
            result.m_nResourcesStored += 1;
          }
        }
      }
      // Runs for skipped and failed items too, so one bad item neither stops the file nor holds
      // back the progress.
      if (!itemDone(item.m_nSize)) break;
    }

    // Patches come after the whole resources of the same file. If a whole copy was stored above,
    // the resource is no longer out of date and its patch is skipped.
    for (const RDBPrePatchPatch_t& item : record.m_Patches) {
      if (result.m_bCancelled) break;
      const ResourceID_t id(item.m_nType, item.m_nInstance);
      RDBLocation_s location;
      bool bNeeded = source.FindLocation(id, false, &location) && NeedsPatch(location, item.m_OldHash, item.m_NewHash);
      if (bNeeded) {
        ItemRead_e read = ReadItem(record, item.m_nOffset, item.m_nSize, bytes);
        if (read == ItemRead_e::Seek) {
          dbPrint(DBLEVEL_Error, kCategory, "Prepatch %s, failed to seek to patch %u:%u at %u", pzName, id.m_nType,
                  id.m_nInstance, item.m_nOffset);
          result.m_nItemsFailed += 1;
        } else if (read == ItemRead_e::Read) {
          dbPrint(DBLEVEL_Error, kCategory, "Prepatch %s, failed to read patch %u:%u at %u", pzName, id.m_nType,
                  id.m_nInstance, item.m_nOffset);
          result.m_nItemsFailed += 1;
        } else {
          // The result is ignored here; whether the item counts as applied or failed rests on
          // ApplyResourcePatch alone.
          if (HasCompressionTag(bytes.View())) (void)bytes.Decompress();
          if (ApplyResourcePatch(source, id, bytes.View())) {
            result.m_nPatchesApplied += 1;
          } else {
            dbPrint(DBLEVEL_Error, kCategory, "Prepatch %s, failed to insert patch %u:%u into rdb", pzName, id.m_nType,
                    id.m_nInstance);
            result.m_nItemsFailed += 1;
          }
        }
      }
      if (!itemDone(item.m_nSize)) break;
    }

    if (!result.m_bCancelled) dbPrint(DBLEVEL_Important, kCategory, "Done with prepatch %s\n", pzName);
    // Closed before the removal below, since a platform may refuse to delete a file that is still
    // open.
    record.m_File.Close();
    const int64_t nNow = Platform_n::UnixTime();
    // Expiry is tested only after the import, so an expired file still delivers its items first.
    // Failed items do not keep it: with expiry time 1000 it goes at 1000 or later, once it was
    // gone through to the end.
    if (!result.m_bCancelled && nNow >= static_cast<int64_t>(record.m_nExpiryTime)) {
      dbPrint(DBLEVEL_Important, kCategory, "Deleteing old (%d) prepatch %s\n",
              static_cast<int>(nNow - record.m_nExpiryTime), pzName);
      if (Platform_n::RemoveFile(record.m_Name)) {
        result.m_nFilesDeleted += 1;
      } else {
        dbPrint(DBLEVEL_Error, kCategory, "Unable to delete prepatch %s: %s", pzName,
                Platform_n::ErrorText(Platform_n::LastError()).c_str());
      }
    }
    pRecord.reset();  // freed as it is done
  }
  return result;
}
