/*
 * Builds shell command lines to publish a sample game, serve it through nginx and run the update
 * manager with its outputs captured. Start must succeed before an installation is made: it fills
 * one private folder with the build, the served tree and a once-updated template, and the
 * installation makers copy out of that folder. RunPatcher then works on such a copy, while
 * TakeRequests reads nginx's access log from a remembered offset to tell which paths a run
 * fetched.
 */
#include "app/PatcherE2ESupport.h"

#include <chrono>
#include <ctime>

#include "core/Hash.h"
#include "platform/File.h"

namespace AppTest_n {

namespace {

constexpr const char* kSampleResources = "40";

// Standard error is merged into the captured output, so the reason set on failure carries the
// tool's own messages. On success error is left untouched.
bool Run(const std::string& command, std::string& error) {
  int nExit = 0;
  std::string output = Test_n::RunCommand(command + " 2>&1", {}, &nExit);
  if (nExit == 0) return true;
  error = command + " failed (" + std::to_string(nExit) + "): " + output;
  return false;
}

}  // namespace

// Inside single quotes the shell interprets nothing, so only a quote itself needs care: it closes
// the string, adds an escaped quote and reopens. The word it's becomes 'it'\''s', and an empty
// word becomes '', which still counts as an argument.
std::string ShellQuote(const std::string& word) {
  std::string quoted = "'";
  for (char c : word) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

RunResult_s RunPatcher(const std::string& folder, const RunOptions_s& options) {
  Test_n::TempFolder_c scratch;
  std::string errPath = scratch / "stderr";
  std::string command =
      "cd " + ShellQuote(folder) + " && exec env -u DISPLAY -u WAYLAND_DISPLAY -u ASHKARRAPATCHERCOMMANDLINE";
  command += " XDG_DATA_HOME=" + ShellQuote(folder + "/.xdg");
  command += " ASHKARRA_TEST_PATCHER=" + ShellQuote(PATCHER_PROGRAM);
  // These follow the -u removals and the fixed settings, and env lets the last assignment win, so
  // a test can bring back DISPLAY or override a default.
  for (const auto& [name, value] : options.m_Environment) command += " " + name + "=" + ShellQuote(value);
  if (options.m_nFileSizeLimit != 0) command += " prlimit --fsize=" + std::to_string(options.m_nFileSizeLimit);
  // With --preserve-status the caller sees the program's own exit code after SIGTERM instead of
  // timeout's 124; the retry test relies on this when it expects 130.
  if (options.m_nTimeoutSeconds != 0)
    command += " timeout --foreground --preserve-status -s TERM " + std::to_string(options.m_nTimeoutSeconds);
  command += " " + ShellQuote(options.m_Program.empty() ? std::string(PATCHER_PROGRAM) : options.m_Program);
  for (const std::string& argument : options.m_Arguments) command += " " + ShellQuote(argument);
  if (options.m_bTerminal) {
    // The finished command is quoted a second time because script hands it to another shell. The
    // -e option passes on the program's exit code, and /dev/null takes the typescript file.
    command = "script -qec " + ShellQuote(command) + " /dev/null";
  } else {
    command += " 2>" + ShellQuote(errPath);
  }
  RunResult_s result;
  result.m_nStartTime = std::time(nullptr);
  auto start = std::chrono::steady_clock::now();
  result.m_Out = Test_n::RunCommand(command, options.m_Input, &result.m_nExitCode);
  result.m_fSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  result.m_nEndTime = std::time(nullptr);
  result.m_Err = Test_n::ReadFile(errPath);
  return result;
}

bool PublishedGame_c::Start(std::string& error) {
  std::string tree = m_Folder / "tree";
  std::string build = m_Folder / "build";
  std::string publish = ShellQuote(PUBLISH_PROGRAM);
  if (!Run(publish + " sample " + ShellQuote(build) + " --version 1 --resources " + kSampleResources + " --quiet",
           error)) {
    return false;
  }
  // The installer has to be in the build before the publishing step below, which takes it from
  // there into the tree.
  if (!Run("cp " + ShellQuote(std::string(APP_TEST_FIXTURES) + "/PatcherSetup.sh") + " " +
               ShellQuote(build + "/server/PatcherSetup.exe"),
           error)) {
    return false;
  }
  if (!Platform_n::CreateFolder(tree)) {
    error = "cannot create " + tree;
    return false;
  }
  m_AccessLog = m_Folder / "access.log";
  m_SlowFlag = m_Folder / "slow-resources";
  Test_n::Nginx_c::Options_s nginxOptions;
  // nginx tests for the flag file on each request, so SetSlowResources can switch the limit
  // without a restart.
  nginxOptions.m_ExtraServerLines = "    access_log " + m_AccessLog + ";\n" + "    location /patch/rdb/ { if (-f " +
                                    m_SlowFlag + ") { set $limit_rate 16k; } }";
  // nginx starts on a still empty tree because publishing needs its address for --url.
  if (!m_Nginx.Start(tree, nginxOptions)) {
    error = "nginx did not start: " + m_Nginx.ErrorLog();
    return false;
  }
  m_BaseURL = m_Nginx.BaseURL();
  if (!Run(publish + " " + ShellQuote(build) + " " + ShellQuote(tree) + " --url " + ShellQuote(m_BaseURL) + " --quiet",
           error)) {
    return false;
  }
  std::string info = Test_n::ReadFile(tree + "/control/live/PatchInfoClient.txt");
  size_t nRoot = info.find("RootHash=");
  if (nRoot == std::string::npos) {
    error = "no RootHash in the patch information";
    return false;
  }
  // Skips the 9 characters of "RootHash=" and takes the 32 hexadecimal digits of an MD5.
  m_RootHash = info.substr(nRoot + 9, 32);
  // The template: a fresh installation updated once.
  std::string install = MakeFreshInstallation(m_Folder);
  if (!Run("mv " + ShellQuote(install) + " " + ShellQuote(m_Folder / "template"), error)) return false;
  RunResult_s result = RunPatcher(m_Folder / "template", RunOptions_s {});
  if (result.m_nExitCode != 0) {
    error = "the template update failed: " + result.m_Out + result.m_Err;
    return false;
  }
  (void)TakeRequests();
  return true;
}

std::string PublishedGame_c::MakeFreshInstallation(const Test_n::TempFolder_c& folder) const {
  std::string install = folder / "install";
  Test_n::WriteFile(install + "/LocalConfig.xml", Test_n::ReadFile(m_Folder / "tree/control/live/LocalConfig.xml"));
  return install;
}

std::string PublishedGame_c::MakeUpdatedInstallation(const Test_n::TempFolder_c& folder) const {
  std::string install = folder / "install";
  int nExit = 0;
  // cp would copy into an existing "install" folder instead of creating it, so use a folder
  // without one. Sparse copying keeps zero-filled stretches of large data files off the disk.
  Test_n::RunCommand("cp -a --sparse=always " + ShellQuote(m_Folder / "template") + " " + ShellQuote(install), {},
                     &nExit);
  if (nExit != 0) return std::string();
  (void)Platform_n::RemoveFile(install + "/Patcher.log");  // the log holds the test's own runs
  return install;
}

std::vector<std::string> PublishedGame_c::TakeRequests() {
  std::string log = Test_n::ReadFile(m_AccessLog);
  std::vector<std::string> requests;
  size_t nPosition = std::min(m_nLogOffset, log.size());
  while (nPosition < log.size()) {
    size_t nEnd = log.find('\n', nPosition);
    // A line still being written has no line feed yet; it stays for the next call.
    if (nEnd == std::string::npos) break;
    std::string line = log.substr(nPosition, nEnd - nPosition);
    nPosition = nEnd + 1;
    size_t nStart = line.find("\"GET ");
    size_t nStop = nStart == std::string::npos ? std::string::npos : line.find(' ', nStart + 5);
    // For "GET /a/b HTTP/1.1" this keeps /a/b. Lines with other methods are passed over but still
    // consumed.
    if (nStop != std::string::npos) requests.push_back(line.substr(nStart + 5, nStop - nStart - 5));
  }
  m_nLogOffset = nPosition;
  return requests;
}

std::string PublishedGame_c::FileHash(const std::string& path) {
  std::string bytes = Test_n::ReadFile(path);
  return HashToHex(ComputeMD5(bytes.data(), bytes.size()));
}

// Only the flag file's existence counts. The game is shared by the suite, so a test that turns
// this on must turn it off again.
void PublishedGame_c::SetSlowResources(bool bOn) {
  if (bOn) {
    Test_n::WriteFile(m_SlowFlag, "on\n");
  } else {
    (void)Platform_n::RemoveFile(m_SlowFlag);
  }
}

std::string InstallationLog(const std::string& install) { return Test_n::ReadFile(install + "/Patcher.log"); }

std::vector<std::string> TerminalFrames(const std::string& output) {
  std::vector<std::string> frames;
  std::string frame;
  auto finish = [&] {
    // Erasing comes before the empty check, so a part holding nothing but erase sequences yields
    // no frame: "10%\r\033[K20%\r\033[K\n" gives "10%" and "20%".
    for (size_t nAt; (nAt = frame.find("\033[K")) != std::string::npos;) frame.erase(nAt, 3);
    if (!frame.empty()) frames.push_back(frame);
    frame.clear();
  };
  for (char c : output) {
    if (c == '\r' || c == '\n') {
      finish();
    } else {
      frame += c;
    }
  }
  finish();
  return frames;
}

std::string LastLine(const std::string& path) {
  std::string text = Test_n::ReadFile(path);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  // Trailing line feeds are already gone, so "a\nb\n\n" gives "b".
  size_t nStart = text.rfind('\n');
  return nStart == std::string::npos ? text : text.substr(nStart + 1);
}

}  // namespace AppTest_n
