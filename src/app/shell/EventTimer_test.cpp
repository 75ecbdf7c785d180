/*
 * Drives a private TimerService_c by hand and checks which timers fire, and in what order, when
 * handlers start, stop or destroy timers during a pass. The fixture's timers connect to one
 * recorder, which notes each timer's number and then runs whatever action the test installed. The
 * last test swaps the assert handler and stops a timer from a second thread to see the owner check
 * report it.
 */
#include "app/shell/EventTimer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/Assert.h"

namespace {

// Records which timers fired, in order, and runs an action per timer.
class Recorder_c : public SignalTarget {
 public:
  void OnTimer(EventTimer_c* pTimer, const Variant& userValue) {
    // Noted before the action runs, because the action may destroy pTimer and with it the user
    // value; nothing here touches either afterwards.
    m_Fired.push_back(userValue.ToInt32());
    if (m_Action) m_Action(pTimer, userValue.ToInt32());
  }
  std::vector<int> m_Fired;
  std::function<void(EventTimer_c*, int)> m_Action;
};

struct TimerFixture : ::testing::Test {
  std::unique_ptr<EventTimer_c> Make(int nValue) {
    auto pTimer = std::make_unique<EventTimer_c>(Variant(static_cast<int32_t>(nValue)), &m_Service);
    (void)pTimer->GetSignal().Connect(&m_Recorder, &Recorder_c::OnTimer);
    return pTimer;
  }
  // Timers hold a reference to this service and stop themselves on destruction, so they must go
  // before it; the tests keep them as locals.
  TimerService_c m_Service;
  Recorder_c m_Recorder;
};

TEST_F(TimerFixture, RunningTimersFireOncePerPassInStartOrder) {
  auto a = Make(1), b = Make(2), c = Make(3);
  b->Start();
  a->Start();
  c->Start();
  a->Start();  // already running: keeps its place
  m_Service.RunTimers();
  m_Service.RunTimers();
  EXPECT_EQ(m_Recorder.m_Fired, (std::vector<int> { 2, 1, 3, 2, 1, 3 }));
}

TEST_F(TimerFixture, HandlerChangesDuringTheWalk) {
  struct Case_s {
    const char* m_pzName;
    std::function<void(TimerFixture&, std::vector<std::unique_ptr<EventTimer_c>>&, EventTimer_c*, int)> m_Action;
    std::vector<int> m_Expected;  // first pass, then "|" as -1, then the second pass
  };
  std::vector<Case_s> cases = {
    { "stopping the timer next in line keeps it from firing",
      [](TimerFixture&, auto& timers, EventTimer_c*, int n) {
        // Timer 1 fires with the walk already pointing at timer 2, so StopTimer moves the walk on
        // to timer 3 before erasing the entry.
        if (n == 1) timers[1]->Stop();
      },
      { 1, 3, -1, 1, 3 } },
    { "stopping itself",
      [](TimerFixture&, auto&, EventTimer_c* pTimer, int n) {
        if (n == 2) pTimer->Stop();
      },
      { 1, 2, 3, -1, 1, 3 } },
    { "stopping a timer already fired",
      [](TimerFixture&, auto& timers, EventTimer_c*, int n) {
        if (n == 3) timers[0]->Stop();
      },
      { 1, 2, 3, -1, 2, 3 } },
    { "a stopped timer started by a handler fires later in the same pass",
      [](TimerFixture&, auto& timers, EventTimer_c*, int n) {
        // Timer 4 was made but not started; it is appended behind timer 3 before the walk reaches
        // the end, giving 1, 2, 3, 4.
        if (n == 1) timers[3]->Start();
      },
      { 1, 2, 3, 4, -1, 1, 2, 3, 4 } },
    { "destroying the next timer",
      [](TimerFixture&, auto& timers, EventTimer_c*, int n) {
        if (n == 2) timers[2].reset();
      },
      { 1, 2, -1, 1, 2 } },
    { "destroying itself",
      [](TimerFixture&, auto& timers, EventTimer_c*, int n) {
        // The walk has left timer 1 before emitting it, so erasing its entry leaves the walk
        // position at timer 2 intact.
        if (n == 1) timers[0].reset();
      },
      { 1, 2, 3, -1, 2, 3 } },
  };
  for (Case_s& test : cases) {
    SCOPED_TRACE(test.m_pzName);
    m_Recorder.m_Fired.clear();
    std::vector<std::unique_ptr<EventTimer_c>> timers;
    for (int n = 1; n <= 4; ++n) timers.push_back(Make(n));
    for (int n = 0; n < 3; ++n) timers[n]->Start();
    bool bFirstPass = true;
    m_Recorder.m_Action = [&](EventTimer_c* pTimer, int n) {
      if (bFirstPass) test.m_Action(*this, timers, pTimer, n);
    };
    m_Service.RunTimers();
    bFirstPass = false;
    m_Recorder.m_Fired.push_back(-1);
    m_Service.RunTimers();
    EXPECT_EQ(m_Recorder.m_Fired, test.m_Expected);
    EXPECT_FALSE(m_Service.IsWalking());
    timers.clear();
    EXPECT_EQ(m_Service.GetRunningCount(), 0u);
  }
}

TEST_F(TimerFixture, StopOfStoppedTimerAndDestructionStop) {
  auto a = Make(1);
  a->Stop();
  EXPECT_FALSE(a->IsRunning());
  a->Start();
  EXPECT_EQ(m_Service.GetRunningCount(), 1u);
  a.reset();
  EXPECT_EQ(m_Service.GetRunningCount(), 0u);
  m_Service.RunTimers();
  EXPECT_TRUE(m_Recorder.m_Fired.empty());
}

std::vector<std::string> s_Assertions;
uint32_t s_nAssertFlags = 0;

int RecordAssertion(const char* pzExpression, const char*, int, uint32_t nFlags, const void*) {
  s_Assertions.emplace_back(pzExpression);
  s_nAssertFlags = nFlags;
  return 1;
}

TEST_F(TimerFixture, AccessFromAnotherThreadRaisesSilentAssertionAndGoesAhead) {
  s_Assertions.clear();
  ResetAssertSites();
  AssertHandler_t pPrevious = SetAssertHandler(&RecordAssertion);
  auto a = Make(1);
  // Making the timer leaves the service unowned; this first Start records the owner.
  a->Start();  // this thread owns the service now
  std::thread other([&] { a->Stop(); });
  // The handler fills the unlocked statics on the other thread, so the join must come before they
  // are read.
  other.join();
  SetAssertHandler(pPrevious);
  ASSERT_EQ(s_Assertions.size(), 1u);
  // Only the start and the final newline are compared, as the thread IDs can differ from run to
  // run.
  EXPECT_EQ(s_Assertions[0].rfind("(accessorThread == Thread_c::GetCurrentThreadID())\nEventTimer accessed from "
                                  "different threads! Initial thread ID = ",
                                  0),
            0u)
      << s_Assertions[0];
  EXPECT_EQ(s_Assertions[0].back(), '\n');
  EXPECT_NE(s_nAssertFlags & ASSERTFLAG_Silent, 0u);
  EXPECT_FALSE(a->IsRunning());  // the operation still happened
}

}  // namespace
