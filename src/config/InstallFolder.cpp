/*
 * Keeps one process-wide folder string behind a mutex and hands out copies, so a later change
 * cannot alter a string already returned.
 */
#include "config/InstallFolder.h"

#include <mutex>

#include "core/FileSystem.h"

namespace {

std::mutex s_Lock;
String s_InstallFolder;  // Guarded by s_Lock

}  // namespace

void SetInstallFolder(const String& folder) {
  // A lone "/" survives the loop, so the root folder never turns into the unset state.
  String normalised = NormalisedPath(folder);
  while (normalised.size() > 1 && normalised.back() == '/') normalised.pop_back();
  std::lock_guard<std::mutex> guard(s_Lock);
  s_InstallFolder = std::move(normalised);
}

String GetInstallFolder() {
  std::lock_guard<std::mutex> guard(s_Lock);
  return s_InstallFolder;
}

String MakeInstallPath(std::string_view name) {
  String folder = GetInstallFolder();
  return folder.empty() ? String(name) : JoinPath(folder, name);
}
