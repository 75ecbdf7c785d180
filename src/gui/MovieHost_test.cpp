// The movie host with the real script object, text database and movie file in a temp folder.
#include "gui/MovieHost.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "config/ConfigTree.h"
#include "config/DistributedValue.h"
#include "core/FileSystem.h"
#include "gui/ASPatcher.h"
#include "patch/ProcessValues.h"
#include "platform/Environment.h"
#include "platform/MessageQueue.h"
#include "support/TestSupport.h"
#include "text/TextDatabase.h"
#include "text/TextTestSupport.h"

namespace {

using namespace TextTest_n;

// The path in front of each signal name. DeliverSignal cuts off exactly this many characters, so
// the constant has to match the path ASPatcher uses, final dot included.
constexpr const char* kPrefix = "_global.com.PatcherInterface.Patcher.";

// Records every delivered signal as "Name[args]" and the host hooks it was asked for.
class RecordingHost_c final : public MovieHost_c {
 public:
  // Empties the record as it returns it, so each expectation sees only the signals since the
  // previous Take.
  std::vector<std::string> Take() { return std::exchange(m_Signals, {}); }

 protected:
  // Shortens the method to the bare signal name and appends the arguments as compact JSON: the
  // path ending in "SignalInitialize.Emit" with no arguments is recorded as "SignalInitialize[]".
  void DeliverSignal(const std::string& method, const nlohmann::json& args) override {
    std::string name = method.substr(std::string(kPrefix).size());
    name.resize(name.size() - 5);  // ".Emit"
    m_Signals.push_back(name + args.dump());
  }

 private:
  std::vector<std::string> m_Signals;
};

// Gives each test a temporary current folder holding a movie file, and clears the process-wide
// state (value registry, configuration, text database, message queue) that an earlier test may
// have left.
class MovieHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_OldFolder = std::filesystem::current_path();
    // Must come before WriteFile below, whose relative path is meant to land in the temporary
    // folder.
    std::filesystem::current_path(m_Folder.Path());
    DistributedValue_c::ResetRegistry();
    cfg::ResetConfig();
    ShutdownTextDatabase();
    ProcessValues_n::Reset();
    Platform_n::GetMainMessageQueue().Clear();
    ClearSearchFolders();
    // 640x480 differs from the 800x600 default, so a test that reads 640 knows the size came from
    // this file.
    Test_n::WriteFile("Gui/Default/Flash/Patcher.html",
                      "<html><head><meta name=\"ashkarra-movie-size\" content=\"640x480\"></head></html>");
  }
  void TearDown() override {
    // A test that never called Create has no host to release. Release has to precede Reset because
    // it breaks the reference cycle that would otherwise keep the host alive.
    if (m_pHost) m_pHost->Release();
    m_pHost.Reset();
    ClearScriptRegistry();
    ShutdownTextDatabase();
    DistributedValue_c::ResetRegistry();
    cfg::ResetConfig();
    // Leaves the temporary folder before m_Folder is destroyed together with the fixture.
    std::filesystem::current_path(m_OldFolder);
  }
  void Create() {
    m_pHost = MakePtr<RecordingHost_c>();
    ASSERT_TRUE(m_pHost->Create(nullptr, {}));
  }
  // The default for args is an explicit empty array, because a default-constructed json would be
  // null and not [].
  nlohmann::json Call(const char* pzClass, const std::string& method, nlohmann::json args = nlohmann::json::array()) {
    return m_pHost->HandleMovieCall({ { "class", pzClass }, { "method", method }, { "args", args } });
  }
  // English and German texts of the labels.
  void WriteTexts() {
    // Only the English label ends in a line break, which lets a test see it stripped. The German
    // literal is split after \xBC because a hex escape takes every hex digit that follows, and the
    // "c" of "ck" is one.
    for (const auto& [code, name, back] :
         std::vector<std::tuple<std::string, std::string, std::string>> { { "en", "English", "Back\n" },
                                                                          { "de", "Deutsch",
                                                                            "Zur\xC3\xBC"
                                                                            "ck" } }) {
      Test_n::WriteFile("text/" + code + ".tdbl", LanguageFile(Language(code, name, { { 14000, 1 } })));
      // One text is stored under the hash of its key and the other under the plain number 300, so
      // both forms of lookup have something to find.
      Test_n::WriteFile(
          "text/" + code + "/00014000.tdbc",
          CategoryFile(14000, 0, { { ElfHash("uiBack"), back }, { 300, code == "en" ? "Play" : "Spielen" } }));
    }
    ASSERT_EQ(InitTextDatabase(""), 0);
  }

  Test_n::TempFolder_c m_Folder;
  std::filesystem::path m_OldFolder;
  Ptr_c<RecordingHost_c> m_pHost;
};

TEST_F(MovieHostTest, SignalsWaitForTheMovieAndStartWithInitialize) {
  Create();
  EXPECT_EQ(m_pHost->GetMovieWidth(), 640);
  m_pHost->GetPatcher()->SetStatusText(11);
  // 0.25 is exact in binary, so it still prints as 0.25 after widening from float to double; 0.1f
  // would show extra digits.
  m_pHost->GetPatcher()->SetProgress(0.25f, "a");
  m_pHost->Update();
  EXPECT_TRUE(m_pHost->Take().empty());

  nlohmann::json ready = Call("Host", "Ready");
  EXPECT_EQ(ready, (nlohmann::json { { "ok", true }, { "value", { { "width", 640 }, { "height", 480 } } } }));
  // "Ready" itself delivers only the initialize signal. The status and progress set earlier are
  // still pending in ASPatcher and follow with the next Update.
  EXPECT_EQ(m_pHost->Take(), (std::vector<std::string> { "SignalInitialize[]" }));
  m_pHost->Update();
  EXPECT_EQ(m_pHost->Take(), (std::vector<std::string> { "SignalStatusTextChanged[\"Starting\"]",
                                                         "SignalProgressChanged[0.25,\"a\"]" }));
}

TEST_F(MovieHostTest, ReloadedMovieGetsTheCurrentStateAndRepeatedProgressIsSentOnce) {
  Create();
  (void)Call("Host", "Ready");
  m_pHost->GetPatcher()->SetStatusText(11);
  m_pHost->GetPatcher()->SetProgress(0.5f, "half");
  m_pHost->Update();
  // Take is called only after the second Update, so a repeated progress signal would show up as a
  // fourth entry in the list.
  m_pHost->GetPatcher()->SetProgress(0.5f, "half");  // the downloading states set it on every pass
  m_pHost->Update();
  EXPECT_EQ(m_pHost->Take(), (std::vector<std::string> { "SignalInitialize[]", "SignalStatusTextChanged[\"Starting\"]",
                                                         "SignalProgressChanged[0.5,\"half\"]" }));
  (void)Call("Host", "Ready");  // the page was reloaded
  // The replay order differs from the live order above: it matches the name order of the
  // m_LastState map, where "SignalProgressChanged" sorts before "SignalStatusTextChanged".
  EXPECT_EQ(m_pHost->Take(), (std::vector<std::string> { "SignalInitialize[]", "SignalProgressChanged[0.5,\"half\"]",
                                                         "SignalStatusTextChanged[\"Starting\"]" }));
}

TEST_F(MovieHostTest, HostCallsAndPatcherCallsAreRoutedByClass) {
  Create();
  struct Case_s {
    const char* m_pzClass;
    const char* m_pzMethod;
    nlohmann::json m_Args;
    nlohmann::json m_Expected;
  };
  // In these initialisers a list of name and value pairs becomes a JSON object, while a list such
  // as { "plain" } or { 5 } becomes an array with one argument.
  const Case_s kCases[] = {
    { "Host",
      "Translate",
      { "$$word" },
      { { "ok", true }, { "value", { { "text", "$word" }, { "html", false }, { "translated", true } } } } },
    { "Host",
      "Translate",
      { "plain" },
      { { "ok", true }, { "value", { { "text", "plain" }, { "html", false }, { "translated", false } } } } },
    { "Host", "Translate", { 5 }, { { "ok", false }, { "error", "Translate takes a key string" } } },
    { "Host",
      "GetMovieSize",
      nlohmann::json::array(),
      { { "ok", true }, { "value", { { "width", 640 }, { "height", 480 } } } } },
    // The window moves through the script object's "BeginMoveWindow", the one way there is.
    { "Host",
      "BeginMove",
      nlohmann::json::array(),
      { { "ok", false }, { "error", "the host has no method BeginMove" } } },
    { "Host", "Eval", { "x" }, { { "ok", false }, { "error", "the host has no method Eval" } } },
    { "Patcher", "GetTotalDownloadSize", nlohmann::json::array(), { { "ok", true }, { "value", "" } } },
    { "Patcher", "GetShowEULAFlag", nlohmann::json::array(), { { "ok", true }, { "value", false } } },
  };
  for (const Case_s& test : kCases) {
    SCOPED_TRACE(std::string(test.m_pzClass) + "." + test.m_pzMethod);
    EXPECT_EQ(Call(test.m_pzClass, test.m_pzMethod, test.m_Args), test.m_Expected);
  }
  // The answer is compared as text. nlohmann::json keeps object keys sorted, which puts "error"
  // before "ok".
  EXPECT_EQ(m_pHost->HandleMovieCallText("{not json"), R"({"error":"the request is not JSON","ok":false})");
}

TEST_F(MovieHostTest, SelectingALanguageSwitchesTheLabels) {
  // Defined before WriteTexts, which starts the text database, so that the database begins in
  // English.
  DistributedValue_c::DefineValue("Language", Variant("en"), nullptr, nullptr);  // a preference
  WriteTexts();
  Create();
  auto Label = [&](const char* pzKey) {
    return Call("Host", "Translate", { pzKey })["value"]["text"].get<std::string>();
  };
  EXPECT_EQ(Label("$Patcher:uiBack"), "Back");  // trailing line break stripped
  EXPECT_EQ(Label("$<localized id=\"300\" category=\"Patcher\" >"), "Play");
  // Index 0 is German although English was written first. The assertion stops the test here if the
  // list order changes, since SelectLanguage below relies on the same index.
  ASSERT_EQ(Call("Patcher", "GetLanguageName", { 0 })["value"], "Deutsch");
  (void)Call("Patcher", "SelectLanguage", { 0 });
  // No Update runs in between: the language has already switched when the SelectLanguage call
  // returns.
  EXPECT_EQ(GetTextLanguageCode(), "de");
  EXPECT_EQ(Label("$Patcher:uiBack"),
            "Zur\xC3\xBC"
            "ck");
  EXPECT_EQ(Label("$<localized id=\"300\" category=\"Patcher\" >"), "Spielen");
}

TEST_F(MovieHostTest, FreshInstallationShowsTheMovieInstalledWithTheProgram) {
  // Removes only the file and keeps its folder, so the fallback must depend on the movie file
  // itself.
  std::filesystem::remove(m_Folder / "Gui/Default/Flash/Patcher.html");
  Create();
  std::string programFolder = std::filesystem::path(Platform_n::GetExecutablePath()).parent_path();
  EXPECT_EQ(m_pHost->GetMovieFolder(), programFolder + "/Gui/Default/Flash/");
  EXPECT_EQ(m_pHost->GetMovieWidth(), 800);  // the product's movie declares its size
  EXPECT_EQ(m_pHost->GetMovieHeight(), 600);
}

TEST(MovieHostScript, SignalScriptEncodesArgumentsAsJson) {
  const struct {
    const char* m_pzMethod;
    nlohmann::json m_Args;
    const char* m_pzExpected;
  } kCases[] = {
    { "_global.com.PatcherInterface.Patcher.SignalInitialize.Emit", nlohmann::json::array(),
      "_global.com.PatcherInterface.Patcher.SignalInitialize.Emit()" },
    { "a.b", { 0.5, "x\"); alert(1); (\"", nullptr }, R"(a.b(0.5, "x\"); alert(1); (\"", null))" },
    { "a.b", { "</script>\xE2\x80\xA8" }, R"(a.b("</script>\u2028"))" },
    { "a.b()", nlohmann::json::array(), "" },
    { "a..b", nlohmann::json::array(), "" },
    { "a.b.", nlohmann::json::array(), "" },
    { "", nlohmann::json::array(), "" },
  };
  for (const auto& test : kCases) {
    SCOPED_TRACE(test.m_pzMethod);
    EXPECT_EQ(BuildSignalScript(test.m_pzMethod, test.m_Args), test.m_pzExpected);
  }
}

TEST(MovieHostSize, DeclaredSizeIsReadAndBadDeclarationsGiveTheDefault) {
  Test_n::TempFolder_c folder;
  // The second row puts content before name and another meta tag in front, so neither attribute
  // order nor position may matter. Widths 0 and 99999 fall outside 1 to 8192.
  const struct {
    const char* m_pzHead;
    bool m_bResult;
    int32_t m_nWidth;
    int32_t m_nHeight;
  } kCases[] = {
    { "<meta name=\"ashkarra-movie-size\" content=\"800x600\">", true, 800, 600 },
    { "<meta charset=\"utf-8\"><meta content=\"1024x700\" name=\"ashkarra-movie-size\">", true, 1024, 700 },
    { "<meta name=\"ashkarra-movie-size\" content=\"0x600\">", false, 800, 600 },
    { "<meta name=\"ashkarra-movie-size\" content=\"99999x600\">", false, 800, 600 },
    { "<meta name=\"ashkarra-movie-size\" content=\"800 by 600\">", false, 800, 600 },
    { "<title>no size</title>", false, 800, 600 },
  };
  for (const auto& test : kCases) {
    SCOPED_TRACE(test.m_pzHead);
    Test_n::WriteFile(folder / "movie.html", std::string("<html><head>") + test.m_pzHead + "</head></html>");
    // Starting from 0 proves that ReadMovieSize writes 800 and 600 itself when it returns false.
    int32_t nWidth = 0, nHeight = 0;
    EXPECT_EQ(ReadMovieSize(folder / "movie.html", nWidth, nHeight), test.m_bResult);
    EXPECT_EQ(nWidth, test.m_nWidth);
    EXPECT_EQ(nHeight, test.m_nHeight);
  }
  int32_t nWidth = 0, nHeight = 0;
  EXPECT_FALSE(ReadMovieSize(folder / "missing.html", nWidth, nHeight));
}

}  // namespace
