// Resource patches: turning the stored version of a resource plus a VCDIFF delta (RFC 3284)
// into its expected version. ApplyResourcePatch checks the old bytes against the stored MD5,
// decodes the delta with xdelta3 entirely in memory (DecodeVCDIFF), checks the result against
// the expected MD5 and stores it. Used for "rdb/resdiff/" downloads (the planner's patch
// notifier, UpdatePlanner_c::OnResourcePatchDownloaded) and for the patches of prepatch files.
//
// Nothing that fails a check reaches the data file; every failure is one log line and false.
// Any thread: the read of the old bytes and the store take the source's locks, the decode
// holds none. Old data, patch and result are in memory at once.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/IOBuffer.h"
#include "rdb/store/LocalRDBSource.h"
#include "rdb/store/ResourceID.h"

// The decoder's window size, and the largest old data (the source block) it takes.
constexpr uint32_t VCDIFF_WindowSize = 32768;
constexpr uint64_t VCDIFF_MaxSourceSize = uint64_t { 2 } * 1024 * 1024 * 1024 - 1;
// The largest result DecodeVCDIFF produces unless told otherwise (resources are stored with
// 32-bit sizes in data files of 1 GiB).
constexpr uint64_t VCDIFF_DefaultMaxOutput = uint64_t { 2 } * 1024 * 1024 * 1024 - 1;

// Decodes patch against old (the whole old data is the single source block; it may be empty)
// and appends the result to output. False, with a log line (category "XDelta"), when the patch
// is not a VCDIFF stream, is damaged, needs bytes beyond the old data, declares a buffer larger
// than itself and four target windows, would produce more than nMaxOutput bytes, or when old is
// 2 GiB or larger. A patch cut short at a window boundary
// decodes to a shorter result: callers check the result's MD5.
[[nodiscard]] bool DecodeVCDIFF(std::string_view old, std::string_view patch, IOBuffer& output,
                                uint64_t nMaxOutput = VCDIFF_DefaultMaxOutput);

// Patches the stored copy of id in source: reads and unpacks the stored bytes, checks their MD5
// against the stored MD5, decodes, checks the result against the expected MD5 and stores it
// into source (StoreDownloadedResource). patch: the VCDIFF bytes (already unpacked). False with
// a log line (category "RDBManager") on every failure; a resource that is not stored is false
// without one.
[[nodiscard]] bool ApplyResourcePatch(LocalRDBSource_c& source, const ResourceID_t& id, std::string_view patch);

// Reads the stored bytes of a location from its data file, as stored (no unpacking, no check).
// False when the location is not stored or the bytes cannot all be read.
[[nodiscard]] bool ReadStoredResource(LocalRDBSource_c& source, const RDBLocation_s& location, IOBuffer& buffer);
