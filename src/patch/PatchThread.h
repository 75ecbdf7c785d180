// PatchThread_c: one complete update of the installation as a state machine, run by the worker
// thread "Patcher Utility Thread" and by the completion notifiers of the HTTP download manager.
// A notifier does its work, stores the next state and wakes the worker; the worker does the
// steps that need the download queue to be empty. The run: patch information and self-update,
// loose files, the resource hash index (kept, diff or full download), prepatch import, bundle
// selection and resource planning, resource downloads, done (state 12).
//
// Everything the user sees goes to ASPatcherStatus_c (when there is one). The engine objects
// (download manager, resource manager, local source, planner) are those of PatchEngine.h.
//
// Threads: the worker, the download manager's thread (notifiers) and the main thread (start,
// stop, validation and restart requests). The state is one atomic value; every write goes
// through SetState, which logs the transition and then wakes the worker. The patch information
// is guarded by its own lock. The hash index and the file tree are filled by the worker and by
// notifiers at distinct steps of the run, never at once. Owner: the application shell (one
// object for the process); stop it (Stop) before the download manager is shut down.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string_view>

#include "core/String.h"
#include "patch/FileTree.h"
#include "patch/PatchInfo.h"
#include "platform/Thread.h"
#include "rdb/RDBHashIndex.h"

struct HTTPTask_s;

// The states (the numbers are fixed: the user interface and the shell read them).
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
  PatchThread_c();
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
  // After a hash index import: prepatches, then state 7 (worker or download manager's thread).
  void IndexUpdated();
  void FetchFileHashList(const String& targetPath, const String& rootHash);
  void RequestFullHashIndex(const String& rdbHash);
  void StartSelfUpdate();
  bool IsQueueEmpty();

  // Notifiers (download manager's thread); the task's user data is the thread object.
  static void OnPatchInfoDownloaded(HTTPTask_s* pTask);
  static void OnLocalConfigDownloaded(HTTPTask_s* pTask);
  static void OnPatcherSetupDownloaded(HTTPTask_s* pTask);
  static void OnPatcherSetupConfigDownloaded(HTTPTask_s* pTask);
  static void OnFileHashListDownloaded(HTTPTask_s* pTask);
  static void OnFullHashIndexDownloaded(HTTPTask_s* pTask);
  static void OnHashIndexDiffDownloaded(HTTPTask_s* pTask);

  static std::atomic<PatchThread_c*> s_pInstance;

  std::mutex m_InfoLock;
  // Guarded by m_InfoLock
  String m_LocalPatchVersion;
  PatchInfo_t m_PatchInfo;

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

// The installation-relative name joined to the installation folder (the name itself while no
// folder is set).
[[nodiscard]] String MakeInstallPath(std::string_view name);
