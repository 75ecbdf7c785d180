#include "companion/SharedMemory.h"

#include "companion/CompanionLog.h"
#include "companion/CompanionPlatform.h"
#include "companion/CompanionTestSupport.h"
#include "companion/PelloraIPC.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace CompanionTest_n;
using CompanionPlatform_n::LockResult_e;

// The mutex covers lines that arrive while the sink is set; the tests read the lines without it,
// after removing the sink.
struct CapturedLog_s {
  std::mutex lock;
  std::vector<std::string> lines;
};

void CaptureLine(const char* pzText, void* pUserData) {
  auto* pLog = static_cast<CapturedLog_s*>(pUserData);
  std::lock_guard<std::mutex> guard(pLog->lock);
  pLog->lines.push_back(pzText);
}

TEST(SharedMemory, HolderKilledWhileHoldingTheMutexNeverLeavesItHeld) {
  TestExchangeNames_c names;
  CompanionPlatform_n::NamedMutex_c mutex;
  ASSERT_TRUE(mutex.Open(names.Mutex()));

  ChildProcess_c holder;
  ChildOptions_s options;
  options.m_Arguments = { names.Mutex(), names.Memory(), "hold" };
  options.m_bCaptureStdout = true;
  ASSERT_TRUE(holder.Start(kIpcWriterPath, options));
  ASSERT_EQ(holder.ReadLine(10000), "locked");
  EXPECT_EQ(mutex.Lock(100), LockResult_e::TimedOut);

  holder.Kill(SIGKILL);
  ASSERT_EQ(holder.Wait(10000), 128 + SIGKILL);
  CapturedLog_s log;
  CompanionSetLogSink(CaptureLine, &log);
  LockResult_e result = mutex.Lock(100);
  CompanionSetLogSink(nullptr, nullptr);
  EXPECT_EQ(result, LockResult_e::LockedAbandoned);
  EXPECT_EQ(log.lines,
            std::vector<std::string> { "Platform: a process ended while holding the mutex; lock taken over\n" });
  mutex.Unlock();

  // Consistent again: an ordinary lock for us and for another process.
  EXPECT_EQ(mutex.Lock(100), LockResult_e::Locked);
  mutex.Unlock();
  ChildProcess_c writer;
  options.m_Arguments = { names.Mutex(), names.Memory(), "send", "1234", "1", "1", "after" };
  options.m_bCaptureStdout = false;
  ASSERT_TRUE(writer.Start(kIpcWriterPath, options));
  EXPECT_EQ(writer.Wait(10000), 0);
}

TEST(SharedMemory, ObjectThatIsNoMutexIsRefused) {
  TestExchangeNames_c names;
  CompanionPlatform_n::SharedMapping_c occupied;
  // Mutexes and mappings share one set of system names, so this mapping takes the place where the
  // mutex would be created.
  ASSERT_TRUE(occupied.Open(names.Mutex(), 4096));
  CompanionPlatform_n::NamedMutex_c mutex;
  EXPECT_FALSE(mutex.Open(names.Mutex()));
  // Locking after a failed Open gives Failed rather than TimedOut, which keeps an absent mutex
  // apart from a busy one.
  EXPECT_EQ(mutex.Lock(10), LockResult_e::Failed);
}

// ---- Objects that must be the user's alone ----

constexpr size_t kPlantedSize = 4096;
// Its sizeof is 8, the terminating null included, so the marker can later be read back from the
// view as a C string.
constexpr char kPlantedMarker[] = "planted";

// Creates an object under its system name the way another process could have before the
// companion: kPlantedSize bytes starting with kPlantedMarker, with the given mode and owner.
void PlantObject(const std::string& systemName, mode_t nMode, uid_t nOwner) {
  int nDescriptor = shm_open(systemName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(nDescriptor, 0) << systemName;
  EXPECT_EQ(ftruncate(nDescriptor, kPlantedSize), 0);
  EXPECT_EQ(pwrite(nDescriptor, kPlantedMarker, sizeof(kPlantedMarker), 0),
            static_cast<ssize_t>(sizeof(kPlantedMarker)));
  EXPECT_EQ(fchmod(nDescriptor, nMode), 0);
  if (nOwner != geteuid()) {
    EXPECT_EQ(fchown(nDescriptor, nOwner, static_cast<gid_t>(-1)), 0);
  }
  close(nDescriptor);
}

struct ClientRun_s {
  bool bInitialised = false;
  std::vector<std::string> platformLines;  // the companion's log
  std::vector<std::string> clientLines;    // the exchange client's log
};

// Initialises an exchange client on `names` and collects both logs.
ClientRun_s RunClient(const TestExchangeNames_c& names) {
  ClientRun_s run;
  PelloraIPCSettings_s settings;
  settings.m_MutexName = names.Mutex();
  settings.m_SharedMemoryName = names.Memory();
  settings.m_LogSink = [&run](const char* pzText) { run.clientLines.push_back(pzText); };
  CapturedLog_s log;
  CompanionSetLogSink(CaptureLine, &log);
  {
    // The inner scope destroys the client while the sink is still set, so lines logged during its
    // destruction are collected too.
    PelloraIPC_c client(settings);
    client.Initialise();
    run.bInitialised = client.IsInitialised();
  }
  CompanionSetLogSink(nullptr, nullptr);
  run.platformLines = log.lines;
  return run;
}

// Checks that a refused object was left exactly as planted: not grown, not re-moded.
void ExpectUntouched(const std::string& systemName, mode_t nMode, uid_t nOwner) {
  struct stat status;
  // The system name starts with a slash, so it joins the directory directly. Reading the status
  // needs no access to the object itself.
  ASSERT_EQ(stat(("/dev/shm" + systemName).c_str(), &status), 0);
  EXPECT_EQ(static_cast<size_t>(status.st_size), kPlantedSize);
  // The mask drops the file type bits and keeps the permissions with the set-id and sticky bits.
  EXPECT_EQ(status.st_mode & 07777, nMode);
  EXPECT_EQ(status.st_uid, nOwner);
}

TEST(SharedMemory, NewObjectsCarryTheUserIdAndAreTheUsersAloneWhateverTheUmask) {
  const std::string userSuffix = "-uid" + std::to_string(geteuid());
  EXPECT_EQ(CompanionPlatform_n::SharedObjectName(IpcLayout_n::MutexName()), "/PelloraIPCMutex-44507" + userSuffix);
  EXPECT_EQ(CompanionPlatform_n::SharedObjectName(IpcLayout_n::SharedMemoryName()),
            "/PelloraIPCSharedMemory-44507" + userSuffix);

  for (mode_t nUmask : { 0000, 0022, 0277 }) {
    SCOPED_TRACE("umask " + std::to_string(nUmask));
    TestExchangeNames_c names;
    mode_t nPrevious = umask(nUmask);
    SharedMemory_c shared;
    bool bMutex = shared.OpenMutex(names.Mutex());
    bool bMemory = shared.OpenMemory(names.Memory());
    umask(nPrevious);
    ASSERT_TRUE(bMutex);
    ASSERT_TRUE(bMemory);
    for (const std::string& name : { names.Mutex(), names.Memory() }) {
      SCOPED_TRACE(name);
      struct stat status;
      ASSERT_EQ(stat(("/dev/shm/" + name + userSuffix).c_str(), &status), 0);
      EXPECT_EQ(status.st_uid, geteuid());
      EXPECT_EQ(status.st_mode & 07777, 0600u);
      EXPECT_FALSE(std::filesystem::exists("/dev/shm/" + name));
      // The private name a new object was set up under is gone.
      int nEntries = 0;
      for (const auto& entry : std::filesystem::directory_iterator("/dev/shm")) {
        if (entry.path().filename().string().starts_with(name + userSuffix)) ++nEntries;
      }
      EXPECT_EQ(nEntries, 1);
    }
  }
}

// Someone created the object first and left it open to others; attaching would let them read
// and change the exchange. The client stays uninitialised and the object is left as it was.
TEST(SharedMemory, ObjectOpenToOtherUsersIsRefused) {
  struct Case_s {
    const char* pzName;
    bool bMutex;
    mode_t nMode;
    const char* pzModeText;
  };
  const Case_s cases[] = {
    { "shared memory readable and writable by all", false, 0666, "0666" },
    { "shared memory readable by the group", false, 0640, "0640" },
    { "shared memory writable by others", false, 0602, "0602" },
    { "mutex readable and writable by all", true, 0666, "0666" },
  };
  for (const Case_s& item : cases) {
    SCOPED_TRACE(item.pzName);
    TestExchangeNames_c names;
    std::string systemName = CompanionPlatform_n::SharedObjectName(item.bMutex ? names.Mutex() : names.Memory());
    PlantObject(systemName, item.nMode, geteuid());

    ClientRun_s run = RunClient(names);
    EXPECT_FALSE(run.bInitialised);
    EXPECT_EQ(run.platformLines,
              std::vector<std::string> { "Platform: refusing shared object " + systemName + ": mode " +
                                         item.pzModeText + " gives other users access\n" });
    EXPECT_EQ(run.clientLines,
              std::vector<std::string> { item.bMutex ? "failed to created mutex" : "failed to created shared memory" });
    ExpectUntouched(systemName, item.nMode, geteuid());
  }
}

// Root may open any object whatever its mode, so only the owner check keeps it off another
// user's object.
TEST(SharedMemory, ObjectOfAnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "giving an object to another user needs root";
  constexpr uid_t kOtherUser = 65534;
  for (bool bMutex : { false, true }) {
    SCOPED_TRACE(bMutex ? "mutex" : "shared memory");
    TestExchangeNames_c names;
    std::string systemName = CompanionPlatform_n::SharedObjectName(bMutex ? names.Mutex() : names.Memory());
    PlantObject(systemName, 0600, kOtherUser);

    ClientRun_s run = RunClient(names);
    EXPECT_FALSE(run.bInitialised);
    EXPECT_EQ(run.platformLines, std::vector<std::string> { "Platform: refusing shared object " + systemName +
                                                            ": it belongs to user 65534, not to user 0\n" });
    EXPECT_EQ(run.clientLines,
              std::vector<std::string> { bMutex ? "failed to created mutex" : "failed to created shared memory" });
    ExpectUntouched(systemName, 0600, kOtherUser);
  }
}

TEST(SharedMemory, OwnObjectClosedToOthersIsAttachedAndGrown) {
  TestExchangeNames_c names;
  std::string systemName = CompanionPlatform_n::SharedObjectName(names.Memory());
  PlantObject(systemName, 0600, geteuid());

  CapturedLog_s log;
  CompanionSetLogSink(CaptureLine, &log);
  SharedMemory_c shared;
  bool bOpened = shared.OpenMemory(names.Memory());
  CompanionSetLogSink(nullptr, nullptr);
  ASSERT_TRUE(bOpened);
  EXPECT_TRUE(log.lines.empty());
  // The planted bytes are still at the start of the view: attaching grows the object without
  // clearing it.
  EXPECT_STREQ(reinterpret_cast<const char*>(shared.View()), kPlantedMarker);
  struct stat status;
  ASSERT_EQ(stat(("/dev/shm" + systemName).c_str(), &status), 0);
  EXPECT_EQ(static_cast<size_t>(status.st_size), IpcLayout_n::kSharedMemorySize);
}

// Count takes the lock itself and std::mutex is not recursive, so it must not be called with the
// lock held.
struct Received_s {
  std::mutex lock;
  std::vector<std::string> texts;
  size_t Count() {
    std::lock_guard<std::mutex> guard(lock);
    return texts.size();
  }
};

// Runs on whichever thread polled.
void CountMessage(uint32_t, IpcMessageBuffer_c& message, void* pUserData) {
  auto* pReceived = static_cast<Received_s*>(pUserData);
  std::lock_guard<std::mutex> guard(pReceived->lock);
  // The text is copied by length, so the message needs no terminating null.
  pReceived->texts.emplace_back(reinterpret_cast<const char*>(message.Data()), message.Size());
}

// Writers that create the exchange at the same moment and then fill the pool concurrently: a
// slot filled twice, or two mutexes under one name, would lose messages.
TEST(SharedMemory, ConcurrentWritersShareOneMutexAndLoseNoMessage) {
  TestExchangeNames_c names;
  const int32_t nOwnId = CompanionPlatform_n::CurrentProcessId();
  constexpr int kWriters = 4;
  constexpr int kPerWriter = 150;
  std::vector<std::unique_ptr<ChildProcess_c>> writers;
  for (int nWriter = 0; nWriter < kWriters; ++nWriter) {
    ChildOptions_s options;
    options.m_Arguments = { names.Mutex(),
                            names.Memory(),
                            "send-many",
                            std::to_string(nOwnId),
                            std::to_string(kPerWriter),
                            std::to_string(nWriter * 1000) };
    writers.push_back(std::make_unique<ChildProcess_c>());
    ASSERT_TRUE(writers.back()->Start(kIpcWriterPath, options));
  }

  PelloraIPCSettings_s settings;
  settings.m_MutexName = names.Mutex();
  settings.m_SharedMemoryName = names.Memory();
  PelloraIPC_c collector(settings);
  collector.Initialise();
  ASSERT_TRUE(collector.IsInitialised());
  Received_s received;
  ASSERT_TRUE(collector.RegisterHandler(CountMessage, &received));
  EXPECT_TRUE(WaitUntil(
      [&] {
        collector.Poll();
        return received.Count() >= static_cast<size_t>(kWriters * kPerWriter);
      },
      30000));
  for (auto& writer : writers) EXPECT_EQ(writer->Wait(30000), 0);

  std::set<std::string> expected;
  for (int nWriter = 0; nWriter < kWriters; ++nWriter) {
    for (int n = 0; n < kPerWriter; ++n) expected.insert("message " + std::to_string(nWriter * 1000 + n));
  }
  std::lock_guard<std::mutex> guard(received.lock);
  EXPECT_EQ(received.texts.size(), expected.size());
  EXPECT_EQ(std::set<std::string>(received.texts.begin(), received.texts.end()), expected);
}

}  // namespace
