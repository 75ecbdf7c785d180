/*
 * Checks the delta decoder alone, then the whole path from a stored resource to its patched
 * version. The first fixture decodes patches made by the xdelta3 program and by the library's
 * encoder, both sound and damaged, and captures the log to check the reason for a failure. The
 * second builds on it with a real source in a temporary folder, where the old version is stored
 * and the new one expected. Its tests check that a good patch replaces the stored copy and that a
 * failed check leaves the copy's location and hash as they were.
 */
#include "rdb/update/ResourcePatch.h"

#include <gtest/gtest.h>

#include <functional>

#include "rdb/update/UpdateTestSupport.h"

using namespace RDBTest_n;
using namespace UpdateTest_n;

namespace {

class ResourcePatchTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes gtest skip the test body, so without the program the tests fail
  // here and not later with empty patches.
  void SetUp() override { ASSERT_TRUE(Test_n::HaveProgram("xdelta3")) << "scripts/setup installs xdelta3"; }

  // The output is returned even when decoding fails and may then hold the windows written before
  // the error, so callers must look at *pOk as well.
  std::string Decode(const std::string& old, const std::string& patch, bool* pOk) {
    IOBuffer output;
    *pOk = DecodeVCDIFF(old, patch, output);
    return std::string(output.View());
  }

  Test_n::TempFolder_c m_Folder;
  ShowAllLogLines_c m_ShowAll;
  LogCapture_c m_Log;
};

TEST_F(ResourcePatchTest, PatchesOfTheXdelta3ProgramAndTheLibraryDecodeInMemory) {
  const std::string old = OldText(2000);
  const std::string now = Changed(old);
  // The cases vary what changes the patch format: the secondary compression (-S), the compression
  // level (-9), the window size (-W) and the encoder itself.
  struct Case_s {
    const char* pzName;
    std::string patch;
  } const cases[] = {
    { "default settings", CliPatch(m_Folder, old, now) },
    { "-S djw", CliPatch(m_Folder, old, now, "-S djw") },
    { "-S lzma", CliPatch(m_Folder, old, now, "-S lzma") },
    { "-S none", CliPatch(m_Folder, old, now, "-S none") },
    { "-9", CliPatch(m_Folder, old, now, "-9") },
    { "many small windows", CliPatch(m_Folder, old, now, "-W 16384") },
    { "library encoder with Adler-32", LibraryPatch(old, now) },
  };
  for (const Case_s& c : cases) {
    SCOPED_TRACE(c.pzName);
    ASSERT_FALSE(c.patch.empty());
    bool bOk = false;
    // Comparing inside EXPECT_TRUE keeps gtest from printing both long texts when they differ.
    EXPECT_TRUE(Decode(old, c.patch, &bOk) == now);
    EXPECT_TRUE(bOk);
  }
}

// Empty old data still needs a non-null source block in DecodeVCDIFF. Empty new data must count as
// success although nothing is written, because the decoder has seen a header.
TEST_F(ResourcePatchTest, EmptyOldAndEmptyNewDataDecode) {
  const std::string some = OldText(50);
  struct Case_s {
    const char* pzName;
    std::string old;
    std::string now;
  } const cases[] = {
    { "empty old resource", "", some },
    { "empty new resource", some, "" },
  };
  for (const Case_s& c : cases) {
    SCOPED_TRACE(c.pzName);
    for (const std::string& patch : { CliPatch(m_Folder, c.old, c.now), LibraryPatch(c.old, c.now) }) {
      bool bOk = false;
      EXPECT_EQ(Decode(c.old, patch, &bOk), c.now);
      EXPECT_TRUE(bOk);
    }
  }
}

TEST_F(ResourcePatchTest, DamagedPatchesAndWrongOldDataFailWithoutLooping) {
  const std::string old = OldText(2000);
  const std::string now = Changed(old);
  const std::string patch = CliPatch(m_Folder, old, now, "-S none");
  std::string wrongOld = old;
  // The length stays the same, so copies remain in range and the checksum of the window has to
  // reveal the change.
  wrongOld[100] ^= 0x55;
  // A source of exactly one power-of-two block: a copy past its end asks for block 1.
  const std::string pow2Old = Test_n::RandomBytes(8192, 3);
  const std::string beyond = Test_n::RandomBytes(4096, 4);
  // The patch is made against 8192 + 4096 bytes, and its target begins with the part at offset
  // 8192. Decoding gets the first 8192 bytes alone, so that copy starts just past the end of the
  // source.
  const std::string pow2Patch = LibraryPatch(pow2Old + beyond, beyond + pow2Old.substr(0, 1000));
  std::string flipped = patch;
  flipped[flipped.size() / 2] ^= 0x5A;
  struct Case_s {
    const char* pzName;
    std::string old;
    std::string patch;
  } const cases[] = {
    { "empty patch", old, "" },
    { "not a VCDIFF stream", old, Test_n::RandomBytes(500, 9) },
    { "cut inside a window", old, patch.substr(0, patch.size() / 2) },
    { "damaged window", old, flipped },
    { "wrong old data (window checksum)", wrongOld, patch },
    { "copies beyond the old data", old.substr(0, old.size() / 3), patch },
    { "copies beyond a power-of-two source", pow2Old, pow2Patch },
  };
  for (const Case_s& c : cases) {
    SCOPED_TRACE(c.pzName);
    m_Log.Clear();
    LogCase(c.pzName);
    bool bOk = true;
    std::string output = Decode(c.old, c.patch, &bOk);
    EXPECT_FALSE(bOk && output == now);
    EXPECT_FALSE(bOk);
    // A patch cut inside a window runs out of input after its header and is reported by
    // xd3_close_stream. An empty patch has no header and is reported as a decode failure, like the
    // results that end the decode loop directly.
    EXPECT_TRUE(m_Log.Contains("xd3_decode_input failed with") || m_Log.Contains("xd3_close_stream failed with"))
        << m_Log.All();
  }
}

TEST_F(ResourcePatchTest, SizesAPatchDeclaresBeyondWhatItCanNeedAreNeverAllocated) {
  // The header of a VCDIFF stream, then an application header of 4,207,993,344 bytes declared
  // in its 5-byte length; the decoder would allocate that before reading it.
  const std::string patch = std::string("\xD6\xC3\xC4\x00\x04\x8F\xD6\xC3\xC4\x00", 10) + "some bytes";
  // LimitedAlloc refuses the request and records its size, and DecodeVCDIFF then logs that size in
  // place of the decoder's own error code.
  bool bOk = true;
  (void)Decode(OldText(100), patch, &bOk);
  EXPECT_FALSE(bOk);
  // The 20 bytes are the 10 of the header, whose explicit length keeps its zero bytes, and the 10
  // of "some bytes". The decoder asks for one byte more than the declared length, hence
  // 4207993345.
  EXPECT_TRUE(m_Log.Contains("patch of 20 bytes declares a buffer of 4207993345 bytes")) << m_Log.All();
}

TEST_F(ResourcePatchTest, PatchCutAtAWindowBoundaryDecodesShortAndIsRejectedByItsHash) {
  const std::string old = OldText(6000);
  const std::string now = Changed(old);
  // Small windows give the patch a boundary before its end, which the search below depends on.
  std::string patch = CliPatch(m_Folder, old, now, "-S none -W 16384");
  // Cut after the first window: the rest of the stream is gone.
  bool bOk = false;
  std::string whole = Decode(old, patch, &bOk);
  ASSERT_TRUE(bOk);
  IOBuffer output;
  // The full size stands for "no boundary found", and the assertion after the loop tests for it.
  size_t nCut = patch.size();
  // Tries longer and longer prefixes until one decodes to some, but not all, of the new data. A
  // cut inside a window does not get that far, because closing the stream then fails.
  for (size_t n = 40; n < patch.size(); ++n) {
    // DecodeVCDIFF appends, so the output of the previous try has to go first.
    output.Clear();
    if (DecodeVCDIFF(old, std::string_view(patch).substr(0, n), output) && output.GetSize() > 0 &&
        output.GetSize() < now.size()) {
      nCut = n;
      break;
    }
  }
  ASSERT_LT(nCut, patch.size()) << "no window boundary found";
  // output still holds the short result of the try that ended the loop. Decoding accepted it, so
  // the MD5 is what tells it from the full version.
  EXPECT_NE(HashOf(output.View()), HashOf(now));
}

class ApplyResourcePatchTest : public ResourcePatchTest {
 protected:
  // A failed assertion in the base SetUp returns from that function alone, so the lines after it
  // still run, but gtest then skips the test body.
  void SetUp() override {
    ResourcePatchTest::SetUp();
    m_Old = OldText(3000);
    m_New = Changed(m_Old);
    Reset();
  }
  // A fresh source (in a fresh folder) with the old version stored and the new one expected.
  void Reset() {
    // The old source goes before its folder is replaced, so it does not outlive the files it works
    // on.
    m_pSource.reset();
    m_pData = std::make_unique<Test_n::TempFolder_c>();
    m_pSource = NewSource(*m_pData);
    Fill(*m_pSource, { { 7, 1, m_Old }, { 7, 2, "unrelated" } });
    // The stored hash stays that of m_Old while the expected one becomes that of m_New, the two
    // values ApplyResourcePatch checks before and after decoding.
    ExpectVersion(*m_pSource, 7, 1, m_New);
  }

  // Declared before m_pSource and therefore destroyed after it, which keeps the folder in place
  // until the source is gone.
  std::unique_ptr<Test_n::TempFolder_c> m_pData;
  std::unique_ptr<LocalRDBSource_c> m_pSource;
  std::string m_Old;
  std::string m_New;
};

TEST_F(ApplyResourcePatchTest, PatchStoresTheNewVersion) {
  ASSERT_TRUE(ApplyResourcePatch(*m_pSource, ResourceID_t(7, 1), CliPatch(m_Folder, m_Old, m_New)));
  // Read again after the patch, since the store updates the source's entry and not a copy taken
  // earlier.
  RDBLocation_s location = LocationOf(*m_pSource, 7, 1);
  EXPECT_FALSE(location.AnyFlagsSet(RDBLOCATIONFLAG_OutOfDate));
  EXPECT_EQ(location.m_StoredHash, HashOf(m_New));
  EXPECT_TRUE(StoredBytes(*m_pSource, 7, 1) == m_New);
}

TEST_F(ApplyResourcePatchTest, FailedChecksLeaveTheStoredCopyAlone) {
  const std::string patch = CliPatch(m_Folder, m_Old, m_New);
  struct Case_s {
    const char* pzName;
    // Runs after Reset, on the fresh source. It returns void because the ASSERT macros inside need
    // that; a failure there leaves the lambda, not the test.
    std::function<void()> damage;
    ResourceID_t id;
    std::string patch;
    const char* pzMessage;  // nullptr: no message
  } const cases[] = {
    { "stored bytes damaged on disk",
      [&] {
        RDBLocation_s location = LocationOf(*m_pSource, 7, 1);
        Platform_n::File_c file;
        ASSERT_TRUE(file.Open(m_pSource->GetDataFileName(location.m_nRDBFile),
                              Platform_n::FILEOPEN_Read | Platform_n::FILEOPEN_Write));
        // Changes the data file behind the source's back: the location keeps its size and stored
        // hash, so the MD5 of the old bytes is what gives the damage away.
        ASSERT_EQ(file.WriteAt("X", 1, location.m_nOffset + 10), 1u);
      },
      ResourceID_t(7, 1), patch, "does not match old hash" },
    { "result one byte off the expected version",
      [&] {
        std::string almost = m_New;
        // The patch still decodes to m_New. One flipped bit in the expected version is enough to
        // make the second hash check fail.
        almost.back() ^= 1;
        ExpectVersion(*m_pSource, 7, 1, almost);
      },
      ResourceID_t(7, 1), patch, "does not match new hash" },
    { "patch that does not decode", [] {}, ResourceID_t(7, 1), patch.substr(0, patch.size() / 2),
      "failed to apply patch to resource" },
    { "unknown resource", [] {}, ResourceID_t(9, 9), patch, "could not get location for resources [ResourceID 9:9]" },
    { "resource not stored",
      [&] { EditLocation(*m_pSource, 7, 1, [](RDBLocation_s& l) { l.m_nRDBFile = RDBDATA_NoFile; }); },
      ResourceID_t(7, 1), patch, nullptr },
  };
  for (const Case_s& c : cases) {
    SCOPED_TRACE(c.pzName);
    Reset();
    c.damage();
    // Taken after the damage, because some cases edit the location themselves and that must not
    // count as a change made by the call.
    RDBLocation_s before = LocationOf(*m_pSource, 7, 1);
    m_Log.Clear();
    LogCase(c.pzName);
    EXPECT_FALSE(ApplyResourcePatch(*m_pSource, c.id, c.patch));
    if (c.pzMessage) {
      EXPECT_TRUE(m_Log.Contains(c.pzMessage)) << m_Log.All();
    } else {
      // A resource that is not stored is refused without a log line of its own.
      EXPECT_FALSE(m_Log.Contains("ApplyResourcePatch")) << m_Log.All();
    }
    // The entry of 7:1 is compared even when the call was for 9:9, so a failed call must not touch
    // another resource either.
    RDBLocation_s after = LocationOf(*m_pSource, 7, 1);
    EXPECT_EQ(after.m_nRDBFile, before.m_nRDBFile);
    EXPECT_EQ(after.m_nOffset, before.m_nOffset);
    EXPECT_EQ(after.m_StoredHash, before.m_StoredHash);
  }
}

TEST_F(ApplyResourcePatchTest, PackedStoredResourceIsUnpackedBeforeItsCheckAndTheDecode) {
  auto pSource = NewSource(m_Folder);
  // The stored MD5 describes the unpacked bytes; the data file holds the packed form.
  LocalRDBSource_c::Tables_s tables = TablesFor({ { 8, 1, m_Old } });
  // These tables carry the MD5 of the unpacked text, and the insert below then puts the packed
  // bytes into the data file.
  ASSERT_TRUE(pSource->ReplaceTables(tables));
  IOBuffer packed;
  std::string packedBytes = PackIOz1(m_Old);
  ASSERT_EQ(packed.Write(packedBytes.data(), packedBytes.size()), packedBytes.size());
  ASSERT_TRUE(pSource->InsertResource(packed, ResourceID_t(8, 1)));
  // Makes sure that the file really holds the packed form; otherwise the test could pass without
  // any unpacking.
  ASSERT_TRUE(StoredBytes(*pSource, 8, 1) == packedBytes);
  ExpectVersion(*pSource, 8, 1, m_New);

  // The patch is made against the unpacked text. If the stored bytes were not unpacked first, the
  // old hash check would already refuse them.
  ASSERT_TRUE(ApplyResourcePatch(*pSource, ResourceID_t(8, 1), LibraryPatch(m_Old, m_New))) << m_Log.All();
  EXPECT_TRUE(StoredBytes(*pSource, 8, 1) == m_New);
}

}  // namespace
