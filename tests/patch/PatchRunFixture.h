// End-to-end fixture of the patch engine: sample game builds published with ashkarra-publish
// into a server tree, nginx serving it on loopback, and an installation folder that the patch
// thread brings up to date in this process (no window: the status object alone).
//
// Each test gets its own folders. A run changes the current folder and the process-wide
// configuration, named values and engine objects, and restores the current folder afterwards.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/Hash.h"
#include "patch/PatchStatus.h"
#include "patch/PatchThread.h"
#include "support/Nginx.h"
#include "support/TestSupport.h"

namespace PatchRun_n {

struct RunOptions_s {
  std::string m_LocalPatchVersion { "1.0.0" };  // the running update manager's version
  std::string m_Language { "en" };
  bool m_bSkipSelfUpdate { false };
  int32_t m_nMaxRetries { 0 };
  uint32_t m_nMaxConnections { 0 };  // set before the run when not 0
  uint32_t m_nTimeoutMs { 60000 };
  // Called about every 10 ms with the running thread; true ends the run. Without it the run
  // ends at state 12, a fatal error or a quit message.
  std::function<bool(PatchThread_c&, ASPatcherStatus_c&)> m_Until;
};

struct RunResult_s {
  uint32_t m_nState { 0 };
  ASPatcherStatus_s m_Status;
  bool m_bTimedOut { false };
  bool m_bQuitPosted { false };
  uint32_t m_nLooseFailures { 0 };
  uint32_t m_nValidationRuns { 0 };
  uint32_t m_nPlanned { 0 };               // resources the last planning pass asked for
  uint32_t m_nMaxConnections { 0 };        // the download manager's limit after the run
  std::vector<std::string> m_StatusTexts;  // every status text set, in order
  // The threads that changed the run's state or status text (the worker alone does the steps).
  std::set<std::string> m_StepThreads;
  std::string m_Log;

  bool HasStatus(const std::string& text) const;
  // True when the texts occur in this order (others may lie between them).
  bool HasStatusSequence(const std::vector<std::string>& texts) const;
  bool LogContains(const std::string& text) const { return m_Log.find(text) != std::string::npos; }
};

class PatchRunFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Generates the sample build of version n (few resources) and publishes it into the tree;
  // edit (when given) changes the build folder before it is published.
  void Publish(uint32_t nVersion, const std::function<void(const std::string& build)>& edit = {});
  // The same for the sample build of nSampleVersion published as version nVersion (a release
  // that changes only what edit changes).
  void PublishSample(uint32_t nVersion, uint32_t nSampleVersion,
                     const std::function<void(const std::string& build)>& edit);
  // Starts nginx on the tree (optionally with extra server lines) and points the published
  // configuration at it. Call after the first Publish and again after each later one.
  void StartServer(const std::string& extraServerLines = std::string());
  // The same with every option of the server (a TLS or HTTP/2 listener, an access log).
  void StartServer(const Test_n::Nginx_c::Options_s& options);
  // Adds keys (XML elements) to the published "LocalConfig.xml"; PrepareInstallation copies it.
  void AddConfigKeys(const std::string& elements);
  void PointTreeAtServer();
  // Copies the published "LocalConfig.xml" into the (otherwise empty) installation.
  void PrepareInstallation();
  // Runs the patch thread until the run ends (see RunOptions_s).
  RunResult_s Run(const RunOptions_s& options = RunOptions_s());

  // Checks the installation's resource database: every stored copy is current (or, held only by
  // bundles the player's selection switches off, marked out of date) and decodes, and at least
  // nPlanned (and at least one) resources are stored.
  void ExpectResourcesStoredAndVerified(uint32_t nPlanned);
  // Every loose file of the published list is in place with its content (movies of other
  // languages than the one given aside).
  void ExpectLooseFilesInPlace(const std::string& language = "en");

  // Published control files and the patch part of the tree.
  std::string ControlFile(const std::string& name) const { return m_Tree + "/control/live/" + name; }
  std::string PatchFile(const std::string& name) const { return m_Tree + "/patch/" + name; }
  std::string InstallFile(const std::string& name) const { return m_Install + "/" + name; }
  std::string PatchInfoValue(const std::string& key) const;
  // Rewrites one key of the published patch information (an empty value removes the line).
  void SetPatchInfoValue(const std::string& key, const std::string& value, bool bRemove = false);

  Test_n::TempFolder_c m_Work;
  std::string m_Tree;
  std::string m_Install;
  std::unique_ptr<Test_n::Nginx_c> m_pServer;
  uint32_t m_nPublishedVersion { 0 };
};

// The published MD5 of text (for files the tests change).
MD5Hash_t Md5Of(const std::string& bytes);

}  // namespace PatchRun_n
