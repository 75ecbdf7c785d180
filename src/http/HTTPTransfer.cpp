// The transfer side of the manager: libcurl's body and header callbacks, the end of a transfer
// (OnTransferDone: connect failures, retries, the meta page test, IOz unpacking, writing the
// target file, the notifier) and the safe writing of target files.
//
// Bodies that only a file receives (a target file and no notifier, or a checked file) are
// streamed: once the first kMetaPageWindow bytes have shown a real file, the body goes through
// an IOz stream decoder (which unpacks packed bodies and passes others through) to
// "<target>.tmp" in pieces of kStreamWriteSize as it arrives, hashed on the way, and that file
// replaces the target when the transfer has succeeded (and, for a checked file, when size and
// MD5 are the wanted ones). Such files never occupy more memory than a piece or two. Every
// create, write, sync and rename of a target goes through the process's file system
// (Platform_n::SafeReplace for a body in memory, a Platform_n::Replacement_c for a streamed one).
//
// Continuing: a checked body served as it is goes to its partial download
// ("<target>.<wanted MD5>.part") instead, which an interrupted attempt leaves (what was
// received, in order, is a prefix of the file). The next attempt asks for the rest after it;
// only the 206 of exactly that rest, of a file of the wanted size, is appended, after the
// partial file's bytes have been hashed (on the worker thread: a few hundred MB cost a fraction
// of a second of the other transfers). Everything else starts again from byte 0, and the final
// size and MD5 check decides as for a whole download. Packed bodies are never continued: their
// unpacked bytes say nothing of where the packed rest would begin.
//
// Size bounds: a body may be as long as its "Content-Length" says, up to the bound of where it
// goes (m_nMaxBodySize in memory, kMaxStreamedBodySize streamed); a body without one may grow
// to that bound. Only the final 200 answer's body is kept: an error page is dropped as it
// arrives, so its status keeps its meaning whatever its size.
#include <curl/curl.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "core/Debug.h"
#include "core/FileSystem.h"
#include "core/IOFile.h"
#include "core/String.h"
#include "http/HTTPInternal.h"
#include "http/HTTPManager.h"
#include "http/TargetFolderCache.h"
#include "platform/File.h"

using namespace HTTPInternal_n;

namespace {

using Lock_t = Platform_n::CriticalSection_c;

// The decimal value of a header ("Content-Length: 123\r\n"), saturating far below overflow.
uint64_t ParseHeaderNumber(const char* pData, size_t nBytes) {
  size_t i = 0;
  while (i < nBytes && (pData[i] == ' ' || pData[i] == '\t')) ++i;
  uint64_t nValue = 0;
  for (; i < nBytes && pData[i] >= '0' && pData[i] <= '9'; ++i) {
    nValue = std::min<uint64_t>(nValue * 10 + static_cast<uint64_t>(pData[i] - '0'), uint64_t { INT64_MAX } / 16);
  }
  return nValue;
}

// Writes the target through write(); when that fails, moves the old target aside to
// "<target>.prev" and tries once more. A target whose folder has left root meanwhile is not
// moved either.
template <typename Write_t>
bool ReplaceTarget(const std::string& target, const std::string& root, Write_t&& write) {
  if (write()) return true;
  if (!Platform_n::IsWithinFolder(target, root)) return false;
  dbPrint(DBLEVEL_Warning, kCategory, "Failed to replace %s, trying to rename it\n", target.c_str());
  std::string previous = target + ".prev";
  (void)DeleteFile(IOFILEFLAG_ExplicitPath, previous.c_str());
  if (!MoveFileReplace(target, previous)) {
    dbPrint(DBLEVEL_Error, kCategory, "Failed to rename %s\n", target.c_str());
    return false;
  }
  if (write()) return true;
  dbPrint(DBLEVEL_Error, kCategory, "Failed to replace %s\n", target.c_str());
  return false;
}

// A TLS connection refused over its certificate (unknown issuer, another host name, expired, a CA
// file that cannot be read): no later attempt can change that.
bool IsCertificateRefusal(int nResult) {
  return nResult == CURLE_PEER_FAILED_VERIFICATION || nResult == CURLE_SSL_CACERT_BADFILE ||
         nResult == CURLE_SSL_ISSUER_ERROR || nResult == CURLE_SSL_INVALIDCERTSTATUS ||
         nResult == CURLE_SSL_PINNEDPUBKEYNOTMATCH;
}

long ResponseCode(void* pHandle) {
  long nCode = 0;
  if (pHandle != nullptr) curl_easy_getinfo(static_cast<CURL*>(pHandle), CURLINFO_RESPONSE_CODE, &nCode);
  return nCode;
}

constexpr std::string_view kPartialSuffix = ".part";
constexpr size_t kHashDigits = 32;
// A partial download is hashed in reads of this size before it is continued.
constexpr size_t kPrefixReadSize = 1u << 20;

// "Content-Range: bytes <first>-<last>/<total>" (after the name and colon): false unless all
// three are plain decimal numbers.
bool ParseContentRange(std::string_view value, uint64_t& nFirst, uint64_t& nLast, uint64_t& nTotal) {
  auto skipBlanks = [&value] {
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  };
  auto number = [&value](uint64_t& nOut) {
    size_t i = 0;
    nOut = 0;
    for (; i < value.size() && value[i] >= '0' && value[i] <= '9' && i < 19; ++i)
      nOut = nOut * 10 + static_cast<uint64_t>(value[i] - '0');
    if (i == 0) return false;
    value.remove_prefix(i);
    return true;
  };
  auto expect = [&value](char c) {
    if (value.empty() || value.front() != c) return false;
    value.remove_prefix(1);
    return true;
  };
  skipBlanks();
  if (value.size() < 6 || !EqualsNoCase(value.substr(0, 6), "bytes ")) return false;
  value.remove_prefix(6);
  skipBlanks();
  if (!number(nFirst) || !expect('-') || !number(nLast) || !expect('/') || !number(nTotal)) return false;
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
    value.remove_suffix(1);
  return value.empty();
}

}  // namespace

std::string PartialDownloadPath(const std::string& target, const MD5Hash_t& wantedHash) {
  return target + "." + HashToHex(wantedHash) + std::string(kPartialSuffix);
}

bool ParsePartialDownloadName(std::string_view name, std::string& targetName, MD5Hash_t& wantedHash) {
  // At least one character of the target's name, the dot, the digits and the suffix.
  if (name.size() < 1 + 1 + kHashDigits + kPartialSuffix.size() ||
      name.substr(name.size() - kPartialSuffix.size()) != kPartialSuffix) {
    return false;
  }
  const size_t nDigits = name.size() - kPartialSuffix.size() - kHashDigits;
  if (name[nDigits - 1] != '.') return false;
  std::string_view digits = name.substr(nDigits, kHashDigits);
  // Only the form PartialDownloadPath writes: lower-case digits.
  for (char c : digits) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  if (!HexToHash(digits, wantedHash)) return false;
  targetName = std::string(name.substr(0, nDigits - 1));
  return true;
}

bool IsPathInsideInstallation(std::string_view path) {
  std::string normalised = NormalisedPath(path);
  if (!normalised.empty() && normalised[0] == '/') return true;
  int nDepth = 0;
  size_t nStart = 0;
  while (nStart <= normalised.size()) {
    size_t nEnd = normalised.find('/', nStart);
    if (nEnd == std::string::npos) nEnd = normalised.size();
    std::string_view component(normalised.data() + nStart, nEnd - nStart);
    nStart = nEnd + 1;
    if (component == "..") {
      if (--nDepth < 0) return false;
    } else if (!component.empty() && component != ".") {
      ++nDepth;
    }
  }
  return true;
}

namespace {

// A target that is a symbolic link is replaced as a link: the new file takes the link's place
// (the rename replaces the link), and nothing is written where it points.
void NoteLinkReplaced(const std::string& target) {
  if (!Platform_n::IsSymbolicLink(target)) return;
  dbPrint(DBLEVEL_Warning, kCategory, "WriteFile: %s is a symbolic link; the new file replaces the link\n",
          target.c_str());
}

// Writes body to "<target>.tmp" and renames it over target (already resolved), both only inside
// root (empty: anywhere); path is the name the caller gave, for the log lines. bDurable: the safe
// save of files that must survive a power cut (the bytes synced before the rename, the folder
// after it).
bool WriteResolved(IOBuffer& body, const std::string& target, const std::string& path, bool bDurable,
                   const std::string& root = std::string()) {
  // Downloaded files are checked against their hashes by their users, so they are replaced
  // atomically (a crash leaves the old file or the new one) but not synced one by one: a sync
  // per file would cost more than the download.
  const auto eDurability = bDurable ? Platform_n::Durability_e::Durable : Platform_n::Durability_e::Atomic;
  Platform_n::ReplaceFailure_s failure;
  const bool bOk = Platform_n::SafeReplace(
      target, root, eDurability,
      [&](Platform_n::Replacement_c& replacement) {
        if (!replacement.Write(body.GetData(), body.GetSize())) return false;
        NoteLinkReplaced(target);
        return true;
      },
      failure);
  if (bOk) return true;
  const char* pzFormat = failure.m_eStage == Platform_n::ReplaceStage_e::Create ? "WriteFile: failed to open %s\n"
                                                                                : "WriteFile: failed to close %s\n";
  dbPrint(DBLEVEL_Warning, kCategory, pzFormat, path.c_str());
  return false;
}

bool RefuseOutside(const std::string& path) {
  if (IsPathInsideInstallation(path)) return false;
  dbPrint(DBLEVEL_Warning, kCategory, "WriteFile: failed to open %s (outside the installation folder)\n", path.c_str());
  return true;
}

// A file whose folder leads out of root through a link is refused before anything is made, its
// missing folders included.
bool RefuseOutsideRoot(const std::string& path, const std::string& root) {
  if (Platform_n::IsWithinFolder(path, root)) return false;
  dbPrint(DBLEVEL_Error, kCategory, "WriteFile: refusing %s: its folder leads out of %s\n", path.c_str(), root.c_str());
  return true;
}

}  // namespace

bool WriteBufferToFile(IOBuffer& body, const std::string& path, bool bDurable) {
  if (RefuseOutside(path)) return false;
  std::string target;
  if (!ResolveTarget(path, target)) {
    dbPrint(DBLEVEL_Warning, kCategory, "WriteFile: failed to open %s\n", path.c_str());
    return false;
  }
  return WriteResolved(body, target, path, bDurable);
}

// --- callbacks -------------------------------------------------------------------------------

size_t HTTPManager_c::OnBody(char* pData, size_t nSize, size_t nCount, void* pContext) {
  auto* pTask = static_cast<HTTPTask_s*>(pContext);
  if (pTask == nullptr) return nSize * nCount;  // a detached handle delivering old data
  return pTask->m_pManager->ReceiveBody(pTask, pData, nSize * nCount);
}

size_t HTTPManager_c::OnHeader(char* pData, size_t nSize, size_t nCount, void* pContext) {
  auto* pTask = static_cast<HTTPTask_s*>(pContext);
  if (pTask == nullptr) return nSize * nCount;
  return pTask->m_pManager->ReceiveHeader(pTask, pData, nSize * nCount);
}

uint64_t HTTPManager_c::BodyLimit(const HTTPTask_s* pTask) const {
  uint64_t nLimit = pTask->m_pStream || pTask->m_bMayStream ? kMaxStreamedBodySize : pTask->m_nMemoryLimit;
  if (pTask->m_nAnnouncedLength >= 0) nLimit = std::min(nLimit, static_cast<uint64_t>(pTask->m_nAnnouncedLength));
  return nLimit;
}

size_t HTTPManager_c::ReceiveBody(HTTPTask_s* pTask, const char* pData, size_t nBytes) {
  pTask->m_LastActivity = m_nNow;
  if (pTask->m_bTooLarge || pTask->m_bStreamFailed) return 0;
  if (m_bForegroundRuns && QueueIndex(pTask) == 1) {
    // Background data waits while foreground transfers run; libcurl keeps it and offers it
    // again when ApplyThrottles lets the transfer continue.
    pTask->m_bPaused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  const long nCode = ResponseCode(pTask->m_pHandle);
  if (nCode == 206 && pTask->m_bRangeAnswered) {
    // The rest of the partial download: it goes on where that file ends, from the first byte.
    if (!pTask->m_pStream && !ContinueStreaming(pTask)) {
      pTask->m_bRestartWhole = true;
      return 0;
    }
  } else if (nCode != 200) {
    // An error page is not the file: dropped as it arrives (its status is what counts).
    return nBytes;
  }
  if (pTask->m_bMayStream && !pTask->m_pStream && pTask->GetSize() + nBytes > kMetaPageWindow) {
    (void)BeginStreaming(pTask, pData, nBytes);
  }
  if (pTask->m_nAttemptBytes + nBytes > BodyLimit(pTask)) {
    pTask->m_bTooLarge = true;
    return 0;
  }
  if (pTask->m_pStream && pTask->GetSize() + nBytes > kStreamWriteSize && !FlushStream(pTask)) {
    pTask->m_bStreamFailed = true;
    // More than a checked file may hold is never the file, whatever another attempt brings.
    pTask->m_bTooLarge = pTask->m_pDecoder->ExceededLimit();
    return 0;
  }
  size_t nWritten = static_cast<size_t>(pTask->Write(pData, nBytes));
  pTask->m_nAttemptBytes += nWritten;
  std::lock_guard<Lock_t> guard(m_Lock);
  m_Stats.m_nBytesThisSecond += static_cast<int64_t>(nWritten);
  m_Stats.m_nBytesDownloaded += static_cast<int64_t>(nWritten);
  return nWritten;
}

size_t HTTPManager_c::ReceiveHeader(HTTPTask_s* pTask, const char* pData, size_t nBytes) {
  pTask->m_LastActivity = m_nNow;
  const long nCode = ResponseCode(pTask->m_pHandle);
  constexpr std::string_view kRangeName = "Content-Range:";
  if (nCode == 206 && pTask->m_nResumeFrom > 0 && nBytes > kRangeName.size() &&
      EqualsNoCase(std::string_view(pData, kRangeName.size()), kRangeName)) {
    // Only exactly the rest asked for, of a file of the wanted size, continues the partial file.
    uint64_t nFirst = 0, nLast = 0, nTotal = 0;
    pTask->m_bRangeAnswered = ParseContentRange(std::string_view(pData + kRangeName.size(), nBytes - kRangeName.size()),
                                                nFirst, nLast, nTotal) &&
                              nFirst == pTask->m_nResumeFrom && nTotal == pTask->m_Check.m_nSize && nLast + 1 == nTotal;
    return nBytes;
  }
  constexpr size_t kNameLength = 14;  // "Content-Length"
  if (nBytes <= kNameLength || !EqualsNoCase(std::string_view(pData, kNameLength), "Content-Length")) return nBytes;
  // Only the final 200 answer's body is kept (an error page or a redirect's is dropped), or the
  // 206 of a continued file.
  if (nCode != 200 && !(nCode == 206 && pTask->m_nResumeFrom > 0)) return nBytes;
  uint64_t nValue = ParseHeaderNumber(pData + kNameLength + 1, nBytes - kNameLength - 1);
  const bool bStreamable = pTask->m_bMayStream;
  pTask->m_nAnnouncedLength = -1;  // a header repeated within one answer: the last one counts
  if (nValue > BodyLimit(pTask)) {
    // Failing now costs nothing; reserving what a damaged or hostile header asks would.
    pTask->m_bTooLarge = true;
    return 0;
  }
  pTask->m_nAnnouncedLength = static_cast<int64_t>(nValue);
  {
    std::lock_guard<Lock_t> guard(m_Lock);
    int64_t nNew = static_cast<int64_t>(nValue);
    m_Stats.m_nBytesExpected += pTask->m_nExpectedSize == 0 ? nNew : nNew - pTask->m_nExpectedSize;
    pTask->m_nExpectedSize = nNew;
  }
  if (!pTask->HasFlags(HTTPTASKFLAG_SizeKnown)) {
    uint64_t nReserve = bStreamable ? std::min(nValue, kStreamWriteSize) : nValue;
    if (!pTask->Reserve(nReserve)) {
      pTask->m_bTooLarge = true;
      return 0;
    }
    pTask->m_nFlags.fetch_or(HTTPTASKFLAG_SizeKnown);
  }
  return nBytes;
}

bool HTTPManager_c::BeginStreaming(HTTPTask_s* pTask, const char* pData, size_t nBytes) {
  pTask->m_bMayStream = false;  // decided once per attempt
  std::string head(pTask->View().substr(0, kMetaPageWindow));
  head.append(pData, std::min<size_t>(nBytes, kMetaPageWindow - head.size()));
  const std::string& root = pTask->m_Check.m_RootFolder;
  // A refused target is not streamed; the end of the transfer refuses it with its log line.
  if (ResponseCode(pTask->m_pHandle) != 200 || LooksLikeMetaPage(head) ||
      !IsPathInsideInstallation(pTask->m_TargetFile) || !Platform_n::IsWithinFolder(pTask->m_TargetFile, root)) {
    return false;
  }
  // A checked body served as it is may be continued later: it goes to its partial download (a
  // 200 to a range request starts that file anew). A packed one cannot be.
  const bool bContinuable = pTask->m_bChecked && !(pTask->HasFlags(HTTPTASKFLAG_Compressed) && HasCompressionTag(head));
  if (!bContinuable && pTask->m_nResumeFrom > 0) ForgetPartialDownload(pTask);
  auto pFile = std::make_unique<Platform_n::Replacement_c>();
  std::string temp;
  auto create = [&](const std::string& target) {
    temp = bContinuable ? PartialDownloadPath(target, pTask->m_Check.m_WantedHash) : target + ".tmp";
    return pFile->CreateAs(temp, target, root);
  };
  std::string target;
  if (!FindTarget(pTask, target) || !create(target)) {
    // What the cache knew may be out of date (a folder removed meanwhile): look again.
    m_TargetFolders.Forget(pTask->m_TargetFile);
    if (!ResolveTarget(pTask->m_TargetFile, target) || !create(target)) return false;
  }
  pTask->m_pStream = std::move(pFile);
  pTask->m_StreamTarget = target;
  pTask->m_StreamTemp = temp;
  pTask->m_nStreamPrefix = 0;
  if (bContinuable) pTask->m_PartialPath = temp;
  // A checked file can never be longer than its wanted size: more output fails at once.
  const uint64_t nOutputLimit = pTask->m_bChecked ? pTask->m_Check.m_nSize : UINT64_MAX;
  pTask->m_pDecoder = std::make_unique<IOzStreamDecoder_c>(pTask->HasFlags(HTTPTASKFLAG_Compressed), nOutputLimit);
  pTask->m_pStreamHash = std::make_unique<MD5Context_c>();
  return true;
}

uint64_t HTTPManager_c::FindPartialDownload(HTTPTask_s* pTask) {
  pTask->m_PartialPath.clear();
  const std::string& root = pTask->m_Check.m_RootFolder;
  if (!pTask->m_bChecked || !pTask->m_bMayStream || pTask->m_bWholeOnly ||
      !IsPathInsideInstallation(pTask->m_TargetFile) || !Platform_n::IsWithinFolder(pTask->m_TargetFile, root)) {
    return 0;
  }
  std::string target;
  if (!FindTarget(pTask, target)) return 0;
  pTask->m_PartialPath = PartialDownloadPath(target, pTask->m_Check.m_WantedHash);
  pTask->m_StreamTarget = target;
  uint64_t nSize = 0;
  if (Platform_n::IsSymbolicLink(pTask->m_PartialPath) || !Platform_n::IsRegularFile(pTask->m_PartialPath) ||
      !Platform_n::GetFileSize(pTask->m_PartialPath, nSize) || nSize == 0) {
    return 0;  // whatever else has the name is removed when the stream creates the file
  }
  if (nSize >= pTask->m_Check.m_nSize) {
    // Not a prefix of the file: a complete partial file would have replaced the target.
    dbPrint(DBLEVEL_Warning, kCategory, "%s: the partial download holds %llu bytes of a file of %llu; starting again\n",
            pTask->m_PartialPath.c_str(), static_cast<unsigned long long>(nSize),
            static_cast<unsigned long long>(pTask->m_Check.m_nSize));
    ForgetPartialDownload(pTask);
    return 0;
  }
  dbPrint(DBLEVEL_Important, kCategory, "Asking for the rest of %s after the %llu bytes of %s\n", pTask->m_URL.c_str(),
          static_cast<unsigned long long>(nSize), pTask->m_PartialPath.c_str());
  return nSize;
}

bool HTTPManager_c::ContinueStreaming(HTTPTask_s* pTask) {
  const std::string& root = pTask->m_Check.m_RootFolder;
  auto pFile = std::make_unique<Platform_n::Replacement_c>();
  if (!pFile->Continue(pTask->m_PartialPath, pTask->m_StreamTarget, root)) {
    dbPrint(DBLEVEL_Warning, kCategory, "%s: the partial download cannot be continued: %s\n",
            pTask->m_PartialPath.c_str(), Platform_n::ErrorText(pFile->FileError()).c_str());
    return false;
  }
  auto pHash = std::make_unique<MD5Context_c>();
  std::vector<uint8_t> block(kPrefixReadSize);
  uint64_t nRead = 0;
  for (;;) {
    uint64_t nGot = pFile->Read(block.data(), block.size());
    pHash->Update(block.data(), static_cast<size_t>(nGot));
    nRead += nGot;
    if (nGot < block.size()) break;
  }
  // The file must still be the one the range was asked for (the position is now its end).
  if (pFile->FileError() != 0 || nRead != pTask->m_nResumeFrom) {
    dbPrint(DBLEVEL_Warning, kCategory, "%s: the partial download changed (%llu bytes, %llu asked for)\n",
            pTask->m_PartialPath.c_str(), static_cast<unsigned long long>(nRead),
            static_cast<unsigned long long>(pTask->m_nResumeFrom));
    return false;
  }
  dbPrint(DBLEVEL_Important, kCategory, "Continuing %s after %llu bytes\n", pTask->m_TargetFile.c_str(),
          static_cast<unsigned long long>(nRead));
  pTask->m_pStream = std::move(pFile);  // m_StreamTarget was set with the partial path
  pTask->m_StreamTemp = pTask->m_PartialPath;
  pTask->m_nStreamPrefix = nRead;
  pTask->m_bMayStream = false;
  // The rest is the file's bytes as they are; no more of them than the file lacks.
  pTask->m_pDecoder = std::make_unique<IOzStreamDecoder_c>(false, pTask->m_Check.m_nSize - nRead);
  pTask->m_pStreamHash = std::move(pHash);
  return true;
}

void HTTPManager_c::ForgetPartialDownload(HTTPTask_s* pTask) {
  if (pTask->m_PartialPath.empty()) return;
  if (pTask->m_pStream && pTask->m_StreamTemp == pTask->m_PartialPath) {
    pTask->m_pStream->Discard();
    pTask->m_pStream.reset();
  }
  (void)Platform_n::RemoveFileWithin(pTask->m_PartialPath, pTask->m_Check.m_RootFolder);
}

bool HTTPManager_c::FlushStream(HTTPTask_s* pTask) {
  Platform_n::Replacement_c& file = *pTask->m_pStream;
  MD5Context_c& hash = *pTask->m_pStreamHash;
  bool bOk = pTask->m_pDecoder->Feed(pTask->GetData(), static_cast<size_t>(pTask->GetSize()),
                                     [&file, &hash](const uint8_t* pData, size_t nBytes) {
                                       hash.Update(pData, nBytes);
                                       return file.Write(pData, nBytes);
                                     });
  pTask->Clear();
  return bOk;
}

HTTPManager_c::Body_e HTTPManager_c::FinishStream(HTTPTask_s* pTask) {
  Platform_n::Replacement_c& file = *pTask->m_pStream;
  MD5Context_c& hash = *pTask->m_pStreamHash;
  auto sink = [&](const uint8_t* pData, size_t nBytes) {
    hash.Update(pData, nBytes);
    return file.Write(pData, nBytes);
  };
  bool bOk = !pTask->m_bStreamFailed && FlushStream(pTask) && pTask->m_pDecoder->Finish(sink);
  // A write that failed in the last flush or in Finish: the body was fine, the disk was not.
  const bool bWriteFailed = file.Failure().m_eStage == Platform_n::ReplaceStage_e::Write;
  const uint64_t nSize = pTask->m_nStreamPrefix + pTask->m_pDecoder->GetOutputSize();
  const bool bExceeded = pTask->m_pDecoder->ExceededLimit();
  // Streamed files are not synced (as WriteResolved says): closing cannot fail.
  (void)file.Close(Platform_n::Durability_e::Atomic);
  // Held here to the end: the task no longer streams (a discarded attempt finds nothing to remove).
  std::unique_ptr<Platform_n::Replacement_c> pFile = std::move(pTask->m_pStream);
  pTask->m_pDecoder.reset();
  MD5Hash_t digest = hash.Final();
  pTask->m_pStreamHash.reset();
  const std::string& target = pTask->m_StreamTarget;
  const std::string& root = pTask->m_Check.m_RootFolder;
  Body_e eBody = Body_e::Stored;
  if (!bOk) {
    eBody = bWriteFailed ? Body_e::Unwritten : bExceeded ? Body_e::Wrong : Body_e::Damaged;
    if (bWriteFailed)
      dbPrint(DBLEVEL_Warning, kCategory, "WriteFile: failed to close %s\n", pTask->m_TargetFile.c_str());
  } else if (!MatchesCheck(pTask, nSize, digest)) {
    eBody = Body_e::Wrong;
  } else if (RefuseOutsideRoot(target, root)) {
    eBody = Body_e::Unwritten;
  } else {
    NoteLinkReplaced(target);
    if (!ReplaceTarget(target, root, [&] { return file.Install(Platform_n::Durability_e::Atomic); })) {
      eBody = Body_e::Unwritten;
    }
  }
  if (eBody != Body_e::Stored) file.Discard();
  return eBody;
}

HTTPManager_c::Body_e HTTPManager_c::FinishInMemory(HTTPTask_s* pTask) {
  if (pTask->HasFlags(HTTPTASKFLAG_Compressed)) {
    (void)pTask->Seek(0, IOSEEK_Start);
    // A body without an IOz tag stays as it is; a damaged packed body is not the file.
    if (HasCompressionTag(pTask->View()) && !pTask->Decompress(pTask->m_nMemoryLimit)) return Body_e::Damaged;
  }
  if (pTask->m_bChecked &&
      !MatchesCheck(pTask, pTask->GetSize(), ComputeMD5(pTask->GetData(), static_cast<size_t>(pTask->GetSize())))) {
    return Body_e::Wrong;
  }
  if (pTask->HasFlags(HTTPTASKFLAG_KeepInMemory) || pTask->m_TargetFile.empty()) return Body_e::Stored;
  return WriteTarget(pTask) ? Body_e::Stored : Body_e::Unwritten;
}

bool HTTPManager_c::MatchesCheck(const HTTPTask_s* pTask, uint64_t nSize, const MD5Hash_t& hash) {
  if (!pTask->m_bChecked || (nSize == pTask->m_Check.m_nSize && hash == pTask->m_Check.m_WantedHash)) return true;
  dbPrint(DBLEVEL_Error, kCategory,
          "%s: the file is not the one wanted (%llu bytes, MD5 %s; wanted %llu bytes, MD5 %s)\n", pTask->m_URL.c_str(),
          static_cast<unsigned long long>(nSize), HashToHex(hash).c_str(),
          static_cast<unsigned long long>(pTask->m_Check.m_nSize), HashToHex(pTask->m_Check.m_WantedHash).c_str());
  return false;
}

bool HTTPManager_c::WriteTarget(HTTPTask_s* pTask) {
  const std::string& path = pTask->m_TargetFile;
  const std::string& root = pTask->m_Check.m_RootFolder;
  if (RefuseOutside(path) || RefuseOutsideRoot(path, root)) return false;
  return ReplaceTarget(path, root, [&] {
    std::string target;
    const bool bDurable = pTask->HasFlags(HTTPTASKFLAG_Durable);
    if (FindTarget(pTask, target) && WriteResolved(*pTask, target, path, bDurable, root)) return true;
    // What the cache knew may be out of date (a folder removed meanwhile): look again.
    m_TargetFolders.Forget(path);
    if (!ResolveTarget(path, target)) {
      dbPrint(DBLEVEL_Warning, kCategory, "WriteFile: failed to open %s\n", path.c_str());
      return false;
    }
    return WriteResolved(*pTask, target, path, bDurable, root);
  });
}

bool HTTPManager_c::FindTarget(const HTTPTask_s* pTask, std::string& target) {
  // A requester that resolved the name beforehand (the loose files) leaves nothing to look up here.
  const std::string& resolved = pTask->m_Check.m_ResolvedTarget;
  return resolved.empty() ? m_TargetFolders.Resolve(pTask->m_TargetFile, target)
                          : PrepareResolvedTarget(resolved, target);
}

// --- end of a transfer -----------------------------------------------------------------------

HTTPTask_s* HTTPManager_c::FindRunningTask(void* pHandle) {
  for (std::vector<HTTPTask_s*>& list : m_ProcessingLists) {
    for (HTTPTask_s* pTask : list) {
      if (pTask->m_pHandle == pHandle) return pTask;
    }
  }
  return nullptr;
}

void HTTPManager_c::ProcessCompletions() {
  CURLM* pMulti = static_cast<CURLM*>(m_pMulti);
  m_Completions.clear();
  int nLeft = 0;
  while (CURLMsg* pMessage = curl_multi_info_read(pMulti, &nLeft)) {
    if (pMessage->msg == CURLMSG_DONE) m_Completions.emplace_back(pMessage->easy_handle, pMessage->data.result);
  }
  for (const auto& [pHandle, nResult] : m_Completions) {
    std::unique_lock<Lock_t> lock(m_Lock);
    HTTPTask_s* pTask = FindRunningTask(pHandle);
    bool found = pTask != nullptr;
    HTTP_ASSERT(found);
    if (!found) {
      curl_multi_remove_handle(pMulti, static_cast<CURL*>(pHandle));
      curl_easy_cleanup(static_cast<CURL*>(pHandle));
      continue;
    }
    NoteServerVersion(pTask);
    if (RequeueForNewConnection(pTask, ResponseCode(pHandle), nResult)) {
      ApplyThrottles();
      continue;
    }
    bool bFinished = OnTransferDone(pTask, nResult);
    RemoveFromProcessing(pTask);
    DetachHandle(pTask);
    if (bFinished) {
      DeleteTask(pTask);
    } else {
      int64_t nDelay = static_cast<int64_t>(pTask->m_nRetries) * pTask->m_nRetries;
      // A refresh page does not count as a retry; still, it is not asked for again at once.
      if (pTask->m_bMetaPageRetry) nDelay = std::max<int64_t>(nDelay, 1);
      RequeueTask(pTask, nDelay);
    }
    ApplyThrottles();
  }
}

void HTTPManager_c::NotifyTask(HTTPTask_s* pTask) {
  if (pTask->m_pNotifier == nullptr) return;
  (void)pTask->Seek(0, IOSEEK_Start);
  ScopedUnlock_c<Lock_t> unlock(m_Lock);
  pTask->m_pNotifier(pTask);
}

void HTTPManager_c::DiscardAttempt(HTTPTask_s* pTask, bool bFreeStorage) {
  m_Stats.m_nBytesDownloaded -= static_cast<int64_t>(pTask->m_nAttemptBytes);
  pTask->m_nAttemptBytes = 0;
  if (pTask->m_pStream) {
    // An interrupted partial download keeps what arrived (in order: a prefix of the file) for
    // the next attempt; a stream that failed or went beyond its file is not a prefix of it.
    const bool bKeep = !pTask->m_PartialPath.empty() && pTask->m_StreamTemp == pTask->m_PartialPath &&
                       !pTask->m_bStreamFailed && !pTask->m_bTooLarge;
    if (bKeep) {
      Platform_n::Replacement_c& file = *pTask->m_pStream;
      auto sink = [&file](const uint8_t* pData, size_t nBytes) { return file.Write(pData, nBytes); };
      (void)(FlushStream(pTask) && pTask->m_pDecoder->Finish(sink));
      pTask->m_pStream->Keep();
    } else {
      pTask->m_pStream->Discard();
    }
    pTask->m_pStream.reset();
  }
  pTask->m_pDecoder.reset();
  pTask->m_pStreamHash.reset();
  if (bFreeStorage) {
    RecycleBody(pTask);
    pTask->m_nFlags.fetch_and(~HTTPTASKFLAG_SizeKnown);
  } else {
    pTask->Clear();
  }
}

bool HTTPManager_c::OnTransferDone(HTTPTask_s* pTask, int nResult) {
  DownloadLog("INFO: HTTPManager_c: Download task finished, ResourceID_t(%d:%d), size %d, speed %d.",
              static_cast<int>(pTask->m_ResourceID.m_nType), static_cast<int>(pTask->m_ResourceID.m_nInstance),
              static_cast<int>(pTask->m_nExpectedSize), m_Stats.m_nSpeed);
  // No connection: a refused or unreachable address, or none made within the connect timeout
  // (the only time-out set, so CURLE_OPERATION_TIMEDOUT can only mean that).
  if (nResult == CURLE_COULDNT_RESOLVE_PROXY || nResult == CURLE_COULDNT_RESOLVE_HOST ||
      nResult == CURLE_COULDNT_CONNECT || nResult == CURLE_OPERATION_TIMEDOUT) {
    dbPrint(DBLEVEL_Error, kCategory, "%s: failed to connect\n", pTask->m_URL.c_str());
    pTask->m_nFlags.fetch_or(HTTPTASKFLAG_ConnectFailed);
    DiscardAttempt(pTask, false);
    NotifyTask(pTask);
    return true;
  }
  pTask->m_nFlags.fetch_and(~HTTPTASKFLAG_ConnectFailed);
  pTask->m_nResponseCode = static_cast<int32_t>(ResponseCode(pTask->m_pHandle));
  if (IsCertificateRefusal(nResult)) {
    // Another attempt meets the same certificate: the run ends now, naming the problem.
    dbPrint(DBLEVEL_Error, kCategory, "%s: the connection was refused for security reasons: %s\n", pTask->m_URL.c_str(),
            *ErrorText(pTask->m_pHandle) != '\0' ? ErrorText(pTask->m_pHandle)
                                                 : curl_easy_strerror(static_cast<CURLcode>(nResult)));
    pTask->m_nFlags.fetch_or(HTTPTASKFLAG_CertificateRefused);
    DiscardAttempt(pTask, false);
    m_Stats.m_nFilesFailed += 1;
    pTask->m_nFlags.fetch_or(HTTPTASKFLAG_Failed);
    NotifyTask(pTask);
    return true;
  }

  if (pTask->m_bTooLarge && pTask->m_nStreamPrefix > 0) {
    return RestartWhole(pTask, "the continued file is longer than the one wanted");
  }
  if (pTask->m_bRestartWhole) return RestartWhole(pTask, "the partial download cannot be continued");
  if (pTask->m_bTooLarge) {
    if (pTask->m_pDecoder && pTask->m_pDecoder->ExceededLimit()) {
      dbPrint(DBLEVEL_Error, kCategory, "%s: the file is longer than the %llu bytes wanted\n", pTask->m_URL.c_str(),
              static_cast<unsigned long long>(pTask->m_Check.m_nSize));
    } else {
      dbPrint(DBLEVEL_Error, kCategory, "%s: the body is larger than the %llu bytes it may take\n",
              pTask->m_URL.c_str(), static_cast<unsigned long long>(BodyLimit(pTask)));
    }
    DiscardAttempt(pTask, false);
    m_Stats.m_nFilesFailed += 1;
    pTask->m_nFlags.fetch_or(HTTPTASKFLAG_Failed);
    NotifyTask(pTask);
    return true;
  }
  if (nResult != CURLE_OK) {
    // A transfer cut short (connection dropped, fewer bytes than announced, a failed write)
    // may still carry status 200: its body is never taken as the file. An address libcurl will
    // not fetch (another scheme, also by a redirect, or too many redirects) stays so: no retry.
    const bool bFinal =
        nResult == CURLE_UNSUPPORTED_PROTOCOL || nResult == CURLE_URL_MALFORMAT || nResult == CURLE_TOO_MANY_REDIRECTS;
    return HandleFailedAttempt(pTask,
                               StringPrintf("transfer failed with error %d (%s), status %d", nResult,
                                            curl_easy_strerror(static_cast<CURLcode>(nResult)), pTask->m_nResponseCode)
                                   .c_str(),
                               bFinal);
  }
  if (pTask->m_nResponseCode == 200) return FinishSuccessfulTask(pTask);
  if (pTask->m_nResumeFrom > 0) {
    if (pTask->m_nResponseCode == 206 && pTask->m_bRangeAnswered) return FinishSuccessfulTask(pTask);
    // A 416 (the server's file is not longer than the partial one) or another range than the
    // rest asked for: the partial file is no prefix to continue.
    if (pTask->m_nResponseCode == 206 || pTask->m_nResponseCode == 416) {
      return RestartWhole(pTask, StringPrintf("status %d to the range after byte %llu", pTask->m_nResponseCode,
                                              static_cast<unsigned long long>(pTask->m_nResumeFrom))
                                     .c_str());
    }
  }
  const bool bFinal = pTask->m_nResponseCode == 404 && pTask->HasFlags(HTTPTASKFLAG_NotFoundIsFinal);
  return HandleFailedAttempt(pTask, StringPrintf("failed with error %d", pTask->m_nResponseCode).c_str(), bFinal);
}

bool HTTPManager_c::RestartWhole(HTTPTask_s* pTask, const char* pzReason) {
  dbPrint(DBLEVEL_Warning, kCategory, "%s: %s; asking for the whole file\n", pTask->m_URL.c_str(), pzReason);
  DiscardAttempt(pTask, false);
  ForgetPartialDownload(pTask);
  // Once: the whole file's verdict is final (a wrong one is not retried, as for any checked file).
  pTask->m_bWholeOnly = true;
  return false;
}

bool HTTPManager_c::HandleFailedAttempt(HTTPTask_s* pTask, const char* pzReason, bool bFinal) {
  dbPrint(DBLEVEL_Error, kCategory, "%s: %s\n", pTask->m_URL.c_str(), pzReason);
  DiscardAttempt(pTask, false);
  if (!bFinal && !pTask->HasFlags(HTTPTASKFLAG_NoRetry)) {
    pTask->m_nRetries += 1;
    if (static_cast<int64_t>(pTask->m_nRetries) <= m_nMaxRetries) return false;
  }
  m_Stats.m_nFilesFailed += 1;
  pTask->m_nFlags.fetch_or(pTask->m_nResponseCode == 404 ? HTTPTASKFLAG_NotFound : HTTPTASKFLAG_Failed);
  NotifyTask(pTask);
  return true;
}

bool HTTPManager_c::FinishSuccessfulTask(HTTPTask_s* pTask) {
  // A streamed body had its beginning checked before it went to disk.
  if (!pTask->m_pStream && LooksLikeMetaPage(pTask->View())) {
    dbPrint(DBLEVEL_Important, kCategory, "%s returned a meta page\n", pTask->m_URL.c_str());
    DiscardAttempt(pTask, false);
    pTask->m_bMetaPageRetry = true;
    return false;
  }
  Body_e eBody;
  {
    ScopedUnlock_c<Lock_t> unlock(m_Lock);
    if (!pTask->HasFlags(HTTPTASKFLAG_KeepInMemory) && !pTask->m_TargetFile.empty()) {
      dbPrint(DBLEVEL_Important, kCategory, "Downloaded '%s'\n", pTask->m_TargetFile.c_str());
    }
    eBody = pTask->m_pStream ? FinishStream(pTask) : FinishInMemory(pTask);
  }
  switch (eBody) {
    case Body_e::Damaged: return HandleFailedAttempt(pTask, "the packed body could not be unpacked");
    case Body_e::Wrong:
      // A continued file may be wrong for its partial bytes alone (a file cut by a power failure,
      // another server's bytes): the whole file decides.
      if (pTask->m_nStreamPrefix > 0) return RestartWhole(pTask, "the continued file is not the one wanted");
      // The server holds it so: asking again gives the same bytes.
      DiscardAttempt(pTask, false);
      m_Stats.m_nFilesFailed += 1;
      pTask->m_nFlags.fetch_or(HTTPTASKFLAG_Failed);
      break;
    case Body_e::Unwritten:
      m_Stats.m_nFilesSucceeded += 1;
      dbPrint(DBLEVEL_Error, kCategory, "Download succeeded but write to disk failed %s\n",
              pTask->m_TargetFile.c_str());
      pTask->m_nResponseCode = 0;
      break;
    case Body_e::Stored: m_Stats.m_nFilesSucceeded += 1; break;
  }
  if (pTask->m_bChecked) pTask->Clear();  // a checked file's notifier gets no body
  NotifyTask(pTask);
  return true;
}
