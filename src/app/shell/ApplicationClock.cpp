#include "app/shell/ApplicationClock.h"

#include <thread>

#include "platform/Clock.h"

ApplicationClock_c::ApplicationClock_c(TimeSource_t pTimeSource)
    : m_pTimeSource(pTimeSource != nullptr ? pTimeSource : &Platform_n::timeGetTime) {
  // timeBeginPeriod(1) has no counterpart: the monotonic clock always has millisecond
  // resolution.
  m_nLastReading.store(m_pTimeSource());
}

ApplicationClock_c& ApplicationClock_c::Instance() {
  // Never destroyed: threads that read it during exit find it alive.
  static ApplicationClock_c* s_pClock = new ApplicationClock_c();
  return *s_pClock;
}

void ApplicationClock_c::Update() {
  uint32_t nLast = m_nLastReading.load();
  uint32_t nNow = m_pTimeSource();
  // A pass within the same millisecond waits for the next one (at most about 1 ms).
  while (nNow == nLast) {
    std::this_thread::yield();
    nNow = m_pTimeSource();
  }
  int64_t nStep = nNow > nLast ? static_cast<int64_t>(nNow - nLast) : 1;
  m_nLastReading.store(nNow);
  m_nTotalMs.fetch_add(nStep);
  m_nStepMs.store(nStep);
}
