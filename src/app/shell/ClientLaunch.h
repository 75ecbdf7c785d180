// Starting the game client and the system tweaker.
//
// LaunchClient builds the client's command line ("-noconsole", " -mce", " -clienthash <md5>",
// " -key <launch key>", the forwarded login arguments, " -processidpath \"<file>\"") and starts
// the client from the installation folder with an argument vector (the command line is split
// the way the client parses it; nothing goes through a shell). With a DirectX 10 client that
// cannot be started it starts the DirectX 9 client instead.
//
// The launch key: a 64-bit block whose halves both hold the low 32 bits of the time (seconds
// since 1970), TEA-encrypted under a 128-bit key the client shares, written "%08x%08x". The key
// is the configuration value "ClientLaunchKey" (32 hexadecimal digits, the four 32-bit words in
// order, each written most significant digit first); without a valid value the built-in key is
// used.
//
// In automatic launch mode the update manager waits for the client: it waits for the client to
// write its process id into "ClientProcessID.txt" (at most CLIENTLAUNCH_ProcessIdWaitMs) and
// then for that process to end.
//
// Main thread, after the main loop (the client) or during start-up (the system tweaker).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/String.h"

inline constexpr const char* CLIENTLAUNCH_ConfigKey = "ClientLaunchKey";
inline constexpr const char* CLIENTLAUNCH_ProcessIdFile = "ClientProcessID.txt";
// How long the client gets to write its process id file.
constexpr uint32_t CLIENTLAUNCH_ProcessIdWaitMs = 60000;
constexpr uint32_t CLIENTLAUNCH_ProcessIdPollMs = 1000;

using TeaKey_t = std::array<uint32_t, 4>;

// The built-in launch key (the default of "ClientLaunchKey").
[[nodiscard]] const TeaKey_t& GetBuiltInLaunchTeaKey();
// 32 hexadecimal digits (either case) to four words; false (key unchanged) otherwise.
[[nodiscard]] bool ParseLaunchTeaKey(std::string_view text, TeaKey_t& key);
// The configured key, else the built-in one (a malformed value is logged).
[[nodiscard]] TeaKey_t GetLaunchTeaKey();
// The 16 hexadecimal digits of the launch key for nTime.
[[nodiscard]] String MakeLaunchKey(uint32_t nTime, const TeaKey_t& key);

// The setting naming the runner of a Windows client: a program and its arguments.
inline constexpr const char* CLIENTLAUNCH_RunnerKey = "ClientRunner";

// A Windows program (a file starting with "MZ") does not run here as it is: the program and first
// arguments that start it, the configuration value "ClientRunner" (split like a command line,
// run without a shell), else "wine" when it is on PATH. Empty for a program that runs as it is,
// and (logged, with what to do) for a Windows program without a runner; bNeeded tells them apart.
[[nodiscard]] std::vector<std::string> FindClientRunner(const String& path, bool& bNeeded);

// Shutdown step: see above. Clears MediaCenterMode at the end.
void LaunchClient();
// Appends the launch key, the forwarded arguments and (automatic launch) the process id file
// to parameters and starts the program at path; in automatic launch mode then waits for the
// client as described above (nProcessIdWaitMs bounds the wait for the file). False when the
// program could not be started.
[[nodiscard]] bool StartClientProcess(String parameters, const String& path,
                                      uint32_t nProcessIdWaitMs = CLIENTLAUNCH_ProcessIdWaitMs);

// Programs of the installation arrive through loose-file patching, which carries no execute
// permission: a program the update manager is about to start gets it (where it may be read).
// Nothing for a missing file; a failure is logged and the start then reports its own error.
void MakeProgramExecutable(const String& path);

// Start-up step: only under WOW64 and without a hard file-cache limit, starts the system
// tweaker with "--maxfilecachesize=%d " (a twentieth of the physical memory, at least 100 MiB).
void MaybeStartSystemTweaker();
// Starts the configured system tweaker ("SystemTweakerFileName", default
// "AshkarraSystemTweaker.exe") from the current folder with the arguments; false (logged) when
// it cannot be started. The name must stay inside that folder as the client's does (relative,
// no ".."): another one is refused without making anything executable or running it.
bool StartSystemTweaker(const String& arguments);
