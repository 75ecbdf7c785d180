#include "patch/PatchEngine.h"

#include <memory>

#include "config/ConfigTree.h"
#include "core/Debug.h"
#include "http/HTTPManager.h"
#include "patch/PatchInfo.h"
#include "rdb/store/LocalRDBSource.h"
#include "rdb/store/ResourceManager.h"
#include "rdb/update/UpdatePlanner.h"

PatchEngine_c::PatchEngine_c(HTTPManager_c& http) : m_Http(http) {}

PatchEngine_c::~PatchEngine_c() {
  if (IsRunning()) Stop();
}

PatchEngine_c& PatchEngine_c::Process() {
  static PatchEngine_c s_Engine(HTTPManager_c::Instance());
  return s_Engine;
}

bool PatchEngine_c::Start() {
  if (!m_Http.Initialise()) {
    dbPrint(DBLEVEL_Error, "Patcher", "Could not start the HTTP download manager\n");
    return false;
  }
  if (!CreateResourceManager()) {
    dbPrint(DBLEVEL_Error, "Patcher", "Could not create the resource manager\n");
    m_Http.Shutdown();
    return false;
  }
  String baseUrl = cfg::GetString("HttpPatchAddr", "");
  if (baseUrl.empty() || baseUrl.back() != '/') baseUrl += '/';
  m_Http.SetBaseURL(baseUrl);

  auto* pLocal = dynamic_cast<LocalRDBSource_c*>(FindSourceByKind(RDBSOURCEKIND_Local));
  if (pLocal == nullptr) {
    dbPrint(DBLEVEL_Error, "Patcher", "The resource manager has no local source\n");
    DestroyResourceManager();
    m_Http.Shutdown();
    return false;
  }
  ResourceManager_c* pManager = ::GetResourceManager();
  std::vector<LocalRDBSource_c*> storeSources = GetWriteableLocalSources(*pManager);
  auto* pPlanner = new UpdatePlanner_c(m_Http, storeSources);
  pPlanner->SetResourceManager(pManager);
  for (LocalRDBSource_c* pSource : storeSources) pSource->SetDownloadRequester(pPlanner);
  m_pPlanner.store(pPlanner);
  m_pResourceManager.store(pManager);
  m_pLocalSource.store(pLocal);
  return true;
}

void PatchEngine_c::Stop() {
  m_Http.Shutdown();
  m_pLocalSource.store(nullptr);
  m_pResourceManager.store(nullptr);
  std::unique_ptr<UpdatePlanner_c> pPlanner(m_pPlanner.exchange(nullptr));
  // The sources stop (and stop asking the planner for downloads) before the planner goes.
  if (pPlanner) DestroyResourceManager();
}

std::shared_ptr<const ConfigTree_t> PatchEngine_c::Config() const { return cfg::GetSnapshot(); }

bool PatchEngine_c::LoadConfig(const String& path) { return cfg::LoadConfig(path.c_str()); }

String PatchEngine_c::GetPatchBaseUrl() {
  std::lock_guard<std::mutex> guard(m_BaseUrlLock);
  if (!m_BaseUrl) m_BaseUrl = MakePatchBaseUrl(*Config());
  return *m_BaseUrl;
}

void PatchEngine_c::ResetPatchBaseUrl() {
  std::lock_guard<std::mutex> guard(m_BaseUrlLock);
  m_BaseUrl.reset();
}

bool PatchEngine_c::IsOutOfSpace() const { return IsRunning() && AnyLocalSourceOutOfSpace(); }

LocalRDBSource_c* GetLocalSource() { return PatchEngine_c::Process().GetLocalSource(); }
UpdatePlanner_c* GetUpdatePlanner() { return PatchEngine_c::Process().GetPlanner(); }
