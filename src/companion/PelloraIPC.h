// PelloraIPC_c: this process's side of the message exchange between the processes of the chat
// client: a named block of shared memory (IpcLayout.h) holding a directory of up to ten processes
// with their heartbeats and a pool of 100 message slots, guarded by a named robust mutex.
// pellora64 only receives: every message addressed to it is taken out of the pool, handed to
// the registered handlers and dropped.
//
// Lifecycle: built (names set, lists empty) -> Initialise (memory mapped, directory entry taken,
// heartbeat thread running) -> destroyed (thread stopped, own slots emptied under the mutex,
// memory unmapped). A client whose initialisation failed stays uninitialised: Poll does nothing,
// handler registration is refused, no thread runs.
//
// Threads: the owner's thread calls everything. The heartbeat thread refreshes the own entry
// every second and polls when the owner has not polled for more than 5 seconds. Every change of
// the slots and every taking of a directory entry happens under the named mutex; the own
// entry's heartbeat is written without it, as no other process writes that entry. Handlers are
// called after the mutex is released, on whichever thread polled.
//
// PelloraIPCClient_c is the class pellora64 uses: its log goes to the debugger output.
#pragma once

#include "companion/CompanionLog.h"
#include "companion/IpcLayout.h"
#include "companion/SharedMemory.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A received message as the handlers see it: a private copy of the slot's data, with a read
// position that is set back to the start before each handler.
class IpcMessageBuffer_c {
 public:
  IpcMessageBuffer_c(const uint8_t* pData, size_t nSize) : m_Data(pData, pData + nSize) {}

  const uint8_t* Data() const { return m_Data.data(); }
  size_t Size() const { return m_Data.size(); }
  size_t Position() const { return m_nPosition; }
  void Rewind() { m_nPosition = 0; }
  // Copies the next `nCount` bytes. False (nothing read) when fewer remain.
  [[nodiscard]] bool Read(void* pOut, size_t nCount);

 private:
  std::vector<uint8_t> m_Data;
  size_t m_nPosition = 0;
};

using IpcHandler_t = void (*)(uint32_t nType, IpcMessageBuffer_c& message, void* pUserData);

struct PelloraIPCSettings_s {
  std::string m_MutexName = IpcLayout_n::MutexName();
  std::string m_SharedMemoryName = IpcLayout_n::SharedMemoryName();
  // The process id this client answers to; 0: this process.
  int32_t m_nProcessId = 0;
  // Calendar time in whole seconds; empty: the system clock. Called from both threads.
  std::function<int64_t()> m_Clock;
  // Receives each finished log text; empty: the texts are dropped.
  std::function<void(const char*)> m_LogSink;
  uint32_t m_nHeartbeatIntervalMs = 1000;
};

class PelloraIPC_c {
 public:
  // A directory entry whose heartbeat is this old or older belongs to a process that is gone.
  static constexpr int64_t kProcessGoneSeconds = 15;
  // The heartbeat thread polls when the owner has not polled for more than this.
  static constexpr int64_t kHeartbeatPollSeconds = 5;
  static constexpr uint64_t kTimerPeriodMs = 100;

  explicit PelloraIPC_c(PelloraIPCSettings_s settings);
  virtual ~PelloraIPC_c();
  PelloraIPC_c(const PelloraIPC_c&) = delete;
  PelloraIPC_c& operator=(const PelloraIPC_c&) = delete;

  // Runs once; does nothing when already initialised. Failures are logged and leave the client
  // uninitialised.
  void Initialise();
  bool IsInitialised() const { return m_bInitialised.load(); }

  // False when the client is not initialised. A function already registered is not added again
  // (the result is then true).
  [[nodiscard]] bool RegisterHandler(IpcHandler_t pHandler, void* pUserData);

  // Refreshes the own directory entry (taking a free one when it has none) and, when the change
  // counter moved since the last collection, takes every message addressed to this process out
  // of the pool in ascending sequence order and hands it to the handlers. Without a registered
  // handler the messages stay in the pool.
  void Poll();
  // How many polls have finished, on either thread (tests wait for the heartbeat thread's first).
  uint64_t CompletedPolls() const { return m_nCompletedPolls.load(); }

  // True when a directory entry holds the process id with a heartbeat less than 15 seconds old.
  // Uses the heartbeats alone, never the system's process list.
  [[nodiscard]] bool IsProcessAlive(int32_t nProcessId) const;

  // The stand-in for the hidden window: takes a directory entry (the first of entries 1 to 9 that
  // is free or held by a process that is gone) under the mutex and starts the 100 ms timer.
  void CreateIPCWindow();
  // The timer: the owner's loop calls this on every pass; once a period has passed since the
  // last tick, it polls. Does nothing while no timer runs.
  void DispatchTimer(uint64_t nNowMilliseconds);

  [[nodiscard]] bool Lock() { return m_Shared.Lock(); }
  void Unlock() { m_Shared.Unlock(); }

  int32_t ProcessId() const { return m_nProcessId; }
  // The own directory index; 0 until an entry is taken.
  int OwnIndex() const { return m_nOwnIndex.load(); }
  bool HasTimer() const { return m_bTimerRunning; }

 protected:
  void Log(const char* pzFormat, ...) COMPANION_PRINTF_FORMAT(2, 3);

 private:
  struct Handler_s {
    IpcHandler_t m_pFunction = nullptr;
    void* m_pUserData = nullptr;
  };

  int64_t Now() const;
  void PollOnce();
  void HeartbeatThread();
  void Shutdown();

  const PelloraIPCSettings_s m_Settings;
  const int32_t m_nProcessId;
  SharedMemory_c m_Shared;
  IpcView_c m_View;  // valid while initialised

  std::atomic<bool> m_bInitialised { false };
  std::atomic<int> m_nOwnIndex { 0 };
  std::atomic<uint32_t> m_nLastSeenCounter { 0 };
  std::atomic<int64_t> m_nLastPollTime { 0 };
  std::atomic<uint64_t> m_nCompletedPolls { 0 };

  // Owner's thread only.
  bool m_bTimerRunning = false;
  uint64_t m_nLastTimerTick = 0;

  // Guarded by m_HandlerLock
  std::mutex m_HandlerLock;
  std::vector<Handler_s> m_Handlers;

  // Guarded by m_StopLock
  std::mutex m_StopLock;
  std::condition_variable m_StopSignal;
  bool m_bStop = false;
  std::thread m_HeartbeatThread;
};

class PelloraIPCClient_c final : public PelloraIPC_c {
 public:
  // The settings' log sink is replaced by the debugger output.
  explicit PelloraIPCClient_c(PelloraIPCSettings_s settings = {});
};
