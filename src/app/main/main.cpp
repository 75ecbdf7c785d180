// AshkarraPatcher: the update manager.
//   AshkarraPatcher [-headless] [-play] [options and login arguments of the launcher]
//   AshkarraPatcher -crashreport <folder> [...]   the crash-report process (see CrashReport.h)
//   AshkarraPatcher ... --help ...  (or -h, -help)  the usage
//   AshkarraPatcher ... --version ...               the version
#include <cstdio>
#include <string>
#include <vector>

#include "app/shell/PatcherFrontEnd.h"
#include "app/shell/Shell.h"
#include "core/Debug.h"
#include "crash/CrashReport.h"
#include "gui/window/DesktopDialogs.h"
#include "platform/File.h"

namespace {

constexpr const char* kUsage =
    "usage: AshkarraPatcher [-headless] [-play] [-verbose | -quiet] [-browser | -browser-noopen]\n"
    "                       [launcher arguments]\n"
    "\n"
    "Run in the game's installation folder (it holds LocalConfig.xml). Updates the update manager,\n"
    "the loose files and the resource database from the servers LocalConfig.xml names, then waits\n"
    "for the player or, after a launcher start, starts the game.\n"
    "\n"
    "  -headless        status lines and a progress bar on the terminal instead of the window\n"
    "  -play            start the game when the update is done (accepts the licence)\n"
    "  -verbose         show every line of the log on the terminal\n"
    "  -quiet           show only errors of the log on the terminal\n"
    "  -browser         show the window's movie in your browser (loopback server, per-run token)\n"
    "  -browser-noopen  as -browser, but only print the address\n"
    "  -h, --help       this text\n"
    "  --version        the version of the update manager\n"
    "\n"
    "The log: the whole of it goes to Patcher.log in the installation folder (attach it to a bug\n"
    "report); the terminal shows one line for each warning and error. A \"dbDebug.patcher\" file in\n"
    "the installation folder changes the levels or names another log file (LogFile=NAME).\n"
    "\n"
    "Launcher arguments (-username, -password, -loginkey, -statindex, -charslot, -charname,\n"
    "-openautomate with a value; -dx9, -dx10, -mce, -skippatcherpatcher) are passed on to the game.\n"
    "Other options are ignored (a launcher may pass its own); on a terminal a warning names them.\n"
    "\n"
    "Exit status (-headless): 0 up to date, 1 the update failed, 2 a start-up check failed,\n"
    "130 closed before the end. The window always ends with 0.\n";

}  // namespace

int main(int argc, char** argv) {
  // Element 0 is the program name, so the options start at index 1.
  std::vector<std::string> arguments(argv, argv + argc);
  // The switch counts only as the first argument; in any later place it goes through the normal
  // option parsing below. The size test keeps the index valid when the program is started without
  // arguments.
  if (arguments.size() > 1 && arguments[1] == "-crashreport") {
    // Drops the program name but keeps "-crashreport" itself as element 0 of the list handed to
    // the parser.
    std::vector<std::string> reportArguments(arguments.begin() + 1, arguments.end());
    std::string folder;
    // Arguments that do not parse end the process with status 2, before the log configuration is
    // touched.
    if (!ParseCrashReportArguments(reportArguments, folder)) return 2;
    // Log where the crashed program logged: its configuration lies in the same folder.
    dbResetConfig();
    std::string config = folder + "/dbDebug.patcher";
    // Either file is reason enough to load, and the base name is passed even when only the
    // ".local" one exists. With neither, the configuration just reset stays in force; a failed
    // load does not stop the report.
    if (Platform_n::PathExists(config) || Platform_n::PathExists(config + ".local")) (void)dbLoadConfig(config.c_str());
    // The crash dialog on the desktop the player sees, when there is one.
    UseDesktopDialogs();
    return RunCrashReport(folder);
  }
  // Parsed before the update manager runs, so that usage and version are answered without starting
  // it. When both are asked for, the usage wins because it is tested first.
  FrontEndOptions_s options = ParseOwnOptions(arguments);
  if (options.m_bUsage) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (options.m_bVersion) {
    std::printf("AshkarraPatcher %s\n", ASHKARRA_VERSION);
    return 0;
  }
  // Takes the complete argument list, program name included; the options parsed above only served
  // the two early exits.
  return RunUpdateManager(arguments);
}
