#include "companion/SharedMemory.h"

#include "companion/IpcLayout.h"

bool SharedMemory_c::OpenMutex(const std::string& name) { return m_Mutex.Open(name); }

bool SharedMemory_c::OpenMemory(const std::string& name) { return m_Memory.Open(name, IpcLayout_n::kSharedMemorySize); }

void SharedMemory_c::Close() {
  m_Mutex.Close();
  m_Memory.Close();
}

bool SharedMemory_c::Lock() {
  using CompanionPlatform_n::LockResult_e;
  LockResult_e result = m_Mutex.Lock(kLockTimeoutMs);
  return result == LockResult_e::Locked || result == LockResult_e::LockedAbandoned;
}

void SharedMemory_c::Unlock() { m_Mutex.Unlock(); }
