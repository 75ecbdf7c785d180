// The patch information parser, the self-update decision, the control server address and the
// byte-size texts of the status lines.
#include "patch/PatchInfo.h"

#include <gtest/gtest.h>

#include "core/IOBuffer.h"
#include "http/HTTPManager.h"
#include "patch/FormatByteSize.h"
#include "patch/PatchEngine.h"
#include "patch/PatchTestSupport.h"

namespace {

// The map is returned by value, so each caller starts from an empty one and no key of an earlier
// text can show up in a later check.
PatchInfo_t Parse(const std::string& text) {
  IOBuffer body(text.data(), text.size());
  PatchInfo_t info;
  ParsePatchInfo(body, info);
  return info;
}

// The input ends its lines with "\r\n", "\n" and a bare "\r" in turn, so it also proves that each
// of the three ends a line.
TEST(PatchInfoParser, KeysSplitAtFirstEqualsVerbatimAndLaterKeysReplace) {
  PatchInfo_t info = Parse(
      "# comment without equals\r\n"
      "RootHash=abc\r\n"
      "RootHash =spaced key\n"
      "Value=a=b=c\r"
      "Empty=\n"
      "\n"
      "Value= last wins \n"
      "=no key");
  EXPECT_EQ(info.at("RootHash"), "abc");
  EXPECT_EQ(info.at("RootHash "), "spaced key");  // a space before "=" belongs to the key
  EXPECT_EQ(info.at("Value"), " last wins ");
  EXPECT_EQ(info.at("Empty"), "");
  // An equals sign in first position gives the empty key. The line also has no line end, so this
  // shows that the last line is read without one.
  EXPECT_EQ(info.at(""), "no key");
  // The five keys are "RootHash", "RootHash " with its space, "Value", "Empty" and the empty one.
  // The comment and the blank line add nothing, and the second "Value" replaced the first.
  EXPECT_EQ(info.size(), 5u);
}

TEST(PatchInfoParser, LineLongerThanBufferIsCutAndItsRestReadAsNextLine) {
  // 1023 characters fit the 1024-byte buffer; the rest of the line becomes a line of its own.
  std::string longLine = "Long=" + std::string(1018, 'v') + "Tail=rest";
  // "Long=" and 1018 letters make 5 + 1018 = 1023 characters, so the cut falls exactly before
  // "Tail".
  PatchInfo_t info = Parse(longLine + "\nNext=1\n");
  // This check ends the test when the key is missing, because at() below would throw.
  ASSERT_EQ(info.count("Long"), 1u);
  EXPECT_EQ(info.at("Long").size(), 1018u);
  EXPECT_EQ(info.at("Tail"), "rest");
  EXPECT_EQ(info.at("Next"), "1");
}

// A plain version is compared with the local one. An "x" followed by a hash is compared with the
// hash of the running program instead, so the last row needs an update although both versions are
// equal.
TEST(SelfUpdateDecision, VersionAndExeHashRules) {
  const std::string exeHash(32, 'a');
  const std::string otherHash(32, 'b');
  struct Case_s {
    const char* pzName;
    PatchInfo_t info;
    std::string local;
    bool bUpdate;
  } cases[] = {
    { "no PatchVersion key", {}, "1.0", false },
    { "same version", { { "PatchVersion", "1.0" } }, "1.0", false },
    { "same version after trimming", { { "PatchVersion", "  1.0\t" } }, "1.0", false },
    { "different version", { { "PatchVersion", "1.1" } }, "1.0", true },
    { "x with our exe hash", { { "PatchVersion", "x" + exeHash } }, "x" + exeHash, false },
    { "x with another exe hash, same version", { { "PatchVersion", "x" + otherHash } }, "x" + otherHash, true },
  };
  for (const Case_s& c : cases) {
    SCOPED_TRACE(c.pzName);
    EXPECT_EQ(DecideSelfUpdate(c.info, c.local, exeHash).IsUpdateNeeded(), c.bUpdate);
  }
}

class PatchBaseUrlTest : public PatchTest_n::InstallFixture {};

TEST_F(PatchBaseUrlTest, ControlAddressWinsAndFolderFollowsOneSlash) {
  LoadConfig(
      "<HttpPatchAddr>http://patch/</HttpPatchAddr><ControlHttpPatchAddr>http://control</ControlHttpPatchAddr>"
      "<HttpPatchFolder>live</HttpPatchFolder>");
  HTTPManager_c http;
  PatchEngine_c engine(http);
  EXPECT_EQ(engine.GetPatchBaseUrl(), "http://control/live");
  // Kept for the engine's life: a new configuration does not change it.
  LoadConfig("<ControlHttpPatchAddr>http://other/</ControlHttpPatchAddr>");
  EXPECT_EQ(engine.GetPatchBaseUrl(), "http://control/live");
  // Without this reset the engine would go on answering with the control address it has kept.
  engine.ResetPatchBaseUrl();
  cfg::ResetConfig();
  LoadConfig("<HttpPatchAddr>http://patch/</HttpPatchAddr>");
  EXPECT_EQ(engine.GetPatchBaseUrl(), "http://patch/");
}

TEST_F(PatchBaseUrlTest, ComputeFileHashOfMissingAndPresentFile) {
  Test_n::WriteFile(Path("file.bin"), "abc");
  EXPECT_EQ(ComputeFileHash(Path("file.bin")), "900150983cd24fb0d6963f7d28e17f72");
  // A file that cannot be read gives an empty text, so callers must not take two empty hashes for
  // a match.
  EXPECT_EQ(ComputeFileHash(Path("missing.bin")), "");
}

// Digits are cut, not rounded: 10239 / 1024 is 9.999 and shows as "9.99 KB".
TEST(FormatByteSize, ThreeSignificantDigitsTruncated) {
  struct Case_s {
    uint64_t nBytes;
    const char* pzText;
  } cases[] = {
    { 0, "0 bytes" },
    { 532, "532 bytes" },
    { 1023, "1023 bytes" },
    { 1024, "1.00 KB" },
    { 1536, "1.50 KB" },
    { 10239, "9.99 KB" },
    { 10240, "10.0 KB" },
    { 1023 * 1024, "0.99 MB" },  // 1000 KB and more show in the next unit
    { 10 * 1024 * 1024, "10.0 MB" },
    { 999ull << 30, "999 GB" },
    { UINT64_MAX, "15.9 EB" },
  };
  for (const Case_s& c : cases) {
    SCOPED_TRACE(c.nBytes);
    EXPECT_EQ(FormatByteSize(c.nBytes), c.pzText);
  }
  // The second argument is a buffer size with room for the terminator: 4 leaves three characters
  // of "1.50 KB".
  EXPECT_EQ(FormatByteSize(1536, 4), "1.5");
}

}  // namespace
