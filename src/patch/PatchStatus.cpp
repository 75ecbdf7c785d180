/*
 * Keeps the state a front end shows during an update and works out the texts of a running
 * download. Worker threads write through the setters, which change fields under the lock and set a
 * bit for each kind of change; a reader collects the bits with TakeChanges and copies the fields
 * with GetStatus. Download progress is pulled instead: UpdateDownloadProgress asks the HTTP
 * manager for its numbers and hands them to the formatting functions at the end. A fatal error
 * acts as a latch, since m_bFailed is tested before texts and progress are written and is not
 * cleared here.
 */
#include "patch/PatchStatus.h"

#include <algorithm>
#include <mutex>

#include "config/DistributedValue.h"
#include "core/Assert.h"
#include "core/Debug.h"
#include "core/FileSystem.h"
#include "core/IOFile.h"
#include "http/HTTPManager.h"
#include "patch/FormatByteSize.h"
#include "patch/PatchThread.h"
#include "patch/PatcherText.h"
#include "patch/ProcessValues.h"
#include "platform/File.h"
#include "platform/MessageQueue.h"
#include "platform/Process.h"
#include "rdb/store/ResourceManager.h"

namespace {

constexpr uint32_t kLowQualityTextureType = 1010004;
constexpr uint32_t kLowQualityAudioTypes[] = { 1020005, 1020003 };
// The completion sound is short; a player that hangs (no sound server) is not waited for longer.
constexpr uint32_t kSoundWaitMs = 10000;
// Shared by FormatDownloadProgress and MakeProgressFigures, so that the text and the figures call
// the same times unknown.
constexpr int32_t kMaxRemainingSeconds = 356400;  // 99 hours

// Plays a WAV file with the desktop's player when one is installed; silent otherwise. Returns
// when it has finished (the original plays synchronously), at most after kSoundWaitMs.
void PlaySoundFile(const String& path) {
  if (!Platform_n::IsRegularFile(path)) return;
  // The players are tried in this order. One that cannot be started, runs out of time or ends with
  // an error code gives the next its turn; the first success returns.
  for (const char* pzPlayer : { "paplay", "aplay" }) {
    Platform_n::SpawnRequest_s request;
    request.m_Program = pzPlayer;
    if (String(pzPlayer) == "aplay") request.m_Arguments.push_back("-q");
    request.m_Arguments.push_back(path);
    int nPid = 0;
    if (!Platform_n::SpawnProcess(request, &nPid)) continue;
    int nExitCode = 0;
    if (Platform_n::WaitForChild(nPid, kSoundWaitMs, &nExitCode) && nExitCode == 0) return;
  }
}

}  // namespace

// Atomic because GetInstance reads it from other threads without taking the object's lock.
std::atomic<ASPatcherStatus_c*> ASPatcherStatus_c::s_pInstance { nullptr };

ASPatcherStatus_c::ASPatcherStatus_c() {
  ASH_ASSERT_MSG(s_pInstance.load() == nullptr, "There is already an ASPatcher object\n");
  s_pInstance.store(this);
  // The licence flag outlives the process through this file: a licence still open when the program
  // ended is asked for again at the next start.
  m_bShowEULA = Platform_n::PathExists(ASPATCHER_EULAMarkerFile);
}

ASPatcherStatus_c::~ASPatcherStatus_c() {
  ASPatcherStatus_c* pSelf = this;
  // Clears the pointer only if it still names this object. The exchange overwrites its first
  // argument when the comparison fails, which is why it gets a local copy of "this".
  s_pInstance.compare_exchange_strong(pSelf, nullptr);
}

void ASPatcherStatus_c::SetStatusTextLocked(const String& text) {
  // This test protects the text of the first fatal error from every later status text, so
  // SetFatalErrorText has to write its own text before it sets m_bFailed.
  if (m_bFailed) return;
  m_StatusText = text;
  FlagChange(ASPATCHERCHANGE_StatusText);
  dbPrint(DBLEVEL_Detail2, "Patcher", "Status: %s\n", text.c_str());
}

void ASPatcherStatus_c::SetStatusText(uint32_t nText) {
  String text = GetPatcherText(nText);  // looked up outside the lock: the text database has its own
  std::lock_guard<Platform_n::CriticalSection_c> guard(m_Lock);
  SetStatusTextLocked(text);
}

void ASPatcherStatus_c::SetStatusTextDirect(const String& text) {
  std::lock_guard<Platform_n::CriticalSection_c> guard(m_Lock);
  SetStatusTextLocked(text);
}

void ASPatcherStatus_c::SetProgress(float fProgress, const String& text) {
  std::lock_guard<Platform_n::CriticalSection_c> guard(m_Lock);
  if (m_bFailed) return;
  m_fProgress = fProgress;
  m_ProgressText = text;
  // Figures and retry attempt belong to the text they were made for. A caller that has them must
  // store them after this call, as UpdateDownloadProgress does, or they are wiped here.
  m_Figures = ProgressFigures_s();
  m_nRetryAttempt = 0;
  FlagChange(ASPATCHERCHANGE_Progress);
}

void ASPatcherStatus_c::SetFatalError(uint32_t nText) { SetFatalErrorText(nText, GetPatcherText(nText)); }

void ASPatcherStatus_c::SetFatalError(uint32_t nText, const String& argument) {
  SetFatalErrorText(nText, FillTextArguments(GetPatcherText(nText), { argument }));
}

// The first fatal error wins. A second call changes neither the text nor m_nFatalText and is not
// logged, but it flags PatchingDone again.
void ASPatcherStatus_c::SetFatalErrorText(uint32_t nText, const String& text) {
  std::lock_guard<Platform_n::CriticalSection_c> guard(m_Lock);
  // The front ends show the text themselves (the console with what to do next).
  if (!m_bFailed) dbPrint(DBLEVEL_Error | DBFLAG_LogOnly, "Patcher", "%s\n", text.c_str());
  // Has to run while m_bFailed is still false, otherwise the error text would be dropped like any
  // other late status text.
  SetStatusTextLocked(text);
  if (!m_bFailed) {
    m_ProgressText.clear();
    m_fProgress = 0.0f;
    m_Figures = ProgressFigures_s();
    m_nRetryAttempt = 0;
    m_nFatalText = nText;
    FlagChange(ASPATCHERCHANGE_Progress);
  }
  m_bFailed = true;
  FlagChange(ASPATCHERCHANGE_PatchingDone);
}

void ASPatcherStatus_c::SetPatchingDone() {
  // Played without the lock: the main thread must not wait for the sound.
  PlaySoundFile(ASPATCHER_DoneSoundFile);
  String text = GetPatcherText(PATCHERTEXT_UpToDate);
  {
    // The lock covers the fields only. It is released before the steps for automatic launch, which
    // touch process values, the marker file and the message queue.
    std::lock_guard<Platform_n::CriticalSection_c> guard(m_Lock);
    SetStatusTextLocked(text);
    // After a failure the progress stays at zero and the error text stays in place; only the
    // PatchingDone flag below is still raised.
    if (!m_bFailed) {
      m_ProgressText.clear();
      m_fProgress = 1.0f;
      FlagChange(ASPATCHERCHANGE_Progress);
    }
    FlagChange(ASPATCHERCHANGE_PatchingDone);
  }
  if (ProcessValues_n::IsAutoLaunchMode()) {
    ProcessValues_n::SetHoldClientLaunch(false);
    SetShowEULAFlag(false);
    Platform_n::GetMainMessageQueue().PostQuit(0);
  }
}

void ASPatcherStatus_c::SetShowEULAFlag(bool bOn) {
  bool bRequest = false;
  {
    std::lock_guard<Platform_n::CriticalSection_c> guard(m_Lock);
    // An unchanged flag leaves the marker file alone and does not start a second licence request.
    if (bOn == m_bShowEULA) return;
    m_bShowEULA = bOn;
    if (bOn) {
      Platform_n::File_c marker;
      // Failing to create the marker is only a warning: the flag holds for this process, but the
      // next start will not find it.
      if (!marker.Open(ASPATCHER_EULAMarkerFile, Platform_n::FILEOPEN_Write | Platform_n::FILEOPEN_Create)) {
        dbPrint(DBLEVEL_Warning, "Patcher", "Could not create %s: %s\n", ASPATCHER_EULAMarkerFile,
                Platform_n::ErrorText(marker.LastError()).c_str());
      }
    } else {
      (void)DeleteFile(IOFILEFLAG_Read, ASPATCHER_EULAMarkerFile);
    }
    bRequest = bOn;
  }
  // Called after the lock is released, because a derived class overrides RequestEULA and starts a
  // download there.
  if (bRequest) (void)RequestEULA();
}

void ASPatcherStatus_c::SetRDBReady() {
  {
    std::lock_guard<Platform_n::CriticalSection_c> guard(m_Lock);
    // The status starts at 1, so this goes on only after ClearRDBStatus has set it to 0. Any other
    // call returns here, before the low-quality values are applied.
    if (m_nRDBStatus != 0) return;
    m_nRDBStatus = 1;
    FlagChange(ASPATCHERCHANGE_RDBStatus);
  }
  ApplyLowQualityValues();
}

void ASPatcherStatus_c::ClearRDBStatus() {
  std::lock_guard<Platform_n::CriticalSection_c> guard(m_Lock);
  if (m_nRDBStatus == 0) return;
  m_nRDBStatus = 0;
  FlagChange(ASPATCHERCHANGE_RDBStatus);
}

void ASPatcherStatus_c::SetDownloadSizeText(const String& text) {
  std::lock_guard<Platform_n::CriticalSection_c> guard(m_Lock);
  m_DownloadSizeText = text;
  FlagChange(ASPATCHERCHANGE_DownloadSize);
}

void ASPatcherStatus_c::SetValidatingDone() {
  std::lock_guard<Platform_n::CriticalSection_c> guard(m_Lock);
  FlagChange(ASPATCHERCHANGE_ValidatingDone);
}

void ASPatcherStatus_c::SetBundleGroupsUpdated() {
  std::lock_guard<Platform_n::CriticalSection_c> guard(m_Lock);
  FlagChange(ASPATCHERCHANGE_BundleGroupsUpdated);
}

// Each setting is applied in both directions: switching it off removes the exclusion that an
// earlier call added.
void ASPatcherStatus_c::ApplyLowQualityValues() {
  // The script interface's settings apply to the process's update run.
  ResourceManager_c* pManager = PatchEngine_c::Process().GetResourceManager();
  if (pManager == nullptr) return;
  if (DistributedValue_c::GetValue("LowQualityTextures").ToBool()) {
    pManager->AddExcludedType(kLowQualityTextureType);
  } else {
    pManager->RemoveExcludedType(kLowQualityTextureType);
  }
  bool bLowAudio = DistributedValue_c::GetValue("LowQualityAudio").ToBool();
  for (uint32_t nType : kLowQualityAudioTypes) {
    if (bLowAudio) {
      pManager->AddExcludedType(nType);
    } else {
      pManager->RemoveExcludedType(nType);
    }
  }
}

bool ASPatcherStatus_c::IsFailed() {
  std::lock_guard<Platform_n::CriticalSection_c> guard(m_Lock);
  return m_bFailed;
}

// All fields are copied under one lock, so text, fraction and figures belong together. The pending
// flags are copied too but stay pending; only TakeChanges clears them.
ASPatcherStatus_s ASPatcherStatus_c::GetStatus() {
  std::lock_guard<Platform_n::CriticalSection_c> guard(m_Lock);
  ASPatcherStatus_s status;
  status.m_StatusText = m_StatusText;
  status.m_fProgress = m_fProgress;
  status.m_ProgressText = m_ProgressText;
  status.m_Figures = m_Figures;
  status.m_nRetryAttempt = m_nRetryAttempt;
  status.m_nFatalText = m_nFatalText;
  status.m_DownloadSizeText = m_DownloadSizeText;
  status.m_bShowEULA = m_bShowEULA;
  status.m_nRDBStatus = m_nRDBStatus;
  status.m_bFailed = m_bFailed;
  status.m_nChanges = m_nChanges;
  return status;
}

uint32_t ASPatcherStatus_c::TakeChanges() {
  // Reading and clearing happen under one lock, so a flag raised by another thread in between
  // cannot get lost.
  std::lock_guard<Platform_n::CriticalSection_c> guard(m_Lock);
  uint32_t nChanges = m_nChanges;
  m_nChanges = 0;
  return nChanges;
}

// ---- download progress ------------------------------------------------------------------------

void ASPatcherStatus_c::UpdateDownloadProgress() {
  if (IsFailed()) return;
  PatchThread_c* pThread = PatchThread_c::GetInstance();
  if (pThread == nullptr) return;
  PatchEngine_c& engine = PatchEngine_c::Process();
  HTTPManager_c& http = engine.Http();
  HTTPRetryWait_s wait;
  const bool bWaiting = http.GetRetryWait(wait);
  const uint32_t nState = pThread->GetState();
  const bool bDownloadPhase = nState == PATCHSTATE_PatchingLocalFiles || nState == PATCHSTATE_FetchingHashIndex ||
                              nState == PATCHSTATE_DownloadingResources || nState == PATCHSTATE_UpdatingPatcher;
  // SetProgress below takes the same lock again, which works because it is recursive. Holding it
  // across the branch keeps the progress and the figures or attempt stored after it in one piece
  // for readers.
  std::lock_guard<Platform_n::CriticalSection_c> guard(m_Lock);
  if (bWaiting) {
    std::string_view name =
        wait.m_TargetFile.empty() ? std::string_view(wait.m_URL) : std::string_view(wait.m_TargetFile);
    // Keeps the part after the last slash or backslash, so "rdb/full/ab" becomes "ab". Without a
    // separator find_last_of gives npos, and npos + 1 is 0, so the whole name stays.
    name = name.substr(name.find_last_of("/\\") + 1);
    SetProgress(m_fProgress, FormatRetryWait(String(name), wait.m_nAttempt, wait.m_nMaxAttempts, wait.m_nSeconds));
    // Stored after SetProgress, which sets the attempt back to 0.
    m_nRetryAttempt = wait.m_nAttempt;
  } else if (bDownloadPhase && engine.IsRunning()) {
    float fProgress = 0.0f;
    DownloadStats_s stats = http.GetStatistics();
    String text = FormatDownloadProgress(stats, fProgress);
    SetProgress(fProgress, text);
    // Also after SetProgress, which empties the figures.
    m_Figures = MakeProgressFigures(stats);
  } else if (m_bShowingRetryWait) {
    SetProgress(m_fProgress, String());  // the attempt has begun
  }
  // Remembered for the next call: when the wait is over and no download phase takes over the line,
  // the old waiting text is removed once.
  m_bShowingRetryWait = bWaiting;
}

String FormatRetryWait(const String& fileName, uint32_t nAttempt, uint32_t nMaxAttempts, int64_t nSeconds) {
  return FillTextArguments(
      GetPatcherText(PATCHERTEXT_RetryWait),
      { fileName, std::to_string(nAttempt), std::to_string(nMaxAttempts), std::to_string(nSeconds) });
}

ProgressFigures_s MakeProgressFigures(const DownloadStats_s& stats) {
  ProgressFigures_s figures;
  // Returning early for zero and negative counts also keeps the casts to unsigned below from
  // turning a negative number into a huge one.
  if (stats.m_nBytesExpected <= 0 || stats.m_nBytesDownloaded <= 0) return figures;
  figures.m_bKnown = true;
  figures.m_nBytesDone = static_cast<uint64_t>(stats.m_nBytesDownloaded);
  figures.m_nBytesTotal = static_cast<uint64_t>(stats.m_nBytesExpected);
  // Failed files count as finished here and in the text, so the count can reach the number queued
  // even when some did not arrive.
  figures.m_nFilesDone = static_cast<uint32_t>(std::max(0, stats.m_nFilesSucceeded + stats.m_nFilesFailed));
  figures.m_nFilesQueued = static_cast<uint32_t>(std::max(0, stats.m_nFilesQueued));
  figures.m_nBytesPerSecond = static_cast<uint32_t>(std::max(0, stats.m_nSpeed));
  // The same cut as the text's: whole seconds from 1 s to 99 h, else unknown.
  float fRemaining = stats.m_fTimeRemaining;
  // The upper bound is one second above the maximum because the value is truncated: 356400.9 still
  // gives 356400. A NaN fails both comparisons and leaves the time unknown.
  if (fRemaining >= 1.0f && fRemaining < float(kMaxRemainingSeconds + 1))
    figures.m_nSecondsLeft = static_cast<uint32_t>(fRemaining);
  return figures;
}

String FormatDownloadProgress(const DownloadStats_s& stats, float& fProgress) {
  // Tested first, so that the division at the end never has a zero divisor.
  if (stats.m_nBytesExpected == 0) {
    fProgress = 1.0f;
    return {};
  }
  if (stats.m_nBytesDownloaded == 0) {
    fProgress = 0.0f;
    return {};
  }
  String text = FormatByteSize(static_cast<uint64_t>(stats.m_nBytesDownloaded)) + "/" +
                FormatByteSize(static_cast<uint64_t>(stats.m_nBytesExpected));
  text += StringPrintf("  -  %d/%d", stats.m_nFilesSucceeded + stats.m_nFilesFailed, stats.m_nFilesQueued);
  if (stats.m_nSpeed != 0) text += "  -  " + FormatByteSize(static_cast<uint64_t>(stats.m_nSpeed)) + "/s";
  // Truncated to whole seconds; a float beyond the integer range counts as unknown.
  float fRemaining = stats.m_fTimeRemaining;
  // The range is tested before the cast, since converting a float that does not fit into an
  // integer is undefined. 0 stands for unknown.
  int32_t nRemaining =
      (fRemaining >= 1.0f && fRemaining < float(kMaxRemainingSeconds + 1)) ? static_cast<int32_t>(fRemaining) : 0;
  if (nRemaining >= 1 && nRemaining <= kMaxRemainingSeconds) {
    // 3725 seconds give 1 hour, 62 % 60 = 2 minutes and 5 seconds: "01:02:05". The largest value,
    // 356400, gives "99:00:00", so the hours never need a third digit.
    text += StringPrintf("  -  %02d:%02d:%02d", nRemaining / 3600, (nRemaining / 60) % 60, nRemaining % 60);
  } else {
    text += "  -  --:--:--";
  }
  // Divided as double because a float cannot hold large byte counts exactly. 1536 of 10240 bytes
  // give 0.15.
  fProgress = static_cast<float>(double(stats.m_nBytesDownloaded) / double(stats.m_nBytesExpected));
  return text;
}
