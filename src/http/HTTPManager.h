// HTTPManager_c: the one component that fetches files over HTTP.
//
// Callers hand it requests (RequestDownload); one worker thread, "HTTP Manager", runs every
// transfer through one libcurl multi handle: it starts waiting tasks within the connection
// limits, retries HTTP errors after n*n seconds, restarts stalled transfers (a stall counts as a
// failed attempt), ends at once what another attempt cannot change (no connection, a scheme it
// does not fetch, a 404 where the requester says so), keeps the download statistics and, when a
// transfer ends, writes the body to its target file (streamed as it arrives when only the file
// wants it) or keeps it in memory, and calls the requester's notifier.
//
// Connections and requests in flight: over HTTP/1.1 a connection carries one request at a time,
// so the running foreground transfers are held to the connection limit (SetMaxConnections), as
// they always were. Once a transfer to a server (scheme, host and port) has come back over HTTP/2
// (https: negotiated by ALPN; http: with prior knowledge where the maker says the server speaks
// it, SetHTTPVersionPolicy), requests to that server run up to the requests-in-flight limit
// (SetMaxRequests), multiplexed by libcurl over at most the connection limit of connections. TLS
// certificates are always verified (peer and host name); a refused one ends the task at once
// (HTTPTASKFLAG_CertificateRefused). SetCAFile adds a trust anchor to the system's.
//
// Ownership: the manager owns its tasks and deletes each right after its notifier returns;
// Shutdown drops unfinished tasks without calling their notifiers. One process-wide instance
// (Instance); tests may create their own.
//
// Threads: any thread may call RequestDownload, the statistics getters, the setters and
// ShuffleForegroundQueue. Every libcurl call runs on the worker thread, which also runs the
// callbacks and the notifiers. One re-entrant manager lock guards the queues, the lists, the
// task fields, the handle pool, the statistics and the settings; it is never held while a
// notifier runs or a file is written. A notifier may queue requests (a synchronous one is
// queued as asynchronous there: the thread would wait for itself) but must not call Shutdown.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/IOBuffer.h"
#include "http/HTTPStatistics.h"
#include "http/HTTPTask.h"
#include "http/TargetFolderCache.h"
#include "platform/Thread.h"

// Receives the lines of the resource manager's download log ("INFO: HTTPManager_c: ...", one
// line without its line end); set by the resource manager while its log is open. Called with the
// manager lock held: it must not call back into the manager.
using HTTPDownloadLog_t = void (*)(const char* pzLine);

// Told on the worker thread, with the manager lock held, each time the last pending task has
// gone (its notifier has returned and nothing waits or runs any more): a thread that waits for
// an empty queue (the patch thread) moves on at once instead of at its next timed look. It must
// not call into the manager.
using HTTPDrainedListener_t = void (*)(void* pContext);

// Writes the whole body to path with a safe replace: the bytes go to "<path>.tmp" (its folder
// is created; whatever had that name, a link too, is removed first, never written through),
// which then replaces path by a rename, so a crash leaves the old file or the new one. The new
// file keeps the permission bits of the one it replaces (without setuid, setgid and sticky); a
// link at path is itself replaced. Files are not synced one by one (their users check them by hash; a sync per file
// would cost more than the download). An existing file whose name differs only in letter case is the one replaced. The
// body position is left as it is. A relative path whose ".." parts climb out of the installation folder (the current
// folder) is refused. Logs "WriteFile: failed to open %s" / "WriteFile: failed to close %s" (level 3, "HTTPManager").
// bDurable: synced like a safe save (the bytes before the rename, the folder after), for files that must survive a
// power cut.
[[nodiscard]] bool WriteBufferToFile(IOBuffer& body, const std::string& path, bool bDurable = false);
// True when a relative path's ".." parts stay inside the folder it is relative to. Absolute
// paths are the caller's choice and pass.
bool IsPathInsideInstallation(std::string_view path);

// The partial download of a checked file (RequestCheckedFile), beside its target:
// "<target>.<wanted MD5 in lower-case hex>.part". The name is ours: built from the wanted MD5
// the requester gives, never from what a server sends.
[[nodiscard]] std::string PartialDownloadPath(const std::string& target, const MD5Hash_t& wantedHash);
// Whether name (one path component) is a partial download's: then targetName gets the name of
// the file it is for and wantedHash the MD5 it is meant to have.
[[nodiscard]] bool ParsePartialDownloadName(std::string_view name, std::string& targetName, MD5Hash_t& wantedHash);

// Which HTTP versions the manager asks for (the configuration's "HttpPatchHTTP2").
enum class HTTPVersionPolicy_e : uint8_t {
  TLSOnly,         // HTTP/2 over https when the server offers it (ALPN), HTTP/1.1 over http
  PriorKnowledge,  // as TLSOnly, and HTTP/2 without upgrade over http (the server must speak it)
  HTTP1Only,       // HTTP/1.1 everywhere
};

// A request waiting for its next attempt (GetRetryWait).
struct HTTPRetryWait_s {
  std::string m_URL;
  std::string m_TargetFile;
  uint32_t m_nAttempt { 0 };      // the coming attempt, counted from 1
  uint32_t m_nMaxAttempts { 0 };  // the retries allowed plus the first attempt
  int64_t m_nSeconds { 0 };       // until the coming attempt
};

class HTTPManager_c final : public Platform_n::Thread_c {
 public:
  // The limits and defaults the rest of the system relies on.
  static constexpr uint32_t kMaxTransfers = 16;  // running transfers of both lists together
  // Requests in flight to a server that multiplexes (HTTP/2), both lists together: the default
  // (measured over a modelled 40 ms link, see README "Downloads") and the most allowed.
  static constexpr uint32_t kDefaultMaxRequests = 64;
  static constexpr uint32_t kMaxRequests = 256;
  static constexpr int32_t kDefaultMaxRetries = 1;     // start-up sets 20
  static constexpr int64_t kDefaultStallTimeout = 30;  // seconds; doubles after each stall
  static constexpr int64_t kMaxStallTimeout = 180;
  // A connection not made within this many seconds counts as a failed connect.
  static constexpr long kConnectTimeout = 30;
  // The most a body held in memory may take, announced or not: the largest resource the data
  // files hold (1 GiB); every other body kept in memory is far smaller (a pack beyond it falls
  // back to its resources one by one).
  static constexpr uint64_t kDefaultMaxBodySize = 1ull << 30;
  // The most a body streamed to its file may take, announced or not: a loose file (sizes are
  // 32-bit in the file hash list) with room for its packing.
  static constexpr uint64_t kMaxStreamedBodySize = (4ull << 30) + (64ull << 20);

  // The process-wide manager, created on first use (not yet initialised).
  static HTTPManager_c& Instance();

  HTTPManager_c();
  ~HTTPManager_c() override;

  // Initialises libcurl, creates the multi handle, discovers the proxy and starts the worker.
  // True when the worker runs (also when it already did).
  [[nodiscard]] bool Initialise();
  // Stops the worker (within about 100 ms), drops every task without calling notifiers,
  // destroys the handles and releases libcurl. The manager can be initialised again.
  void Shutdown();

  // Stored with a trailing "/".
  void SetBaseURL(std::string_view url);
  std::string GetBaseURL();
  // The configured value as an unsigned number: below 1 gives 1, above 16 gives 16.
  void SetMaxConnections(uint32_t nCount);
  uint32_t GetMaxConnections();
  // Requests in flight over HTTP/2 (below 1 gives 1, above kMaxRequests gives kMaxRequests); they
  // share at most the connection limit of connections. Servers speaking HTTP/1.1 keep the
  // connection limit.
  void SetMaxRequests(uint32_t nCount);
  uint32_t GetMaxRequests();
  void SetHTTPVersionPolicy(HTTPVersionPolicy_e ePolicy);
  HTTPVersionPolicy_e GetHTTPVersionPolicy();
  // A file of PEM certificates trusted for https besides the system's (a maker's own CA; a test's
  // CA). Empty: the system's alone. Verification is never turned off: a missing or unreadable
  // file makes every https transfer fail with HTTPTASKFLAG_CertificateRefused.
  void SetCAFile(std::string_view path);
  // How many servers are known to multiplex requests (HTTP/2) at the moment.
  uint32_t GetMultiplexingServerCount();
  // HTTP errors are retried this many times (n-th retry after n*n seconds).
  void SetMaxRetries(int32_t nCount);
  int32_t GetMaxRetries();
  // Seconds without a header or body byte before a transfer is restarted; grows after stalls.
  void SetStallTimeout(int64_t nSeconds);
  int64_t GetStallTimeout();
  // Bytes per second shared by the background transfers; 0 = unlimited.
  void SetBackgroundThrottle(uint32_t nBytesPerSecond);
  // Largest body kept in memory, announced or not (kDefaultMaxBodySize until set).
  void SetMaxBodySize(uint64_t nBytes);
  void SetDownloadLog(HTTPDownloadLog_t pLog);
  // One listener at a time; nullptr removes it. Once the call returns the previous listener is
  // not called any more. ClearDrainedListener removes it only when it was set with pContext.
  void SetDrainedListener(HTTPDrainedListener_t pListener, void* pContext);
  void ClearDrainedListener(void* pContext);
  // The proxy given to every new transfer; an empty host means direct connections. Initialise
  // sets it from DiscoverProxy.
  void GetProxy(std::string& host, uint16_t& nPort);

  // Queues a download of url (relative to the base URL unless HTTPTASKFLAG_AbsoluteURL) into
  // targetFile. A queued or running task whose URL ends with url takes the request's place
  // unless HTTPTASKFLAG_AllowDuplicate. With HTTPTASKFLAG_Sync the call returns once the task
  // has finished and its notifier has run. False only when the worker is not running or no
  // task could be created.
  [[nodiscard]] bool RequestDownload(void* pUserData, const std::string& targetFile, const std::string& url,
                                     uint32_t nFlags, HTTPNotifier_t pNotifier, int64_t nExpectedSize);
  // As RequestDownload (no target file) for a resource: the task carries the identifier
  // (m_ResourceID, with HTTPTASKFLAG_ResourceID), and the download log names it.
  [[nodiscard]] bool RequestResourceDownload(const HTTPResourceID_s& id, void* pUserData, const std::string& url,
                                             uint32_t nFlags, HTTPNotifier_t pNotifier, int64_t nExpectedSize);
  // As RequestDownload for a file whose unpacked content is known: the body is unpacked (with
  // HTTPTASKFLAG_Compressed) and hashed as it streams to a temporary file beside the target, so
  // no more than a piece of it is ever in memory, and that file replaces targetFile only when
  // its size and MD5 are the ones given. A body that unpacks to more than the size fails at
  // once. A wrong content ends the task with HTTPTASKFLAG_Failed (not retried: the server holds
  // it so); a file that could not be written with m_nResponseCode 0, also one whose folder
  // leads out of check.m_RootFolder (refused with the log line "WriteFile: refusing %s: its
  // folder leads out of %s"). The notifier gets no body.
  //
  // Continuing: a body served as it is (no IOz tag) streams to its partial download
  // (PartialDownloadPath), which stays when the attempt is cut short, stalls, or the process is
  // stopped or killed. The next attempt for the same target and MD5, in this run or a later
  // one, asks for the rest ("Range: bytes=<partial size>-") and hashes the partial file's bytes
  // first: a 206 whose Content-Range is exactly that rest of a file of the wanted size is
  // appended; a 200 (a server that ignores ranges) starts the partial file anew; a 416, another
  // range, a partial file that cannot be opened, or one not shorter than the wanted size is
  // removed and the whole file asked for. A continued file that is not the wanted one is
  // removed and the file is asked for whole once more (its verdict then is final). A packed
  // body cannot be continued from its unpacked bytes: it streams to "<targetFile>.tmp",
  // removed when the attempt fails, and every attempt takes it from its start.
  [[nodiscard]] bool RequestCheckedFile(void* pUserData, const std::string& targetFile, const std::string& url,
                                        uint32_t nFlags, HTTPNotifier_t pNotifier, const HTTPFileCheck_s& check);

  // Puts the waiting foreground tasks in random order.
  void ShuffleForegroundQueue();

  int32_t GetSpeed();
  int32_t GetTimeRemaining();
  void ResetStatistics();
  DownloadStats_s GetStatistics();
  std::string GetStatusLine();
  // Tasks waiting (both queues, synchronous starts included) and running (both lists).
  void GetTaskCounts(uint32_t& nWaiting, uint32_t& nRunning);
  // Waiting plus running tasks.
  uint32_t GetPendingTaskCount();
  // What the player waits for while no transfer runs and a request waits for its next attempt:
  // the request due soonest. False when a transfer runs or nothing waits for a retry.
  [[nodiscard]] bool GetRetryWait(HTTPRetryWait_s& wait);

 protected:
  void Run() override;

 private:
  // One idle body storage kept for the next task: first touches of fresh pages are expensive.
  using BodyPool_t = std::vector<IOBuffer>;
  // Synchronous callers waiting for one task (by serial).
  struct SyncWait_s {
    uint32_t m_nWaiters { 0 };
    bool m_bFinished { false };
  };

  // The duplicate look-up: tasks by the last characters of their URL.
  static constexpr size_t kSuffixKeyLength = 12;
  static std::string_view SuffixKey(std::string_view url);

  // A request waiting for its first attempt before its task is made (a task with its strings
  // and body costs about 500 bytes; an update may queue a million resources at once). Only
  // asynchronous requests with no target file, no file check and a short relative URL are
  // kept so; the task is made, the same as QueueRequest would have made it, when the request
  // starts or another request joins it (MakeQueuedTask). Guarded by m_Lock.
  static constexpr size_t kQueuedURLLength = 56;
  static constexpr uint32_t kNoQueuedRequest = 0xFFFFFFFFu;
  struct QueuedRequest_s {
    HTTPResourceID_s m_ResourceID;
    void* m_pUserData { nullptr };
    HTTPNotifier_t m_pNotifier { nullptr };
    int64_t m_nExpectedSize { 0 };
    uint32_t m_nFlags { 0 };
    uint32_t m_nNextInBucket { kNoQueuedRequest };  // the chain of its suffix bucket
    uint16_t m_nBase { 0 };                         // the base URL at queue time (m_QueuedBases)
    uint8_t m_nURLLength { 0 };
    char m_aURL[kQueuedURLLength] {};  // relative to that base
  };
  // One place in a waiting queue: a task, or a queued request (m_pTask nullptr).
  struct Waiting_s {
    HTTPTask_s* m_pTask { nullptr };
    uint32_t m_nRequest { kNoQueuedRequest };
    bool IsEmpty() const { return m_pTask == nullptr && m_nRequest == kNoQueuedRequest; }
  };
  static constexpr size_t kQueuedBuckets = size_t { 1 } << 18;
  [[nodiscard]] bool QueueCompactRequest(void* pUserData, const std::string& url, uint32_t nFlags,
                                         HTTPNotifier_t pNotifier, int64_t nExpectedSize,
                                         const HTTPResourceID_s& resourceID);
  uint32_t QueuedBucket(const QueuedRequest_s& request) const;
  std::string QueuedURL(const QueuedRequest_s& request) const;
  // The task of a queued request, in its place in the waiting queue; nullptr when none could be
  // made (the request stays queued).
  HTTPTask_s* MakeQueuedTask(uint32_t nRequest, Waiting_s& place);
  void ReleaseQueuedRequest(uint32_t nRequest);

  void WakeWorker();
  // The manager's clock: seconds (statistics, stalls) and milliseconds (when a retry is due).
  int64_t Now() const;
  int64_t NowMs() const;
  void* CreateHandle();
  // libcurl's text of the last error of a handle's transfer (empty when none).
  const char* ErrorText(void* pHandle) const;
  void PrepareAttempt(HTTPTask_s* pTask);
  void RecycleBody(HTTPTask_s* pTask);
  HTTPTask_s* FindRunningTask(void* pHandle);

  // Worker steps (worker thread).
  void TickStatistics(int64_t nNow);
  void CheckStalledTransfers(int64_t nNow);
  void StartWaitingTasks(int64_t nNowMs);
  void StartTask(HTTPTask_s* pTask);
  void ProcessCompletions();
  [[nodiscard]] bool OnTransferDone(HTTPTask_s* pTask, int nResult);
  [[nodiscard]] bool FinishSuccessfulTask(HTTPTask_s* pTask);
  // bFinal: no retry whatever the count (an answer that another attempt cannot change).
  [[nodiscard]] bool HandleFailedAttempt(HTTPTask_s* pTask, const char* pzReason, bool bFinal = false);
  void NotifyTask(HTTPTask_s* pTask);
  void DetachHandle(HTTPTask_s* pTask);
  // Back into its waiting queue, not started before nDelaySeconds have passed.
  void RequeueTask(HTTPTask_s* pTask, int64_t nDelaySeconds);
  void DiscardAttempt(HTTPTask_s* pTask, bool bFreeStorage);
  void DeleteTask(HTTPTask_s* pTask);
  void ApplyThrottles();
  void RemoveFromProcessing(HTTPTask_s* pTask);
  void RemoveFromWaiting(HTTPTask_s* pTask);
  // The version a new transfer of url asks for (a CURL_HTTP_VERSION_* value).
  long HTTPVersionFor(std::string_view url) const;
  // With prior knowledge: a cleartext url whose server is not known to multiplex yet.
  bool NeedsPriorKnowledgeProbe(std::string_view url) const;
  // A transfer that joined a cleartext HTTP/2 connection and got no answer (the connection had
  // gone): its server is forgotten and the task goes back at once, not counted as an attempt,
  // to open a connection with prior knowledge. False: handled as any other end.
  [[nodiscard]] bool RequeueForNewConnection(HTTPTask_s* pTask, long nResponseCode, int nResult);
  // Whether url's server (scheme, host and port) has answered over HTTP/2.
  bool IsMultiplexing(std::string_view url) const;
  // After a transfer of pTask: what its answer's HTTP version says about the server.
  void NoteServerVersion(HTTPTask_s* pTask);
  // The libcurl connection limits that go with the known servers (worker thread).
  void ApplyConnectionLimits();
  // The most running transfers of a kind may take before no other of that kind starts.
  uint32_t TransferLimit() const;
  void LogStatusLine();
  void TellIfDrained();

  // Transfer callbacks (worker thread, inside curl_multi_perform).
  static size_t OnBody(char* pData, size_t nSize, size_t nCount, void* pContext);
  static size_t OnHeader(char* pData, size_t nSize, size_t nCount, void* pContext);
  // The most the current answer's body may take: its "Content-Length" once known, within the
  // bound of where it goes (memory or a streamed file).
  uint64_t BodyLimit(const HTTPTask_s* pTask) const;
  size_t ReceiveBody(HTTPTask_s* pTask, const char* pData, size_t nBytes);
  size_t ReceiveHeader(HTTPTask_s* pTask, const char* pData, size_t nBytes);
  [[nodiscard]] bool BeginStreaming(HTTPTask_s* pTask, const char* pData, size_t nBytes);
  // The bytes of the task's partial download that the attempt may ask the rest after (0: none;
  // a partial file not shorter than the wanted size is removed). Sets m_PartialPath.
  uint64_t FindPartialDownload(HTTPTask_s* pTask);
  // Opens the partial download for the 206 of its rest and hashes what it holds. False when it
  // is not the file the range was asked for.
  [[nodiscard]] bool ContinueStreaming(HTTPTask_s* pTask);
  // Removes the task's partial download.
  void ForgetPartialDownload(HTTPTask_s* pTask);
  // Ends the attempt so that the next one asks for the whole file, at once (not a retry).
  [[nodiscard]] bool RestartWhole(HTTPTask_s* pTask, const char* pzReason);
  [[nodiscard]] bool FlushStream(HTTPTask_s* pTask);
  [[nodiscard]] bool WriteTarget(HTTPTask_s* pTask);
  // The file a task writes: the name its requester resolved, else what m_TargetFolders finds.
  [[nodiscard]] bool FindTarget(const HTTPTask_s* pTask, std::string& target);

  // What the end of a successful transfer made of the body (FinishStream, FinishInMemory).
  enum class Body_e : uint8_t { Stored, Damaged, Wrong, Unwritten };
  [[nodiscard]] Body_e FinishStream(HTTPTask_s* pTask);
  [[nodiscard]] Body_e FinishInMemory(HTTPTask_s* pTask);
  [[nodiscard]] bool MatchesCheck(const HTTPTask_s* pTask, uint64_t nSize, const MD5Hash_t& hash);

  // pResourceID: the identifier a resource download carries (nullptr: none).
  [[nodiscard]] bool QueueRequest(void* pUserData, const std::string& targetFile, const std::string& url,
                                  uint32_t nFlags, HTTPNotifier_t pNotifier, int64_t nExpectedSize,
                                  const HTTPFileCheck_s* pCheck, const HTTPResourceID_s* pResourceID);
  HTTPTask_s* FindDuplicate(const std::string& url);
  [[nodiscard]] bool WaitForTask(std::unique_lock<Platform_n::CriticalSection_c>& lock, uint64_t nSerial);
  void DownloadLog(const char* pzFormat, ...) __attribute__((format(printf, 2, 3)));

  Platform_n::CriticalSection_c m_Lock;
  std::condition_variable_any m_TaskFinished;

  // Guarded by m_Lock.
  std::deque<Waiting_s> m_WaitingQueues[2];  // 0 foreground, 1 background
  std::vector<HTTPTask_s*> m_ProcessingLists[2];
  std::vector<HTTPTask_s*> m_SyncStarts;  // synchronous requests the worker starts next
  std::vector<void*> m_HandlePool;        // idle easy handles, last in first out
  std::unordered_multimap<std::string_view, HTTPTask_s*> m_TasksBySuffix;
  std::unordered_map<uint64_t, SyncWait_s> m_SyncWaits;
  std::deque<QueuedRequest_s> m_QueuedRequests;  // by index; all released once none is queued
  std::vector<uint32_t> m_FreeQueuedRequests;
  std::vector<uint32_t> m_QueuedBuckets;  // first request of each suffix bucket
  std::vector<std::string> m_QueuedBases;
  size_t m_nQueuedRequests { 0 };
  BodyPool_t m_BodyPool;
  uint64_t m_nPooledBytes { 0 };
  std::string m_BaseURL { "/" };
  uint32_t m_nMaxConnections { 2 };
  uint32_t m_nMaxRequests { kDefaultMaxRequests };
  HTTPVersionPolicy_e m_eVersionPolicy { HTTPVersionPolicy_e::TLSOnly };
  std::string m_CAFile;         // empty: libcurl's default (m_DefaultCAFile)
  std::string m_DefaultCAFile;  // the CA bundle libcurl was built with; read with the first handle
  bool m_bDefaultCAKnown { false };
  // Servers ("scheme://host:port" as the URL writes them) whose last answer came over HTTP/2.
  std::unordered_set<std::string> m_MultiplexingServers;
  uint32_t m_nMultiplexedRunning[2] { 0, 0 };  // running transfers to those servers, by list
  uint32_t m_nPriorKnowledgeProbes { 0 };      // running transfers with NeedsPriorKnowledgeProbe
  bool m_bConnectionLimitsSet { false };       // libcurl holds connections to m_nMaxConnections
  void* m_pMulti { nullptr };
  std::string m_ProxyHost;
  uint16_t m_nProxyPort { 80 };
  std::string m_NoProxy;
  std::string m_ProxyUser;  // credentials for the proxy; never logged
  std::string m_ProxyPassword;
  uint32_t m_nBackgroundThrottle { 0 };
  int32_t m_nMaxRetries { kDefaultMaxRetries };
  int64_t m_nStallTimeout { kDefaultStallTimeout };
  uint64_t m_nMaxBodySize { kDefaultMaxBodySize };
  HTTPDownloadLog_t m_pDownloadLog { nullptr };
  HTTPDrainedListener_t m_pDrainedListener { nullptr };
  void* m_pDrainedContext { nullptr };
  bool m_bHadPending { false };  // a task was queued since the listener was last told
  DownloadStats_s m_Stats;
  DownloadMeter_c m_Meter;
  uint64_t m_nNextSerial { 1 };
  bool m_bWakePending { false };  // a request has woken the worker, which has not looked yet
  bool m_bInitialised { false };
  bool m_bGlobalInit { false };

  // Worker thread only.
  int64_t m_nNow { 0 };              // seconds, read once per pass
  bool m_bForegroundRuns { false };  // set by ApplyThrottles
  TargetFolderCache_c m_TargetFolders;
  std::vector<std::pair<void*, int>> m_Completions;  // finished handles and their results
  // Each easy handle's error text (CURLOPT_ERRORBUFFER), made with the handle.
  std::unordered_map<void*, std::unique_ptr<char[]>> m_ErrorTexts;
};
