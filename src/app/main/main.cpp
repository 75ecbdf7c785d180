// AshkarraPatcher: the update manager.
//   AshkarraPatcher [-headless] [-play] [options and login arguments of the launcher]
//   AshkarraPatcher -crashreport <folder> [...]   the crash-report process (see CrashReport.h)
#include <string>
#include <vector>

#include "app/shell/Shell.h"
#include "core/Debug.h"
#include "crash/CrashReport.h"
#include "platform/File.h"

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv, argv + argc);
  if (arguments.size() > 1 && arguments[1] == "-crashreport") {
    std::vector<std::string> reportArguments(arguments.begin() + 1, arguments.end());
    std::string folder;
    if (!ParseCrashReportArguments(reportArguments, folder)) return 2;
    // Log where the crashed program logged: its configuration lies in the same folder.
    dbResetConfig();
    std::string config = folder + "/dbDebug.patcher";
    if (Platform_n::PathExists(config) || Platform_n::PathExists(config + ".local")) (void)dbLoadConfig(config.c_str());
    return RunCrashReport(folder);
  }
  return RunUpdateManager(arguments);
}
