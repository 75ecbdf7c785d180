// PatchEngine_c: the objects one update run works with. It holds the download manager it is
// given and owns, while it runs, the resource manager with its main local source and the update
// planner that requests resource downloads for the writeable local sources. The patch thread is
// handed its engine; nothing under patch/ reaches these objects another way, so a test builds an
// engine on a download manager of its own.
//
// The process has one engine (Process), on the process-wide download manager: the shell starts
// and stops it, and the script interface's status side reads the download figures through it.
// The resource manager is one per process (rdb/store/ResourceManager.h), so one engine runs at a time.
//
// The configuration the run reads and the one it loads after downloading "LocalConfig.xml" are
// the process's (config/ConfigTree.h); the run reaches them through its engine too.
//
// Threads: Start and Stop from one thread at a time (the main thread at start-up and shutdown,
// the patch thread around a validation or restart run). GetLocalSource, GetResourceManager and
// GetPlanner may be read by any thread while the engine runs; what they return lives until
// Stop. The configuration calls may be made from any thread.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include "core/String.h"

class ConfigTree_t;
class HTTPManager_c;
class LocalRDBSource_c;
class ResourceManager_c;
class UpdatePlanner_c;

class PatchEngine_c {
 public:
  explicit PatchEngine_c(HTTPManager_c& http);
  ~PatchEngine_c();
  PatchEngine_c(const PatchEngine_c&) = delete;
  PatchEngine_c& operator=(const PatchEngine_c&) = delete;

  // The process's engine, on HTTPManager_c::Instance().
  static PatchEngine_c& Process();

  // Starts the download manager's thread, creates the resource manager (false: the download
  // manager is shut down again), sets the download base address from "HttpPatchAddr" (with a
  // trailing "/"), takes the first local source as the main one (none: everything undone, false)
  // and installs the update planner as the writeable sources' download requester.
  [[nodiscard]] bool Start();
  // Shuts the download manager down (its tasks are dropped without notifiers), destroys the
  // resource manager and the planner, forgets the local source. Nothing when not running.
  void Stop();

  bool IsRunning() const { return m_pPlanner.load() != nullptr; }
  // A running engine whose resource manager has a local source out of disk space.
  [[nodiscard]] bool IsOutOfSpace() const;

  HTTPManager_c& Http() const { return m_Http; }
  // The main local source, or nullptr while the engine is stopped.
  LocalRDBSource_c* GetLocalSource() const { return m_pLocalSource.load(); }
  // The resource manager, or nullptr while the engine is stopped.
  ResourceManager_c* GetResourceManager() const { return m_pResourceManager.load(); }
  // The update planner, or nullptr while the engine is stopped.
  UpdatePlanner_c* GetPlanner() const { return m_pPlanner.load(); }

  // The configuration as it is now (it never changes while it is held).
  [[nodiscard]] std::shared_ptr<const ConfigTree_t> Config() const;
  // Builds the file into the configuration (cfg::LoadConfig). False: unchanged, logged.
  [[nodiscard]] bool LoadConfig(const String& path);
  // The control server's base address (MakePatchBaseUrl) of the configuration at its first
  // use, kept for the engine's life: a configuration downloaded later does not move it.
  String GetPatchBaseUrl();
  // Forgets the kept address (tests that run the process engine again).
  void ResetPatchBaseUrl();
  // Hands the configuration's download settings to the download manager (Start does it, and the
  // run again after loading a downloaded "LocalConfig.xml"): "HttpPatchHTTP2" ("PriorKnowledge":
  // HTTP/2 also over http://, the server must speak it; "Off": HTTP/1.1 everywhere; else HTTP/2
  // over https:// where the server offers it), "HTTPMaxRequests" (requests in flight over
  // HTTP/2; empty: HTTPManager_c::kDefaultMaxRequests) and "HttpCAFile" (a PEM file trusted
  // besides the system's CAs; relative to the installation folder; empty: none).
  void ApplyDownloadSettings();

 private:
  HTTPManager_c& m_Http;
  std::atomic<LocalRDBSource_c*> m_pLocalSource { nullptr };
  std::atomic<ResourceManager_c*> m_pResourceManager { nullptr };
  std::mutex m_BaseUrlLock;
  std::optional<String> m_BaseUrl;                       // guarded by m_BaseUrlLock
  std::atomic<UpdatePlanner_c*> m_pPlanner { nullptr };  // owned
};

// The process engine's objects, for the shell, the script interface and the tests of whole runs.
LocalRDBSource_c* GetLocalSource();
UpdatePlanner_c* GetUpdatePlanner();
