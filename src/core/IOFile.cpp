/*
 * Implements a file stream on a platform file handle, with an optional safe-save mode. Open
 * resolves the name, translates the flags and records in m_nState what the stream may do; the
 * reading, writing and positioning calls then work on m_File. In safe-save mode that handle is a
 * ".tmp" file beside the target, and the target is replaced only when Close commits it. Failed
 * transfers set an error bit that Close takes into account, so its result needs checking too.
 */
#include "core/IOFile.h"

#include <cerrno>

#include "core/Assert.h"
#include "core/Debug.h"
#include "core/FileSystem.h"
#include "platform/FileSystem.h"
#include "platform/SafeReplace.h"

namespace {

constexpr const char* kCategory = "vxCore/IOFile";

// Truncate and Append count only together with Write: Read with Truncate yields plain Read, so a
// read-only open does not ask for the file to be emptied. Write always implies Create.
uint32_t ToPlatformFlags(uint32_t nFlags) {
  uint32_t nResult = 0;
  if (nFlags & IOFILEFLAG_Read) nResult |= Platform_n::FILEOPEN_Read;
  if (nFlags & IOFILEFLAG_Write) nResult |= Platform_n::FILEOPEN_Write | Platform_n::FILEOPEN_Create;
  if ((nFlags & IOFILEFLAG_Write) && (nFlags & IOFILEFLAG_Truncate)) nResult |= Platform_n::FILEOPEN_Truncate;
  if (nFlags & IOFILEFLAG_RandomAccess) nResult |= Platform_n::FILEOPEN_RandomAccess;
  if (nFlags & IOFILEFLAG_WriteThrough) nResult |= Platform_n::FILEOPEN_WriteThrough;
  if ((nFlags & IOFILEFLAG_Write) && (nFlags & IOFILEFLAG_Append)) nResult |= Platform_n::FILEOPEN_Append;
  return nResult;
}

}  // namespace

// Destroying an open safe-save stream still runs the commit, but the outcome is lost; code that
// must know it calls Close itself.
IOFile::~IOFile() { Close(); }

bool IOFile::Open(uint32_t nFlags, const char* pzName) {
  // Ends any earlier use of the object, including a pending safe save, even when this open then
  // fails.
  Close();
  if ((nFlags & (IOFILEFLAG_Read | IOFILEFLAG_Write)) == 0) {
    AssertFailed("AnyBitsSet( nFlags, ( IOFILEFLAG_Read | IOFILEFLAG_Write ))", __FILE__, __LINE__,
                 ASSERTFLAG_ReturnToBreak);
    return false;
  }
  const char* pzShown = pzName ? pzName : "";
  std::string resolved;
  if (!ResolvePath(resolved, pzShown, nFlags)) {
    // A missing file is the caller's to report when it matters (many probe for optional files):
    // the line is for the log alone.
    if (_dbShouldOutput(DBLEVEL_Warning, kCategory)) {
      dbPrint(DBLEVEL_Warning | DBFLAG_LogOnly, kCategory, "Couldn't open file %s, errno %i\n", pzShown, ENOENT);
    }
    return false;
  }
  uint32_t nPlatformFlags = ToPlatformFlags(nFlags);
  std::string openPath = resolved;
  bool bOpened;
  if (nFlags & IOFILEFLAG_SafeSave) {
    // The temporary file is always new: a stale one from an interrupted save must not end up
    // inside the new file, nor a link planted at its name be written through. It takes the
    // permission bits of the file it replaces.
    openPath += ".tmp";
    // Kept while the stream is open so that writes, syncs and the final commit use the same file
    // system that made the temporary file.
    m_pFileSystem = &Platform_n::CurrentFileSystem();
    bOpened = m_pFileSystem->CreateReplacement(m_File, openPath, resolved, nPlatformFlags, std::string());
  } else {
    bOpened = m_File.Open(openPath, nPlatformFlags);
  }
  if (!bOpened) {
    if (_dbShouldOutput(DBLEVEL_Warning, kCategory)) {
      // A missing path goes to the log only; other errors, such as denied access, are full
      // warnings.
      const int nLevel = m_File.LastError() == ENOENT ? DBLEVEL_Warning | DBFLAG_LogOnly : DBLEVEL_Warning;
      dbPrint(nLevel, kCategory, "Couldn't open file %s, errno %i\n", openPath.c_str(), m_File.LastError());
    }
    m_pFileSystem = nullptr;
    return false;
  }
  m_Path = resolved;
  m_nState = 0;
  if (nFlags & IOFILEFLAG_Read) m_nState |= IOSTATE_Readable;
  if (nFlags & IOFILEFLAG_Write) m_nState |= IOSTATE_Writable;
  if (nFlags & IOFILEFLAG_SafeSave) {
    m_nState |= IOSTATE_SafeSave | IOSTATE_Writable;
    m_TempPath = openPath;
  }
  // A file opened for writing without truncation is positioned at its end.
  if ((nFlags & IOFILEFLAG_Write) && !(nFlags & (IOFILEFLAG_Truncate | IOFILEFLAG_SafeSave))) {
    (void)m_File.Seek(0, IOSEEK_End);
  }
  return true;
}

bool IOFile::Close() {
  if (!m_File.IsOpen()) {
    m_nState = 0;
    m_TempPath.clear();
    m_pFileSystem = nullptr;
    return true;
  }
  bool bOk = true;
  if (m_nState & IOSTATE_SafeSave) {
    // The new contents must be durable before they replace the old file, or a power cut could
    // leave an empty file under the real name. A failure removes the temporary file.
    Platform_n::ReplaceFailure_s failure;
    // The error bit is handed over as well; Read, Write, SetSize and Sync all set it, so it may
    // stem from a short read too.
    if (!Platform_n::CommitReplacement(m_File, m_TempPath, m_Path, std::string(), Platform_n::Durability_e::Durable,
                                       HasError(), failure, *m_pFileSystem)) {
      if (failure.m_eStage == Platform_n::ReplaceStage_e::Replace) {
        dbPrint(DBLEVEL_Warning, kCategory, "Failed to rename file %s to %s\n", m_TempPath.c_str(), m_Path.c_str());
      } else {
        dbPrint(DBLEVEL_Warning, kCategory, "Failed to save file %s.tmp, deleting it.\n", m_Path.c_str());
      }
      bOk = false;
    }
  } else {
    // Only a writable stream turns the error bit into a failed close; a read-only one that ran
    // past the end still closes with true.
    bool bWritten = (m_nState & IOSTATE_Writable) && HasError();
    m_File.Close();
    if (bWritten) {
      dbPrint(DBLEVEL_Warning, kCategory, "Failed to save file %s\n", m_Path.c_str());
      bOk = false;
    }
  }
  m_nState = 0;
  m_TempPath.clear();
  m_pFileSystem = nullptr;
  return bOk;
}

bool IOFile::Duplicate(const IOFile& other) {
  Close();
  // Without the safe-save bit the copy merely closes its own handle, which leaves the commit of
  // the temporary file to the original.
  m_nState |= other.m_nState & ~IOSTATE_SafeSave;
  m_Path = other.m_Path;
  if (other.m_File.IsOpen() && !m_File.Duplicate(other.m_File)) {
    SetError();
  }
  return true;
}

uint64_t IOFile::Read(void* pBuffer, uint64_t n) {
  if (!m_File.IsOpen() || !(m_nState & IOSTATE_Readable)) {
    SetError();
    return 0;
  }
  uint64_t nCount = m_File.Read(pBuffer, n);
  // Reaching the end counts as an error: asking for 100 bytes with 40 left returns 40 and sets the
  // bit.
  if (nCount < n) SetError();
  return nCount;
}

uint64_t IOFile::Write(const void* pBuffer, uint64_t n) {
  if (!m_File.IsOpen() || !(m_nState & IOSTATE_Writable)) {
    SetError();
    return 0;
  }
  // The safe-save bit is set only after m_pFileSystem, and Close clears both, so the pointer is
  // never null on that path.
  uint64_t nCount = (m_nState & IOSTATE_SafeSave) ? m_pFileSystem->Write(m_File, pBuffer, n) : m_File.Write(pBuffer, n);
  if (nCount < n) SetError();
  return nCount;
}

uint64_t IOFile::ReadAt(void* pBuffer, uint64_t n, uint64_t nOffset) {
  if (!m_File.IsOpen()) {
    SetError();
    return 0;
  }
  uint64_t nCount = m_File.ReadAt(pBuffer, n, nOffset);
  if (nCount < n) SetError();
  return nCount;
}

uint64_t IOFile::WriteAt(const void* pBuffer, uint64_t n, uint64_t nOffset) {
  if (!m_File.IsOpen() || !(m_nState & IOSTATE_Writable)) {
    SetError();
    return 0;
  }
  uint64_t nCount = (m_nState & IOSTATE_SafeSave) ? m_pFileSystem->WriteAt(m_File, pBuffer, n, nOffset)
                                                  : m_File.WriteAt(pBuffer, n, nOffset);
  if (nCount < n) SetError();
  return nCount;
}

uint64_t IOFile::GetSize() { return m_File.IsOpen() ? m_File.GetSize() : 0; }

bool IOFile::SetSize(uint64_t nSize) {
  if (!m_File.IsOpen() || !m_File.SetSize(nSize)) {
    SetError();
    return false;
  }
  return true;
}

uint64_t IOFile::GetPosition() { return m_File.IsOpen() ? m_File.GetPosition() : 0; }

// A failed seek is reported by the result alone and does not set the error bit here.
bool IOFile::Seek(int64_t nOffset, int nOrigin) { return m_File.IsOpen() && m_File.Seek(nOffset, nOrigin); }

bool IOFile::Sync() {
  // In safe-save mode this syncs the temporary file, not the target. A closed file counts as a
  // failure.
  const bool bSynced = m_File.IsOpen() && ((m_nState & IOSTATE_SafeSave) ? m_pFileSystem->Sync(m_File) : m_File.Sync());
  if (!bSynced) {
    SetError();
    return false;
  }
  return true;
}
