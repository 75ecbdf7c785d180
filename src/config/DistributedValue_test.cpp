/*
 * Checks the registry's clamping, notification order, treatment of unknown names and observer
 * lifetimes through the public calls. The registry outlives a single test, so the fixture empties
 * it before and after each one. Most checks compare a log of strings, local to the test, to which
 * recording observers and slots append, so both the order and the number of calls are visible.
 */
#include "config/DistributedValue.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "config/ConfigTestSupport.h"

using ConfigTest_n::AssertCapture_c;

namespace {

// Records every notification it hears as "who:name=value(category)".
class RecordingObserver_c : public DistributedValue_c {
 public:
  RecordingObserver_c(std::string who, std::vector<std::string>& log) : m_Who(std::move(who)), m_Log(log) {}
  // The base constructor binds the object before m_Who and m_Log are set; binding itself sends no
  // notification, so nothing is recorded too early.
  RecordingObserver_c(std::string who, const String& name, std::vector<std::string>& log)
      : DistributedValue_c(name), m_Who(std::move(who)), m_Log(log) {}
  void OnValueChanged(const String& name, uint32_t nCategory, const Variant& value) override {
    // ToText puts strings in quotes, so a recorded "de" differs from the bare de that
    // ToDisplayText gives the slot below.
    m_Log.push_back(m_Who + ":" + name + "=" + value.ToText() + "(" + std::to_string(nCategory) + ")");
  }

 private:
  std::string m_Who;
  // A reference, so the tests declare the log before the observers and it is destroyed after them.
  std::vector<std::string>& m_Log;
};

class DistributedValueTest : public ::testing::Test {
 protected:
  void SetUp() override { DistributedValue_c::ResetRegistry(); }
  // Observers local to a test body are gone by now, so their destructors still found their
  // entries.
  void TearDown() override { DistributedValue_c::ResetRegistry(); }
};

TEST_F(DistributedValueTest, SetValueClampsToTheLimitsAndNotifiesOnlyRealChanges) {
  Variant min(int32_t { 0 });
  Variant max(int32_t { 10 });
  DistributedValue_c::DefineValue("Throttle", Variant(int32_t { 5 }), &min, &max);
  Variant first("b");
  Variant last("m");
  DistributedValue_c::DefineValue("Name", Variant("c"), &first, &last);
  std::vector<std::string> log;
  RecordingObserver_c throttle("t", "Throttle", log);
  RecordingObserver_c name("n", "Name", log);
  struct Case_s {
    const char* m_pzName;
    Variant m_Value;
    Variant m_Stored;
    bool m_bNotified;
  };
  // The rows depend on their order, each starting from what the previous one stored: 10 is silent
  // in the second row only because 20 was clamped to 10 in the first.
  const Case_s aCases[] = {
    { "Throttle", Variant(int32_t { 20 }), Variant(int32_t { 10 }), true },   // above max
    { "Throttle", Variant(int32_t { 10 }), Variant(int32_t { 10 }), false },  // the same again
    { "Throttle", Variant(int32_t { 15 }), Variant(int32_t { 10 }), false },  // clamps to the same
    { "Throttle", Variant(10.0), Variant(int32_t { 10 }), false },            // equal by value
    { "Throttle", Variant(-3.5), Variant(int32_t { 0 }), true },              // below min, across types
    { "Throttle", Variant(int8_t { 7 }), Variant(int8_t { 7 }), true },
    { "Name", Variant("a"), Variant("b"), true },  // strings byte by byte
    { "Name", Variant("zz"), Variant("m"), true },
    { "Name", Variant("M"), Variant("b"), true },  // "M" < "b"
  };
  for (const Case_s& test : aCases) {
    SCOPED_TRACE(std::string(test.m_pzName) + " " + test.m_Value.ToText());
    log.clear();
    DistributedValue_c::SetValue(test.m_pzName, test.m_Value);
    EXPECT_EQ(DistributedValue_c::GetValue(test.m_pzName), test.m_Stored);
    // Equality ignores the numeric type, so this shows that setting 10.0 left the int32 10 in
    // place, and that the int8 7 was stored as int8.
    EXPECT_EQ(DistributedValue_c::GetValue(test.m_pzName).GetType(), test.m_Stored.GetType());
    // One call at most, because a single observer is bound to each name.
    EXPECT_EQ(log.size(), test.m_bNotified ? 1u : 0u);
  }
}

TEST_F(DistributedValueTest, ObserversOfTheNameHearFirstThenTheGlobalOnesThenTheSlots) {
  DistributedValue_c::DefineValue("Language", Variant("en"), nullptr, nullptr);
  DistributedValue_c::DefineValue("Other", Variant(int32_t { 0 }), nullptr, nullptr);
  std::vector<std::string> log;
  RecordingObserver_c global("global", log);
  // Joined before the others are bound, yet expected after them: the two lists are walked one
  // after the other.
  global.ObserveAll();
  RecordingObserver_c first("first", "Language", log);
  RecordingObserver_c second("second", "Language", log);
  // The slot belongs to second, so it runs straight after second's own record and before the
  // global observer.
  second.ConnectChanged([&](const Variant& value, const String& name, uint32_t nCategory) {
    log.push_back("slot:" + name + "=" + value.ToDisplayText() + "(" + std::to_string(nCategory) + ")");
  });
  DistributedValue_c::SetValue("Language", Variant("de"));
  // No observer is bound to this name, so only the global one records it.
  DistributedValue_c::SetValue("Other", Variant(int32_t { 1 }));
  EXPECT_EQ(log,
            (std::vector<std::string> { "first:Language=\"de\"(1)", "second:Language=\"de\"(1)", "slot:Language=de(1)",
                                        "global:Language=\"de\"(1)", "global:Other=1(1)" }));
  EXPECT_EQ(DistributedValue_c::GetValueText("Language"), "de");  // the plain code, no quotes
}

TEST_F(DistributedValueTest, NamesWithoutEntryAreIgnoredOrCreatedByTheirRules) {
  // Setting does not create an entry, as the next three checks confirm.
  DistributedValue_c::SetValue("Nobody", Variant(int32_t { 1 }));
  EXPECT_FALSE(DistributedValue_c::ValueExists("Nobody"));
  EXPECT_TRUE(DistributedValue_c::GetValue("Nobody").IsVoid());
  EXPECT_EQ(DistributedValue_c::GetValueText("Nobody", "en"), "en");

  EXPECT_TRUE(DistributedValue_c::GetOrCreateValue("Created"));
  EXPECT_FALSE(DistributedValue_c::GetOrCreateValue("Created"));
  DistributedValueInfo_s info;
  ASSERT_TRUE(DistributedValue_c::GetValueInfo("Created", info));
  EXPECT_EQ(info.m_nCategory, DVCATEGORY_Other);
  EXPECT_TRUE(info.m_bSavable);
  EXPECT_TRUE(info.m_Current.IsVoid());

  {
    // Bound only within this block; the entry it creates remains afterwards with no observers.
    DistributedValue_c observer("Watched");
    ASSERT_TRUE(DistributedValue_c::GetValueInfo("Watched", info));
    EXPECT_EQ(info.m_nCategory, DVCATEGORY_Observed);
    EXPECT_EQ(info.m_nObserverCount, 1u);
  }
  ASSERT_TRUE(DistributedValue_c::GetValueInfo("Watched", info));
  EXPECT_EQ(info.m_nObserverCount, 0u);  // the destroyed observer unbound itself
}

TEST_F(DistributedValueTest, ObserverWhoseNameVanishedRaisesTheTargetMapAssertion) {
  AssertCapture_c capture;
  {
    DistributedValue_c observer("Gone");
    // Empties the table under a live observer, so its destructor at the end of the block finds no
    // entry and raises one assertion for its one name.
    DistributedValue_c::ResetRegistry();
  }
  ASSERT_EQ(capture.Assertions().size(), 1u);
  EXPECT_EQ(capture.Assertions()[0], "j != s_cTargetMap.end()\nCould not find target 'Gone' in target map!\n");
}

TEST_F(DistributedValueTest, ObserverDestroyedByAnEarlierOneIsNotCalled) {
  DistributedValue_c::DefineValue("V", Variant(int32_t { 0 }), nullptr, nullptr);
  std::vector<std::string> log;
  std::unique_ptr<RecordingObserver_c> pVictim;
  DistributedValue_c first("V");
  // The slot captures pVictim by reference, while it is still null; the victim is created later.
  first.ConnectChanged([&](const Variant&, const String&, uint32_t) { pVictim.reset(); });
  RecordingObserver_c survivor("survivor", "V", log);
  pVictim = std::make_unique<RecordingObserver_c>("victim", "V", log);
  // The copied list holds first, survivor and victim in that order. The slot of first destroys the
  // victim, whose destructor leaves the live list, so the check before each call passes survivor
  // and skips the victim.
  DistributedValue_c::SetValue("V", Variant(int32_t { 1 }));
  EXPECT_EQ(pVictim, nullptr);
  EXPECT_EQ(log, (std::vector<std::string> { "survivor:V=1(1)" }));
}

}  // namespace
