// ApplicationClock_c: the program's millisecond clock, advanced once per main-loop pass.
//
// It counts the time since its creation from the 32-bit millisecond counter (timeGetTime). A
// step is never 0 ms (Update waits for the counter to move on), and a counter that wrapped to a
// smaller value (every 49.7 days) gives a step of 1 ms, so the movie is always advanced by a
// positive frame time.
//
// One process-wide instance (Instance), created at its first use by any thread; only the main
// loop calls Update. Readers on other threads see each field whole (atomics) but not
// necessarily the fields of one step together.
#pragma once

#include <atomic>
#include <cstdint>

class ApplicationClock_c {
 public:
  using TimeSource_t = uint32_t (*)();

  // The clock reads pTimeSource (timeGetTime when nullptr). Tests make their own clocks.
  explicit ApplicationClock_c(TimeSource_t pTimeSource = nullptr);

  // The process-wide clock.
  static ApplicationClock_c& Instance();

  // Reads the counter until it differs from the last reading, then advances by the difference
  // (1 when the counter wrapped). Main loop only.
  void Update();

  // Time since creation: the sum of all steps.
  int64_t GetTotalMilliseconds() const { return m_nTotalMs.load(); }
  double GetSeconds() const { return static_cast<double>(GetTotalMilliseconds()) * 0.001; }
  // The last step (the frame time).
  int64_t GetStepMilliseconds() const { return m_nStepMs.load(); }
  float GetStepSeconds() const { return static_cast<float>(GetStepMilliseconds()) * 0.001f; }
  uint32_t GetLastReading() const { return m_nLastReading.load(); }

 private:
  TimeSource_t m_pTimeSource { nullptr };
  std::atomic<uint32_t> m_nLastReading { 0 };
  std::atomic<int64_t> m_nTotalMs { 0 };
  std::atomic<int64_t> m_nStepMs { 0 };
};
