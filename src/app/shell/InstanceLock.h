// The single-instance lock of an installation: the file "Lock2.txt" in the installation folder,
// held exclusively while the update manager runs and removed when it is released (just before
// the game client starts, or at exit). The system drops the lock of a process that dies.
//
// Main thread.
#pragma once

#include <cstdint>

inline constexpr const char* INSTANCELOCK_FileName = "Lock2.txt";
constexpr uint32_t INSTANCELOCK_Tries = 10;
constexpr uint32_t INSTANCELOCK_RetryMs = 1000;

// Up to nTries tries; after each failed one logs "Failed to lock Lock2.txt, try %d" (level 3,
// "Patcher", counted from 1) and sleeps nRetryMs. False when every try failed.
[[nodiscard]] bool AcquireInstanceLock(uint32_t nTries = INSTANCELOCK_Tries, uint32_t nRetryMs = INSTANCELOCK_RetryMs);
// Removes the file and drops the lock; nothing when it is not held.
void ReleaseInstanceLock();
bool IsInstanceLockHeld();
