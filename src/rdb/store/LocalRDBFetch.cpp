// LocalRDBSource_c: the fetch operations of a source (FetchResource, FetchResourceRange,
// HasResource, GetInstances, streams) and its request queue served in disk order.
#include <algorithm>

#include "core/Debug.h"
#include "core/Hash.h"
#include "rdb/store/LocalRDBSource.h"
#include "rdb/store/ResourceDecode.h"
#include "rdb/store/ResourceManager.h"

namespace {

constexpr const char* kCategory = "ResourceManager";
// Fallback resources may point to further fallbacks; a cycle must not recurse for ever.
constexpr uint32_t kMaxFallbackDepth = 8;

// A stored copy marked out of date counts as missing: the fetches below download it again or leave
// it to another source.
bool IsCurrent(const RDBLocation_s& location) {
  return location.IsStored() && !location.AnyFlagsSet(RDBLOCATIONFLAG_OutOfDate);
}

}  // namespace

// The format must take exactly two %d, type and instance. With the log switched off nothing is
// formatted, so the calls on the fetch path cost little.
void LocalRDBSource_c::LogDownload(const char* pzFormat, const ResourceID_t& id) {
  if (!IsDownloadLogEnabled()) return;
  WriteDownloadLogLine(StringPrintf(pzFormat, static_cast<int>(id.m_nType), static_cast<int>(id.m_nInstance)));
}

// The pointer is loaded once, so the null check and the call see the same requester. Without a
// requester the answer is false, which callers treat as "cannot be downloaded".
bool LocalRDBSource_c::RequestDownload(const ResourceID_t& id, bool bSynchronous) {
  RDBDownloadRequester_c* pRequester = m_pRequester.load();
  return pRequester != nullptr && pRequester->RequestDownload(*this, id, bSynchronous);
}

// Reads the bytes as they are in the file, packed or not, and leaves the buffer at its start. The
// shared pointer keeps the file object alive during the read even if the slot gets another one
// meanwhile. A size of 0 succeeds with an empty buffer and no read; a short read fails and leaves
// the buffer empty.
bool LocalRDBSource_c::ReadStored(const RDBLocation_s& location, IOBuffer& buffer) {
  std::shared_ptr<Platform_n::File_c> pFile = GetSlotFile(location.m_nRDBFile);
  buffer.Clear();
  if (!pFile || !buffer.SetSize(location.m_nSize)) return false;
  // Positional reads on the shared handle need no serialisation; the file lock only guards
  // which handle a slot holds.
  if (location.m_nSize > 0 &&
      pFile->ReadAt(buffer.GetData(), location.m_nSize, location.m_nOffset) != location.m_nSize) {
    dbPrint(DBLEVEL_Error, kCategory, "Unable to read %u bytes at %u:%u", location.m_nSize, location.m_nRDBFile,
            location.m_nOffset);
    buffer.Clear();
    return false;
  }
  (void)buffer.Seek(0, IOSEEK_Start);
  return true;
}

RDBFetchResult_e LocalRDBSource_c::CheckAndDecode(const ResourceID_t& id, const RDBLocation_s& location,
                                                  ResourceBuffer& buffer, uint32_t nFlags) {
  // Raw callers get the stored bytes as they are: still packed if they were stored so, and not
  // compared with the MD5.
  if (nFlags & RESMNGRFLAG_Raw) return RDBFETCH_Ok;
  bool bUnpacked = !HasCompressionTag(buffer.View()) || buffer.Decompress();
  (void)buffer.Seek(0, IOSEEK_Start);
  // The expected MD5 is that of the unpacked bytes, so unpacking must come first. A failed unpack
  // is handled like a wrong hash.
  if (!bUnpacked || ComputeMD5(buffer.GetData(), static_cast<size_t>(buffer.GetSize())) != location.m_ExpectedHash) {
    // Never delivered: the resource is fetched again.
    dbPrint(DBLEVEL_Warning, kCategory, "Resource %u:%u in %s has a wrong MD5, fetching it again", id.m_nType,
            id.m_nInstance, GetDataFileName(location.m_nRDBFile).c_str());
    (void)RequestDownload(id, false);
    return RDBFETCH_Failed;
  }
  return DecodeResource(buffer, id, nFlags);
}

// True means that the index knows the resource, not that its bytes are here: a record may be not
// stored, out of date or only a fallback.
bool LocalRDBSource_c::HasResource(const ResourceID_t& id) { return FindLocation(id, true); }

RDBFetchResult_e LocalRDBSource_c::FetchResource(const ResourceID_t& id, ResourceBuffer& buffer, uint32_t nFlags) {
  return FetchResourceDepth(id, buffer, nFlags, 0);
}

// Tries in this order: the fallback of a resource that is not stored, the current stored copy,
// then a download. With RESMNGRFLAG_SyncLoad the call waits for the download and delivers the
// bytes; otherwise it returns RDBFETCH_Downloading, the buffer is not filled, and the caller has
// to fetch again later. nDepth counts the fallbacks followed so far.
RDBFetchResult_e LocalRDBSource_c::FetchResourceDepth(const ResourceID_t& id, ResourceBuffer& buffer, uint32_t nFlags,
                                                      uint32_t nDepth) {
  LogDownload("INFO: LocalRDBSource_c: ResourceID_t(%d:%d) FetchResource request.", id);
  RDBLocation_s location;
  if (!FindLocation(id, true, &location)) {
    LogDownload("IMPORTANT: LocalRDBSource_c: ResourceID_t(%d:%d) not found.", id);
    return RDBFETCH_NotFound;
  }
  const bool bWriteable = AnyFlagsSet(RDBSOURCEFLAG_Writeable);
  // This comes before the fallback test, so a source that is not writeable follows no fallbacks
  // and asks for no downloads on a missing copy.
  if (!bWriteable && !IsCurrent(location)) return RDBFETCH_NotFound;  // another source may have it

  if (!location.IsStored() && location.AnyFlagsSet(RDBLOCATIONFLAG_Fallback)) {
    LogDownload("INFO: LocalRDBSource_c: ResourceID_t(%d:%d) not found, using fallback.", id);
    (void)RequestDownload(id, false);
    // In a fallback record m_nSize is no size but the instance to use instead: 5:10 with m_nSize 7
    // delivers 5:7. A record naming itself is caught at once, a longer cycle by the depth: eight
    // steps are followed, and a ninth fails.
    if (nDepth >= kMaxFallbackDepth || location.m_nSize == id.m_nInstance) {
      dbPrint(DBLEVEL_Error, kCategory, "Fallback of resource %u:%u loops", id.m_nType, id.m_nInstance);
      return RDBFETCH_Failed;
    }
    return FetchResourceDepth(ResourceID_t(id.m_nType, location.m_nSize), buffer, nFlags, nDepth + 1);
  }

  if (IsCurrent(location)) {
    if (!ReadStored(location, buffer)) return RDBFETCH_Failed;
    buffer.SetFileOffset(location.m_nOffset);
    LogDownload("INFO: LocalRDBSource_c: ResourceID_t(%d:%d) found locally.", id);
    return CheckAndDecode(id, location, buffer, nFlags);
  }

  if (nFlags & RESMNGRFLAG_SyncLoad) {
    LogDownload("ERROR: LocalRDBSource_c: ResourceID_t(%d:%d) downloaded synchronously.", id);
    // No lock of this source is held while the download runs.
    if (RequestDownload(id, true) && FindLocation(id, true, &location) && IsCurrent(location) &&
        ReadStored(location, buffer)) {
      buffer.SetFileOffset(location.m_nOffset);
      LogDownload("ERROR: LocalRDBSource_c: ResourceID_t(%d:%d) downloaded synchronously.", id);
      return CheckAndDecode(id, location, buffer, nFlags);
    }
  } else if (RequestDownload(id, false)) {
    return RDBFETCH_Downloading;
  }
  LogDownload("ERROR: LocalRDBSource_c: ResourceID_t(%d:%d) failed to fetch.", id);
  return RDBFETCH_Failed;
}

RDBFetchResult_e LocalRDBSource_c::FetchResourceRange(const ResourceID_t& id, IOBase& output, uint32_t nFlags,
                                                      uint32_t nOffset, uint32_t nLength) {
  return FetchRangeDepth(id, output, nFlags, nOffset, nLength, 0);
}

// Delivers a part of the unpacked resource; offset and length count unpacked bytes. The output is
// changed only once the bytes are there, so an earlier failure or a pending download leaves it as
// it was.
RDBFetchResult_e LocalRDBSource_c::FetchRangeDepth(const ResourceID_t& id, IOBase& output, uint32_t nFlags,
                                                   uint32_t nOffset, uint32_t nLength, uint32_t nDepth) {
  RDBLocation_s location;
  if (!FindLocation(id, true, &location)) return RDBFETCH_NotFound;
  if (!AnyFlagsSet(RDBSOURCEFLAG_Writeable) && !IsCurrent(location)) return RDBFETCH_NotFound;
  IOBuffer bytes;
  if (!location.IsStored() && location.AnyFlagsSet(RDBLOCATIONFLAG_Fallback)) {
    (void)RequestDownload(id, false);
    if (nDepth >= kMaxFallbackDepth || location.m_nSize == id.m_nInstance) return RDBFETCH_Failed;
    // The fallback is fetched whole (checked and decoded), then cut like any other.
    ResourceBufferHolder_c fallback;
    if (fallback.Get() == nullptr) return RDBFETCH_Failed;
    // Passing nDepth + 1 keeps one limit for the whole chain. Any other result, such as
    // RDBFETCH_Downloading, goes to the caller unchanged.
    RDBFetchResult_e nResult =
        FetchResourceDepth(ResourceID_t(id.m_nType, location.m_nSize), *fallback, nFlags, nDepth + 1);
    if (nResult != RDBFETCH_Ok) return nResult;
    // The holder ends with this block, so the bytes are copied out before they are cut.
    if (bytes.Write(fallback->GetData(), fallback->GetSize()) != fallback->GetSize()) return RDBFETCH_Failed;
  } else {
    bool bRead = false;
    if (IsCurrent(location)) {
      bRead = ReadStored(location, bytes);
      if (!bRead) return RDBFETCH_Failed;
    } else if (nFlags & RESMNGRFLAG_SyncLoad) {
      bRead = RequestDownload(id, true) && FindLocation(id, true, &location) && IsCurrent(location) &&
              ReadStored(location, bytes);
      if (!bRead) return RDBFETCH_Failed;
    } else {
      return RequestDownload(id, false) ? RDBFETCH_Downloading : RDBFETCH_Failed;
    }
    if (HasCompressionTag(bytes.View()) && !bytes.Decompress()) return RDBFETCH_Failed;
  }
  std::string_view all = bytes.View();
  // A length of 0 means up to the end. Of 10 bytes, offset 8 with length 5 gives 2 bytes, and
  // offset 10 or more gives an empty range with RDBFETCH_Ok. The test is needed because substr
  // throws for an offset beyond the end.
  std::string_view range =
      nOffset < all.size() ? all.substr(nOffset, nLength ? nLength : std::string_view::npos) : std::string_view();
  (void)output.SetSize(0);
  (void)output.Seek(0, IOSEEK_Start);
  if (output.Write(range.data(), range.size()) != range.size()) return RDBFETCH_Failed;
  (void)output.Seek(0, IOSEEK_Start);
  return RDBFETCH_Ok;
}

// Writes the instances of one type in ascending order and returns their number, whether they are
// stored or not. It relies on the index being sorted by (type, instance): with 1:5, 2:1, 2:9 and
// 3:4, type 2 starts at 2:1, the output is 1 and 9, and the result is 2. The lock is held for the
// whole scan, as an insert could move the records.
uint32_t LocalRDBSource_c::GetInstances(uint32_t nType, IOBase& output) {
  std::lock_guard<std::recursive_mutex> guard(m_IndexLock);
  (void)output.SetSize(0);
  (void)output.Seek(0, IOSEEK_Start);
  const std::vector<RDBIndex_s>& index = m_Tables.m_Index;
  auto it = std::lower_bound(index.begin(), index.end(), RDBIndex_s { nType, 0 });
  uint32_t nCount = 0;
  for (; it != index.end() && it->m_nType == nType; ++it, ++nCount) output.WriteU32(it->m_nInstance);
  (void)output.Seek(0, IOSEEK_Start);
  return nCount;
}

// Returns 1 when the stream is open, 2 when no current copy is stored and a download was asked
// for, and 0 for an unknown resource, a fallback loop or a file that cannot be used. Fallbacks are
// followed in a loop with the same limit as in FetchResourceDepth; stream.m_ID keeps the id first
// asked for.
uint32_t LocalRDBSource_c::OpenStream(RDBStream_s& stream) {
  ResourceID_t id = stream.m_ID;
  for (uint32_t nDepth = 0;; ++nDepth) {
    RDBLocation_s location;
    if (!FindLocation(id, true, &location)) return 0;
    if (!location.IsStored() && location.AnyFlagsSet(RDBLOCATIONFLAG_Fallback)) {
      (void)RequestDownload(id, false);
      if (nDepth >= kMaxFallbackDepth || location.m_nSize == id.m_nInstance) return 0;
      id = ResourceID_t(id.m_nType, location.m_nSize);
      continue;
    }
    if (!IsCurrent(location)) {
      (void)RequestDownload(id, false);
      return 2;
    }
    std::shared_ptr<Platform_n::File_c> pFile = GetSlotFile(location.m_nRDBFile);
    // The stream gets a handle of its own, so it does not depend on the slot after this call. It
    // covers the stored bytes: a packed resource is streamed packed.
    if (!pFile || !stream.m_File.Duplicate(*pFile)) return 0;
    stream.m_nStart = location.m_nOffset;
    stream.m_nLength = location.m_nSize;
    stream.m_nPosition = 0;
    return 1;
  }
}

uint32_t LocalRDBSource_c::ReadStream(RDBStream_s& stream, void* pDestination, uint32_t nSize) {
  if (!stream.m_File.IsOpen() || stream.m_nPosition >= stream.m_nLength) return 0;
  // Limits the read to the resource, since the next header follows in the same file: at position 8
  // of 10, a request for 5 bytes reads 2.
  uint64_t nCount = std::min<uint64_t>(nSize, stream.m_nLength - stream.m_nPosition);
  uint64_t nRead = stream.m_File.ReadAt(pDestination, nCount, stream.m_nStart + stream.m_nPosition);
  // Moves on by what was really read, so after a short read the next call continues at the right
  // byte.
  stream.m_nPosition += nRead;
  return static_cast<uint32_t>(nRead);
}

void LocalRDBSource_c::CloseStream(RDBStream_s& stream) { stream.m_File.Close(); }

// Refuses a request that this source cannot serve: empty index, excluded resource, or no current
// copy in a source that is not writeable. A resource missing from the index is still queued. In a
// writeable source a missing copy is asked for right away and the request waits in the queue.
bool LocalRDBSource_c::AddRequest(const ResourceRequestPtr& pRequest, bool bAtFront) {
  RDBLocation_s location;
  bool bFound;
  {
    std::lock_guard<std::recursive_mutex> guard(m_IndexLock);
    if (m_Tables.m_Index.empty()) return false;
    // The lookup gets false here and in PopRequest, where the index lock is already held, and true
    // where it is not. The lock ends with this block, before any download is requested.
    bFound = FindLocation(pRequest->GetID(), false, &location);
  }
  if (bFound) {
    if (location.AnyFlagsSet(RDBLOCATIONFLAG_Excluded)) return false;
    if (!IsCurrent(location)) {
      if (!AnyFlagsSet(RDBSOURCEFLAG_Writeable)) return false;
      (void)RequestDownload(pRequest->GetID(), false);
    }
  }
  return RDBSource_c::AddRequest(pRequest, bAtFront);
}

// Requests wait in two places, the base queue and the sorted batch PopRequest has taken from it;
// both count.
uint32_t LocalRDBSource_c::GetQueueLength() {
  uint32_t nQueued = RDBSource_c::GetQueueLength();
  std::lock_guard<std::recursive_mutex> guard(m_LocalQueueLock);
  return nQueued + static_cast<uint32_t>(m_LocalRequests.size());
}

// Hands out requests in batches. While a sorted batch is left, its front is returned under the
// queue lock alone; when it is used up, the whole base queue is taken over and sorted by place on
// disk. Requests that arrive meanwhile wait for the next batch, so a far offset cannot be put off
// for ever.
ResourceRequestPtr LocalRDBSource_c::PopRequest() {
  {
    std::lock_guard<std::recursive_mutex> guard(m_LocalQueueLock);
    if (!m_LocalRequests.empty()) {
      ResourceRequestPtr pRequest = std::move(m_LocalRequests.front());
      m_LocalRequests.pop_front();
      return pRequest;
    }
  }
  // Sorting looks up locations under the index lock. Inserts hold the index lock when they
  // look at the queue (a waiting request may want their resource), so the index lock comes
  // first here too: the other order can deadlock the fetch thread against a download.
  std::lock_guard<std::recursive_mutex> indexGuard(m_IndexLock);
  std::lock_guard<std::recursive_mutex> guard(m_LocalQueueLock);
  // Looked at again, since the queue lock was released above and another thread may have filled
  // the batch.
  if (m_LocalRequests.empty()) {
    struct Sorted_s {
      ResourceRequestPtr m_pRequest;
      uint64_t m_nKey;  // stored: file << 32 | offset; not stored: after all of those
    };
    std::vector<Sorted_s> sorted;
    for (;;) {
      // The base class must be named here; a plain call would enter this method again.
      ResourceRequestPtr pRequest = RDBSource_c::PopRequest();
      if (!pRequest) break;
      RDBLocation_s location;
      uint64_t nKey = UINT64_MAX;
      if (FindLocation(pRequest->GetID(), false, &location) && location.IsStored()) {
        // File 2, offset 20 gives 2 * 4294967296 + 20 = 8589934612, which is behind every offset
        // in file 1. The file number is widened before the shift, as 32 bits could not hold the
        // result.
        nKey = uint64_t { location.m_nRDBFile } << 32 | location.m_nOffset;
      }
      sorted.push_back({ std::move(pRequest), nKey });
    }
    // Stable, so that requests with equal keys, above all those not stored, keep the order in
    // which they came from the base queue.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const Sorted_s& a, const Sorted_s& b) { return a.m_nKey < b.m_nKey; });
    for (Sorted_s& entry : sorted) m_LocalRequests.push_back(std::move(entry.m_pRequest));
  }
  // Still empty after the refill means that no request is waiting at all; the caller gets null.
  if (m_LocalRequests.empty()) return nullptr;
  ResourceRequestPtr pRequest = std::move(m_LocalRequests.front());
  m_LocalRequests.pop_front();
  return pRequest;
}
