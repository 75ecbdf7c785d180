/*
 * Makes real dumps of the running test thread and checks both the values read back and the raw
 * bytes on disk. The tests pass a job through Platform_n::CallWithCurrentContext to one shared
 * callback, which collects the modules, fills a request with fixed exception and time values and
 * writes the dump. The tests then check the round trip, the removal of secrets, the file's mode
 * and link handling, and the rejection of damaged input. Each test works in its own temporary
 * folder.
 */
#include "crash/MiniDump.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/Environment.h"
#include "platform/Thread.h"
#include "support/TestSupport.h"

namespace {

// The callback receives a single untyped pointer, so this carries the path in and the results out.
// The registers are kept here to compare with those read from the file.
struct DumpJob_s {
  std::string m_Path;
  bool m_bWritten { false };
  uint64_t m_nRsp { 0 };
  uint64_t m_nRip { 0 };
};

// The ASSERT below leaves only this callback, not the test. m_bWritten then stays false, which is
// why callers assert it before they open the file.
void WriteDump(const Platform_n::MachineContext_s& context, void* pArgument) {
  DumpJob_s& job = *static_cast<DumpJob_s*>(pArgument);
  // The workspace holds well over 200 KiB, so it goes on the heap rather than into the stack being
  // dumped.
  auto pWorkspace = std::make_unique<MiniDumpWorkspace_s>();
  ASSERT_TRUE(CollectModules(*pWorkspace));
  Platform_n::SystemDescription_s system;
  Platform_n::DescribeSystem(system);
  MiniDumpRequest_s request;
  request.m_pContext = &context;
  request.m_nThreadId = static_cast<uint32_t>(Platform_n::GetCurrentThreadId());
  request.m_nProcessId = Platform_n::GetCurrentProcessId();
  // The two times differ by 100 seconds, so a mix-up of dump time and process start time would
  // fail the read-back.
  request.m_nDumpTime = 1700000100;
  request.m_nProcessStartTime = 1700000000;
  request.m_pSystem = &system;
  request.m_bHasException = true;
  request.m_nExceptionCode = 11;
  request.m_nExceptionFlags = 2;
  request.m_nExceptionAddress = 0x1234;
  job.m_nRsp = context.m_nRsp;
  job.m_nRip = context.m_nRip;
  job.m_bWritten = WriteMiniDump(job.m_Path.c_str(), request, *pWorkspace);
}

TEST(MiniDump, DumpOfTheCurrentThreadReadsBackWithModulesStackAndException) {
  Test_n::TempFolder_c folder;
  volatile char marker[32];
  // The 20 bytes are 19 characters plus the terminator. This frame lies above the captured stack
  // pointer, so the stack copy must contain it.
  std::memcpy(const_cast<char*>(marker), "stack-marker-7f3a9c", 20);
  DumpJob_s job;
  job.m_Path = folder / "MiniDump.dmp";
  Platform_n::CallWithCurrentContext(WriteDump, &job);
  ASSERT_TRUE(job.m_bWritten);

  MiniDumpInfo_s info;
  std::string error;
  ASSERT_TRUE(ReadMiniDump(job.m_Path, info, &error)) << error;
  EXPECT_EQ(info.m_nArchitecture, 9);
  EXPECT_EQ(info.m_nPlatform, 0x8201u);
  EXPECT_EQ(info.m_nTimeStamp, 1700000100u);
  EXPECT_TRUE(info.m_bHasMisc);
  EXPECT_EQ(info.m_nProcessId, Platform_n::GetCurrentProcessId());
  EXPECT_EQ(info.m_nProcessCreateTime, 1700000000u);
  EXPECT_EQ(info.m_nThreadId, static_cast<uint32_t>(Platform_n::GetCurrentThreadId()));
  EXPECT_EQ(info.m_nRsp, job.m_nRsp);
  EXPECT_EQ(info.m_nRip, job.m_nRip);
  EXPECT_EQ(info.m_nStackStart, job.m_nRsp);
  EXPECT_LE(info.m_Stack.size(), kMaxStackBytes);
  EXPECT_NE(info.m_Stack.find("stack-marker-7f3a9c"), std::string::npos) << "the caller's frame is in the dump";
  ASSERT_TRUE(info.m_bHasException);
  EXPECT_EQ(info.m_nExceptionCode, 11u);
  EXPECT_EQ(info.m_nExceptionFlags, 2u);
  EXPECT_EQ(info.m_nExceptionAddress, 0x1234u);

  std::string executable = Platform_n::GetExecutablePath();
  bool bFound = false;
  for (const vxCallstack_n::ModuleInfo_s& module : info.m_Modules) {
    if (module.m_Path != executable) continue;
    bFound = true;
    EXPECT_EQ(module.m_BuildId.size(), 20u) << "the GNU build id of the test program";
    EXPECT_GE(job.m_nRip, module.m_nBase);
    // The module range is half-open: base + size is the first address outside it.
    EXPECT_LT(job.m_nRip, module.m_nBase + module.m_nSize);
  }
  EXPECT_TRUE(bFound);
}

TEST(MiniDump, RegisteredSecretsAndTheCommandLineNeverReachTheDump) {
  Test_n::TempFolder_c folder;
  volatile char password[32];
  std::memcpy(const_cast<char*>(password), "hunter2-on-the-stack", 21);
  // A copy whose end was overwritten, as a reused buffer leaves it.
  volatile char partial[32];
  // Shares only its first 11 characters, "hunter2-on-", with the registered secret, so a search
  // for the full text would miss it.
  std::memcpy(const_cast<char*>(partial), "hunter2-on-XYZ", 15);
  RegisterDumpSecret("hunter2-on-the-stack");
  RegisterDumpSecret("abc");  // too short to be wiped safely: ignored
  DumpJob_s job;
  job.m_Path = folder / "MiniDump.dmp";
  Platform_n::CallWithCurrentContext(WriteDump, &job);
  ASSERT_TRUE(job.m_bWritten);
  std::string bytes = Test_n::ReadFile(job.m_Path);
  EXPECT_EQ(bytes.find("hunter2-on-the-stack"), std::string::npos);
  EXPECT_EQ(bytes.find("hunter2-on"), std::string::npos) << "a partial copy is wiped too";
  EXPECT_EQ(password[0], 'h') << "only the copy is wiped";
  EXPECT_EQ(partial[0], 'h');

  uint64_t nArgumentStart = 0, nArgumentEnd = 0;
  Platform_n::GetArgumentArea(&nArgumentStart, &nArgumentEnd);
  ASSERT_NE(nArgumentStart, 0u);
  MiniDumpInfo_s info;
  ASSERT_TRUE(ReadMiniDump(job.m_Path, info));
  // Two half-open ranges are disjoint when one ends at or before the start of the other.
  EXPECT_TRUE(info.m_nStackStart + info.m_Stack.size() <= nArgumentStart || info.m_nStackStart >= nArgumentEnd);
  // The appended zero byte matches the path as argv stores it. Minidump module names are UTF-16,
  // so the module list does not trigger this.
  EXPECT_EQ(bytes.find(Platform_n::GetExecutablePath() + '\0'), std::string::npos) << "argv[0] is not dumped";
}

TEST(MiniDump, DumpIsTheUsersAloneAndNeverWrittenThroughAPlantedLink) {
  namespace fs = std::filesystem;
  Test_n::TempFolder_c folder;
  Test_n::WriteFile(folder / "victim", "someone else's file");
  // What the dump's name holds before the crash.
  enum class Before_e { Nothing, EarlierDump, Link };
  for (Before_e eBefore : { Before_e::Nothing, Before_e::EarlierDump, Before_e::Link }) {
    SCOPED_TRACE(static_cast<int>(eBefore));
    DumpJob_s job;
    job.m_Path = folder / "MiniDump.dmp";
    // Removes the previous pass's file. On a symbolic link this deletes the link, not its target,
    // and a missing file is no error.
    fs::remove(job.m_Path);
    if (eBefore == Before_e::EarlierDump) {
      Test_n::WriteFile(job.m_Path, "an earlier dump");
      // Opening an existing file does not change its mode, so starting from 0644 shows that the
      // writer enforces 0600 itself.
      fs::permissions(job.m_Path, fs::perms(0644), fs::perm_options::replace);
    } else if (eBefore == Before_e::Link) {
      fs::create_symlink(folder / "victim", job.m_Path);
    }
    Platform_n::CallWithCurrentContext(WriteDump, &job);
    if (eBefore == Before_e::Link) {
      EXPECT_FALSE(job.m_bWritten);
      // The refused write must also leave the link in place, not replace it with a file.
      EXPECT_TRUE(fs::is_symlink(job.m_Path));
      continue;
    }
    ASSERT_TRUE(job.m_bWritten);
    EXPECT_EQ(fs::status(job.m_Path).permissions(), fs::perms(0600));
  }
  EXPECT_EQ(Test_n::ReadFile(folder / "victim"), "someone else's file");
}

TEST(MiniDump, DamagedDumpsAreRejected) {
  Test_n::TempFolder_c folder;
  DumpJob_s job;
  job.m_Path = folder / "MiniDump.dmp";
  Platform_n::CallWithCurrentContext(WriteDump, &job);
  ASSERT_TRUE(job.m_bWritten);
  std::string good = Test_n::ReadFile(job.m_Path);

  // Stores the low byte first, as the format does: 100000 (0x186A0) becomes A0 86 01 00.
  auto put32 = [](std::string& bytes, size_t nOffset, uint32_t nValue) {
    for (int i = 0; i < 4; ++i) bytes[nOffset + i] = static_cast<char>(nValue >> (8 * i));
  };
  auto get32 = [](const std::string& bytes, size_t nOffset) {
    uint32_t n = 0;
    // The cast to uint8_t stops bytes of 0x80 and above from being sign-extended into the higher
    // bits.
    for (int i = 3; i >= 0; --i) n = (n << 8) | static_cast<uint8_t>(bytes[nOffset + i]);
    return n;
  };
  std::string wrongSignature = good;
  wrongSignature[0] = 'X';
  std::string truncated = good.substr(0, 60);
  std::string hugeCount = good;
  // Offset 8 of the header is the stream count. At 12 bytes per entry, 100000 streams claim a
  // directory of 1200000 bytes.
  put32(hugeCount, 8, 100000);
  std::string moduleCount = good;
  for (uint32_t s = 0; s < get32(good, 8); ++s) {
    // Offset 12 holds the directory's position. Each entry is type, size and data offset, 4 bytes
    // each, so the data offset is at nEntry + 8.
    size_t nEntry = get32(good, 12) + 12 * s;
    // Type 4 is the module list, whose data begins with its count. Multiplied by an entry size,
    // 0x7FFFFFFF exceeds 32 bits, so a bounds check must not wrap.
    if (get32(good, nEntry) == 4) put32(moduleCount, get32(good, nEntry + 8), 0x7FFFFFFF);
  }
  struct Case_s {
    const char* m_pzName;
    const std::string* m_pBytes;
  };
  const Case_s cases[] = { { "signature", &wrongSignature },
                           { "truncated", &truncated },
                           { "stream count", &hugeCount },
                           { "module count", &moduleCount } };
  for (const Case_s& c : cases) {
    SCOPED_TRACE(c.m_pzName);
    Test_n::WriteFile(folder / "bad.dmp", *c.m_pBytes);
    MiniDumpInfo_s info;
    std::string error;
    EXPECT_FALSE(ReadMiniDump(folder / "bad.dmp", info, &error));
    // Rejection alone is not enough: each kind of damage must also give a reason.
    EXPECT_FALSE(error.empty());
  }
}

}  // namespace
