// One download task: a memory stream (the body, growing as data arrives) plus the request's
// settings and its result bits.
//
// Created by HTTPManager_c::RequestDownload and owned by the manager, which deletes it right
// after its notifier has returned (or drops it at Shutdown without a call). While the task is
// queued or running only the manager touches it (task fields under the manager lock, the body
// on the "HTTP Manager" thread); the notifier reads it on that thread and must not keep the
// pointer. m_nFlags is changed with atomic OR/AND and may be read by any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "core/Hash.h"
#include "core/IOBuffer.h"
#include "core/IOzStream.h"
#include "platform/File.h"
#include "platform/SafeReplace.h"

// clang-format off
enum : uint32_t {
  // Given by the caller.
  HTTPTASKFLAG_Sync            = 0x1,    // the request blocks until the task has finished; starts at once
  HTTPTASKFLAG_KeepInMemory    = 0x2,    // the target file is not written; the body goes to the notifier
  HTTPTASKFLAG_AbsoluteURL     = 0x4,    // the URL is complete; otherwise base URL + URL
  HTTPTASKFLAG_ResourceID      = 0x8,    // the task carries a resource identifier (RequestResourceDownload)
  HTTPTASKFLAG_NoCache         = 0x10,   // send "Cache-Control: no-cache" and "Pragma: no-cache"
  HTTPTASKFLAG_AllowDuplicate  = 0x20,   // no look-up of an existing task with the same URL
  HTTPTASKFLAG_Compressed      = 0x40,   // the body is an IOz buffer, unpacked after the download
  HTTPTASKFLAG_NoRetry         = 0x80,   // an HTTP error ends the task at once
  HTTPTASKFLAG_Background      = 0x100,  // background queue: throttled, paused while foreground runs
  HTTPTASKFLAG_Durable         = 0x200,  // the target survives a power cut: synced before it replaces the
                                         // old file, its folder synced after (never streamed)
  HTTPTASKFLAG_NotFoundIsFinal = 0x400,  // a 404 ends the task at once (other errors are retried)

  // Set by the manager.
  HTTPTASKFLAG_CertificateRefused = 0x08000000,  // the server's TLS certificate was refused (with Failed)
  HTTPTASKFLAG_NotFound        = 0x10000000,  // final failure with status 404
  HTTPTASKFLAG_ConnectFailed   = 0x20000000,  // the last attempt could not resolve or connect
  HTTPTASKFLAG_SizeKnown       = 0x40000000,  // storage for the announced "Content-Length" is reserved
  HTTPTASKFLAG_Failed          = 0x80000000,  // final failure with another status

  HTTPTASKFLAG_AnyFailure = HTTPTASKFLAG_NotFound | HTTPTASKFLAG_ConnectFailed | HTTPTASKFLAG_Failed,
};
// clang-format on

// The resource identifier a resource download carries (HTTPManager_c::RequestResourceDownload):
// the resource database's identifier (four key words, instance, type) as the download layer
// keeps and prints it, so it does not depend on that subsystem.
struct HTTPResourceID_s {
  uint32_t m_Key[4] { 0, 0, 0, 0 };
  uint32_t m_nInstance { 0 };
  uint32_t m_nType { 0 };
};
static_assert(sizeof(HTTPResourceID_s) == 24, "the resource identifier is 24 bytes");

// What a checked file download must hold once unpacked (HTTPManager_c::RequestCheckedFile), and
// where it may be written.
struct HTTPFileCheck_s {
  MD5Hash_t m_WantedHash;
  uint64_t m_nSize { 0 };
  // The file is written, renamed and cleaned up only while the folder holding it lies within this
  // folder once every link is resolved (the installation folder); empty: anywhere.
  std::string m_RootFolder;
  // The target file as the requester found it on disk, in the installation's letter case (a
  // missing folder of it is made when the file is written); empty: the manager resolves the
  // target file itself. The checks above apply to both names alike.
  std::string m_ResolvedTarget;
};

struct HTTPTask_s;
struct curl_slist;
class HTTPManager_c;

// Completion notifier: runs once on the "HTTP Manager" thread, without the manager lock, when
// the task has finished for good. The body is positioned at its start.
using HTTPNotifier_t = void (*)(HTTPTask_s* pTask);

struct HTTPTask_s : public IOBuffer {
  HTTPResourceID_s m_ResourceID {};
  std::string m_TargetFile;  // written on success unless KeepInMemory; may be empty
  std::string m_URL;         // full URL
  std::atomic<uint32_t> m_nFlags { 0 };
  void* m_pHandle { nullptr };  // libcurl easy handle while the transfer runs
  HTTPNotifier_t m_pNotifier { nullptr };
  void* m_pUserData { nullptr };       // the caller's value, given back unchanged
  int32_t m_nResponseCode { 0 };       // HTTP status of the last attempt; 0 when the body could not be stored
  int64_t m_nExpectedSize { 0 };       // the caller's size, replaced by "Content-Length"
  uint32_t m_nRetries { 0 };           // failed attempts counted so far
  int64_t m_nRetryAtMs { 0 };          // milliseconds (the manager's clock): not started before
  int64_t m_LastActivity { 0 };        // seconds (manager clock): last start, header or data
  curl_slist* m_pHeaders { nullptr };  // the no-cache request headers, built on first use

  bool HasFlags(uint32_t nFlags) const { return (m_nFlags.load() & nFlags) != 0; }
  // True when any of the final failure bits is set.
  bool IsFailed() const { return HasFlags(HTTPTASKFLAG_AnyFailure); }

 private:
  friend class HTTPManager_c;
  enum class Where_e : uint8_t { Nowhere, Waiting, SyncStart, Running };

  HTTPTask_s() = default;
  ~HTTPTask_s() override;

  // Manager state of the task and of its current attempt (manager thread; see HTTPManager.cpp).
  HTTPManager_c* m_pManager { nullptr };
  uint64_t m_nSerial { 0 };  // identity for synchronous waiters
  Where_e m_eWhere { Where_e::Nowhere };
  uint64_t m_nAttemptBytes { 0 };         // body bytes received by the current attempt
  int64_t m_nAnnouncedLength { -1 };      // "Content-Length" of the current answer; -1 when none came
  uint64_t m_nMemoryLimit { 0 };          // largest body held in memory by the current attempt
  bool m_bTooLarge { false };             // the body or its announced size exceeded its limit
  bool m_bMetaPageRetry { false };        // the last attempt was answered with an HTML refresh page
  bool m_bMayStream { false };            // nobody reads the body: large bodies go to the file as they arrive
  bool m_bStreamFailed { false };         // writing (or unpacking) the streamed body failed
  bool m_bPaused { false };               // background transfer held while foreground ones run
  bool m_bChecked { false };              // m_Check says what the unpacked file must be
  bool m_bMultiplexed { false };          // counted among the transfers to a server speaking HTTP/2
  bool m_bPriorKnowledgeProbe { false };  // opens the first cleartext HTTP/2 connection to its server
  bool m_bJoinsConnection { false };      // asked to join a cleartext HTTP/2 connection (see HTTPVersionFor)
  HTTPFileCheck_s m_Check;                // without m_bChecked: an empty root, so files may go anywhere
  std::unique_ptr<Platform_n::Replacement_c> m_pStream;  // m_StreamTemp while the body is streamed
  std::string m_StreamTarget;                            // the resolved file the stream replaces
  std::string m_StreamTemp;                              // the partial download, or "<m_StreamTarget>.tmp"
  // Continuing a checked file (see HTTPTransfer.cpp): its partial download beside the resolved
  // target ("<target>.<wanted MD5>.part"; empty for other tasks), the bytes of it the current
  // attempt asks the rest after (0: the whole file), the bytes the stream holds from before this
  // attempt, and whether the answer is the 206 of exactly that rest.
  std::string m_PartialPath;
  uint64_t m_nResumeFrom { 0 };
  uint64_t m_nStreamPrefix { 0 };
  bool m_bRangeAnswered { false };
  bool m_bRestartWhole { false };                  // the attempt must give way to one for the whole file
  bool m_bWholeOnly { false };                     // for the rest of the task: no more continuations
  std::unique_ptr<IOzStreamDecoder_c> m_pDecoder;  // unpacks (or passes through) the streamed body
  std::unique_ptr<MD5Context_c> m_pStreamHash;     // MD5 of what the stream wrote
};
