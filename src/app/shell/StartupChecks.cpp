/*
 * Answers the questions start-up must settle before the interface appears: where the installation
 * is, whether graphics can load, whether the last run left a crash marker, and whether this region
 * needs another program. The functions share no state of their own; they work through the install
 * folder, the search folders, the configuration and the patch thread. The folder check must
 * therefore come first, because the status file is found through the search folders it registers.
 * Most results go back to the shell as a bool, but the regional check can end the process itself.
 */
#include "app/shell/StartupChecks.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "app/shell/ClientLaunch.h"
#include "app/shell/CommandLine.h"
#include "app/shell/InstanceLock.h"
#include "app/shell/ShellTexts.h"
#include "config/ConfigTree.h"
#include "config/InstallFolder.h"
#include "core/Debug.h"
#include "core/FileSystem.h"
#include "core/IOFile.h"
#include "core/StatusFile.h"
#include "core/XMLDataContainer.h"
#include "patch/PatchEngine.h"
#include "patch/PatchThread.h"
#include "platform/Environment.h"
#include "platform/File.h"
#include "platform/Process.h"
#include "platform/SystemProbes.h"
#include "rdb/store/LocalRDBSource.h"

namespace {

constexpr const char* kCategory = "Patcher";

// Reads "status.bin" through the search folders; false when it is missing or empty. A marker is a
// short word, so only the start of a longer file is read.
bool ReadStatusFile(String& contents) {
  // The resolved path serves only to reject something that exists but is not a regular file, such
  // as a folder; the open below looks the name up again.
  std::string resolved;
  if (!ResolvePath(resolved, STATUSFILE_Name, IOFILEFLAG_Read) || !Platform_n::IsRegularFile(resolved)) return false;
  IOFile file;
  if (!file.Open(IOFILEFLAG_Read, STATUSFILE_Name)) return false;
  contents.resize(4096);
  contents.resize(file.Read(contents.data(), contents.size()));
  return !contents.empty();
}

// The result is dropped on purpose: if the deletion fails, start-up goes on and the next start
// finds the file again.
void DeleteStatusFile() { (void)DeleteFile(IOFILEFLAG_Read, STATUSFILE_Name); }

String CurrentFolderPath(const String& name) {
  if (name.starts_with("/")) return name;
  return JoinPath(Platform_n::GetCurrentFolder(), name);
}

}  // namespace

// Takes the current folder as the installation, so the program must be started from there. Only an
// unknown current folder or one that is not a directory gives false; a folder refused as a search
// folder just logs a warning.
bool FindInstallFolder() {
  String folder = Platform_n::GetCurrentFolder();
  if (folder.empty()) return false;
  NormalisePath(folder);
  // The slash lets "Data" be appended directly: "/games/ash" becomes "/games/ash/", and then
  // "/games/ash/Data".
  if (folder.back() != '/') folder += '/';
  SetInstallFolder(folder);
  if (!AddSearchFolder(folder.c_str())) {
    dbPrint(DBLEVEL_Warning, "Main", "The installation folder %s cannot be a search folder\n", folder.c_str());
  }
  // The directory test gets the path without its final slash; "/" alone is kept, since cutting it
  // would leave an empty path.
  String bare = folder.size() > 1 ? folder.substr(0, folder.size() - 1) : folder;
  if (!Platform_n::IsDirectory(bare)) return false;
  if (!AddSearchFolder((folder + "Data").c_str())) {
    dbPrint(DBLEVEL_Warning, "Main", "%sData cannot be a search folder\n", folder.c_str());
  }
  return true;
}

bool CheckDirectX() {
  std::optional<std::string> library = Platform_n::GetEnv(STARTUP_GraphicsRuntimeVariable);
  // A variable that is set but empty counts as unset. The pointer may refer into library, which
  // must stay alive until the last use below.
  const char* pzLibrary = library.has_value() && !library->empty() ? library->c_str() : STARTUP_GraphicsRuntime;
  if (Platform_n::IsGraphicsRuntimeLoadable(pzLibrary)) return true;
  dbPrint(DBLEVEL_Error, "Main", "The graphics runtime %s cannot be loaded\n", pzLibrary);
  return false;
}

// Tells the player, then starts the installer from the current folder. A successful start ends the
// function silently; a failed one leads to a second box. The caller ends start-up either way.
void ReportOutdatedDirectX() {
  String title = KeyTextOr("directXOutdatedTitle", "DirectX is out of date");
  (void)ShowShellMessageBox(title,
                            KeyTextOr("directXOutdatedBody",
                                      "Your version of DirectX is out of date. Clicking OK will close Ashkarra and "
                                      "start the DirectX installer. Please restart Ashkarra when the installer has "
                                      "finished."),
                            Platform_n::MESSAGEBOX_Ok, Platform_n::DIALOGICON_Warning);
  String folder = Platform_n::GetCurrentFolder();
  Platform_n::SpawnRequest_s request;
  request.m_Program = JoinPath(folder, STARTUP_DirectXInstaller);
  request.m_WorkingFolder = folder;
  MakeProgramExecutable(request.m_Program);
  int nPid = 0;
  if (Platform_n::SpawnProcess(request, &nPid)) return;
  // The error code is taken before logging, because later system calls could overwrite it; the
  // choice of text below depends on it.
  int nError = Platform_n::LastError();
  dbPrint(DBLEVEL_Error, "Main", "Could not start %s: %s\n", request.m_Program.c_str(),
          Platform_n::ErrorText(nError).c_str());
  String body;
  if (nError == ENOENT) {
    body = KeyTextOr("directXInstallerMissing", "Could not find the DirectX web installer!");
  } else if (nError == EACCES || nError == EPERM) {
    body = KeyTextOr("directXInstallerDenied",
                     "Ashkarra cannot run without the latest directX installer. Restart the client to start the "
                     "DirectX installer again");
  } else {
    body = KeyTextOr("directXInstallerFailed",
                     "Ashkarra cannot run without the latest directX installer. Got unknown error when trying to "
                     "start the DirectX webinstaller");
  }
  (void)ShowShellMessageBox(title, body, Platform_n::MESSAGEBOX_Ok, Platform_n::DIALOGICON_Warning);
}

// Compares only the part before the first zero byte, exactly and with case: "Crashed" followed by
// a zero and other bytes matches, while "crashed" or "Crashed" with a line break does not.
bool IsCrashMarker(std::string_view contents) {
  size_t nZero = contents.find('\0');
  if (nZero != std::string_view::npos) contents = contents.substr(0, nZero);
  return contents == "Crashed" || contents == "Asserted" || contents == "Broken";
}

// 1. Note whether the local index could not be read (data files without an index).
// 2. Read "status.bin" when it exists and is not empty.
// 3. A readable index and no marker: nothing to ask (a file that is no marker is deleted).
// 4. Otherwise ask whether to check the database.
// 5. Yes: the patch thread validates the database on its next pass; "status.bin" goes.
// 6. No: with an unreadable index the program ends (keeping "status.bin"), else it goes on.
bool CheckCrashState() {
  LocalRDBSource_c* pLocal = GetLocalSource();
  // Without a local source the index counts as readable, so only the status file can then lead to
  // the question.
  bool bUnreadable = pLocal != nullptr && pLocal->AnyFlagsSet(RDBSOURCEFLAG_DataWithoutIndex);
  String contents;
  bool bHasFile = ReadStatusFile(contents);
  // An unreadable index skips this block and is asked about even with no status file. With a
  // readable one, "Crashed" leads to the question, while "abc" is deleted and start-up goes on.
  if (!bUnreadable) {
    if (!bHasFile) return true;
    if (!IsCrashMarker(contents)) {
      dbPrint(DBLEVEL_Important, kCategory, "Skipping Attunex.exe -verify\n");
      DeleteStatusFile();
      return true;
    }
  }
  int nAnswer = ShowShellMessageBox(GetPatcherText(PATCHERTEXT_CrashDetectedTitle),
                                    GetPatcherText(PATCHERTEXT_CrashDetectedQuestion), Platform_n::MESSAGEBOX_YesNo,
                                    Platform_n::DIALOGICON_Warning);
  if (nAnswer == Platform_n::DIALOGID_Yes) {
    // The shell creates the patch thread object before this check and starts it later, so the
    // request is in place before its first pass.
    if (PatchThread_c* pThread = PatchThread_c::GetInstance()) pThread->RequestValidation(false);
    dbPrint(DBLEVEL_Important, kCategory, "Starting Attunex.exe -verify\n");
    DeleteStatusFile();
    return true;
  }
  dbPrint(DBLEVEL_Important, kCategory, "Skipping Attunex.exe -verify\n");
  if (bUnreadable) {
    dbPrint(DBLEVEL_Important, kCategory, "Could not read rdb index file, quitting patcher.\n");
    return false;
  }
  // Removing the marker after a "no" keeps the next start from asking about the same crash again.
  DeleteStatusFile();
  return true;
}

// Gives the file name for a region, or an empty string when the document is missing, has no root
// or names nothing.
String FindRegionalPatcher(std::string_view regionCode) {
  std::shared_ptr<XMLDataContainerRoot> pDocument = LoadXMLDataContainer("Patcher.xml", 0);
  if (!pDocument) return {};
  // The document holds the root element; its children are walked.
  XMLDataContainerPtr pRoot;
  // The root is the first child that is not text, so text ahead of it does no harm.
  for (const XMLDataContainerPtr& pNode : pDocument->GetChildren()) {
    if (!pNode->IsText()) {
      pRoot = pNode;
      break;
    }
  }
  if (!pRoot) return {};
  String fileName;
  for (const XMLDataContainerPtr& pChild : pRoot->GetChildren()) {
    if (pChild->IsText()) continue;
    // A top-level entry is the fallback and counts only while no name is set; a matching region
    // overwrites it. With "a" at the top and "b" under the region, the result is "b" in either
    // order.
    if (pChild->GetName() == "Patcher" && fileName.empty()) {
      fileName = pChild->GetAttribute("filename");
    } else if (pChild->GetName() == "Region" && pChild->GetAttribute("code") == regionCode) {
      for (const XMLDataContainerPtr& pEntry : pChild->GetChildren()) {
        if (!pEntry->IsText() && pEntry->GetName() == "Patcher") fileName = pEntry->GetAttribute("filename");
      }
    }
  }
  return fileName;
}

void CheckRegion() {
  String regionCode = cfg::GetString("RegionCode", "");
  // Needs the command line parsed beforehand: a login key lets a "kr" installation continue here.
  if (regionCode != "kr" || GetCommandLineResults().m_bLoginKeyGiven) return;
  String fileName = FindRegionalPatcher(regionCode);
  if (fileName.empty()) {
    dbPrint(DBLEVEL_Error, kCategory, "Patcher.xml names no update manager for region %s\n", regionCode.c_str());
  } else {
    Platform_n::SpawnRequest_s request;
    request.m_Program = CurrentFolderPath(fileName);
    request.m_Arguments.push_back(GetCommandLineResults().m_nDirectXMode == DIRECTXMODE_DX10 ? "-dx10" : "-dx9");
    MakeProgramExecutable(request.m_Program);
    int nPid = 0;
    std::string error;
    // A failed start is only logged; the box and the exit below follow regardless.
    if (!Platform_n::SpawnProcess(request, &nPid, &error)) {
      dbPrint(DBLEVEL_Error, kCategory, "Could not start %s: %s\n", request.m_Program.c_str(), error.c_str());
    }
  }
  (void)ShowShellMessageBox("Error", "The patcher was improperly started in non-western mode, and must exit",
                            Platform_n::MESSAGEBOX_Ok, Platform_n::DIALOGICON_Error);
  // ExitProcess: no shutdown. The lock file goes now; the system drops everything else.
  ReleaseInstanceLock();
  // _Exit does not promise to flush stdio buffers, so this must come first or the last buffered
  // output could be lost.
  std::fflush(nullptr);
  std::_Exit(0);
}
