// Main-thread timers: EventTimer_c and the timer service that runs them once per main-loop pass.
//
// A timer carries a signal (Signal_c: slots of SignalTarget objects, called with the timer and
// its user value) and a user value.
// Started (only period 0 exists: "fire once on every pass"), it is appended to the service's
// list of running timers; RunTimers then emits every running timer once, in start order. The
// walk tolerates changes made by the handlers: a handler may stop its own timer or any other one
// (a stopped timer that was still ahead does not fire in this pass), and a timer started during
// the walk is appended and fires in the same pass.
//
// Threads: the service belongs to the thread that first used it (the main thread). Every
// operation checks its caller; another thread raises a silent assertion and the operation still
// goes ahead. The owner of a timer (the script object's update timer, the console front end)
// destroys it on the main thread; destruction stops it first.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>

#include "core/Variant.h"
#include "gui/Signal.h"

class EventTimer_c;

class TimerService_c {
 public:
  TimerService_c() = default;
  TimerService_c(const TimerService_c&) = delete;
  TimerService_c& operator=(const TimerService_c&) = delete;

  // The service of the main loop.
  static TimerService_c& Instance();

  // Emits every running timer once (see above). Main loop only.
  void RunTimers();

  size_t GetRunningCount() const { return m_Running.size(); }
  bool IsWalking() const { return m_bWalking; }
  // The recorded owner thread (0 before the first operation).
  uint64_t GetOwnerThreadId() const { return m_nOwnerThread.load(); }

 private:
  friend class EventTimer_c;
  using List_t = std::list<EventTimer_c*>;

  // Records the first caller; raises the silent assertion for any other thread.
  void CheckThread();
  void StartTimer(EventTimer_c& timer);
  void StopTimer(EventTimer_c& timer);

  List_t m_Running;                                     // in start order
  List_t::iterator m_WalkPosition { m_Running.end() };  // the entry the walk visits next
  bool m_bWalking { false };
  std::atomic<uint64_t> m_nOwnerThread { 0 };
};

class EventTimer_c {
 public:
  using Signal_t = Signal_c<void(EventTimer_c*, const Variant&)>;

  // A stopped timer of the given service (the main loop's when nullptr).
  explicit EventTimer_c(Variant userValue = Variant(), TimerService_c* pService = nullptr);
  // Stops the timer, then its signal goes.
  ~EventTimer_c();
  EventTimer_c(const EventTimer_c&) = delete;
  EventTimer_c& operator=(const EventTimer_c&) = delete;

  // Emitted once per pass while the timer runs. A slot may stop or destroy the timer.
  Signal_t& GetSignal() { return m_Signal; }
  // Runs the timer with period 0 (every pass). Starting a timer that runs with period 0 changes
  // nothing; any other running timer is stopped and appended anew.
  void Start();
  // Takes the timer out of the running list; nothing when it is stopped.
  void Stop();
  bool IsRunning() const { return m_bRunning; }
  const Variant& GetUserValue() const { return m_UserValue; }

 private:
  friend class TimerService_c;

  void Emit();

  Signal_t m_Signal;
  TimerService_c& m_Service;
  Variant m_UserValue;
  bool m_bRunning { false };
  TimerService_c::List_t::iterator m_Place {};  // valid while running
};
