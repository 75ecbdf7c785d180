// Threads, events and locks: the stand-ins for Windows threads, auto-reset events, critical
// sections and SleepEx.
//
// Thread_c is the worker-thread base. The owner calls Start and, before destroying the object,
// Stop, which requests the stop, wakes the body and waits until Run has returned. Run is
// executed on the new thread; it polls IsStopRequested and waits on the wake event with
// WaitForWake(timeout). The flags word is changed atomically and may be read by any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Platform_n {

// Re-entrant lock (a Windows critical section).
using CriticalSection_c = std::recursive_mutex;

// Auto-reset event: Signal wakes one waiter (or the next one to wait) and resets itself.
class Event_c {
 public:
  void Signal();
  void Reset();
  // True when signalled within nTimeoutMs (0: just test; UINT32_MAX: wait for ever).
  bool Wait(uint32_t nTimeoutMs);

 private:
  std::mutex m_Lock;
  std::condition_variable m_Condition;
  bool m_bSignalled { false };  // Guarded by m_Lock
};

// clang-format off
enum : uint32_t {
  THREADFLAG_Running       = 0x1,
  THREADFLAG_StopRequested = 0x2,
  THREADFLAG_HasEvent      = 0x4,
};
// clang-format on

class Thread_c {
 public:
  // pzName: shown to debuggers; cut to 15 characters.
  explicit Thread_c(const char* pzName);
  virtual ~Thread_c();
  Thread_c(const Thread_c&) = delete;
  Thread_c& operator=(const Thread_c&) = delete;

  // Creates the wake event and the thread. False when it is already running or cannot start.
  [[nodiscard]] bool Start();
  // Sets the stop flag, wakes the body and waits until it has returned. Safe to call twice and
  // on a thread that never started; must not be called from the thread itself.
  void Stop();
  // Wakes the body (signals the event).
  void Wake();

  bool IsRunning() const { return (m_nFlags.load() & THREADFLAG_Running) != 0; }
  bool IsStopRequested() const { return (m_nFlags.load() & THREADFLAG_StopRequested) != 0; }
  uint32_t GetFlags() const { return m_nFlags.load(); }
  const std::string& GetName() const { return m_Name; }
  // Kernel thread id of the running thread (0 before it started).
  uint64_t GetThreadId() const { return m_nThreadId.load(); }

 protected:
  // The thread body.
  virtual void Run() = 0;
  // Waits for Wake or Stop at most nTimeoutMs; true when woken.
  bool WaitForWake(uint32_t nTimeoutMs) { return m_WakeEvent.Wait(nTimeoutMs); }

 private:
  void Body();

  std::string m_Name;
  std::atomic<uint32_t> m_nFlags { 0 };
  std::atomic<uint64_t> m_nThreadId { 0 };
  Event_c m_WakeEvent;
  std::thread m_Thread;
  std::mutex m_StartStopLock;
};

// Helper threads that run one piece of work on all of them at once, the calling thread taking
// part: Run(body) calls body(0) on the caller and body(1) .. body(n - 1) on the helpers and
// returns when every call has returned. The helpers wait between runs and end with the object.
// For work that keeps each core busy (hashing, unpacking); Run is called from one thread.
class WorkerCrew_c {
 public:
  // nThreads counts the caller; fewer helpers run when the system refuses to start more.
  WorkerCrew_c(unsigned nThreads, const char* pzName);
  ~WorkerCrew_c();
  WorkerCrew_c(const WorkerCrew_c&) = delete;
  WorkerCrew_c& operator=(const WorkerCrew_c&) = delete;

  // Threads that take part in Run, the caller included.
  unsigned GetThreadCount() const { return static_cast<unsigned>(m_Helpers.size()) + 1; }
  void Run(const std::function<void(unsigned nThread)>& body);

 private:
  void Help(unsigned nThread);

  std::string m_Name;
  std::mutex m_Lock;
  std::condition_variable m_WorkReady;
  std::condition_variable m_WorkDone;
  const std::function<void(unsigned)>* m_pBody { nullptr };  // Guarded by m_Lock
  uint64_t m_nRun { 0 };                                     // Guarded by m_Lock: runs started
  unsigned m_nBusy { 0 };                                    // Guarded by m_Lock: helpers still in body
  bool m_bStop { false };                                    // Guarded by m_Lock
  std::vector<std::thread> m_Helpers;
};

// Threads worth running for work that keeps a core busy each: the processor count, at least 1,
// at most nMax.
unsigned ComputeWorkerCount(unsigned nMax);

// Names the calling thread for debuggers (15 characters at most).
void SetCurrentThreadName(const char* pzName);
// Kernel id of the calling thread.
uint64_t GetCurrentThreadId();
uint32_t GetCurrentProcessId();
void SleepMs(uint32_t nMilliseconds);

}  // namespace Platform_n
