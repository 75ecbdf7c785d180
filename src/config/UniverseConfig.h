// The universe configuration: a second configuration tree that serves the text database. It is
// created on first use from, in order, "SelfConfig.xml" (when it exists), "UniversalConfig.xml"
// (only when the tree has no "Universe" key yet and the file exists) and "LocalConfig.xml"
// (when it exists), each found through the search folders. One lock serialises every access;
// "IsDeveloperUniverse" is read once and cached. Any thread.
#pragma once

#include <string_view>

#include "core/String.h"

namespace UniverseConfig_n {

String GetString(std::string_view path, std::string_view defaultValue = {});
bool GetBool(std::string_view path);
bool HasKey(std::string_view path);
// "UniverseAddr" (empty when missing).
String GetUniverseAddr();
// "IsDeveloperUniverse", read on the first call and cached for the process.
bool IsDeveloperUniverse();
// Forgets the tree and the cached flag, so the next access loads anew (tests).
void Reset();

}  // namespace UniverseConfig_n
