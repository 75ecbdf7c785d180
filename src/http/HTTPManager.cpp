// The manager's requests, queues and worker loop. The transfer callbacks, the completion of a
// transfer and the writing of target files are in HTTPTransfer.cpp.
//
// Task places: a task is in exactly one of a waiting queue (Waiting), the list of synchronous
// starts (SyncStart), a processing list (Running), or in none while the worker finishes it. The
// suffix index holds every task from its creation to its deletion. A waiting queue may also hold
// queued requests whose task is not made yet (QueuedRequest_s); their own suffix buckets find
// them for a joining request.
#include "http/HTTPManager.h"

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <new>
#include <random>

#include "core/Assert.h"
#include "core/Debug.h"
#include "http/CurlMemory.h"
#include "http/HTTPInternal.h"
#include "http/Proxy.h"
#include "platform/Clock.h"

using namespace HTTPInternal_n;

namespace {

// libcurl's global state is shared by every manager of the process.
std::mutex s_GlobalLock;
// Counts the managers that hold libcurl's global state. It is read and changed only under
// s_GlobalLock, so two managers starting at once cannot both initialise it.
int s_nGlobalUsers = 0;

// The first user initialises libcurl and later ones only add to the count. When initialisation
// fails the count stays 0, so the next caller tries again.
bool AcquireCurlGlobal() {
  std::lock_guard<std::mutex> guard(s_GlobalLock);
  if (s_nGlobalUsers == 0 && !InitialiseCurlWithMemoryCache()) return false;
  ++s_nGlobalUsers;
  return true;
}

// Cleans up only when the count goes from 1 to 0. At 0 already it does nothing, so the count
// cannot go negative.
void ReleaseCurlGlobal() {
  std::lock_guard<std::mutex> guard(s_GlobalLock);
  if (s_nGlobalUsers > 0 && --s_nGlobalUsers == 0) CleanupCurlWithMemoryCache();
}

// Idle body storage kept for reuse, within these bounds.
constexpr size_t kMaxPooledBodies = 32;
// 4 MiB. The storage of a larger body is freed when its task is deleted.
constexpr uint64_t kMaxPooledBody = 4ull << 20;
// 32 MiB for the whole pool. The count alone would allow 32 bodies of 4 MiB, so with full-size
// bodies this bound ends the pooling at eight.
constexpr uint64_t kMaxPooledBytes = 32ull << 20;

}  // namespace

// libcurl does not copy a header list, so the list has to live as long as the transfer. The task
// owns it and frees it here, after its handle has been detached or destroyed.
HTTPTask_s::~HTTPTask_s() {
  if (m_pHeaders != nullptr) curl_slist_free_all(m_pHeaders);
}

HTTPManager_c& HTTPManager_c::Instance() {
  static HTTPManager_c s_Instance;
  return s_Instance;
}

HTTPManager_c::HTTPManager_c() : Thread_c("HTTP Manager") {}

HTTPManager_c::~HTTPManager_c() { Shutdown(); }

int64_t HTTPManager_c::Now() const { return NowMs() / 1000; }
int64_t HTTPManager_c::NowMs() const { return static_cast<int64_t>(Platform_n::MonotonicMs()); }

// The worker sleeps in one of two places: WaitForWake when nothing runs, curl_multi_poll when
// something does. Both are woken, because the caller cannot tell which one it is in. Callers hold
// m_Lock, which keeps m_pMulti from being destroyed in between.
void HTTPManager_c::WakeWorker() {
  Wake();
  // curl_multi_wakeup is the one multi call that other threads may make; it cuts the socket wait.
  if (m_pMulti != nullptr) curl_multi_wakeup(static_cast<CURLM*>(m_pMulti));
}

bool HTTPManager_c::Initialise() {
  std::unique_lock<Platform_n::CriticalSection_c> lock(m_Lock);
  if (m_bInitialised) {
    dbPrint(DBLEVEL_Important, kCategory, "Initialise called for a system that has already been initialised.\n");
    return true;
  }
  // The global reference is taken once and kept even if curl_multi_init fails below. A second
  // attempt then does not count this manager twice, and Shutdown gives back exactly one reference.
  if (!m_bGlobalInit) m_bGlobalInit = AcquireCurlGlobal();
  m_pMulti = m_bGlobalInit ? curl_multi_init() : nullptr;
  if (m_pMulti == nullptr) {
    dbPrint(DBLEVEL_Error, kCategory, "Failed to initialise libcurl. Errno=%d.\n", errno);
    return false;
  }
  // Clears what an earlier initialisation may have found, since discovery writes these fields only
  // when it succeeds.
  m_ProxyHost.clear();
  m_nProxyPort = 80;
  m_NoProxy.clear();
  std::string host;
  uint16_t nPort = 80;
  if (DiscoverProxy(0, host, nPort)) {
    m_ProxyHost = host;
    m_nProxyPort = nPort;
    m_NoProxy = NoProxyFromEnvironment();
    if (ProxyCredentialsFromEnvironment(host, nPort, m_ProxyUser, m_ProxyPassword)) {
      dbPrint(DBLEVEL_Important, kCategory, "The proxy is given credentials\n");
    }
  }
  m_bInitialised = true;
  return Start();
}

void HTTPManager_c::Shutdown() {
  {
    std::lock_guard<Platform_n::CriticalSection_c> guard(m_Lock);
    WakeWorker();
  }
  Stop();

  std::lock_guard<Platform_n::CriticalSection_c> guard(m_Lock);
  CURLM* pMulti = static_cast<CURLM*>(m_pMulti);
  std::vector<HTTPTask_s*> tasks;
  for (int i = 0; i < 2; ++i) {
    tasks.insert(tasks.end(), m_ProcessingLists[i].begin(), m_ProcessingLists[i].end());
    for (const Waiting_s& place : m_WaitingQueues[i]) {
      if (place.m_pTask != nullptr) tasks.push_back(place.m_pTask);  // queued requests are dropped with the pool
    }
    m_ProcessingLists[i].clear();
    m_WaitingQueues[i].clear();
  }
  tasks.insert(tasks.end(), m_SyncStarts.begin(), m_SyncStarts.end());
  m_SyncStarts.clear();
  for (HTTPTask_s* pTask : tasks) {
    if (pTask->m_pHandle != nullptr) {
      CURL* pHandle = static_cast<CURL*>(pTask->m_pHandle);
      curl_multi_remove_handle(pMulti, pHandle);
      curl_easy_cleanup(pHandle);
      pTask->m_pHandle = nullptr;
    }
    pTask->m_eWhere = HTTPTask_s::Where_e::Nowhere;
    DiscardAttempt(pTask, false);
    DeleteTask(pTask);  // no notifier: dropped tasks are not reported
  }
  for (void* pHandle : m_HandlePool) curl_easy_cleanup(static_cast<CURL*>(pHandle));
  m_HandlePool.clear();
  m_ErrorTexts.clear();  // after every handle that wrote to them is gone
  if (pMulti != nullptr) curl_multi_cleanup(pMulti);
  m_pMulti = nullptr;
  m_TasksBySuffix.clear();
  // A server may speak another version when the manager starts again.
  m_MultiplexingServers.clear();
  m_nMultiplexedRunning[0] = m_nMultiplexedRunning[1] = 0;
  m_nPriorKnowledgeProbes = 0;
  m_bConnectionLimitsSet = false;
  std::deque<QueuedRequest_s>().swap(m_QueuedRequests);
  std::vector<uint32_t>().swap(m_FreeQueuedRequests);
  std::vector<uint32_t>().swap(m_QueuedBuckets);
  m_QueuedBases.clear();
  m_nQueuedRequests = 0;
  for (auto& entry : m_SyncWaits) entry.second.m_bFinished = true;
  m_TaskFinished.notify_all();
  m_BodyPool.clear();
  m_nPooledBytes = 0;
  m_TargetFolders.Clear();
  std::fill(m_ProxyPassword.begin(), m_ProxyPassword.end(), '\0');
  m_ProxyUser.clear();
  m_ProxyPassword.clear();
  if (m_bGlobalInit) ReleaseCurlGlobal();
  m_bGlobalInit = false;
  m_bInitialised = false;
}

void HTTPManager_c::SetBaseURL(std::string_view url) {
  std::lock_guard<Platform_n::CriticalSection_c> guard(m_Lock);
  m_BaseURL = std::string(url);
  // QueueRequest joins base and path without adding a separator, so the slash must be here. An
  // empty base becomes "/". Tasks already queued keep the URL they were created with.
  if (m_BaseURL.empty() || m_BaseURL.back() != '/') m_BaseURL += '/';
}

std::string HTTPManager_c::GetBaseURL() {
  std::lock_guard<Platform_n::CriticalSection_c> guard(m_Lock);
  return m_BaseURL;
}

void HTTPManager_c::SetMaxConnections(uint32_t nCount) {
  std::lock_guard<Platform_n::CriticalSection_c> guard(m_Lock);
  // Nothing running is stopped by a lower limit; the worker merely starts no more until enough
  // transfers have ended. The wake-up lets a higher limit take effect at once.
  m_nMaxConnections = std::clamp<uint32_t>(nCount, 1, kMaxTransfers);
  WakeWorker();
}

uint32_t HTTPManager_c::GetMaxConnections() {
  std::lock_guard<Platform_n::CriticalSection_c> guard(m_Lock);
  return m_nMaxConnections;
}

void HTTPManager_c::SetMaxRequests(uint32_t nCount) {
  std::lock_guard<Platform_n::CriticalSection_c> guard(m_Lock);
  m_nMaxRequests = std::clamp<uint32_t>(nCount, 1, kMaxRequests);
  WakeWorker();
}

uint32_t HTTPManager_c::GetMaxRequests() {
  std::lock_guard<Platform_n::CriticalSection_c> guard(m_Lock);
  return m_nMaxRequests;
}

void HTTPManager_c::SetHTTPVersionPolicy(HTTPVersionPolicy_e ePolicy) {
  std::lock_guard<Platform_n::CriticalSection_c> guard(m_Lock);
  m_eVersionPolicy = ePolicy;
}

HTTPVersionPolicy_e HTTPManager_c::GetHTTPVersionPolicy() {
  std::lock_guard<Platform_n::CriticalSection_c> guard(m_Lock);
  return m_eVersionPolicy;
}

void HTTPManager_c::SetCAFile(std::string_view path) {
  std::lock_guard<Platform_n::CriticalSection_c> guard(m_Lock);
  m_CAFile = std::string(path);
}

uint32_t HTTPManager_c::GetMultiplexingServerCount() {
  std::lock_guard<Platform_n::CriticalSection_c> guard(m_Lock);
  return static_cast<uint32_t>(m_MultiplexingServers.size());
}

void HTTPManager_c::SetMaxRetries(int32_t nCount) {
  std::lock_guard<Platform_n::CriticalSection_c> guard(m_Lock);
  // Compared at the next failure, so it also applies to tasks queued earlier. With 0 or less, a
  // stalled task is given up at its first stall.
  m_nMaxRetries = nCount;
}

int32_t HTTPManager_c::GetMaxRetries() {
  std::lock_guard<Platform_n::CriticalSection_c> guard(m_Lock);
  return m_nMaxRetries;
}

void HTTPManager_c::SetStallTimeout(int64_t nSeconds) {
  std::lock_guard<Platform_n::CriticalSection_c> guard(m_Lock);
  // Also replaces a value that stalls have increased (see CheckStalledTransfers).
  m_nStallTimeout = std::max<int64_t>(1, nSeconds);
}

int64_t HTTPManager_c::GetStallTimeout() {
  std::lock_guard<Platform_n::CriticalSection_c> guard(m_Lock);
  return m_nStallTimeout;
}

void HTTPManager_c::SetBackgroundThrottle(uint32_t nBytesPerSecond) {
  std::lock_guard<Platform_n::CriticalSection_c> guard(m_Lock);
  // Used at the next ApplyThrottles; background transfers already running keep their rate until
  // then.
  m_nBackgroundThrottle = nBytesPerSecond;
}

void HTTPManager_c::SetMaxBodySize(uint64_t nBytes) {
  std::lock_guard<Platform_n::CriticalSection_c> guard(m_Lock);
  // PrepareAttempt copies the limit into the task, so a running transfer keeps the old one and its
  // next attempt gets the new one.
  m_nMaxBodySize = std::max<uint64_t>(1, nBytes);
}

void HTTPManager_c::SetDownloadLog(HTTPDownloadLog_t pLog) {
  std::lock_guard<Platform_n::CriticalSection_c> guard(m_Lock);
  m_pDownloadLog = pLog;
}

// TellIfDrained calls the listener with this lock held. Once the lock is obtained here, no call to
// the previous listener is in progress and none can follow.
void HTTPManager_c::SetDrainedListener(HTTPDrainedListener_t pListener, void* pContext) {
  std::lock_guard<Platform_n::CriticalSection_c> guard(m_Lock);
  m_pDrainedListener = pListener;
  m_pDrainedContext = pListener != nullptr ? pContext : nullptr;
}

void HTTPManager_c::ClearDrainedListener(void* pContext) {
  std::lock_guard<Platform_n::CriticalSection_c> guard(m_Lock);
  // An owner that goes away must not remove a listener that another owner has set since.
  if (m_pDrainedContext != pContext) return;
  m_pDrainedListener = nullptr;
  m_pDrainedContext = nullptr;
}

void HTTPManager_c::TellIfDrained() {
  std::lock_guard<Platform_n::CriticalSection_c> guard(m_Lock);
  if (!m_bHadPending) return;
  if (!m_WaitingQueues[0].empty() || !m_WaitingQueues[1].empty() || !m_SyncStarts.empty() ||
      !m_ProcessingLists[0].empty() || !m_ProcessingLists[1].empty()) {
    return;
  }
  m_bHadPending = false;
  if (m_pDrainedListener != nullptr) m_pDrainedListener(m_pDrainedContext);
}

void HTTPManager_c::GetProxy(std::string& host, uint16_t& nPort) {
  std::lock_guard<Platform_n::CriticalSection_c> guard(m_Lock);
  host = m_ProxyHost;
  nPort = m_nProxyPort;
}

void HTTPManager_c::DownloadLog(const char* pzFormat, ...) {
  // The caller must hold m_Lock, which guards the function pointer between this test and the call.
  if (m_pDownloadLog == nullptr) return;
  char line[512];
  va_list args;
  va_start(args, pzFormat);
  // A longer line is cut to 511 characters and its terminator.
  vsnprintf(line, sizeof(line), pzFormat, args);
  va_end(args);
  m_pDownloadLog(line);
}

// --- requests --------------------------------------------------------------------------------

std::string_view HTTPManager_c::SuffixKey(std::string_view url) {
  // The last 12 characters, or the whole URL when it is shorter: "data/file.bin" gives
  // "ata/file.bin". The result is a view into the caller's string and lives only as long as that
  // string.
  return url.size() <= kSuffixKeyLength ? url : url.substr(url.size() - kSuffixKeyLength);
}

HTTPTask_s* HTTPManager_c::FindDuplicate(const std::string& url) {
  auto EndsWithUrl = [&url](const HTTPTask_s* pTask) {
    return pTask->m_URL.size() >= url.size() &&
           pTask->m_URL.compare(pTask->m_URL.size() - url.size(), url.size(), url) == 0;
  };
  if (url.size() >= kSuffixKeyLength) {
    // A task whose URL ends with url has url's last characters as its key.
    auto range = m_TasksBySuffix.equal_range(SuffixKey(url));
    for (auto it = range.first; it != range.second; ++it) {
      if (EndsWithUrl(it->second)) return it->second;
    }
  } else {
    for (const auto& entry : m_TasksBySuffix) {
      if (EndsWithUrl(entry.second)) return entry.second;
    }
  }
  if (m_nQueuedRequests == 0) return nullptr;
  // A queued request that matches gets its task now, in its place in the queue.
  auto EndsWith = [&url](const std::string& full) {
    return full.size() >= url.size() && full.compare(full.size() - url.size(), url.size(), url) == 0;
  };
  uint32_t nMatch = kNoQueuedRequest;
  if (url.size() >= kSuffixKeyLength) {
    const size_t nBucket = std::hash<std::string_view> {}(SuffixKey(url)) & (kQueuedBuckets - 1);
    for (uint32_t n = m_QueuedBuckets[nBucket]; n != kNoQueuedRequest && nMatch == kNoQueuedRequest;
         n = m_QueuedRequests[n].m_nNextInBucket) {
      if (EndsWith(QueuedURL(m_QueuedRequests[n]))) nMatch = n;
    }
  } else {
    for (const std::deque<Waiting_s>& queue : m_WaitingQueues) {
      for (const Waiting_s& place : queue) {
        if (place.m_pTask == nullptr && EndsWith(QueuedURL(m_QueuedRequests[place.m_nRequest]))) {
          nMatch = place.m_nRequest;
          break;
        }
      }
      if (nMatch != kNoQueuedRequest) break;
    }
  }
  if (nMatch == kNoQueuedRequest) return nullptr;
  for (std::deque<Waiting_s>& queue : m_WaitingQueues) {
    for (Waiting_s& place : queue) {
      if (place.m_pTask == nullptr && place.m_nRequest == nMatch) return MakeQueuedTask(nMatch, place);
    }
  }
  return nullptr;
}

std::string HTTPManager_c::QueuedURL(const QueuedRequest_s& request) const {
  std::string url = m_QueuedBases[request.m_nBase];
  url.append(request.m_aURL, request.m_nURLLength);
  return url;
}

uint32_t HTTPManager_c::QueuedBucket(const QueuedRequest_s& request) const {
  return static_cast<uint32_t>(std::hash<std::string_view> {}(SuffixKey(QueuedURL(request))) & (kQueuedBuckets - 1));
}

bool HTTPManager_c::QueueCompactRequest(void* pUserData, const std::string& url, uint32_t nFlags,
                                        HTTPNotifier_t pNotifier, int64_t nExpectedSize,
                                        const HTTPResourceID_s& resourceID) {
  if (m_QueuedBases.empty() || m_QueuedBases.back() != m_BaseURL) {
    if (m_QueuedBases.size() > 0xFFFF) return false;
    m_QueuedBases.push_back(m_BaseURL);
  }
  uint32_t nRequest;
  try {
    if (m_QueuedBuckets.empty()) m_QueuedBuckets.assign(kQueuedBuckets, kNoQueuedRequest);
    if (!m_FreeQueuedRequests.empty()) {
      nRequest = m_FreeQueuedRequests.back();
      m_FreeQueuedRequests.pop_back();
      m_QueuedRequests[nRequest] = QueuedRequest_s {};
    } else {
      if (m_QueuedRequests.size() >= kNoQueuedRequest) return false;
      nRequest = static_cast<uint32_t>(m_QueuedRequests.size());
      m_QueuedRequests.emplace_back();
    }
  } catch (const std::bad_alloc&) {
    return false;
  }
  QueuedRequest_s& request = m_QueuedRequests[nRequest];
  request.m_ResourceID = resourceID;
  request.m_pUserData = pUserData;
  request.m_pNotifier = pNotifier;
  request.m_nExpectedSize = nExpectedSize;
  request.m_nFlags = nFlags;
  request.m_nBase = static_cast<uint16_t>(m_QueuedBases.size() - 1);
  request.m_nURLLength = static_cast<uint8_t>(url.size());
  memcpy(request.m_aURL, url.data(), url.size());
  const uint32_t nBucket = QueuedBucket(request);
  request.m_nNextInBucket = m_QueuedBuckets[nBucket];
  m_QueuedBuckets[nBucket] = nRequest;
  m_nQueuedRequests += 1;
  m_WaitingQueues[(nFlags & HTTPTASKFLAG_Background) ? 1 : 0].push_back(Waiting_s { nullptr, nRequest });
  return true;
}

HTTPTask_s* HTTPManager_c::MakeQueuedTask(uint32_t nRequest, Waiting_s& place) {
  const QueuedRequest_s& request = m_QueuedRequests[nRequest];
  auto* pTask = new (std::nothrow) HTTPTask_s;
  if (pTask == nullptr) return nullptr;
  pTask->m_pManager = this;
  pTask->m_ResourceID = request.m_ResourceID;
  pTask->m_URL = QueuedURL(request);
  pTask->m_pNotifier = request.m_pNotifier;
  pTask->m_pUserData = request.m_pUserData;
  pTask->m_nFlags.store(request.m_nFlags);
  pTask->m_nExpectedSize = request.m_nExpectedSize;
  pTask->m_nSerial = m_nNextSerial++;
  m_TasksBySuffix.emplace(SuffixKey(pTask->m_URL), pTask);
  pTask->m_eWhere = HTTPTask_s::Where_e::Waiting;
  place = Waiting_s { pTask, kNoQueuedRequest };
  ReleaseQueuedRequest(nRequest);
  return pTask;
}

void HTTPManager_c::ReleaseQueuedRequest(uint32_t nRequest) {
  QueuedRequest_s& request = m_QueuedRequests[nRequest];
  uint32_t* pLink = &m_QueuedBuckets[QueuedBucket(request)];
  while (*pLink != kNoQueuedRequest && *pLink != nRequest) pLink = &m_QueuedRequests[*pLink].m_nNextInBucket;
  if (*pLink == nRequest) *pLink = request.m_nNextInBucket;
  m_nQueuedRequests -= 1;
  if (m_nQueuedRequests == 0) {
    // The batch has started: its memory goes back at once.
    std::deque<QueuedRequest_s>().swap(m_QueuedRequests);
    std::vector<uint32_t>().swap(m_FreeQueuedRequests);
    std::vector<uint32_t>().swap(m_QueuedBuckets);
    m_QueuedBases.clear();
    return;
  }
  m_FreeQueuedRequests.push_back(nRequest);
}

bool HTTPManager_c::RequestDownload(void* pUserData, const std::string& targetFile, const std::string& url,
                                    uint32_t nFlags, HTTPNotifier_t pNotifier, int64_t nExpectedSize) {
  return QueueRequest(pUserData, targetFile, url, nFlags, pNotifier, nExpectedSize, nullptr, nullptr);
}

bool HTTPManager_c::RequestCheckedFile(void* pUserData, const std::string& targetFile, const std::string& url,
                                       uint32_t nFlags, HTTPNotifier_t pNotifier, const HTTPFileCheck_s& check) {
  // The body never reaches the notifier: it goes to the file as it arrives.
  nFlags &= ~(HTTPTASKFLAG_KeepInMemory | HTTPTASKFLAG_Durable);
  return QueueRequest(pUserData, targetFile, url, nFlags, pNotifier, static_cast<int64_t>(check.m_nSize), &check,
                      nullptr);
}

bool HTTPManager_c::RequestResourceDownload(const HTTPResourceID_s& id, void* pUserData, const std::string& url,
                                            uint32_t nFlags, HTTPNotifier_t pNotifier, int64_t nExpectedSize) {
  return QueueRequest(pUserData, std::string(), url, nFlags, pNotifier, nExpectedSize, nullptr, &id);
}

bool HTTPManager_c::QueueRequest(void* pUserData, const std::string& targetFile, const std::string& url,
                                 uint32_t nFlags, HTTPNotifier_t pNotifier, int64_t nExpectedSize,
                                 const HTTPFileCheck_s* pCheck, const HTTPResourceID_s* pResourceID) {
  auto Refuse = [&url] {
    dbPrint(DBLEVEL_Error, kCategory,
            "File %s was asked to be downloaded with no thread running. The download will not be started.\n",
            url.c_str());
    return false;
  };
  if (!IsRunning() || IsStopRequested()) return Refuse();
  if ((nFlags & HTTPTASKFLAG_Sync) && Platform_n::GetCurrentThreadId() == GetThreadId()) {
    // The worker would wait for itself: a notifier's synchronous request is queued instead.
    dbPrint(DBLEVEL_Warning, kCategory, "Synchronous download of %s requested on the HTTP Manager thread; queued\n",
            url.c_str());
    nFlags &= ~HTTPTASKFLAG_Sync;
  }
  nExpectedSize = std::max<int64_t>(0, nExpectedSize);
  HTTPResourceID_s resourceID {};
  nFlags &= ~HTTPTASKFLAG_ResourceID;
  if (pResourceID != nullptr) {
    resourceID = *pResourceID;
    nFlags |= HTTPTASKFLAG_ResourceID;
  }
  const bool bSync = (nFlags & HTTPTASKFLAG_Sync) != 0;
  const char* pzMode = bSync ? "Sync" : "Async";

  std::unique_lock<Platform_n::CriticalSection_c> lock(m_Lock);
  if (!IsRunning() || IsStopRequested() || !m_bInitialised) return Refuse();

  if (!(nFlags & HTTPTASKFLAG_AllowDuplicate)) {
    if (HTTPTask_s* pTask = FindDuplicate(url)) {
      dbPrint(DBLEVEL_Error, kCategory, "Unable to create a download task for %s. The download will not be started.\n",
              url.c_str());
      DownloadLog("INFO: HTTPManager_c: ResourceID_t(%d:%d) is already requested for %s download.",
                  static_cast<int>(resourceID.m_nType), static_cast<int>(resourceID.m_nInstance), pzMode);
      if (bSync) {
        pTask->m_nFlags.fetch_or(HTTPTASKFLAG_Sync);
        if (pTask->m_eWhere == HTTPTask_s::Where_e::Waiting) {
          RemoveFromWaiting(pTask);
          pTask->m_nRetryAtMs = 0;  // a synchronous request starts the task now
          pTask->m_eWhere = HTTPTask_s::Where_e::SyncStart;
          m_SyncStarts.push_back(pTask);
        } else if (pTask->m_eWhere == HTTPTask_s::Where_e::SyncStart) {
          pTask->m_nRetryAtMs = 0;
        }
        WakeWorker();
        return WaitForTask(lock, pTask->m_nSerial);
      }
      HTTP_ASSERT(pTask->m_pNotifier == pNotifier && pTask->m_pUserData == pUserData);
      return true;
    }
  }

  if (pNotifier == nullptr) nFlags &= ~HTTPTASKFLAG_KeepInMemory;
  const uint32_t nTaskFlags = nFlags & ~(HTTPTASKFLAG_AnyFailure | HTTPTASKFLAG_SizeKnown);
  const bool bCompact = !bSync && targetFile.empty() && pCheck == nullptr && !(nFlags & HTTPTASKFLAG_AbsoluteURL) &&
                        url.size() <= kQueuedURLLength &&
                        QueueCompactRequest(pUserData, url, nTaskFlags, pNotifier, nExpectedSize, resourceID);
  HTTPTask_s* pTask = nullptr;
  if (!bCompact) {
    pTask = new (std::nothrow) HTTPTask_s;
    if (pTask == nullptr) {
      dbPrint(DBLEVEL_Error, kCategory, "Unable to create a download task for %s. The download will not be started.\n",
              url.c_str());
      return false;
    }
  }
  if (targetFile.empty()) {
    dbPrint(DBLEVEL_Detail2, kCategory, "Adding '%s' to download queue. No filename provided\n", url.c_str());
  } else {
    dbPrint(DBLEVEL_Detail2, kCategory, "Adding '%s' to download queue. Target filename: %s\n", url.c_str(),
            targetFile.c_str());
  }
  m_Stats.m_nBytesExpected += nExpectedSize;
  m_Stats.m_nFilesQueued += 1;
  DownloadLog("INFO: HTTPManager_c: requesting ResourceID_t(%d:%d) for %s download.",
              static_cast<int>(resourceID.m_nType), static_cast<int>(resourceID.m_nInstance), pzMode);
  m_bHadPending = true;
  std::deque<Waiting_s>& queue = m_WaitingQueues[(nFlags & HTTPTASKFLAG_Background) ? 1 : 0];
  if (!bCompact) {
    pTask->m_pManager = this;
    pTask->m_ResourceID = resourceID;
    pTask->m_TargetFile = targetFile;
    pTask->m_URL = (nFlags & HTTPTASKFLAG_AbsoluteURL) ? url : m_BaseURL + url;
    pTask->m_pNotifier = pNotifier;
    pTask->m_pUserData = pUserData;
    pTask->m_nFlags.store(nTaskFlags);
    pTask->m_nExpectedSize = nExpectedSize;
    if (pCheck != nullptr) {
      pTask->m_bChecked = true;
      pTask->m_Check = *pCheck;
    }
    pTask->m_nSerial = m_nNextSerial++;
    m_TasksBySuffix.emplace(SuffixKey(pTask->m_URL), pTask);
    if (bSync) {
      pTask->m_eWhere = HTTPTask_s::Where_e::SyncStart;
      m_SyncStarts.push_back(pTask);
      WakeWorker();
      return WaitForTask(lock, pTask->m_nSerial);
    }
    pTask->m_eWhere = HTTPTask_s::Where_e::Waiting;
    queue.push_back(Waiting_s { pTask, kNoQueuedRequest });
  }

  // The worker looks at the queues after every completion; it needs a wake-up only when the new
  // task could start now. (A wake-up is a write to a socket: not one per task of a large batch.)
  if (!m_bWakePending &&
      (queue.size() == 1 || m_ProcessingLists[0].size() + m_ProcessingLists[1].size() < TransferLimit())) {
    m_bWakePending = true;  // until the worker's next look at the queues
    WakeWorker();
  }
  return true;
}

// The caller must hold the lock exactly once. It is re-entrant, and the wait releases a single
// level, so a nested hold would keep the worker out. The result is true however the task ended,
// also when the wait ended because the worker stopped; success is seen in the notifier only.
bool HTTPManager_c::WaitForTask(std::unique_lock<Platform_n::CriticalSection_c>& lock, uint64_t nSerial) {
  // The entry has to exist before the lock is first released, because DeleteTask marks only
  // serials it finds here. The lock has been held since the task was found or created, so the task
  // cannot have ended unnoticed.
  m_SyncWaits[nSerial].m_nWaiters += 1;
  // The condition is signalled whenever a waited-for task is deleted; the timeout keeps the
  // 100 ms look of a polling caller should a wake-up ever be missed.
  while (!m_SyncWaits[nSerial].m_bFinished && IsRunning()) {
    m_TaskFinished.wait_for(lock, std::chrono::milliseconds(100));
  }
  auto it = m_SyncWaits.find(nSerial);
  // Several callers may wait for one task. With two, the first lowers the count to 1 and leaves
  // the entry, so the second still finds m_bFinished set; the second erases it.
  if (it != m_SyncWaits.end() && --it->second.m_nWaiters == 0) m_SyncWaits.erase(it);
  return true;
}

void HTTPManager_c::ShuffleForegroundQueue() {
  std::lock_guard<Platform_n::CriticalSection_c> guard(m_Lock);
  static std::minstd_rand s_Generator(std::random_device {}());
  std::deque<Waiting_s>& queue = m_WaitingQueues[0];
  size_t nCount = queue.size();
  for (size_t i = 0; i < nCount; ++i) {
    size_t j = static_cast<size_t>(s_Generator()) % nCount;
    if (i != j) std::swap(queue[i], queue[j]);
  }
}

// --- statistics ------------------------------------------------------------------------------

int32_t HTTPManager_c::GetSpeed() {
  std::lock_guard<Platform_n::CriticalSection_c> guard(m_Lock);
  return m_Stats.m_nSpeed;
}

int32_t HTTPManager_c::GetTimeRemaining() {
  std::lock_guard<Platform_n::CriticalSection_c> guard(m_Lock);
  return static_cast<int32_t>(m_Stats.m_fTimeRemaining);
}

void HTTPManager_c::ResetStatistics() {
  std::lock_guard<Platform_n::CriticalSection_c> guard(m_Lock);
  // Both are reset together, since each tick of the meter updates these statistics.
  m_Stats = DownloadStats_s();
  m_Meter.Reset();
}

DownloadStats_s HTTPManager_c::GetStatistics() {
  std::lock_guard<Platform_n::CriticalSection_c> guard(m_Lock);
  return m_Stats;
}

std::string HTTPManager_c::GetStatusLine() {
  std::lock_guard<Platform_n::CriticalSection_c> guard(m_Lock);
  return FormatStatusLine(m_Stats);
}

void HTTPManager_c::GetTaskCounts(uint32_t& nWaiting, uint32_t& nRunning) {
  std::lock_guard<Platform_n::CriticalSection_c> guard(m_Lock);
  // A task the worker is just finishing is in none of these places, so it counts neither as
  // waiting nor as running.
  nWaiting = static_cast<uint32_t>(m_WaitingQueues[0].size() + m_WaitingQueues[1].size() + m_SyncStarts.size());
  nRunning = static_cast<uint32_t>(m_ProcessingLists[0].size() + m_ProcessingLists[1].size());
}

bool HTTPManager_c::GetRetryWait(HTTPRetryWait_s& wait) {
  std::lock_guard<Platform_n::CriticalSection_c> guard(m_Lock);
  if (!m_ProcessingLists[0].empty() || !m_ProcessingLists[1].empty()) return false;
  const int64_t nNowMs = NowMs();
  const HTTPTask_s* pSoonest = nullptr;
  auto Consider = [&](const HTTPTask_s* pTask) {
    if (pTask->m_nRetries == 0 || pTask->m_nRetryAtMs <= nNowMs) return;
    if (pSoonest == nullptr || pTask->m_nRetryAtMs < pSoonest->m_nRetryAtMs) pSoonest = pTask;
  };
  for (const std::deque<Waiting_s>& queue : m_WaitingQueues) {
    for (const Waiting_s& place : queue) {
      if (place.m_pTask != nullptr) Consider(place.m_pTask);  // a queued request has had no attempt
    }
  }
  for (const HTTPTask_s* pTask : m_SyncStarts) Consider(pTask);
  if (pSoonest == nullptr) return false;
  wait.m_URL = pSoonest->m_URL;
  wait.m_TargetFile = pSoonest->m_TargetFile;
  wait.m_nAttempt = pSoonest->m_nRetries + 1;
  wait.m_nMaxAttempts = static_cast<uint32_t>(std::max<int32_t>(m_nMaxRetries, 0)) + 1;
  wait.m_nSeconds = (pSoonest->m_nRetryAtMs - nNowMs + 999) / 1000;  // a part of a second counts as one
  return true;
}

uint32_t HTTPManager_c::GetPendingTaskCount() {
  uint32_t nWaiting = 0;
  uint32_t nRunning = 0;
  // Both numbers come from one locked look, so a task moving from waiting to running is not
  // counted twice or missed.
  GetTaskCounts(nWaiting, nRunning);
  return nWaiting + nRunning;
}

void HTTPManager_c::LogStatusLine() {
  std::lock_guard<Platform_n::CriticalSection_c> guard(m_Lock);
  std::string line = FormatStatusLine(m_Stats);
  if (ShouldLogStatusLine(m_Stats, line)) dbPrint(DBLEVEL_Important, kCategory, "%s\n", line.c_str());
}

// The caller must hold m_Lock, as Run does.
void HTTPManager_c::TickStatistics(int64_t nNow) { m_Meter.Tick(m_Stats, nNow); }

// --- worker ----------------------------------------------------------------------------------

void HTTPManager_c::Run() {
  dbPrint(DBLEVEL_Detail0, kCategory, "Thread starting up.\n");
  CURLM* pMulti = static_cast<CURLM*>(m_pMulti);
  int64_t nLastTick = Now();
  int64_t nLastStatus = nLastTick;
  while (!IsStopRequested()) {
    m_nNow = Now();
    if (m_nNow > nLastTick) {
      std::lock_guard<Platform_n::CriticalSection_c> guard(m_Lock);
      TickStatistics(m_nNow);
      CheckStalledTransfers(m_nNow);
      nLastTick = m_nNow;
    }
    if (m_nNow - nLastStatus >= 5) {
      LogStatusLine();
      nLastStatus = m_nNow;
    }
    StartWaitingTasks(NowMs());

    bool bIdle;
    {
      std::lock_guard<Platform_n::CriticalSection_c> guard(m_Lock);
      bIdle = m_ProcessingLists[0].empty() && m_ProcessingLists[1].empty();
    }
    if (bIdle) {
      TellIfDrained();
      m_TargetFolders.Clear();  // a batch has ended; others may write these folders now
      (void)WaitForWake(1000);
      continue;
    }
    int nEvents = 0;
    curl_multi_poll(pMulti, nullptr, 0, 100, &nEvents);
    int nRunning = 0;
    CURLMcode nResult;
    do {
      nResult = curl_multi_perform(pMulti, &nRunning);
    } while (nResult == CURLM_CALL_MULTI_PERFORM && !IsStopRequested());
    ProcessCompletions();
    TellIfDrained();
  }
}

void HTTPManager_c::StartWaitingTasks(int64_t nNowMs) {
  std::lock_guard<Platform_n::CriticalSection_c> guard(m_Lock);
  m_bWakePending = false;
  if (m_bConnectionLimitsSet) ApplyConnectionLimits();  // the connection limit may have changed
  // Synchronous requests start at once, whatever the limits.
  for (size_t i = 0; i < m_SyncStarts.size();) {
    HTTPTask_s* pTask = m_SyncStarts[i];
    if (nNowMs < pTask->m_nRetryAtMs) {
      ++i;
      continue;
    }
    m_SyncStarts.erase(m_SyncStarts.begin() + static_cast<ptrdiff_t>(i));
    pTask->m_eWhere = HTTPTask_s::Where_e::Nowhere;
    StartTask(pTask);
  }

  const bool bLogDetail = _dbShouldOutput(DBLEVEL_Detail1, kCategory);
  // Transfers to servers speaking HTTP/1.1 (one request per connection) are held to the
  // connection limit; those to servers known to multiplex (HTTP/2) to the requests in flight.
  // Each kind counts apart, so neither holds the other back. With no such server the one limit
  // is the connection limit, as it always was.
  auto SerialLimitReached = [this] {
    const size_t nForeground = m_ProcessingLists[0].size() - m_nMultiplexedRunning[0];
    const size_t nBackground = m_ProcessingLists[1].size() - m_nMultiplexedRunning[1];
    return nForeground >= m_nMaxConnections || nForeground + nBackground >= kMaxTransfers;
  };
  auto MultiplexedLimitReached = [this] {
    return m_nMultiplexedRunning[0] + m_nMultiplexedRunning[1] >= m_nMaxRequests;
  };
  auto LimitReached = [&] {
    return SerialLimitReached() && (m_MultiplexingServers.empty() || MultiplexedLimitReached());
  };
  constexpr size_t kMaxSkippedForFullKind = 64;
  size_t nSkippedForFullKind = 0;
  for (int nQueue = 0; nQueue < 2; ++nQueue) {
    std::deque<Waiting_s>& queue = m_WaitingQueues[nQueue];
    size_t nExamined = 0;
    bool bStop = false;
    for (; nExamined < queue.size(); ++nExamined) {
      if (LimitReached()) {
        bStop = true;
        break;
      }
      HTTPTask_s* pTask = queue[nExamined].m_pTask;
      if (pTask == nullptr && (pTask = MakeQueuedTask(queue[nExamined].m_nRequest, queue[nExamined])) == nullptr) {
        bStop = true;  // no memory for the task now: the request waits for the next look
        break;
      }
      if (nNowMs < pTask->m_nRetryAtMs) {
        if (bLogDetail) dbPrint(DBLEVEL_Detail1, kCategory, "skipping %s\n", pTask->m_URL.c_str());
        continue;
      }
      if (!m_MultiplexingServers.empty() &&
          (IsMultiplexing(pTask->m_URL) ? MultiplexedLimitReached() : SerialLimitReached())) {
        // Its kind is full; a task of the other kind further on may still start. The look goes
        // only so far: the queue may hold a million requests of the full kind, and each one
        // looked at becomes a whole task.
        if (++nSkippedForFullKind >= kMaxSkippedForFullKind) {
          bStop = true;
          break;
        }
        continue;
      }
      if (m_nPriorKnowledgeProbes > 0 && NeedsPriorKnowledgeProbe(pTask->m_URL)) continue;  // one opens the way
      if (bLogDetail) dbPrint(DBLEVEL_Detail1, kCategory, "downloading %s\n", pTask->m_URL.c_str());
      queue[nExamined] = Waiting_s {};  // taken out below, in one pass
      pTask->m_eWhere = HTTPTask_s::Where_e::Nowhere;
      StartTask(pTask);
    }
    auto examinedEnd = queue.begin() + static_cast<ptrdiff_t>(nExamined);
    queue.erase(std::remove_if(queue.begin(), examinedEnd, [](const Waiting_s& place) { return place.IsEmpty(); }),
                examinedEnd);
    if (bStop) break;
  }
}

void HTTPManager_c::RemoveFromWaiting(HTTPTask_s* pTask) {
  std::deque<Waiting_s>& queue = m_WaitingQueues[QueueIndex(pTask)];
  auto it =
      std::find_if(queue.begin(), queue.end(), [pTask](const Waiting_s& place) { return place.m_pTask == pTask; });
  if (it != queue.end()) queue.erase(it);
  pTask->m_eWhere = HTTPTask_s::Where_e::Nowhere;
}

void HTTPManager_c::RemoveFromProcessing(HTTPTask_s* pTask) {
  std::vector<HTTPTask_s*>& list = m_ProcessingLists[QueueIndex(pTask)];
  auto it = std::find(list.begin(), list.end(), pTask);
  if (it != list.end()) {
    list.erase(it);
    if (pTask->m_bMultiplexed) m_nMultiplexedRunning[QueueIndex(pTask)] -= 1;
    if (pTask->m_bPriorKnowledgeProbe) m_nPriorKnowledgeProbes -= 1;
  }
  pTask->m_bMultiplexed = false;
  pTask->m_bPriorKnowledgeProbe = false;
  pTask->m_eWhere = HTTPTask_s::Where_e::Nowhere;
}

uint32_t HTTPManager_c::TransferLimit() const {
  return m_MultiplexingServers.empty() ? m_nMaxConnections : std::max(m_nMaxConnections, m_nMaxRequests);
}

namespace {

// "scheme://host:port" of an absolute URL, as it is written (the whole URL when it has no path).
std::string_view ServerOf(std::string_view url) {
  size_t nScheme = url.find("://");
  if (nScheme == std::string_view::npos) return url;
  size_t nPath = url.find_first_of("/?#", nScheme + 3);
  return nPath == std::string_view::npos ? url : url.substr(0, nPath);
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

long HTTPManager_c::HTTPVersionFor(std::string_view url) const {
  if (m_eVersionPolicy == HTTPVersionPolicy_e::HTTP1Only) return CURL_HTTP_VERSION_1_1;
  if (StartsWithNoCase(url, "https://")) return CURL_HTTP_VERSION_2TLS;
  if (m_eVersionPolicy != HTTPVersionPolicy_e::PriorKnowledge) return CURL_HTTP_VERSION_1_1;
  // libcurl 7.88 sends nothing for a prior-knowledge transfer that reuses a connection: only the
  // transfer that opens the connection asks so (NeedsPriorKnowledgeProbe, one at a time); the
  // others ask for HTTP/2 and so join that connection (RequeueForNewConnection when it is gone).
  return IsMultiplexing(url) ? CURL_HTTP_VERSION_2_0 : CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE;
}

bool HTTPManager_c::NeedsPriorKnowledgeProbe(std::string_view url) const {
  return m_eVersionPolicy == HTTPVersionPolicy_e::PriorKnowledge && !StartsWithNoCase(url, "https://") &&
         !IsMultiplexing(url);
}

bool HTTPManager_c::RequeueForNewConnection(HTTPTask_s* pTask, long nResponseCode, int nResult) {
  if (!pTask->m_bJoinsConnection || nResponseCode != 0 || nResult == CURLE_OK) return false;
  std::string server(ServerOf(pTask->m_URL));
  if (m_MultiplexingServers.erase(server) != 0) {
    dbPrint(DBLEVEL_Important, kCategory, "%s: its HTTP/2 connection has gone; opening another with prior knowledge\n",
            server.c_str());
    ApplyConnectionLimits();
  }
  DiscardAttempt(pTask, false);
  RemoveFromProcessing(pTask);
  DetachHandle(pTask);
  RequeueTask(pTask, 0);
  return true;
}

bool HTTPManager_c::IsMultiplexing(std::string_view url) const {
  if (m_MultiplexingServers.empty()) return false;
  return m_MultiplexingServers.count(std::string(ServerOf(url))) != 0;
}

void HTTPManager_c::NoteServerVersion(HTTPTask_s* pTask) {
  // Only an answer says what the server speaks: the version stays "none" without one.
  if (pTask->m_pHandle == nullptr) return;
  long nVersion = CURL_HTTP_VERSION_NONE;
  if (curl_easy_getinfo(static_cast<CURL*>(pTask->m_pHandle), CURLINFO_HTTP_VERSION, &nVersion) != CURLE_OK ||
      nVersion == CURL_HTTP_VERSION_NONE) {
    return;
  }
  std::string server(ServerOf(pTask->m_URL));
  const bool bMultiplexes = nVersion == CURL_HTTP_VERSION_2_0 || nVersion == CURL_HTTP_VERSION_3;
  if (bMultiplexes == (m_MultiplexingServers.count(server) != 0)) return;
  if (bMultiplexes) {
    m_MultiplexingServers.insert(server);
    dbPrint(DBLEVEL_Important, kCategory,
            "%s answers over HTTP/2: up to %u requests in flight over at most %u connections\n", server.c_str(),
            m_nMaxRequests, m_nMaxConnections);
  } else {
    m_MultiplexingServers.erase(server);
    dbPrint(DBLEVEL_Important, kCategory, "%s answers over HTTP/1.1: up to %u connections, one request each\n",
            server.c_str(), m_nMaxConnections);
  }
  ApplyConnectionLimits();
}

void HTTPManager_c::ApplyConnectionLimits() {
  // Over HTTP/1.1 the transfer limit alone keeps the connections (one transfer each), as it always
  // did. Once requests are multiplexed, libcurl holds the connections to the limit and waits for
  // a multiplexing connection (CURLOPT_PIPEWAIT) rather than opening one per request.
  CURLM* pMulti = static_cast<CURLM*>(m_pMulti);
  const bool bLimit = !m_MultiplexingServers.empty();
  if (pMulti == nullptr || (!bLimit && !m_bConnectionLimitsSet)) return;
  curl_multi_setopt(pMulti, CURLMOPT_MAX_HOST_CONNECTIONS, bLimit ? static_cast<long>(m_nMaxConnections) : 0L);
  curl_multi_setopt(pMulti, CURLMOPT_MAX_TOTAL_CONNECTIONS, bLimit ? static_cast<long>(kMaxTransfers) : 0L);
  m_bConnectionLimitsSet = bLimit;
}

void HTTPManager_c::RequeueTask(HTTPTask_s* pTask, int64_t nDelaySeconds) {
  pTask->m_nRetryAtMs = NowMs() + nDelaySeconds * 1000;
  if (pTask->HasFlags(HTTPTASKFLAG_Sync)) {
    pTask->m_eWhere = HTTPTask_s::Where_e::SyncStart;
    m_SyncStarts.push_back(pTask);
  } else {
    pTask->m_eWhere = HTTPTask_s::Where_e::Waiting;
    m_WaitingQueues[QueueIndex(pTask)].push_back(Waiting_s { pTask, kNoQueuedRequest });
  }
}

void HTTPManager_c::CheckStalledTransfers(int64_t nNow) {
  HTTPTask_s* pStalled = nullptr;
  for (int nList = 0; nList < 2 && pStalled == nullptr; ++nList) {
    for (HTTPTask_s* pTask : m_ProcessingLists[nList]) {
      // A background transfer held back for the foreground ones is waiting, not stalled.
      if (!pTask->m_bPaused && nNow - pTask->m_LastActivity > m_nStallTimeout) {
        pStalled = pTask;
        break;
      }
    }
  }
  if (pStalled == nullptr) return;  // at most one restart per tick
  RemoveFromProcessing(pStalled);
  DetachHandle(pStalled);
  DiscardAttempt(pStalled, true);
  m_nStallTimeout = std::max(m_nStallTimeout, std::min(m_nStallTimeout * 2, kMaxStallTimeout));
  // A stall counts as a failed attempt: a server that accepts and then stays silent must end the
  // task after the allowed attempts, not hold it for ever.
  pStalled->m_nRetries += 1;
  if (static_cast<int64_t>(pStalled->m_nRetries) > m_nMaxRetries) {
    dbPrint(DBLEVEL_Error, kCategory, "Request '%s' -> '%s' timed out. Giving up after %u attempts\n",
            pStalled->m_URL.c_str(), pStalled->m_TargetFile.c_str(), pStalled->m_nRetries);
    m_Stats.m_nFilesFailed += 1;
    pStalled->m_nFlags.fetch_or(HTTPTASKFLAG_Failed);
    ApplyThrottles();
    NotifyTask(pStalled);
    DeleteTask(pStalled);
    return;
  }
  RequeueTask(pStalled, static_cast<int64_t>(pStalled->m_nRetries) * pStalled->m_nRetries);
  ApplyThrottles();
  dbPrint(DBLEVEL_Error, kCategory, "Request '%s' -> '%s' timed out. Restarting\n", pStalled->m_URL.c_str(),
          pStalled->m_TargetFile.c_str());
}

void* HTTPManager_c::CreateHandle() {
  CURL* pHandle = curl_easy_init();
  if (pHandle == nullptr) return nullptr;
  curl_easy_setopt(pHandle, CURLOPT_MAXREDIRS, 3L);
  curl_easy_setopt(pHandle, CURLOPT_FOLLOWLOCATION, 1L);
  // Several threads use libcurl: no signals for its time-outs.
  curl_easy_setopt(pHandle, CURLOPT_NOSIGNAL, 1L);
  // A host that never answers the connection is a failed connect, not a transfer to wait for.
  curl_easy_setopt(pHandle, CURLOPT_CONNECTTIMEOUT, kConnectTimeout);
  // Addresses come from downloaded configuration: nothing but HTTP, also after redirects.
  curl_easy_setopt(pHandle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(pHandle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // A new request waits for a connection that may multiplex it instead of opening another one.
  curl_easy_setopt(pHandle, CURLOPT_PIPEWAIT, 1L);
  // Certificates are always verified, the peer and its host name; nothing turns that off.
  curl_easy_setopt(pHandle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(pHandle, CURLOPT_SSL_VERIFYHOST, 2L);
  auto pErrorText = std::make_unique<char[]>(CURL_ERROR_SIZE);
  pErrorText[0] = '\0';
  curl_easy_setopt(pHandle, CURLOPT_ERRORBUFFER, pErrorText.get());
  m_ErrorTexts[pHandle] = std::move(pErrorText);
  if (!m_bDefaultCAKnown) {
    char* pzDefault = nullptr;
    if (curl_easy_getinfo(pHandle, CURLINFO_CAINFO, &pzDefault) == CURLE_OK && pzDefault != nullptr) {
      m_DefaultCAFile = pzDefault;
    }
    m_bDefaultCAKnown = true;
  }
  if (!m_ProxyHost.empty()) {
    curl_easy_setopt(pHandle, CURLOPT_PROXY, m_ProxyHost.c_str());
    curl_easy_setopt(pHandle, CURLOPT_PROXYPORT, static_cast<long>(m_nProxyPort));
    if (!m_NoProxy.empty()) curl_easy_setopt(pHandle, CURLOPT_NOPROXY, m_NoProxy.c_str());
    if (!m_ProxyUser.empty()) {
      curl_easy_setopt(pHandle, CURLOPT_PROXYUSERNAME, m_ProxyUser.c_str());
      curl_easy_setopt(pHandle, CURLOPT_PROXYPASSWORD, m_ProxyPassword.c_str());
    }
  } else {
    // The manager's discovery is the only source: libcurl must not read the environment itself.
    curl_easy_setopt(pHandle, CURLOPT_PROXY, "");
  }
  return pHandle;
}

const char* HTTPManager_c::ErrorText(void* pHandle) const {
  auto it = m_ErrorTexts.find(pHandle);
  return it != m_ErrorTexts.end() ? it->second.get() : "";
}

void HTTPManager_c::StartTask(HTTPTask_s* pTask) {
  pTask->m_LastActivity = m_nNow;
  m_Stats.m_nTransfersStarted += 1;
  if (pTask->m_eWhere == HTTPTask_s::Where_e::Waiting) RemoveFromWaiting(pTask);
  if (pTask->m_pHandle != nullptr) return;  // running already

  CURL* pHandle = nullptr;
  if (!m_HandlePool.empty()) {
    pHandle = static_cast<CURL*>(m_HandlePool.back());
    m_HandlePool.pop_back();
  } else {
    pHandle = static_cast<CURL*>(CreateHandle());
  }
  if (pHandle == nullptr) {
    dbPrint(DBLEVEL_Error, kCategory, "%s: no transfer handle available; retrying later\n", pTask->m_URL.c_str());
    RequeueTask(pTask, 1);
    return;
  }
  if (pTask->HasFlags(HTTPTASKFLAG_NoCache) && pTask->m_pHeaders == nullptr) {
    pTask->m_pHeaders = curl_slist_append(nullptr, "Cache-Control: no-cache");
    if (pTask->m_pHeaders != nullptr) {
      curl_slist* pBoth = curl_slist_append(pTask->m_pHeaders, "Pragma: no-cache");
      if (pBoth != nullptr) pTask->m_pHeaders = pBoth;
    }
  }
  curl_easy_setopt(pHandle, CURLOPT_URL, pTask->m_URL.c_str());
  curl_easy_setopt(pHandle, CURLOPT_WRITEFUNCTION, &HTTPManager_c::OnBody);
  curl_easy_setopt(pHandle, CURLOPT_WRITEDATA, pTask);
  curl_easy_setopt(pHandle, CURLOPT_HEADERFUNCTION, &HTTPManager_c::OnHeader);
  curl_easy_setopt(pHandle, CURLOPT_HEADERDATA, pTask);
  curl_easy_setopt(pHandle, CURLOPT_HTTPHEADER, pTask->HasFlags(HTTPTASKFLAG_NoCache) ? pTask->m_pHeaders : nullptr);
  curl_easy_setopt(pHandle, CURLOPT_MAX_RECV_SPEED_LARGE, static_cast<curl_off_t>(0));
  const long nVersion = HTTPVersionFor(pTask->m_URL);
  curl_easy_setopt(pHandle, CURLOPT_HTTP_VERSION, nVersion);
  pTask->m_bJoinsConnection = nVersion == CURL_HTTP_VERSION_2_0;
  // The prior-knowledge transfer always opens its own connection (see HTTPVersionFor).
  const bool bProbe = NeedsPriorKnowledgeProbe(pTask->m_URL);
  curl_easy_setopt(pHandle, CURLOPT_FRESH_CONNECT, bProbe ? 1L : 0L);
  // The CA file adds to the system's trust: libcurl's CA folder (CURLOPT_CAPATH) stays as it is.
  const std::string& caFile = m_CAFile.empty() ? m_DefaultCAFile : m_CAFile;
  curl_easy_setopt(pHandle, CURLOPT_CAINFO, caFile.empty() ? nullptr : caFile.c_str());
  if (auto it = m_ErrorTexts.find(pHandle); it != m_ErrorTexts.end()) it->second[0] = '\0';

  PrepareAttempt(pTask);
  // A pooled handle keeps the last task's range: every start sets its own (none for most).
  pTask->m_nResumeFrom = FindPartialDownload(pTask);
  const std::string range = pTask->m_nResumeFrom > 0 ? std::to_string(pTask->m_nResumeFrom) + "-" : std::string();
  curl_easy_setopt(pHandle, CURLOPT_RANGE, range.empty() ? nullptr : range.c_str());
  pTask->m_pHandle = pHandle;
  if (curl_multi_add_handle(static_cast<CURLM*>(m_pMulti), pHandle) != CURLM_OK) {
    dbPrint(DBLEVEL_Error, kCategory, "%s: the transfer could not be started; retrying later\n", pTask->m_URL.c_str());
    pTask->m_pHandle = nullptr;
    m_HandlePool.push_back(pHandle);
    RequeueTask(pTask, 1);
    return;
  }
  if (pTask->m_nRetries > 0) {
    dbPrint(DBLEVEL_Important, kCategory, "%s - retry # %u\n", pTask->m_URL.c_str(), pTask->m_nRetries);
  }
  m_ProcessingLists[QueueIndex(pTask)].push_back(pTask);
  pTask->m_bMultiplexed = IsMultiplexing(pTask->m_URL);
  if (pTask->m_bMultiplexed) m_nMultiplexedRunning[QueueIndex(pTask)] += 1;
  pTask->m_bPriorKnowledgeProbe = bProbe;
  if (pTask->m_bPriorKnowledgeProbe) m_nPriorKnowledgeProbes += 1;
  pTask->m_eWhere = HTTPTask_s::Where_e::Running;
  ApplyThrottles();
}

void HTTPManager_c::PrepareAttempt(HTTPTask_s* pTask) {
  // Body storage left by a finished task is reused: touching fresh pages costs more than the
  // transfer of a small file.
  if (pTask->GetCapacity() == 0 && !m_BodyPool.empty()) {
    m_nPooledBytes -= m_BodyPool.back().GetCapacity();
    static_cast<IOBuffer&>(*pTask) = std::move(m_BodyPool.back());
    m_BodyPool.pop_back();
  }
  pTask->Clear();
  pTask->m_nAttemptBytes = 0;
  pTask->m_nAnnouncedLength = -1;
  pTask->m_bTooLarge = false;
  pTask->m_bMetaPageRetry = false;
  pTask->m_bStreamFailed = false;
  pTask->m_bPaused = false;
  pTask->m_nResumeFrom = 0;
  pTask->m_nStreamPrefix = 0;
  pTask->m_bRangeAnswered = false;
  pTask->m_bRestartWhole = false;
  pTask->m_nMemoryLimit = m_nMaxBodySize;
  // Streamed: bodies that only a file receives (no notifier reads them, or the manager checks
  // them); packed ones are unpacked on the way. Durable files are written whole.
  pTask->m_bMayStream = !pTask->m_TargetFile.empty() && (pTask->m_pNotifier == nullptr || pTask->m_bChecked) &&
                        !pTask->HasFlags(HTTPTASKFLAG_KeepInMemory | HTTPTASKFLAG_Durable);
}

void HTTPManager_c::ApplyThrottles() {
  // Foreground transfers always run unpaused and unlimited (set when they start); only the
  // background ones change.
  m_bForegroundRuns = !m_ProcessingLists[0].empty();
  std::vector<HTTPTask_s*>& background = m_ProcessingLists[1];
  // Also keeps the division below from dividing by zero.
  if (background.empty()) return;
  // Each transfer gets an equal, rounded-down share: 1000000 bytes per second over three gives
  // 333333. A throttle of 0 stays 0, which libcurl takes as unlimited.
  const curl_off_t nLimit = static_cast<curl_off_t>(m_nBackgroundThrottle / background.size());
  for (HTTPTask_s* pTask : background) {
    CURL* pHandle = static_cast<CURL*>(pTask->m_pHandle);
    curl_easy_setopt(pHandle, CURLOPT_MAX_RECV_SPEED_LARGE, nLimit);
    // A pause set before the request has gone out is forgotten by libcurl when the request
    // starts; the body callback then pauses the transfer itself (see ReceiveBody).
    if (m_bForegroundRuns != pTask->m_bPaused) {
      curl_easy_pause(pHandle, m_bForegroundRuns ? CURLPAUSE_ALL : CURLPAUSE_CONT);
      pTask->m_bPaused = m_bForegroundRuns;
      if (!pTask->m_bPaused) pTask->m_LastActivity = m_nNow;  // the stall clock starts again
    }
  }
}

// Makes the handle fit for another task and puts it in the pool. A task without a handle is left
// alone.
void HTTPManager_c::DetachHandle(HTTPTask_s* pTask) {
  CURL* pHandle = static_cast<CURL*>(pTask->m_pHandle);
  if (pHandle == nullptr) return;
  // The list belongs to the task and may be freed soon, so the pooled handle must not keep
  // pointing to it.
  curl_easy_setopt(pHandle, CURLOPT_HTTPHEADER, nullptr);
  curl_multi_remove_handle(static_cast<CURLM*>(m_pMulti), pHandle);
  // Data a paused transfer still holds may be delivered when it continues: it goes nowhere.
  curl_easy_setopt(pHandle, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(pHandle, CURLOPT_HEADERDATA, nullptr);
  // A pooled handle must not carry the pause into the next task's transfer.
  if (pTask->m_bPaused) curl_easy_pause(pHandle, CURLPAUSE_CONT);
  pTask->m_bPaused = false;
  m_HandlePool.push_back(pHandle);
  pTask->m_pHandle = nullptr;
}

// The caller must hold m_Lock and have removed the task from every queue and list, since the
// pointer is invalid afterwards.
void HTTPManager_c::DeleteTask(HTTPTask_s* pTask) {
  auto range = m_TasksBySuffix.equal_range(SuffixKey(pTask->m_URL));
  for (auto it = range.first; it != range.second; ++it) {
    // Different tasks may share the same 12 characters, so the pointer decides which entry is
    // erased. This happens while m_URL, which holds the key's characters, still exists.
    if (it->second == pTask) {
      m_TasksBySuffix.erase(it);
      break;
    }
  }
  auto wait = m_SyncWaits.find(pTask->m_nSerial);
  if (wait != m_SyncWaits.end()) {
    // Set only here and in Shutdown. Tasks are deleted after their notifier has returned, so a
    // synchronous caller does not come back before its notifier has run.
    wait->second.m_bFinished = true;
    m_TaskFinished.notify_all();
  }
  RecycleBody(pTask);
  delete pTask;
}

void HTTPManager_c::RecycleBody(HTTPTask_s* pTask) {
  uint64_t nCapacity = pTask->GetCapacity();
  // Storage marked foreign or fixed is never pooled. The rest must fit all three bounds: with 31
  // MiB pooled, a body of 2 MiB would make 33 and is freed instead.
  if (nCapacity > 0 && !(pTask->GetState() & (IOSTATE_ForeignStorage | IOSTATE_FixedStorage)) &&
      nCapacity <= kMaxPooledBody && m_BodyPool.size() < kMaxPooledBodies &&
      m_nPooledBytes + nCapacity <= kMaxPooledBytes) {
    m_BodyPool.push_back(std::move(static_cast<IOBuffer&>(*pTask)));
    // Empties the content only; the capacity, which is what the pool is for, stays and is counted
    // below.
    m_BodyPool.back().Clear();
    m_nPooledBytes += nCapacity;
  } else {
    pTask->Clear(true);
  }
}
