// HookModule_c: the chat client's 64-bit hook module that pellora64 hosts (a shared library with
// the extension ".xll" that does the game detection). This class names, finds, offers to install,
// loads and drives it; the module itself is an outside component.
//
// Module file: "pellora_quillet64.xll" for the build value "0", else
// "pellora_quillet64_<build>.xll". When "U3_HOST_EXEC_PATH" is set, the module is used from the
// temporary folder; when it is missing there, the user is asked whether to install it, and on
// Yes it is copied there from the current folder. Otherwise the bare name is loaded: beside
// the program first, then by the loader's search order.
//
// The calls made into the module (its contract with pellora64): `QuilletInstallHooks` once after
// loading, as int(int, int, intptr_t, intptr_t, intptr_t) with (1, 1, 0, 0, 0);
// `QuilletUpdateProcessList` as int(void), whenever the owner decides. Every other export is only
// resolved. An export the module lacks is never called.
//
// One instance per process, owned by the main thread. The destructor releases the module
// (the hooks are not uninstalled first).
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <string>

enum class QuilletExport_e : size_t {
  GetBuildNumber,
  InstallHooks,
  UninstallHooks,
  SetCurrentGameId,
  GetCurrentGamePID,
  SaveWindowPrefs,
  LoadWindowPrefs,
  EnableWinsockHooks,
  GetIsLoadedElsewhere,
  LastInputTick,
  GetCommandLine,
  GetExePath,
  GetProcessList,
  UpdateProcessList,
  LoadIniFiles,
  DisableAutoDetectInstall,
  SetDebug,
  Count
};

struct HookModuleSettings_s {
  // The install question (caption, text) -> Yes. Empty: the system dialog, which answers No
  // when there is no terminal (installing code is never assumed).
  std::function<bool(const std::string& caption, const std::string& text)> m_AskYesNo;
};

class HookModule_c {
 public:
  static constexpr size_t kExportCount = static_cast<size_t>(QuilletExport_e::Count);

  explicit HookModule_c(HookModuleSettings_s settings = {});
  ~HookModule_c();
  HookModule_c(const HookModule_c&) = delete;
  HookModule_c& operator=(const HookModule_c&) = delete;

  // Chooses the module file and path for a build value; may ask the install question and copy
  // the module. Runs only while no module is loaded. A build value that contains a path
  // separator names no module (one log line; the path stays empty).
  void Prepare(const std::string& build);
  // Loads the module and resolves the exports in table order. Does nothing when a module is
  // already loaded or no path was chosen. A failure is logged; the program goes on without hooks.
  void Load();
  // Calls `QuilletInstallHooks` (1, 1, 0, 0, 0) when it was resolved.
  void InstallHooks();
  // Calls `QuilletUpdateProcessList` when it was resolved.
  void UpdateProcessList();

  bool IsLoaded() const { return m_pModule != nullptr; }
  const std::string& ModulePath() const { return m_ModulePath; }
  bool HasExport(QuilletExport_e which) const { return m_Exports[static_cast<size_t>(which)] != nullptr; }

  static std::string ModuleFileName(const std::string& build);
  static const char* ExportName(QuilletExport_e which);

 private:
  HookModuleSettings_s m_Settings;
  std::string m_ModulePath;
  bool m_bFromTempFolder = false;
  void* m_pModule = nullptr;
  std::array<void*, kExportCount> m_Exports {};
};
