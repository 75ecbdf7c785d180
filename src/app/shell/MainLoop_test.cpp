#include "app/shell/MainLoop.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/shell/ApplicationClock.h"
#include "app/shell/EventTimer.h"
#include "app/shell/PatcherFrontEnd.h"
#include "platform/MessageQueue.h"

namespace {

// Records what the loop does, in order, as one line of events.
class RecordingFrontEnd_c final : public PatcherFrontEnd_c, public SignalTarget {
 public:
  bool Initialise() override { return true; }
  void RenderFrame() override { m_Events += "F "; }
  void HandleMessage(const Platform_n::QueuedMessage_s& message) override {
    m_Events += "M" + std::to_string(message.m_nMessage - Platform_n::WM_USER) + " ";
  }
  void OnTimer(EventTimer_c*) { m_Events += "T "; }
  std::string m_Events;
};

uint32_t s_nFakeTime = 0;
uint32_t FakeTime() { return ++s_nFakeTime; }

TEST(MainLoop, QuitAmongOtherMessagesEndsTheLoopAfterOneMoreFullPass) {
  Platform_n::MessageQueue_c queue;
  TimerService_c timers;
  ApplicationClock_c clock(&FakeTime);
  RecordingFrontEnd_c frontEnd;
  EventTimer_c timer(Variant(), &timers);
  (void)timer.GetSignal().Connect(&frontEnd, &RecordingFrontEnd_c::OnTimer);
  timer.Start();
  queue.Post({ Platform_n::WM_USER + 1, 0, 0 });
  queue.PostQuit(0);
  queue.Post({ Platform_n::WM_USER + 2, 0, 0 });
  EXPECT_EQ(RunMainLoop(frontEnd, queue, timers, clock), 1u);
  // Both messages were handed on, then the timers and one frame ran.
  EXPECT_EQ(frontEnd.m_Events, "M1 M2 T F ");
  EXPECT_GE(clock.GetStepMilliseconds(), 1);
}

TEST(MainLoop, PassesRepeatUntilAQuitArrives) {
  Platform_n::MessageQueue_c queue;
  TimerService_c timers;
  ApplicationClock_c clock(&FakeTime);
  RecordingFrontEnd_c frontEnd;
  // The timer posts the quit on its third emission, as a handler on the main thread would.
  struct Quitter_c : SignalTarget {
    void OnTimer(EventTimer_c*) {
      if (++m_nCount == 3) m_pQueue->PostQuit(0);
    }
    Platform_n::MessageQueue_c* m_pQueue { nullptr };
    int m_nCount { 0 };
  } quitter;
  quitter.m_pQueue = &queue;
  EventTimer_c timer(Variant(), &timers);
  (void)timer.GetSignal().Connect(&quitter, &Quitter_c::OnTimer);
  timer.Start();
  EXPECT_EQ(RunMainLoop(frontEnd, queue, timers, clock), 4u);
  EXPECT_EQ(frontEnd.m_Events, "F F F F ");
  EXPECT_EQ(quitter.m_nCount, 4);
}

}  // namespace
