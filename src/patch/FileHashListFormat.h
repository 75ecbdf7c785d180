// The loose-file hash list ("CFHL", version 1): the wanted state of every loose file of the
// installation, as a tree of folders and files with each file's size and content MD5. The
// server publishes it under the MD5 of its bytes (the "RootHash" of the patch information); the
// update manager keeps the list of its last run as "FileHashes" in the installation folder.
//
// Layout, little-endian: u32 tag "CFHL", u32 version 1, then the root folder's body. A folder
// body is a u16 entry count and that many entries; an entry is a u8 flags byte (bit 0: folder),
// the name (u16 length and that many UTF-8 bytes: one path component), then for a folder its
// own body at once (depth first), for a file a u32 size and 16 bytes of MD5.
//
// This header holds the format constants shared by the publisher (writer) and the patch engine
// (reader), and a small pure tree form with a writer and a checked reader. Pure functions: any
// thread, one stream per caller.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/Hash.h"
#include "core/IOBase.h"

constexpr uint32_t FILEHASHLIST_Tag = 0x4C484643;  // bytes "CFHL"
constexpr uint32_t FILEHASHLIST_Version = 1;
constexpr uint8_t FILEHASHLISTFLAG_Folder = 0x01;
// Counts and name lengths are 16-bit in the file.
constexpr uint32_t FILEHASHLIST_MaxEntries = 65535;
constexpr uint32_t FILEHASHLIST_MaxNameLength = 65535;
// Deeper trees are refused by the reader (a damaged list must not exhaust the stack).
constexpr uint32_t FILEHASHLIST_MaxDepth = 64;
// Bytes of a file entry after its name: size and MD5.
constexpr uint32_t FILEHASHLIST_FileDataSize = 20;
// The largest loose file: sizes are 32-bit in the list (4 GiB - 1).
constexpr uint64_t FILEHASHLIST_MaxFileSize = UINT32_MAX;

// One node of the tree: a folder with children, or a file with size and MD5.
struct FileHashListNode_s {
  std::string m_Name;
  bool m_bFolder { false };
  uint32_t m_nSize { 0 };
  MD5Hash_t m_Hash;
  std::vector<FileHashListNode_s> m_Children;
};

namespace FileHashList_n {

inline bool WriteBody(const FileHashListNode_s& folder, IOBase& out) {
  if (folder.m_Children.size() > FILEHASHLIST_MaxEntries) return false;
  bool bOk = out.WriteU16(static_cast<uint16_t>(folder.m_Children.size()));
  for (const FileHashListNode_s& child : folder.m_Children) {
    if (child.m_Name.empty() || child.m_Name.size() > FILEHASHLIST_MaxNameLength) return false;
    bOk = bOk && out.WriteU8(child.m_bFolder ? FILEHASHLISTFLAG_Folder : 0) && out.WriteString(child.m_Name, true);
    if (child.m_bFolder) {
      bOk = bOk && WriteBody(child, out);
    } else {
      bOk = bOk && out.WriteU32(child.m_nSize) &&
            out.Write(child.m_Hash.m_aBytes.data(), child.m_Hash.m_aBytes.size()) == child.m_Hash.m_aBytes.size();
    }
  }
  return bOk && !out.HasError();
}

inline bool ReadBody(IOBase& in, FileHashListNode_s& folder, uint32_t nDepth) {
  if (nDepth > FILEHASHLIST_MaxDepth) return false;
  uint32_t nCount = in.ReadU16();
  if (in.HasError()) return false;
  // Every entry takes at least 4 bytes (flags, name length, one name byte): a count that cannot
  // fit in the rest of the stream is damage, refused before anything is allocated.
  uint64_t nPosition = in.GetPosition(), nSize = in.GetSize();
  if (nPosition > nSize || uint64_t { nCount } * 4 > nSize - nPosition) return false;
  folder.m_Children.reserve(nCount);
  for (uint32_t i = 0; i < nCount; ++i) {
    FileHashListNode_s child;
    uint8_t nFlags = in.ReadU8();
    if (!in.ReadString(child.m_Name, true) || in.HasError() || child.m_Name.empty()) return false;
    child.m_bFolder = (nFlags & FILEHASHLISTFLAG_Folder) != 0;
    if (child.m_bFolder) {
      if (!ReadBody(in, child, nDepth + 1)) return false;
    } else {
      child.m_nSize = in.ReadU32();
      if (in.Read(child.m_Hash.m_aBytes.data(), child.m_Hash.m_aBytes.size()) != child.m_Hash.m_aBytes.size()) return false;
    }
    folder.m_Children.push_back(std::move(child));
  }
  return !in.HasError();
}

}  // namespace FileHashList_n

// Writes tag, version and the root's body. False when a folder has more than 65535 entries, a
// name is empty or too long, or a write failed.
[[nodiscard]] inline bool WriteFileHashList(const FileHashListNode_s& root, IOBase& out) {
  return out.WriteU32(FILEHASHLIST_Tag) && out.WriteU32(FILEHASHLIST_Version) && FileHashList_n::WriteBody(root, out);
}

// Result of ReadFileHashList.
enum class FileHashListRead_e { Ok, BadTag, BadVersion, Damaged };

// Reads a whole list into root (its children are replaced). Every count is checked against the
// bytes left; folders nested deeper than FILEHASHLIST_MaxDepth are refused.
[[nodiscard]] inline FileHashListRead_e ReadFileHashList(IOBase& in, FileHashListNode_s& root) {
  root = FileHashListNode_s {};
  root.m_bFolder = true;
  uint32_t nTag = in.ReadU32();
  if (in.HasError() || nTag != FILEHASHLIST_Tag) return FileHashListRead_e::BadTag;
  uint32_t nVersion = in.ReadU32();
  if (in.HasError() || nVersion != FILEHASHLIST_Version) return FileHashListRead_e::BadVersion;
  if (!FileHashList_n::ReadBody(in, root, 0)) {
    root.m_Children.clear();
    return FileHashListRead_e::Damaged;
  }
  return FileHashListRead_e::Ok;
}
