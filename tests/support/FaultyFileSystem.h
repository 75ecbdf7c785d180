// FaultyFileSystem_c: a file system for tests that fails the operations of a safe save on demand
// (Platform_n::FileSystem_i; install it with Platform_n::ScopedFileSystem_c). Every operation
// goes to the real file system unless an armed fault takes it:
//   FailNthWrite(n)   the n-th write (Write or WriteAt) from now writes nothing and fails,
//   FailNthSync(n)    the n-th sync from now fails, the data not made durable,
//   FailNthReplace(n) the n-th rename over a target from now fails, nothing renamed,
//   SetDiskBytesLeft(n) a full disk: writes beyond n more bytes write the part that fits and fail
//                     with ENOSPC; free space reports what is left,
//   DropUnsyncedData() a power cut: every file made through it loses the bytes written after its
//                     last sync (followed through its renames).
// Faults fail with EIO unless given another errno; several may be armed at once, each fires once.
//
// Owned by the test; it must outlive its scope of use. Any thread may call it (one lock).
#pragma once

#include <cerrno>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/FileSystem.h"

namespace Test_n {

class FaultyFileSystem_c : public Platform_n::FileSystem_i {
 public:
  void FailNthWrite(uint64_t n, int nError = EIO);
  void FailNthSync(uint64_t n, int nError = EIO);
  void FailNthReplace(uint64_t n, int nError = EIO);
  void SetDiskBytesLeft(uint64_t nBytes);
  void DropUnsyncedData();

  // Operations seen so far (failed ones included).
  uint64_t GetWriteCount();
  uint64_t GetSyncCount();

  bool CreateReplacement(Platform_n::File_c& file, const std::string& path, const std::string& target, uint32_t nFlags,
                         const std::string& root) override;
  uint64_t Write(Platform_n::File_c& file, const void* pBuffer, uint64_t n) override;
  uint64_t WriteAt(Platform_n::File_c& file, const void* pBuffer, uint64_t n, uint64_t nOffset) override;
  bool Sync(Platform_n::File_c& file) override;
  bool ReplaceFile(const std::string& from, const std::string& to, bool bSyncFolder, const std::string& root) override;
  uint64_t GetFreeDiskSpace(const std::string& path) override;

 private:
  // Operation counts at which a fault fires, with its errno.
  using Faults_t = std::map<uint64_t, int>;

  // The errno of a fault armed for this operation (0: none), counting it.
  static int TakeFault(Faults_t& faults, uint64_t& nCount);
  // How many of n bytes the disk still takes (all without a budget), taken from the budget.
  uint64_t TakeDiskBytes(uint64_t n);
  template <typename Write_t>
  uint64_t FaultyWrite(Platform_n::File_c& file, uint64_t n, Write_t&& write);

  Platform_n::FileSystem_i& m_Real { Platform_n::RealFileSystem() };
  std::mutex m_Lock;
  // Guarded by m_Lock
  Faults_t m_WriteFaults;
  Faults_t m_SyncFaults;
  Faults_t m_ReplaceFaults;
  uint64_t m_nWrites { 0 };
  uint64_t m_nSyncs { 0 };
  uint64_t m_nReplaces { 0 };
  std::optional<uint64_t> m_nDiskBytesLeft;
  std::map<int, std::string> m_PathOfDescriptor;   // the files made here while they are open
  std::map<std::string, uint64_t> m_SyncedLength;  // by current name: bytes that survive a power cut
};

}  // namespace Test_n
