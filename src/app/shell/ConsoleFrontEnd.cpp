#include "app/shell/ConsoleFrontEnd.h"

#include <algorithm>
#include <cmath>

#include "app/shell/ApplicationClock.h"
#include "core/Debug.h"
#include "patch/ProcessValues.h"
#include "platform/Clock.h"
#include "platform/SystemProbes.h"

namespace {

// Redraws of the bar on a terminal, and progress lines elsewhere, are spaced at least this far.
constexpr double kBarIntervalSeconds = 0.1;
constexpr double kLineIntervalSeconds = 1.0;

}  // namespace

ConsoleFrontEnd_c::ConsoleFrontEnd_c(const Settings_s& settings) : m_Settings(settings) {
  int nFd = fileno(m_Settings.m_pOut);
  m_bTerminal = m_Settings.m_nTerminal >= 0 ? m_Settings.m_nTerminal != 0 : Platform_n::GetTerminalColumns(nFd) > 0;
  m_nColumns = m_Settings.m_nColumns > 0 ? m_Settings.m_nColumns : Platform_n::GetTerminalColumns(nFd);
  if (m_nColumns <= 0) m_nColumns = 80;
}

ConsoleFrontEnd_c::~ConsoleFrontEnd_c() {
  m_pUpdateTimer.reset();  // the timer stops before the status object goes
  ClearBar();
}

double ConsoleFrontEnd_c::Now() const { return static_cast<double>(Platform_n::MonotonicMs()) * 0.001; }

bool ConsoleFrontEnd_c::Initialise() {
  m_pStatus = std::make_unique<ASPatcherStatus_c>();
  m_pUpdateTimer = std::make_unique<EventTimer_c>(Variant(), m_Settings.m_pTimerService);
  (void)m_pUpdateTimer->GetSignal().Connect(this, &ConsoleFrontEnd_c::OnUpdateTimer);
  m_pUpdateTimer->Start();
  m_fStartTime = Now();
  return true;
}

void ConsoleFrontEnd_c::HandleMessage(const Platform_n::QueuedMessage_s& message) {
  if (message.m_nMessage == Platform_n::WM_CLOSE && !m_bFinished) {
    ClearBar();
    std::fprintf(m_Settings.m_pErr, "Cancelled.\n");
    std::fflush(m_Settings.m_pErr);
    m_nExitCode = SHELLEXIT_Cancelled;
    m_bFinished = true;
  }
  PatcherFrontEnd_c::HandleMessage(message);
}

void ConsoleFrontEnd_c::ClearBar() {
  if (!m_bBarShown) return;
  std::fputs("\r\033[K", m_Settings.m_pOut);
  std::fflush(m_Settings.m_pOut);
  m_bBarShown = false;
}

void ConsoleFrontEnd_c::PrintLine(std::FILE* pStream, const String& text) {
  bool bRedraw = m_bBarShown;
  ClearBar();
  std::fprintf(pStream, "%s\n", text.c_str());
  std::fflush(pStream);
  if (bRedraw) DrawProgress(m_fLastProgress, m_LastProgressText, true);
}

void ConsoleFrontEnd_c::DrawProgress(float fProgress, const String& text, bool bForce) {
  double fNow = Now();
  fProgress = std::clamp(fProgress, 0.0f, 1.0f);
  int nPercent = static_cast<int>(std::floor(fProgress * 100.0f));
  bool bChanged = fProgress != m_fLastProgress || text != m_LastProgressText;
  m_fLastProgress = fProgress;
  m_LastProgressText = text;
  if (m_bTerminal) {
    if (!bForce && (!bChanged || fNow - m_fLastProgressTime < kBarIntervalSeconds) && fProgress < 1.0f) return;
    int nBarWidth = std::clamp(m_nColumns / 3, 10, 40);
    int nFilled = static_cast<int>(fProgress * static_cast<float>(nBarWidth));
    String line = "\r[" + String(static_cast<size_t>(nFilled), '#') + String(static_cast<size_t>(nBarWidth - nFilled), '-') +
                  "] " + StringPrintf("%3d%%", nPercent);
    if (!text.empty()) line += "  " + text;
    // Never wider than the terminal: a wrapped bar could not be redrawn in place.
    size_t nMax = static_cast<size_t>(std::max(m_nColumns - 1, 20)) + 1;  // + the "\r"
    if (line.size() > nMax) line.resize(nMax);
    std::fputs(line.c_str(), m_Settings.m_pOut);
    std::fputs("\033[K", m_Settings.m_pOut);
    std::fflush(m_Settings.m_pOut);
    m_bBarShown = true;
  } else {
    if (!bChanged || (fNow - m_fLastProgressTime < kLineIntervalSeconds && fProgress < 1.0f)) return;
    String line = StringPrintf("Progress %3d%%", nPercent);
    if (!text.empty()) line += "  " + text;
    std::fprintf(m_Settings.m_pOut, "%s\n", line.c_str());
    std::fflush(m_Settings.m_pOut);
  }
  m_fLastProgressTime = fNow;
}

void ConsoleFrontEnd_c::Update() {
  if (m_bFinished || !m_pStatus) return;
  // The figures the window shows: bytes, files, speed, time left, or the retry the run waits for.
  m_pStatus->UpdateDownloadProgress();
  ASPatcherStatus_s status;
  uint32_t nChanges;
  {
    std::lock_guard<Platform_n::CriticalSection_c> guard(m_pStatus->GetLock());
    nChanges = m_pStatus->TakeChanges();
    if (nChanges == 0) return;
    status = m_pStatus->GetStatus();
  }
  if ((nChanges & ASPATCHERCHANGE_StatusText) && status.m_StatusText != m_LastStatusText) {
    m_LastStatusText = status.m_StatusText;
    // A fatal text goes to standard error when the run ends.
    if (!status.m_bFailed) PrintLine(m_Settings.m_pOut, status.m_StatusText);
  }
  if ((nChanges & ASPATCHERCHANGE_DownloadSize) && status.m_DownloadSizeText != m_LastDownloadSize) {
    m_LastDownloadSize = status.m_DownloadSizeText;
    if (!m_LastDownloadSize.empty()) PrintLine(m_Settings.m_pOut, "Download size: " + m_LastDownloadSize);
  }
  if ((nChanges & ASPATCHERCHANGE_EULA) || (status.m_bShowEULA && !m_bEULAAnnounced)) {
    if (status.m_bShowEULA && !m_bEULAAnnounced) {
      m_bEULAAnnounced = true;
      PrintLine(m_Settings.m_pOut, "A new licence agreement applies; starting the game with -play accepts it.");
    }
  }
  if ((nChanges & ASPATCHERCHANGE_ValidatingDone) != 0) PrintLine(m_Settings.m_pOut, "Validation finished.");
  // The end of the run replaces the bar; its last state is not drawn.
  bool bDone = (nChanges & ASPATCHERCHANGE_PatchingDone) != 0;
  if ((nChanges & ASPATCHERCHANGE_Progress) && !status.m_bFailed && !bDone) DrawProgress(status.m_fProgress, status.m_ProgressText, false);
  if (bDone) Finish(status);
}

void ConsoleFrontEnd_c::Finish(const ASPatcherStatus_s& status) {
  m_bFinished = true;
  ClearBar();
  double fSeconds = Now() - m_fStartTime;
  if (status.m_bFailed) {
    std::fprintf(m_Settings.m_pErr, "%s\n", status.m_StatusText.c_str());
    std::fflush(m_Settings.m_pErr);
    m_nExitCode = SHELLEXIT_FatalError;
  } else {
    std::fprintf(m_Settings.m_pOut, "Update finished in %.1f s.\n", fSeconds);
    std::fflush(m_Settings.m_pOut);
    m_nExitCode = SHELLEXIT_Success;
    if (m_Settings.m_bPlay) {
      // What the play button does: the licence counts as accepted, the client may start.
      m_pStatus->SetShowEULAFlag(false);
      ProcessValues_n::SetHoldClientLaunch(false);
    }
  }
  Platform_n::GetMainMessageQueue().PostQuit(0);
}
