// VCDIFF (RFC 3284) resource patches made in memory with the xdelta3 library: the whole old
// resource is the single source block, the new resource the target, with Adler-32 checksums
// (XD3_ADLER32) so that a decoder can verify each window. The update manager decodes them with
// the same library (DecodeVCDIFF); the xdelta3 program decodes them too.
//
// Pure functions: any thread (each call has its own xdelta3 stream).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

enum class PatchResult_e { Made, NotSmaller, Failed };

// Encodes the patch from old to new. A patch larger than nMaxPatchSize is not made
// (NotSmaller): the caller passes the largest size worth serving. An empty old resource has no
// patch (NotSmaller).
[[nodiscard]] PatchResult_e EncodeResourcePatch(const uint8_t* pOld, size_t nOldSize, const uint8_t* pNew,
                                                size_t nNewSize, size_t nMaxPatchSize, std::vector<uint8_t>& patch);
