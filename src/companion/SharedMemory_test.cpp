#include "companion/SharedMemory.h"

#include "companion/CompanionLog.h"
#include "companion/CompanionPlatform.h"
#include "companion/CompanionTestSupport.h"
#include "companion/PelloraIPC.h"

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace CompanionTest_n;
using CompanionPlatform_n::LockResult_e;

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
  options.m_Arguments = {names.Mutex(), names.Memory(), "hold"};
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
  EXPECT_EQ(log.lines, std::vector<std::string>{"Platform: a process ended while holding the mutex; lock taken over\n"});
  mutex.Unlock();

  // Consistent again: an ordinary lock for us and for another process.
  EXPECT_EQ(mutex.Lock(100), LockResult_e::Locked);
  mutex.Unlock();
  ChildProcess_c writer;
  options.m_Arguments = {names.Mutex(), names.Memory(), "send", "1234", "1", "1", "after"};
  options.m_bCaptureStdout = false;
  ASSERT_TRUE(writer.Start(kIpcWriterPath, options));
  EXPECT_EQ(writer.Wait(10000), 0);
}

TEST(SharedMemory, ObjectThatIsNoMutexIsRefused) {
  TestExchangeNames_c names;
  CompanionPlatform_n::SharedMapping_c occupied;
  ASSERT_TRUE(occupied.Open(names.Mutex(), 4096));
  CompanionPlatform_n::NamedMutex_c mutex;
  EXPECT_FALSE(mutex.Open(names.Mutex()));
  EXPECT_EQ(mutex.Lock(10), LockResult_e::Failed);
}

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
    options.m_Arguments = {names.Mutex(), names.Memory(), "send-many", std::to_string(nOwnId),
                           std::to_string(kPerWriter), std::to_string(nWriter * 1000)};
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
