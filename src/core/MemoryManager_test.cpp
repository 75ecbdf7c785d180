/*
 * Exercises the allocator through its public calls and checks two things: where a pointer came
 * from, asked with MemIsSmallBlock, and which assertions were raised. The fixture installs
 * CaptureAssert as assertion handler, so a deliberate misuse ends up as text in s_Asserts, which
 * the test then compares. Buckets live as long as the process, so tests that run in the same
 * process share them and the state that earlier tests left in them.
 */
#include "core/MemoryManager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/Assert.h"

namespace {

// The handler runs on whichever thread raised the assertion, including the workers of the
// concurrency test, so the records need a lock.
std::mutex s_CaptureLock;
std::vector<std::string> s_Asserts;   // Guarded by s_CaptureLock
std::vector<uint32_t> s_AssertFlags;  // Guarded by s_CaptureLock

int CaptureAssert(const char* pzExpression, const char*, int, uint32_t nFlags, const void*) {
  std::lock_guard<std::mutex> guard(s_CaptureLock);
  s_Asserts.emplace_back(pzExpression);
  s_AssertFlags.push_back(nFlags);
  return 1;
}

class MemoryManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetAssertSites();
    {
      // Emptied before the handler is installed, so the counts in a test start from zero.
      std::lock_guard<std::mutex> guard(s_CaptureLock);
      s_Asserts.clear();
      s_AssertFlags.clear();
    }
    m_pPrevious = SetAssertHandler(CaptureAssert);
  }
  void TearDown() override { SetAssertHandler(m_pPrevious); }

  static std::vector<std::string> Asserts() {
    std::lock_guard<std::mutex> guard(s_CaptureLock);
    return s_Asserts;
  }
  // The captured text must have the expression as its first line; the message may stand anywhere
  // in it, and an empty message matches any text. A failed ASSERT_EQ leaves only this helper,
  // before asserts[0] is read, and the calling test goes on.
  static void ExpectOneAssert(const std::string& expression, const std::string& message) {
    auto asserts = Asserts();
    ASSERT_EQ(asserts.size(), 1u) << (asserts.empty() ? "" : asserts[0]);
    EXPECT_EQ(asserts[0].substr(0, asserts[0].find('\n')), expression);
    EXPECT_NE(asserts[0].find(message), std::string::npos) << asserts[0];
  }

  AssertHandler_t m_pPrevious = nullptr;
};

TEST_F(MemoryManagerTest, RequestsUpTo256BytesComeFromBucketsLargerOnesFromTheHeap) {
  // Alignments above 4 are added to the size as padding before the limit is applied: 248 + 8 = 256
  // still fits a bucket, while 249 + 8 = 257 rounds up to 260 and goes to the heap. Likewise 125 +
  // 128 becomes 256 and 129 + 128 becomes 260. Size 0 skips the buckets, and alignment 0 is raised
  // to 4.
  struct Case_s {
    size_t nSize;
    size_t nAlignment;
    bool bSmall;
  } const cases[] = {
    { 1, 4, true },   { 4, 0, true },    { 256, 4, true },   { 257, 4, false },   { 0, 4, false },
    { 248, 8, true }, { 249, 8, false }, { 125, 128, true }, { 129, 128, false }, { 4096, 4, false },
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "size " << c.nSize << " alignment " << c.nAlignment);
    auto* pMem = static_cast<uint8_t*>(MemAlloc(c.nSize, c.nAlignment, 0));
    ASSERT_NE(pMem, nullptr);
    EXPECT_EQ(MemIsSmallBlock(pMem), c.bSmall);
    std::memset(pMem, 0x5A, c.nSize);
    MemFree(pMem);
  }
  EXPECT_TRUE(Asserts().empty());
}

TEST_F(MemoryManagerTest, AlignedBlocksAreAlignedAndFreeCleanly) {
  // With alignments 256 and 4096 the padding alone uses up the small-block limit, so these cases,
  // like size 300, cover the aligned heap path.
  for (size_t nAlignment : { 8u, 16u, 32u, 64u, 128u, 256u, 4096u }) {
    for (size_t nSize : { 1u, 7u, 24u, 100u, 300u }) {
      SCOPED_TRACE(testing::Message() << "size " << nSize << " alignment " << nAlignment);
      std::vector<uint8_t*> blocks;
      // Several blocks are held at once because the distance to the boundary varies between
      // neighbours: size 1 with alignment 16 requests 20 bytes, so blocks lie 24 bytes apart and
      // cannot all be moved up equally.
      for (int n = 0; n < 5; ++n) {
        auto* pMem = static_cast<uint8_t*>(MemAlloc(nSize, nAlignment, 0));
        ASSERT_NE(pMem, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(pMem) % nAlignment, 0u);
        std::memset(pMem, 0xA5, nSize);
        blocks.push_back(pMem);
      }
      for (uint8_t* pMem : blocks) MemFree(pMem);
    }
  }
  EXPECT_TRUE(Asserts().empty()) << Asserts()[0];
}

TEST_F(MemoryManagerTest, DoubleFreeIsReportedAndDoesNotHandTheBlockOutTwice) {
  void* pMem = MemAlloc(40, 4, 0);
  ASSERT_TRUE(MemIsSmallBlock(pMem));
  MemFree(pMem);
  // The first free overwrote the guard with a free-list index, so this one walks the free list and
  // finds the block at its head. Linking it again would make the block its own successor, and
  // every later request would get the same address.
  MemFree(pMem);
  ExpectOneAssert("nIdx != nFreeIdx", "Memory block has already been freed.");

  std::set<void*> handedOut;
  std::vector<void*> blocks;
  for (int n = 0; n < 64; ++n) {
    void* pBlock = MemAlloc(40, 4, 0);
    EXPECT_TRUE(handedOut.insert(pBlock).second) << "block handed out twice";
    blocks.push_back(pBlock);
  }
  for (void* pBlock : blocks) MemFree(pBlock);
  EXPECT_EQ(Asserts().size(), 1u);
}

TEST_F(MemoryManagerTest, OneByteWrittenPastABlockIsReportedAtRelease) {
  auto* pMem = static_cast<uint8_t*>(MemAlloc(44, 4, 0));
  ASSERT_TRUE(MemIsSmallBlock(pMem));
  // 44 is a multiple of 4, so there is no slack and this byte is the first of the guard. On a
  // little-endian machine it replaces the low byte 0x0D, which turns 0xCAFEF00D into 0xCAFEF041.
  pMem[44] = 0x41;
  MemFree(pMem);
  ExpectOneAssert("(( uint32* )(( uint8* )pMem + m_nBlockSize ))[ 0 ] == 0xCAFEF00D",
                  "Memory guard after small memory block was over written with 0xCAFEF041.");
  // The block was still released and the bucket stays usable.
  void* pAgain = MemAlloc(44, 4, 0);
  // The free list is last in, first out, so getting the same address back shows that the block was
  // linked again despite its damaged guard.
  EXPECT_EQ(pAgain, pMem);
  MemFree(pAgain);
  EXPECT_EQ(Asserts().size(), 1u);
}

TEST_F(MemoryManagerTest, WriteAfterFreeIsReportedAndTheDamagedBucketIsNotUsed) {
  // A size class no other test uses: the damaged bucket is retired for the rest of the run.
  auto* pMem = static_cast<uint8_t*>(MemAlloc(212, 4, 0));
  ASSERT_TRUE(MemIsSmallBlock(pMem));
  MemFree(pMem);
  // Changes word 2 only. The link in word 0 and the guard word stay as they were, so the fault is
  // found by comparing neighbouring words.
  std::memset(pMem + 8, 0x77, 4);
  void* pNext = MemAlloc(212, 4, 0);
  // The message is matched only up to the bracket, because the first value after it is a free-list
  // index that depends on the state of the bucket.
  ExpectOneAssert("(( uint32* )pMem )[ nIdx ] == (( uint32* )pMem )[ nIdx - 1 ]",
                  "Small memory block was written to after being freed. (");
  ASSERT_NE(pNext, nullptr);
  // The request that finds the damage is served by the heap, and the damaged block is never handed
  // out.
  EXPECT_NE(pNext, pMem);
  std::memset(pNext, 0, 212);
  MemFree(pNext);
  // Later requests of the class get a fresh bucket.
  void* pLater = MemAlloc(212, 4, 0);
  EXPECT_TRUE(MemIsSmallBlock(pLater));
  MemFree(pLater);
  EXPECT_EQ(Asserts().size(), 1u);
}

TEST_F(MemoryManagerTest, FreeingAPointerInsideABlockIsRefusedAndLeavesTheBlockInUse) {
  auto* pMem = static_cast<uint8_t*>(MemAlloc(64, 4, 0));
  ASSERT_TRUE(MemIsSmallBlock(pMem));
  // An offset of 12 would pass as an aligned block if the byte before it held 12. The block has
  // not been written to since it was taken, so that byte still belongs to a free-list index.
  MemFree(pMem + 12);
  ExpectOneAssert("!(( uint32 )(( uint8* )pMem - m_aData ) % ( m_nBlockSize + MEMORYBUCKET_GuardSize ))",
                  "Memory address is not the start address of a small block.");
  MemFree(pMem);
  EXPECT_EQ(Asserts().size(), 1u);
}

TEST_F(MemoryManagerTest, AllocationWhileNestingIsRaisedGoesToTheHeap) {
  EXPECT_EQ(GetMemoryNesting(), 0);
  {
    MemoryNestingScope_c nesting;
    EXPECT_EQ(GetMemoryNesting(), 1);
    void* pMem = MemAlloc(16, 4, 0);
    ASSERT_NE(pMem, nullptr);
    EXPECT_FALSE(MemIsSmallBlock(pMem));
    // MemFree goes by the address and not by the nesting counter, so a heap block can be freed
    // inside or outside the scope.
    MemFree(pMem);
  }
  EXPECT_EQ(GetMemoryNesting(), 0);
  void* pMem = MemAlloc(16, 4, 0);
  EXPECT_TRUE(MemIsSmallBlock(pMem));
  MemFree(pMem);
}

TEST_F(MemoryManagerTest, ImpossibleSizesFailWithNullOrTheFatalAssertion) {
  EXPECT_EQ(MemAlloc(SIZE_MAX, 4, MEMFLAG_NullOnFailure), nullptr);
  // Without the overflow check, adding 64 + 3 would wrap round to 61 and the request would pass as
  // a 60-byte small block.
  EXPECT_EQ(MemAlloc(SIZE_MAX - 5, 64, MEMFLAG_NullOnFailure), nullptr);
  EXPECT_TRUE(Asserts().empty());
  // One more than the largest size accepted at alignment 4, which is SIZE_MAX - 3.
  EXPECT_EQ(MemAlloc(SIZE_MAX - 2, 4, 0), nullptr);
  ExpectOneAssert("Out of memory", "");
  // Taken only now: ExpectOneAssert locks the same non-recursive mutex.
  std::lock_guard<std::mutex> guard(s_CaptureLock);
  EXPECT_EQ(s_AssertFlags[0], uint32_t { ASSERTFLAG_Fatal });
}

TEST_F(MemoryManagerTest, PagesAreCommittedWholeAndReleased) {
  auto* pPages = static_cast<uint8_t*>(MemAllocPages(5000));
  ASSERT_NE(pPages, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(pPages) % 4096, 0u);
  // 5000 bytes round up to two pages of 4096, so 8191 is the last usable byte.
  EXPECT_EQ(pPages[8191], 0);
  std::memset(pPages, 0xEE, 8192);
  EXPECT_FALSE(MemIsSmallBlock(pPages));
  MemFreePages(pPages, 5000);
  // Rounding this size up would overflow, so it fails before any pages are requested.
  EXPECT_EQ(MemAllocPages(SIZE_MAX), nullptr);
  ExpectOneAssert("Out of memory", "");
}

TEST_F(MemoryManagerTest, NamedPoolsAreRegisteredOnce) {
  MemoryPool_s* pPool = MemGetPool("BinaryStreamData::Buffer");
  ASSERT_NE(pPool, nullptr);
  EXPECT_EQ(MemGetPool("BinaryStreamData::Buffer"), pPool);
  EXPECT_NE(MemGetPool("Test::Other"), pPool);
  auto names = MemPoolNames();
  EXPECT_EQ(std::count(names.begin(), names.end(), "BinaryStreamData::Buffer"), 1);
}

// Each live block is filled with one byte value that is checked just before release. A block given
// to two owners, or free-list words written into a live block, would show up as a changed byte.
TEST_F(MemoryManagerTest, ConcurrentAllocationAndReleaseKeepEveryBlockIntact) {
  constexpr int kThreads = 4;
  constexpr int kOperations = 20000;
  std::vector<std::thread> threads;
  // Each thread writes only its own element, and the counts are read after the join, so no lock is
  // needed.
  std::vector<int> damaged(kThreads, 0);
  for (int nThread = 0; nThread < kThreads; ++nThread) {
    threads.emplace_back([nThread, &damaged] {
      std::mt19937 random(1234 + nThread);
      struct Live_s {
        uint8_t* pMem;
        size_t nSize;
        uint8_t nByte;
      };
      std::vector<Live_s> live;
      auto release = [&](size_t nAt) {
        Live_s block = live[nAt];
        for (size_t n = 0; n < block.nSize; ++n) {
          if (block.pMem[n] != block.nByte) {
            ++damaged[nThread];
            break;
          }
        }
        MemFree(block.pMem);
        // The last entry fills the gap, which keeps removal cheap; the order of the list does not
        // matter.
        live[nAt] = live.back();
        live.pop_back();
      };
      for (int nOp = 0; nOp < kOperations; ++nOp) {
        // Two of three operations allocate until 200 blocks are live, so releases mix with
        // requests on both sides of the 256-byte limit. An empty list forces an allocation, which
        // also keeps the modulo below from dividing by zero.
        if (live.size() < 200 && (live.empty() || random() % 3 != 0)) {
          size_t nSize = 1 + random() % 300;
          size_t nAlignment = size_t { 4 } << (random() % 4);
          auto* pMem = static_cast<uint8_t*>(MemAlloc(nSize, nAlignment, 0));
          auto nByte = static_cast<uint8_t>(random());
          std::memset(pMem, nByte, nSize);
          live.push_back({ pMem, nSize, nByte });
        } else {
          release(random() % live.size());
        }
      }
      while (!live.empty()) release(live.size() - 1);
    });
  }
  for (auto& thread : threads) thread.join();
  for (int nThread = 0; nThread < kThreads; ++nThread) EXPECT_EQ(damaged[nThread], 0) << "thread " << nThread;
  EXPECT_TRUE(Asserts().empty());
}

}  // namespace
