#include "config/UniverseConfig.h"

#include <memory>
#include <mutex>
#include <optional>

#include "config/ConfigTree.h"
#include "core/Debug.h"
#include "core/FileSystem.h"
#include "core/IOFile.h"

namespace UniverseConfig_n {
namespace {

struct UniverseState_s {
  std::mutex m_Lock;
  std::unique_ptr<ConfigTree_t> m_pTree;       // Guarded by m_Lock; created on first use
  std::optional<bool> m_bIsDeveloperUniverse;  // Guarded by m_Lock
};

UniverseState_s& State() {
  static UniverseState_s* s_pState = new UniverseState_s();  // lives until the process ends
  return *s_pState;
}

// Adds one file when it exists; a file that exists but does not parse is logged and skipped.
void AddFileIfPresent(ConfigTree_t& tree, const char* pzName) {
  String resolved;
  if (!ResolvePath(resolved, pzName, IOFILEFLAG_Read) || IsDirectory(resolved)) return;
  String text;
  if (!ReadConfigText(resolved.c_str(), text)) {
    dbPrint(DBLEVEL_Warning, "Config", "Could not read %s\n", resolved.c_str());
    return;
  }
  (void)tree.LoadText(text, resolved.c_str());
}

// The tree, loaded on first use. Call with the lock held.
ConfigTree_t& TreeLocked(UniverseState_s& state) {
  if (!state.m_pTree) {
    state.m_pTree = std::make_unique<ConfigTree_t>();
    AddFileIfPresent(*state.m_pTree, "SelfConfig.xml");
    if (!state.m_pTree->HasKey("Universe")) AddFileIfPresent(*state.m_pTree, "UniversalConfig.xml");
    AddFileIfPresent(*state.m_pTree, "LocalConfig.xml");
  }
  return *state.m_pTree;
}

}  // namespace

String GetString(std::string_view path, std::string_view defaultValue) {
  UniverseState_s& state = State();
  std::lock_guard<std::mutex> guard(state.m_Lock);
  return TreeLocked(state).GetString(path, defaultValue);
}

bool GetBool(std::string_view path) {
  UniverseState_s& state = State();
  std::lock_guard<std::mutex> guard(state.m_Lock);
  return TreeLocked(state).GetBool(path);
}

bool HasKey(std::string_view path) {
  UniverseState_s& state = State();
  std::lock_guard<std::mutex> guard(state.m_Lock);
  return TreeLocked(state).HasKey(path);
}

String GetUniverseAddr() { return GetString("UniverseAddr", ""); }

bool IsDeveloperUniverse() {
  UniverseState_s& state = State();
  std::lock_guard<std::mutex> guard(state.m_Lock);
  if (!state.m_bIsDeveloperUniverse) state.m_bIsDeveloperUniverse = TreeLocked(state).GetBool("IsDeveloperUniverse");
  return *state.m_bIsDeveloperUniverse;
}

void Reset() {
  UniverseState_s& state = State();
  std::lock_guard<std::mutex> guard(state.m_Lock);
  state.m_pTree.reset();
  state.m_bIsDeveloperUniverse.reset();
}

}  // namespace UniverseConfig_n
