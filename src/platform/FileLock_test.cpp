/*
 * Checks the lock file against a second holder in this process, a lock left by a process that has
 * ended, a live holder seen from another process, and a missing folder. The other process is the
 * flock command line tool, which takes the same kind of lock as TryAcquire.
 */
#include "platform/FileLock.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "platform/File.h"
#include "support/TestSupport.h"

namespace {

TEST(ExclusiveFileLock, SecondHolderFailsUntilReleaseRemovesTheFile) {
  Test_n::TempFolder_c folder;
  std::string path = folder / "Lock2.txt";
  Platform_n::ExclusiveFileLock_c first, second;
  ASSERT_TRUE(first.TryAcquire(path));
  EXPECT_TRUE(first.TryAcquire(path));  // held already
  // flock locks belong to the open file, not to the process, so a second open conflicts even
  // within one process.
  EXPECT_FALSE(second.TryAcquire(path));
  EXPECT_EQ(second.LastError(), EWOULDBLOCK);
  first.Release();
  EXPECT_FALSE(Platform_n::PathExists(path));
  ASSERT_TRUE(second.TryAcquire(path));
  EXPECT_TRUE(Platform_n::PathExists(path));
}

TEST(ExclusiveFileLock, LockOfAHolderThatDiedIsFree) {
  Test_n::TempFolder_c folder;
  std::string path = folder / "Lock2.txt";
  // A child takes the lock and dies with it (the file stays behind, as after a crash).
  int nExit = 0;
  Test_n::RunCommand("flock -n '" + path + "' true", {}, &nExit);
  ASSERT_EQ(nExit, 0);
  ASSERT_TRUE(Platform_n::PathExists(path));
  Platform_n::ExclusiveFileLock_c lock;
  EXPECT_TRUE(lock.TryAcquire(path));
}

TEST(ExclusiveFileLock, HolderInAnotherProcessBlocksUs) {
  Test_n::TempFolder_c folder;
  std::string path = folder / "Lock2.txt";
  Platform_n::ExclusiveFileLock_c lock;
  ASSERT_TRUE(lock.TryAcquire(path));
  int nExit = 0;
  // With -n the tool fails at once with a nonzero exit code instead of waiting for the lock.
  Test_n::RunCommand("flock -n '" + path + "' true", {}, &nExit);
  EXPECT_NE(nExit, 0);
}

TEST(ExclusiveFileLock, MissingFolderReportsItsError) {
  Test_n::TempFolder_c folder;
  Platform_n::ExclusiveFileLock_c lock;
  EXPECT_FALSE(lock.TryAcquire(folder / "no/such/Lock2.txt"));
  EXPECT_EQ(lock.LastError(), ENOENT);
  EXPECT_FALSE(lock.IsHeld());
}

}  // namespace
