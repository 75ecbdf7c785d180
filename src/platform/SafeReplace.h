// The safe replacement of a file, on the file system interface (FileSystem.h): the new bytes go
// to "<target>.tmp" beside the target, every write is checked for its full count, the file is
// synced (when durable), closed and renamed over the target. A crash at any moment leaves the
// old file or the new one, never a mix. On any failure the replacement is removed, the target is
// left as it was, and the caller learns the failing stage and its errno (ReplaceFailure_s), so
// that it logs one line with its own context; nothing here logs.
//
// SafeReplace does it all in one call, with a writer that fills the replacement. Callers whose
// bytes arrive over many calls hold a Replacement_c (the download manager's streamed bodies) or
// their own File_c (IOFile's safe save, CommitReplacement); InstallReplacement is the last stage
// alone, for a replacement prepared earlier (the resource index of the local store).
//
// What it does not promise: without Durability_e::Durable a power cut may leave the new name with
// lost bytes (the callers that choose it check their files by hash). Confinement to root is that
// of platform/File.h.
//
// Threads: any thread; a Replacement_c is used by one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/File.h"
#include "platform/FileSystem.h"

namespace Platform_n {

enum class Durability_e : uint8_t {
  Atomic,   // no syncs: a crash leaves the old file or the new one, a power cut may lose the new bytes
  Durable,  // the bytes synced before the rename, the folder after it: the new file survives a power cut
};

enum class ReplaceStage_e : uint8_t {
  None,     // no failure
  Create,   // the replacement could not be created
  Write,    // a write moved fewer bytes than asked
  Writer,   // the writer gave up without a failed write
  Sync,     // the replacement could not be synced
  Replace,  // the rename over the target failed
};

// "create", "write", ... for log lines.
const char* ReplaceStageName(ReplaceStage_e eStage);

// Why a replacement failed: the stage and the errno of its failing call (0 for Writer).
struct ReplaceFailure_s {
  ReplaceStage_e m_eStage { ReplaceStage_e::None };
  int m_nError { 0 };

  bool Failed() const { return m_eStage != ReplaceStage_e::None; }
  // "sync failed: Input/output error".
  std::string Describe() const;
};

// One replacement being written: owns the open "<target>.tmp" and the file system it was made
// with (the default at construction unless given). After a failure every further call fails and
// Failure() tells the first. Destroying it closes the file; an unfinished replacement stays on
// disk until Discard (or a later Create for the same target) removes it.
class Replacement_c {
 public:
  explicit Replacement_c(FileSystem_i& fileSystem = CurrentFileSystem()) : m_FileSystem(fileSystem) {}
  Replacement_c(const Replacement_c&) = delete;
  Replacement_c& operator=(const Replacement_c&) = delete;

  // Creates "<target>.tmp" as target's replacement (File_c::CreateReplacement), confined to root.
  // Failure: stage Create, nothing created.
  [[nodiscard]] bool Create(const std::string& target, const std::string& root, uint32_t nFlags = FILEOPEN_Write);
  // The same under another name beside target (path: in target's folder, a name of ours).
  [[nodiscard]] bool CreateAs(const std::string& path, const std::string& target, const std::string& root,
                              uint32_t nFlags = FILEOPEN_Write);
  // Takes up the replacement an earlier attempt left at path (File_c::OpenReplacement: our own
  // regular file only), open for reading from its start and writing after its end once read.
  // Failure: stage Create, the file as it was.
  [[nodiscard]] bool Continue(const std::string& path, const std::string& target, const std::string& root);
  // Reads from the replacement's position: the count read (below n at the end or on an error,
  // then FileError is set).
  uint64_t Read(void* pBuffer, uint64_t n);
  int FileError() const { return m_File.LastError(); }
  // Writes all n bytes. Failure: stage Write; the replacement holds a part and must not replace
  // anything.
  [[nodiscard]] bool Write(const void* pBuffer, uint64_t n);
  // Durable: syncs the replacement (failure: stage Sync). Then closes it, also after a failure.
  [[nodiscard]] bool Close(Durability_e eDurability);
  // Renames the closed replacement over the target (Durable: the folder synced after). Failure:
  // stage Replace, the target as it was and the replacement kept, for another try or Discard.
  [[nodiscard]] bool Install(Durability_e eDurability);
  // Close, then Install; on failure Discard.
  [[nodiscard]] bool Commit(Durability_e eDurability);
  // Closes and removes the replacement (unless it has replaced the target). The failure stays.
  void Discard();
  // Closes the replacement and leaves it on disk for a later attempt (Continue).
  void Keep();

  const ReplaceFailure_s& Failure() const { return m_Failure; }
  const std::string& GetPath() const { return m_Path; }
  const std::string& GetTarget() const { return m_Target; }

 private:
  bool Fail(ReplaceStage_e eStage, int nError);

  FileSystem_i& m_FileSystem;
  File_c m_File;
  std::string m_Target;
  std::string m_Path;  // "<m_Target>.tmp" unless made with CreateAs or Continue
  std::string m_Root;
  ReplaceFailure_s m_Failure;
  bool m_bOnDisk { false };  // the replacement exists under m_Path
};

// Fills the replacement; false when it cannot (a failed Write, or a reason of its own).
using ReplacementWriter_t = std::function<bool(Replacement_c& replacement)>;

// Replaces target (inside root; empty: anywhere) by what writer writes into "<target>.tmp":
// create, write, check, sync (Durable), close, rename, sync the folder (Durable). False on any
// failure, with failure telling the stage and errno; the replacement is then removed and target is
// as it was.
[[nodiscard]] bool SafeReplace(const std::string& target, const std::string& root, Durability_e eDurability,
                               const ReplacementWriter_t& writer, ReplaceFailure_s& failure,
                               FileSystem_i& fileSystem = CurrentFileSystem());

// The end of a replacement the caller wrote into its own file, which CreateReplacement made at
// path for target: syncs it (Durable), closes it and installs it (InstallReplacement).
// bWriteFailed: a write of the caller's failed; then it is only closed and removed (stage Write,
// errno from file.LastError()). On failure path is removed and target is as it was.
[[nodiscard]] bool CommitReplacement(File_c& file, const std::string& path, const std::string& target,
                                     const std::string& root, Durability_e eDurability, bool bWriteFailed,
                                     ReplaceFailure_s& failure, FileSystem_i& fileSystem = CurrentFileSystem());

// Renames the finished, closed file from over target (FileSystem_i::ReplaceFile; Durable: the
// folder synced after), inside root. On failure (stage Replace) from is removed and target is as
// it was.
[[nodiscard]] bool InstallReplacement(const std::string& from, const std::string& target, const std::string& root,
                                      Durability_e eDurability, ReplaceFailure_s& failure,
                                      FileSystem_i& fileSystem = CurrentFileSystem());

}  // namespace Platform_n
