// The pack reader and the planner's notifier of "rdb/pack/" downloads.
#include "rdb/update/ResourcePack.h"

#include "core/Debug.h"
#include "http/HTTPManager.h"
#include "rdb/store/RDBFormats.h"
#include "rdb/update/UpdatePlanner.h"

namespace {

constexpr const char* kCategory = "RDBManager";

}  // namespace

// Entries are gathered in a local vector and moved into pack after the last one has been read, so
// each early return leaves pack as the reset above made it. The views point into body, so the
// caller must keep body alive and unchanged while it uses pack.
bool ReadResourcePack(std::string_view body, const char* pzName, ResourcePack_s& pack) {
  pack = ResourcePack_s();
  const auto* p = reinterpret_cast<const uint8_t*>(body.data());
  const size_t nSize = body.size();
  // A body under 4 bytes gives tag 0, which differs from the real tag, so it leaves through the
  // magic check without a read past its end.
  uint32_t nTag = nSize >= 4 ? LoadLE32(p) : 0;
  if (nTag != RESOURCEPACK_Tag) {
    dbPrint(DBLEVEL_Error, kCategory, "Resource pack %s did not have correct magic header (%08x)\n", pzName, nTag);
    return false;
  }
  if (nSize < RESOURCEPACK_HeaderSize) {
    dbPrint(DBLEVEL_Error, kCategory, "Resource pack %s is truncated in its header (%zu bytes)\n", pzName, nSize);
    return false;
  }
  const uint32_t nVersion = LoadLE32(p + 4);
  if (nVersion > RESOURCEPACK_MaxVersion) {
    dbPrint(DBLEVEL_Error, kCategory, "Resource pack %s has unknown version (%d)\n", pzName,
            static_cast<int>(nVersion));
    return false;
  }
  const uint32_t nType = LoadLE32(p + 8);
  const uint32_t nCount = LoadLE32(p + 12);
  // Version 2 has 8-byte entry headers (4 + 4), versions 0 and 1 have 6-byte ones (4 + 2).
  const size_t nSizeWidth = nVersion == 2 ? 4 : 2;
  const size_t nEntryHeader = 4 + nSizeWidth;
  // Every resource takes at least its entry header: a count the body cannot hold is damage,
  // found before anything is allocated for it.
  if (nCount > (nSize - RESOURCEPACK_HeaderSize) / nEntryHeader) {
    // With 28 bytes in version 2 there is room for (28 - 16) / 8 = 1 entry, so a count of 2 ends
    // here. Dividing the room avoids multiplying the count, which could overflow.
    dbPrint(DBLEVEL_Error, kCategory, "Resource pack %s has an impossible count %u for %zu bytes\n", pzName, nCount,
            nSize);
    return false;
  }
  std::vector<PackResource_s> resources;
  resources.reserve(nCount);
  size_t nAt = RESOURCEPACK_HeaderSize;
  for (uint32_t n = 0; n < nCount; ++n) {
    // The count check allowed for entry headers alone, so the data of earlier entries may have
    // used up the room. nAt stays at or below nSize, so the subtraction cannot wrap.
    if (nSize - nAt < nEntryHeader) {
      dbPrint(DBLEVEL_Error, kCategory, "Resource pack %s is truncated at resource %u of %u\n", pzName, n, nCount);
      return false;
    }
    PackResource_s resource;
    resource.m_nInstance = LoadLE32(p + nAt);
    const size_t nDataSize = nSizeWidth == 4 ? LoadLE32(p + nAt + 4) : LoadLE16(p + nAt + 4);
    nAt += nEntryHeader;
    // Comparing with the bytes left, not adding nDataSize to nAt, keeps a huge size from wrapping
    // a 32-bit size_t.
    if (nSize - nAt < nDataSize) {
      dbPrint(DBLEVEL_Error, kCategory, "Resource pack %s is truncated at resource %u of %u\n", pzName, n, nCount);
      return false;
    }
    resource.m_Data = body.substr(nAt, nDataSize);
    nAt += nDataSize;
    resources.push_back(resource);
  }
  pack.m_nVersion = nVersion;
  pack.m_nType = nType;
  pack.m_nCount = nCount;
  pack.m_Resources = std::move(resources);
  return true;
}

// The planner and the source come from the request context; without a source nothing is done or
// counted. A pack that fails as a whole adds one to m_nPackFailures, while a member that cannot be
// stored is logged and the loop goes on.
void UpdatePlanner_c::OnPackDownloaded(HTTPTask_s* pTask) {
  auto* pContext = static_cast<RequestContext_s*>(pTask->m_pUserData);
  if (pContext == nullptr || pContext->m_pSource == nullptr) return;
  UpdatePlanner_c& planner = *pContext->m_pPlanner;
  LocalRDBSource_c& source = *pContext->m_pSource;
  const char* pzURL = pTask->m_URL.c_str();
  if (pTask->HasFlags(RESOURCEDOWNLOAD_FailureBits)) {
    // Members the update needs were requested singly as well.
    dbPrint(DBLEVEL_Error, kCategory, "Resource pack %s failed to download\n", pzURL);
    planner.m_Counters.m_nPackFailures.fetch_add(1);
    return;
  }
  if (HasCompressionTag(pTask->View()) && !pTask->Decompress()) {
    dbPrint(DBLEVEL_Error, kCategory, "Resource pack %s could not be unpacked\n", pzURL);
    planner.m_Counters.m_nPackFailures.fetch_add(1);
    return;
  }
  // The views in pack point into the task's body, so the task must not be changed or freed before
  // the loop ends.
  ResourcePack_s pack;
  if (!ReadResourcePack(pTask->View(), pzURL, pack)) {
    planner.m_Counters.m_nPackFailures.fetch_add(1);
    return;
  }
  int nPassed = 0;
  for (const PackResource_s& resource : pack.m_Resources) {
    const ResourceID_t id(pack.m_nType, resource.m_nInstance);
    RDBLocation_s location;
    if (!source.FindLocation(id, false, &location)) continue;
    // A member is stored when it is missing or out of date. One that is already current, for
    // example from its own single download, is skipped.
    if (location.IsStored() && !location.AnyFlagsSet(RDBLOCATIONFLAG_OutOfDate)) continue;
    ++nPassed;
    IOBuffer view(resource.m_Data.data(), resource.m_Data.size());
    if (!planner.StoreDownloadedResource(id, view)) {
      dbPrint(DBLEVEL_Error, kCategory, "Failed to insert resource %u:%u from pack %s\n", id.m_nType, id.m_nInstance,
              pzURL);
    }
  }
  dbPrint(DBLEVEL_Important, kCategory, "Inserted %d of %d resources from pack %s\n", nPassed,
          static_cast<int>(pack.m_nCount), pzURL);
}
