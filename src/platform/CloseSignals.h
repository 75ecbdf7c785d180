// SIGINT, SIGTERM and SIGHUP as a request to close the program: the stand-in for closing the
// window and for WM_ENDSESSION. The handler only sets a flag (it is async-signal-safe); the
// main loop takes the flag once per pass and closes the program the normal way. The handler
// is installed for one signal only: a second signal of the same kind ends the process at once,
// so a user can always interrupt a shutdown that takes too long.
//
// Install and take from the main thread.
#pragma once

namespace Platform_n {

// False when a handler cannot be installed.
[[nodiscard]] bool InstallCloseSignals();
// Puts the previous handlers back.
void RestoreCloseSignals();
// True once after a close signal arrived (the flag is cleared).
bool TakeCloseRequest();
// The last close signal's number, 0 when none arrived.
int GetLastCloseSignal();

}  // namespace Platform_n
