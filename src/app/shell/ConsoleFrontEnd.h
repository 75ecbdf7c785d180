// ConsoleFrontEnd_c: the console front end ("-headless", and every start without a display).
//
// It creates the status object the patch engine reports to and reads it once per main-loop pass
// through its update timer, as the movie's script object does: the status text becomes a line
// on standard output, the download size a line, the progress a one-line bar redrawn in place on
// a terminal (plain progress lines at most once a second otherwise). When the run ends it closes
// the program: after a fatal error with the error text on standard error and exit status 1;
// after a successful run with status 0 and, with "-play", the client hold cleared and the
// licence flag removed, as the play button ("StartGame") does, so the shutdown starts the
// client. A close request before the end gives exit status 130.
//
// Main thread only.
#pragma once

#include <cstdio>
#include <memory>

#include "app/shell/EventTimer.h"
#include "app/shell/PatcherFrontEnd.h"
#include "patch/ASPatcher.h"

class ConsoleFrontEnd_c final : public PatcherFrontEnd_c, public SignalTarget {
 public:
  struct Settings_s {
    bool m_bPlay { false };
    std::FILE* m_pOut { stdout };
    std::FILE* m_pErr { stderr };
    // -1: asked from the output (a terminal gets the bar); 0 or 1: as given (tests).
    int m_nTerminal { -1 };
    int m_nColumns { 0 };  // 0: the terminal's width, 80 when unknown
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
  void PrintLine(std::FILE* pStream, const String& text);
  void DrawProgress(float fProgress, const String& text, bool bForce);
  void ClearBar();
  void Finish(const ASPatcherStatus_s& status);
  double Now() const;

  Settings_s m_Settings;
  bool m_bTerminal { false };
  int m_nColumns { 80 };
  std::unique_ptr<ASPatcherStatus_c> m_pStatus;
  std::unique_ptr<EventTimer_c> m_pUpdateTimer;

  String m_LastStatusText;
  String m_LastDownloadSize;
  String m_LastProgressText;
  float m_fLastProgress { -1.0f };
  double m_fLastProgressTime { -10.0 };
  bool m_bBarShown { false };
  bool m_bEULAAnnounced { false };
  bool m_bFinished { false };
  int m_nExitCode { SHELLEXIT_Success };
  double m_fStartTime { 0.0 };
};
