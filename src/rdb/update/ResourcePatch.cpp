// Resource patches: DecodeVCDIFF on xdelta3's stream decoder, ApplyResourcePatch, and the
// planner's notifier of "rdb/resdiff/" downloads.
#include "rdb/update/ResourcePatch.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "core/Debug.h"
#include "core/Hash.h"
#include "http/HTTPManager.h"
#include "platform/File.h"
#include "rdb/update/UpdatePlanner.h"

extern "C" {
#include <xdelta3.h>
}

namespace {

constexpr const char* kXDeltaCategory = "XDelta";
constexpr const char* kCategory = "RDBManager";

// The source block pointer must never be null: with a null block the decoder asks for the
// block (XD3_GETSRCBLK) instead of reading the empty old data.
const uint8_t kEmptySource[1] = { 0 };

// xdelta3 allocates some buffers at the size a patch declares before it has read their bytes
// (the application header, sections it copies, secondary-compressed sections), so a few
// damaged bytes could ask for gigabytes. No single allocation may exceed what a sound patch can
// need: its own size (what it holds) or a few of the decoder's largest target windows.
struct AllocationLimit_s {
  uint64_t m_nMaxBytes { 0 };
  uint64_t m_nRefusedBytes { 0 };  // the first allocation refused, 0: none
};

void* LimitedAlloc(void* pOpaque, size_t nItems, usize_t nSize) {
  auto* pLimit = static_cast<AllocationLimit_s*>(pOpaque);
  if (nSize != 0 && nItems > pLimit->m_nMaxBytes / nSize) {
    if (pLimit->m_nRefusedBytes == 0) pLimit->m_nRefusedBytes = uint64_t { nItems } * nSize;
    return nullptr;
  }
  return std::malloc(nItems * nSize);
}

void LimitedFree(void* /*pOpaque*/, void* pAddress) { std::free(pAddress); }

// Frees the stream on every way out.
class StreamGuard_c {
 public:
  StreamGuard_c() { memset(&m_Stream, 0, sizeof(m_Stream)); }
  ~StreamGuard_c() { xd3_free_stream(&m_Stream); }
  StreamGuard_c(const StreamGuard_c&) = delete;
  StreamGuard_c& operator=(const StreamGuard_c&) = delete;
  xd3_stream* Get() { return &m_Stream; }

 private:
  xd3_stream m_Stream;
};

}  // namespace

bool DecodeVCDIFF(std::string_view old, std::string_view patch, IOBuffer& output, uint64_t nMaxOutput) {
  if (old.size() > VCDIFF_MaxSourceSize) {
    dbPrint(DBLEVEL_Error, kXDeltaCategory, "old data of %zu bytes is too large to patch\n", old.size());
    return false;
  }
  if (patch.size() > UINT32_MAX) {
    dbPrint(DBLEVEL_Error, kXDeltaCategory, "patch of %zu bytes is too large\n", patch.size());
    return false;
  }
  // Before the guard: the stream frees through it.
  AllocationLimit_s limit;
  limit.m_nMaxBytes = std::max<uint64_t>(patch.size() + XD3_ALLOCSIZE, uint64_t { 4 } * XD3_HARDMAXWINSIZE);
  StreamGuard_c guard;
  xd3_stream* pStream = guard.Get();
  xd3_config config;
  memset(&config, 0, sizeof(config));
  config.winsize = VCDIFF_WindowSize;
  config.alloc = LimitedAlloc;
  config.freef = LimitedFree;
  config.opaque = &limit;
  int nResult = xd3_config_stream(pStream, &config);
  if (nResult != 0) {
    dbPrint(DBLEVEL_Error, kXDeltaCategory, "xd3_config_stream failed with %d\n", nResult);
    return false;
  }

  // The whole old data is block 0, already loaded.
  xd3_source source;
  memset(&source, 0, sizeof(source));
  const usize_t nOldSize = static_cast<usize_t>(old.size());
  source.blksize = nOldSize;
  source.onblk = nOldSize;
  source.curblk = old.empty() ? kEmptySource : reinterpret_cast<const uint8_t*>(old.data());
  source.curblkno = 0;
  source.max_winsize = nOldSize;
  nResult = xd3_set_source_and_size(pStream, &source, nOldSize);
  if (nResult != 0) {
    dbPrint(DBLEVEL_Error, kXDeltaCategory, "xd3_set_source failed with %d\n", nResult);
    return false;
  }

  xd3_avail_input(pStream, reinterpret_cast<const uint8_t*>(patch.data()), static_cast<usize_t>(patch.size()));
  xd3_set_flags(pStream, pStream->flags | XD3_FLUSH);
  const uint64_t nStart = output.GetSize();
  bool bHeader = false;
  for (;;) {
    nResult = xd3_decode_input(pStream);
    switch (nResult) {
      case XD3_OUTPUT:
        if (output.GetSize() - nStart + pStream->avail_out > nMaxOutput) {
          dbPrint(DBLEVEL_Error, kXDeltaCategory, "patch result exceeds %llu bytes\n",
                  static_cast<unsigned long long>(nMaxOutput));
          return false;
        }
        if (output.Write(pStream->next_out, pStream->avail_out) != pStream->avail_out) {
          dbPrint(DBLEVEL_Error, kXDeltaCategory, "out of memory for a patch result of %llu bytes\n",
                  static_cast<unsigned long long>(output.GetSize() + pStream->avail_out));
          return false;
        }
        xd3_consume_output(pStream);
        break;
      case XD3_GOTHEADER: bHeader = true; break;
      case XD3_WINSTART:
      case XD3_WINFINISH: break;
      case XD3_INPUT: {
        // All of the patch was read. An empty or header-less input is no VCDIFF stream.
        if (!bHeader) {
          dbPrint(DBLEVEL_Error, kXDeltaCategory, "xd3_decode_input failed with %d\n", XD3_INVALID_INPUT);
          return false;
        }
        nResult = xd3_close_stream(pStream);
        if (nResult != 0) {
          dbPrint(DBLEVEL_Error, kXDeltaCategory, "xd3_close_stream failed with %d\n", nResult);
          return false;
        }
        return true;
      }
      default:
        // XD3_GETSRCBLK (bytes beyond the old data), XD3_INVALID_INPUT and every other result:
        // never looped on.
        if (limit.m_nRefusedBytes != 0) {
          dbPrint(DBLEVEL_Error, kXDeltaCategory, "patch of %zu bytes declares a buffer of %llu bytes\n", patch.size(),
                  static_cast<unsigned long long>(limit.m_nRefusedBytes));
          return false;
        }
        dbPrint(DBLEVEL_Error, kXDeltaCategory, "xd3_decode_input failed with %d\n", nResult);
        return false;
    }
  }
}

bool ReadStoredResource(LocalRDBSource_c& source, const RDBLocation_s& location, IOBuffer& buffer) {
  buffer.Clear();
  if (!location.IsStored() || location.m_nRDBFile >= RDBDATA_MaxFiles) return false;
  Platform_n::File_c file;
  if (!file.Open(source.GetDataFileName(location.m_nRDBFile),
                 Platform_n::FILEOPEN_Read | Platform_n::FILEOPEN_RandomAccess)) {
    return false;
  }
  if (!buffer.SetSize(location.m_nSize)) return false;
  if (location.m_nSize > 0 && file.ReadAt(buffer.GetData(), location.m_nSize, location.m_nOffset) != location.m_nSize) {
    buffer.Clear();
    return false;
  }
  return buffer.Seek(0, IOSEEK_Start);
}

bool ApplyResourcePatch(LocalRDBSource_c& source, const ResourceID_t& id, std::string_view patch) {
  RDBLocation_s location;
  uint32_t nPosition = 0;
  if (!source.FindLocation(id, false, &location, &nPosition)) {
    dbPrint(DBLEVEL_Error, kCategory, "ApplyResourcePatch: could not get location for resources %s",
            id.ToText().c_str());
    return false;
  }
  if (!location.IsStored()) return false;

  IOBuffer old;
  if (!ReadStoredResource(source, location, old)) {
    dbPrint(DBLEVEL_Error, kCategory, "ApplyResourcePatch: could not map in resources %s", id.ToText().c_str());
    return false;
  }
  // A stored resource may be IOz-packed: the patch was made against the unpacked bytes. Bytes
  // that do not unpack keep their packed form, whose MD5 then fails the check below.
  if (HasCompressionTag(old.View())) (void)old.Decompress();
  MD5Hash_t oldHash = ComputeMD5(old.GetData(), static_cast<size_t>(old.GetSize()));
  if (oldHash != location.m_StoredHash) {
    dbPrint(DBLEVEL_Error, kCategory, "ApplyResourcePatch: resource %s does not match old hash %s != %s",
            id.ToText().c_str(), HashToHex(oldHash).c_str(), HashToHex(location.m_StoredHash).c_str());
    return false;
  }

  IOBuffer output;
  if (!DecodeVCDIFF(old.View(), patch, output)) {
    dbPrint(DBLEVEL_Error, kCategory, "ApplyResourcePatch: failed to apply patch to resource %s", id.ToText().c_str());
    return false;
  }
  MD5Hash_t newHash = ComputeMD5(output.GetData(), static_cast<size_t>(output.GetSize()));
  if (newHash != location.m_ExpectedHash) {
    dbPrint(DBLEVEL_Error, kCategory, "ApplyResourcePatch: resource %s does not match new hash %s != %s",
            id.ToText().c_str(), HashToHex(newHash).c_str(), HashToHex(location.m_ExpectedHash).c_str());
    return false;
  }
  (void)output.Seek(0, IOSEEK_Start);
  const ResourceID_t storeID(id.m_nType, id.m_nInstance);
  if (StoreDownloadedResource(source, storeID, output) != STORERESULT_Stored) {
    dbPrint(DBLEVEL_Error, kCategory, "ApplyResourcePatch: failed to insert resource %s", storeID.ToText().c_str());
    return false;
  }
  return true;
}

void UpdatePlanner_c::OnResourcePatchDownloaded(HTTPTask_s* pTask) {
  auto* pContext = static_cast<RequestContext_s*>(pTask->m_pUserData);
  if (pContext == nullptr || pContext->m_pSource == nullptr) return;
  UpdatePlanner_c& planner = *pContext->m_pPlanner;
  LocalRDBSource_c& source = *pContext->m_pSource;
  const ResourceID_t& id = pContext->m_ID;
  if (pTask->HasFlags(RESOURCEDOWNLOAD_FailureBits)) {
    dbPrint(DBLEVEL_Error, kCategory, "resource patch %s failed to download", pTask->m_URL.c_str());
  } else {
    bool bApplied = false;
    if (!HasCompressionTag(pTask->View()) || pTask->Decompress()) {
      bApplied = ApplyResourcePatch(source, id, pTask->View());
    }
    if (bApplied) {
      planner.m_Counters.m_nPatchesApplied.fetch_add(1);
      return;
    }
    dbPrint(DBLEVEL_Error, kCategory, "failed to apply resource patch %s, %s", id.ToText().c_str(),
            pTask->m_URL.c_str());
  }
  // The whole resource instead.
  planner.m_Counters.m_nPatchFailures.fetch_add(1);
  RDBLocation_s location;
  if (source.FindLocation(id, false, &location)) {
    (void)planner.RequestResourceDownload(source, id, false, location.m_nSize);
  }
}
