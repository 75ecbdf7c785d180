/*
 * Implements an event that remembers one signal, a restartable worker thread and a crew that runs
 * one callable on several threads at once. Start sets the thread's flags before the thread exists,
 * Body clears Running when the derived Run returns, and Stop clears the rest after the join. The
 * crew hands out work under m_Lock as a pointer plus a run number, which each helper compares with
 * the last one it served. The pointer refers to the caller's callable, so WorkerCrew_c::Run waits
 * until m_nBusy is back to zero.
 */
#include "platform/Thread.h"

#include "platform/CrashSignals.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace Platform_n {

void Event_c::Signal() {
  {
    std::lock_guard<std::mutex> guard(m_Lock);
    m_bSignalled = true;
  }
  m_Condition.notify_one();
}

void Event_c::Reset() {
  std::lock_guard<std::mutex> guard(m_Lock);
  m_bSignalled = false;
}

bool Event_c::Wait(uint32_t nTimeoutMs) {
  std::unique_lock<std::mutex> lock(m_Lock);
  if (nTimeoutMs == UINT32_MAX) {
    m_Condition.wait(lock, [this] { return m_bSignalled; });
  } else if (!m_Condition.wait_for(lock, std::chrono::milliseconds(nTimeoutMs), [this] { return m_bSignalled; })) {
    return false;
  }
  m_bSignalled = false;  // auto-reset
  return true;
}

Thread_c::Thread_c(const char* pzName) : m_Name(pzName ? pzName : "") {}

Thread_c::~Thread_c() {
  // Derived classes must stop the thread in their destructor, while Run's object still exists;
  // this is the last line of defence.
  Stop();
}

bool Thread_c::Start() {
  std::lock_guard<std::mutex> guard(m_StartStopLock);
  // A thread whose Run returned by itself is still joinable, so Stop must come before the next
  // Start.
  if (m_Thread.joinable()) return false;
  // A signal left from an earlier run would end the first WaitForWake at once.
  m_WakeEvent.Reset();
  // Stored before the thread exists: after a very short Run, a later store would set Running again
  // once Body had cleared it.
  m_nFlags.store(THREADFLAG_HasEvent | THREADFLAG_Running);
  try {
    m_Thread = std::thread(&Thread_c::Body, this);
  } catch (const std::system_error&) {
    m_nFlags.store(0);
    return false;
  }
  return true;
}

void Thread_c::Stop() {
  std::lock_guard<std::mutex> guard(m_StartStopLock);
  if (!m_Thread.joinable()) return;
  // The flag comes before the signal, so a body woken by it finds the request and does not wait
  // again.
  m_nFlags.fetch_or(THREADFLAG_StopRequested);
  m_WakeEvent.Signal();
  m_Thread.join();
  m_nFlags.fetch_and(~(THREADFLAG_Running | THREADFLAG_StopRequested | THREADFLAG_HasEvent));
}

void Thread_c::Wake() { m_WakeEvent.Signal(); }

void Thread_c::Body() {
  SetCurrentThreadName(m_Name.c_str());
  // Every worker gets its own signal stack, so a stack overflow on it still reaches the
  // crash handler.
  (void)EnsureAlternateStack();
  m_nThreadId.store(GetCurrentThreadId());
  Run();
  m_nFlags.fetch_and(~THREADFLAG_Running);
}

WorkerCrew_c::WorkerCrew_c(unsigned nThreads, const char* pzName) : m_Name(pzName ? pzName : "") {
  for (unsigned n = 1; n < nThreads; ++n) {
    try {
      m_Helpers.emplace_back(&WorkerCrew_c::Help, this, n);
    } catch (const std::system_error&) {
      break;  // the caller and the helpers started so far do the work
    }
  }
}

WorkerCrew_c::~WorkerCrew_c() {
  {
    std::lock_guard<std::mutex> guard(m_Lock);
    m_bStop = true;
  }
  m_WorkReady.notify_all();
  for (std::thread& helper : m_Helpers) helper.join();
}

void WorkerCrew_c::Run(const std::function<void(unsigned)>& body) {
  if (!m_Helpers.empty()) {
    std::lock_guard<std::mutex> guard(m_Lock);
    m_pBody = &body;
    m_nBusy = static_cast<unsigned>(m_Helpers.size());
    m_nRun += 1;
  }
  m_WorkReady.notify_all();
  body(0);
  std::unique_lock<std::mutex> lock(m_Lock);
  // Without helpers m_nBusy stays 0 and this returns at once.
  m_WorkDone.wait(lock, [this] { return m_nBusy == 0; });
  m_pBody = nullptr;
}

void WorkerCrew_c::Help(unsigned nThread) {
  SetCurrentThreadName(m_Name.c_str());
  (void)EnsureAlternateStack();  // a stack overflow here still reaches the crash handler
  uint64_t nSeen = 0;
  std::unique_lock<std::mutex> lock(m_Lock);
  for (;;) {
    // The run number keeps a helper from serving a run twice: with nSeen 0 and m_nRun 1 it works,
    // then sleeps while both are 1.
    m_WorkReady.wait(lock, [&] { return m_bStop || m_nRun != nSeen; });
    if (m_bStop) return;
    nSeen = m_nRun;
    const std::function<void(unsigned)>* pBody = m_pBody;
    lock.unlock();
    (*pBody)(nThread);
    lock.lock();
    if (--m_nBusy == 0) m_WorkDone.notify_one();
  }
}

unsigned ComputeWorkerCount(unsigned nMax) {
  // hardware_concurrency may return 0, hence the lower bound; the inner max keeps the bounds in
  // order, so nMax 0 gives 1.
  return std::clamp(std::thread::hardware_concurrency(), 1u, std::max(nMax, 1u));
}

void SetCurrentThreadName(const char* pzName) {
  char name[16];
  // strncpy writes no terminator when it cuts a name, so the next line adds it.
  strncpy(name, pzName ? pzName : "", sizeof(name) - 1);
  name[sizeof(name) - 1] = '\0';
  pthread_setname_np(pthread_self(), name);
}

uint64_t GetCurrentThreadId() { return static_cast<uint64_t>(::syscall(SYS_gettid)); }

uint32_t GetCurrentProcessId() { return static_cast<uint32_t>(::getpid()); }

void SleepMs(uint32_t nMilliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(nMilliseconds)); }

}  // namespace Platform_n
