/*
 * Builds and tears down the objects an update run works with and feeds them the process's
 * configuration. Start does everything that can fail first and stores its three pointers last; the
 * planner pointer is also the running flag, and Stop clears all three. Start reads its settings as
 * they are at the call, so the configuration has to be loaded before it. The control server
 * address has its own lock and survives Stop.
 */
#include "patch/PatchEngine.h"

#include <cstdlib>
#include <memory>

#include "config/ConfigTree.h"
#include "core/Debug.h"
#include "core/FileSystem.h"
#include "core/String.h"
#include "http/HTTPManager.h"
#include "patch/PatchInfo.h"
#include "rdb/store/LocalRDBSource.h"
#include "rdb/store/ResourceManager.h"
#include "rdb/update/UpdatePlanner.h"

PatchEngine_c::PatchEngine_c(HTTPManager_c& http) : m_Http(http) {}

PatchEngine_c::~PatchEngine_c() {
  // Stop shuts the download manager down whether or not the engine runs, so an engine that never
  // started must not call it on a manager it was only lent.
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
  ApplyDownloadSettings();

  // The cast gives null both when no source of this kind exists and when it is of another class.
  auto* pLocal = dynamic_cast<LocalRDBSource_c*>(FindSourceByKind(RDBSOURCEKIND_Local));
  if (pLocal == nullptr) {
    dbPrint(DBLEVEL_Error, "Patcher", "The resource manager has no local source\n");
    // Stop cannot undo this: it destroys the resource manager only when a planner is stored, and
    // none is yet.
    DestroyResourceManager();
    m_Http.Shutdown();
    return false;
  }
  ResourceManager_c* pManager = ::GetResourceManager();
  std::vector<LocalRDBSource_c*> storeSources = GetWriteableLocalSources(*pManager);
  auto* pPlanner = new UpdatePlanner_c(m_Http, storeSources);
  pPlanner->SetResourceManager(pManager);
  for (LocalRDBSource_c* pSource : storeSources) pSource->SetDownloadRequester(pPlanner);
  // From here the engine owns the planner, which Stop deletes.
  m_pPlanner.store(pPlanner);
  m_pResourceManager.store(pManager);
  m_pLocalSource.store(pLocal);
  return true;
}

void PatchEngine_c::Stop() {
  m_Http.Shutdown();
  m_pLocalSource.store(nullptr);
  m_pResourceManager.store(nullptr);
  // The exchange makes a second Stop find null and skip the destruction.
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

void PatchEngine_c::ApplyDownloadSettings() {
  // One snapshot serves all the settings, so a LoadConfig on another thread cannot mix old and new
  // values.
  std::shared_ptr<const ConfigTree_t> pConfig = Config();
  const String http2 = pConfig->GetString("HttpPatchHTTP2", "");
  HTTPVersionPolicy_e ePolicy = HTTPVersionPolicy_e::TLSOnly;
  if (EqualsNoCase(http2, "PriorKnowledge")) {
    ePolicy = HTTPVersionPolicy_e::PriorKnowledge;
  } else if (EqualsNoCase(http2, "Off")) {
    ePolicy = HTTPVersionPolicy_e::HTTP1Only;
  } else if (!http2.empty() && !EqualsNoCase(http2, "TLS")) {
    dbPrint(DBLEVEL_Warning, "Patcher", "HttpPatchHTTP2 \"%s\" is none of PriorKnowledge, TLS, Off: TLS is used\n",
            http2.c_str());
  }
  m_Http.SetHTTPVersionPolicy(ePolicy);
  // "20" gives 20, "-1" gives 4294967295, and text without a leading number gives 0.
  const String maxRequests = pConfig->GetString("HTTPMaxRequests", "");
  // Like HTTPMaxConnections: a negative number becomes a large unsigned one, so the most allowed.
  m_Http.SetMaxRequests(maxRequests.empty() ? HTTPManager_c::kDefaultMaxRequests
                                            : static_cast<uint32_t>(std::atoi(maxRequests.c_str())));
  const String caFile = pConfig->GetString("HttpCAFile", "");
  // Missing, the file still counts: every https transfer then fails on it, naming it.
  if (!caFile.empty() && !FileExists(caFile)) {
    dbPrint(DBLEVEL_Error, "Patcher", "HttpCAFile %s cannot be found: no https server can be verified\n",
            caFile.c_str());
  }
  m_Http.SetCAFile(caFile);
}

// The running test comes first, so the sources are not asked while the engine is stopped.
bool PatchEngine_c::IsOutOfSpace() const { return IsRunning() && AnyLocalSourceOutOfSpace(); }

LocalRDBSource_c* GetLocalSource() { return PatchEngine_c::Process().GetLocalSource(); }
UpdatePlanner_c* GetUpdatePlanner() { return PatchEngine_c::Process().GetPlanner(); }
