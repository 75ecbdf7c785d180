// Helpers for the tests: a temporary folder removed at the end of a test, whole-file reads and
// writes, and running a real producer program (python3, xz, xdelta3...) with its output.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Test_n {

// A fresh folder under $TMPDIR (or /tmp), deleted with everything in it on destruction.
class TempFolder_c {
 public:
  TempFolder_c();
  ~TempFolder_c();
  TempFolder_c(const TempFolder_c&) = delete;
  TempFolder_c& operator=(const TempFolder_c&) = delete;

  const std::string& Path() const { return m_Path; }
  // Path() + "/" + name.
  std::string operator/(std::string_view name) const;

 private:
  std::string m_Path;
};

// Writes bytes to a file, creating its parent folders. Fails the test on error.
void WriteFile(const std::string& path, std::string_view bytes);
// The whole file; empty when it cannot be read.
std::string ReadFile(const std::string& path);
bool Exists(const std::string& path);
// Everything below folder (files and folders), as paths relative to it, sorted.
std::vector<std::string> ListTree(const std::string& folder);

// Runs a shell command line (test fixtures only), feeding `input` on stdin; returns its stdout.
// Sets *pExitCode when given.
std::string RunCommand(const std::string& commandLine, std::string_view input = {}, int* pExitCode = nullptr);
// True when the program can be found on PATH.
bool HaveProgram(const std::string& name);

// Deterministic pseudo-random bytes.
std::string RandomBytes(size_t count, uint32_t seed);

}  // namespace Test_n
