// The checks of start-up: the installation folder, the graphics runtime (the DirectX check), the
// crash marker question and the regional guard. Each shows its own message boxes (see the
// start-up failure table of the shell) and reports whether start-up goes on.
//
// Main thread, during start-up.
#pragma once

#include <string_view>

#include "core/String.h"

// The environment variable that names another graphics runtime for the check (tests use a
// library that does not exist); default "libGL.so.1".
inline constexpr const char* STARTUP_GraphicsRuntimeVariable = "ASHKARRA_GRAPHICS_RUNTIME";
inline constexpr const char* STARTUP_GraphicsRuntime = "libGL.so.1";
inline constexpr const char* STARTUP_DirectXInstaller = "dxwebsetup.exe";
inline constexpr const char* STARTUP_InstallFolderText =
    "Unable to locate client installation folder.\n\nTo fix this problem create a text file called InstallInfo.txt in "
    "the same folder as the patcher executable,\nand place the full path to the Ashkarra client on the first line of "
    "that file.";

// The current folder (normalised, with a trailing "/") becomes the installation folder and the
// first search folder, its "Data" folder the second. False when the current folder is unknown
// or does not exist (any more).
[[nodiscard]] bool FindInstallFolder();

// True when the graphics runtime the client needs loads.
[[nodiscard]] bool CheckDirectX();
// The "DirectX is out of date" path: the warning, the start of "dxwebsetup.exe" from the current
// folder, and the second box when that start failed.
void ReportOutdatedDirectX();

// The crash-marker question (see the .cpp). False: start-up ends (the user declined the check
// of an unreadable database).
[[nodiscard]] bool CheckCrashState();
// True for the exact contents "Crashed", "Asserted" and "Broken" (up to the first zero byte).
[[nodiscard]] bool IsCrashMarker(std::string_view contents);

// The regional guard: with "RegionCode" "kr" and no login key, starts the regional update
// manager named by "Patcher.xml", shows the fixed error box and ends the process (status 0).
void CheckRegion();
// The file name "Patcher.xml" gives for a region (the last "Patcher" of the matching "Region",
// else the first top-level "Patcher"); empty when it names none.
[[nodiscard]] String FindRegionalPatcher(std::string_view regionCode);
