/*
 * Drives complete update runs in one process: the publisher program builds a release tree, nginx
 * serves it, and the patch engine updates an installation folder from it. The tree and the
 * installation are folders below the test's work folder, and the control files in the tree carry
 * the server's address to the client. A test publishes, starts the server, copies the config into
 * the installation and then runs; a later release has to be pointed at the server again. Each run
 * resets process-wide state first, and its result is judged from the captured log and from the
 * files left on disk.
 */
#include "PatchRunFixture.h"

#include <boost/regex.hpp>

#include <chrono>
#include <set>
#include <thread>

#include "config/ConfigTree.h"
#include "config/DistributedValue.h"
#include "config/InstallFolder.h"
#include "config/Preferences.h"
#include "core/Debug.h"
#include "core/IOBuffer.h"
#include "core/XMLDataContainer.h"
#include "http/HTTPManager.h"
#include "patch/BundleGroups.h"
#include "patch/FileHashListFormat.h"
#include "patch/FileTree.h"
#include "patch/PatchEngine.h"
#include "patch/PatchInfo.h"
#include "patch/PatchTestSupport.h"
#include "patch/ProcessValues.h"
#include "platform/Environment.h"
#include "platform/File.h"
#include "platform/MessageQueue.h"
#include "rdb/store/LocalRDBSource.h"
#include "rdb/store/ResourceManager.h"
#include "rdb/update/UpdatePlanner.h"

#ifndef ASHKARRA_PUBLISH_PROGRAM
#error "the end-to-end tests need the publisher's path"
#endif

namespace PatchRun_n {

namespace {

std::string Publisher() { return ASHKARRA_PUBLISH_PROGRAM; }

// For the shell command line. The text must hold no single quote, which would end the quoting
// early.
std::string Quote(const std::string& text) { return "'" + text + "'"; }

// A failed assertion returns from this helper only, so the calling method goes on; the test is
// marked as failed all the same. The exit code starts at -1, so a command that never reports one
// fails too.
void RunPublisher(const std::string& arguments, bool bWork = true) {
  int nExitCode = -1;
  std::string output = Test_n::RunCommand(
      Quote(Publisher()) + " " + arguments + (bWork ? " --quiet --jobs 2" : "") + " 2>&1", {}, &nExitCode);
  ASSERT_EQ(nExitCode, 0) << arguments << "\n" << output;
}

}  // namespace

MD5Hash_t Md5Of(const std::string& bytes) { return ComputeMD5(bytes.data(), bytes.size()); }

bool RunResult_s::HasStatus(const std::string& text) const {
  return std::find(m_StatusTexts.begin(), m_StatusTexts.end(), text) != m_StatusTexts.end();
}

// The texts must appear in this order, but other statuses may stand between them: A, X, B
// satisfies { A, B }. One status advances the position by at most one, so a text listed twice must
// be shown twice. An empty list is always satisfied.
bool RunResult_s::HasStatusSequence(const std::vector<std::string>& texts) const {
  size_t nNext = 0;
  for (const std::string& status : m_StatusTexts) {
    if (nNext < texts.size() && status == texts[nNext]) ++nNext;
  }
  return nNext == texts.size();
}

void PatchRunFixture::SetUp() {
  // The skip returns at once and leaves the folders unset and no server created, which is why
  // TearDown tests the pointer.
  if (Test_n::Nginx_c::FindProgram().empty()) GTEST_SKIP() << "nginx is not installed";
  m_Tree = m_Work / "tree";
  m_Install = m_Work / "install";
  ASSERT_TRUE(Platform_n::CreateFolders(m_Install));
  // The player's preference folder lives in the test's folder.
  ASSERT_TRUE(Platform_n::SetEnv("XDG_DATA_HOME", m_Work / "appdata"));
}

void PatchRunFixture::TearDown() {
  if (m_pServer) m_pServer->Stop();
}

void PatchRunFixture::Publish(uint32_t nVersion, const std::function<void(const std::string& build)>& edit) {
  PublishSample(nVersion, nVersion, edit);
}

// The release number and the sample's content version are separate: (3, 1) publishes the content
// of sample 1 as version 3. The edit runs between building and publishing, so its changes become
// part of the release.
void PatchRunFixture::PublishSample(uint32_t nVersion, uint32_t nSampleVersion,
                                    const std::function<void(const std::string& build)>& edit) {
  std::string build = m_Work / ("build" + std::to_string(nVersion));
  RunPublisher("sample " + Quote(build) + " --version " + std::to_string(nSampleVersion) + " --resources 120");
  if (edit) edit(build);
  // A release may be published before the server runs and has a base URL; StartServer then writes
  // the real one into the tree.
  std::string url = m_pServer ? m_pServer->BaseURL() : "http://127.0.0.1:1/";
  RunPublisher(Quote(build) + " " + Quote(m_Tree) + " --url " + url + " --version " + std::to_string(nVersion));
  m_nPublishedVersion = nVersion;
}

void PatchRunFixture::StartServer(const std::string& extraServerLines) {
  Test_n::Nginx_c::Options_s options;
  options.m_ExtraServerLines = extraServerLines;
  StartServer(options);
}

void PatchRunFixture::StartServer(const Test_n::Nginx_c::Options_s& options) {
  m_pServer = std::make_unique<Test_n::Nginx_c>();
  ASSERT_TRUE(m_pServer->Start(m_Tree, options)) << m_pServer->ErrorLog();
  PointTreeAtServer();
}

// Inserts before the last closing tag, so the elements become the last children of the root. This
// edits the tree's control file; an installation that already has its copy does not change.
void PatchRunFixture::AddConfigKeys(const std::string& elements) {
  std::string config = Test_n::ReadFile(ControlFile(PATCHFILE_LocalConfig));
  size_t nEnd = config.rfind("</Config>");
  ASSERT_NE(nEnd, std::string::npos);
  Test_n::WriteFile(ControlFile(PATCHFILE_LocalConfig), config.substr(0, nEnd) + elements + config.substr(nEnd));
}

// Needs a started server, since the pointer is used unchecked.
void PatchRunFixture::PointTreeAtServer() {
  RunPublisher("config " + Quote(m_Tree) + " --url " + m_pServer->BaseURL(), false);
}

// The config is the one file put in place by hand; Run loads it from the installation folder
// before the engine starts.
void PatchRunFixture::PrepareInstallation() {
  Test_n::WriteFile(InstallFile("LocalConfig.xml"), Test_n::ReadFile(ControlFile("LocalConfig.xml")));
}

// A missing key and a key with an empty value both give an empty string.
std::string PatchRunFixture::PatchInfoValue(const std::string& key) const {
  IOBuffer body;
  std::string text = Test_n::ReadFile(ControlFile(PATCHFILE_PatchInfo));
  IOBuffer view(text.data(), text.size());
  PatchInfo_t info;
  ParsePatchInfo(view, info);
  auto it = info.find(key);
  return it != info.end() ? it->second : std::string();
}

void PatchRunFixture::SetPatchInfoValue(const std::string& key, const std::string& value, bool bRemove) {
  std::string text = Test_n::ReadFile(ControlFile(PATCHFILE_PatchInfo));
  std::string result;
  bool bFound = false;
  size_t nStart = 0;
  while (nStart < text.size()) {
    size_t nEnd = text.find('\n', nStart);
    // The last line may lack its line end; the rewritten file gets one after every line.
    if (nEnd == std::string::npos) nEnd = text.size();
    std::string line = text.substr(nStart, nEnd - nStart);
    nStart = nEnd + 1;
    // Matching the key together with "=" at the line's start keeps "Root" from hitting
    // "RootHash=...". Every line with the key is replaced or removed, not just the first.
    if (line.rfind(key + "=", 0) == 0) {
      bFound = true;
      if (bRemove) continue;
      line = key + "=" + value;
    }
    result += line + "\n";
  }
  if (!bFound && !bRemove) result += key + "=" + value + "\n";
  Test_n::WriteFile(ControlFile(PATCHFILE_PatchInfo), result);
}

// Runs one whole update in this process and returns once it is done, failed, timed out or asked
// the application to quit. Settings, registry, base URL and message queue outlive a run, so they
// are reset before the config is loaded; otherwise a second run in the same test would start from
// the first one's state.
RunResult_s PatchRunFixture::Run(const RunOptions_s& options) {
  RunResult_s result;
  auto pLog = std::make_unique<PatchTest_n::LogLines_c>();
  std::string previousFolder = Platform_n::GetCurrentFolder();
  EXPECT_TRUE(Platform_n::SetCurrentFolder(m_Install));
  SetInstallFolder(m_Install);
  cfg::ResetConfig();
  DistributedValue_c::ResetRegistry();
  ResetXMLDataContainerLoader();
  PatchEngine_c::Process().ResetPatchBaseUrl();
  ProcessValues_n::Reset();
  ProcessValues_n::SetLanguageCode(options.m_Language);
  ProcessValues_n::SetSkipSelfUpdate(options.m_bSkipSelfUpdate);
  Platform_n::GetMainMessageQueue().Clear();

  EXPECT_TRUE(cfg::LoadConfig(InstallFile("LocalConfig.xml").c_str()));
  LoadPreferences();
  HTTPManager_c& http = HTTPManager_c::Instance();
  http.SetMaxRetries(options.m_nMaxRetries);
  // Zero leaves the manager's own connection limit as it is.
  if (options.m_nMaxConnections != 0) http.SetMaxConnections(options.m_nMaxConnections);
  bool bStarted = PatchEngine_c::Process().Start();
  EXPECT_TRUE(bStarted);
  if (bStarted) {
    // Destroyed in reverse order: the thread goes first, then the port it uses, then the status
    // the port was given.
    ASPatcherStatus_c status;
    PatchStatusPort_c port;
    port.Attach(&status);
    PatchThread_c thread(PatchEngine_c::Process(), port);
    thread.SetLocalPatchVersion(options.m_LocalPatchVersion);
    EXPECT_TRUE(thread.Start());
    auto until = options.m_Until ? options.m_Until : [](PatchThread_c& run, ASPatcherStatus_c& state) {
      return run.GetState() == PATCHSTATE_Done || state.IsFailed();
    };
    auto start = std::chrono::steady_clock::now();
    for (;;) {
      // The queue was emptied before the start, so any message here was posted during this run. It
      // is looked at before the end condition and ends the wait by itself.
      if (Platform_n::GetMainMessageQueue().GetCount() > 0) {
        result.m_bQuitPosted = true;
        break;
      }
      if (until(thread, status)) break;
      if (std::chrono::steady_clock::now() - start > std::chrono::milliseconds(options.m_nTimeoutMs)) {
        result.m_bTimedOut = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Shutdown in the application's order: patch thread, download manager, index save, engine.
    thread.Stop();
    http.Shutdown();
    if (LocalRDBSource_c* pLocal = GetLocalSource()) (void)pLocal->SaveIndices(true);
    if (UpdatePlanner_c* pPlanner = GetUpdatePlanner()) result.m_nPlanned = pPlanner->GetPlanStatistics().m_nPlanned;
    (void)SavePreferences();
    // The thread and the status live only in this block, so their final figures are copied out
    // here, after the thread was stopped.
    result.m_nState = thread.GetState();
    result.m_Status = status.GetStatus();
    result.m_nLooseFailures = thread.GetFileTree().GetFailedDownloads();
    result.m_nValidationRuns = thread.GetValidationRuns();
    PatchEngine_c::Process().Stop();
  }
  result.m_nMaxConnections = http.GetMaxConnections();
  result.m_Log = pLog->All();
  for (const char* pzStep : { "Patch state ", "Status: " }) result.m_StepThreads.merge(pLog->ThreadsOf(pzStep));
  // The download manager's thread does transfers only: every step of the run is the worker's.
  EXPECT_FALSE(result.m_StepThreads.empty());
  for (const std::string& thread : result.m_StepThreads)
    EXPECT_EQ(thread, "Patcher Utility") << "a step of the run ran elsewhere";
  pLog.reset();
  static const std::string kStatusMark = "Status: ";
  size_t nStart = 0;
  // Collects the text after each mark up to the line end, in log order, for HasStatus and
  // HasStatusSequence. On a last line without a line end the length comes out far too large, and
  // substr cuts it to what is left.
  while ((nStart = result.m_Log.find(kStatusMark, nStart)) != std::string::npos) {
    nStart += kStatusMark.size();
    size_t nEnd = result.m_Log.find('\n', nStart);
    result.m_StatusTexts.push_back(result.m_Log.substr(nStart, nEnd - nStart));
  }
  SetInstallFolder(String());
  EXPECT_TRUE(Platform_n::SetCurrentFolder(previousFolder));
  return result;
}

// Opens the installation's resource store afresh, so it sees what the run saved to disk. nPlanned
// is a lower bound for the number of stored resources.
void PatchRunFixture::ExpectResourcesStoredAndVerified(uint32_t nPlanned) {
  std::string previousFolder = Platform_n::GetCurrentFolder();
  ASSERT_TRUE(Platform_n::SetCurrentFolder(m_Install));
  {
    // The inner block closes the source before the current folder is switched back.
    LocalRDBSource_c source(0, String());
    ASSERT_TRUE(source.Open(true, false));
    // Copies that only bundles switched off hold may be kept out of date.
    std::set<ResourceID_t> wanted, switchedOff;
    // If the groups do not load, both sets stay empty and no out-of-date copy is excused.
    if (LoadBundleGroups(source)) {
      std::set<String> enabled = ComputeEnabledBundles(source, false);
      for (const LocalRDBSource_c::Bundle& bundle : source.GetBundles()) {
        // A resource can land in both sets, when one enabled and one switched-off bundle hold it.
        // The check below then treats it as wanted.
        for (const RDBIndex_s& member : bundle.m_Members) {
          (enabled.count(bundle.m_Name) ? wanted : switchedOff)
              .insert(ResourceID_t(member.m_nType, member.m_nInstance));
        }
      }
    }
    // Index and location entries belong together by position. The pairs are copied out, so the
    // fetches below run after the callback has returned.
    std::vector<std::pair<RDBIndex_s, RDBLocation_s>> stored;
    source.WithTables([&](const LocalRDBSource_c::Tables_s& tables) {
      for (size_t i = 0; i < tables.m_Index.size(); ++i) {
        if (tables.m_Locations[i].IsStored()) stored.emplace_back(tables.m_Index[i], tables.m_Locations[i]);
      }
    });
    EXPECT_GE(stored.size(), nPlanned);
    EXPECT_GT(stored.size(), 0u);
    for (const auto& [index, location] : stored) {
      SCOPED_TRACE(std::to_string(index.m_nType) + ":" + std::to_string(index.m_nInstance));
      const ResourceID_t id(index.m_nType, index.m_nInstance);
      // Only a copy flagged out of date is passed over; a current one from a switched-off bundle
      // is checked like the rest.
      if (switchedOff.count(id) && !wanted.count(id) && location.AnyFlagsSet(RDBLOCATIONFLAG_OutOfDate)) continue;
      EXPECT_FALSE(location.AnyFlagsSet(RDBLOCATIONFLAG_OutOfDate | RDBLOCATIONFLAG_Broken));
      EXPECT_EQ(location.m_StoredHash, location.m_ExpectedHash);
      ResourceBufferHolder_c buffer;
      // Flags and hashes come from the tables alone; the fetch shows that the data itself can be
      // read.
      EXPECT_EQ(source.FetchResource(ResourceID_t(index.m_nType, index.m_nInstance), *buffer, 0), RDBFETCH_Ok);
    }
  }
  ASSERT_TRUE(Platform_n::SetCurrentFolder(previousFolder));
}

// Follows the published root hash to the packed file list in the tree, unpacks it and compares
// each listed file with the installation. Files on disk that the list does not name go unnoticed.
void PatchRunFixture::ExpectLooseFilesInPlace(const std::string& language) {
  MD5Hash_t rootHash;
  ASSERT_TRUE(HexToHash(PatchInfoValue("RootHash"), rootHash));
  std::string packed = Test_n::ReadFile(PatchFile(MakeClientURL(rootHash)));
  IOBuffer body;
  ASSERT_TRUE(body.DecompressFrom(packed.data(), packed.size()));
  (void)body.Seek(0, IOSEEK_Start);
  FileHashListNode_s root;
  ASSERT_EQ(ReadFileHashList(body, root), FileHashListRead_e::Ok);
  // Captures the two-letter language of a movie. With "en", "/Movies/intro-de.bik" is skipped,
  // while "/Movies/intro.bik" has no language part and is checked.
  static const boost::regex kMovie(".*/Movies/.*-([a-z][a-z])\\.bik");
  uint32_t nChecked = 0;
  // A std::function, because the lambda calls itself by name for subfolders.
  std::function<void(const FileHashListNode_s&, const std::string&)> walk = [&](const FileHashListNode_s& folder,
                                                                                const std::string& path) {
    for (const FileHashListNode_s& child : folder.m_Children) {
      std::string childPath = path + "/" + child.m_Name;
      if (child.m_bFolder) {
        walk(child, childPath);
        continue;
      }
      boost::smatch match;
      if (boost::regex_match(childPath, match, kMovie) && match[1].str() != language) continue;
      SCOPED_TRACE(childPath);
      MD5Hash_t hash;
      EXPECT_TRUE(HashLocalFile(childPath, hash));
      EXPECT_EQ(hash, child.m_Hash);
      ++nChecked;
    }
  };
  walk(root, m_Install);
  // An empty list, or one with nothing but other languages' movies, would otherwise pass without a
  // single comparison.
  EXPECT_GT(nChecked, 0u);
}

}  // namespace PatchRun_n
