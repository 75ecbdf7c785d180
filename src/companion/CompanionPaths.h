// CompanionPaths_c: the companion's folder rules. Each path is computed once and then kept.
//
// - program path: the current folder.
// - common data path, in this order: "CommonDataPath" of section "Pellora" in "paths.ini" of the
//   program path when present and not empty; else the environment variable "U3_APP_DATA_PATH"
//   when set; else the program path. (The original's rule for one Windows version, the common
//   application-data folder, never applies on Linux.)
//
// pellora64 keeps one instance on its main thread; not shared between threads.
#pragma once

#include <string>

class CompanionPaths_c {
 public:
  // False when the current folder cannot be read.
  [[nodiscard]] bool GetProgramPath(std::string& path);
  // False when no rule gives a path.
  [[nodiscard]] bool GetCommonDataPath(std::string& path);
  // Runs while the common data path is not yet known: takes "CommonDataPath" of section
  // "Pellora" of "paths.ini" in the program path (default empty). Without a program path it does
  // nothing.
  void CheckPathsIni();

  // `folder` + "/" + `name`, without doubling a "/" already there.
  static std::string JoinPath(const std::string& folder, const std::string& name);

 private:
  std::string m_ProgramPath;
  bool m_bProgramPathChecked = false;
  std::string m_CommonDataPath;
};
