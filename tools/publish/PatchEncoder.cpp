/*
 * Has xdelta3 encode the new bytes against the old ones into a buffer of the largest size allowed,
 * and turns the library's result code into Made, NotSmaller or Failed; the patch stays empty
 * unless it is Made.
 */
#include "PatchEncoder.h"

#include <cerrno>

#include "core/Debug.h"

extern "C" {
#include <xdelta3.h>
}

namespace {
constexpr const char* kCategory = "XDelta";
}

PatchResult_e EncodeResourcePatch(const uint8_t* pOld, size_t nOldSize, const uint8_t* pNew, size_t nNewSize,
                                  size_t nMaxPatchSize, std::vector<uint8_t>& patch) {
  patch.clear();
  // The casts to usize_t below must not cut off a size, so larger ones are turned away first.
  if (nOldSize == 0 || nOldSize > UINT32_MAX || nNewSize > UINT32_MAX) return PatchResult_e::NotSmaller;
  if (nMaxPatchSize > UINT32_MAX) nMaxPatchSize = UINT32_MAX;
  // xdelta3 refuses an empty input buffer pointer even for an empty target.
  static const uint8_t kEmpty = 0;
  patch.resize(nMaxPatchSize);
  usize_t nPatchSize = 0;
  int nResult =
      xd3_encode_memory(nNewSize ? pNew : &kEmpty, static_cast<usize_t>(nNewSize), pOld, static_cast<usize_t>(nOldSize),
                        patch.data(), &nPatchSize, static_cast<usize_t>(nMaxPatchSize), XD3_ADLER32);
  // The buffer is as large as the limit, so running out of space means the patch is too big: an
  // expected outcome that is not logged.
  if (nResult == ENOSPC) {
    patch.clear();
    return PatchResult_e::NotSmaller;
  }
  if (nResult != 0) {
    dbPrint(DBLEVEL_Error, kCategory, "xd3_encode_memory failed with %d", nResult);
    patch.clear();
    return PatchResult_e::Failed;
  }
  patch.resize(nPatchSize);
  return PatchResult_e::Made;
}
