/*
 * Checks ApplicationClock_c by feeding it a scripted counter in place of the real one. Script
 * loads the readings, and each call of ScriptedTime hands out the next and counts the call. The
 * clock's constructor already takes one reading, so Script has to run before the clock is made,
 * and the first scripted value is the starting point, not a step.
 */
#include "app/shell/ApplicationClock.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// A counter that returns the scripted readings in turn (the last one for ever after).
std::vector<uint32_t> s_Readings;
size_t s_nNext = 0;
size_t s_nReads = 0;

// For the script { 5, 25 } the calls return 5, 25, 25 and so on. The script must hold at least one
// reading.
uint32_t ScriptedTime() {
  ++s_nReads;
  uint32_t nValue = s_Readings[std::min(s_nNext, s_Readings.size() - 1)];
  if (s_nNext < s_Readings.size()) ++s_nNext;
  return nValue;
}

void Script(std::vector<uint32_t> readings) {
  s_Readings = std::move(readings);
  s_nNext = 0;
  s_nReads = 0;
}

TEST(ApplicationClock, StepsAreDifferencesAndTotalsAddUp) {
  Script({ 1000, 1016, 1033 });
  ApplicationClock_c clock(&ScriptedTime);
  EXPECT_EQ(clock.GetTotalMilliseconds(), 0);
  clock.Update();
  EXPECT_EQ(clock.GetStepMilliseconds(), 16);
  clock.Update();
  EXPECT_EQ(clock.GetStepMilliseconds(), 17);
  EXPECT_EQ(clock.GetTotalMilliseconds(), 33);
  EXPECT_DOUBLE_EQ(clock.GetSeconds(), 0.033);
  EXPECT_FLOAT_EQ(clock.GetStepSeconds(), 0.017f);
}

TEST(ApplicationClock, PassWithinTheSameMillisecondWaitsForTheNextOne) {
  // The counter stays at 500 for three more reads: the step is never 0.
  Script({ 500, 500, 500, 500, 501 });
  ApplicationClock_c clock(&ScriptedTime);
  clock.Update();
  EXPECT_EQ(clock.GetStepMilliseconds(), 1);
  EXPECT_EQ(clock.GetLastReading(), 501u);
  EXPECT_EQ(s_nReads, 5u);
}

TEST(ApplicationClock, WrappedCounterGivesOneMillisecondStep) {
  // The constructor takes 0xFFFFFFF0; 5 is smaller, so the step is 1, and 25 - 5 gives 20.
  Script({ 0xFFFFFFF0u, 5, 25 });
  ApplicationClock_c clock(&ScriptedTime);
  clock.Update();
  EXPECT_EQ(clock.GetStepMilliseconds(), 1);
  clock.Update();
  EXPECT_EQ(clock.GetStepMilliseconds(), 20);
  EXPECT_EQ(clock.GetTotalMilliseconds(), 21);
}

TEST(ApplicationClock, RealClockAdvancesEveryPass) {
  ApplicationClock_c clock;
  for (int i = 0; i < 5; ++i) {
    int64_t nBefore = clock.GetTotalMilliseconds();
    clock.Update();
    EXPECT_GE(clock.GetStepMilliseconds(), 1);
    EXPECT_EQ(clock.GetTotalMilliseconds(), nBefore + clock.GetStepMilliseconds());
  }
}

}  // namespace
