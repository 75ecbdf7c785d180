#include "companion/HookModule.h"

#include "companion/CompanionLog.h"
#include "companion/CompanionPaths.h"
#include "companion/CompanionPlatform.h"

#include <cstdint>
#include <cstdio>
#include <utility>

namespace {

constexpr const char* kExportNames[HookModule_c::kExportCount] = {
  "QuilletGetBuildNumber",
  "QuilletInstallHooks",
  "QuilletUninstallHooks",
  "QuilletSetCurrentGameId",
  "QuilletGetCurrentGamePID",
  "QuilletSaveWindowPrefs",
  "QuilletLoadWindowPrefs",
  "QuilletEnableWinsockHooks",
  "QuilletGetIsLoadedElsewhere",
  "QuilletLastInputTick",
  "QuilletGetCommandLine",
  "QuilletGetExePath",
  "QuilletGetProcessList",
  "QuilletUpdateProcessList",
  "QuilletLoadIniFiles",
  "QuilletDisableAutoDetectInstall",
  "QuilletSetDebug",
};

using InstallHooks_t = int (*)(int bFirst, int bSecond, intptr_t nFirst, intptr_t nSecond, intptr_t nThird);
using UpdateProcessList_t = int (*)();

constexpr const char* kInstallCaption = "Pellora";
constexpr const char* kInstallQuestion =
    "Pellora requires %s to be installed on your computer for game detection and other features to work "
    "properly.\r\nDo you want to install this file on this computer?";

}  // namespace

HookModule_c::HookModule_c(HookModuleSettings_s settings) : m_Settings(std::move(settings)) {}

HookModule_c::~HookModule_c() {
  if (m_pModule != nullptr) CompanionPlatform_n::CloseModule(m_pModule);
  m_pModule = nullptr;
  m_Exports.fill(nullptr);
  m_ModulePath.clear();
}

std::string HookModule_c::ModuleFileName(const std::string& build) {
  if (build == "0") return "pellora_quillet64.xll";
  return "pellora_quillet64_" + build + ".xll";
}

const char* HookModule_c::ExportName(QuilletExport_e which) {
  size_t nIndex = static_cast<size_t>(which);
  return nIndex < kExportCount ? kExportNames[nIndex] : "";
}

void HookModule_c::Prepare(const std::string& build) {
  if (m_pModule != nullptr) return;
  m_ModulePath.clear();
  m_bFromTempFolder = false;
  if (build.find_first_of(std::string("/\\\0", 3)) != std::string::npos) {
    CompanionPrint("HookModule", "build value \"%s\" names no module file", build.c_str());
    return;
  }
  std::string fileName = ModuleFileName(build);

  std::string hostPath;
  if (!CompanionPlatform_n::GetEnvironmentValue("U3_HOST_EXEC_PATH", hostPath)) {
    m_ModulePath = fileName;
    return;
  }

  std::string path = CompanionPaths_c::JoinPath(CompanionPlatform_n::GetTempFolder(), fileName);
  if (!CompanionPlatform_n::FileExists(path)) {
    char question[1024];
    snprintf(question, sizeof(question), kInstallQuestion, fileName.c_str());
    bool bYes = m_Settings.m_AskYesNo ? m_Settings.m_AskYesNo(kInstallCaption, question)
                                      : CompanionPlatform_n::AskYesNo(kInstallCaption, question, true,
                                                                      CompanionPlatform_n::Question_e::Consent);
    // The copy logs its own failure; the load below then fails and the program goes on.
    if (bYes) (void)CompanionPlatform_n::CopyFileReplacing(fileName, path);
  }
  m_ModulePath = path;
  m_bFromTempFolder = true;
}

void HookModule_c::Load() {
  if (m_pModule != nullptr || m_ModulePath.empty()) return;
  std::string error;
  std::string loadedFrom = m_ModulePath;
  void* pModule = nullptr;
  if (m_bFromTempFolder) {
    // The temporary folder is shared with other users: only a file of our own is loaded.
    pModule = CompanionPlatform_n::OpenOwnedModuleFile(m_ModulePath, error);
  } else {
    std::string programFolder;
    std::string besideProgram;
    if (CompanionPlatform_n::GetExecutableFolder(programFolder)) {
      besideProgram = CompanionPaths_c::JoinPath(programFolder, m_ModulePath);
    }
    if (!besideProgram.empty() && CompanionPlatform_n::FileExists(besideProgram)) loadedFrom = besideProgram;
    pModule = CompanionPlatform_n::OpenModule(loadedFrom, error);
  }
  if (pModule == nullptr) {
    CompanionPrint("HookModule", "cannot load %s: %s; running without hooks", loadedFrom.c_str(), error.c_str());
    return;
  }
  m_pModule = pModule;
  for (size_t nIndex = 0; nIndex < kExportCount; ++nIndex) {
    m_Exports[nIndex] = CompanionPlatform_n::FindModuleSymbol(m_pModule, kExportNames[nIndex]);
  }
}

void HookModule_c::InstallHooks() {
  void* pEntry = m_Exports[static_cast<size_t>(QuilletExport_e::InstallHooks)];
  if (pEntry == nullptr) return;
  (void)reinterpret_cast<InstallHooks_t>(pEntry)(1, 1, 0, 0, 0);
}

void HookModule_c::UpdateProcessList() {
  void* pEntry = m_Exports[static_cast<size_t>(QuilletExport_e::UpdateProcessList)];
  if (pEntry == nullptr) return;
  (void)reinterpret_cast<UpdateProcessList_t>(pEntry)();
}
