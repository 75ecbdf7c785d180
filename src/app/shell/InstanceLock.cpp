/*
 * Keeps one process-wide file lock, taken with bounded retries and dropped or queried through the
 * same static object.
 */
#include "app/shell/InstanceLock.h"

#include "config/InstallFolder.h"
#include "core/Debug.h"
#include "core/FileSystem.h"
#include "platform/FileLock.h"
#include "platform/Thread.h"

namespace {

Platform_n::ExclusiveFileLock_c s_Lock;

}  // namespace

bool AcquireInstanceLock(uint32_t nTries, uint32_t nRetryMs) {
  std::string path = JoinPath(GetInstallFolder(), INSTANCELOCK_FileName);
  for (uint32_t nTry = 1; nTry <= nTries; ++nTry) {
    if (s_Lock.TryAcquire(path)) return true;
    dbPrint(DBLEVEL_Warning, "Patcher", "Failed to lock Lock2.txt, try %d\n", static_cast<int>(nTry));
    // The last failed try sleeps too, so the defaults wait about ten seconds (10 x 1000 ms).
    Platform_n::SleepMs(nRetryMs);
  }
  return false;
}

void ReleaseInstanceLock() { s_Lock.Release(); }

bool IsInstanceLockHeld() { return s_Lock.IsHeld(); }
