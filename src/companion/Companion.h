// The companion's entry and main loop (pellora64).
//
// The chat client starts pellora64 with "/pid <its process id>". pellora64 reads the build value
// from "pellora.ini" of the common data path, loads and installs the hook module, joins the
// message exchange and lives exactly as long as the process named by "/pid ". Exit code 1 after
// a normal run, 0 when it cannot run (no or no positive process id, or that process cannot be
// watched).
//
// Everything here runs on the main thread.
#pragma once

#include "companion/CompanionPaths.h"
#include "companion/CompanionPlatform.h"
#include "companion/HookModule.h"
#include "companion/IpcLayout.h"
#include "companion/PelloraIPC.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

inline constexpr int kCompanionExitCannotRun = 0;
inline constexpr int kCompanionExitNormal = 1;

struct CompanionSettings_s {
  std::string m_IpcMutexName = IpcLayout_n::MutexName();
  std::string m_IpcSharedMemoryName = IpcLayout_n::SharedMemoryName();
  HookModuleSettings_s m_HookModule;
};

// The number after the first "/pid " (exactly this case): white space skipped, an optional sign,
// decimal digits up to the first other character. 0 when the option is missing, has no digits,
// is not positive or does not fit a process id.
[[nodiscard]] int32_t ParseParentProcessId(std::string_view commandLine);

// The value "Build" of section "Quillet" of "pellora.ini" in the common data path; "0" when the
// file, the section or the value is missing. Without a common data path no file is read.
std::string ReadBuildValue(CompanionPaths_c& paths);

// The whole program: returns its exit code.
int RunCompanion(std::string_view commandLine, const CompanionSettings_s& settings);

// The main loop. Each pass: the exchange's timer, a poll of the exchange, the module's process
// list update when more than 5 seconds have passed since the last one (or since the loop was
// built), and a wait of at most 10 ms for the parent to end.
class CompanionLoop_c {
 public:
  static constexpr int64_t kProcessListIntervalSeconds = 5;
  static constexpr uint32_t kParentWaitMs = 10;

  // `clock`: calendar time in whole seconds; empty: the system clock.
  CompanionLoop_c(HookModule_c& module, PelloraIPC_c& exchange, CompanionPlatform_n::ProcessWatch_c& parent,
                  std::function<int64_t()> clock = {});

  // One pass. False once the parent has ended.
  [[nodiscard]] bool RunPass();
  void Run();

 private:
  int64_t Now() const;

  HookModule_c& m_Module;
  PelloraIPC_c& m_Exchange;
  CompanionPlatform_n::ProcessWatch_c& m_Parent;
  std::function<int64_t()> m_Clock;
  int64_t m_nLastProcessListUpdate = 0;
};
