// AshkarraPatcher: the update manager.
//   AshkarraPatcher [-headless] [-play] [options and login arguments of the launcher]
//   AshkarraPatcher -crashreport <folder> [...]   the crash-report process (see CrashReport.h)
//   AshkarraPatcher --help
#include <cstdio>
#include <string>
#include <vector>

#include "app/shell/Shell.h"
#include "core/Debug.h"
#include "crash/CrashReport.h"
#include "platform/File.h"

namespace {

constexpr const char* kUsage =
  "usage: AshkarraPatcher [-headless] [-play] [-browser | -browser-noopen] [launcher arguments]\n"
  "\n"
  "Run in the game's installation folder (it holds LocalConfig.xml). Updates the update manager,\n"
  "the loose files and the resource database from the servers LocalConfig.xml names, then waits\n"
  "for the player or, after a launcher start, starts the game.\n"
  "\n"
  "  -headless        status lines and a progress bar on the terminal instead of the window\n"
  "  -play            start the game when the update is done (accepts the licence)\n"
  "  -browser         show the window's movie in your browser (loopback server, per-run token)\n"
  "  -browser-noopen  as -browser, but only print the address\n"
  "  --help           this text\n"
  "\n"
  "Launcher arguments (-username, -password, -loginkey, -statindex, -charslot, -charname,\n"
  "-openautomate with a value; -dx9, -dx10, -mce, -skippatcherpatcher) are passed on to the game.\n"
  "\n"
  "Exit status (-headless): 0 up to date, 1 the update failed, 2 a start-up check failed,\n"
  "130 closed before the end. The window always ends with 0.\n";

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv, argv + argc);
  if (arguments.size() > 1 && (arguments[1] == "--help" || arguments[1] == "-help")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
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
