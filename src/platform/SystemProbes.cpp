/*
 * Answers each question by asking the system afresh: loading a library, opening a device, or
 * reading system figures and environment variables. No result is kept between calls, and a probe
 * that fails reports false or 0 without a reason.
 */
#include "platform/SystemProbes.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace Platform_n {

bool IsGraphicsRuntimeLoadable(const char* pzLibrary) {
  if (pzLibrary == nullptr || pzLibrary[0] == '\0') return false;
  // RTLD_LOCAL keeps the library's symbols from resolving references in libraries loaded later.
  void* pHandle = ::dlopen(pzLibrary, RTLD_LAZY | RTLD_LOCAL);
  if (pHandle == nullptr) return false;
  ::dlclose(pHandle);
  return true;
}

bool HasGpuRenderNode() {
  DIR* pFolder = ::opendir("/dev/dri");
  if (pFolder == nullptr) return false;
  bool bFound = false;
  while (dirent* pEntry = ::readdir(pFolder)) {
    if (std::strncmp(pEntry->d_name, "renderD", 7) != 0) continue;
    std::string path = std::string("/dev/dri/") + pEntry->d_name;
    // Opening the node also tests the user's permission; one that cannot be opened is passed over
    // and the next is tried.
    int nFd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (nFd >= 0) {
      ::close(nFd);
      bFound = true;
      break;
    }
  }
  ::closedir(pFolder);
  return bFound;
}

bool IsRunningUnderWow64() {
  if constexpr (sizeof(void*) != 4) {
    return false;
  } else {
    struct utsname name {};
    return ::uname(&name) == 0 && std::strcmp(name.machine, "x86_64") == 0;
  }
}

uint64_t GetPhysicalMemoryBytes() {
  long nPages = ::sysconf(_SC_PHYS_PAGES);
  long nPageSize = ::sysconf(_SC_PAGESIZE);
  // sysconf reports failure as -1, which the unsigned casts below would turn into an enormous
  // size.
  if (nPages <= 0 || nPageSize <= 0) return 0;
  return static_cast<uint64_t>(nPages) * static_cast<uint64_t>(nPageSize);
}

int GetTerminalColumns(int nFd) {
  if (::isatty(nFd) != 1) return 0;
  struct winsize size {};
  if (::ioctl(nFd, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

bool HasDisplay() {
  for (const char* pzName : { "DISPLAY", "WAYLAND_DISPLAY" }) {
    const char* pzValue = ::getenv(pzName);
    // A variable that is set but empty counts as absent.
    if (pzValue != nullptr && pzValue[0] != '\0') return true;
  }
  return false;
}

}  // namespace Platform_n
