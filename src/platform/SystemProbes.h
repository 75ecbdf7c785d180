// Probes of the machine the update manager asks before and while it runs: the stand-ins for the
// DirectX checks, the WOW64 test, GlobalMemoryStatusEx, the console's window size and the
// presence of a desktop.
//
// Pure queries without lasting effects; any thread.
#pragma once

#include <cstdint>

namespace Platform_n {

// The graphics runtime the client needs (the D3DX version check): true when the shared library
// (a soname such as "libGL.so.1", or a path) loads. It is unloaded again at once.
[[nodiscard]] bool IsGraphicsRuntimeLoadable(const char* pzLibrary);
// The Direct3D 10 probe: true when a GPU render node ("/dev/dri/renderD*") can be opened for
// reading and writing.
[[nodiscard]] bool HasGpuRenderNode();
// True for a 32-bit build running on a 64-bit kernel (the WOW64 case); a 64-bit build never is.
[[nodiscard]] bool IsRunningUnderWow64();
// Total physical memory in bytes; 0 when unknown.
[[nodiscard]] uint64_t GetPhysicalMemoryBytes();
// Columns of the terminal on descriptor nFd; 0 when it is not a terminal or the size is unknown.
[[nodiscard]] int GetTerminalColumns(int nFd);
// True when a display server is named in the environment (DISPLAY or WAYLAND_DISPLAY).
[[nodiscard]] bool HasDisplay();

}  // namespace Platform_n
