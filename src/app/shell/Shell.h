// The application shell: the program's entry, its start-up in a fixed order, the one main loop
// and the shutdown in a fixed order (see Shell.cpp for the steps).
//
// Start-up failure table (what the user sees; the console front end then ends with status 2):
//   install folder missing   fixed box "Unable to locate client installation folder..."
//   "LocalConfig.xml"        log "Could not load LocalConfig.xml"; box text 150, title text 400
//   graphics runtime         the DirectX boxes and the start of "dxwebsetup.exe"
//   instance lock (10 tries) box text 155, title text 400
//   patch engine             nothing
//   crash question declined  the question, then the log line (unreadable database only)
//   user interface           box "initFailBody", title "initFailTitle"
//   Korean region            the regional guard's box; status 0
//
// Runs on the process's main thread; every other thread is started and stopped from here.
#pragma once

#include <cstdint>
#include <vector>

#include "core/String.h"

// Runs the update manager with the program's arguments (index 0 is the program). Returns the
// process's exit status.
[[nodiscard]] int RunUpdateManager(const std::vector<String>& arguments);

// The id of the main thread (0 before start-up step 5).
uint64_t GetMainThreadId();
