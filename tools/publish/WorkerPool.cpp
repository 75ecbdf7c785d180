/*
 * Runs indexed work on threads created for each call and draws a progress line while the caller
 * waits. ParallelFor's workers take indices from a shared atomic counter; what they report through
 * AddDone appears when the waiting thread calls Draw. Phase name, totals and times are plain
 * fields without a lock, so one thread must make the BeginPhase, Draw and EndPhase calls.
 */
#include "WorkerPool.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/Environment.h"
#include "platform/File.h"

uint64_t MonotonicMs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

Progress_c::Progress_c(bool bShow) : m_bShow(bShow && Platform_n::IsTerminal(2)) {}

void Progress_c::BeginPhase(const std::string& name, uint64_t nTotalItems, uint64_t nTotalBytes) {
  m_Phase = name;
  m_nTotalItems = nTotalItems;
  m_nTotalBytes = nTotalBytes;
  m_nItemsDone = 0;
  m_nBytesDone = 0;
  m_nPhaseStartMs = MonotonicMs();
  m_nLastDrawMs = 0;
  Draw(true);
}

void Progress_c::Draw(bool bForce) {
  if (!m_bShow) return;
  uint64_t nNow = MonotonicMs();
  // At most one unforced drawing per 200 ms: a call 150 ms after the last one returns here.
  if (!bForce && nNow - m_nLastDrawMs < 200) return;
  m_nLastDrawMs = nNow;
  double fSeconds = static_cast<double>(nNow - m_nPhaseStartMs) / 1000.0;
  double fMB = static_cast<double>(m_nBytesDone.load()) / 1048576.0;
  double fPercent =
      m_nTotalItems ? 100.0 * static_cast<double>(m_nItemsDone.load()) / static_cast<double>(m_nTotalItems) : 100.0;
  fprintf(stderr, "\r%-24s %5.1f%%  %llu/%llu  %9.1f MB  %7.1f MB/s   ", m_Phase.c_str(), fPercent,
          static_cast<unsigned long long>(m_nItemsDone.load()), static_cast<unsigned long long>(m_nTotalItems), fMB,
          fSeconds > 0.05 ? fMB / fSeconds : 0.0);
  fflush(stderr);
}

void Progress_c::EndPhase() {
  if (!m_bShow) return;
  Draw(true);
  fprintf(stderr, "\n");
}

unsigned WorkerCount(unsigned nRequested) {
  if (nRequested) return nRequested;
  unsigned nCores = std::thread::hardware_concurrency();
  return nCores ? nCores : 1;
}

bool ParallelFor(size_t nCount, unsigned nWorkers, Progress_c* pProgress,
                 const std::function<bool(size_t nIndex)>& body) {
  std::atomic<size_t> nNext { 0 };
  std::atomic<bool> bFailed { false };
  unsigned nRunning = 0;  // guarded by lock
  std::mutex lock;
  std::condition_variable finished;
  auto work = [&]() {
    for (;;) {
      if (bFailed.load(std::memory_order_relaxed)) break;
      size_t nIndex = nNext.fetch_add(1);
      if (nIndex >= nCount) break;
      if (!body(nIndex)) bFailed = true;
    }
    std::lock_guard<std::mutex> guard(lock);
    if (--nRunning == 0) finished.notify_all();
  };
  // Between 1 and nCount workers: 3 items with 8 requested give 3. No items still give one worker,
  // which finds nothing and exits.
  nWorkers = std::max(1u, std::min<unsigned>(nWorkers, static_cast<unsigned>(std::max<size_t>(nCount, 1))));
  // Set before any thread starts, because a worker that finishes early already decrements it.
  nRunning = nWorkers;
  std::vector<std::thread> threads;
  threads.reserve(nWorkers);
  for (unsigned i = 0; i < nWorkers; ++i) threads.emplace_back(work);
  {
    std::unique_lock<std::mutex> guard(lock);
    while (nRunning > 0) {
      // The timeout exists for the redraw. The loop tests nRunning itself, so a spurious wakeup
      // does no harm.
      finished.wait_for(guard, std::chrono::milliseconds(100));
      if (pProgress) pProgress->Draw();
    }
  }
  for (std::thread& thread : threads) thread.join();
  return !bFailed.load();
}

uint64_t PeakResidentBytes() {
  Platform_n::File_c file;
  if (!file.Open("/proc/self/status", Platform_n::FILEOPEN_Read)) return 0;
  char aText[8192];
  uint64_t nRead = file.Read(aText, sizeof(aText) - 1);
  aText[nRead] = '\0';
  const char* pzLine = strstr(aText, "VmHWM:");
  // Skips the 6 characters of the label; the kernel gives kB, so 2048 becomes 2097152 bytes.
  return pzLine ? strtoull(pzLine + 6, nullptr, 10) * 1024 : 0;
}
