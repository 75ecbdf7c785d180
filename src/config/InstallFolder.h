// The installation folder of the running program (the current folder at start-up on Windows).
// The application shell sets it once at start-up; the configuration and preference code reads it
// to find the installation's default files. Any thread.
#pragma once

#include <string_view>

#include "core/String.h"

// Stores the folder (normalised, without a trailing "/").
void SetInstallFolder(const String& folder);
// The folder set at start-up; empty before (names then resolve through the search folders).
String GetInstallFolder();
// The installation-relative name joined to the installation folder (the name itself while no
// folder is set).
[[nodiscard]] String MakeInstallPath(std::string_view name);
