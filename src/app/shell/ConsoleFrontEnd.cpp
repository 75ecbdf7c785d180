#include "app/shell/ConsoleFrontEnd.h"

#include <algorithm>
#include <cmath>

#include "config/InstallFolder.h"
#include "core/Debug.h"
#include "patch/FormatByteSize.h"
#include "patch/ProcessValues.h"
#include "platform/Clock.h"

namespace {

// Redraws of the bar on a terminal are spaced at least this far ("a few times a second").
constexpr double kBarIntervalSeconds = 0.25;
constexpr size_t kBarWidest = 30;
constexpr size_t kBarNarrowest = 10;
constexpr uint64_t kMegabyte = 1024 * 1024;

int Percent(float fProgress) { return static_cast<int>(std::floor(std::clamp(fProgress, 0.0f, 1.0f) * 100.0f)); }

// Cuts text to at most nBytes without splitting a UTF-8 sequence (a translated phase).
String CutUtf8(const String& text, size_t nBytes) {
  if (text.size() <= nBytes) return text;
  while (nBytes > 0 && (static_cast<unsigned char>(text[nBytes]) & 0xC0) == 0x80) --nBytes;
  return text.substr(0, nBytes);
}

String FormatTimeLeft(uint32_t nSeconds) {
  if (nSeconds >= 3600) return StringPrintf("%u:%02u:%02u left", nSeconds / 3600, (nSeconds / 60) % 60, nSeconds % 60);
  return StringPrintf("%u:%02u left", nSeconds / 60, nSeconds % 60);
}

String WithoutTrailingSlash(String folder) {
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder;
}

}  // namespace

String FormatConsoleFigures(const ProgressFigures_s& figures, bool bWithFiles) {
  // "3.32/7.78 MB" when both counts have the same unit, else "532 bytes/1.50 KB".
  String done = FormatByteSize(figures.m_nBytesDone);
  String total = FormatByteSize(figures.m_nBytesTotal);
  size_t nUnit = done.rfind(' ');
  if (nUnit != String::npos && total.size() > nUnit && total.ends_with(done.substr(nUnit))) done.resize(nUnit);
  String text = done + "/" + total;
  if (bWithFiles) text += StringPrintf("  %u/%u files", figures.m_nFilesDone, figures.m_nFilesQueued);
  if (figures.m_nBytesPerSecond != 0) text += "  " + FormatByteSize(figures.m_nBytesPerSecond) + "/s";
  if (figures.m_nSecondsLeft != 0) text += "  " + FormatTimeLeft(figures.m_nSecondsLeft);
  return text;
}

String FormatConsoleBar(const String& phase, float fProgress, const ProgressFigures_s& figures, const String& text,
                        int nColumns) {
  const size_t nMax = static_cast<size_t>(std::max(nColumns - 1, 20));
  const String percent = StringPrintf("%3d%%", Percent(fProgress));
  // The bar says the phase goes on: its text needs no trailing dots.
  String head = phase;
  while (!head.empty() && (head.back() == '.' || head.back() == ' ')) head.pop_back();
  auto tail = [&](bool bWithFiles) {
    String detail = figures.m_bKnown ? FormatConsoleFigures(figures, bWithFiles) : text;
    return detail.empty() ? percent : percent + "  " + detail;
  };
  String end = tail(true);
  // The bar's width depends on the terminal alone, so it stands still while the figures change
  // length: 10 up to 80 columns, growing to 30 at 120.
  const size_t nBar = std::clamp<size_t>(nColumns > 80 ? (nColumns - 80) / 2 + kBarNarrowest : kBarNarrowest,
                                         kBarNarrowest, kBarWidest);
  // "<head> [<bar>] <end>".
  auto width = [&]() { return (head.empty() ? 0 : head.size() + 1) + nBar + 3 + end.size(); };
  if (width() > nMax && figures.m_bKnown) end = tail(false);
  if (width() > nMax && !head.empty()) {
    size_t nFixed = nBar + 3 + end.size() + 1;
    size_t nRoom = nFixed < nMax ? nMax - nFixed : 0;
    // A phase cut shorter than this says nothing.
    constexpr size_t kShortestPhase = 10;
    head = nRoom >= kShortestPhase ? CutUtf8(head, nRoom - 3) + "..." : String();
  }
  size_t nFilled = static_cast<size_t>(std::clamp(fProgress, 0.0f, 1.0f) * static_cast<float>(nBar));
  String line = head.empty() ? String() : head + " ";
  line += "[" + String(nFilled, '#') + String(nBar - nFilled, '-') + "] " + end;
  return CutUtf8(line, nMax);
}

String FatalErrorHint(uint32_t nText, const String& installFolder, uint64_t nBytesStillNeeded) {
  const String folder = WithoutTrailingSlash(installFolder.empty() ? String(".") : installFolder);
  switch (nText) {
    case 100:  // could not connect
    case 102:
    case 103:
    case 104:
    case 105:
    case 106:
    case 115:
    case 119:
    case 121:  // a download failed
      return "Check your connection and start again.";
    case 101:
    case 108:
    case 109:
    case 110:
    case 111:
    case 112:
    case 113:
    case 114:
    case 118:
    case 120:
      // The server's files are missing or unusable: nothing on this computer can mend that.
      return "The update server's files are unusable. Start again later; if this stays, report it with " + folder +
             "/" + DEBUG_DefaultLogFile + ".";
    case 107: return "Check that " + folder + "/RDB can be written and has free space, then start again.";
    case 116: return "Start again: only what is still missing is downloaded.";
    case 122:  // a certificate was refused
      return "Check this computer's date and time and start again; if this stays, report it with " + folder + "/" +
             DEBUG_DefaultLogFile + ".";
    case 117:
      if (nBytesStillNeeded != 0) {
        uint64_t nMegabytes = (nBytesStillNeeded + kMegabyte - 1) / kMegabyte;
        return StringPrintf("Free at least %llu MB on %s and start again.", static_cast<unsigned long long>(nMegabytes),
                            folder.c_str());
      }
      return "Free disk space on " + folder + " and start again.";
    default: return "More is in " + folder + "/" + DEBUG_DefaultLogFile + ".";
  }
}

ConsoleFrontEnd_c::ConsoleFrontEnd_c(const Settings_s& settings)
    : m_Settings(settings), m_Output(*settings.m_pOutput) {}

ConsoleFrontEnd_c::~ConsoleFrontEnd_c() {
  m_pUpdateTimer.reset();  // the timer stops before the status object goes
  m_Output.ClearBar();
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
    m_Output.ClearBar();
    m_Output.PrintErrorLine("Cancelled.");
    m_nExitCode = SHELLEXIT_Cancelled;
    m_bFinished = true;
  }
  PatcherFrontEnd_c::HandleMessage(message);
}

void ConsoleFrontEnd_c::DrawBar(bool bForce) {
  double fNow = Now();
  if (!bForce && fNow - m_fLastBarTime < kBarIntervalSeconds) return;  // stays pending
  m_bBarPending = false;
  String bar = FormatConsoleBar(m_LastStatusText, m_fProgress, m_Figures, m_ProgressText, m_Output.Columns());
  if (bar == m_LastBar) return;
  m_LastBar = bar;
  m_fLastBarTime = fNow;
  m_Output.DrawBar(bar);
}

void ConsoleFrontEnd_c::ShowProgress(const ASPatcherStatus_s& status, bool bNewPhase) {
  m_fProgress = status.m_fProgress;
  m_Figures = status.m_Figures;
  m_ProgressText = status.m_ProgressText;
  if (m_Figures.m_bKnown) m_LastDownload = m_Figures;
  if (bNewPhase) m_nLastTenth = -1;
  if (m_Output.IsTerminal()) {
    m_bBarPending = true;
    DrawBar(bNewPhase);
    return;
  }
  // Plain lines: a retry once per attempt, and each phase's progress once per tenth.
  if (status.m_nRetryAttempt != 0) {
    if (status.m_nRetryAttempt != m_nLastRetryAttempt) m_Output.PrintLine(m_ProgressText);
    m_nLastRetryAttempt = status.m_nRetryAttempt;
    return;
  }
  m_nLastRetryAttempt = 0;
  if (!m_Figures.m_bKnown && m_ProgressText.empty()) return;
  int nTenth = std::clamp(Percent(m_fProgress) / 10, 0, 10);
  if (nTenth <= m_nLastTenth) return;
  m_nLastTenth = nTenth;
  String detail = m_Figures.m_bKnown ? FormatConsoleFigures(m_Figures) : m_ProgressText;
  m_Output.PrintLine(StringPrintf("Progress %3d%%  ", Percent(m_fProgress)) + detail);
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
    if (nChanges != 0) status = m_pStatus->GetStatus();
  }
  if (nChanges == 0) {
    if (m_bBarPending) DrawBar(false);
    return;
  }
  bool bNewPhase = false;
  if ((nChanges & ASPATCHERCHANGE_StatusText) && status.m_StatusText != m_LastStatusText) {
    m_LastStatusText = status.m_StatusText;
    bNewPhase = true;
    // The last phase's bar goes with it: the new phase's line, then its own bar below.
    m_Output.ClearBar();
    m_LastBar.clear();
    // A fatal text goes to standard error when the run ends.
    if (!status.m_bFailed && !m_LastStatusText.empty()) m_Output.PrintLine(m_LastStatusText);
  }
  if ((nChanges & ASPATCHERCHANGE_DownloadSize) && status.m_DownloadSizeText != m_LastDownloadSize) {
    m_LastDownloadSize = status.m_DownloadSizeText;
    if (!m_LastDownloadSize.empty()) m_Output.PrintLine("Download size: " + m_LastDownloadSize);
  }
  if (status.m_bShowEULA && !m_bEULAAnnounced) {
    m_bEULAAnnounced = true;
    m_Output.PrintLine("A new licence agreement applies; starting the game with -play accepts it.");
  }
  if ((nChanges & ASPATCHERCHANGE_ValidatingDone) != 0) m_Output.PrintLine("Validation finished.");
  // The end of the run replaces the bar; its last state is not drawn.
  bool bDone = (nChanges & ASPATCHERCHANGE_PatchingDone) != 0;
  if (((nChanges & ASPATCHERCHANGE_Progress) || bNewPhase) && !status.m_bFailed && !bDone)
    ShowProgress(status, bNewPhase);
  if (bDone) Finish(status);
}

void ConsoleFrontEnd_c::Finish(const ASPatcherStatus_s& status) {
  m_bFinished = true;
  m_Output.ClearBar();
  double fSeconds = Now() - m_fStartTime;
  if (status.m_bFailed) {
    // The text as the window shows it, then what a person at a terminal can do about it.
    uint64_t nStillNeeded = m_LastDownload.m_bKnown && m_LastDownload.m_nBytesTotal > m_LastDownload.m_nBytesDone
                                ? m_LastDownload.m_nBytesTotal - m_LastDownload.m_nBytesDone
                                : 0;
    m_Output.PrintErrorLine(status.m_StatusText);
    m_Output.PrintErrorLine(FatalErrorHint(status.m_nFatalText, GetInstallFolder(), nStillNeeded));
    m_nExitCode = SHELLEXIT_FatalError;
  } else {
    m_Output.PrintLine(StringPrintf("Update finished in %.1f s.", fSeconds));
    m_nExitCode = SHELLEXIT_Success;
    if (m_Settings.m_bPlay) {
      // What the play button does: the licence counts as accepted, the client may start.
      m_pStatus->SetShowEULAFlag(false);
      ProcessValues_n::SetHoldClientLaunch(false);
    }
  }
  Platform_n::GetMainMessageQueue().PostQuit(0);
}
