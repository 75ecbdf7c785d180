// A large loose file cut off by a kill continues at the next run: the real AshkarraPatcher,
// killed with SIGKILL while a 300 MB file served as it is streams in, asks nginx at its next run
// only for the rest after what its partial download holds, and installs the right file.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iomanip>
#include <sstream>
#include <thread>

#include "app/PatcherE2ESupport.h"
#include "core/Hash.h"
#include "http/HTTPManager.h"
#include "platform/File.h"
#include "platform/Process.h"

namespace {

using namespace AppTest_n;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr uint64_t kBigSize = 300ull << 20;
constexpr const char* kBigName = "Data/Big/world.pak";
// The kill comes once the partial download holds this much (nginx sends the first run's loose
// files at 16 MB a second, so the rest is still on its way then).
constexpr uint64_t kKillAfter = 40ull << 20;

std::string Quote(const std::string& word) { return ShellQuote(word); }

bool RunShell(const std::string& command, std::string& error) {
  int nExit = 0;
  std::string output = Test_n::RunCommand(command + " 2>&1", {}, &nExit);
  if (nExit == 0) return true;
  error = command + " failed (" + std::to_string(nExit) + "): " + output;
  return false;
}

// Incompressible where the publisher looks (its packing probe reads the first 64 KiB, so the
// file is served as it is), a hole elsewhere with a few random blocks, so it is quick to make.
bool WriteLargeFile(const std::string& path) {
  Platform_n::File_c file;
  if (!Platform_n::CreateFolders(fs::path(path).parent_path().string()) ||
      !file.Open(path, Platform_n::FILEOPEN_Write | Platform_n::FILEOPEN_Create | Platform_n::FILEOPEN_Truncate)) {
    return false;
  }
  std::string head = Test_n::RandomBytes(1u << 20, 31);
  if (file.WriteAt(head.data(), head.size(), 0) != head.size()) return false;
  for (uint64_t nOffset = 5ull << 20; nOffset < kBigSize; nOffset += 7ull << 20) {
    std::string block = Test_n::RandomBytes(4096, static_cast<uint32_t>(nOffset >> 20));
    if (file.WriteAt(block.data(), block.size(), nOffset) != block.size()) return false;
  }
  return file.SetSize(kBigSize);
}

MD5Hash_t HashOfFile(const std::string& path) {
  Platform_n::File_c file;
  MD5Context_c context;
  if (!file.Open(path, Platform_n::FILEOPEN_Read)) return MD5Hash_t {};
  std::vector<uint8_t> block(1u << 20);
  for (uint64_t nGot; (nGot = file.Read(block.data(), block.size())) > 0;) context.Update(block.data(), nGot);
  return context.Final();
}

// One line of the access log: the path, the status, the Range header ("-" when none) and the
// body bytes sent.
struct Request_s {
  std::string m_Path;
  int m_nStatus { 0 };
  std::string m_Range;
  uint64_t m_nBytes { 0 };
};

class LargeFileResumeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(Publish(error)) << error;
  }

  bool Publish(std::string& error) {
    const std::string build = m_Work / "build";
    const std::string tree = m_Work / "tree";
    const std::string publish = Quote(PUBLISH_PROGRAM);
    if (!RunShell(publish + " sample " + Quote(build) + " --version 1 --resources 10 --quiet", error)) return false;
    if (!WriteLargeFile(build + "/install/" + kBigName)) {
      error = "cannot write the large file";
      return false;
    }
    m_BigHash = HashOfFile(build + "/install/" + kBigName);
    if (!Platform_n::CreateFolder(tree)) {
      error = "cannot create " + tree;
      return false;
    }
    m_AccessLog = m_Work / "access.log";
    m_SlowFlag = m_Work / "slow";
    Test_n::Nginx_c::Options_s options;
    options.m_ExtraHttpLines = "  log_format ranges '$uri $status \"$http_range\" $body_bytes_sent';";
    options.m_ExtraServerLines = "    access_log " + m_AccessLog + " ranges;\n" +
                                 "    location /patch/client/ { if (-f " + m_SlowFlag + ") { set $limit_rate 16m; } }";
    if (!m_Nginx.Start(tree, options)) {
      error = "nginx did not start: " + m_Nginx.ErrorLog();
      return false;
    }
    return RunShell(
        publish + " " + Quote(build) + " " + Quote(tree) + " --url " + Quote(m_Nginx.BaseURL()) + " --quiet", error);
  }

  std::string BigURL() const {
    const std::string hex = HashToHex(m_BigHash);
    return "/patch/client/" + hex.substr(0, 2) + "/" + hex.substr(2);
  }

  std::vector<Request_s> Requests() const {
    std::vector<Request_s> requests;
    std::istringstream lines(Test_n::ReadFile(m_AccessLog));
    for (std::string line; std::getline(lines, line);) {
      Request_s request;
      std::istringstream fields(line);
      fields >> request.m_Path >> request.m_nStatus >> std::quoted(request.m_Range) >> request.m_nBytes;
      requests.push_back(request);
    }
    return requests;
  }

  Test_n::TempFolder_c m_Work;
  Test_n::Nginx_c m_Nginx;
  MD5Hash_t m_BigHash;
  std::string m_AccessLog;
  std::string m_SlowFlag;
};

TEST_F(LargeFileResumeTest, KilledRunContinuesTheLargeFileWithTheRestOnly) {
  Test_n::TempFolder_c folder;
  const std::string install = folder / "install";
  Test_n::WriteFile(install + "/LocalConfig.xml", Test_n::ReadFile(m_Work / "tree/control/live/LocalConfig.xml"));
  const std::string target = install + "/" + kBigName;
  const std::string partial = PartialDownloadPath(target, m_BigHash);

  // The first run, killed while the large file streams in.
  Test_n::WriteFile(m_SlowFlag, "on\n");
  Platform_n::SpawnRequest_s request;
  request.m_Program = "/bin/sh";
  request.m_Arguments = { "-c", "exec env -u DISPLAY -u WAYLAND_DISPLAY XDG_DATA_HOME=" + Quote(install + "/.xdg") +
                                    " " + Quote(PATCHER_PROGRAM) + " -headless >" + Quote(folder / "first.out") +
                                    " 2>&1" };
  request.m_WorkingFolder = install;
  int nPid = 0;
  ASSERT_TRUE(Platform_n::SpawnProcess(request, &nPid));
  uint64_t nPartial = 0;
  int nExit = 0;
  bool bEnded = false;
  for (auto deadline = std::chrono::steady_clock::now() + 300s; std::chrono::steady_clock::now() < deadline;) {
    if ((bEnded = Platform_n::WaitForChild(nPid, 0, &nExit))) break;
    if (Platform_n::GetFileSize(partial, nPartial) && nPartial >= kKillAfter) break;
    std::this_thread::sleep_for(10ms);
  }
  if (!bEnded) {
    ::kill(nPid, SIGKILL);
    ASSERT_TRUE(Platform_n::WaitForChild(nPid, UINT32_MAX, &nExit));
  }
  ASSERT_FALSE(bEnded) << "the first run ended on its own (" << nExit
                       << "): " << Test_n::ReadFile(folder / "first.out");
  ASSERT_TRUE(Platform_n::GetFileSize(partial, nPartial)) << "the partial download stays after the kill";
  ASSERT_GE(nPartial, kKillAfter);
  ASSERT_LT(nPartial, kBigSize);
  EXPECT_FALSE(Platform_n::PathExists(target));
  // nginx logs the killed run's request once it has seen the connection close, which on a loaded
  // machine may come a moment after the kill: the next run's requests are those after it.
  auto loggedBig = [this] {
    std::vector<Request_s> logged = Requests();
    return std::any_of(logged.begin(), logged.end(), [this](const Request_s& r) { return r.m_Path == BigURL(); });
  };
  for (auto deadline = std::chrono::steady_clock::now() + 30s;
       !loggedBig() && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(loggedBig()) << "nginx logged the killed run's request for the large file";
  const size_t nFirstRunRequests = Requests().size();

  // The next run asks only for the rest.
  (void)Platform_n::RemoveFile(m_SlowFlag);
  RunResult_s second = RunPatcher(install, {});
  ASSERT_EQ(second.m_nExitCode, 0) << second.m_Out << second.m_Err;
  std::vector<Request_s> requests = Requests();
  std::vector<Request_s> big;
  for (size_t i = nFirstRunRequests; i < requests.size(); ++i) {
    if (requests[i].m_Path == BigURL()) big.push_back(requests[i]);
  }
  std::string asked;
  for (const Request_s& r : big)
    asked += " [" + std::to_string(r.m_nStatus) + " \"" + r.m_Range + "\" " + std::to_string(r.m_nBytes) + "]";
  ASSERT_EQ(big.size(), 1u) << "the large file is asked for once:" << asked;
  EXPECT_EQ(big[0].m_Range, "bytes=" + std::to_string(nPartial) + "-");
  EXPECT_EQ(big[0].m_nStatus, 206);
  EXPECT_EQ(big[0].m_nBytes, kBigSize - nPartial);
  uint64_t nSize = 0;
  ASSERT_TRUE(Platform_n::GetFileSize(target, nSize));
  EXPECT_EQ(nSize, kBigSize);
  EXPECT_EQ(HashOfFile(target), m_BigHash);
  EXPECT_FALSE(Platform_n::PathExists(partial));
  const std::string log = InstallationLog(install);
  EXPECT_NE(log.find(std::string(kBigName) + " after " + std::to_string(nPartial) + " bytes"), std::string::npos)
      << log;
}

}  // namespace
