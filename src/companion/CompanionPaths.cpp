#include "companion/CompanionPaths.h"

#include "companion/CompanionPlatform.h"
#include "companion/INIFile.h"

bool CompanionPaths_c::GetProgramPath(std::string& path) {
  if (!m_bProgramPathChecked) {
    m_bProgramPathChecked = true;
    if (!CompanionPlatform_n::GetCurrentFolder(m_ProgramPath)) m_ProgramPath.clear();
  }
  path = m_ProgramPath;
  return !path.empty();
}

void CompanionPaths_c::CheckPathsIni() {
  if (!m_CommonDataPath.empty()) return;
  std::string programPath;
  if (!GetProgramPath(programPath)) return;
  INIFile_c paths;
  // A missing "paths.ini" is the usual case: the reader is then empty and the default applies.
  (void)paths.Load(JoinPath(programPath, "paths.ini"));
  m_CommonDataPath = paths.GetString("Pellora", "CommonDataPath", "");
}

bool CompanionPaths_c::GetCommonDataPath(std::string& path) {
  if (m_CommonDataPath.empty()) CheckPathsIni();
  if (m_CommonDataPath.empty()) (void)CompanionPlatform_n::GetEnvironmentValue("U3_APP_DATA_PATH", m_CommonDataPath);
  if (m_CommonDataPath.empty()) (void)GetProgramPath(m_CommonDataPath);
  path = m_CommonDataPath;
  return !path.empty();
}

std::string CompanionPaths_c::JoinPath(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  if (folder.back() == '/') return folder + name;
  return folder + "/" + name;
}
