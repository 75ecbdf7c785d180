#include "companion/HookModule.h"

#include "companion/CompanionTestSupport.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace CompanionTest_n;
using Test_n::ReadFile;
using Test_n::TempFolder_c;

TEST(HookModule, ModuleFileNameFollowsTheBuildValue) {
  EXPECT_EQ(HookModule_c::ModuleFileName("0"), "pellora_quillet64.xll");
  EXPECT_EQ(HookModule_c::ModuleFileName("00"), "pellora_quillet64_00.xll");
  EXPECT_EQ(HookModule_c::ModuleFileName("7"), "pellora_quillet64_7.xll");
  EXPECT_EQ(HookModule_c::ModuleFileName(""), "pellora_quillet64_.xll");
}

// A temporary folder of the test's own (TMPDIR), a current folder, the module's call record, and
// an install question that answers as told and remembers what it was asked.
class HookModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_Environment.Set("TMPDIR", m_Temp.Path());
    m_Environment.Set("PELLORA_TEST_HOOK_LOG", m_Record.Path() + "/calls");
    m_Environment.Set("U3_HOST_EXEC_PATH", "1");
  }

  std::unique_ptr<HookModule_c> MakeModule() {
    HookModuleSettings_s settings;
    settings.m_AskYesNo = [this](const std::string& caption, const std::string& text) {
      m_Questions.push_back(caption + "|" + text);
      return m_bAnswer;
    };
    return std::make_unique<HookModule_c>(settings);
  }

  std::string Calls() const { return ReadFile(m_Record.Path() + "/calls"); }

  TempFolder_c m_Temp;
  TempFolder_c m_Current;
  TempFolder_c m_Record;
  ScopedEnvironment_c m_Environment;
  std::vector<std::string> m_Questions;
  bool m_bAnswer = true;
};

TEST_F(HookModuleTest, ModuleMissingFromTheTempFolderIsInstalledOnlyAfterYes) {
  struct InstallCase_s {
    const char* pzName;
    bool bInTempFolder;
    bool bInCurrentFolder;
    bool bAnswer;
    bool bExpectQuestion;
    bool bExpectLoaded;
  };
  const InstallCase_s cases[] = {
    { "already installed", true, false, true, false, true },
    { "answered No", false, true, false, true, false },
    { "answered Yes", false, true, true, true, true },
    { "answered Yes, nothing to copy", false, false, true, true, false },
  };
  ScopedCurrentFolder_c current(m_Current.Path());
  const std::string name = "pellora_quillet64_7.xll";
  const std::string installed = m_Temp / name;
  const std::string question =
      "Pellora|Pellora requires pellora_quillet64_7.xll to be installed on your computer for game detection and "
      "other features to work properly.\r\nDo you want to install this file on this computer?";
  for (const InstallCase_s& item : cases) {
    SCOPED_TRACE(item.pzName);
    std::filesystem::remove(installed);
    std::filesystem::remove(m_Current / name);
    if (item.bInTempFolder) CopyFixture(kHookFullPath, installed);
    if (item.bInCurrentFolder) CopyFixture(kHookFullPath, m_Current / name);
    m_Questions.clear();
    m_bAnswer = item.bAnswer;

    auto pModule = MakeModule();
    pModule->Prepare("7");
    EXPECT_EQ(pModule->ModulePath(), installed) << "the path is used whether present or not";
    pModule->Load();
    EXPECT_EQ(m_Questions, item.bExpectQuestion ? std::vector<std::string> { question } : std::vector<std::string> {});
    EXPECT_EQ(pModule->IsLoaded(), item.bExpectLoaded);
    EXPECT_EQ(std::filesystem::exists(installed), item.bExpectLoaded);
  }
}

TEST_F(HookModuleTest, WithoutHostPathNoQuestionIsAsked) {
  m_Environment.Unset("U3_HOST_EXEC_PATH");
  ScopedCurrentFolder_c current(m_Current.Path());
  for (bool bPresent : { false, true }) {
    SCOPED_TRACE(bPresent ? "module in the current folder" : "module nowhere");
    if (bPresent) CopyFixture(kHookFullPath, m_Current / "pellora_quillet64.xll");
    auto pModule = MakeModule();
    pModule->Prepare("0");
    EXPECT_EQ(pModule->ModulePath(), "pellora_quillet64.xll");
    pModule->Load();
    EXPECT_TRUE(m_Questions.empty());
  }
}

TEST_F(HookModuleTest, ModuleExportingOnlyInstallHooksIsInstalled) {
  CopyFixture(kHookInstallOnlyPath, m_Temp / "pellora_quillet64.xll");
  {
    auto pModule = MakeModule();
    pModule->Prepare("0");
    pModule->Load();
    ASSERT_TRUE(pModule->IsLoaded());
    for (size_t nIndex = 0; nIndex < HookModule_c::kExportCount; ++nIndex) {
      auto which = static_cast<QuilletExport_e>(nIndex);
      EXPECT_EQ(pModule->HasExport(which), which == QuilletExport_e::InstallHooks) << HookModule_c::ExportName(which);
    }
    pModule->InstallHooks();
    pModule->UpdateProcessList();
  }
  EXPECT_EQ(Calls(),
            "pellora_quillet64.xll load (install only)\n"
            "pellora_quillet64.xll QuilletInstallHooks 1 1 0 0 0\n"
            "pellora_quillet64.xll unload\n");
}

TEST_F(HookModuleTest, FullModuleGetsOnlyTheInstallAndProcessListCalls) {
  CopyFixture(kHookFullPath, m_Temp / "pellora_quillet64_00.xll");
  {
    auto pModule = MakeModule();
    pModule->Prepare("00");
    pModule->Load();
    ASSERT_TRUE(pModule->IsLoaded());
    for (size_t nIndex = 0; nIndex < HookModule_c::kExportCount; ++nIndex) {
      EXPECT_TRUE(pModule->HasExport(static_cast<QuilletExport_e>(nIndex)))
          << HookModule_c::ExportName(static_cast<QuilletExport_e>(nIndex));
    }
    pModule->InstallHooks();
    pModule->UpdateProcessList();
    pModule->UpdateProcessList();
    // Already loaded: another build value changes nothing.
    pModule->Prepare("7");
    pModule->Load();
    EXPECT_EQ(pModule->ModulePath(), m_Temp / "pellora_quillet64_00.xll");
  }
  EXPECT_EQ(Calls(),
            "pellora_quillet64_00.xll load\n"
            "pellora_quillet64_00.xll QuilletInstallHooks 1 1 0 0 0\n"
            "pellora_quillet64_00.xll QuilletUpdateProcessList\n"
            "pellora_quillet64_00.xll QuilletUpdateProcessList\n"
            "pellora_quillet64_00.xll unload\n");
}

TEST_F(HookModuleTest, ModuleInTheTempFolderThatOthersCouldHaveWrittenIsNotLoaded) {
  TempFolder_c elsewhere;
  CopyFixture(kHookFullPath, elsewhere / "module.xll");
  struct UntrustedCase_s {
    const char* pzName;
    std::function<void(const std::string&)> plant;
  };
  const UntrustedCase_s cases[] = {
    { "writable by everyone", [](const std::string& path) { CopyFixture(kHookFullPath, path, 0666); } },
    { "writable by the group", [](const std::string& path) { CopyFixture(kHookFullPath, path, 0775); } },
    { "a link", [&](const std::string& path) { std::filesystem::create_symlink(elsewhere / "module.xll", path); } },
  };
  const std::string installed = m_Temp / "pellora_quillet64.xll";
  for (const UntrustedCase_s& item : cases) {
    SCOPED_TRACE(item.pzName);
    std::filesystem::remove(installed);
    item.plant(installed);
    auto pModule = MakeModule();
    pModule->Prepare("0");
    pModule->Load();
    EXPECT_FALSE(pModule->IsLoaded());
    EXPECT_TRUE(m_Questions.empty());
  }
  EXPECT_EQ(Calls(), "");
}

TEST_F(HookModuleTest, BuildValueWithAPathSeparatorNamesNoModule) {
  for (const char* pzBuild : { "../../x", "a\\b" }) {
    SCOPED_TRACE(pzBuild);
    auto pModule = MakeModule();
    pModule->Prepare(pzBuild);
    EXPECT_EQ(pModule->ModulePath(), "");
    pModule->Load();
    EXPECT_FALSE(pModule->IsLoaded());
  }
  EXPECT_TRUE(m_Questions.empty());
}

}  // namespace
