// FolderCaseCache_c: names of the installation resolved without regard to letter case at a
// flat cost, through the names of each folder read once.
//
// Installation data names the same folders and files in different letter case, so a name is
// resolved component by component: the exact name first, then any ASCII letter case (the rule of
// Platform_n::ResolveCaseInsensitive). That call reads a whole folder for every name it does not
// find exactly, as every new file is, so n new files in a folder of n cost n² names read. This
// cache reads each folder once and answers later look-ups from memory; the exact name is still
// asked of the disk first, so a file made elsewhere in the letter case asked for is always found.
//
// Its owner keeps it true. A name resolved for creation counts as present from then on (a new
// folder on its way as an empty folder, never read), so two new names differing only in case
// resolve to one file; what the owner removes it reports (NoteRemoved). No one else may change
// the names of the folders it has read while it is in use: a cache lives for one update run, in
// which the update manager is the only writer of the installation. The run's file tree
// (FileTree_c) owns one and empties it when a run starts (so a folder changed by someone else
// between runs is read again) and once the run's loose-file downloads are queued; the download
// manager keeps its own for its batches (TargetFolderCache_c). Beyond kMaxNames names it
// forgets everything and reads again as needed.
//
// Threads: any; one lock guards it (the patch thread and its hashing crew share the run's cache).
// Paths are normalised first (NormalisePath), so "\" separates as "/" does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

class FolderCaseCache_c {
 public:
  static constexpr size_t kMaxNames = size_t { 1 } << 20;

  // The existing file or folder named by path, in its letter case on disk. False (out
  // unchanged) when some component has no match.
  [[nodiscard]] bool FindExisting(const std::string& path, std::string& out);
  // The name for a file about to be made at path: the existing components (the file itself
  // too) in their letter case, the missing ones as given. Those count as present from now on.
  [[nodiscard]] std::string ResolveForCreate(const std::string& path);
  // The owner removed the file or (empty) folder at resolvedPath, as the cache resolved it.
  void NoteRemoved(const std::string& resolvedPath, bool bFolder);
  // Drops what is known of folder (named as requests name it): it is read again at next use.
  void ForgetFolder(const std::string& folder);
  void Clear();

  // Folders read from disk since the cache was made (each read is one listing).
  [[nodiscard]] uint64_t GetFolderReads() const;

 private:
  // The names in one folder: ASCII lower case -> the name as it is (several for names that
  // differ only in case; the first read or made is the one found).
  using Names_t = std::unordered_multimap<std::string, std::string>;

  // What a look-up found: nothing, a name on disk (or made before), a name made by this one.
  enum class Found_e : uint8_t { Missing, Existing, Made };

  // Under m_Lock. path itself is known to be missing on disk in the case it is given.
  Found_e Lookup(const std::string& path, bool bCreate, std::string& out);
  bool ResolveFolder(const std::string& folder, bool bCreate, std::string& out);
  Names_t* ReadNames(const std::string& resolvedFolder);
  void AddName(Names_t& names, const std::string& name);
  void ClearLocked();

  mutable std::mutex m_Lock;
  // Guarded by m_Lock.
  std::unordered_map<std::string, Names_t> m_Folders;       // resolved folder -> its names
  std::unordered_map<std::string, std::string> m_Resolved;  // folder as requested -> as on disk
  size_t m_nNames { 0 };
  uint64_t m_nFolderReads { 0 };
};
