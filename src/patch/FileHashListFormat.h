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

#include <cctype>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/Hash.h"
#include "core/IOBase.h"
#include "core/String.h"

constexpr uint32_t FILEHASHLIST_Tag = 0x4C484643;  // bytes "CFHL"
constexpr uint32_t FILEHASHLIST_Version = 1;
constexpr uint8_t FILEHASHLISTFLAG_Folder = 0x01;
// Counts and name lengths are 16-bit in the file.
constexpr uint32_t FILEHASHLIST_MaxEntries = 65535;
constexpr uint32_t FILEHASHLIST_MaxNameLength = 65535;
// Entries (files and folders) of a whole list. Real games list tens of thousands of loose files
// (the sample game at a million resources lists 20,000); a longer list is refused by the reader
// and never written, so a small packed answer cannot make the update manager hold and request
// millions of files.
constexpr uint32_t FILEHASHLIST_MaxEntriesInAll = 262144;
// Deeper trees are refused by the reader (a damaged list must not exhaust the stack).
constexpr uint32_t FILEHASHLIST_MaxDepth = 64;
// Bytes of a file entry after its name: size and MD5.
constexpr uint32_t FILEHASHLIST_FileDataSize = 20;
// The largest loose file: sizes are 32-bit in the list (4 GiB - 1).
constexpr uint64_t FILEHASHLIST_MaxFileSize = UINT32_MAX;

// Names of the installation folder that the update manager keeps for itself: its state, its
// configuration, its log configuration and its programs (those arrive only through its own
// update). A loose-file list may not name them as the first component of a path, compared
// without regard to case: the publisher refuses such a build, the update manager such a list.
inline constexpr const char* FILEHASHLIST_ReservedNames[] = {
  "dbDebug.patcher", "dbDebug.patcher.local", "LocalConfig.xml",       "FileHashes",       "Lock2.txt",
  "status.bin",      "PatcherState.bin",      "ClientProcessID.txt",   "PatcherSetup.exe", "RDB",
  "prepatches",      "AshkarraPatcher",       "libashkarra-window.so", "pellora64",        "ashkarra-crashreport",
};

// The reserved name that the first component of path is, or nullptr.
[[nodiscard]] inline const char* FindReservedLooseFileName(std::string_view path) {
  std::string_view first = path.substr(0, path.find('/'));
  for (const char* pzReserved : FILEHASHLIST_ReservedNames) {
    if (EqualsNoCase(first, pzReserved)) return pzReserved;
  }
  return nullptr;
}

// The names the update manager gives the temporaries of a loose file beside it: the replacement
// being written ("<name>.tmp"), the old file set aside when a replacement fails once
// ("<name>.prev") and a partial download ("<name>.<32 hexadecimal digits>.part"). A list may not
// name a file and one of its temporaries in the same folder (compared without regard to case):
// writing the one would take the other's name. The publisher refuses such a build, the update
// manager such a list.
//
// The file name (in the case given) that name would be a temporary of, or empty when it is none.
[[nodiscard]] inline std::string_view TemporaryNameBase(std::string_view name) {
  auto endsWith = [&name](std::string_view suffix) {
    return name.size() > suffix.size() && EqualsNoCase(name.substr(name.size() - suffix.size()), suffix);
  };
  if (endsWith(".tmp") || endsWith(".prev")) return name.substr(0, name.rfind('.'));
  constexpr size_t kHashDigits = 32;
  constexpr std::string_view kPart = ".part";
  if (!endsWith(kPart) || name.size() < kPart.size() + kHashDigits + 2) return {};
  const size_t nDigits = name.size() - kPart.size() - kHashDigits;
  if (name[nDigits - 1] != '.') return {};
  for (size_t n = nDigits; n < nDigits + kHashDigits; ++n) {
    if (!std::isxdigit(static_cast<unsigned char>(name[n]))) return {};
  }
  return name.substr(0, nDigits - 1);
}

// A name among names (the files of one folder) that is a temporary of another of them, or
// nullptr: the first such pair, with *pBase set to the other's name.
template <typename Names_t>
[[nodiscard]] const std::string* FindTemporaryNameClash(const Names_t& names, const std::string** pBase) {
  std::map<std::string, const std::string*> byFolded;
  for (const std::string& name : names) byFolded.emplace(LowerAscii(name), &name);
  for (const std::string& name : names) {
    std::string_view base = TemporaryNameBase(name);
    if (base.empty()) continue;
    auto it = byFolded.find(LowerAscii(std::string(base)));
    if (it == byFolded.end()) continue;
    if (pBase != nullptr) *pBase = it->second;
    return &name;
  }
  return nullptr;
}

// One node of the tree: a folder with children, or a file with size and MD5.
struct FileHashListNode_s {
  std::string m_Name;
  bool m_bFolder { false };
  uint32_t m_nSize { 0 };
  MD5Hash_t m_Hash;
  std::vector<FileHashListNode_s> m_Children;
};

namespace FileHashList_n {

inline bool WriteBody(const FileHashListNode_s& folder, IOBase& out, uint32_t& nEntriesLeft) {
  if (folder.m_Children.size() > FILEHASHLIST_MaxEntries || folder.m_Children.size() > nEntriesLeft) return false;
  nEntriesLeft -= static_cast<uint32_t>(folder.m_Children.size());
  bool bOk = out.WriteU16(static_cast<uint16_t>(folder.m_Children.size()));
  for (const FileHashListNode_s& child : folder.m_Children) {
    if (child.m_Name.empty() || child.m_Name.size() > FILEHASHLIST_MaxNameLength) return false;
    bOk = bOk && out.WriteU8(child.m_bFolder ? FILEHASHLISTFLAG_Folder : 0) && out.WriteString(child.m_Name, true);
    if (child.m_bFolder) {
      bOk = bOk && WriteBody(child, out, nEntriesLeft);
    } else {
      bOk = bOk && out.WriteU32(child.m_nSize) &&
            out.Write(child.m_Hash.m_aBytes.data(), child.m_Hash.m_aBytes.size()) == child.m_Hash.m_aBytes.size();
    }
  }
  return bOk && !out.HasError();
}

inline bool ReadBody(IOBase& in, FileHashListNode_s& folder, uint32_t nDepth, uint32_t& nEntriesLeft) {
  if (nDepth > FILEHASHLIST_MaxDepth) return false;
  uint32_t nCount = in.ReadU16();
  if (in.HasError() || nCount > nEntriesLeft) return false;
  nEntriesLeft -= nCount;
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
      if (!ReadBody(in, child, nDepth + 1, nEntriesLeft)) return false;
    } else {
      child.m_nSize = in.ReadU32();
      if (in.Read(child.m_Hash.m_aBytes.data(), child.m_Hash.m_aBytes.size()) != child.m_Hash.m_aBytes.size())
        return false;
    }
    folder.m_Children.push_back(std::move(child));
  }
  return !in.HasError();
}

}  // namespace FileHashList_n

// Writes tag, version and the root's body. False when a folder has more than 65535 entries, the
// list more than FILEHASHLIST_MaxEntriesInAll, a name is empty or too long, or a write failed.
[[nodiscard]] inline bool WriteFileHashList(const FileHashListNode_s& root, IOBase& out) {
  uint32_t nEntriesLeft = FILEHASHLIST_MaxEntriesInAll;
  return out.WriteU32(FILEHASHLIST_Tag) && out.WriteU32(FILEHASHLIST_Version) &&
         FileHashList_n::WriteBody(root, out, nEntriesLeft);
}

// Result of ReadFileHashList.
enum class FileHashListRead_e { Ok, BadTag, BadVersion, Damaged };

// Reads a whole list into root (its children are replaced). Every count is checked against the
// bytes left and the entries left of FILEHASHLIST_MaxEntriesInAll; folders nested deeper than
// FILEHASHLIST_MaxDepth are refused.
[[nodiscard]] inline FileHashListRead_e ReadFileHashList(IOBase& in, FileHashListNode_s& root) {
  root = FileHashListNode_s {};
  root.m_bFolder = true;
  uint32_t nTag = in.ReadU32();
  if (in.HasError() || nTag != FILEHASHLIST_Tag) return FileHashListRead_e::BadTag;
  uint32_t nVersion = in.ReadU32();
  if (in.HasError() || nVersion != FILEHASHLIST_Version) return FileHashListRead_e::BadVersion;
  uint32_t nEntriesLeft = FILEHASHLIST_MaxEntriesInAll;
  if (!FileHashList_n::ReadBody(in, root, 0, nEntriesLeft)) {
    root.m_Children.clear();
    return FileHashListRead_e::Damaged;
  }
  return FileHashListRead_e::Ok;
}
