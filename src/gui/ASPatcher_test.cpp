/*
 * Drives ASPatcher from the movie's side and from the patch thread's side. Calls go in as JSON
 * through the movie bridge, and the signals that come back are recorded as text and compared in
 * order. Much of the state behind the object is shared by the process (named values,
 * configuration, text database, script registry, message queue), so the fixture resets it around
 * each test and works in a temporary folder. Tests must write their configuration and named values
 * before Create, because the constructor reads them. Signals reach the recorder only after
 * SetMovieView and a call of UpdateSignals or EmitInitialize.
 */
#include "gui/ASPatcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "config/ConfigTree.h"
#include "core/Message.h"
#include "gui/MovieBridge.h"
#include "http/HTTPManager.h"
#include "patch/PatchThread.h"
#include "patch/ProcessValues.h"
#include "platform/Clock.h"
#include "platform/MessageQueue.h"
#include "rdb/store/LocalRDBSource.h"
#include "rdb/store/ResourceManager.h"
#include "support/FaultServer.h"
#include "support/TestSupport.h"
#include "text/TextDatabase.h"
#include "text/TextTestSupport.h"

namespace {

using namespace TextTest_n;

// The movie: records every signal as "Name(arg, arg)".
class RecordingMovie_c : public BridgeMovieView_c {
 public:
  // Shortens the full method name and appends the arguments as a JSON array:
  // "_global.com.PatcherInterface.Patcher.SignalProgressChanged.Emit" with 0.5 and "second" is
  // recorded as SignalProgressChanged[0.5,"second"]. A name without the prefix is kept whole, so a
  // wrong prefix shows up in the comparison.
  bool Invoke(const String& method, const std::vector<MovieValue_t>& args) override {
    String name = method;
    const String prefix = "_global.com.PatcherInterface.Patcher.";
    if (name.rfind(prefix, 0) == 0) name = name.substr(prefix.size());
    // The length test keeps size() - 5 from wrapping on short names.
    if (name.size() > 5 && name.substr(name.size() - 5) == ".Emit") name.resize(name.size() - 5);
    m_Signals.push_back(name + MovieArgumentsToJson(args).dump());
    return true;
  }
  // Empties the record as it returns it, so each call shows only the signals since the last one.
  std::vector<String> Take() { return std::exchange(m_Signals, {}); }
  std::vector<String> m_Signals;
};

// Polls every 5 ms until the condition holds. The condition is tried before the clock, so it is
// tested at least once, even with a timeout of 0.
bool WaitUntil(const std::function<bool()>& condition, uint32_t nTimeoutMs = 5000) {
  uint64_t nEnd = Platform_n::MonotonicMs() + nTimeoutMs;
  while (!condition()) {
    if (Platform_n::MonotonicMs() > nEnd) return false;
    Platform_n::SleepMs(5);
  }
  return true;
}

// Holds the patcher and its movie and gives each test a fresh folder and fresh global state.
class ASPatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The code under test uses relative paths such as "text/" and "PatcherState.bin", so the
    // working folder moves into the temporary one. The old path must be read before the move.
    m_OldFolder = std::filesystem::current_path();
    std::filesystem::current_path(m_Folder.Path());
    DistributedValue_c::ResetRegistry();
    cfg::ResetConfig();
    ShutdownTextDatabase();
    ProcessValues_n::Reset();
    Platform_n::GetMainMessageQueue().Clear();
  }
  void TearDown() override {
    // The registry holds a reference to the patcher and the bridge knows the movie. Both let go
    // first, so that the two Resets below really destroy the objects while the values and
    // configuration still exist.
    ClearScriptRegistry();
    SetMovie(nullptr);
    m_pPatcher.Reset();
    m_pMovie.Reset();
    ShutdownTextDatabase();
    DistributedValue_c::ResetRegistry();
    cfg::ResetConfig();
    // Leaves the temporary folder before m_Folder is destroyed, which happens after TearDown.
    std::filesystem::current_path(m_OldFolder);
  }

  // Replaces the whole configuration with the given XML elements. A failing ASSERT leaves only
  // this helper, not the test that called it.
  void LoadConfig(const std::string& body) {
    cfg::ResetConfig();
    Test_n::WriteFile("LocalConfig.xml", "<Config>" + body + "</Config>");
    ASSERT_TRUE(cfg::LoadConfig("LocalConfig.xml"));
  }
  // The code "ab" carries the name "Zulu-like", so ordering by code and ordering by name give
  // different lists and a mix-up is noticed.
  void WriteLanguages() {
    for (const auto& [code, name] : std::vector<std::pair<std::string, std::string>> {
             { "en", "English" }, { "de", "Deutsch" }, { "fr", "Francais" }, { "ab", "Zulu-like" } }) {
      Test_n::WriteFile("text/" + code + ".tdbl", LanguageFile(Language(code, name, { { 14000, 1 } })));
    }
  }
  // Passes no window, so closing goes through the default window to the main message queue. The
  // movie can call functions after this, but it gets no signals until the test calls SetMovieView.
  void Create(const DisplayInfo_s& display = {}) {
    m_pPatcher = MakePtr<ASPatcher>(nullptr, display);
    RegisterScriptObject(ASPATCHER_ClassName, Ptr_c<ObsoleteActionScriptClass>(m_pPatcher));
    m_pMovie = MakePtr<RecordingMovie_c>();
    SetMovie(m_pMovie.Get());
  }
  // Takes the same route as a call from the real movie, including the conversion of the arguments.
  // An answer without "value" becomes JSON null, which differs from false, 0 and "". Numbers are
  // compared as doubles.
  nlohmann::json Call(const std::string& method, nlohmann::json args = nlohmann::json::array()) {
    nlohmann::json answer = m_pMovie->HandleCall({ { "class", "Patcher" }, { "method", method }, { "args", args } });
    return answer.contains("value") ? answer["value"] : nlohmann::json();
  }

  Test_n::TempFolder_c m_Folder;
  std::filesystem::path m_OldFolder;
  Ptr_c<ASPatcher> m_pPatcher;
  Ptr_c<RecordingMovie_c> m_pMovie;
};

// Two progress updates before the movie view is set must give one signal with the later values,
// 0.5 and "second", and a further pass must give none.
TEST_F(ASPatcherTest, ChangesBeforeTheMovieArriveOnceAndCoalesced) {
  Create();
  m_pPatcher->SetStatusText(11);
  m_pPatcher->SetProgress(0.25f, "first");
  m_pPatcher->SetProgress(0.5f, "second");
  m_pPatcher->UpdateSignals();  // no movie view yet: nothing is emitted, the flags stay
  EXPECT_TRUE(m_pMovie->Take().empty());
  m_pPatcher->SetMovieView(m_pMovie.Get());
  m_pPatcher->UpdateSignals();
  EXPECT_EQ(m_pMovie->Take(),
            (std::vector<String> { "SignalStatusTextChanged[\"Starting\"]", "SignalProgressChanged[0.5,\"second\"]" }));
  m_pPatcher->UpdateSignals();
  EXPECT_TRUE(m_pMovie->Take().empty());
}

TEST_F(ASPatcherTest, SignalsComeInFlagOrder) {
  Create();
  m_pPatcher->SetMovieView(m_pMovie.Get());
  // The changes are made in an order unlike the expected one, so the test would fail if signals
  // went out in the order of the calls.
  m_pPatcher->SetBundleGroupsUpdated();
  m_pPatcher->SetValidatingDone();
  m_pPatcher->SetPatchingDone();
  m_pPatcher->SetDownloadSizeText("12.0 MB");
  // No patch thread exists here, so the call's only effect is the RDB status signal with 0.
  m_pPatcher->RestartDownload();
  m_pPatcher->UpdateSignals();
  EXPECT_EQ(m_pMovie->Take(), (std::vector<String> {
                                  "SignalStatusTextChanged[\"Ashkarra is now up-to-date.\"]",
                                  "SignalProgressChanged[1.0,\"\"]",
                                  "SignalRDBStatusChanged[0.0]",
                                  "SignalDownloadSizeChanged[\"12.0 MB\"]",
                                  "SignalPatchingDone[1.0]",
                                  "SignalValidatingDone[]",
                                  "SignalBundleGroupsUpdated[]",
                              }));
  // Goes out at once, without a pass of UpdateSignals.
  m_pPatcher->EmitInitialize();
  EXPECT_EQ(m_pMovie->Take(), (std::vector<String> { "SignalInitialize[]" }));
}

// The error replaces the progress of 0.7 with 0 and an empty text. The progress and status set
// after it must leave no trace, and the final signal carries 0 where a successful end carries 1.
TEST_F(ASPatcherTest, FatalErrorFreezesStatusAndProgressAndReportsZero) {
  Create();
  m_pPatcher->SetMovieView(m_pMovie.Get());
  m_pPatcher->SetProgress(0.7f, "busy");
  m_pPatcher->SetFatalError(117);
  m_pPatcher->SetProgress(0.9f, "later");
  m_pPatcher->SetStatusText(8);
  m_pPatcher->UpdateSignals();
  EXPECT_EQ(m_pMovie->Take(), (std::vector<String> { "SignalStatusTextChanged[\"Fatal Error: Out of disk space.\"]",
                                                     "SignalProgressChanged[0.0,\"\"]", "SignalPatchingDone[0.0]" }));
  EXPECT_EQ(Call("GetProgress"), 0.0);
}

// A second restart with the status still at 0 gives the movie no second signal, yet it must reach
// the patch thread again. Once the status has become 1, that change is signalled as usual.
TEST_F(ASPatcherTest, RestartWhileStatusIsZeroSignalsOnceButRequestsAgain) {
  PatchStatusPort_c port;
  PatchThread_c patchThread(PatchEngine_c::Process(), port);  // not started: only its request flags are used
  Create();
  m_pPatcher->SetMovieView(m_pMovie.Get());
  Call("RestartDownload");
  EXPECT_TRUE(patchThread.IsRestartRequested());
  // No running thread takes the request here, so it is cleared by hand; otherwise the check after
  // the second call would pass on the first request.
  patchThread.ClearRestartRequest();
  m_pPatcher->UpdateSignals();
  EXPECT_EQ(m_pMovie->Take(), (std::vector<String> { "SignalRDBStatusChanged[0.0]" }));
  Call("RestartDownload");
  EXPECT_TRUE(patchThread.IsRestartRequested());
  m_pPatcher->UpdateSignals();
  EXPECT_TRUE(m_pMovie->Take().empty());
  m_pPatcher->SetRDBReady();
  m_pPatcher->UpdateSignals();
  EXPECT_EQ(m_pMovie->Take(), (std::vector<String> { "SignalRDBStatusChanged[1.0]" }));
  Call("ValidateRDB", { true });
  EXPECT_TRUE(patchThread.IsValidationRequested());
}

// The table covers the filter, the order by name and the choice of the first selection; the second
// half covers changing it. In "e,de," the "e" must not match "en" as a part of it, and the empty
// entry after the last comma must match nothing.
TEST_F(ASPatcherTest, LanguagesAreFilteredSortedAndSelected) {
  WriteLanguages();
  struct Case_s {
    const char* m_pzName;
    const char* m_pzAllowed;
    const char* m_pzLanguage;  // nullptr: no named value
    std::vector<std::string> m_Names;
    int m_nSelection;
  } cases[] = {
    { "all, English chosen though not first", "", nullptr, { "Deutsch", "English", "Francais", "Zulu-like" }, 1 },
    { "two codes", "fr,de", nullptr, { "Deutsch", "Francais" }, 0 },
    { "wanted language", "", "fr", { "Deutsch", "English", "Francais", "Zulu-like" }, 2 },
    { "wanted missing, English present", "en,ab", "de", { "English", "Zulu-like" }, 0 },
    { "exact codes only", "e,de,", nullptr, { "Deutsch" }, 0 },
  };
  for (const Case_s& test : cases) {
    SCOPED_TRACE(test.m_pzName);
    DistributedValue_c::ResetRegistry();
    // With nullptr the value stays undefined, and the patcher then looks for "en".
    if (test.m_pzLanguage) DistributedValue_c::DefineValue("Language", Variant(test.m_pzLanguage), nullptr, nullptr);
    LoadConfig(std::string("<Languages>") + test.m_pzAllowed + "</Languages>");
    ShutdownTextDatabase();
    (void)InitTextDatabase("");
    // The registry gives up its reference first, so that Reset destroys the old patcher before
    // Create makes the next one.
    ClearScriptRegistry();
    m_pPatcher.Reset();
    Create();
    ASSERT_EQ(Call("GetLanguageCount"), double(test.m_Names.size()));
    for (size_t i = 0; i < test.m_Names.size(); ++i) EXPECT_EQ(Call("GetLanguageName", { i }), test.m_Names[i]);
    EXPECT_EQ(Call("GetLanguageSelection"), double(test.m_nSelection));
    // -1 is turned into a large unsigned index and fails the range check like 99 below.
    EXPECT_EQ(Call("GetLanguageName", { -1 }), "");
    EXPECT_EQ(Call("GetLanguageCode", { 99 }), "");
  }
  DistributedValue_c::ResetRegistry();
  DistributedValue_c::DefineValue("Language", Variant("en"), nullptr, nullptr);
  LoadConfig("");
  ShutdownTextDatabase();
  (void)InitTextDatabase("");
  ClearScriptRegistry();
  m_pPatcher.Reset();
  Create();
  // English is second after Deutsch, so the selection starts at 1 although "en" comes before
  // neither by name.
  EXPECT_EQ(Call("GetLanguageSelection"), 1.0);
  Call("SelectLanguage", { 1 });  // the selection already: nothing
  Call("SelectLanguage", { 9 });  // out of range: nothing
  EXPECT_EQ(DistributedValue_c::GetValueText("Language"), "en");
  // Index 0 is Deutsch, so the named value must receive its code "de", not the name or the index.
  Call("SelectLanguage", { 0 });
  EXPECT_EQ(DistributedValue_c::GetValueText("Language"), "de");
  EXPECT_EQ(Call("GetLanguageSelection"), 0.0);
}

// First checks the list function by itself, then the same rules through the patcher. Modes are
// ordered by area, and when the wanted size is missing the entry with the closest area is
// selected. Wanting 1600 x 900 means 1440000 pixels: 1024 x 768 is 653568 away and 2560 x 1440 is
// 2246400 away, so index 0 wins. The three modes of the equal-area case have 1638400 pixels each
// and must keep their order.
TEST_F(ASPatcherTest, DisplayModeListRules) {
  auto modes = [](std::vector<std::pair<uint32_t, uint32_t>> sizes) {
    std::vector<DisplayMode_s> list;
    for (auto [w, h] : sizes) list.push_back({ w, h, 60, 0 });
    return list;
  };
  struct Case_s {
    const char* m_pzName;
    std::vector<DisplayMode_s> m_Modes;
    int32_t m_nWantedWidth, m_nWantedHeight;
    std::vector<std::pair<uint32_t, uint32_t>> m_List;
    uint32_t m_nSelection;
  } cases[] = {
    { "filtered, unique, by area; screen size wanted",
      modes({ { 1920, 1080 }, { 800, 600 }, { 1024, 600 }, { 1024, 768 }, { 1920, 1080 }, { 1280, 1024 } }),
      0,
      0,
      { { 1024, 768 }, { 1280, 1024 }, { 1920, 1080 } },
      2 },
    { "wanted size present",
      modes({ { 1280, 1024 }, { 1024, 768 }, { 1920, 1080 } }),
      1280,
      1024,
      { { 1024, 768 }, { 1280, 1024 }, { 1920, 1080 } },
      1 },
    { "closest area", modes({ { 1024, 768 }, { 2560, 1440 } }), 1600, 900, { { 1024, 768 }, { 2560, 1440 } }, 0 },
    { "equal areas keep their order, first of equal distances",
      modes({ { 1600, 1024 }, { 1280, 1280 }, { 1024, 1600 } }),
      1000,
      1000,
      { { 1600, 1024 }, { 1280, 1280 }, { 1024, 1600 } },
      0 },
    { "nothing large enough", modes({ { 800, 600 }, { 1024, 600 } }), 0, 0, {}, 0 },
  };
  for (const Case_s& test : cases) {
    SCOPED_TRACE(test.m_pzName);
    std::vector<DisplayMode_s> list;
    // Starts at a value that no case expects, so the case with an empty list proves that the
    // selection is set to 0 and not just left alone.
    uint32_t nSelection = 77;
    // The screen is 1920 x 1080 in each case. A wanted size of 0 x 0 falls back to it, which gives
    // index 2 in the first case.
    BuildDisplayModeList(test.m_Modes, test.m_nWantedWidth, test.m_nWantedHeight, 1920, 1080, list, nSelection);
    std::vector<std::pair<uint32_t, uint32_t>> sizes;
    for (const DisplayMode_s& mode : list) sizes.emplace_back(mode.m_nWidth, mode.m_nHeight);
    EXPECT_EQ(sizes, test.m_List);
    EXPECT_EQ(nSelection, test.m_nSelection);
  }

  // Defined before Create, whose constructor reads it; 0 x 0 again means the screen's size, hence
  // the selection of 1 below.
  DistributedValue_c::DefineValue("DisplayResolution", Variant(IPoint_t { 0, 0 }), nullptr, nullptr);
  Create({ modes({ { 1280, 1024 }, { 1920, 1080 } }), 1920, 1080 });
  EXPECT_EQ(Call("GetDisplayModeCount"), 2.0);
  EXPECT_EQ(Call("GetScreenModeSelection"), 1.0);
  EXPECT_EQ(Call("GetDisplayModeWidth", { -1 }), 0.0);
  EXPECT_EQ(Call("GetDisplayModeHeight", { 0 }), 1024.0);
  EXPECT_EQ(Call("GetScreenResX"), 1920.0);
  Call("SelectScreenMode", { 0 });
  EXPECT_EQ(DistributedValue_c::GetValue("DisplayResolution").ToIPoint(), (IPoint_t { 1280, 1024 }));
}

// Lays out a small copy of the kernel's folder of display connectors, with one connected and one
// disconnected output.
TEST_F(ASPatcherTest, DisplayInfoFromTheKernelModeLists) {
  Test_n::WriteFile("drm/card0-HDMI-A-1/status", "connected\n");
  Test_n::WriteFile("drm/card0-HDMI-A-1/modes", "2560x1440\n1920x1080\n1920x1080i\n");
  Test_n::WriteFile("drm/card0-DP-1/status", "disconnected\n");
  Test_n::WriteFile("drm/card0-DP-1/modes", "640x480\n");
  DisplayInfo_s info = QueryDisplayInfo("drm");
  // The first mode listed for the connected output gives the screen size.
  EXPECT_EQ(info.m_nScreenWidth, 2560);
  EXPECT_EQ(info.m_nScreenHeight, 1440);
  // The three lines of the connected output count, the interlaced one included; the 640x480 of the
  // disconnected output would make it four.
  EXPECT_EQ(info.m_Modes.size(), 3u);
  // Without the folder a standard list is used, with 1920 x 1080 as its last and largest entry.
  DisplayInfo_s standard = QueryDisplayInfo("no-such-folder");
  EXPECT_EQ(standard.m_nScreenWidth, 1920);
  EXPECT_EQ(standard.m_Modes.back(), (DisplayMode_s { 1920, 1080, 60, 0 }));
  // The size a window's display shows is the screen's, and bounds the standard list.
  DisplayInfo_s desktop = QueryDisplayInfo("no-such-folder", 1280, 1024);
  EXPECT_EQ(desktop.m_nScreenWidth, 1280);
  EXPECT_EQ(desktop.m_nScreenHeight, 1024);
  EXPECT_EQ(desktop.m_Modes.back(), (DisplayMode_s { 1280, 1024, 60, 0 }));
  EXPECT_EQ(QueryDisplayInfo("drm", 1920, 1080).m_nScreenWidth, 1920) << "the desktop's size over the preferred mode";
}

TEST_F(ASPatcherTest, ShowExternalURLOpensOnlyWebAddresses) {
  // A stand-in for xdg-open that records its argument vector.
  Test_n::WriteFile("bin/xdg-open", "#!/bin/sh\nprintf '%s|\\n' \"$@\" >> \"$(dirname \"$0\")/opened\"\n");
  // The script must be executable, or the search through PATH would pass it over.
  std::filesystem::permissions("bin/xdg-open", std::filesystem::perms::owner_all);
  std::string oldPath = getenv("PATH") ? getenv("PATH") : "";
  // The test's folder goes in front, so its xdg-open is found before an installed one, while the
  // rest of PATH still supplies the tools the script calls.
  setenv("PATH", (m_Folder.Path() + "/bin:" + oldPath).c_str(), 1);
  Create();
  // Four addresses must be ignored and two opened. The upper-case one shows that the scheme is
  // compared without regard to case.
  for (const char* pzURL : { "ftp://example.com/file", "javascript:alert(1)", "www.example.com", "file:///etc/passwd",
                             "HTTPS://Example.com/a b;$(id)", "http://example.com/" }) {
    Call("ShowExternalURL", { pzURL });
  }
  // The opener is a separate process, so its output may appear after the call has returned.
  bool bBoth = WaitUntil([] {
    std::string opened = Test_n::ReadFile("bin/opened");
    return std::count(opened.begin(), opened.end(), '\n') >= 2;
  });
  // Put back before the ASSERT, which would leave the test early and keep the changed PATH for
  // later tests.
  setenv("PATH", oldPath.c_str(), 1);
  ASSERT_TRUE(bBoth);
  // Gives a wrongly opened third address time to appear; the exact count below would otherwise
  // miss it.
  Platform_n::SleepMs(100);
  std::string opened = Test_n::ReadFile("bin/opened");
  // The script prints one line per argument, each ending in "|". The whole address on one line
  // shows that it arrived as a single argument, with the space, ";" and "$(id)" neither split nor
  // run by a shell.
  EXPECT_NE(opened.find("HTTPS://Example.com/a b;$(id)|\n"), std::string::npos) << opened;
  EXPECT_NE(opened.find("http://example.com/|\n"), std::string::npos) << opened;
  EXPECT_EQ(std::count(opened.begin(), opened.end(), '\n'), 2) << opened;
}

TEST_F(ASPatcherTest, MandatoryBundleCannotBeSwitchedOff) {
  ASSERT_TRUE(CreateResourceManager());
  auto* pSource = dynamic_cast<LocalRDBSource_c*>(FindSourceByKind(RDBSOURCEKIND_Local));
  ASSERT_NE(pSource, nullptr);
  // The "core" bundle is required and "music" is not. That makes the first group mandatory and
  // leaves the second to the player.
  pSource->SetBundles({ { "core", true, {} }, { "music", false, {} } });
  pSource->SetBundleGroup(0, "Core", true);
  pSource->AddBundleToGroup("core", 0);
  pSource->SetBundleGroup(1, "Music", false);
  pSource->AddBundleToGroup("music", 1);
  DistributedValue_c::DefineValue("SelectedBundleGroups", Variant(Message()), nullptr, nullptr);
  Test_n::WriteFile("text/en.tdbl", LanguageFile(Language("en", "English", { { 14000, 1 } })));
  // Only "Music" gets a text, stored under the hash of the group's name, so the name of the "Core"
  // group must come back empty.
  Test_n::WriteFile("text/en/00014000.tdbc", CategoryFile(14000, 0, { { ElfHash("Music"), "Musik und Klang" } }));
  (void)InitTextDatabase("");
  Create();

  EXPECT_EQ(Call("GetBundleCount"), 2.0);
  EXPECT_EQ(Call("GetBundleName", { 1 }), "Musik und Klang");
  EXPECT_EQ(Call("GetBundleName", { 0 }), "");
  EXPECT_EQ(Call("IsBundleMandatory", { 0 }), true);
  Call("ActivateBundle", { 0, false });
  EXPECT_EQ(Call("IsBundleSelected", { 0 }), true);
  // The refused call must not store a field either; IsBundleSelected alone would not show one,
  // because it answers true for a mandatory group first.
  EXPECT_FALSE(DistributedValue_c::GetValue("SelectedBundleGroups").ToMessage().FindField("Core"));
  EXPECT_EQ(Call("IsBundleSelected", { 1 }), true);  // no field: counts as on
  Call("ActivateBundle", { 1, false });
  EXPECT_EQ(Call("IsBundleSelected", { 1 }), false);
  // The string "1" is accepted as true when the bridge converts the arguments.
  Call("ActivateBundle", { 1, "1" });
  EXPECT_EQ(Call("IsBundleSelected", { 1 }), true);
  EXPECT_EQ(Call("IsBundleSelected", { -1 }), false);
  EXPECT_EQ(Call("IsBundleMandatory", { 5 }), false);
  // The patcher finds its bundles through the resource manager, so it goes before the manager
  // does.
  m_pPatcher.Reset();
  ClearScriptRegistry();
  DestroyResourceManager();
}

// Checks the three effects of StartGame: the marker file behind the licence flag is deleted, the
// hold on the client is lifted and WM_CLOSE is in the main queue.
TEST_F(ASPatcherTest, StartGameDeletesTheMarkerReleasesTheClientAndCloses) {
  ProcessValues_n::SetHoldClientLaunch(true);
  LoadConfig("");  // no message server: the licence request fails at once
  Create();
  m_pPatcher->SetShowEULAFlag(true);
  EXPECT_TRUE(Test_n::Exists("PatcherState.bin"));
  EXPECT_EQ(Call("GetShowEULAFlag"), true);
  // The call that makes the request returns false, so true here shows that an earlier one was
  // already made and counted as finished.
  EXPECT_EQ(Call("RequestEULA"), true);  // the failed request counts as finished
  Call("StartGame");
  EXPECT_FALSE(Test_n::Exists("PatcherState.bin"));
  EXPECT_FALSE(ProcessValues_n::IsHoldClientLaunch());
  Platform_n::QueuedMessage_s message;
  ASSERT_TRUE(Platform_n::GetMainMessageQueue().Peek(message));
  EXPECT_EQ(message.m_nMessage, Platform_n::WM_CLOSE);
}

// Runs both downloads against a local server that sends the requested path back inside white
// space, so one text proves both the address and the trimming.
TEST_F(ASPatcherTest, LicenceRequestedOnceAndPatchNotesDelivered) {
  Test_n::FaultServer_c server([](const Test_n::FaultRequest_s& request) {
    Test_n::FaultResponse_s response = Test_n::FaultResponse_s::Ok("\r\n  <p>text for " + request.m_Path + "</p>\t\n");
    // Holds the licence back until ReleaseStalls, so that the test can observe the state between
    // request and answer.
    if (request.m_Path.find("eula.php") != std::string::npos) response.m_bStallBeforeHeaders = true;
    return response;
  });
  ASSERT_TRUE(server.Start());
  LoadConfig("<MessageServerURL>" + server.BaseURL() +
             "msg</MessageServerURL><HttpPatchFolder>live</HttpPatchFolder>"
             "<EulaRevision>7</EulaRevision>");
  ProcessValues_n::SetLanguageCode("de");
  // A proxy set in the environment could catch the requests meant for the local server, so the
  // variables go before the download manager starts.
  for (const char* pzName : { "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY" }) unsetenv(pzName);
  ASSERT_TRUE(HTTPManager_c::Instance().Initialise());
  Create();
  m_pPatcher->SetMovieView(m_pMovie.Get());
  // Both calls come while the answer is held back and must return false; the second must not send
  // another request.
  EXPECT_EQ(Call("RequestEULA"), false);
  EXPECT_EQ(Call("RequestEULA"), false);
  // One request for the patch notes from the constructor and one for the licence make two.
  ASSERT_TRUE(WaitUntil([&] { return server.RequestCount() == 2; }));
  ASSERT_TRUE(WaitUntil([&] { return !m_pPatcher->GetPatchNotes().empty(); }));
  m_pPatcher->UpdateSignals();
  EXPECT_EQ(m_pMovie->Take(),
            (std::vector<String> {
                "SignalPatchNotesDownloaded[\"<p>text for /msg/patchnotes.php?UniverseName=live&Language=de</p>\"]" }));
  // Only now can the licence arrive, so the signal check above saw the patch notes alone.
  server.ReleaseStalls();
  // RequestEULA serves as the poll here. The count below confirms that these repeated calls sent
  // nothing.
  ASSERT_TRUE(WaitUntil([&] { return Call("RequestEULA") == true; }));
  EXPECT_EQ(server.RequestCount(), 2);
  EXPECT_EQ(Call("GetEULAText"), "<p>text for /msg/eula.php?Format=html&UniverseName=live&Language=de&Revision=7</p>");
  m_pPatcher->UpdateSignals();
  std::vector<String> signals = m_pMovie->Take();
  ASSERT_EQ(signals.size(), 1u);
  // rfind with position 0 can only match at the start, so 0 means that the signal begins with this
  // text.
  EXPECT_EQ(signals[0].rfind("SignalEULADownloaded[\"<p>text for /msg/eula.php", 0), 0u);
  // Stops the downloads while the server, a local of this test, still exists.
  HTTPManager_c::Instance().Shutdown();
}

// Checks the text and the fraction together. 1024 of 2048 bytes give 0.5, and 3725.9 seconds give
// 01:02:05, the fraction of a second being cut off. 99 hours are 356400 seconds, so 356401 is just
// beyond the limit and shows dashes, as does a time below one second. With nothing expected the
// progress is 1, with nothing received yet it is 0, and both give an empty text.
TEST(DownloadProgressText, PartsAndLimits) {
  struct Case_s {
    const char* m_pzName;
    DownloadStats_s m_Stats;
    const char* m_pzText;
    float m_fProgress;
  } cases[] = {
    { "nothing expected", { 0, 0, 0, 500, 0, 3, 1, 0, 5.0f }, "", 1.0f },
    { "nothing yet", { 2048, 0, 0, 500, 0, 3, 1, 0, 5.0f }, "", 0.0f },
    { "with speed and time",
      { 2048, 1024, 0, 1536, 0, 3, 1, 1, 3725.9f },
      "1.00 KB/2.00 KB  -  2/3  -  1.50 KB/s  -  01:02:05",
      0.5f },
    { "speed unknown, time beyond 99 hours",
      { 1000, 250, 0, 0, 0, 4, 0, 0, 356401.0f },
      "250 bytes/1000 bytes  -  0/4  -  --:--:--",
      0.25f },
    { "time below a second",
      { 1000, 1000, 0, 10, 0, 4, 4, 0, 0.5f },
      "1000 bytes/1000 bytes  -  4/4  -  10 bytes/s  -  --:--:--",
      1.0f },
  };
  for (const Case_s& test : cases) {
    SCOPED_TRACE(test.m_pzName);
    // Starts outside the range of 0 to 1, so a case in which the function did not write the
    // progress would fail.
    float fProgress = -1.0f;
    EXPECT_EQ(FormatDownloadProgress(test.m_Stats, fProgress), test.m_pzText);
    EXPECT_FLOAT_EQ(fProgress, test.m_fProgress);
  }
}

}  // namespace
