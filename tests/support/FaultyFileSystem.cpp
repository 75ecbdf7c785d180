/*
 * Wraps the real file system, counting writes, syncs and replacements and failing those whose
 * number was armed. Alongside, it keeps the last synced length of each file created through it,
 * moves that record along on a rename, and cuts files back to it in DropUnsyncedData. One lock is
 * held across the real operation too, so counts, disk budget and records stay in step with what
 * happened on disk.
 */
#include "support/FaultyFileSystem.h"

#include <algorithm>
#include <cerrno>

namespace Test_n {

void FaultyFileSystem_c::FailNthWrite(uint64_t n, int nError) {
  std::lock_guard<std::mutex> guard(m_Lock);
  // Keys are absolute operation numbers: after 5 writes, n = 1 arms number 6, which the next write
  // reaches. Arming the same number twice keeps the later errno.
  m_WriteFaults[m_nWrites + n] = nError;
}

void FaultyFileSystem_c::FailNthSync(uint64_t n, int nError) {
  std::lock_guard<std::mutex> guard(m_Lock);
  m_SyncFaults[m_nSyncs + n] = nError;
}

void FaultyFileSystem_c::FailNthReplace(uint64_t n, int nError) {
  std::lock_guard<std::mutex> guard(m_Lock);
  m_ReplaceFaults[m_nReplaces + n] = nError;
}

void FaultyFileSystem_c::SetDiskBytesLeft(uint64_t nBytes) {
  std::lock_guard<std::mutex> guard(m_Lock);
  m_nDiskBytesLeft = nBytes;
}

void FaultyFileSystem_c::DropUnsyncedData() {
  std::lock_guard<std::mutex> guard(m_Lock);
  for (const auto& [path, nLength] : m_SyncedLength) {
    Platform_n::File_c file;
    // Only ever shortens: a file already at or below its synced length is left alone, and one that
    // cannot be opened, such as a deleted one, is skipped.
    if (file.Open(path, Platform_n::FILEOPEN_Write | Platform_n::FILEOPEN_NoFollow) && file.GetSize() > nLength) {
      (void)file.SetSize(nLength);
    }
  }
  m_SyncedLength.clear();
}

uint64_t FaultyFileSystem_c::GetWriteCount() {
  std::lock_guard<std::mutex> guard(m_Lock);
  return m_nWrites;
}

uint64_t FaultyFileSystem_c::GetSyncCount() {
  std::lock_guard<std::mutex> guard(m_Lock);
  return m_nSyncs;
}

int FaultyFileSystem_c::TakeFault(Faults_t& faults, uint64_t& nCount) {
  // Counts first, so failed operations take a number as well; the entry is erased so that it fires
  // once.
  auto it = faults.find(++nCount);
  if (it == faults.end()) return 0;
  int nError = it->second;
  faults.erase(it);
  return nError;
}

uint64_t FaultyFileSystem_c::TakeDiskBytes(uint64_t n) {
  if (!m_nDiskBytesLeft) return n;
  uint64_t nTaken = std::min(n, *m_nDiskBytesLeft);
  *m_nDiskBytesLeft -= nTaken;
  return nTaken;
}

bool FaultyFileSystem_c::CreateReplacement(Platform_n::File_c& file, const std::string& path, const std::string& target,
                                           uint32_t nFlags, const std::string& root) {
  std::lock_guard<std::mutex> guard(m_Lock);
  if (!m_Real.CreateReplacement(file, path, target, nFlags, root)) return false;
  m_PathOfDescriptor[file.Descriptor()] = path;
  // Nothing is synced yet, so a power cut before the first Sync leaves the file empty.
  m_SyncedLength[path] = 0;
  return true;
}

template <typename Write_t>
uint64_t FaultyFileSystem_c::FaultyWrite(Platform_n::File_c& file, uint64_t n, Write_t&& write) {
  std::lock_guard<std::mutex> guard(m_Lock);
  // An armed fault returns before the disk budget is touched, so the failed write uses up no
  // space.
  if (int nError = TakeFault(m_WriteFaults, m_nWrites); nError != 0) {
    file.SetLastError(nError);
    return 0;
  }
  const uint64_t nFits = TakeDiskBytes(n);
  uint64_t nWritten = nFits > 0 ? write(nFits) : 0;
  // With 100 bytes left, a write of 150 stores 100, returns 100 and sets ENOSPC; the next one
  // stores nothing. If the real write itself fell short, its own error is kept.
  if (nWritten == nFits && nFits < n) file.SetLastError(ENOSPC);
  return nWritten;
}

uint64_t FaultyFileSystem_c::Write(Platform_n::File_c& file, const void* pBuffer, uint64_t n) {
  return FaultyWrite(file, n, [&](uint64_t nPart) { return m_Real.Write(file, pBuffer, nPart); });
}

uint64_t FaultyFileSystem_c::WriteAt(Platform_n::File_c& file, const void* pBuffer, uint64_t n, uint64_t nOffset) {
  return FaultyWrite(file, n, [&](uint64_t nPart) { return m_Real.WriteAt(file, pBuffer, nPart, nOffset); });
}

bool FaultyFileSystem_c::Sync(Platform_n::File_c& file) {
  std::lock_guard<std::mutex> guard(m_Lock);
  if (int nError = TakeFault(m_SyncFaults, m_nSyncs); nError != 0) {
    file.SetLastError(nError);
    return false;
  }
  if (!m_Real.Sync(file)) return false;
  auto it = m_PathOfDescriptor.find(file.Descriptor());
  // Recorded only after the real sync succeeded; files not created through CreateReplacement are
  // not followed.
  if (it != m_PathOfDescriptor.end()) m_SyncedLength[it->second] = file.GetSize();
  return true;
}

bool FaultyFileSystem_c::ReplaceFile(const std::string& from, const std::string& to, bool bSyncFolder,
                                     const std::string& root) {
  std::lock_guard<std::mutex> guard(m_Lock);
  if (int nError = TakeFault(m_ReplaceFaults, m_nReplaces); nError != 0) {
    // No File_c is at hand to carry the error here, so it goes into errno.
    errno = nError;
    return false;
  }
  if (!m_Real.ReplaceFile(from, to, bSyncFolder, root)) return false;
  // The data goes with the name; a file replaced here is gone, so is what it owed.
  auto it = m_SyncedLength.find(from);
  if (it != m_SyncedLength.end()) {
    m_SyncedLength[to] = it->second;
    m_SyncedLength.erase(from);
  } else {
    // The new file is not followed, so the old record must go: a later power cut would otherwise
    // trim the new file to the replaced one's length.
    m_SyncedLength.erase(to);
  }
  return true;
}

uint64_t FaultyFileSystem_c::GetFreeDiskSpace(const std::string& path) {
  std::lock_guard<std::mutex> guard(m_Lock);
  return m_nDiskBytesLeft ? *m_nDiskBytesLeft : m_Real.GetFreeDiskSpace(path);
}

}  // namespace Test_n
