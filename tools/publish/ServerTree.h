// The published server tree and its names. One root folder holds:
//   control/<universe>/   the control part: "PatchInfoClient.txt", "LocalConfig.xml",
//                         "PatcherSetup.exe" (when given), "patchnotes.php", "eula.php"
//   patch/                the patch part: "client/" and "rdb/" files, all named by content MD5
//   prepatches/           prepatch files made with --prepatch (handed to players, not served)
//   publish/history.xml   the publisher's record of every version published into the tree
// The control address of the update manager is <url>control/ with "HttpPatchFolder" = the
// universe, the patch address <url>patch/, the message server <url>control/<universe>/.
//
// Content files are written under a temporary name and renamed into place, so a name never
// shows a partial file; control files are safe-saved (flushed and synced) and
// "PatchInfoClient.txt" is written last, so clients see a release only once it is complete.
// The path helpers are pure; the writers may be called from several threads for distinct names.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/Hash.h"

namespace ServerTree_n {

constexpr const char* kControlFolder = "control";
constexpr const char* kPatchFolder = "patch";
constexpr const char* kPrepatchFolder = "prepatches";
constexpr const char* kHistoryFile = "publish/history.xml";
constexpr const char* kDefaultUniverse = "live";

constexpr const char* kPatchInfoFile = "PatchInfoClient.txt";
constexpr const char* kLocalConfigFile = "LocalConfig.xml";
constexpr const char* kPatcherSetupFile = "PatcherSetup.exe";
constexpr const char* kPatchNotesFile = "patchnotes.php";
constexpr const char* kEulaFile = "eula.php";
// The configuration key of the message server's address (patch notes and licence).
constexpr const char* kMessageServerKey = "MessageServerURL";

// Patch-part names (relative to patch/), h = 32 hexadecimal digits.
std::string ClientPath(const MD5Hash_t& hash);                                      // client/h0h1/h2..31
std::string ResourcePath(const MD5Hash_t& hash);                                    // rdb/res/h0h1/h2/h3..31
std::string ResourcePatchPath(const MD5Hash_t& newHash, const MD5Hash_t& oldHash);  // rdb/resdiff/n0n1/n2/n3..31-o
std::string PackPath(const MD5Hash_t& hash);                                        // rdb/pack/p0p1/p2..31
std::string FullIndexPath(const MD5Hash_t& hash);                                   // rdb/full/h
std::string IndexDiffPath(const MD5Hash_t& oldHash, const MD5Hash_t& newHash);      // rdb/diff/o-n
std::string DiffIndexPath(const MD5Hash_t& oldHash, const MD5Hash_t& newHash);      // rdb/diffidx/o-n
// The bundle groups file of a release, for an update manager that lost its copy.
std::string BundleGroupsPath(const MD5Hash_t& rdbHash);  // rdb/bundlegroups/h

// Writes a content file (full path) through "<path>.<n>.part" and a rename, creating folders.
// With bKeepExisting an existing file of that name is left alone (its name is its content).
[[nodiscard]] bool WriteContentFile(const std::string& path, const uint8_t* pData, size_t nSize, bool bKeepExisting,
                                    std::string& error);
// Writes a control file through a safe save (temporary file, sync, rename, folder sync).
[[nodiscard]] bool WriteControlFile(const std::string& path, std::string_view bytes, std::string& error);
// Reads a whole file; false when it cannot be read.
[[nodiscard]] bool ReadWholeFile(const std::string& path, std::vector<uint8_t>& bytes);

// One published version, as the history records it.
struct VersionRecord_s {
  uint32_t m_nVersion { 0 };
  MD5Hash_t m_RDBHash;      // the full hash index ("RDBHash-6")
  MD5Hash_t m_RewriteHash;  // the version 2 rewrite a client holds after a diff update
  MD5Hash_t m_RootHash;     // the loose-file hash list
  uint64_t m_nPublishTime { 0 };
};

// Reads "publish/history.xml" of the tree root (a missing file is an empty history).
[[nodiscard]] bool ReadHistory(const std::string& root, std::vector<VersionRecord_s>& history, std::string& universe,
                               std::string& error);
[[nodiscard]] bool WriteHistory(const std::string& root, const std::vector<VersionRecord_s>& history,
                                const std::string& universe, std::string& error);

}  // namespace ServerTree_n
