/*
 * Turns raw download counters into a smoothed speed, a time-remaining estimate and a one-line
 * status text. Tick folds the pending byte count into the stats and then zeroes it, so each byte
 * is counted in one tick. FormatStatusLine reads the same stats, and ShouldLogStatusLine judges
 * its text along with the byte totals.
 */
#include "http/HTTPStatistics.h"

#include <algorithm>
#include <climits>

#include "core/String.h"

namespace {

constexpr int64_t kQuietSeconds = 5;       // no data for this long restarts the smoothing
constexpr int64_t kFirstPhaseSeconds = 5;  // the raw estimate is shown as it is
constexpr int64_t kSecondPhaseSeconds = 15;
constexpr double kMegabyte = 1048576.0;

}  // namespace

void DownloadMeter_c::Tick(DownloadStats_s& stats, int64_t nNow) {
  int64_t nReceived = stats.m_nBytesThisSecond;
  int64_t nSpeed;
  if (!m_bTicked) {
    nSpeed = nReceived;
  } else {
    int64_t nSeconds = std::max<int64_t>(1, nNow - m_nLastTick);
    // Averages the new rate with the old speed: 3000 bytes over 3 seconds after a speed of 2000
    // gives 1500.
    nSpeed = (nReceived / nSeconds + stats.m_nSpeed) / 2;
  }
  stats.m_nSpeed = static_cast<int32_t>(std::clamp<int64_t>(nSpeed, 0, INT32_MAX));
  m_bTicked = true;
  m_nLastTick = nNow;

  int64_t nRemaining = stats.m_nBytesExpected - stats.m_nBytesDownloaded;
  if (nRemaining <= 0) {
    stats.m_fTimeRemaining = 0.0f;
  } else {
    // The added 1 avoids dividing by zero when the speed is 0.
    double fRaw = static_cast<double>(nRemaining) / (static_cast<double>(stats.m_nSpeed) + 1.0);
    bool bQuiet = !m_bHadData || nNow - m_nLastData > kQuietSeconds;
    // A restart makes the age 0, so the raw estimate replaces the old value instead of blending
    // with it.
    if (stats.m_fTimeRemaining <= 0.0f || bQuiet) m_nSmoothingStart = nNow;
    int64_t nAge = nNow - m_nSmoothingStart;
    double fValue = stats.m_fTimeRemaining;
    if (nAge < kFirstPhaseSeconds) {
      fValue = fRaw;
    } else if (nAge < kSecondPhaseSeconds) {
      fValue += (fRaw - fValue) * 0.2;
    } else {
      fValue += (fRaw - fValue) * 0.1;
    }
    stats.m_fTimeRemaining = static_cast<float>(fValue);
  }
  // Updated after the quiet check, so the first data following a long gap still restarts the
  // smoothing.
  if (nReceived > 0) {
    m_bHadData = true;
    m_nLastData = nNow;
  }
  stats.m_nBytesThisSecond = 0;
}

std::string FormatStatusLine(const DownloadStats_s& stats) {
  int32_t nFinished = stats.m_nFilesSucceeded + stats.m_nFilesFailed;
  std::string line = StringPrintf("Files:%d/%d", nFinished, stats.m_nFilesQueued);
  line += StringPrintf(" (%.1f/%.1f MB)", static_cast<double>(stats.m_nBytesDownloaded) / kMegabyte,
                       static_cast<double>(stats.m_nBytesExpected) / kMegabyte);
  if (stats.m_nFilesFailed > 0) line += StringPrintf("  Failed:%d", stats.m_nFilesFailed);
  if (stats.m_nTransfersStarted == nFinished) {
    line += "  Idle";
  } else {
    line += StringPrintf("  Speed:%.1f KB/s", static_cast<double>(stats.m_nSpeed) / 1024.0);
  }
  return line;
}

bool ShouldLogStatusLine(const DownloadStats_s& stats, const std::string& line) {
  // Must match the exact suffix FormatStatusLine appends, including both spaces.
  bool bIdle = line.size() >= 6 && line.compare(line.size() - 6, 6, "  Idle") == 0;
  return !bIdle && stats.m_nBytesDownloaded != stats.m_nBytesExpected;
}
