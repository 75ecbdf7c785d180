// ASPatcherStatus_c: the status side of the patcher script object. The patch thread, the
// download manager's thread and start-up report here what the user interface shows: the status
// text, the progress fraction and text, the download size, the licence flag with its marker file
// "PatcherState.bin", the resource database status, the fatal-error state and the change flags
// that tell the main thread which signal to emit next.
//
// The script object of the user interface (ASPatcher, with the movie functions, the signals and
// UpdateSignals) derives from this class and adds to it; the patch engine knows only this part,
// so it needs nothing of the user interface. There is at most one instance at a time
// (GetInstance); the constructor asserts it.
//
// Threads: every operation may be called from any thread. One recursive lock (GetLock) guards
// every field; the main thread takes it while it reads the fields and emits signals, and may
// call back in. After SetFatalError the status text and the progress never change again.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/String.h"
#include "platform/Thread.h"

// The change flags, one per signal, in the order in which the signals are emitted.
// clang-format off
enum : uint32_t {
  ASPATCHERCHANGE_StatusText          = 0x001,
  ASPATCHERCHANGE_Progress            = 0x002,
  ASPATCHERCHANGE_PatchNotes          = 0x004,
  ASPATCHERCHANGE_RDBStatus           = 0x008,
  ASPATCHERCHANGE_EULA                = 0x010,
  ASPATCHERCHANGE_DownloadSize        = 0x020,
  ASPATCHERCHANGE_PatchingDone        = 0x040,
  ASPATCHERCHANGE_ValidatingDone      = 0x080,
  ASPATCHERCHANGE_BundleGroupsUpdated = 0x100,
  ASPATCHERCHANGE_All                 = 0x1FF,
};
// clang-format on

// The marker file of a licence that must be accepted (relative to the current folder, which is
// the installation folder).
inline constexpr const char* ASPATCHER_EULAMarkerFile = "PatcherState.bin";
// The sound of a finished run.
inline constexpr const char* ASPATCHER_DoneSoundFile = "Data/data/PatchingDone.wav";

struct DownloadStats_s;

// The progress text and fraction of a download phase: empty with 1.0 when nothing is expected,
// empty with 0.0 before the first byte, else "<done>/<total>  -  <finished>/<queued>",
// "  -  <speed>/s" while the speed is known, and "  -  hh:mm:ss" (1 s to 99 h) or "  -  --:--:--".
[[nodiscard]] String FormatDownloadProgress(const DownloadStats_s& stats, float& fProgress);
// What the run waits for while a request waits for its next attempt: text 202 with the file's
// name, the coming attempt, the attempts allowed and the seconds until it.
[[nodiscard]] String FormatRetryWait(const String& fileName, uint32_t nAttempt, uint32_t nMaxAttempts,
                                     int64_t nSeconds);

// The numbers behind the progress text of a download phase, for a front end that lays out its
// own line (the console). m_bKnown is false outside a download phase, before its first byte and
// while the text says what a retry waits for.
struct ProgressFigures_s {
  bool m_bKnown { false };
  uint64_t m_nBytesDone { 0 };
  uint64_t m_nBytesTotal { 0 };
  uint32_t m_nFilesDone { 0 };
  uint32_t m_nFilesQueued { 0 };
  uint32_t m_nBytesPerSecond { 0 };  // 0 until a second has been measured
  uint32_t m_nSecondsLeft { 0 };     // 0 when not known (the text shows "--:--:--")
};

// The figures of FormatDownloadProgress's text (m_bKnown when the text is not empty).
[[nodiscard]] ProgressFigures_s MakeProgressFigures(const DownloadStats_s& stats);

// A copy of the status fields.
struct ASPatcherStatus_s {
  String m_StatusText;
  float m_fProgress { 0.0f };
  String m_ProgressText;
  ProgressFigures_s m_Figures;
  uint32_t m_nRetryAttempt { 0 };  // the attempt the progress text says a request waits for; 0: none
  uint32_t m_nFatalText { 0 };     // the patcher text number of the fatal error (0: none or unknown)
  String m_DownloadSizeText;
  bool m_bShowEULA { false };
  uint8_t m_nRDBStatus { 1 };
  bool m_bFailed { false };
  uint32_t m_nChanges { 0 };  // ASPATCHERCHANGE_* pending
};

class ASPatcherStatus_c;

// PatchStatusPort_c: the update run's way to the status object the player sees. The run's
// objects are built before the front end that makes the status object (the crash question asks
// the patch thread for a validation before there is a window), so they are handed the port, and
// the front end's status object is attached to it while it exists. Owner: the application shell
// (or a test); it outlives the objects it is handed to. Attach from one thread while the run's
// threads are stopped or only read it; Get from any thread.
class PatchStatusPort_c {
 public:
  // The status object that takes the reports from now on; nullptr: none (reports are dropped,
  // fatal texts only logged).
  void Attach(ASPatcherStatus_c* pStatus) { m_pStatus.store(pStatus); }
  ASPatcherStatus_c* Get() const { return m_pStatus.load(); }

 private:
  std::atomic<ASPatcherStatus_c*> m_pStatus { nullptr };
};

class ASPatcherStatus_c {
 public:
  // Reads "PatcherState.bin" into the licence flag. The derived script object requests the
  // licence text when the flag is set (RequestEULA), after its own construction.
  ASPatcherStatus_c();
  virtual ~ASPatcherStatus_c();
  ASPatcherStatus_c(const ASPatcherStatus_c&) = delete;
  ASPatcherStatus_c& operator=(const ASPatcherStatus_c&) = delete;

  // The object, or nullptr while there is none.
  static ASPatcherStatus_c* GetInstance() { return s_pInstance.load(); }

  // Text n of the patcher texts (0: empty); ignored after a fatal error.
  void SetStatusText(uint32_t nText);
  // Ignored after a fatal error. The figures go (the text is no download phase's).
  void SetProgress(float fProgress, const String& text);
  // Status text n; progress 0 and empty (first time only); failed; patching done flagged.
  void SetFatalError(uint32_t nText);
  // The same with the text's "%s" filled with argument (a file name).
  void SetFatalError(uint32_t nText, const String& argument);
  // Plays the completion sound, status text 1, progress 1 (unless failed), patching done
  // flagged. In automatic launch mode also clears the client hold and the licence flag and
  // posts the quit message to the main thread.
  void SetPatchingDone();
  // Stores the licence flag; on creates the empty "PatcherState.bin", off deletes it. When the
  // flag changes to on, RequestEULA is called.
  void SetShowEULAFlag(bool bOn);
  // Resource database status 0 -> 1 (flagged) and the low-quality settings applied again.
  void SetRDBReady();
  // Resource database status 1 -> 0 (flagged), as "RestartDownload" does.
  void ClearRDBStatus();
  // Once per main-loop pass, by every front end (main thread): the progress text and fraction
  // of a download phase from the download statistics (patch states 3, 5, 8 and 9); and, in any
  // state, while no transfer runs and a request waits for its next attempt, what it waits for
  // (FormatRetryWait), so a player never looks at a still screen without knowing why.
  void UpdateDownloadProgress();

  // The direct writes of the patch thread (each under the lock). The status text is never
  // written after a fatal error.
  void SetStatusTextDirect(const String& text);
  void SetDownloadSizeText(const String& text);
  void SetValidatingDone();
  void SetBundleGroupsUpdated();

  // Applies the named values "LowQualityTextures" and "LowQualityAudio" to the resource
  // manager's excluded types (the textures' reduced type 1010004; the audio types 1020005 and
  // 1020003): those of the process's patch engine, nothing while it is stopped.
  static void ApplyLowQualityValues();

  // Starts the licence download (the script side does it); true once the text is there. The
  // status side has no licence server: false.
  virtual bool RequestEULA() { return false; }

  bool IsFailed();
  ASPatcherStatus_s GetStatus();
  // The pending change flags; they are cleared.
  uint32_t TakeChanges();
  Platform_n::CriticalSection_c& GetLock() { return m_Lock; }

 protected:
  // Lock held.
  void SetStatusTextLocked(const String& text);
  void FlagChange(uint32_t nChange) { m_nChanges |= nChange; }

  Platform_n::CriticalSection_c m_Lock;
  // Guarded by m_Lock
  String m_StatusText;
  float m_fProgress { 0.0f };
  String m_ProgressText;
  String m_DownloadSizeText;
  bool m_bShowEULA { false };
  uint8_t m_nRDBStatus { 1 };
  bool m_bFailed { false };
  uint32_t m_nChanges { 0 };
  bool m_bShowingRetryWait { false };  // the progress text is FormatRetryWait's
  ProgressFigures_s m_Figures;
  uint32_t m_nRetryAttempt { 0 };
  uint32_t m_nFatalText { 0 };

 private:
  // SetFatalError with its text made.
  void SetFatalErrorText(uint32_t nText, const String& text);

  static std::atomic<ASPatcherStatus_c*> s_pInstance;
};
