/*
 * Exercises reference counting on real objects and checks it through the count itself and the
 * number of destructor runs. Tracked_c reports its death by incrementing an int owned by the test,
 * so that int must outlive the object. Tests that break a counting rule on purpose create an
 * AssertRecorder_c beforehand, which diverts assertions into a shared list that they compare by
 * expression and line.
 */
#include "gui/PtrTarget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/Assert.h"
#include "http/TestLogRecorder.h"

namespace {

struct Tracked_c : public PtrTarget_c {
  explicit Tracked_c(int* pDeaths, bool bSelfReference = false) : m_pDeaths(pDeaths) {
    if (bSelfReference) {
      // A reference taken and dropped during construction must not delete the object.
      Ptr_c<Tracked_c> self = Ptr_c<Tracked_c>::FromExisting(this);
    }
  }
  ~Tracked_c() override { ++*m_pDeaths; }
  int* m_pDeaths;
};

// Sets the marker without overriding the static operations, so AddPtrRef and ReleasePtr end in the
// base versions, which assert.
struct StaticObject_c : public PtrTarget_c {
  StaticObject_c() { MakeStatic(); }
};

// The handler lambda captures nothing, so it reaches the list through this function instead of
// through the recorder.
std::vector<std::pair<std::string, int>>& Assertions() {
  static std::vector<std::pair<std::string, int>> s_Assertions;
  return s_Assertions;
}

class AssertRecorder_c {
 public:
  AssertRecorder_c() {
    Assertions().clear();
    ResetAssertSites();
    m_pPrevious = SetAssertHandler([](const char* pzExpression, const char*, int nLine, uint32_t, const void*) {
      Assertions().emplace_back(pzExpression, nLine);
      return 1;
    });
  }
  ~AssertRecorder_c() { SetAssertHandler(m_pPrevious); }

 private:
  AssertHandler_t m_pPrevious;
};

TEST(PtrTarget, ReferencesDuringConstructionDoNotDeleteAndAdoptionLeavesOne) {
  int nDeaths = 0;
  auto* pObject = new Tracked_c(&nDeaths, true);
  EXPECT_EQ(nDeaths, 0);
  // The self reference took the count to 1000000001 and back; its release saw a previous value far
  // above 1 and deleted nothing.
  EXPECT_EQ(pObject->GetPtrCount(), PtrTarget_c::e_PreInitRefCount);
  {
    Ptr_c<Tracked_c> first(pObject);
    EXPECT_EQ(first->GetPtrCount(), 1);
    Ptr_c<Tracked_c> second = first;
    EXPECT_EQ(first->GetPtrCount(), 2);
    second.Reset();
    EXPECT_EQ(nDeaths, 0);
  }
  EXPECT_EQ(nDeaths, 1);
}

TEST(PtrTarget, WeakReferenceEmptiesWhenTheObjectDies) {
  int nDeaths = 0;
  WeakPtr_c<Tracked_c> weak;
  {
    Ptr_c<Tracked_c> strong = MakePtr<Tracked_c>(&nDeaths);
    weak = WeakPtr_c<Tracked_c>(strong);
    Ptr_c<Tracked_c> locked = weak.Lock();
    ASSERT_TRUE(locked);
    // Lock goes from 1 to 2 in LockTarget, to 3 in FromExisting, and back to 2 when it drops the
    // first of these.
    EXPECT_EQ(strong->GetPtrCount(), 2);
  }
  EXPECT_EQ(nDeaths, 1);
  EXPECT_FALSE(weak.Lock());
}

TEST(PtrTarget, ConcurrentReferencesFromManyThreadsDeleteOnce) {
  int nDeaths = 0;
  {
    Ptr_c<Tracked_c> shared = MakePtr<Tracked_c>(&nDeaths);
    WeakPtr_c<Tracked_c> weak(shared);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&shared, &weak] {
        for (int i = 0; i < 20000; ++i) {
          Ptr_c<Tracked_c> copy = shared;
          Ptr_c<Tracked_c> locked = weak.Lock();
        }
      });
    }
    // Joining first leaves the final release to this thread, so the plain int nDeaths needs no
    // synchronization.
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(shared->GetPtrCount(), 1);
  }
  EXPECT_EQ(nDeaths, 1);
}

TEST(PtrTarget, ReleaseBelowZeroIsLoggedAndAssertedWithoutDeleting) {
  struct Keeper_c : public PtrTargetNotifier_c {
    bool OnLastReference(PtrTarget_c*) override { return true; }
  } keeper;
  AssertRecorder_c recorder;
  TestLogRecorder_c log;
  int nDeaths = 0;
  auto* pObject = new Tracked_c(&nDeaths);
  pObject->SetNotifier(&keeper);
  { Ptr_c<Tracked_c> ptr(pObject); }
  EXPECT_EQ(pObject->GetPtrCount(), 0);  // the notifier kept it
  // The count goes from 0 to -1, and ReleasePtrRef returns on the negative value before it asks
  // the notifier.
  pObject->ReleasePtr();                 // one release too many
  EXPECT_EQ(nDeaths, 0);
  ASSERT_EQ(Assertions().size(), 1u);
  EXPECT_EQ(Assertions()[0], std::make_pair(std::string("GetPtrCount() >= 0"), 291));
  EXPECT_TRUE(log.Contains("PtrTarget_c::ReleasePtrRef(): Invalid refcount -1, should be >=0"));
  pObject->SetNotifier(nullptr);
  // Deleted directly, because a counted release would again find a negative count and refuse.
  delete pObject;
}

TEST(PtrTarget, StaticMarkerWithoutOwnCountingAsserts) {
  AssertRecorder_c recorder;
  StaticObject_c object;
  object.AddPtrRef();
  object.ReleasePtr();
  EXPECT_EQ(object.GetStaticPtrCount(), 0);
  ASSERT_EQ(Assertions().size(), 3u);
  EXPECT_EQ(Assertions()[0], std::make_pair(std::string("false"), 225));
  EXPECT_EQ(Assertions()[1], std::make_pair(std::string("false"), 224));
  EXPECT_EQ(Assertions()[2], std::make_pair(std::string("false"), 227));
  EXPECT_EQ(object.GetPtrCount(), PtrTarget_c::e_StaticMarker);
}

TEST(PtrTarget, AdoptingAnOwnedObjectAgainAsserts) {
  AssertRecorder_c recorder;
  int nDeaths = 0;
  Ptr_c<Tracked_c> first = MakePtr<Tracked_c>(&nDeaths);
  {
    Ptr_c<Tracked_c> second(first.Get());
    ASSERT_EQ(Assertions().size(), 1u);
    EXPECT_EQ(Assertions()[0].first, "( i_pcObj->GetPtrCount() > PtrTarget_c::e_PreInitRefCount )");
    // The second adoption raised 1 to 2 and stopped there; subtracting e_PreInitRefCount as well
    // would have left -999999998. Dropping second therefore returns the count to 1.
    EXPECT_EQ(first->GetPtrCount(), 2);
  }
  EXPECT_EQ(nDeaths, 0);
}

}  // namespace
