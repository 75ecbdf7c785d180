#include "patch/PatchEngine.h"

#include <atomic>
#include <memory>

#include "app/ConfigTree.h"
#include "core/Debug.h"
#include "http/HTTPManager.h"
#include "patch/PatchThread.h"
#include "rdb/LocalRDBSource.h"
#include "rdb/ResourceManager.h"
#include "rdb/UpdatePlanner.h"

namespace {

std::atomic<LocalRDBSource_c*> s_pLocalSource { nullptr };
std::atomic<UpdatePlanner_c*> s_pPlanner { nullptr };

}  // namespace

bool StartPatchEngine() {
  HTTPManager_c& http = HTTPManager_c::Instance();
  if (!http.Initialise()) {
    dbPrint(DBLEVEL_Error, "Patcher", "Could not start the HTTP download manager\n");
    return false;
  }
  if (!CreateResourceManager()) {
    dbPrint(DBLEVEL_Error, "Patcher", "Could not create the resource manager\n");
    http.Shutdown();
    return false;
  }
  String baseUrl = cfg::GetString("HttpPatchAddr", "");
  if (baseUrl.empty() || baseUrl.back() != '/') baseUrl += '/';
  http.SetBaseURL(baseUrl);

  auto* pLocal = dynamic_cast<LocalRDBSource_c*>(FindSourceByKind(RDBSOURCEKIND_Local));
  if (pLocal == nullptr) {
    dbPrint(DBLEVEL_Error, "Patcher", "The resource manager has no local source\n");
    DestroyResourceManager();
    http.Shutdown();
    return false;
  }
  std::vector<LocalRDBSource_c*> storeSources = GetWriteableLocalSources();
  auto* pPlanner = new UpdatePlanner_c(http, storeSources);
  for (LocalRDBSource_c* pSource : storeSources) pSource->SetDownloadRequester(pPlanner);
  s_pPlanner.store(pPlanner);
  s_pLocalSource.store(pLocal);
  return true;
}

void StopPatchEngine() {
  if (PatchThread_c* pThread = PatchThread_c::GetInstance()) pThread->ClearRestartRequest();
  HTTPManager_c::Instance().Shutdown();
  s_pLocalSource.store(nullptr);
  UpdatePlanner_c* pPlanner = s_pPlanner.exchange(nullptr);
  // The sources stop (and stop asking the planner for downloads) before the planner goes.
  DestroyResourceManager();
  delete pPlanner;
}

LocalRDBSource_c* GetLocalSource() { return s_pLocalSource.load(); }
UpdatePlanner_c* GetUpdatePlanner() { return s_pPlanner.load(); }
