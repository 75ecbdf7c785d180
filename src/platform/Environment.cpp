/*
 * Thin wrappers over the C library's environment, working-folder and terminal calls, plus two
 * answers read from Linux's /proc. Nothing is cached: a call asks the process or the kernel anew,
 * so a variable set through SetEnv shows in the next GetEnv, expansion or data-folder lookup.
 * Failure comes back in the result, as an empty optional, an empty string or false.
 */
#include "platform/Environment.h"

#include <limits.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace Platform_n {

std::optional<std::string> GetEnv(const char* pzName) {
  const char* pzValue = ::getenv(pzName);
  if (pzValue == nullptr) return std::nullopt;
  return std::string(pzValue);
}

bool SetEnv(const char* pzName, const std::string& value) { return ::setenv(pzName, value.c_str(), 1) == 0; }

bool UnsetEnv(const char* pzName) { return ::unsetenv(pzName) == 0; }

std::string ExpandEnvironmentStrings(std::string_view text) {
  std::string result;
  size_t nPosition = 0;
  while (nPosition < text.size()) {
    size_t nOpen = text.find('%', nPosition);
    if (nOpen == std::string_view::npos) break;
    size_t nClose = text.find('%', nOpen + 1);
    if (nClose == std::string_view::npos) break;
    result.append(text.substr(nPosition, nOpen - nPosition));
    std::string name(text.substr(nOpen + 1, nClose - nOpen - 1));
    // "%%" encloses no name and counts as unknown, so both signs stay in the text.
    const char* pzValue = name.empty() ? nullptr : ::getenv(name.c_str());
    if (pzValue != nullptr) {
      result += pzValue;
      nPosition = nClose + 1;
    } else {
      // Unknown: keep the first "%" and go on from the second, which may open a known name.
      result += '%';
      result.append(name);
      // With x unset and HOME=/h, "%x%HOME%" first yields "%x"; the second "%" then opens HOME and
      // the result is "%x/h".
      nPosition = nClose;
    }
  }
  result.append(text.substr(nPosition));
  return result;
}

std::string GetLocalAppDataFolder() {
  const char* pzData = ::getenv("XDG_DATA_HOME");
  // A relative value is ignored and HOME is tried instead.
  if (pzData != nullptr && pzData[0] == '/') return pzData;
  const char* pzHome = ::getenv("HOME");
  if (pzHome != nullptr && pzHome[0] != '\0') return std::string(pzHome) + "/.local/share";
  return std::string();
}

std::string GetCurrentFolder() {
  char buffer[PATH_MAX];
  if (::getcwd(buffer, sizeof(buffer)) == nullptr) return std::string();
  return buffer;
}

bool SetCurrentFolder(const std::string& path) { return ::chdir(path.c_str()) == 0; }

std::string GetExecutablePath() {
  char buffer[PATH_MAX];
  // readlink writes no terminating zero, so the string is built from the returned length.
  ssize_t nLength = ::readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
  if (nLength <= 0) return std::string();
  return std::string(buffer, static_cast<size_t>(nLength));
}

bool IsDebuggerAttached() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("TracerPid:", 0) == 0) {
      // 10 is the length of "TracerPid:"; strtol skips the blank after it.
      return std::strtol(line.c_str() + 10, nullptr, 10) != 0;
    }
  }
  return false;
}

bool IsTerminal(int nStream) { return ::isatty(nStream) == 1; }

}  // namespace Platform_n
