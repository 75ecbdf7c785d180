// Index rebuild and space maintenance: the user's "validate the resource database".
//
// VerifyAndRebuild rebuilds a local source's index from what its data files really contain:
// every resource header is walked, every copy is checked against the hash index (folder +
// "RDBHashIndex.bin"), and the index is pointed at the first good copy of each resource. With
// compaction the good copies are also copied, densely, into new data files ("tmp.rdbdata",
// renamed to "NN.rdbdata" as each fills). A final pass (UpdateSpaceValuesInDataFiles) makes
// every header's space field reach exactly to the next header.
//
// The patch engine runs it on a source of its own, opened without its data files and with
// header fixing, while nothing else uses the data files; the source is destroyed afterwards.
// One thread. Messages are in category "LocalRDBSource" (the space pass: "ResourceManager").
#pragma once

#include <cstdint>
#include <map>

#include "rdb/store/LocalRDBSource.h"
#include "rdb/store/RDBProgress.h"

// A header with a size of this or more is damage: it ends the walk of its file.
constexpr uint32_t REBUILD_MaxResourceSize = 134217728;  // 128 MiB
inline constexpr const char* REBUILD_TempName = "tmp.rdbdata";
inline constexpr const char* REBUILD_HashIndexName = "RDBHashIndex.bin";

// The first good copy of each resource, ordered by (type, instance): file, data offset, size,
// stored MD5 = expected MD5 = the MD5 of its (unpacked) data; flags and language 0.
using KeptCopies_t = std::map<RDBIndex_s, RDBLocation_s>;

// Rebuilds source's index (see above). The reporter gets (bytes done, bytes total) at most once
// per second over both passes, half the range each; a false answer during the walk ends the
// rebuild with false. Without a readable hash index every readable copy is kept and no
// compaction is done. False when the reporter stops it or the compaction output cannot be
// created, written or renamed (the index saved at the last finished output file describes
// the data files then). Before an output replaces a data file the index is saved without the
// files walked so far, so a crash at any moment leaves an index that reads no resource from
// the wrong bytes (some may have to be downloaded again).
[[nodiscard]] bool VerifyAndRebuild(LocalRDBSource_c& source, bool bCompact, const ValidationProgress_t& reporter);

// Writes the kept copies whose file is nFileFilter (all of them for -1) into the tables:
// overwrites the location of a known resource, adds index record and location otherwise. The
// tables stay sorted and of equal length. The caller holds the index lock (RebuildTables, or
// tables of its own).
void ApplyKeptLocations(const KeptCopies_t& kept, LocalRDBSource_c::Tables_s& tables, int nFileFilter);

// Walks the stored resources of each data file in use in offset order and rewrites every
// header's space field that does not reach exactly to the next header (or to the file's
// capacity, at least 1 GiB), with an "Invalid space marker" message. The reporter gets
// nBytesTotal / 2 + (bytes done) / 2; false ends the pass (and the result is false).
bool UpdateSpaceValuesInDataFiles(LocalRDBSource_c& source, const ValidationProgress_t& reporter, uint64_t nBytesTotal);
