/*
 * Checks safe reads, the memory map scan, environment filtering and register capture from ordinary
 * test code, without raising a crash signal. The callbacks are captureless lambdas, as the
 * services take plain function pointers, so each test passes its results through the void pointer
 * argument.
 */
#include "platform/CrashSignals.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/Environment.h"

namespace {

using namespace Platform_n;

TEST(CrashSignals, SafeReadRefusesUnmappedMemoryWithoutFaulting) {
  int nValue = 12345;
  int nCopy = 0;
  EXPECT_TRUE(ReadMemorySafely(reinterpret_cast<uint64_t>(&nValue), &nCopy, sizeof(nCopy)));
  EXPECT_EQ(nCopy, 12345);
  // Addresses 0 and 8 lie in the lowest page, which a Linux process normally leaves unmapped, so
  // the reads must report false instead of raising SIGSEGV.
  EXPECT_FALSE(ReadMemorySafely(0, &nCopy, sizeof(nCopy)));
  EXPECT_FALSE(ReadMemorySafely(8, &nCopy, sizeof(nCopy)));
}

struct MapSearch_s {
  std::string m_Executable;
  bool m_bFoundExecutable { false };
  bool m_bFoundCode { false };
  uint64_t m_nLines { 0 };
};

TEST(CrashSignals, MemoryMapScanSeesTheProgramInSmallPieces) {
  MapSearch_s search;
  search.m_Executable = GetExecutablePath();
  // A work buffer barely larger than a line makes the scanner carry lines between reads.
  char work[4096];
  ASSERT_TRUE(ScanMemoryMap(
      work, sizeof(work),
      [](const MappedRegion_s& region, void* p) {
        MapSearch_s& s = *static_cast<MapSearch_s*>(p);
        ++s.m_nLines;
        if (region.m_Path == s.m_Executable) {
          s.m_bFoundExecutable = true;
          if (region.m_bExecute) s.m_bFoundCode = true;
        }
        // Returning true keeps the scan going after the executable is found, so the line count
        // covers the whole map.
        return true;
      },
      &search));
  EXPECT_TRUE(search.m_bFoundExecutable);
  EXPECT_TRUE(search.m_bFoundCode);
  EXPECT_GT(search.m_nLines, 5u);
}

TEST(CrashSignals, FilteredEnvironmentLeavesOutHiddenVariables) {
  ASSERT_TRUE(SetEnv("ASHKARRA_TEST_HIDDEN", "-password secret"));
  ASSERT_TRUE(SetEnv("ASHKARRA_TEST_HIDDEN_NOT", "kept"));
  char* environment[4096];
  const char* const hidden[] = { "ASHKARRA_TEST_HIDDEN", nullptr };
  FilterEnvironment(environment, 4096, hidden);
  bool bHidden = false, bKept = false;
  for (char** pp = environment; *pp != nullptr; ++pp) {
    std::string entry = *pp;
    // The "=" belongs to the searched prefix; without it the entry ending in _NOT would match too
    // and count as hidden.
    if (entry.rfind("ASHKARRA_TEST_HIDDEN=", 0) == 0) bHidden = true;
    if (entry == "ASHKARRA_TEST_HIDDEN_NOT=kept") bKept = true;
  }
  EXPECT_FALSE(bHidden);
  EXPECT_TRUE(bKept) << "only the exact name is hidden";
  (void)UnsetEnv("ASHKARRA_TEST_HIDDEN");
  (void)UnsetEnv("ASHKARRA_TEST_HIDDEN_NOT");
}

TEST(CrashSignals, CurrentContextDescribesALiveStack) {
  uint64_t nLocal = 0;
  uint64_t nAddress = reinterpret_cast<uint64_t>(&nLocal);
  struct Seen_s {
    uint64_t m_nRsp { 0 };
    uint64_t m_nRip { 0 };
  } seen;
  CallWithCurrentContext(
      [](const MachineContext_s& context, void* p) {
        auto& s = *static_cast<Seen_s*>(p);
        s.m_nRsp = context.m_nRsp;
        s.m_nRip = context.m_nRip;
      },
      &seen);
  EXPECT_NE(seen.m_nRip, 0u);
  // The stack grows downwards on x86-64, so the captured pointer should be near or below nLocal:
  // at most 4096 bytes above it and, by the next check, less than 1 MiB below.
  EXPECT_LT(seen.m_nRsp, nAddress + 4096) << "the captured stack pointer lies below the caller's locals";
  EXPECT_GT(seen.m_nRsp + (1u << 20), nAddress);
}

}  // namespace
