/*
 * Exercises real threads with Google Test: the start, wake and stop cycle of a worker, the
 * single-use signal of an event, messages posted from another thread, the 32-bit clock and the
 * parallel runs of a crew. Counters that other threads may write are atomics, and the tests poll,
 * stop or join before they check what those threads did.
 */
#include "platform/Thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/Clock.h"
#include "platform/MessageQueue.h"

using namespace Platform_n;

namespace {

class CountingThread_c : public Thread_c {
 public:
  CountingThread_c() : Thread_c("Counting Thread With A Long Name") {}
  // Stops here rather than in the base: Run uses this class's members, which are gone by the time
  // the base destructor runs. StartWakeStop relies on it, as it ends with the thread running.
  ~CountingThread_c() override { Stop(); }
  std::atomic<int> m_nWakes { 0 };
  std::atomic<bool> m_bSawStop { false };

 protected:
  void Run() override {
    while (!IsStopRequested()) {
      // Timeouts are not counted; the wake from Stop may be, so the test asks for at least 1.
      if (WaitForWake(1000)) ++m_nWakes;
    }
    m_bSawStop = true;
  }
};

}  // namespace

TEST(Thread, StartWakeStop) {
  CountingThread_c thread;
  EXPECT_FALSE(thread.IsRunning());
  ASSERT_TRUE(thread.Start());
  EXPECT_TRUE(thread.IsRunning());
  EXPECT_TRUE(thread.GetFlags() & THREADFLAG_HasEvent);
  EXPECT_FALSE(thread.Start()) << "a running thread cannot start twice";
  thread.Wake();
  for (int i = 0; i < 200 && thread.m_nWakes == 0; ++i) SleepMs(5);
  EXPECT_GE(thread.m_nWakes.load(), 1);
  uint64_t nStart = MonotonicMs();
  thread.Stop();
  // 900 lies under the 1000 ms the body waits, so sitting out a fresh timeout fails.
  EXPECT_LT(MonotonicMs() - nStart, 900u) << "Stop wakes the body instead of waiting for its timeout";
  EXPECT_TRUE(thread.m_bSawStop);
  EXPECT_FALSE(thread.IsRunning());
  EXPECT_EQ(thread.GetFlags(), 0u);
  thread.Stop();  // a second stop is harmless
  ASSERT_TRUE(thread.Start()) << "a stopped thread can start again";
}

TEST(Thread, EventIsAutoReset) {
  Event_c event;
  EXPECT_FALSE(event.Wait(0));
  event.Signal();
  // The second signal finds the event already set and adds nothing: signals are not counted.
  event.Signal();
  EXPECT_TRUE(event.Wait(0));
  EXPECT_FALSE(event.Wait(0)) << "one wait consumes the signal";
}

TEST(Thread, MessageQueueCarriesMessagesAcrossThreads) {
  MessageQueue_c queue;
  std::atomic<int> nWakeCalls { 0 };
  queue.SetWakeCallback([&] { ++nWakeCalls; });
  EXPECT_FALSE(queue.Wait(1));
  std::thread poster([&] {
    queue.Post({ WM_USER + 1, 7, 8 });
    queue.PostQuit(3);
  });
  poster.join();
  ASSERT_TRUE(queue.Wait(1000));
  QueuedMessage_s message;
  ASSERT_TRUE(queue.Peek(message));
  EXPECT_EQ(message.m_nMessage, WM_USER + 1u);
  EXPECT_EQ(message.m_nWParam, 7u);
  ASSERT_TRUE(queue.Peek(message));
  EXPECT_EQ(message.m_nMessage, static_cast<uint32_t>(WM_QUIT));
  EXPECT_EQ(message.m_nWParam, 3u);
  EXPECT_FALSE(queue.Peek(message));
  EXPECT_EQ(nWakeCalls.load(), 2);
}

TEST(Clock, TimeGetTimeIsTheMonotonicClockCutTo32Bits) {
  uint64_t nBefore = MonotonicMs();
  uint32_t nNow = timeGetTime();
  uint64_t nAfter = MonotonicMs();
  // Unsigned subtraction keeps the check valid across a 32-bit wrap: from 0xFFFFFFF0 to 0x00000005
  // gives 21.
  EXPECT_LE(static_cast<uint32_t>(nNow - static_cast<uint32_t>(nBefore)), static_cast<uint32_t>(nAfter - nBefore));
}

TEST(WorkerCrew, EveryThreadRunsTheBodyOncePerRun) {
  for (unsigned nThreads : { 1u, 2u, 5u }) {
    SCOPED_TRACE(nThreads);
    WorkerCrew_c crew(nThreads, "Crew");
    ASSERT_EQ(crew.GetThreadCount(), nThreads);
    const std::thread::id caller = std::this_thread::get_id();
    for (int nRun = 0; nRun < 50; ++nRun) {
      std::vector<std::atomic<int>> calls(nThreads);
      std::atomic<int> nOnCaller { 0 };
      crew.Run([&](unsigned nThread) {
        calls[nThread].fetch_add(1);
        // A helper's call adds nothing. Were the caller to run body(0) and body(2), the sum would
        // be 101 instead of 1.
        if (std::this_thread::get_id() == caller) nOnCaller.fetch_add(nThread == 0 ? 1 : 100);
      });
      // Run returns only after every call has returned.
      for (unsigned n = 0; n < nThreads; ++n) ASSERT_EQ(calls[n].load(), 1) << "thread " << n << ", run " << nRun;
      ASSERT_EQ(nOnCaller.load(), 1) << "body(0) runs on the caller, the others on helpers";
    }
  }
  EXPECT_GE(ComputeWorkerCount(4), 1u);
  EXPECT_LE(ComputeWorkerCount(4), 4u);
  EXPECT_EQ(ComputeWorkerCount(1), 1u);
}
