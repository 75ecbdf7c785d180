// Support of the crash-safety tests: a sample game published version after version into a tree
// that nginx serves on loopback (with the body bytes of every answer counted), the real
// AshkarraPatcher run in an installation folder and killed with SIGKILL at a chosen moment, and
// the check of an installation through the resource database's own fetch path.
//
// One thread. Every run's standard error is appended to "<install>/../patcher-stderr.log".
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/Nginx.h"
#include "support/TestSupport.h"

namespace Soak_n {

struct Programs_s {
  std::string m_Patcher;    // AshkarraPatcher
  std::string m_Publisher;  // ashkarra-publish
};

class SoakServer_c {
 public:
  // Starts nginx on folder + "/tree" (logging the body bytes of each answer). False with a reason.
  [[nodiscard]] bool Start(const Programs_s& programs, const std::string& folder, std::string& error);
  // Generates the sample build of version nVersion and publishes it into the tree (with a
  // prepatch from version nPrepatchFrom when not 0: "<tree>/prepatches/*.prepatch").
  // nSizeMB: the build's resource bytes (0: the sample's default).
  [[nodiscard]] bool Publish(uint32_t nVersion, uint32_t nResources, uint32_t nPrepatchFrom, std::string& error,
                             uint32_t nSizeMB = 0);
  // Body bytes of every answer nginx logged since the last call.
  uint64_t TakeBytesServed();
  const std::string& Tree() const { return m_Tree; }
  std::string BaseURL() const { return m_Nginx.BaseURL(); }

 private:
  Programs_s m_Programs;
  std::string m_Folder;
  std::string m_Tree;
  std::string m_AccessLog;
  uint64_t m_nLogOffset { 0 };
  Test_n::Nginx_c m_Nginx;
};

// A status line of the run and when it appeared (milliseconds after the start).
struct StatusLine_s {
  std::string m_Text;
  int64_t m_nAtMs { 0 };
};

// PatcherRun_s::m_nExitCode of a program that could not be started.
constexpr int kSpawnFailed = -2;

struct PatcherRun_s {
  int m_nExitCode { -1 };  // -1 when ended by a signal, kSpawnFailed when never started
  bool m_bKilled { false };
  int64_t m_nDurationMs { 0 };
  std::vector<StatusLine_s> m_Lines;  // standard output, line by line
  std::string m_LastLine;
};

// When to kill a run: nAfterMs after the first output line that contains m_Trigger (after the
// start when empty), or at m_nDeadlineMs after the start when that comes first (a resumed run
// may skip the trigger's phase). A run that ends first is not killed.
struct KillPlan_s {
  bool m_bKill { false };
  std::string m_Trigger;
  int64_t m_nAfterMs { 0 };
  int64_t m_nDeadlineMs { -1 };  // -1: none
};

// Runs a program (argument vector, no shell) in folder with extra environment values, standard
// input from /dev/null, standard output read line by line, standard error appended to errPath.
PatcherRun_s RunProgram(const std::vector<std::string>& command, const std::string& folder,
                        const std::vector<std::pair<std::string, std::string>>& environment, const std::string& errPath,
                        const KillPlan_s& plan);
// AshkarraPatcher -headless in the installation, without a display, with its own preference
// folder (install + "/.xdg").
PatcherRun_s RunPatcher(const Programs_s& programs, const std::string& install, const KillPlan_s& plan,
                        const std::vector<std::pair<std::string, std::string>>& environment = {});

// The resource database of an installation as its index tells it, read through the local
// source's fetch path (which checks every copy's MD5 before it hands it out).
struct IndexCheck_s {
  bool m_bLoaded { false };                                 // the index could be read
  uint32_t m_nCurrent { 0 };                                // resources the index calls stored and current
  uint32_t m_nCorrupt { 0 };                                // ... of which the fetch refused (wrong MD5, unreadable)
  std::vector<std::pair<uint64_t, std::string>> m_Current;  // (type << 32 | instance, MD5 hex) of the good ones
  std::vector<uint64_t> m_OtherLanguage;                    // good ones localised to another language than English
  // Good ones the update planner does not fetch (no "fetch during update" flag): they arrive
  // only along with a pack another resource needed.
  std::vector<uint64_t> m_NotPlanned;
  std::string m_Detail;  // the first few faults
};
IndexCheck_s CheckIndex(const std::string& install);

struct InstallationCheck_s {
  uint32_t m_nLooseChecked { 0 };
  uint32_t m_nLooseWrong { 0 };  // missing or other bytes than published
  uint32_t m_nResourcesChecked { 0 };
  uint32_t m_nResourcesMissing { 0 };  // current in the reference, not in the installation
  uint32_t m_nResourcesCorrupt { 0 };  // the index calls it current but the fetch refuses it
  std::string m_Detail;
  bool Ok() const { return m_nLooseWrong == 0 && m_nResourcesMissing == 0 && m_nResourcesCorrupt == 0; }
};
// Checks an installation against the published release of the tree (every loose file of its
// file list, movies of other languages than English aside) and against a reference
// installation of the same release updated without faults (every resource current there is
// current and fetches with the same MD5 here, except those of other languages than English and
// those the planner never fetches, which packs bring along unasked: whether a pack came depends
// on what was missing when).
InstallationCheck_s CheckInstallation(const std::string& install, const std::string& reference,
                                      const std::string& tree);

// Copies a folder tree (sparse files stay sparse). False when the copy fails.
[[nodiscard]] bool CopyTree(const std::string& from, const std::string& to);
// Removes a folder tree.
void RemoveTree(const std::string& path);
// Milliseconds of a monotonic clock.
int64_t NowMs();

}  // namespace Soak_n
