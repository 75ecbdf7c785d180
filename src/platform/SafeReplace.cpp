/*
 * Builds a file's new content beside it and renames it over the target, cleaning up when a stage
 * fails. Replacement_c carries one attempt through create, write, close and install; m_Failure
 * keeps the reason it stopped, and m_bOnDisk says whether there is still a file to rename or
 * remove. SafeReplace drives such an object around a caller's writer. CommitReplacement and
 * InstallReplacement do the closing stages for a caller that holds its own File_c, and they remove
 * the replacement themselves on failure.
 */
#include "platform/SafeReplace.h"

#include <cerrno>

namespace Platform_n {

namespace {

// Removes a replacement that will not replace anything; the errno being reported stays.
void RemoveReplacement(const std::string& path, const std::string& root) {
  const int nError = errno;
  (void)RemoveFileWithin(path, root);
  errno = nError;
}

}  // namespace

const char* ReplaceStageName(ReplaceStage_e eStage) {
  switch (eStage) {
    case ReplaceStage_e::None: return "none";
    case ReplaceStage_e::Create: return "create";
    case ReplaceStage_e::Write: return "write";
    case ReplaceStage_e::Writer: return "writer";
    case ReplaceStage_e::Sync: return "sync";
    case ReplaceStage_e::Replace: return "rename";
  }
  // Reached only by a value outside the enum, since each enumerator returns above.
  return "unknown";
}

std::string ReplaceFailure_s::Describe() const {
  std::string text = std::string(ReplaceStageName(m_eStage)) + " failed";
  // A writer's own refusal carries errno 0 and reads just "writer failed", without an error text.
  if (m_nError != 0) text += ": " + ErrorText(m_nError);
  return text;
}

// Keeps the first failure: a write that fails with EIO and then a refused one passing EBADF still
// report EIO. The constant false lets callers record and return in one statement.
bool Replacement_c::Fail(ReplaceStage_e eStage, int nError) {
  if (!m_Failure.Failed()) m_Failure = { eStage, nError };
  return false;
}

bool Replacement_c::Create(const std::string& target, const std::string& root, uint32_t nFlags) {
  return CreateAs(target + ".tmp", target, root, nFlags);
}

bool Replacement_c::CreateAs(const std::string& path, const std::string& target, const std::string& root,
                             uint32_t nFlags) {
  m_Target = target;
  m_Path = path;
  m_Root = root;
  // Without this reset a reused object would refuse every Write because of its previous attempt.
  m_Failure = {};
  if (!m_FileSystem.CreateReplacement(m_File, m_Path, m_Target, nFlags, m_Root)) {
    return Fail(ReplaceStage_e::Create, m_File.LastError());
  }
  // Set only after success, so a Discard after a failed create does not remove a file this call
  // did not make.
  m_bOnDisk = true;
  return true;
}

bool Replacement_c::Continue(const std::string& path, const std::string& target, const std::string& root) {
  m_Target = target;
  m_Path = path;
  m_Root = root;
  m_Failure = {};
  if (!m_File.OpenReplacement(m_Path, m_Root)) return Fail(ReplaceStage_e::Create, m_File.LastError());
  m_bOnDisk = true;
  return true;
}

// A read never sets m_Failure, so a caller that gets a short count must check FileError to tell an
// error from the end.
uint64_t Replacement_c::Read(void* pBuffer, uint64_t n) { return m_File.IsOpen() ? m_File.Read(pBuffer, n) : 0; }

bool Replacement_c::Write(const void* pBuffer, uint64_t n) {
  // EBADF is recorded only when the file is not open and nothing failed before; otherwise Fail
  // keeps the earlier reason.
  if (m_Failure.Failed() || !m_File.IsOpen()) return Fail(ReplaceStage_e::Write, EBADF);
  if (m_FileSystem.Write(m_File, pBuffer, n) == n) return true;
  return Fail(ReplaceStage_e::Write, m_File.LastError());
}

bool Replacement_c::Close(Durability_e eDurability) {
  bool bOk = !m_Failure.Failed();
  // Synced before the rename, or a power cut could leave the new name on lost bytes.
  if (bOk && eDurability == Durability_e::Durable && m_File.IsOpen() && !m_FileSystem.Sync(m_File)) {
    bOk = Fail(ReplaceStage_e::Sync, m_File.LastError());
  }
  // Runs on the failure path too, so the file is never left open. After an earlier failure the
  // sync is skipped, as the bytes will not be installed.
  m_File.Close();
  return bOk;
}

bool Replacement_c::Install(Durability_e eDurability) {
  // A failed rename does not bar another try; a failure before it does.
  const bool bEarlierFailure = m_Failure.Failed() && m_Failure.m_eStage != ReplaceStage_e::Replace;
  // ENOENT stands for a replacement that is no longer ours to rename: already installed, discarded
  // or kept.
  if (bEarlierFailure || !m_bOnDisk) return Fail(ReplaceStage_e::Replace, ENOENT);
  if (!m_FileSystem.ReplaceFile(m_Path, m_Target, eDurability == Durability_e::Durable, m_Root)) {
    // Assigned directly, not through Fail, so that a second failing try reports its own errno and
    // not that of the first.
    m_Failure = { ReplaceStage_e::Replace, LastError() };
    return false;
  }
  // The bytes now live under the target's name, so a later Discard must not remove whatever is at
  // m_Path.
  m_bOnDisk = false;
  m_Failure = {};
  return true;
}

bool Replacement_c::Commit(Durability_e eDurability) {
  if (Close(eDurability) && Install(eDurability)) return true;
  // Unlike a bare Install, a failed rename here gives up the replacement, so Commit cannot be
  // tried again. Discard leaves m_Failure for the caller to read.
  Discard();
  return false;
}

void Replacement_c::Keep() {
  m_File.Close();
  // Clearing the flag makes a later Discard leave the file alone; it also bars Install until
  // Continue takes the file up again.
  m_bOnDisk = false;
}

void Replacement_c::Discard() {
  m_File.Close();
  if (m_bOnDisk) RemoveReplacement(m_Path, m_Root);
  m_bOnDisk = false;
}

bool SafeReplace(const std::string& target, const std::string& root, Durability_e eDurability,
                 const ReplacementWriter_t& writer, ReplaceFailure_s& failure, FileSystem_i& fileSystem) {
  Replacement_c replacement(fileSystem);
  bool bOk = replacement.Create(target, root);
  if (bOk && !writer(replacement)) {
    // A writer that failed for a reason of its own has left no failure behind.
    if (!replacement.Failure().Failed()) failure = { ReplaceStage_e::Writer, 0 };
    bOk = false;
  }
  // A writer that returns true despite a failed Write is still caught, because Close checks
  // m_Failure before anything is renamed.
  bOk = bOk && replacement.Commit(eDurability);
  if (!bOk) {
    // Needed for a writer that gave up; after a failed Commit the file is already gone and this
    // does nothing.
    replacement.Discard();
    if (replacement.Failure().Failed()) failure = replacement.Failure();
    return false;
  }
  failure = {};
  return true;
}

bool CommitReplacement(File_c& file, const std::string& path, const std::string& target, const std::string& root,
                       Durability_e eDurability, bool bWriteFailed, ReplaceFailure_s& failure,
                       FileSystem_i& fileSystem) {
  failure = {};
  if (bWriteFailed) {
    // Failed() looks at the stage and not at the errno, so this counts as a failure even if
    // LastError() is 0.
    failure = { ReplaceStage_e::Write, file.LastError() };
  } else if (eDurability == Durability_e::Durable && !fileSystem.Sync(file)) {
    // Synced before the rename, or a power cut could leave the new name on lost bytes.
    failure = { ReplaceStage_e::Sync, file.LastError() };
  }
  file.Close();
  if (failure.Failed()) {
    RemoveReplacement(path, root);
    return false;
  }
  return InstallReplacement(path, target, root, eDurability, failure, fileSystem);
}

bool InstallReplacement(const std::string& from, const std::string& target, const std::string& root,
                        Durability_e eDurability, ReplaceFailure_s& failure, FileSystem_i& fileSystem) {
  if (fileSystem.ReplaceFile(from, target, eDurability == Durability_e::Durable, root)) {
    failure = {};
    return true;
  }
  failure = { ReplaceStage_e::Replace, LastError() };
  // There is no second try as with Replacement_c::Install: after a failed rename the caller has to
  // prepare from anew.
  RemoveReplacement(from, root);
  return false;
}

}  // namespace Platform_n
