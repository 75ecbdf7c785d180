// Publishing one release: from a game build folder (loose files + resource manifest) into the
// static server tree (see ServerTree.h for the layout), incrementally: content already in the
// tree is kept, and every earlier version recorded in the tree's history gets a hash index diff
// ("RDDF"), a patch list ("DIFX") and VCDIFF resource patches towards the new version.
//
// Order of work: everything is read and checked first (manifest, loose files, history, earlier
// hash indexes); a problem there writes nothing. Then content files (resources, loose files,
// packs, hash indexes, diffs, patches, prepatches) are written, and the control files last,
// "PatchInfoClient.txt" at the very end. A failure while writing leaves the served release as
// it was (only unreferenced content files may remain).
//
// Hashing, packing and patch encoding run on worker threads (WorkerPool.h); Publish itself is
// called from one thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Packing.h"
#include "ServerTree.h"
#include "core/Hash.h"

struct PublishOptions_s {
  std::string m_BuildFolder;
  std::string m_TreeFolder;
  uint32_t m_nVersion { 0 };  // 0: the manifest's version
  // Public base address of the tree: the control part is <url>control/, the patch part <url>patch/.
  std::string m_Url { "http://127.0.0.1:8080/" };
  std::string m_Universe;                // empty: the tree's universe, else "live"
  std::vector<uint32_t> m_PrepatchFrom;  // earlier versions to write prepatches from
  uint64_t m_nPrepatchExpiry { 0 };      // seconds since 1970; 0: publish time + 30 days
  uint32_t m_nDiffVersions { 0 };        // diffs against at most this many latest versions; 0: all
  unsigned m_nJobs { 0 };                // worker threads; 0: one per processor
  int m_nZlibLevel { PACKING_DefaultZlibLevel };
  bool m_bProgress { true };
  uint64_t m_nPublishTime { 0 };  // seconds since 1970; 0: now
};

struct PublishReport_s {
  uint32_t m_nVersion { 0 };
  MD5Hash_t m_RDBHash;
  MD5Hash_t m_RewriteHash;
  MD5Hash_t m_RootHash;
  uint64_t m_nResources { 0 };
  uint64_t m_nResourceBytes { 0 };  // resource bytes read from the build
  uint64_t m_nServedResourceBytes { 0 };
  uint64_t m_nLooseFiles { 0 };
  uint64_t m_nLooseBytes { 0 };
  uint64_t m_nPacks { 0 };
  uint64_t m_nDiffs { 0 };  // earlier versions given a diff
  uint64_t m_nPatchesMade { 0 };
  uint64_t m_nPatchesSkipped { 0 };  // not clearly smaller than the resource
  uint64_t m_nPatchBytes { 0 };
  uint64_t m_nPatchInputBytes { 0 };  // new resource bytes the patches describe
  uint64_t m_nPrepatches { 0 };
  // Wall-clock milliseconds.
  uint64_t m_nReadMs { 0 };  // manifest, loose file list, history, earlier indexes
  uint64_t m_nResourceMs { 0 };
  uint64_t m_nLooseMs { 0 };
  uint64_t m_nPackMs { 0 };
  uint64_t m_nIndexMs { 0 };  // hash index, diffs, patch lists
  uint64_t m_nPatchMs { 0 };  // VCDIFF encoding
  uint64_t m_nPrepatchMs { 0 };
  uint64_t m_nTotalMs { 0 };
};

// Publishes the build as a new version of the tree. False with the problems in errors.
[[nodiscard]] bool Publish(const PublishOptions_s& options, PublishReport_s& report, std::vector<std::string>& errors);

// Rewrites the server addresses in the tree's published "LocalConfig.xml" for a new base
// address (a test server's port). Other keys stay.
[[nodiscard]] bool SetTreeAddress(const std::string& treeFolder, const std::string& url,
                                  std::vector<std::string>& errors);

// Adds the address keys (control, patch, message server) for url and universe to a
// configuration text (the template's root must be <Config>); returns the new text.
[[nodiscard]] bool ApplyServerAddress(const std::string& configText, const std::string& url,
                                      const std::string& universe, std::string& result, std::string& error);

// Universe names are one path component of letters, digits, "-" and "_".
[[nodiscard]] bool IsValidUniverse(const std::string& universe);
