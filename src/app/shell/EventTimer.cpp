#include "app/shell/EventTimer.h"

#include "core/Assert.h"
#include "platform/Thread.h"

TimerService_c& TimerService_c::Instance() {
  static TimerService_c* s_pService = new TimerService_c();  // never destroyed: timers outlive statics
  return *s_pService;
}

void TimerService_c::CheckThread() {
  uint64_t nCaller = Platform_n::GetCurrentThreadId();
  uint64_t nOwner = 0;
  if (m_nOwnerThread.compare_exchange_strong(nOwner, nCaller) || nOwner == nCaller) return;
  AssertFailedFormat("(accessorThread == Thread_c::GetCurrentThreadID())", __FILE__, __LINE__, ASSERTFLAG_Silent,
                     "EventTimer accessed from different threads! Initial thread ID = %u accessing thread ID = %u\n",
                     static_cast<unsigned>(nOwner), static_cast<unsigned>(nCaller));
}

void TimerService_c::StartTimer(EventTimer_c& timer) {
  CheckThread();
  // Only period 0 exists, so a running timer already runs as asked.
  if (timer.m_bRunning) return;
  timer.m_Place = m_Running.insert(m_Running.end(), &timer);
  timer.m_bRunning = true;
}

void TimerService_c::StopTimer(EventTimer_c& timer) {
  CheckThread();
  if (!timer.m_bRunning) return;
  if (m_bWalking && m_WalkPosition == timer.m_Place) ++m_WalkPosition;
  m_Running.erase(timer.m_Place);
  timer.m_Place = {};
  timer.m_bRunning = false;
}

void TimerService_c::RunTimers() {
  CheckThread();
  if (m_bWalking) return;  // a handler that runs the timers again would restart the walk
  m_bWalking = true;
  m_WalkPosition = m_Running.begin();
  while (m_WalkPosition != m_Running.end()) {
    EventTimer_c* pTimer = *m_WalkPosition;
    // Moved on first, so the handler may stop (or destroy) this timer.
    ++m_WalkPosition;
    pTimer->Emit();
  }
  m_bWalking = false;
}

EventTimer_c::EventTimer_c(Variant userValue, TimerService_c* pService)
    : m_Service(pService != nullptr ? *pService : TimerService_c::Instance()), m_UserValue(std::move(userValue)) {}

EventTimer_c::~EventTimer_c() { Stop(); }

void EventTimer_c::Start() { m_Service.StartTimer(*this); }

void EventTimer_c::Stop() { m_Service.StopTimer(*this); }

void EventTimer_c::Emit() {
  // The signal survives a slot that destroys the timer: the emission then stops.
  (void)m_Signal.Emit(this, m_UserValue);
}
