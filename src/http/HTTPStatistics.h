// Download statistics of the HTTP download manager: the counters, the per-second speed and the
// smoothed time remaining, and the status line built from them.
//
// Plain values without a lock of their own: the manager keeps one DownloadStats_s and one
// DownloadMeter_c under its lock and hands out copies.
#pragma once

#include <cstdint>
#include <string>

struct DownloadStats_s {
  int64_t m_nBytesExpected { 0 };     // sum of the expected sizes (corrected by "Content-Length")
  int64_t m_nBytesDownloaded { 0 };   // body bytes received (discarded attempts taken back)
  int32_t m_nTransfersStarted { 0 };  // every start, retries included
  int32_t m_nSpeed { 0 };             // bytes per second
  int64_t m_nBytesThisSecond { 0 };   // body bytes since the last tick
  int32_t m_nFilesQueued { 0 };
  int32_t m_nFilesSucceeded { 0 };
  int32_t m_nFilesFailed { 0 };
  float m_fTimeRemaining { 0.0f };  // seconds
};

// The estimator behind the speed and the time remaining, fed once per second by the manager.
class DownloadMeter_c {
 public:
  // One tick at nNow (seconds; later than the previous tick): updates the speed and the time
  // remaining from the bytes of this second, then sets those bytes to 0.
  void Tick(DownloadStats_s& stats, int64_t nNow);
  // Forgets the history (with the statistics' reset).
  void Reset() { *this = DownloadMeter_c(); }

 private:
  bool m_bTicked { false };
  int64_t m_nLastTick { 0 };
  int64_t m_nSmoothingStart { 0 };
  bool m_bHadData { false };  // some data arrived since the reset
  int64_t m_nLastData { 0 };  // the last tick in which data arrived
};

// "Files:%d/%d (%.1f/%.1f MB)", then "  Failed:%d" when files failed, then "  Idle" when every
// started transfer has finished, otherwise "  Speed:%.1f KB/s".
std::string FormatStatusLine(const DownloadStats_s& stats);
// True when the 5-second log shows the line: not idle, and downloaded differs from expected.
bool ShouldLogStatusLine(const DownloadStats_s& stats, const std::string& line);
