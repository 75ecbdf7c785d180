// ConsoleFrontEnd_c: the console front end ("-headless", and every start without a display).
//
// It creates the status object the patch engine reports to and reads it once per main-loop pass
// through its update timer, as the movie's script object does, and writes through the shell's
// ConsoleOutput_c. Each status text becomes a line on standard output, the download size a line.
// On a terminal the progress is one bar line redrawn in place at most four times a second: the
// phase (the status text), the bar, the percentage and the window's figures (bytes done and
// expected, files, speed, time left), or the text the window shows instead (a retry it waits
// for). Elsewhere the progress is plain lines: one when a phase's progress reaches the next
// tenth, one when a retry begins to wait.
//
// When the run ends it closes the program: after a fatal error with the error text on standard
// error, a second line saying what to do next, and exit status 1; after a successful run with
// status 0 and, with "-play", the client hold cleared and the licence flag removed, as the play
// button ("StartGame") does, so the shutdown starts the client. A close request before the end
// gives exit status 130.
//
// Main thread only.
#pragma once

#include <memory>

#include "app/shell/ConsoleOutput.h"
#include "app/shell/EventTimer.h"
#include "app/shell/PatcherFrontEnd.h"
#include "patch/PatchStatus.h"

// The bar line: "<phase> [####------]  42%  <figures or text>" (the phase without its trailing
// dots), never wider than nColumns - 1 (a line as wide as the terminal would wrap and could not
// be redrawn in place). The bar is 10 characters wide up to 80 columns, 30 from 120. What does
// not fit goes in this order: the file count, the end of the phase, the rest.
[[nodiscard]] String FormatConsoleBar(const String& phase, float fProgress, const ProgressFigures_s& figures,
                                      const String& text, int nColumns);
// The figures as a person reads them: "3.32/7.78 MB  77/197 files  825 KB/s  0:05 left" (the
// speed and the time left while known). Without the file count when bWithFiles is false.
[[nodiscard]] String FormatConsoleFigures(const ProgressFigures_s& figures, bool bWithFiles = true);
// What to do after the fatal error of patcher text nText: one line for the console. The
// installation folder and the bytes the download still needed (0: unknown) fill it in.
[[nodiscard]] String FatalErrorHint(uint32_t nText, const String& installFolder, uint64_t nBytesStillNeeded);

class ConsoleFrontEnd_c final : public PatcherFrontEnd_c, public SignalTarget {
 public:
  struct Settings_s {
    bool m_bPlay { false };
    ConsoleOutput_c* m_pOutput { nullptr };       // required; outlives the front end
    TimerService_c* m_pTimerService { nullptr };  // the main loop's when nullptr
  };

  explicit ConsoleFrontEnd_c(const Settings_s& settings);
  ~ConsoleFrontEnd_c() override;

  [[nodiscard]] bool Initialise() override;
  void RenderFrame() override {}
  void HandleMessage(const Platform_n::QueuedMessage_s& message) override;
  int GetExitCode() const override { return m_nExitCode; }

  // One read of the status object.
  void Update();
  // The update timer's slot.
  void OnUpdateTimer(EventTimer_c* pTimer) {
    (void)pTimer;
    Update();
  }
  bool IsFinished() const { return m_bFinished; }

 private:
  void ShowProgress(const ASPatcherStatus_s& status, bool bNewPhase);
  void DrawBar(bool bForce);
  void Finish(const ASPatcherStatus_s& status);
  double Now() const;

  Settings_s m_Settings;
  ConsoleOutput_c& m_Output;
  std::unique_ptr<ASPatcherStatus_c> m_pStatus;
  std::unique_ptr<EventTimer_c> m_pUpdateTimer;

  String m_LastStatusText;
  String m_LastDownloadSize;
  // The bar's parts as last read; m_bBarPending: changed since it was last drawn.
  float m_fProgress { 0.0f };
  ProgressFigures_s m_Figures;
  String m_ProgressText;
  bool m_bBarPending { false };
  String m_LastBar;
  double m_fLastBarTime { -10.0 };
  // Plain lines: the tenth of the phase's progress last printed (-1: none yet), the retry
  // attempt last printed.
  int m_nLastTenth { -1 };
  uint32_t m_nLastRetryAttempt { 0 };
  // The last figures of a download (what the run still needed when it failed).
  ProgressFigures_s m_LastDownload;
  bool m_bEULAAnnounced { false };
  bool m_bFinished { false };
  int m_nExitCode { SHELLEXIT_Success };
  double m_fStartTime { 0.0 };
};
