// ashkarra-crashreport: the crash-report process started by the crash handler.
//   ashkarra-crashreport <folder> [-bugserver host[:port]] [-bugfrom address]
// The update manager accepts the same as "AshkarraPatcher -crashreport <folder> ...".
#include <cstdio>
#include <string>
#include <vector>

#include "core/Debug.h"
#include "crash/CrashReport.h"
#include "gui/window/DesktopDialogs.h"
#include "platform/File.h"

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  std::string folder;
  if (!ParseCrashReportArguments(arguments, folder)) {
    std::fprintf(stderr, "usage: ashkarra-crashreport <folder> [-bugserver host[:port]] [-bugfrom address]\n");
    return 2;
  }
  // Log where the crashed program logged: its configuration lies in the same folder.
  dbResetConfig();
  std::string config = folder + "/dbDebug.patcher";
  if (Platform_n::PathExists(config) || Platform_n::PathExists(config + ".local")) (void)dbLoadConfig(config.c_str());
  // The crash dialog on the desktop the player sees, when there is one.
  UseDesktopDialogs();
  return RunCrashReport(folder);
}
