// Process environment and well-known folders.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace Platform_n {

std::optional<std::string> GetEnv(const char* pzName);
[[nodiscard]] bool SetEnv(const char* pzName, const std::string& value);
[[nodiscard]] bool UnsetEnv(const char* pzName);
// Replaces every "%NAME%" whose variable is set by its value; unknown names and a lone "%"
// stay as they are (as ExpandEnvironmentStrings does).
std::string ExpandEnvironmentStrings(std::string_view text);

// The user's local application-data folder: $XDG_DATA_HOME, else $HOME/.local/share. Empty
// when neither is known. Not created here.
std::string GetLocalAppDataFolder();
// The current working folder; empty when unknown.
std::string GetCurrentFolder();
[[nodiscard]] bool SetCurrentFolder(const std::string& path);
// The running executable (/proc/self/exe); empty when unknown.
std::string GetExecutablePath();
// True when a tracer (debugger) is attached (TracerPid in /proc/self/status).
bool IsDebuggerAttached();
// Whether standard input/output/error is a terminal.
bool IsTerminal(int nStream);

}  // namespace Platform_n
