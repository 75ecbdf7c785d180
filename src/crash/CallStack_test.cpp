/*
 * Checks stack capture, address look-up and the crash signature against stacks and texts whose
 * right answer is known. A helper records its own source line, so one capture can be compared with
 * the exact file and line that the look-up must name. The live look-up then serves as the
 * reference for the offline symbolizer, which gets this process's own modules as if they came from
 * a dump. The signature tests need no stack, as they work on fixed texts.
 */
#include "crash/CallStack.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "crash/MiniDump.h"

namespace {

using namespace vxCallstack_n;

int g_nCaptureLine = 0;

// Kept out of line so that it has a frame of its own, which the test expects at index 0 of the
// result.
__attribute__((noinline)) int CaptureFromHere(uint64_t* pAddresses, int nMax) {
  // Must stay directly above the capture call, since the expected line is computed as this line
  // plus one.
  g_nCaptureLine = __LINE__ + 1;
  int nCount = CaptureCallStack(pAddresses, nMax);
  asm volatile("" ::: "memory");  // keeps the call from becoming a tail call
  return nCount;
}

TEST(CallStack, CapturedFramesStartAtTheCallerAndNameItsFileAndLine) {
  uint64_t addresses[kMaxFrames];
  int nCount = CaptureFromHere(addresses, kMaxFrames);
  ASSERT_GE(nCount, 3);
  std::string first = SymbolizeAddress(addresses[0]);
  EXPECT_NE(first.find("CaptureFromHere"), std::string::npos) << first;
  EXPECT_NE(first.find("CallStack_test.cpp at line " + std::to_string(g_nCaptureLine) + "."), std::string::npos)
      << first;
  EXPECT_EQ(first.rfind("[0x", 0), 0u);
  std::string second = SymbolizeAddress(addresses[1]);
  EXPECT_NE(second.find("CapturedFramesStartAtTheCaller"), std::string::npos) << second;
  EXPECT_EQ(CaptureCallStack(addresses, 2), 2) << "the limit is kept";
}

TEST(CallStack, UnknownAddressesAndSmallBuffersAreReported) {
  std::string text = SymbolizeAddress(16);
  EXPECT_EQ(text.rfind("[0x0000000000000010] Symbol not found. (", 0), 0u) << text;
  // The bracketed address alone takes 20 characters, so no form of the text fits into 16 bytes.
  char small[16];
  EXPECT_EQ(SymbolizeAddress(16, small, sizeof(small)), -1);
  char large[256];
  EXPECT_EQ(SymbolizeAddress(16, large, sizeof(large)), static_cast<int>(text.size()));
}

TEST(CallStack, OfflineSymbolizerMatchesTheLiveLookupAndRefusesReplacedFiles) {
  uint64_t addresses[4];
  ASSERT_GE(CaptureFromHere(addresses, 4), 1);
  auto pWorkspace = std::make_unique<MiniDumpWorkspace_s>();
  ASSERT_TRUE(CollectModules(*pWorkspace));
  std::vector<ModuleInfo_s> modules;
  for (int i = 0; i < pWorkspace->m_nModules; ++i) {
    const MiniDumpModule_s& m = pWorkspace->m_Modules[i];
    ModuleInfo_s info;
    info.m_Path = std::string(pWorkspace->ModulePath(m));
    info.m_nBase = m.m_nBase;
    info.m_nSize = m.m_nEnd - m.m_nBase;
    info.m_BuildId.assign(reinterpret_cast<const char*>(m.m_BuildId), m.m_nBuildIdSize);
    modules.push_back(info);
  }
  Symbolizer_c symbolizer(modules);
  EXPECT_EQ(symbolizer.Symbolize(addresses[0], false), SymbolizeAddress(addresses[0]));

  // XOR with 0xFF changes every bit of the first byte, so a recorded id can no longer equal that
  // of the file. Modules without an id stay as they are.
  for (ModuleInfo_s& module : modules) {
    if (!module.m_BuildId.empty()) module.m_BuildId[0] = static_cast<char>(module.m_BuildId[0] ^ 0xFF);
  }
  Symbolizer_c stale(modules);
  EXPECT_NE(stale.Symbolize(addresses[0], false).find("Symbol not found."), std::string::npos);
}

TEST(CallStack, SignatureHashesFourFramesAfterTheHandlerFramesWithoutAddressesOrFiles) {
  const std::vector<std::string> base = {
    "[0x0000000000401000] Game_n::Load(int) + 0x10 in /src/game.cpp at line 10.",
    "[0x0000000000402000] Game_n::Run() + 0x20 in /src/game.cpp at line 20.",
    "[0x0000000000403000] main + 0x30 in /src/main.cpp at line 30.",
    "[0x0000000000404000] __libc_start_call_main + 0x7a",
    "[0x0000000000405000] _start + 0x21",
  };
  uint32_t nBase = CrashSignature(base);
  EXPECT_NE(nBase, 0u);

  std::vector<std::string> moved = base;  // other load addresses and source paths
  for (std::string& text : moved) {
    // Position 3 skips "[0x", and the 16 digits after it are exchanged without moving the rest of
    // the text.
    text.replace(3, 16, "00007F0000001234");
    size_t nIn = text.find(" in ");
    if (nIn != std::string::npos) text = text.substr(0, nIn) + " in /elsewhere/x.cpp at line 99.";
  }
  EXPECT_EQ(CrashSignature(moved), nBase);

  std::vector<std::string> handled = base;
  handled.insert(handled.begin(), "[0x0000000000409000] ClientAssert_n::HandleAssertFailure(...) + 0x40");
  handled.insert(handled.begin(), "[0x0000000000409100] vxCallstack_n::CaptureCallStack(unsigned long*, int) + 0x11");
  EXPECT_EQ(CrashSignature(handled), nBase) << "handler frames are skipped";

  std::vector<std::string> fifth = base;
  // Index 4 lies just past the run, which covers indexes 0 to 3.
  fifth[4] = "[0x0000000000405000] other + 0x1";
  EXPECT_EQ(CrashSignature(fifth), nBase) << "only four frames count";

  std::vector<std::string> third = base;
  third[2] = "[0x0000000000403000] main + 0x31 in /src/main.cpp at line 30.";
  EXPECT_NE(CrashSignature(third), nBase);

  // One frame by hand: from the first blank, byte XOR (hash rotated left by 7), signed bytes.
  std::string text = "[0x1] \xe9";
  uint32_t nHash = 0;
  // The blank gives 0x20; rotated by 7 that is 0x1000, and XOR with the sign-extended 0xFFFFFFE9
  // gives 0xFFFFEFE9.
  for (char c : std::string(" \xe9"))
    nHash = static_cast<uint32_t>(static_cast<int8_t>(c)) ^ ((nHash << 7) | (nHash >> 25));
  EXPECT_EQ(CrashSignature({ text }), nHash);
  EXPECT_EQ(nHash, (0x20u << 7) ^ 0xFFFFFFE9u);
  EXPECT_EQ(CrashSignature({}), 0u);
}

}  // namespace
