/*
 * Drives an update from the patch information to the last resource on one thread. Each pass of Run
 * first handles the answers in the inbox, then does the step of the current state and sleeps until
 * it is woken or a time has passed. Download notifiers only move their answer into the locked
 * inbox and wake the thread, so the handlers need no lock against each other. The way leads over
 * loose files, the resource hash index and the choice of bundles to the resource downloads; a
 * self-update branches off early and ends with a quit message. Validation and restart are
 * requested through flags and served between steps.
 */
#include "patch/PatchThread.h"

#include <algorithm>
#include <cinttypes>
#include <cstdlib>

#include "config/ConfigTree.h"
#include "config/InstallFolder.h"
#include "config/Preferences.h"
#include "core/Debug.h"
#include "core/FileSystem.h"
#include "core/Hash.h"
#include "http/HTTPManager.h"
#include "patch/BundleGroups.h"
#include "patch/FormatByteSize.h"
#include "patch/PatchEngine.h"
#include "patch/PatchInfo.h"
#include "patch/PatchStatus.h"
#include "patch/PatcherText.h"
#include "patch/ProcessValues.h"
#include "platform/File.h"
#include "platform/MessageQueue.h"
#include "platform/Process.h"
#include "rdb/store/IndexRebuild.h"
#include "rdb/store/LocalRDBSource.h"
#include "rdb/store/ResourceManager.h"
#include "rdb/update/Prepatch.h"
#include "rdb/update/UpdatePlanner.h"
#include "text/TextDatabase.h"

namespace {

constexpr const char* kCategory = "Patcher";
constexpr uint32_t kValidationTextNumber = 2050;
constexpr size_t kByteSizeCharacters = 32;
constexpr size_t kDownloadSizeCharacters = 256;

// True for a node below the installation's "text" folder (the text database's files).
bool IsInTextFolder(const FileNode_s* pNode) {
  // Climbs until the parent of pNode is the root, the one node without a parent. For "text/en/a"
  // it goes from "a" over "en" to "text" and stops there.
  while (pNode != nullptr && pNode->m_pParent != nullptr && pNode->m_pParent->m_pParent != nullptr)
    pNode = pNode->m_pParent;
  // The root itself has no parent and gives false. IsDirectory rules out a plain file called
  // "text" directly below the root.
  return pNode != nullptr && pNode->m_pParent != nullptr && pNode->IsDirectory() && pNode->m_Key == "TEXT";
}
// Counts a terminator, so ReportImportProgress cuts its text to 127 characters.
constexpr size_t kImportTextBytes = 128;

// An empty job gives 0 instead of a division by zero. The quotient is formed as double because
// byte counts can exceed what a float holds exactly.
float Fraction(uint64_t nDone, uint64_t nTotal) {
  return nTotal == 0 ? 0.0f : static_cast<float>(static_cast<double>(nDone) / static_cast<double>(nTotal));
}

const char* StateName(uint32_t nState) {
  switch (nState) {
    case PATCHSTATE_Idle: return "Idle";
    case PATCHSTATE_FetchPatchInfo: return "FetchPatchInfo";
    case PATCHSTATE_PatchInfoReady: return "PatchInfoReady";
    case PATCHSTATE_PatchingLocalFiles: return "PatchingLocalFiles";
    case PATCHSTATE_FetchingHashIndex: return "FetchingHashIndex";
    case PATCHSTATE_IndexUpdated: return "IndexUpdated";
    case PATCHSTATE_SelectBundles: return "SelectBundles";
    case PATCHSTATE_DownloadingResources: return "DownloadingResources";
    case PATCHSTATE_UpdatingPatcher: return "UpdatingPatcher";
    case PATCHSTATE_Done: return "Done";
    case PATCHSTATE_PatchInfoFailed: return "PatchInfoFailed";
    case PATCHSTATE_OutOfDiskSpace: return "OutOfDiskSpace";
    default: return "?";
  }
}

// A downloaded "LocalConfig.xml" replaces the installation's copy (synced: it must survive a
// power cut) only when it is a configuration this program can run with. A captive portal's page
// or a cut answer would otherwise end every later start with text 150. False: the old file stays.
bool StoreDownloadedConfig(PatchArrival_s& arrival) {
  if (arrival.IsFailed()) return false;
  // An empty text means that the configuration is usable; anything else is the reason for turning
  // it down and goes to the log.
  String problem = CheckConfigText(arrival.m_Body.View());
  if (!problem.empty()) {
    dbPrint(DBLEVEL_Error, kCategory, "The downloaded %s is not kept: %s (from %s)\n", PATCHFILE_LocalConfig,
            problem.c_str(), arrival.m_URL.c_str());
    return false;
  }
  (void)arrival.m_Body.Seek(0, IOSEEK_Start);
  // A failed write gives false as well, so callers treat it like a failed download.
  return WriteBufferToFile(arrival.m_Body, MakeInstallPath(PATCHFILE_LocalConfig), true);
}

// The fatal text of a failed download of the run: a refused certificate says so (no other text
// would tell the player or the maker what to look at), anything else nText.
uint32_t FailureText(const PatchArrival_s& arrival, uint32_t nText) {
  return (arrival.m_nFlags & HTTPTASKFLAG_CertificateRefused) != 0 ? PATCHERTEXT_InsecureConnection : nText;
}

// The URL is logged here, so callers only choose the fatal text that fits their step.
bool Request(HTTPManager_c& http, void* pUserData, const String& target, const String& url, uint32_t nFlags,
             HTTPNotifier_t pNotifier) {
  if (http.RequestDownload(pUserData, target, url, nFlags, pNotifier, 0)) return true;
  dbPrint(DBLEVEL_Error, kCategory, "Could not request %s\n", url.c_str());
  return false;
}

}  // namespace

bool PatchArrival_s::IsFailed() const { return (m_nFlags & HTTPTASKFLAG_AnyFailure) != 0; }
// Not-found is asked separately from failure because some steps have another way on: a missing
// index diff, for example, leads to the full index.
bool PatchArrival_s::IsNotFound() const { return m_nResponseCode == 404 || (m_nFlags & HTTPTASKFLAG_NotFound) != 0; }

std::atomic<PatchThread_c*> PatchThread_c::s_pInstance { nullptr };

PatchThread_c::PatchThread_c(PatchEngine_c& engine, PatchStatusPort_c& status)
    : Thread_c("Patcher Utility Thread"), m_Engine(engine), m_Status(status) {
  s_pInstance.store(this);
  // The lambda captures nothing, so it converts to a plain function pointer, and the object
  // travels as the context. The wake matters to the states that wait for an empty queue: without
  // it they would go on only at the next timed pass.
  m_Engine.Http().SetDrainedListener([](void* pContext) { static_cast<PatchThread_c*>(pContext)->Wake(); }, this);
}

PatchThread_c::~PatchThread_c() {
  // The listener goes first, so that the download manager cannot call into an object that is being
  // destroyed. Stop follows while the members still exist, because Run uses them.
  m_Engine.Http().ClearDrainedListener(this);
  Stop();
  PatchThread_c* pSelf = this;
  // Another instance may have replaced this one in the pointer; the exchange leaves that one in
  // place.
  s_pInstance.compare_exchange_strong(pSelf, nullptr);
}

ASPatcherStatus_c* PatchThread_c::Status() const { return m_Status.Get(); }

void PatchThread_c::SetStatusText(uint32_t nText) {
  // The port can be empty, and a front end can attach or detach at run time. Fetching the pointer
  // once makes sure that the test and the call use the same value; without a status object the
  // report is dropped.
  if (ASPatcherStatus_c* pStatus = Status()) pStatus->SetStatusText(nText);
}
void PatchThread_c::SetProgress(float fProgress, const String& text) {
  if (ASPatcherStatus_c* pStatus = Status()) pStatus->SetProgress(fProgress, text);
}
void PatchThread_c::SetFatalError(uint32_t nText) {
  if (ASPatcherStatus_c* pStatus = Status()) {
    pStatus->SetFatalError(nText);
  } else {
    // Without a status object the log is the only place where the error shows, so it is not
    // dropped like the other reports.
    dbPrint(DBLEVEL_Error, kCategory, "%s\n", GetPatcherText(nText).c_str());
  }
}
void PatchThread_c::SetShowEULAFlag(bool bOn) {
  if (ASPatcherStatus_c* pStatus = Status()) pStatus->SetShowEULAFlag(bOn);
}

void PatchThread_c::SetState(uint32_t nState, bool bWake) {
  // The exchange yields the old state in the same atomic step, so the change that is logged and
  // counted is the one that took place.
  uint32_t nOld = m_nState.exchange(nState);
  if (nOld != nState) {
    dbPrint(DBLEVEL_Detail2, kCategory, "Patch state %s -> %s\n", StateName(nOld), StateName(nState));
    // Counts arrivals in Done, not calls: setting Done again while it is already the state adds
    // nothing.
    if (nState == PATCHSTATE_Done) m_nDoneCount.fetch_add(1);
  }
  if (bWake) Wake();
}

void PatchThread_c::SetLocalPatchVersion(const String& version) {
  std::lock_guard<std::mutex> guard(m_InfoLock);
  m_LocalPatchVersion = version;
}

String PatchThread_c::GetLocalPatchVersion() {
  std::lock_guard<std::mutex> guard(m_InfoLock);
  return m_LocalPatchVersion;
}

// False means that the key is missing, and out is left as it was. A line "Key=" gives true with an
// empty text, so callers that need a value must test for that too.
bool PatchThread_c::GetPatchInfoValue(std::string_view key, String& out) {
  std::lock_guard<std::mutex> guard(m_InfoLock);
  auto it = m_PatchInfo.find(String(key));
  if (it == m_PatchInfo.end()) return false;
  out = it->second;
  return true;
}

String PatchThread_c::GetRDBHash() {
  String value;
  // The first key that is present decides, even when its value is empty. With "RDBHash-6=" and a
  // filled "RDBHash" the result is empty, and DoPatchingLocalFiles then ends the run with a fatal
  // text.
  for (const char* pzKey : { "RDBHash-6", "RDBHash-5", "RDBHash" }) {
    if (GetPatchInfoValue(pzKey, value)) return value;
  }
  return {};
}

void PatchThread_c::RequestValidation(bool bCompact) {
  // Stored before the request flag: once the thread sees the flag, the parameter that belongs to
  // it is already there.
  m_bValidateParameter.store(bCompact);
  m_bValidateRequested.store(true);
  Wake();
}

// The download manager's queue first: an arrival is in the inbox before its task leaves the queue.
bool PatchThread_c::IsQueueEmpty() { return m_Engine.Http().GetPendingTaskCount() == 0 && IsInboxEmpty(); }

bool PatchThread_c::IsInboxEmpty() {
  std::lock_guard<std::mutex> guard(m_InboxLock);
  return m_Inbox.empty();
}

// Called after the engine was stopped, so that answers of the dropped downloads are not handled as
// if they belonged to the new start.
void PatchThread_c::ClearInbox() {
  std::lock_guard<std::mutex> guard(m_InboxLock);
  m_Inbox.clear();
}

void PatchThread_c::Run() {
  while (!IsStopRequested()) {
    // Arrivals come first because their handlers often set the state, which the switch below then
    // acts on in the same pass.
    DoArrivals();
    // Overrides whatever state the arrivals have set: with a full disk no further step is started.
    if (m_Engine.IsOutOfSpace()) SetState(PATCHSTATE_OutOfDiskSpace, false);
    switch (GetState()) {
      // Idle while a notifier is still to come: a validation now would stop the engine under the
      // download in flight and its notifier's next request would be refused. It waits until the
      // queue is empty (state 3 serves it once the loose files are in).
      case PATCHSTATE_Idle:
        if (IsQueueEmpty()) (void)ServeRequests(false);
        break;
      case PATCHSTATE_FetchPatchInfo: DoFetchPatchInfo(); break;
      case PATCHSTATE_PatchInfoReady: DoPatchInfoReady(); break;
      case PATCHSTATE_PatchingLocalFiles: DoPatchingLocalFiles(); break;
      case PATCHSTATE_SelectBundles: DoSelectBundles(); break;
      case PATCHSTATE_DownloadingResources: DoDownloadingResources(); break;
      // After a finished run the thread stays alive, so that a validation or a restart with other
      // bundles can still be asked for.
      case PATCHSTATE_Done: (void)ServeRequests(true); break;
      case PATCHSTATE_OutOfDiskSpace: DoOutOfDiskSpace(); break;
      default: break;  // waiting for a notifier
    }
    (void)WaitForWake(PATCHTHREAD_PassMs);
  }
}

// ---- the inbox ---------------------------------------------------------------------------

template <PatchDownload_e eKind>
void PatchThread_c::OnDownloaded(HTTPTask_s* pTask) {
  // One function is generated for each kind, so the function pointer itself carries the kind and
  // the user data is free for the thread object.
  static_cast<PatchThread_c*>(pTask->m_pUserData)->Receive(eKind, *pTask);
}

// Runs in the notifier, so it only takes what the handlers need out of the task and leaves all
// work to the patch thread.
void PatchThread_c::Receive(PatchDownload_e eKind, HTTPTask_s& task) {
  PatchArrival_s arrival;
  arrival.m_eKind = eKind;
  arrival.m_nFlags = task.m_nFlags.load();
  arrival.m_nResponseCode = task.m_nResponseCode;
  arrival.m_URL = task.m_URL;
  // The cast picks the buffer part of the task, so only the body is moved. Flags, response code
  // and URL were copied before.
  arrival.m_Body = std::move(static_cast<IOBuffer&>(task));
  (void)arrival.m_Body.Seek(0, IOSEEK_Start);
  {
    std::lock_guard<std::mutex> guard(m_InboxLock);
    m_Inbox.push_back(std::move(arrival));
  }
  // Woken after the arrival is in the inbox and the lock is free, so the thread finds it and does
  // not have to wait for the lock.
  Wake();
}

bool PatchThread_c::RequestRunDownload(PatchDownload_e eKind, const String& target, const String& url,
                                       uint32_t nFlags) {
  HTTPNotifier_t pNotifier = nullptr;
  // Each kind has a case here and one in DoArrival. A new kind needs both: without this one the
  // notifier stays null and the answer never reaches the inbox.
  switch (eKind) {
    case PatchDownload_e::PatchInfo: pNotifier = &OnDownloaded<PatchDownload_e::PatchInfo>; break;
    case PatchDownload_e::LocalConfig: pNotifier = &OnDownloaded<PatchDownload_e::LocalConfig>; break;
    case PatchDownload_e::PatcherSetup: pNotifier = &OnDownloaded<PatchDownload_e::PatcherSetup>; break;
    case PatchDownload_e::PatcherSetupConfig: pNotifier = &OnDownloaded<PatchDownload_e::PatcherSetupConfig>; break;
    case PatchDownload_e::FileHashList: pNotifier = &OnDownloaded<PatchDownload_e::FileHashList>; break;
    case PatchDownload_e::BundleGroups: pNotifier = &OnDownloaded<PatchDownload_e::BundleGroups>; break;
    case PatchDownload_e::FullHashIndex: pNotifier = &OnDownloaded<PatchDownload_e::FullHashIndex>; break;
    case PatchDownload_e::HashIndexDiff: pNotifier = &OnDownloaded<PatchDownload_e::HashIndexDiff>; break;
  }
  return Request(m_Engine.Http(), this, target, url, nFlags, pNotifier);
}

void PatchThread_c::DoArrivals() {
  // The stop request is tested again before each arrival, because a handler can take long, for
  // instance while it merges a file list.
  while (!IsStopRequested()) {
    PatchArrival_s arrival;
    {
      std::lock_guard<std::mutex> guard(m_InboxLock);
      if (m_Inbox.empty()) return;
      // Taken out under the lock but handled outside it, so that notifiers can add further answers
      // while the handler works.
      arrival = std::move(m_Inbox.front());
      m_Inbox.pop_front();
    }
    DoArrival(arrival);
  }
}

void PatchThread_c::DoArrival(PatchArrival_s& arrival) {
  switch (arrival.m_eKind) {
    case PatchDownload_e::PatchInfo: DoPatchInfo(arrival); break;
    case PatchDownload_e::LocalConfig: DoLocalConfig(arrival); break;
    case PatchDownload_e::PatcherSetup: DoPatcherSetup(arrival); break;
    case PatchDownload_e::PatcherSetupConfig: DoPatcherSetupConfig(arrival); break;
    case PatchDownload_e::FileHashList: DoFileList(arrival); break;
    case PatchDownload_e::BundleGroups: DoBundleGroups(arrival); break;
    case PatchDownload_e::FullHashIndex: DoFullHashIndex(arrival); break;
    case PatchDownload_e::HashIndexDiff: DoHashIndexDiff(arrival); break;
  }
}

// ---- states ------------------------------------------------------------------------------

void PatchThread_c::DoFetchPatchInfo() {
  SetStatusText(PATCHERTEXT_DownloadingPatchInfo);
  // Leaves the state at once, or the next pass would ask for the same file again. DoPatchInfo sets
  // the next state when the answer is in.
  SetState(PATCHSTATE_Idle, false);
  // A server without patch information is the wrong server (or none): no retry schedule.
  if (!RequestRunDownload(
          PatchDownload_e::PatchInfo, String(), m_Engine.GetPatchBaseUrl() + "/" + PATCHFILE_PatchInfo,
          HTTPTASKFLAG_KeepInMemory | HTTPTASKFLAG_AbsoluteURL | HTTPTASKFLAG_NoCache | HTTPTASKFLAG_NotFoundIsFinal)) {
    // No answer will come for a request that was refused, so the failure is reported here the way
    // DoPatchInfo does it.
    SetState(PATCHSTATE_PatchInfoFailed);
    SetFatalError(PATCHERTEXT_PatchInfoFailed);
  }
}

void PatchThread_c::DoPatchInfoReady() {
  SetState(PATCHSTATE_Idle, false);
  String rootHash;
  if (!GetPatchInfoValue("RootHash", rootHash)) {
    SetFatalError(PATCHERTEXT_NoRootHash);
    return;
  }
  // The hash is an MD5 in hexadecimal, 32 characters. The length must be checked before
  // FetchFileHashList splits it into a folder and a name.
  if (rootHash.size() != 32) {
    SetFatalError(PATCHERTEXT_BadRDBHashSize);
    return;
  }
  SetStatusText(PATCHERTEXT_ScanningLooseFiles);
  FetchFileHashList(MakeInstallPath(PATCHFILE_FileHashes), rootHash);
}

void PatchThread_c::DoPatchingLocalFiles() {
  // Waits until the last loose file is in and the answers have been handled; only then are the
  // failure counts below final.
  if (!IsQueueEmpty()) return;
  // A validation that could not be served while downloads were running gets its turn here.
  // RunValidation sets the next state itself, so this pass ends.
  if (m_bValidateRequested.load()) {
    RunValidation(m_bValidateParameter.load());
    return;
  }
  HTTPManager_c& http = m_Engine.Http();
  // Loose files whose download failed or arrived damaged: the installation is not complete.
  if (uint32_t nFailed = m_FileTree.GetFailedDownloads(); nFailed > 0) {
    String first = m_FileTree.GetFirstFailedDownload();
    dbPrint(DBLEVEL_Error, kCategory, "%u loose files could not be downloaded, the first %s\n", nFailed, first.c_str());
    // Idle keeps the next pass from reporting the same failure again, and a requested validation
    // can still be served there.
    SetState(PATCHSTATE_Idle, false);
    if (ASPatcherStatus_c* pStatus = Status()) {
      pStatus->SetFatalError(PATCHERTEXT_LooseFileFailed, first);
    } else {
      // Without a status object the wrapper logs the general text; the name of the first file was
      // logged above.
      SetFatalError(PATCHERTEXT_LooseFileFailed);
    }
    return;
  }
  // The exchange clears the flag, so the text database is read again once and not at every later
  // visit to this state, such as after a validation.
  if (m_bTextFilesQueued.exchange(false)) {
    // The languages, the status texts and the bundle names follow from now on; the bundle
    // groups loaded below tell the user interface to ask again.
    dbPrint(DBLEVEL_Important | DBFLAG_LogOnly, kCategory,
            "The update brought text files: reading the text database again\n");
    (void)InitTextDatabase(String());
  }
  // The counts so far belong to the loose files. The resource downloads get their own totals, from
  // which DoSelectBundles takes the download size.
  http.ResetStatistics();
  SetState(PATCHSTATE_Idle);
  SetProgress(0.0f, String());

  String rdbHash = GetRDBHash();
  if (rdbHash.size() != 32) {
    // Without a usable resource hash the run cannot go on; say so instead of stopping silently.
    dbPrint(DBLEVEL_Error, kCategory, "The patch information has no usable resource hash ('%s')\n", rdbHash.c_str());
    // An empty hash and one of the wrong length get different texts, since the first means that
    // the information is missing and the second that it is damaged.
    SetFatalError(rdbHash.empty() ? PATCHERTEXT_NoRDBHash : PATCHERTEXT_BadRDBHashSize);
    return;
  }
  SetStatusText(PATCHERTEXT_ImportingHashes);
  LocalRDBSource_c* pLocal = m_Engine.GetLocalSource();
  if (pLocal == nullptr) {
    dbPrint(DBLEVEL_Error, kCategory, "The patch engine has no local source\n");
    SetFatalError(PATCHERTEXT_IndexUpdateFailed);
    return;
  }
  // Bundle groups are downloaded only if the local file cannot be loaded. The answer goes to
  // DoBundleGroups while the hash index is dealt with in parallel.
  if (!ReloadBundleGroups(*pLocal) &&
      !RequestRunDownload(PatchDownload_e::BundleGroups, MakeInstallPath(BUNDLEGROUPS_FileName),
                          MakeBundleGroupsURL(rdbHash), HTTPTASKFLAG_Compressed)) {
    SetFatalError(PATCHERTEXT_BundleGroupsFailed);
  }

  // Three ways lead on from here: without a readable index the whole one is fetched, with an index
  // of another root hash only the difference, and with a matching one the import starts at once.
  if (!ReadHashIndexFile(m_HashIndex, MakeInstallPath(PATCHFILE_HashIndex))) {
    // The first run has none yet; either way the whole index is fetched (for the log alone).
    dbPrint(DBLEVEL_Error | DBFLAG_LogOnly, kCategory, "Failed to read RDB/RDBHashIndex.bin\n");
    SetStatusText(PATCHERTEXT_DownloadingFullHashIndex);
    SetState(PATCHSTATE_FetchingHashIndex);
    RequestFullHashIndex(rdbHash);
    return;
  }
  String localRoot = HashToHex(m_HashIndex.m_RootHash);
  if (localRoot != rdbHash) {
    dbPrint(DBLEVEL_Error, kCategory, "RDB/RDBHashIndex.bin has wrong hash (%s != %s)\n", localRoot.c_str(),
            rdbHash.c_str());
    SetStatusText(PATCHERTEXT_DownloadingHashIndexDiff);
    SetState(PATCHSTATE_FetchingHashIndex);
    // The pair, local hash first, names two downloads. The diff comes back to DoHashIndexDiff. The
    // diff index is stored as a file without a notifier and is read by DoSelectBundles once the
    // queue is empty.
    String pair = localRoot + "-" + rdbHash;
    if (!RequestRunDownload(PatchDownload_e::HashIndexDiff, String(), "rdb/diff/" + pair,
                            HTTPTASKFLAG_KeepInMemory | HTTPTASKFLAG_Compressed | HTTPTASKFLAG_NoRetry)) {
      SetFatalError(PATCHERTEXT_HashIndexDiffFailed);
      return;
    }
    (void)Request(m_Engine.Http(), nullptr, MakeInstallPath(PATCHFILE_DiffIndex), "rdb/diffidx/" + pair,
                  HTTPTASKFLAG_Compressed | HTTPTASKFLAG_NoRetry, nullptr);
    return;
  }
  SetStatusText(PATCHERTEXT_PatchingResources);
  (void)DoImportIndex(false);
}

void PatchThread_c::DoSelectBundles() {
  // The diff index file has no notifier that could report it, so an empty queue is the sign that
  // it is on disk or has failed.
  if (!IsQueueEmpty()) return;
  // The selection made below already uses the current choice of bundles, so a restart asked for
  // until now has nothing left to do.
  ClearRestartRequest();
  if (ASPatcherStatus_c* pStatus = Status()) pStatus->SetRDBReady();
  (void)ReadDiffIndexFile(m_HashIndex, MakeInstallPath(PATCHFILE_DiffIndex));
  SetStatusText(PATCHERTEXT_ProcessingHashes);
  SetProgress(0.0f, String());
  LocalRDBSource_c* pLocal = m_Engine.GetLocalSource();
  UpdatePlanner_c* pPlanner = m_Engine.GetPlanner();
  if (pLocal == nullptr || pPlanner == nullptr) {
    dbPrint(DBLEVEL_Error, kCategory, "The patch engine is not running\n");
    SetState(PATCHSTATE_Idle, false);
    SetFatalError(PATCHERTEXT_IndexUpdateFailed);
    return;
  }
  // The order counts: the enabled bundles and the further sources must be known before
  // UpdateResources plans what is missing and queues it.
  std::set<String> enabled = ComputeEnabledBundles(*pLocal, true);
  AddSubfolderSources(*pLocal);
  String language = ProcessValues_n::GetLanguageCode();
  (void)pPlanner->UpdateResources(*pLocal, enabled, m_HashIndex, language.c_str());

  // Read after the planning, when the expected bytes cover what was queued. A negative count is
  // raised to 0 before the cast below, where it would become a huge number.
  DownloadStats_s stats = m_Engine.Http().GetStatistics();
  if (ASPatcherStatus_c* pStatus = Status()) {
    pStatus->SetDownloadSizeText(
        FormatByteSize(static_cast<uint64_t>(std::max<int64_t>(stats.m_nBytesExpected, 0)), kDownloadSizeCharacters));
  }
  // Also right when nothing was queued: DoDownloadingResources then finds the queue empty and
  // finishes the run.
  SetState(PATCHSTATE_DownloadingResources);
  SetStatusText(PATCHERTEXT_PatchingResources);
}

void PatchThread_c::DoDownloadingResources() {
  LocalRDBSource_c* pLocal = m_Engine.GetLocalSource();
  if (!IsQueueEmpty()) {
    // While downloads run, each pass offers the index a save, so resources that have already
    // arrived need not depend on the run reaching its end.
    if (pLocal != nullptr) (void)pLocal->SaveIndices(false);
    // Serving a request stops and starts the engine, so the old progress no longer applies and
    // pLocal must not be used afterwards. The return below sees to that.
    if (ServeRequests(true)) SetProgress(0.0f, String());
    return;
  }
  UpdatePlanner_c* pPlanner = m_Engine.GetPlanner();
  if (pLocal == nullptr || pPlanner == nullptr) {
    SetState(PATCHSTATE_Idle, false);
    SetFatalError(PATCHERTEXT_IndexUpdateFailed);
    return;
  }
  // The planned resources that are still not current: a failed patch or pack download that the
  // whole resource made good is no failure.
  uint32_t nMissing = pPlanner->CountMissingPlannedResources(*pLocal);
  if (nMissing != 0) {
    dbPrint(DBLEVEL_Error, kCategory, "%u resources were not downloaded correctly\n", nMissing);
    // The run still moves on to Done after this, where a validation or a restart can be served.
    SetFatalError(PATCHERTEXT_ResourcesIncomplete);
  } else if (ASPatcherStatus_c* pStatus = Status()) {
    // This plays the completion sound and waits for it on this thread, so Done is reached only
    // afterwards.
    pStatus->SetPatchingDone();
  }
  std::set<String> enabled = ComputeEnabledBundles(*pLocal, false);
  // Comes last, when the downloads are over and the missing resources have been counted.
  DropOutOfDateBundleResources(*pLocal, enabled);
  SetState(PATCHSTATE_Done);
}

void PatchThread_c::DoOutOfDiskSpace() {
  // The text goes out before the state returns to Idle. While the engine reports a full disk, Run
  // leads back here, and the status object keeps its first error text.
  SetFatalError(PATCHERTEXT_OutOfDiskSpace);
  SetState(PATCHSTATE_Idle, false);
}

// True means that the engine was stopped and started, so a source or planner fetched before the
// call is no longer valid. Validation goes before restart and also clears a waiting restart.
bool PatchThread_c::ServeRequests(bool bWithRestart) {
  if (m_bValidateRequested.load()) {
    RunValidation(m_bValidateParameter.load());
    return true;
  }
  if (bWithRestart && m_bRestartRequested.load()) {
    RunRestart();
    // Set even if the engine could not be started again: DoSelectBundles then finds no source and
    // ends the run in Idle.
    SetState(PATCHSTATE_SelectBundles);
    return true;
  }
  return false;
}

void PatchThread_c::RunValidation(bool bCompact) {
  // Cleared at the start, not at the end, so that a request made during the validation is kept and
  // leads to another one.
  m_bValidateRequested.store(false);
  m_bValidateParameter.store(false);
  if (ASPatcherStatus_c* pStatus = Status()) {
    pStatus->SetStatusTextDirect(GetCategoryText(TEXTCATEGORY_SimpleSettings, kValidationTextNumber));
  }
  SetProgress(0.0f, String());
  ClearRestartRequest();
  // The validation opens the resource files through a source of its own, so the engine must have
  // let go of them. The inbox is emptied after the stop, because answers of the old engine can
  // still come in until then.
  m_Engine.Stop();
  ClearInbox();
  {
    // A missing or unreadable index is what the rebuild is for: it walks the data files and
    // finds every stored resource again, whatever the open said.
    LocalRDBSource_c source(0, String());
    if (!source.Open(false, true)) {
      dbPrint(DBLEVEL_Warning, kCategory,
              "Validation: the resource index could not be read; rebuilding it from the data files\n");
    }
    (void)VerifyAndRebuild(source, bCompact,
                           [this](uint64_t nDone, uint64_t nTotal) { return ReportValidationProgress(nDone, nTotal); });
  }
  if (!m_Engine.Start()) {
    // The validation still ends in the normal way below, so a front end waiting for ValidatingDone
    // gets its signal after a failed start too.
    SetFatalError(PATCHERTEXT_IndexUpdateFailed);
  } else if (LocalRDBSource_c* pLocal = m_Engine.GetLocalSource()) {
    (void)ReloadBundleGroups(*pLocal);
  }
  if (ASPatcherStatus_c* pStatus = Status()) {
    // Flagged after the engine is back and the bundle groups are loaded, so whoever reacts to it
    // finds the rebuilt state.
    pStatus->SetValidatingDone();
    pStatus->SetStatusTextDirect(String());
  }
  SetProgress(0.0f, String());
  m_nValidationRuns.fetch_add(1);
  // Stopping the engine dropped every queued download. A validation asked for before the loose
  // files were all downloaded (the crash question at start-up asks before the run has begun)
  // would otherwise go on without patch information or with loose files missing: the run then
  // starts again from the patch information.
  const FileTree_c& tree = m_FileTree;
  // Failed files count as dealt with: 10 queued with 8 completed and 2 failed give 10 >= 10.
  // DoPatchingLocalFiles then reports the failed ones, so nothing is passed over.
  bool bLooseFilesDone = m_bLooseFilesQueued.load() &&
                         tree.GetCompletedDownloads() + tree.GetFailedDownloads() >= tree.GetQueuedDownloads();
  SetState(bLooseFilesDone ? PATCHSTATE_PatchingLocalFiles : PATCHSTATE_FetchPatchInfo);
}

// Starts the engine afresh for another choice of bundles without checking the loose files again.
// The preferences are saved first, while the old engine is still there.
void PatchThread_c::RunRestart() {
  ClearRestartRequest();
  (void)SavePreferences();
  m_Engine.Stop();
  ClearInbox();
  // Drops the numbers of the stopped downloads, or they would be added to the size that
  // DoSelectBundles reports next.
  m_Engine.Http().ResetStatistics();
  if (!m_Engine.Start()) {
    SetFatalError(PATCHERTEXT_IndexUpdateFailed);
    return;
  }
  if (LocalRDBSource_c* pLocal = m_Engine.GetLocalSource()) (void)ReloadBundleGroups(*pLocal);
  // Ends the "not ready" status set by ClearRDBStatus and applies the low-quality settings to the
  // new resource manager.
  if (ASPatcherStatus_c* pStatus = Status()) pStatus->SetRDBReady();
}

// The common end of all ways to a hash index: full, merged from a diff, or already current.
// bWriteIndexFile is set only after a merge, since in the other two cases the index on disk is the
// one that was read or downloaded.
bool PatchThread_c::DoImportIndex(bool bWriteIndexFile) {
  LocalRDBSource_c* pLocal = m_Engine.GetLocalSource();
  if (pLocal == nullptr || !ImportHashIndex(*pLocal, m_HashIndex)) {
    dbPrint(DBLEVEL_Error, kCategory, "Failed to update index from RDHHashs\n");
    SetFatalError(PATCHERTEXT_IndexUpdateFailed);
    return false;
  }
  // The source holds the bundles now (8 bytes a member, not 24); every import follows a fresh
  // read of the index, and planning uses the source's bundles.
  std::vector<BundleEntry>().swap(m_HashIndex.m_Bundles);
  // Imports the prepatches and sets SelectBundles. Run acts on that state only after this function
  // has returned, so the index is saved before the planning begins.
  IndexUpdated();
  (void)pLocal->SaveIndices(false);
  // An index merged from a diff is kept for the next run, once the local index says the same.
  if (bWriteIndexFile && !WriteHashIndexFile(MakeInstallPath(PATCHFILE_HashIndex), m_HashIndex)) {
    dbPrint(DBLEVEL_Warning, kCategory, "Could not write RDB/RDBHashIndex.bin\n");
  }
  return true;
}

void PatchThread_c::IndexUpdated() {
  // Run does nothing in this state. It only marks the time of the import, which happens inside
  // this call.
  SetState(PATCHSTATE_IndexUpdated);
  SetStatusText(PATCHERTEXT_ImportingPrepatches);
  if (LocalRDBSource_c* pLocal = m_Engine.GetLocalSource()) {
    (void)ImportPrepatches(
        *pLocal, [this](uint32_t nItemsDone, uint32_t nItemsTotal, uint64_t nBytesDone, uint64_t nBytesTotal) {
          return ReportImportProgress(nItemsDone, nItemsTotal, nBytesDone, nBytesTotal);
        });
  }
  SetProgress(0.0f, String());
  // With a stop request the state stays at IndexUpdated and no planning begins; the loop in Run
  // ends instead.
  if (IsStopRequested()) return;
  SetState(PATCHSTATE_SelectBundles);
}

bool PatchThread_c::ReportImportProgress(uint32_t nItemsDone, uint32_t nItemsTotal, uint64_t nBytesDone,
                                         uint64_t nBytesTotal) {
  String text = StringPrintf("%s/%s - %d/%d ", FormatByteSize(nBytesDone, kByteSizeCharacters).c_str(),
                             FormatByteSize(nBytesTotal, kByteSizeCharacters).c_str(), static_cast<int>(nItemsDone),
                             static_cast<int>(nItemsTotal));
  // Keeps the text within the 128 bytes of kImportTextBytes, one of them for a terminator.
  if (text.size() > kImportTextBytes - 1) text.resize(kImportTextBytes - 1);
  SetProgress(Fraction(nBytesDone, nBytesTotal), text);
  // False tells the import that the thread is to stop, so a long import does not hold up the end
  // of the program.
  return !IsStopRequested();
}

bool PatchThread_c::ReportValidationProgress(uint64_t nBytesDone, uint64_t nBytesTotal) {
  SetProgress(Fraction(nBytesDone, nBytesTotal),
              FormatByteSize(nBytesDone, kByteSizeCharacters) + "/" + FormatByteSize(nBytesTotal, kByteSizeCharacters));
  // Gives true in every case, so unlike the import above a stop request is not passed on to the
  // rebuild.
  return true;
}

// ---- patch information and self-update ----------------------------------------------------

void PatchThread_c::DoPatchInfo(PatchArrival_s& arrival) {
  if (arrival.IsFailed()) {
    SetState(PATCHSTATE_PatchInfoFailed);
    // A missing connection gets its own text, any other failure the general one. FailureText
    // replaces either if the certificate was refused.
    SetFatalError(FailureText(arrival, (arrival.m_nFlags & HTTPTASKFLAG_ConnectFailed) != 0
                                           ? PATCHERTEXT_NoConnection
                                           : PATCHERTEXT_PatchInfoFailed));
    return;
  }
  PatchInfo_t info;
  {
    // The map is parsed and copied under the lock because other threads can look up values. The
    // decision below then works on the copy without holding it.
    std::lock_guard<std::mutex> guard(m_InfoLock);
    ParsePatchInfo(arrival.m_Body, m_PatchInfo);
    info = m_PatchInfo;
  }
  SelfUpdateDecision_s decision = DecideSelfUpdate(info, GetLocalPatchVersion(), ProcessValues_n::GetPatcherExeHash());
  if (decision.IsUpdateNeeded()) {
    // With the self-update switched off the run goes on as if this version were current and
    // fetches the configuration.
    if (ProcessValues_n::IsSkipSelfUpdate()) {
      dbPrint(DBLEVEL_Warning, kCategory, "PatcherPatcher download was disabled\n");
    } else if (auto it = info.find("PatcherSetupHash"); it == info.end() || !IsHexHash(it->second)) {
      // Downloaded code is started only after its MD5 was compared with the published one. The
      // run ends here: going on would let the next "LocalConfig.xml" make this version look
      // current for good.
      dbPrint(DBLEVEL_Error, kCategory,
              "A newer update manager is published without \"PatcherSetupHash\" in %s (or with an invalid one): it is "
              "not installed\n",
              PATCHFILE_PatchInfo);
      SetState(PATCHSTATE_Idle, false);
      SetFatalError(PATCHERTEXT_PatcherFailed);
      return;
    } else {
      // Returns without asking for "LocalConfig.xml": on this way DoPatcherSetup fetches it, after
      // the hash of the setup program has been checked.
      StartSelfUpdate();
      return;
    }
  }
  SetState(PATCHSTATE_Idle);
  // Kept in memory: the file is replaced only once the new one has been checked.
  if (!RequestRunDownload(PatchDownload_e::LocalConfig, String(),
                          m_Engine.GetPatchBaseUrl() + "/" + PATCHFILE_LocalConfig,
                          HTTPTASKFLAG_KeepInMemory | HTTPTASKFLAG_AbsoluteURL | HTTPTASKFLAG_NoCache)) {
    SetFatalError(PATCHERTEXT_LocalConfigFailed);
  }
}

void PatchThread_c::StartSelfUpdate() {
  // One of the states in which UpdateDownloadProgress shows download figures. The statistics are
  // reset below so that they cover the setup program alone.
  SetState(PATCHSTATE_UpdatingPatcher, false);
  SetStatusText(PATCHERTEXT_DownloadingPatcher);
  SetProgress(0.0f, String());
  m_Engine.Http().ResetStatistics();
  // Stored as a file, unlike the configuration, because it is hashed and started from its path.
  if (!RequestRunDownload(PatchDownload_e::PatcherSetup, MakeInstallPath(PATCHFILE_PatcherSetup),
                          m_Engine.GetPatchBaseUrl() + "/" + PATCHFILE_PatcherSetup,
                          HTTPTASKFLAG_AbsoluteURL | HTTPTASKFLAG_NoCache)) {
    SetFatalError(PATCHERTEXT_PatcherFailed);
  }
}

void PatchThread_c::DoLocalConfig(PatchArrival_s& arrival) {
  // Read before the new configuration is loaded. Preferences are loaded below only if the old one
  // had no name for them, so those already loaded are not read a second time.
  String preferencesName = m_Engine.Config()->GetString("PreferencesName", "");
  // Covers a failed download, an unusable configuration and a failed write. The run stops, because
  // the steps after it need the new settings.
  if (!StoreDownloadedConfig(arrival)) {
    SetFatalError(FailureText(arrival, PATCHERTEXT_LocalConfigFailed));
    return;
  }
  String path = MakeInstallPath(PATCHFILE_LocalConfig);
  DumpConfigToLog(path);
  if (!m_Engine.LoadConfig(path)) dbPrint(DBLEVEL_Error, kCategory, "Could not load %s\n", path.c_str());
  if (preferencesName.empty()) LoadPreferences();
  String maxConnections = m_Engine.Config()->GetString("HTTPMaxConnections", "");
  if (!maxConnections.empty()) {
    // A negative number becomes a large unsigned one, so the limit is then 16.
    m_Engine.Http().SetMaxConnections(static_cast<uint32_t>(std::atoi(maxConnections.c_str())));
  }
  // Comes after the new configuration is loaded, so that the settings in it apply to the downloads
  // of this run.
  m_Engine.ApplyDownloadSettings();
  if (LocalRDBSource_c* pLocal = m_Engine.GetLocalSource()) (void)ReloadBundleGroups(*pLocal);
  // Set only now, so the loose files are requested under the new configuration.
  SetState(PATCHSTATE_PatchInfoReady);
}

void PatchThread_c::DoPatcherSetup(PatchArrival_s& arrival) {
  if (arrival.IsFailed()) {
    SetFatalError(PATCHERTEXT_PatcherFailed);
    return;
  }
  String path = MakeInstallPath(PATCHFILE_PatcherSetup);
  // Hashes the file on disk, not the answer in memory, because the file is what gets started.
  String hash = ComputeFileHash(path);
  dbPrint(DBLEVEL_Important, kCategory, "%s hash: %s\n", path.c_str(), hash.c_str());
  String expected;
  (void)GetPatchInfoValue("PatcherSetupHash", expected);
  dbPrint(DBLEVEL_Important, kCategory, "Expected PatcherSetupHash: %s\n", expected.c_str());
  // The empty value is tested on its own: a file that cannot be read has an empty hash too, and
  // the two would otherwise count as equal.
  if (expected.empty() || hash != expected) {
    dbPrint(DBLEVEL_Error, kCategory, "PatcherSetup does not have correct hash (%s != %s)\n", hash.c_str(),
            expected.c_str());
    SetFatalError(PATCHERTEXT_PatcherFailed);
    return;
  }
  SetState(PATCHSTATE_Idle);
  // Asked for only after the hash has matched. Once the new configuration is stored, the published
  // version looks installed, which must not happen for a setup program that was turned down.
  if (!RequestRunDownload(PatchDownload_e::PatcherSetupConfig, String(),
                          m_Engine.GetPatchBaseUrl() + "/" + PATCHFILE_LocalConfig,
                          HTTPTASKFLAG_KeepInMemory | HTTPTASKFLAG_AbsoluteURL | HTTPTASKFLAG_NoCache)) {
    SetFatalError(PATCHERTEXT_PatcherFailed);
  }
}

void PatchThread_c::DoPatcherSetupConfig(PatchArrival_s& arrival) {
  // The setup program is started only when the new configuration is on disk.
  if (!StoreDownloadedConfig(arrival)) {
    SetFatalError(PATCHERTEXT_PatcherFailed);
    return;
  }
  Platform_n::SpawnRequest_s request;
  request.m_Program = MakeInstallPath(PATCHFILE_PatcherSetup);
  if (ProcessValues_n::IsMediaCenterMode()) request.m_Arguments.push_back("-mce");
  request.m_WorkingFolder = GetInstallFolder();
  // The installer starts the new update manager, which takes the launcher's login from it.
  request.m_eEnvironment = Platform_n::SPAWNENVIRONMENT_Complete;
  // A downloaded file does not have the execute permission by itself. A failure here is only
  // logged; the start below then shows whether the program can run.
  if (!Platform_n::MakeExecutable(request.m_Program)) {
    dbPrint(DBLEVEL_Warning, kCategory, "Could not make %s executable\n", request.m_Program.c_str());
  }
  int nPid = 0;
  std::string error;
  if (!Platform_n::SpawnProcess(request, &nPid, &error)) {
    dbPrint(DBLEVEL_Error, kCategory, "Could not start %s: %s\n", request.m_Program.c_str(), error.c_str());
  }
  // Cleared after the mode was handed on as "-mce" above; the order must stay.
  ProcessValues_n::SetMediaCenterMode(false);
  // The patch thread does not end the process itself but asks the main thread to.
  Platform_n::GetMainMessageQueue().PostQuit(0);
}

// ---- loose files and bundle groups --------------------------------------------------------

void PatchThread_c::FetchFileHashList(const String& targetPath, const String& rootHash) {
  // RunValidation reads this flag. It stays false until DoFileList has queued every file, so a
  // validation in between starts again from the patch information.
  m_bLooseFilesQueued.store(false);
  m_FileTree.Reset(GetInstallFolder());
  // Kept for DoFileList, which writes the list there only after applying it; the arrival does not
  // carry the path.
  m_FileHashesPath = targetPath;
  // The new list travels while the old one's files are hashed: it arrives in the inbox, and the
  // next pass merges it. Kept in memory: it replaces "FileHashes" only once it has been checked
  // and applied.
  String url = "client/" + rootHash.substr(0, 2) + "/" + rootHash.substr(2);
  if (!RequestRunDownload(PatchDownload_e::FileHashList, targetPath, url,
                          HTTPTASKFLAG_KeepInMemory | HTTPTASKFLAG_Compressed | HTTPTASKFLAG_AllowDuplicate)) {
    SetFatalError(PATCHERTEXT_FileListFailed);
    return;
  }
  (void)m_FileTree.ReadOldList(
      targetPath, [this] { return IsStopRequested(); }, [this](float fProgress) { SetProgress(fProgress, String()); });
}

void PatchThread_c::DoFileList(PatchArrival_s& arrival) {
  if (arrival.IsFailed()) {
    SetFatalError(FailureText(arrival, PATCHERTEXT_FileListFailed));
    return;
  }
  // Both callbacks run on this thread during the merge: the first lets a stop request break it
  // off, the second shows the fraction done.
  FileListResult_e eResult = m_FileTree.MergeNewList(
      arrival.m_Body, [this] { return IsStopRequested(); },
      [this](float fProgress) { SetProgress(fProgress, String()); });
  if (eResult == FileListResult_e::BadVersion) {
    SetFatalError(PATCHERTEXT_UnsupportedFileList);
    return;
  }
  if (eResult != FileListResult_e::Ok) {
    SetFatalError(PATCHERTEXT_BadFileList);
    return;
  }
  (void)m_FileTree.ReuseLocalCopies();
  // The result lists the files that are still to be downloaded, after ReuseLocalCopies has had its
  // turn.
  ApplyTreeResult_s applied = m_FileTree.ApplyTree(ProcessValues_n::GetLanguageCode());
  HTTPManager_c& http = m_Engine.Http();
  (void)m_FileTree.RequestDownloads(http, applied.m_Downloads);
  // Only noted here, since the files have not arrived yet. DoPatchingLocalFiles reads the text
  // database again when they are in.
  m_bTextFilesQueued.store(
      std::any_of(applied.m_Downloads.begin(), applied.m_Downloads.end(),
                  [](const LooseDownload_s& download) { return IsInTextFolder(download.m_pNode); }));
  if (!applied.m_Downloads.empty()) SetShowEULAFlag(true);
  (void)arrival.m_Body.Seek(0, IOSEEK_Start);
  // Only a warning: this run works with the tree in memory. The next start reads the old list
  // again and compares from there.
  if (!WriteBufferToFile(arrival.m_Body, m_FileHashesPath)) {
    dbPrint(DBLEVEL_Warning, kCategory, "Could not write %s\n", m_FileHashesPath.c_str());
  }
  http.ShuffleForegroundQueue();
  SetStatusText(PATCHERTEXT_PatchingLooseFiles);
  // Set after all requests, when the number of queued files is complete. RunValidation compares
  // the finished ones with it.
  m_bLooseFilesQueued.store(true);
  SetState(PATCHSTATE_PatchingLocalFiles);
}

void PatchThread_c::DoBundleGroups(PatchArrival_s& arrival) {
  LocalRDBSource_c* pLocal = m_Engine.GetLocalSource();
  // 0 means success, anything else is the number of the fatal text. Not-found and failed are
  // passed on separately, so the called function decides what each of them means.
  uint32_t nFatal = pLocal == nullptr ? PATCHERTEXT_BundleGroupsUnreadable
                                      : TakeDownloadedBundleGroups(*pLocal, arrival.IsNotFound(), arrival.IsFailed());
  if (nFatal != 0) {
    SetFatalError(nFatal);
  } else if (ASPatcherStatus_c* pStatus = Status()) {
    pStatus->SetBundleGroupsUpdated();
  }
}

// False tells DoPatchingLocalFiles to download the groups. Callers that ignore the result reload
// them after the source was replaced or the configuration changed.
bool PatchThread_c::ReloadBundleGroups(LocalRDBSource_c& source) {
  if (!LoadBundleGroups(source)) return false;
  if (ASPatcherStatus_c* pStatus = Status()) pStatus->SetBundleGroupsUpdated();
  return true;
}

// ---- resource hash index ------------------------------------------------------------------

void PatchThread_c::RequestFullHashIndex(const String& rdbHash) {
  // The target is the file that ReadHashIndexFile opens at the next run, so a full index needs no
  // separate write after the import.
  if (!RequestRunDownload(PatchDownload_e::FullHashIndex, MakeInstallPath(PATCHFILE_HashIndex), "rdb/full/" + rdbHash,
                          HTTPTASKFLAG_Compressed)) {
    SetFatalError(PATCHERTEXT_HashIndexFailed);
  }
}

void PatchThread_c::DoFullHashIndex(PatchArrival_s& arrival) {
  // Asked before the general failure, so that an index missing on the server gets its own text.
  if (arrival.IsNotFound()) {
    dbPrint(DBLEVEL_Error, kCategory, "Failed to download RDBHashes (404)\n");
    SetFatalError(PATCHERTEXT_HashIndexNotFound);
    return;
  }
  if (arrival.IsFailed()) {
    dbPrint(DBLEVEL_Error, kCategory, "Failed to download RDBHashes\n");
    SetFatalError(FailureText(arrival, PATCHERTEXT_HashIndexFailed));
    return;
  }
  // Looked up again instead of being carried along with the request, so the check uses the value
  // the patch information holds now.
  String rdbHash = GetRDBHash();
  if (rdbHash.empty()) {
    dbPrint(DBLEVEL_Error, kCategory, "Failed to find root hash in PatchInfo\n");
    SetFatalError(PATCHERTEXT_NoRDBHash);
    return;
  }
  IOBuffer& body = arrival.m_Body;
  String bodyHash = HashToHex(ComputeMD5(body.GetData(), static_cast<size_t>(body.GetSize())));
  // The published resource hash is the MD5 of the whole index, so one comparison covers every
  // entry before any of them is used.
  if (bodyHash != rdbHash) {
    dbPrint(DBLEVEL_Error, kCategory, "Downloaded RDBHashes has wrong hash (%s != %s)\n", bodyHash.c_str(),
            rdbHash.c_str());
    SetFatalError(PATCHERTEXT_HashIndexFailed);
    return;
  }
  // The licence flag is raised only after the hash has matched; a damaged answer does not bring up
  // the licence.
  SetShowEULAFlag(true);
  SetStatusText(PATCHERTEXT_ProcessingHashes);
  SetProgress(0.0f, String());
  m_Engine.Http().ResetStatistics();
  (void)HexToHash(rdbHash, m_HashIndex.m_RootHash);
  (void)arrival.m_Body.Seek(0, IOSEEK_Start);
  if (!ParseHashIndex(m_HashIndex, arrival.m_Body)) {
    dbPrint(DBLEVEL_Error, kCategory, "Failed to import downloaded RDBHashes\n");
    SetFatalError(PATCHERTEXT_HashImportFailed);
    return;
  }
  (void)DoImportIndex(false);
}

void PatchThread_c::DoHashIndexDiff(PatchArrival_s& arrival) {
  // Three results are told apart: a diff is merged, a missing one leads to the full index, and any
  // other failure ends the run.
  if (!arrival.IsFailed()) {
    SetShowEULAFlag(true);
    // The diff is merged into the index that DoPatchingLocalFiles read from disk. The file still
    // holds the old one, which is why the import below is told to write it.
    if (!MergeHashIndexDiff(m_HashIndex, arrival.m_Body)) {
      SetFatalError(PATCHERTEXT_HashMergeFailed);
      return;
    }
    m_Engine.Http().ResetStatistics();
    (void)DoImportIndex(true);
    return;
  }
  // A server need not have a diff for every older index. The request was made without retries, so
  // the full index can be asked for without a long wait.
  if (arrival.IsNotFound()) {
    String rdbHash = GetRDBHash();
    if (rdbHash.empty()) {
      SetFatalError(PATCHERTEXT_NoRDBHash);
      return;
    }
    SetStatusText(PATCHERTEXT_DownloadingFullHashIndex);
    SetProgress(0.0f, String());
    // Clears the counts of the failed diff, so that the progress shows the full index alone. The
    // state is still FetchingHashIndex and need not be set again.
    m_Engine.Http().ResetStatistics();
    RequestFullHashIndex(rdbHash);
    return;
  }
  SetFatalError(PATCHERTEXT_HashIndexDiffFailed);
}
