/*
 * These tests pin down what an emission does when slots, targets or the signal itself vanish in
 * the middle of it, along with order, results, cloning and cleanup. The receivers' slots write to
 * one log shared through Calls(), which the fixture empties before each test, so comparing that
 * log checks both which slots ran and in what order. Since a new slot goes to the head of the
 * list, the tests connect in reverse of the order they expect.
 */
#include "gui/Signal.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/MemoryManager.h"

namespace {

std::vector<std::string>& Calls() {
  static std::vector<std::string> s_Calls;
  return s_Calls;
}

struct Receiver_c : public SignalTarget {
  explicit Receiver_c(std::string name) : m_Name(std::move(name)) {}

  void OnNothing() { Calls().push_back(m_Name); }
  void OnValue(int nValue) { Calls().push_back(m_Name + ":" + std::to_string(nValue)); }
  void OnPair(int nValue, const std::string& text) { Calls().push_back(m_Name + ":" + std::to_string(nValue) + text); }
  int Twice(int nValue) { return 2 * nValue; }

  // Misbehaving slots: they destroy things while the signal is being emitted.
  void DestroyOther(int) {
    Calls().push_back(m_Name + " destroys");
    // Runs the other receiver's destructor, which deletes its slots while this one is still
    // executing. A second call finds the pointer null and only logs.
    m_pOther.reset();
  }
  void DestroySignal(int) {
    Calls().push_back(m_Name + " destroys signal");
    // Deletes the signal whose Emit is still on the call stack, and with it the slot that made
    // this call. The receiver itself lives on.
    m_pSignal.reset();
  }
  void DisconnectNext(int) {
    Calls().push_back(m_Name + " disconnects");
    // Passing true deletes the slot, so m_pSlotToDrop dangles afterwards and this slot may run
    // only once per assignment.
    m_pSignalRaw->Disconnect(m_pSlotToDrop, true);
  }

  std::string m_Name;
  std::unique_ptr<Receiver_c> m_pOther;
  std::unique_ptr<Signal_c<void(int)>> m_pSignal;
  Signal_c<void(int)>* m_pSignalRaw { nullptr };
  SlotBase* m_pSlotToDrop { nullptr };
};

class SignalTest : public ::testing::Test {
 protected:
  void SetUp() override { Calls().clear(); }
};

TEST_F(SignalTest, LaterSlotsRunFirstAndTakeTheArgumentsTheyWant) {
  Receiver_c a("a"), b("b"), c("c");
  Signal_c<void(int, std::string)> signal;
  signal.Connect(&a, &Receiver_c::OnPair);
  signal.Connect(&b, &Receiver_c::OnValue);
  signal.Connect(&c, &Receiver_c::OnNothing);
  EXPECT_TRUE(signal.Emit(7, "x"));
  EXPECT_EQ(Calls(), (std::vector<std::string> { "c", "b:7", "a:7x" }));
}

TEST_F(SignalTest, TargetDestroyedDuringEmissionIsSkipped) {
  Signal_c<void(int)> signal;
  // Declared after the signal, so the receivers die first and unlink their slots from a signal
  // that still exists.
  Receiver_c tail("tail"), killer("killer");
  signal.Connect(&tail, &Receiver_c::OnValue);
  killer.m_pOther = std::make_unique<Receiver_c>("victim");
  signal.Connect(killer.m_pOther.get(), &Receiver_c::OnValue);  // would run right after the killer
  signal.Connect(&killer, &Receiver_c::DestroyOther);
  EXPECT_TRUE(signal.Emit(1));
  // The list is killer, victim, tail; the emission passes over the deleted victim and still
  // reaches the tail.
  EXPECT_EQ(Calls(), (std::vector<std::string> { "killer destroys", "tail:1" }));
  Calls().clear();
  EXPECT_TRUE(signal.Emit(2));
  EXPECT_EQ(Calls(), (std::vector<std::string> { "killer destroys", "tail:2" }));
}

TEST_F(SignalTest, SignalDestroyedDuringEmissionStopsIt) {
  Receiver_c killer("killer"), after("after");
  killer.m_pSignal = std::make_unique<Signal_c<void(int)>>();
  // Kept apart because killer.m_pSignal is null once the slot has run. After Emit this pointer
  // dangles and must not be used.
  Signal_c<void(int)>* pSignal = killer.m_pSignal.get();
  pSignal->Connect(&after, &Receiver_c::OnValue);
  pSignal->Connect(&killer, &Receiver_c::DestroySignal);
  EXPECT_FALSE(pSignal->Emit(3));
  EXPECT_EQ(Calls(), (std::vector<std::string> { "killer destroys signal" }));
  EXPECT_EQ(after.GetFirstSlot(), nullptr);  // its slot died with the signal
}

TEST_F(SignalTest, SlotDisconnectedDuringEmissionIsNotCalled) {
  Signal_c<void(int)> signal;
  Receiver_c a("a"), b("b"), dropper("dropper");
  signal.Connect(&a, &Receiver_c::OnValue);
  SlotBase* pDropped = signal.Connect(&b, &Receiver_c::OnValue);
  dropper.m_pSignalRaw = &signal;
  dropper.m_pSlotToDrop = pDropped;
  signal.Connect(&dropper, &Receiver_c::DisconnectNext);
  // The list is dropper, b, a. Dropping b while it is next in line moves the emission on to a, and
  // the result stays true because the signal survives.
  EXPECT_TRUE(signal.Emit(5));
  EXPECT_EQ(Calls(), (std::vector<std::string> { "dropper disconnects", "a:5" }));
  EXPECT_EQ(b.GetFirstSlot(), nullptr);
}

TEST_F(SignalTest, TargetDestructionDisconnectsAndSignalDestructionFreesSlots) {
  Signal_c<void(int)> signal;
  {
    Receiver_c shortLived("short");
    signal.Connect(&shortLived, &Receiver_c::OnValue);
    EXPECT_TRUE(signal.IsConnected());
  }
  EXPECT_FALSE(signal.IsConnected());
  Receiver_c target("t");
  {
    // The reverse of the block above: here the signal dies before its target.
    Signal_c<void(int)> shortSignal;
    SlotBase* pSlot = shortSignal.Connect(&target, &Receiver_c::OnValue);
    EXPECT_TRUE(MemIsSmallBlock(pSlot));  // slots come from the small-block buckets
  }
  EXPECT_EQ(target.GetFirstSlot(), nullptr);
}

TEST_F(SignalTest, CallFirstReturnsTheHeadResultAndThrowsWithoutSlot) {
  Signal_c<int(int)> signal;
  EXPECT_THROW(signal.Call(1), std::runtime_error);
  Receiver_c a("a");
  signal.Connect(&a, &Receiver_c::Twice);
  // Twice returns 2 * 21 and logs nothing, so the check for an empty log below still holds.
  EXPECT_EQ(signal.Call(21), 42);
  Signal_c<void(int)> noResult;
  noResult.Call(1);  // nothing connected: nothing happens
  EXPECT_TRUE(Calls().empty());
}

TEST_F(SignalTest, CloneConnectsTheSameFunctionToAnotherSignal) {
  Signal_c<void(int)> first, second;
  Receiver_c a("a");
  SlotBase* pSlot = first.Connect(&a, &Receiver_c::OnValue);
  // The clone links itself to the second signal, which deletes it, so the returned pointer needs
  // no owner.
  pSlot->CloneOnto(second);
  second.Emit(9);
  EXPECT_EQ(Calls(), (std::vector<std::string> { "a:9" }));
}

}  // namespace
