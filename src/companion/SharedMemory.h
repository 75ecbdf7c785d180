// SharedMemory_c: what one process holds of the message exchange: the named mutex, and the named
// shared memory with its mapped view. Destroying it (or Close) releases each one that is present;
// the named objects themselves stay in the system for the other processes.
//
// Owned by the exchange client. Lock/Unlock may be called from any thread of the process; each
// Unlock comes from the thread that locked.
#pragma once

#include "companion/CompanionPlatform.h"

#include <cstdint>
#include <string>

class SharedMemory_c {
 public:
  static constexpr uint32_t kLockTimeoutMs = 100;

  // Creates or opens the mutex, not owned.
  [[nodiscard]] bool OpenMutex(const std::string& name);
  // Creates or opens the shared memory of the exchange's size and maps it whole.
  [[nodiscard]] bool OpenMemory(const std::string& name);
  void Close();

  uint8_t* View() const { return m_Memory.Data(); }

  // Waits at most 100 ms for the mutex; a time-out counts as failure. A lock left by a process
  // that ended while holding it is taken over and counts as success.
  [[nodiscard]] bool Lock();
  void Unlock();

 private:
  CompanionPlatform_n::NamedMutex_c m_Mutex;
  CompanionPlatform_n::SharedMapping_c m_Memory;
};
