/*
 * Gives tests their files and shell commands, reporting some failures straight to GoogleTest.
 * RunCommand builds on the others: it puts its input into a file in a TempFolder_c, and
 * HaveProgram in turn asks the shell through it.
 */
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace Test_n {

TempFolder_c::TempFolder_c() {
  const char* pzBase = getenv("TMPDIR");
  std::string pattern = std::string(pzBase && *pzBase ? pzBase : "/tmp") + "/ashkarra-test-XXXXXX";
  // mkdtemp replaces the X characters in place, so it needs a writable copy ending in a null.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed for " << pattern;
  }
  m_Path = buffer.data();
}

TempFolder_c::~TempFolder_c() {
  std::error_code error;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(m_Path, error);
}

std::string TempFolder_c::operator/(std::string_view name) const { return m_Path + "/" + std::string(name); }

void WriteFile(const std::string& path, std::string_view bytes) {
  std::filesystem::path target(path);
  if (target.has_parent_path()) {
    std::filesystem::create_directories(target.parent_path());
  }
  std::ofstream stream(path, std::ios::binary | std::ios::trunc);
  stream.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // ASSERT_TRUE returns from this function only; the calling test runs on unless it checks for the
  // failure.
  ASSERT_TRUE(stream.good()) << "cannot write " << path;
}

std::string ReadFile(const std::string& path) {
  std::ifstream stream(path, std::ios::binary);
  std::ostringstream contents;
  contents << stream.rdbuf();
  return contents.str();
}

bool Exists(const std::string& path) {
  std::error_code error;
  return std::filesystem::exists(path, error);
}

std::vector<std::string> ListTree(const std::string& folder) {
  std::vector<std::string> paths;
  std::error_code error;
  // A missing folder sets error and yields no entries, so the list is empty. For folder "/tmp/a",
  // the entry "/tmp/a/b/c" becomes "b/c".
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder, error)) {
    paths.push_back(entry.path().lexically_relative(folder).string());
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

std::string RunCommand(const std::string& commandLine, std::string_view input, int* pExitCode) {
  // The input goes through a temporary file so that large inputs cannot dead-lock the pipe.
  TempFolder_c folder;
  std::string inputPath = folder / "stdin";
  WriteFile(inputPath, input);
  // The parentheses make the redirection cover the whole line: in "a; b" both commands read the
  // same input. Stderr is not captured unless commandLine redirects it.
  std::string full = "(" + commandLine + ") < '" + inputPath + "'";
  FILE* pPipe = popen(full.c_str(), "r");
  std::string output;
  if (pPipe == nullptr) {
    if (pExitCode) *pExitCode = -1;
    return output;
  }
  char buffer[65536];
  size_t count;
  while ((count = fread(buffer, 1, sizeof(buffer), pPipe)) > 0) {
    output.append(buffer, count);
  }
  int status = pclose(pPipe);
  // -1 means the shell did not exit normally.
  if (pExitCode) *pExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return output;
}

bool HaveProgram(const std::string& name) {
  int code = 0;
  RunCommand("command -v '" + name + "' >/dev/null 2>&1", {}, &code);
  return code == 0;
}

std::string RandomBytes(size_t count, uint32_t seed) {
  std::mt19937 generator(seed);
  std::string bytes(count, '\0');
  // The standard fixes the output of mt19937, so a seed gives the same bytes on every platform.
  for (char& c : bytes) c = static_cast<char>(generator() & 0xFF);
  return bytes;
}

}  // namespace Test_n
