#include "http/HTTPStatistics.h"

#include <gtest/gtest.h>

namespace {

TEST(StatusLineTest, ShowsFilesSizesFailuresAndSpeed) {
  DownloadStats_s stats;
  stats.m_nFilesQueued = 5;
  stats.m_nFilesSucceeded = 2;
  stats.m_nFilesFailed = 1;
  stats.m_nTransfersStarted = 4;
  stats.m_nBytesDownloaded = 11010048;  // 10.5 MB
  stats.m_nBytesExpected = 20971520;    // 20.0 MB
  stats.m_nSpeed = 2048;
  std::string line = FormatStatusLine(stats);
  EXPECT_EQ(line, "Files:3/5 (10.5/20.0 MB)  Failed:1  Speed:2.0 KB/s");
  EXPECT_TRUE(ShouldLogStatusLine(stats, line));
}

TEST(StatusLineTest, IdleLineIsNotLogged) {
  DownloadStats_s stats;
  stats.m_nFilesQueued = 2;
  stats.m_nFilesSucceeded = 2;
  stats.m_nTransfersStarted = 2;
  stats.m_nBytesDownloaded = 1000;
  stats.m_nBytesExpected = 2000;
  std::string line = FormatStatusLine(stats);
  EXPECT_EQ(line, "Files:2/2 (0.0/0.0 MB)  Idle");
  EXPECT_FALSE(ShouldLogStatusLine(stats, line));
  // Running, but everything expected has arrived: not logged either.
  stats.m_nTransfersStarted = 3;
  stats.m_nBytesDownloaded = 2000;
  EXPECT_FALSE(ShouldLogStatusLine(stats, FormatStatusLine(stats)));
}

// Feeds one tick: the bytes of that second arrive, then the meter runs.
void Feed(DownloadMeter_c& meter, DownloadStats_s& stats, int64_t nNow, int64_t nBytes) {
  stats.m_nBytesThisSecond += nBytes;
  stats.m_nBytesDownloaded += nBytes;
  meter.Tick(stats, nNow);
}

TEST(DownloadMeterTest, SpeedStartsWithTheFirstSecondAndAveragesPerSecond) {
  DownloadMeter_c meter;
  DownloadStats_s stats;
  stats.m_nBytesExpected = 1 << 30;
  Feed(meter, stats, 100, 4000);
  EXPECT_EQ(stats.m_nSpeed, 4000);
  EXPECT_EQ(stats.m_nBytesThisSecond, 0);
  Feed(meter, stats, 101, 8000);
  EXPECT_EQ(stats.m_nSpeed, 6000);
  // A late tick spreads its bytes over the seconds that passed.
  Feed(meter, stats, 103, 12000);
  EXPECT_EQ(stats.m_nSpeed, (6000 + 6000) / 2);
}

TEST(DownloadMeterTest, TimeRemainingFollowsRawThenSmoothsThenRestartsAfterQuiet) {
  DownloadMeter_c meter;
  DownloadStats_s stats;
  stats.m_nBytesExpected = 10000000;
  int64_t nNow = 1000;
  for (int i = 0; i < 5; ++i) Feed(meter, stats, ++nNow, 1000);
  // First five seconds: the raw estimate itself.
  double fRaw = static_cast<double>(stats.m_nBytesExpected - stats.m_nBytesDownloaded) / (stats.m_nSpeed + 1);
  EXPECT_NEAR(stats.m_fTimeRemaining, fRaw, 0.01);
  // Later a sudden change of speed moves the estimate only part of the way.
  float fBefore = stats.m_fTimeRemaining;
  Feed(meter, stats, ++nNow, 1000000);
  fRaw = static_cast<double>(stats.m_nBytesExpected - stats.m_nBytesDownloaded) / (stats.m_nSpeed + 1);
  EXPECT_NEAR(stats.m_fTimeRemaining, fBefore + (fRaw - fBefore) * 0.2, 0.01);
  for (int i = 0; i < 10; ++i) Feed(meter, stats, ++nNow, 1000);
  fBefore = stats.m_fTimeRemaining;
  Feed(meter, stats, ++nNow, 1000);
  fRaw = static_cast<double>(stats.m_nBytesExpected - stats.m_nBytesDownloaded) / (stats.m_nSpeed + 1);
  EXPECT_NEAR(stats.m_fTimeRemaining, fBefore + (fRaw - fBefore) * 0.1, 0.01);
  // After more than five quiet seconds the estimate starts afresh from the raw value.
  for (int i = 0; i < 7; ++i) Feed(meter, stats, ++nNow, 0);
  Feed(meter, stats, ++nNow, 5000);
  fRaw = static_cast<double>(stats.m_nBytesExpected - stats.m_nBytesDownloaded) / (stats.m_nSpeed + 1);
  EXPECT_NEAR(stats.m_fTimeRemaining, fRaw, 0.01);
  // Everything arrived: nothing remains.
  stats.m_nBytesDownloaded = stats.m_nBytesExpected;
  Feed(meter, stats, ++nNow, 0);
  EXPECT_EQ(stats.m_fTimeRemaining, 0.0f);
}

}  // namespace
