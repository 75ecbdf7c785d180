// ASPatcher: the script object through which the movie and the update manager talk. Towards the
// movie it registers the 41 functions under the class name "Patcher" and emits the ten signals
// ("_global.com.PatcherInterface.Patcher.<Signal>.Emit"); towards the patch thread it is the
// status object of ASPatcherStatus_c (status text, progress, flags), whose changes UpdateSignals
// delivers to the movie, coalesced, once per main-loop pass.
//
// The user-interface host creates it (MakePtr), registers it ("Patcher"), gives it the movie view
// once the movie is loaded (SetMovieView) and calls UpdateSignals on every main-loop pass (the
// update timer of the main loop, period 0). The window it belongs to is reached through
// PatcherWindow_c; without one, "Cancel" and "StartGame" post WM_CLOSE to the main queue and the
// move and minimise functions do nothing.
//
// Threads: the movie functions and UpdateSignals run on the main thread; the status operations
// of the base class on any thread; the patch-notes and licence handlers on the download manager's
// thread. The base class's recursive lock guards every field except the language and display
// lists, which are written only during construction.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "config/DistributedValue.h"
#include "core/String.h"
#include "gui/DisplayModes.h"
#include "gui/ScriptInterface.h"
#include "patch/PatchStatus.h"

struct HTTPTask_s;
struct DownloadStats_s;

// The configuration key of the message server that serves "patchnotes.php" and "eula.php" (an
// address such as "http://messages.example.com/"; the publisher writes it).
inline constexpr const char* ASPATCHER_MessageServerKey = "MessageServerURL";
inline constexpr const char* ASPATCHER_ClassName = "Patcher";

// The window functions of the movie ("BeginMoveWindow", "MinimizeWindow", ...), given by the
// window front end. Main thread.
class PatcherWindow_c {
 public:
  virtual ~PatcherWindow_c() = default;
  virtual void BeginMove() {}
  virtual void EndMove() {}
  virtual void MoveBy(int32_t nDeltaX, int32_t nDeltaY) {
    (void)nDeltaX;
    (void)nDeltaY;
  }
  virtual void Minimize() {}
  // WM_CLOSE for the window; the default posts it to the main queue.
  virtual void PostClose();
};

class ASPatcher : public ASPatcherStatus_c, public ObsoleteActionScriptClass {
 public:
  // pWindow may be nullptr (see above); it must outlive the object.
  ASPatcher(PatcherWindow_c* pWindow, const DisplayInfo_s& display);
  ~ASPatcher() override;

  // The current script object, or nullptr.
  static ASPatcher* GetPatcher();

  // The movie view the signals go to (nullptr: none; signals wait, their flags stay set).
  void SetMovieView(MovieView_c* pMovie);
  // Emits SignalInitialize (the host, right after the movie has loaded).
  void EmitInitialize();
  // Once per main-loop pass (main thread): progress while downloading, then every pending signal.
  void UpdateSignals();

  // ---- the movie's functions ----
  double GetProgress();
  String GetTotalDownloadSize();
  bool GetShowEULAFlag();
  String GetEULAText();
  bool RequestEULA() override;
  int32_t GetLanguageCount();
  String GetLanguageName(int32_t nIndex);
  String GetLanguageCode(int32_t nIndex);
  int32_t GetLanguageSelection();
  void SelectLanguage(int32_t nIndex);
  bool CheckForDirectX10Hardware();
  int32_t GetScreenResX();
  int32_t GetScreenResY();
  int32_t GetDisplayModeCount();
  int32_t GetDisplayModeWidth(int32_t nIndex);
  int32_t GetDisplayModeHeight(int32_t nIndex);
  int32_t GetScreenModeSelection();
  void SelectScreenMode(int32_t nIndex);
  int32_t GetOptionIPointX(const String& name);
  int32_t GetOptionIPointY(const String& name);
  void SetOptionIPoint(const String& name, int32_t nX, int32_t nY);
  bool GetOptionBool(const String& name);
  void SetOptionBool(const String& name, bool bValue);
  int32_t GetOptionInt(const String& name);
  void SetOptionInt(const String& name, int32_t nValue);
  String GetOptionString(const String& name);
  void SetOptionString(const String& name, const String& value);
  int32_t GetBundleCount();
  String GetBundleName(uint32_t nIndex);
  bool IsBundleSelected(uint32_t nIndex);
  bool IsBundleMandatory(uint32_t nIndex);
  void ActivateBundle(uint32_t nIndex, bool bOn);
  void Cancel();
  void StartGame();
  void ShowExternalURL(const String& url);
  void BeginMoveWindow();
  void EndMoveWindow();
  void MoveWindow(int32_t nDeltaX, int32_t nDeltaY);
  void MinimizeWindow();
  void ValidateRDB(bool bCompact);
  void RestartDownload();

  // Test access.
  String GetPatchNotes();
  bool IsEULARequested();

 private:
  struct BundleGroupInfo_s {
    String m_Name;
    bool m_bMandatory { false };
  };

  void RegisterFunctions();
  void RequestPatchNotes();
  void BuildLanguageList();
  void BuildDisplayModeList(const DisplayInfo_s& display);
  void ApplyLowQualityTextures(bool bOn);
  void ApplyLowQualityAudio(bool bOn);
  void Emit(const char* pzSignal, std::vector<MovieValue_t> args);
  // The bundle group at nIndex of the local resource source; false when out of range.
  bool GetBundleGroup(uint32_t nIndex, BundleGroupInfo_s& group);

  static void OnPatchNotesDownloaded(HTTPTask_s* pTask);
  static void OnEULADownloaded(HTTPTask_s* pTask);

  PatcherWindow_c* m_pWindow;
  PatcherWindow_c m_DefaultWindow;

  // Guarded by m_Lock (the base class's)
  Ptr_c<MovieView_c> m_pMovie;
  String m_PatchNotes;
  String m_EULAText;
  String m_EulaRevision;
  bool m_bEULARequested { false };
  bool m_bEULARetrieved { false };
  // Built again when the update brings the text database (BuildLanguageList).
  std::vector<std::pair<String, String>> m_Languages;  // (display name, code)
  uint32_t m_nLanguageSelection { 0 };

  // Written during construction only.
  std::vector<String> m_AllowedLanguages;
  std::vector<DisplayMode_s> m_DisplayModes;
  uint32_t m_nScreenModeSelection { 0 };
  int32_t m_nScreenWidth { 0 };
  int32_t m_nScreenHeight { 0 };

  DistributedValue_c m_LowQualityTextures;
  DistributedValue_c m_LowQualityAudio;
};
