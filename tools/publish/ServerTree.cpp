/*
 * Turns content hashes into patch-part names and does the file work of the tree: content files,
 * control files, whole-file reads and the publish history. The path functions split the hash
 * digits into folders, so a name follows from the hash alone. WriteHistory builds its XML in
 * memory and hands it to WriteControlFile; ReadHistory reads it back and accepts only ascending
 * version numbers, so the last record is the newest version. Failures come back as false, with a
 * text in error where the function has one.
 */
#include "ServerTree.h"

#include <tinyxml2.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "core/FileSystem.h"
#include "core/IOFile.h"
#include "core/String.h"
#include "platform/File.h"

namespace ServerTree_n {

namespace {

// Shared by all threads of the process; each fetch_add gives another number, so two writers never
// pick the same temporary name.
std::atomic<uint64_t> s_nPartCounter { 0 };

std::string Hex(const MD5Hash_t& hash) { return HashToHex(hash); }

// Accepts a null pointer, which is what tinyxml2 returns for an absent attribute, and treats it as
// a bad hash.
bool ParseHash(const char* pzText, MD5Hash_t& hash) {
  return pzText && strlen(pzText) == 32 && HexToHash(pzText, hash);
}

}  // namespace

std::string ClientPath(const MD5Hash_t& hash) {
  std::string h = Hex(hash);
  return "client/" + h.substr(0, 2) + "/" + h.substr(2);
}

// For a hash starting "01234" the name is "rdb/res/01/2/34...": two digits, one digit, then the
// other 29.
std::string ResourcePath(const MD5Hash_t& hash) {
  std::string h = Hex(hash);
  return "rdb/res/" + h.substr(0, 2) + "/" + h.substr(2, 1) + "/" + h.substr(3);
}

// The new hash comes first here, in the arguments and in the name; the index diff names below put
// the old hash first.
std::string ResourcePatchPath(const MD5Hash_t& newHash, const MD5Hash_t& oldHash) {
  std::string n = Hex(newHash);
  return "rdb/resdiff/" + n.substr(0, 2) + "/" + n.substr(2, 1) + "/" + n.substr(3) + "-" + Hex(oldHash);
}

std::string PackPath(const MD5Hash_t& hash) {
  std::string p = Hex(hash);
  return "rdb/pack/" + p.substr(0, 2) + "/" + p.substr(2);
}

std::string FullIndexPath(const MD5Hash_t& hash) { return "rdb/full/" + Hex(hash); }
std::string IndexDiffPath(const MD5Hash_t& oldHash, const MD5Hash_t& newHash) {
  return "rdb/diff/" + Hex(oldHash) + "-" + Hex(newHash);
}
std::string DiffIndexPath(const MD5Hash_t& oldHash, const MD5Hash_t& newHash) {
  return "rdb/diffidx/" + Hex(oldHash) + "-" + Hex(newHash);
}
std::string BundleGroupsPath(const MD5Hash_t& rdbHash) { return "rdb/bundlegroups/" + Hex(rdbHash); }

bool WriteContentFile(const std::string& path, const uint8_t* pData, size_t nSize, bool bKeepExisting,
                      std::string& error) {
  if (bKeepExisting && Platform_n::IsRegularFile(path)) return true;
  std::string part =
      StringPrintf("%s.%llu.part", path.c_str(), static_cast<unsigned long long>(s_nPartCounter.fetch_add(1)));
  Platform_n::File_c file;
  constexpr uint32_t kFlags = Platform_n::FILEOPEN_Write | Platform_n::FILEOPEN_Create | Platform_n::FILEOPEN_Truncate;
  // The folder usually exists already (thousands of files share a few thousand folders), so it
  // is created only when the first open says it is missing.
  bool bOpen = file.Open(part, kFlags);
  if (!bOpen && file.LastError() == ENOENT) {
    // The temporary name is the path plus a suffix, so creating the folder of path also makes the
    // one the part file needs.
    std::string folder = GetFolderPart(path);
    if (!folder.empty() && !Platform_n::CreateFolders(folder)) {
      error = StringPrintf("cannot create folder %s: %s", folder.c_str(),
                           Platform_n::ErrorText(Platform_n::LastError()).c_str());
      return false;
    }
    bOpen = file.Open(part, kFlags);
  }
  if (!bOpen) {
    error = StringPrintf("cannot create %s: %s", part.c_str(), Platform_n::ErrorText(file.LastError()).c_str());
    return false;
  }
  bool bWritten = file.Write(pData, nSize) == nSize;
  // Saved before Close, so the message below tells of the write and not of the close.
  int nError = file.LastError();
  file.Close();
  if (!bWritten) {
    error = StringPrintf("cannot write %s: %s", part.c_str(), Platform_n::ErrorText(nError).c_str());
    (void)Platform_n::RemoveFile(part);
    return false;
  }
  if (!Platform_n::RenameReplace(part, path)) {
    error = StringPrintf("cannot rename %s: %s", part.c_str(), Platform_n::ErrorText(Platform_n::LastError()).c_str());
    (void)Platform_n::RemoveFile(part);
    return false;
  }
  return true;
}

bool WriteControlFile(const std::string& path, std::string_view bytes, std::string& error) {
  IOFile file;
  if (!file.Open(IOFILEFLAG_Write | IOFILEFLAG_Truncate | IOFILEFLAG_ExplicitPath | IOFILEFLAG_SafeSave, path)) {
    error = "cannot create " + path;
    return false;
  }
  // A short write is put into the file's error state before Close, whose result decides between
  // success and failure.
  if (file.Write(bytes.data(), bytes.size()) != bytes.size()) file.SetError();
  if (!file.Close()) {
    error = "cannot write " + path;
    return false;
  }
  return true;
}

// An empty file succeeds with empty bytes. After a short read bytes still has the full size, so
// its content must not be used when the result is false.
bool ReadWholeFile(const std::string& path, std::vector<uint8_t>& bytes) {
  bytes.clear();
  Platform_n::File_c file;
  if (!file.Open(path, Platform_n::FILEOPEN_Read)) return false;
  uint64_t nSize = file.GetSize();
  if (file.LastError() != 0) return false;
  bytes.resize(nSize);
  return file.Read(bytes.data(), nSize) == nSize;
}

// universe is left untouched when the file or the attribute is absent, so a default set by the
// caller survives.
bool ReadHistory(const std::string& root, std::vector<VersionRecord_s>& history, std::string& universe,
                 std::string& error) {
  history.clear();
  std::string path = root + "/" + kHistoryFile;
  if (!Platform_n::PathExists(path)) return true;
  tinyxml2::XMLDocument document;
  if (document.LoadFile(path.c_str()) != tinyxml2::XML_SUCCESS || !document.RootElement() ||
      strcmp(document.RootElement()->Name(), "History") != 0) {
    error = "the publish history " + path + " is damaged";
    return false;
  }
  const tinyxml2::XMLElement* pRoot = document.RootElement();
  if (const char* pzUniverse = pRoot->Attribute("universe")) universe = pzUniverse;
  for (const tinyxml2::XMLElement* pVersion = pRoot->FirstChildElement("Version"); pVersion;
       pVersion = pVersion->NextSiblingElement("Version")) {
    VersionRecord_s record;
    record.m_nVersion = pVersion->UnsignedAttribute("number");
    record.m_nPublishTime = pVersion->Unsigned64Attribute("published");
    // An absent or unreadable number reads as 0 and is refused here. Numbers must rise strictly:
    // after 3 and 5, another 5 fails because 5 >= 5. A missing publish time is accepted as 0.
    if (record.m_nVersion == 0 || !ParseHash(pVersion->Attribute("rdbHash"), record.m_RDBHash) ||
        !ParseHash(pVersion->Attribute("rewriteHash"), record.m_RewriteHash) ||
        !ParseHash(pVersion->Attribute("rootHash"), record.m_RootHash) ||
        (!history.empty() && history.back().m_nVersion >= record.m_nVersion)) {
      error = StringPrintf("the publish history %s is damaged at line %d", path.c_str(), pVersion->GetLineNum());
      return false;
    }
    history.push_back(record);
  }
  return true;
}

// Records are written in the order given, so they must already ascend by version or ReadHistory
// will refuse the file.
bool WriteHistory(const std::string& root, const std::vector<VersionRecord_s>& history, const std::string& universe,
                  std::string& error) {
  std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  text += StringPrintf("<History universe=\"%s\">\n", universe.c_str());
  for (const VersionRecord_s& record : history) {
    text += StringPrintf(
        "  <Version number=\"%u\" rdbHash=\"%s\" rewriteHash=\"%s\" rootHash=\"%s\" published=\"%llu\"/>\n",
        record.m_nVersion, Hex(record.m_RDBHash).c_str(), Hex(record.m_RewriteHash).c_str(),
        Hex(record.m_RootHash).c_str(), static_cast<unsigned long long>(record.m_nPublishTime));
  }
  text += "</History>\n";
  std::string path = root + "/" + kHistoryFile;
  if (!Platform_n::CreateFolders(GetFolderPart(path))) {
    error = "cannot create the folder of " + path;
    return false;
  }
  return WriteControlFile(path, text, error);
}

}  // namespace ServerTree_n
