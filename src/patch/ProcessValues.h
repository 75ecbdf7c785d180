// The process-wide values that start-up sets and the patch engine and the script object read:
// the player's language code, the update manager's own path and MD5, and the command-line
// switches that change a run (automatic launch, Media Center mode, no self-update), plus the
// client hold that "StartGame" and an automatic launch clear.
//
// Set by the application shell at start-up (main thread); read and (for the flags named below)
// cleared by any thread. Strings are guarded by one lock, flags are atomic.
#pragma once

#include "core/String.h"

namespace ProcessValues_n {

// The plain language code ("en", "de"): the display form of the named value "Language", never
// its quoted text form. "en" until set.
String GetLanguageCode();
void SetLanguageCode(const String& code);

// The update manager's own file and its MD5 (32 lower-case hexadecimal digits; empty when the
// file could not be read).
String GetPatcherExePath();
void SetPatcherExePath(const String& path);
String GetPatcherExeHash();
void SetPatcherExeHash(const String& hash);

// Command-line results. MediaCenterMode is cleared by the self-update and the client launch.
bool IsAutoLaunchMode();
void SetAutoLaunchMode(bool bOn);
bool IsMediaCenterMode();
void SetMediaCenterMode(bool bOn);
bool IsSkipSelfUpdate();
void SetSkipSelfUpdate(bool bOn);

// Set at start; while set the client is not started at exit. Cleared by "StartGame" and by the
// end of a run in automatic launch mode.
bool IsHoldClientLaunch();
void SetHoldClientLaunch(bool bOn);

// Back to the start values (tests).
void Reset();

}  // namespace ProcessValues_n
