// Smoke test of the xdelta3 build: patches made by the real xdelta3 program decode in memory to
// the new file, with each secondary compressor the program can write.
#include <gtest/gtest.h>

#include <cstdint>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "support/TestSupport.h"

extern "C" {
#include <xdelta3.h>
}

namespace {

constexpr uint8_t kSecondaryNone = 0;
constexpr uint8_t kSecondaryDjw = 1;
constexpr uint8_t kSecondaryLzma = 2;

// Text-like content, so that the added data compresses and the secondary compressor is used.
std::string MakeOldFile() {
  std::string text;
  for (int nLine = 0; nLine < 20000; ++nLine) {
    text += "resource " + std::to_string(nLine) + " type " + std::to_string(nLine % 37) + " bundle " +
            std::to_string(nLine * 7919 % 1000) + "\n";
  }
  return text;
}

// The old file with lines changed, inserted and deleted, plus some incompressible bytes.
std::string MakeNewFile(const std::string& old) {
  std::string text = old.substr(0, 100000);
  for (int nLine = 0; nLine < 3000; ++nLine) {
    text += "inserted line " + std::to_string(nLine) + " with changed value " + std::to_string(nLine * 31) + "\n";
  }
  text += Test_n::RandomBytes(5000, 99);
  text += old.substr(160000, 200000);
  text += old.substr(100000, 50000);
  return text;
}

// Reads one RFC 3284 variable-length integer; false when the patch ends inside it.
bool ReadVarint(const std::string& data, size_t& nPos, uint64_t& nValue) {
  nValue = 0;
  while (nPos < data.size()) {
    const auto nByte = static_cast<uint8_t>(data[nPos++]);
    nValue = nValue << 7 | (nByte & 0x7F);
    if (!(nByte & 0x80)) return true;
  }
  return false;
}

struct PatchHeader_s {
  bool bValid = false;
  uint8_t nSecondary = kSecondaryNone;  // compressor id, kSecondaryNone when the header names none
  int nWindows = 0;
  int nCompressedWindows = 0;  // windows whose delta indicator names compressed sections
};

// Walks the header and the window headers: what they say about secondary compression.
PatchHeader_s ReadPatchHeader(const std::string& patch) {
  PatchHeader_s header;
  if (patch.size() < 5 || patch.compare(0, 3, "\xD6\xC3\xC4") != 0) return header;
  const auto nIndicator = static_cast<uint8_t>(patch[4]);
  size_t nPos = 5;
  uint64_t nValue = 0;
  if (nIndicator & 0x01) {
    if (nPos >= patch.size()) return header;
    header.nSecondary = static_cast<uint8_t>(patch[nPos++]);
  }
  for (uint8_t nBit : {uint8_t{0x02}, uint8_t{0x04}}) {  // code table, application header
    if (nIndicator & nBit) {
      if (!ReadVarint(patch, nPos, nValue) || nValue > patch.size() - nPos) return header;
      nPos += nValue;
    }
  }
  while (nPos < patch.size()) {
    const auto nWindowIndicator = static_cast<uint8_t>(patch[nPos++]);
    if (nWindowIndicator & 0x03) {  // source segment length and position
      if (!ReadVarint(patch, nPos, nValue) || !ReadVarint(patch, nPos, nValue)) return header;
    }
    uint64_t nDeltaLength = 0;
    if (!ReadVarint(patch, nPos, nDeltaLength) || nDeltaLength > patch.size() - nPos) return header;
    const size_t nWindowEnd = nPos + nDeltaLength;
    if (!ReadVarint(patch, nPos, nValue) || nPos >= nWindowEnd) return header;  // target window length
    header.nWindows += 1;
    if (patch[nPos] != 0) header.nCompressedWindows += 1;
    nPos = nWindowEnd;
  }
  header.bValid = true;
  return header;
}

int Decode(const std::string& patch, const std::string* pSource, std::string& output) {
  output.assign(4 << 20, '\0');
  usize_t nOutput = 0;
  const int nResult = xd3_decode_memory(
      reinterpret_cast<const uint8_t*>(patch.data()), static_cast<usize_t>(patch.size()),
      pSource != nullptr ? reinterpret_cast<const uint8_t*>(pSource->data()) : nullptr,
      pSource != nullptr ? static_cast<usize_t>(pSource->size()) : 0, reinterpret_cast<uint8_t*>(output.data()),
      &nOutput, static_cast<usize_t>(output.size()), 0);
  output.resize(nResult == 0 ? nOutput : 0);
  return nResult;
}

class Xdelta3Test : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Test_n::HaveProgram("xdelta3")) << "the xdelta3 program is needed (scripts/setup installs it)";
    m_Old = MakeOldFile();
    m_New = MakeNewFile(m_Old);
    Test_n::WriteFile(m_Folder / "old", m_Old);
    Test_n::WriteFile(m_Folder / "new", m_New);
  }

  // Runs `xdelta3 -e <options> new patch` in the temporary folder and returns the patch.
  std::string MakePatch(const std::string& options) {
    int nExit = -1;
    Test_n::RunCommand("cd '" + m_Folder.Path() + "' && xdelta3 -e -f " + options + " new patch 2>&1", {}, &nExit);
    EXPECT_EQ(nExit, 0) << options;
    return Test_n::ReadFile(m_Folder / "patch");
  }

  Test_n::TempFolder_c m_Folder;
  std::string m_Old;
  std::string m_New;
};

TEST_F(Xdelta3Test, PatchesFromTheXdelta3ProgramDecodeInMemory) {
  struct Case_s {
    const char* pzName;
    const char* pzOptions;
    bool bWithSource;
    uint8_t nSecondary;
    int nMinWindows;
  } const cases[] = {
      {"default (LZMA secondary)", "-s old", true, kSecondaryLzma, 1},
      {"djw secondary", "-S djw -s old", true, kSecondaryDjw, 1},
      {"no secondary", "-S none -s old", true, kSecondaryNone, 1},
      {"several windows", "-W 16384 -s old", true, kSecondaryLzma, 10},
      {"no source", "", false, kSecondaryLzma, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pzName);
    const std::string patch = MakePatch(c.pzOptions);
    ASSERT_FALSE(patch.empty());
    EXPECT_LT(patch.size(), m_New.size() / 2);
    const PatchHeader_s header = ReadPatchHeader(patch);
    ASSERT_TRUE(header.bValid);
    EXPECT_EQ(header.nSecondary, c.nSecondary);
    EXPECT_GE(header.nWindows, c.nMinWindows);
    // Secondary compression really took part, or really did not.
    EXPECT_EQ(header.nCompressedWindows != 0, c.nSecondary != kSecondaryNone);

    std::string output;
    ASSERT_EQ(Decode(patch, c.bWithSource ? &m_Old : nullptr, output), 0);
    EXPECT_TRUE(output == m_New) << "decoded " << output.size() << " bytes, expected " << m_New.size();
  }
}

TEST_F(Xdelta3Test, DamagedOrTruncatedPatchesFailWithoutCrashing) {
  const std::string patch = MakePatch("-s old");
  ASSERT_GT(patch.size(), 200u);
  struct Case_s {
    const char* pzName;
    std::string patch;
  } cases[] = {
      {"truncated in the header", patch.substr(0, 6)},
      {"truncated in the window", patch.substr(0, patch.size() / 2)},
      {"damaged window data", patch},
      {"bad magic", patch},
  };
  cases[2].patch[patch.size() / 2] ^= 0x5A;
  cases[2].patch[patch.size() / 2 + 1] ^= 0xA5;
  cases[3].patch[0] = 'X';
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pzName);
    std::string output;
    const int nResult = Decode(c.patch, &m_Old, output);
    EXPECT_TRUE(nResult != 0 || output != m_New) << "a damaged patch decoded to the new file";
    EXPECT_NE(nResult, 0);
  }
}

// The first patches of a process, made and read on several threads at once (each test runs in a
// process of its own): the library's shared code table must be whole for every one of them.
TEST_F(Xdelta3Test, FirstPatchesOfTheProcessOnSeveralThreadsAtOnceAreRight) {
  constexpr int kThreads = 6;
  std::vector<std::string> outputs(kThreads);
  std::vector<int> results(kThreads, -1);
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int n = 0; n < kThreads; ++n) {
    threads.emplace_back([&, n] {
      std::string patch(m_New.size() + 4096, '\0');
      usize_t nPatch = 0;
      start.arrive_and_wait();
      results[n] = xd3_encode_memory(reinterpret_cast<const uint8_t*>(m_New.data()), static_cast<usize_t>(m_New.size()),
                                     reinterpret_cast<const uint8_t*>(m_Old.data()), static_cast<usize_t>(m_Old.size()),
                                     reinterpret_cast<uint8_t*>(patch.data()), &nPatch, static_cast<usize_t>(patch.size()), 0);
      patch.resize(nPatch);
      if (results[n] == 0) results[n] = Decode(patch, &m_Old, outputs[n]);
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int n = 0; n < kThreads; ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(results[n], 0);
    EXPECT_TRUE(outputs[n] == m_New);
  }
}

}  // namespace
