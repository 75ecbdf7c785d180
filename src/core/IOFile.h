// IOFile: a file stream with a search-folder look-up for relative names and a safe-save mode.
//
// Safe save (IOFILEFLAG_SafeSave) writes to "<name>.tmp"; Close flushes and fsyncs it, renames
// it over the real name and fsyncs the folder. A crash at any moment leaves either the old file
// or the new one, never a mix; a failed write deletes the temporary file and leaves the old one.
// The new file keeps the permission bits of the one it replaces, and whatever was at
// "<name>.tmp" (a stale file, a planted link) is removed, never written through. Every create,
// write, sync and rename of a safe save goes through the file system that was the process default
// at Open (Platform_n::CurrentFileSystem; tests put in one that fails them); the end of it is
// Platform_n::CommitReplacement.
#pragma once

#include <cstdint>
#include <string>

#include "core/IOBase.h"
#include "platform/File.h"

namespace Platform_n {
class FileSystem_i;
}  // namespace Platform_n

// clang-format off
enum : uint32_t {
  IOFILEFLAG_Read         = 0x100,    // read access; the file must exist
  IOFILEFLAG_Write        = 0x200,    // write access; created when missing, opened at its end
  IOFILEFLAG_Truncate     = 0x400,    // with write: recreated empty
  IOFILEFLAG_RandomAccess = 0x800,    // random-access hint instead of sequential scan
  IOFILEFLAG_ExplicitPath = 0x2000,   // use the name as given, no search folders
  IOFILEFLAG_SafeSave     = 0x4000,   // write "<name>.tmp", replace the real file on Close
  IOFILEFLAG_WriteThrough = 0x8000,   // write-through caching
  IOFILEFLAG_Append       = 0x10000,  // with write: append-only
};
// clang-format on

class IOFile : public IOBase {
 public:
  IOFile() = default;
  ~IOFile() override;
  IOFile(const IOFile&) = delete;
  IOFile& operator=(const IOFile&) = delete;

  // Closes any open file first, resolves the name (search folders unless ExplicitPath, letter
  // case of existing folders), opens it. Logs "Couldn't open file %s, errno %i" (level 3,
  // "vxCore/IOFile") and returns false on failure.
  [[nodiscard]] bool Open(uint32_t nFlags, const char* pzName);
  [[nodiscard]] bool Open(uint32_t nFlags, const std::string& name) { return Open(nFlags, name.c_str()); }
  // Closes; completes a safe save. False when a write failed or the replacement failed.
  bool Close();
  // Gives this object its own handle on the other's open file at the other's position.
  bool Duplicate(const IOFile& other);
  bool IsOpen() const { return m_File.IsOpen(); }

  uint64_t Read(void* pBuffer, uint64_t n) override;
  uint64_t Write(const void* pBuffer, uint64_t n) override;
  uint64_t GetSize() override;
  bool SetSize(uint64_t nSize) override;
  uint64_t GetPosition() override;
  bool Seek(int64_t nOffset, int nOrigin) override;

  // Positional reads and writes; the stream position stays. Short transfers set the error bit.
  uint64_t ReadAt(void* pBuffer, uint64_t n, uint64_t nOffset);
  uint64_t WriteAt(const void* pBuffer, uint64_t n, uint64_t nOffset);
  // Makes written data durable.
  [[nodiscard]] bool Sync();

  // The resolved path of the open file (the real name during a safe save).
  const std::string& GetPath() const { return m_Path; }

 private:
  Platform_n::File_c m_File;
  std::string m_Path;                                   // resolved name (the real name for a safe save)
  std::string m_TempPath;                               // "<real name>.tmp" during a safe save
  Platform_n::FileSystem_i* m_pFileSystem { nullptr };  // what a safe save writes through; null otherwise
};
