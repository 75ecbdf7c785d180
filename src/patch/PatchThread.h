// PatchThread_c: one complete update of the installation as a state machine, run by the worker
// thread "Patcher Utility Thread". The run: patch information and self-update, loose files, the
// resource hash index (kept, diff or full download), prepatch import, bundle selection and
// resource planning, resource downloads, done (state 12).
//
// The run loop: the worker does every step. A download of the run ends on the download
// manager's thread, whose notifier only moves the result (kind, status, body) into the worker's
// inbox and wakes it; the worker takes the arrivals first on each pass, in the order they came,
// then runs the handler of its state. So the download manager's thread does transfers only, and
// one thread reads and writes the hash index, the file tree and the local source's index. Steps
// that wait for an empty download queue (states 3, 7, 8) look at the queue, then at the inbox (an
// arrival is in the inbox before its task leaves the queue).
//
// Everything the user sees goes to the status object attached to the status port the thread is
// given (when one is attached). The download manager, the local source and the planner are those
// of the engine the thread is given (PatchEngine.h).
//
// Threads: the worker, the download manager's thread (notifiers: the inbox alone) and the main
// thread (start, stop, validation and restart requests). The state is one atomic value; every
// write goes through SetState, which logs the transition and then wakes the worker. The patch
// information is guarded by its own lock, the inbox by another. Owner: the application shell
// (one object for the process); stop it (Stop) before the download manager is shut down, and
// destroy it only after that: a download of the run still in flight names it as its receiver.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>

#include "config/InstallFolder.h"
#include "core/IOBuffer.h"
#include "core/String.h"
#include "patch/FileTree.h"
#include "patch/PatchEngine.h"
#include "patch/PatchInfo.h"
#include "patch/PatchStatus.h"
#include "platform/Thread.h"
#include "rdb/store/RDBHashIndex.h"

struct HTTPTask_s;

// The states (the numbers are fixed: the user interface and the shell read them).
// clang-format off
enum : uint32_t {
  PATCHSTATE_Idle                 = 0,
  PATCHSTATE_FetchPatchInfo       = 1,
  PATCHSTATE_PatchInfoReady       = 2,
  PATCHSTATE_PatchingLocalFiles   = 3,
  PATCHSTATE_FetchingHashIndex    = 5,
  PATCHSTATE_IndexUpdated         = 6,
  PATCHSTATE_SelectBundles        = 7,
  PATCHSTATE_DownloadingResources = 8,
  PATCHSTATE_UpdatingPatcher      = 9,
  PATCHSTATE_Done                 = 12,
  PATCHSTATE_PatchInfoFailed      = 13,
  PATCHSTATE_OutOfDiskSpace       = 15,
};
// clang-format on

// The downloads of the run whose results the worker takes from its inbox.
enum class PatchDownload_e : uint8_t {
  PatchInfo,           // "PatchInfoClient.txt"
  LocalConfig,         // "LocalConfig.xml" after the patch information
  PatcherSetup,        // the new update manager's installer
  PatcherSetupConfig,  // "LocalConfig.xml" before the installer starts
  FileHashList,        // the loose files' list
  BundleGroups,        // "Data/Gui/Default/BundleGroups.xml" when the installation has none
  FullHashIndex,       // "rdb/full/..."
  HashIndexDiff,       // "rdb/diff/..."
};

// What a finished download brings to the worker: the task's end (its flags and the last HTTP
// status), its address and its body (moved out of the task; empty for a download into a file).
struct PatchArrival_s {
  PatchDownload_e m_eKind { PatchDownload_e::PatchInfo };
  uint32_t m_nFlags { 0 };
  int32_t m_nResponseCode { 0 };
  std::string m_URL;
  IOBuffer m_Body;

  bool IsFailed() const;
  // Answered 404 (or ended as not found).
  bool IsNotFound() const;
};

// Files of a run, relative to the installation folder.
inline constexpr const char* PATCHFILE_PatchInfo = "PatchInfoClient.txt";
inline constexpr const char* PATCHFILE_LocalConfig = "LocalConfig.xml";
inline constexpr const char* PATCHFILE_PatcherSetup = "PatcherSetup.exe";
inline constexpr const char* PATCHFILE_FileHashes = "FileHashes";
inline constexpr const char* PATCHFILE_HashIndex = "RDB/RDBHashIndex.bin";
inline constexpr const char* PATCHFILE_DiffIndex = "RDB/RDBDiffIndex.bin";

// The worker sleeps at most this long between passes. It is also woken when the HTTP manager's
// queue drains, so a state that waits for its downloads moves on as soon as the last one is in.
constexpr uint32_t PATCHTHREAD_PassMs = 1000;

class PatchThread_c final : public Platform_n::Thread_c {
 public:
  // The run works with engine's objects and reports to the status object attached to status;
  // both outlive the thread object.
  PatchThread_c(PatchEngine_c& engine, PatchStatusPort_c& status);
  ~PatchThread_c() override;

  // The object, or nullptr while there is none.
  static PatchThread_c* GetInstance() { return s_pInstance.load(); }

  uint32_t GetState() const { return m_nState.load(); }
  // Stores the state (logged as "old -> new") and, unless told otherwise, wakes the worker.
  void SetState(uint32_t nState, bool bWake = true);

  // The trimmed configuration value "PatchVersion" (set by start-up).
  void SetLocalPatchVersion(const String& version);
  String GetLocalPatchVersion();

  // Exact, case-sensitive look-up in the patch information; the value may be empty.
  [[nodiscard]] bool GetPatchInfoValue(std::string_view key, String& out);
  // The first of "RDBHash-6", "RDBHash-5", "RDBHash" that is present; empty when none is.
  [[nodiscard]] String GetRDBHash();

  // From "ValidateRDB" or the crash question: the next suitable pass validates the database.
  void RequestValidation(bool bCompact);
  // From "RestartDownload".
  void RequestRestartDownload() { m_bRestartRequested.store(true); }
  void ClearRestartRequest() { m_bRestartRequested.store(false); }
  bool IsValidationRequested() const { return m_bValidateRequested.load(); }
  bool IsRestartRequested() const { return m_bRestartRequested.load(); }

  // The loose files of this run (read by the client launch once the thread has stopped).
  FileTree_c& GetFileTree() { return m_FileTree; }
  // Validation runs completed (tests and the console front end).
  uint32_t GetValidationRuns() const { return m_nValidationRuns.load(); }
  // Times the run has entered state 12 (a restart brings it there again).
  uint32_t GetDoneCount() const { return m_nDoneCount.load(); }

  // Progress reporters handed to the resource database.
  bool ReportImportProgress(uint32_t nItemsDone, uint32_t nItemsTotal, uint64_t nBytesDone, uint64_t nBytesTotal);
  bool ReportValidationProgress(uint64_t nBytesDone, uint64_t nBytesTotal);

 protected:
  void Run() override;

 private:
  // What the player sees (the attached status object; without one the fatal text is logged).
  ASPatcherStatus_c* Status() const;
  void SetStatusText(uint32_t nText);
  void SetProgress(float fProgress, const String& text);
  void SetFatalError(uint32_t nText);
  void SetShowEULAFlag(bool bOn);
  // The bundle groups file read again into the local source (LoadBundleGroups); the status
  // object is told when the list changed.
  bool ReloadBundleGroups(LocalRDBSource_c& source);

  // The worker's pass: the arrivals, then the handler of the state.
  void DoArrivals();
  void DoArrival(PatchArrival_s& arrival);
  [[nodiscard]] bool IsInboxEmpty();
  // Arrivals of downloads the engine's stop dropped the rest of: they belong to no run any more.
  void ClearInbox();
  // State handlers (worker).
  void DoFetchPatchInfo();
  void DoPatchInfoReady();
  void DoPatchingLocalFiles();
  void DoSelectBundles();
  void DoDownloadingResources();
  void DoOutOfDiskSpace();
  // The validation and restart requests of states 0, 8 and 12; true when one was served.
  bool ServeRequests(bool bWithRestart);
  void RunValidation(bool bCompact);
  void RunRestart();
  // Arrival handlers (worker), one per PatchDownload_e.
  void DoPatchInfo(PatchArrival_s& arrival);
  void DoLocalConfig(PatchArrival_s& arrival);
  void DoPatcherSetup(PatchArrival_s& arrival);
  void DoPatcherSetupConfig(PatchArrival_s& arrival);
  void DoFileList(PatchArrival_s& arrival);
  void DoBundleGroups(PatchArrival_s& arrival);
  void DoFullHashIndex(PatchArrival_s& arrival);
  void DoHashIndexDiff(PatchArrival_s& arrival);
  // The one place where a hash index becomes the local source's: import, prepatches (state 6,
  // then 7), the local index saved, and with bWriteIndexFile the index written as
  // "RDB/RDBHashIndex.bin" (an index merged from a diff). False (fatal 107 given): no import.
  bool DoImportIndex(bool bWriteIndexFile);
  // After a hash index import: prepatches, then state 7.
  void IndexUpdated();
  void FetchFileHashList(const String& targetPath, const String& rootHash);
  void RequestFullHashIndex(const String& rdbHash);
  void StartSelfUpdate();
  bool IsQueueEmpty();

  // Requests a download of the run whose result comes to the inbox as eKind.
  [[nodiscard]] bool RequestRunDownload(PatchDownload_e eKind, const String& target, const String& url,
                                        uint32_t nFlags);
  // The notifier (download manager's thread) of every such download; the task's user data is
  // the thread object. It only fills the inbox.
  template <PatchDownload_e eKind>
  static void OnDownloaded(HTTPTask_s* pTask);
  void Receive(PatchDownload_e eKind, HTTPTask_s& task);

  static std::atomic<PatchThread_c*> s_pInstance;

  PatchEngine_c& m_Engine;
  PatchStatusPort_c& m_Status;

  std::mutex m_InfoLock;
  // Guarded by m_InfoLock
  String m_LocalPatchVersion;
  PatchInfo_t m_PatchInfo;

  std::mutex m_InboxLock;
  std::deque<PatchArrival_s> m_Inbox;  // guarded by m_InboxLock

  std::atomic<uint32_t> m_nState { PATCHSTATE_FetchPatchInfo };
  RDBHashIndex m_HashIndex;
  FileTree_c m_FileTree;
  String m_FileHashesPath;
  std::atomic<bool> m_bValidateRequested { false };
  std::atomic<bool> m_bValidateParameter { false };
  std::atomic<bool> m_bRestartRequested { false };
  std::atomic<uint32_t> m_nValidationRuns { 0 };
  std::atomic<uint32_t> m_nDoneCount { 0 };
  // The loose files of this run have been queued: a validation returns to the hash index.
  std::atomic<bool> m_bLooseFilesQueued { false };
  // Loose files of the text folder are among them: once they are in, the text database is read
  // again (a first run starts without one).
  std::atomic<bool> m_bTextFilesQueued { false };
};
