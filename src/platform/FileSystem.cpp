/*
 * Forwards safe-save operations to File_c and the Platform_n functions, and holds the process-wide
 * pointer that decides which implementation callers get. CurrentFileSystem follows that pointer,
 * which starts at the real object; ScopedFileSystem_c swaps it and later puts the old value back.
 */
#include "platform/FileSystem.h"

#include <atomic>

namespace Platform_n {

namespace {

class RealFileSystem_c final : public FileSystem_i {
 public:
  bool CreateReplacement(File_c& file, const std::string& path, const std::string& target, uint32_t nFlags,
                         const std::string& root) override {
    return file.CreateReplacement(path, target, nFlags, root);
  }
  uint64_t Write(File_c& file, const void* pBuffer, uint64_t n) override { return file.Write(pBuffer, n); }
  uint64_t WriteAt(File_c& file, const void* pBuffer, uint64_t n, uint64_t nOffset) override {
    return file.WriteAt(pBuffer, n, nOffset);
  }
  bool Sync(File_c& file) override { return file.Sync(); }
  bool ReplaceFile(const std::string& from, const std::string& to, bool bSyncFolder, const std::string& root) override {
    // The qualification is needed: inside the class the plain name finds this member, which would
    // call itself without end.
    return Platform_n::ReplaceFile(from, to, bSyncFolder, root);
  }
  uint64_t GetFreeDiskSpace(const std::string& path) override { return Platform_n::GetFreeDiskSpace(path); }
};

constinit RealFileSystem_c s_RealFileSystem;
// Acquire/release so a thread that sees an installed file system also sees it constructed.
constinit std::atomic<FileSystem_i*> s_pCurrentFileSystem { &s_RealFileSystem };

}  // namespace

FileSystem_i& RealFileSystem() { return s_RealFileSystem; }

FileSystem_i& CurrentFileSystem() { return *s_pCurrentFileSystem.load(std::memory_order_acquire); }

// One exchange both installs the new pointer and yields the old one. With scopes A then B, B
// remembers A; ending A first would let B reinstall A after its scope.
ScopedFileSystem_c::ScopedFileSystem_c(FileSystem_i& fileSystem)
    : m_pPrevious(s_pCurrentFileSystem.exchange(&fileSystem, std::memory_order_acq_rel)) {}

ScopedFileSystem_c::~ScopedFileSystem_c() { s_pCurrentFileSystem.store(m_pPrevious, std::memory_order_release); }

}  // namespace Platform_n
