// Bad input to the publisher: each faulty build gives a clear error and writes nothing at all.
#include "Manifest.h"

#include <gtest/gtest.h>

#include "LooseFiles.h"
#include "Publisher.h"
#include "support/TestSupport.h"

namespace {

// Used by the one test that goes through the executable; the other publishing tests call Publish
// directly.
constexpr const char* kProgram = ASHKARRA_PUBLISH_PROGRAM;

// A small valid build: two resources (one in a shared data file), a bundle, a pack and a few
// loose files. Parts of the manifest can be replaced to make it faulty.
struct BuildParts_s {
  // Instances 1 and 3 share the 12 bytes of a.bin, while instance 2 takes bytes 4 to 9 of the
  // 20-byte blob.dat, "resour". Its flags 0x21 are 0x01 and 0x20 combined, both allowed. Instance
  // 3 falls back to instance 1, so removing 1 would make this default faulty.
  std::string m_Resources =
      "<Resource type=\"100\" instance=\"1\" file=\"resources/a.bin\" flags=\"0x01\"/>\n"
      "<Resource type=\"100\" instance=\"2\" file=\"resources/blob.dat\" offset=\"4\" size=\"6\" flags=\"0x21\" "
      "packing=\"IOz1\"/>\n"
      "<Resource type=\"100\" instance=\"3\" file=\"resources/a.bin\" flags=\"0x10\" fallback=\"1\" "
      "language=\"de\"/>\n";
  // The range covers all three default resources, so cases append to m_Resources rather than
  // replace it; otherwise this bundle and the pack would name unknown resources and add a second
  // fault.
  std::string m_Bundles = "<Bundle name=\"Core\" required=\"true\"><Members type=\"100\">1-3</Members></Bundle>\n";
  std::string m_Packs = "<Pack type=\"100\">1 2</Pack>\n";
  // Goes in front of <Resources>; the cases use it for <File> elements.
  std::string m_Extra;
  std::string m_List;  // when set: resources/list.xml, named by a second <Resources file=...>
  // Written to install/LocalConfig.xml, not into the manifest.
  std::string m_Config = "<Config><PreferencesName>Test</PreferencesName></Config>";
};

// May be called again on the same folder to turn a valid build into a faulty one, as the program
// test does.
void WriteBuild(const std::string& build, const BuildParts_s& parts) {
  Test_n::WriteFile(build + "/resources/a.bin", "resource one");
  Test_n::WriteFile(build + "/resources/blob.dat", "....resource two....");
  Test_n::WriteFile(build + "/install/Ashkarra.exe", "client");
  Test_n::WriteFile(build + "/install/Data/readme.txt", "readme");
  Test_n::WriteFile(build + "/install/LocalConfig.xml", parts.m_Config);
  // Lies outside the install folder and gives the <File> cases a source that exists, leaving the
  // name as their sole fault.
  Test_n::WriteFile(build + "/extra/tool.dll", "tool");
  std::string list;
  if (!parts.m_List.empty()) {
    Test_n::WriteFile(build + "/resources/list.xml", "<Resources>\n" + parts.m_List + "</Resources>\n");
    list = "<Resources file=\"resources/list.xml\"/>\n";
  }
  Test_n::WriteFile(build + "/resources/manifest.xml",
                    "<?xml version=\"1.0\"?>\n<Release version=\"1\">\n" + parts.m_Extra + "<Resources>\n" +
                        parts.m_Resources + "</Resources>\n" + list + "<Bundles>\n" + parts.m_Bundles +
                        "</Bundles>\n<Packs>\n" + parts.m_Packs + "</Packs>\n</Release>\n");
}

// Leaves the version override alone, so the manifest's version 1 applies. The report is dropped:
// tests judge by the result, the errors and the tree.
bool PublishBuild(const std::string& build, const std::string& tree, std::vector<std::string>& errors) {
  PublishOptions_s options;
  options.m_BuildFolder = build;
  options.m_TreeFolder = tree;
  options.m_bProgress = false;
  PublishReport_s report;
  return Publish(options, report, errors);
}

// Puts all problems into one text, so a search finds the expected one wherever it stands in the
// list.
std::string Joined(const std::vector<std::string>& errors) {
  std::string all;
  for (const std::string& error : errors) all += error + "\n";
  return all;
}

// The control for the faulty cases: it shows that the defaults publish, so a refusal there comes
// from the changed part.
TEST(PublishBadInput, ValidBuildPublishes) {
  Test_n::TempFolder_c folder;
  WriteBuild(folder / "build", BuildParts_s {});
  std::vector<std::string> errors;
  EXPECT_TRUE(PublishBuild(folder / "build", folder / "tree", errors)) << Joined(errors);
  EXPECT_TRUE(Test_n::Exists(folder / "tree/control/live/PatchInfoClient.txt"));
}

TEST(PublishBadInput, FaultyBuildsGiveAClearErrorAndWriteNothing) {
  // Each case starts from the valid defaults and changes one part. Added resources use instance 9,
  // which the defaults leave free, so they don't also count as duplicates.
  BuildParts_s missingFile, duplicate, unknownMember, dotDotLoose, absoluteLoose, dotDotResource, absoluteResource,
      badFlags, beyondEnd, caseTwins, fallbackToNothing, reserved, temporary;
  missingFile.m_Resources += "<Resource type=\"100\" instance=\"9\" file=\"resources/missing.bin\"/>\n";
  // Names a different data file from the default 100:2, since type and instance alone make a
  // resource a duplicate.
  duplicate.m_Resources += "<Resource type=\"100\" instance=\"2\" file=\"resources/a.bin\"/>\n";
  unknownMember.m_Bundles =
      "<Bundle name=\"Core\" required=\"true\"><Members type=\"100\">1 2 3 4</Members></Bundle>\n";
  dotDotLoose.m_Extra = "<File name=\"../outside.dll\" source=\"extra/tool.dll\"/>\n";
  absoluteLoose.m_Extra = "<File name=\"/usr/lib/tool.dll\" source=\"extra/tool.dll\"/>\n";
  // Climbs two levels from resources and so leaves the build folder. The expected text is the path
  // rule's, not the one for a missing file.
  dotDotResource.m_Resources += "<Resource type=\"100\" instance=\"9\" file=\"resources/../../secret\"/>\n";
  absoluteResource.m_Resources += "<Resource type=\"100\" instance=\"9\" file=\"/etc/hostname\"/>\n";
  badFlags.m_Resources += "<Resource type=\"100\" instance=\"9\" file=\"resources/a.bin\" flags=\"0x08\"/>\n";
  // Offset 10 plus size 11 needs 21 bytes and blob.dat has 20, so this is the smallest overrun.
  beyondEnd.m_Resources +=
      "<Resource type=\"100\" instance=\"9\" file=\"resources/blob.dat\" offset=\"10\" size=\"11\"/>\n";
  // Collides with Data/readme.txt from the install folder, so the check has to span both sources
  // of loose files.
  caseTwins.m_Extra = "<File name=\"data/Readme.txt\" source=\"extra/tool.dll\"/>\n";
  fallbackToNothing.m_Resources +=
      "<Resource type=\"100\" instance=\"9\" file=\"resources/a.bin\" flags=\"0x10\" fallback=\"77\"/>\n";
  reserved.m_Extra = "<File name=\"RDB/RDBHashIndex.bin\" source=\"extra/tool.dll\"/>\n";
  // This is the installed Data/readme.txt with ".tmp" added. The expected message shows both names
  // in lower case.
  temporary.m_Extra = "<File name=\"Data/readme.txt.tmp\" source=\"extra/tool.dll\"/>\n";
  BuildParts_s listed;
  listed.m_List =
      "<Resource type=\"200\" instance=\"1\" file=\"resources/a.bin\"/>\n<Resource type=\"200\" instance=\"1\" "
      "file=\"resources/a.bin\"/>\n";
  BuildParts_s tooManyBundles;
  tooManyBundles.m_Bundles.clear();
  // Runs from 0 to 999 inclusive, giving 1000 bundles, one more than the limit.
  for (int i = 0; i <= 999; ++i) {
    tooManyBundles.m_Bundles +=
        "<Bundle name=\"B" + std::to_string(i) + "\"><Members type=\"100\">1</Members></Bundle>\n";
  }
  BuildParts_s badConfig;
  // Well-formed XML, so it is the root element's name that gets refused.
  badConfig.m_Config = "<Settings><HttpPatchAddr>x</HttpPatchAddr></Settings>";
  const struct {
    const char* pzCase;
    const BuildParts_s* pParts;
    const char* pzExpected;
  } kCases[] = {
    { "duplicate inside a resource list", &listed,
      "resources/list.xml line 3: resource 200:1 is listed twice (first at resources/list.xml line 2)" },
    { "configuration template without <Config>", &badConfig,
      "LocalConfig.xml: the configuration is not XML with a <Config> root" },
    { "manifest names a missing file", &missingFile, "\"resources/missing.bin\" does not exist" },
    { "duplicate type and instance", &duplicate, "resource 100:2 is listed twice" },
    { "bundle names an unknown resource", &unknownMember, "bundle \"Core\" names unknown resource 100:4" },
    { "loose file name with ..", &dotDotLoose, "loose file name \"../outside.dll\" must be a relative path" },
    { "absolute loose file name", &absoluteLoose, "loose file name \"/usr/lib/tool.dll\" must be a relative path" },
    { "resource path with ..", &dotDotResource, "file \"resources/../../secret\" must be a relative path" },
    { "absolute resource path", &absoluteResource, "file \"/etc/hostname\" must be a relative path" },
    { "flag the manifest may not set", &badFlags, "may only combine 0x01, 0x04, 0x10 and 0x20" },
    { "range beyond the data file", &beyondEnd, "holds fewer than the 11 bytes named" },
    { "names differing in letter case", &caseTwins, "differ only in letter case" },
    { "fallback to a missing resource", &fallbackToNothing, "fallback 100:77" },
    { "the update manager's own files", &reserved, "belongs to the update manager's own files" },
    { "a temporary file's name", &temporary,
      "loose file \"data/readme.txt.tmp\" has the name the update manager gives a temporary file of "
      "\"data/readme.txt\"" },
    { "more bundles than the resource index holds", &tooManyBundles,
      "1000 bundles; the update manager's resource index holds at most 999" },
  };
  for (const auto& test : kCases) {
    SCOPED_TRACE(test.pzCase);
    // A fresh folder per case, so neither a build nor a tree left by an earlier case can affect
    // the checks.
    Test_n::TempFolder_c folder;
    WriteBuild(folder / "build", *test.pParts);
    std::vector<std::string> errors;
    EXPECT_FALSE(PublishBuild(folder / "build", folder / "tree", errors));
    // Looks for a part of the text, so further problems may be reported beside the expected one.
    EXPECT_NE(Joined(errors).find(test.pzExpected), std::string::npos) << Joined(errors);
    EXPECT_FALSE(Test_n::Exists(folder / "tree")) << "nothing may be written";
  }
}

// Through the program: the message on standard error, exit code 1, and an existing tree keeps
// serving its last release untouched.
TEST(PublishBadInput, ProgramReportsTheErrorAndLeavesTheTreeAlone) {
  Test_n::TempFolder_c folder;
  WriteBuild(folder / "build", BuildParts_s {});
  std::vector<std::string> errors;
  // An assertion that ends the test on failure, because the rest needs a published tree to compare
  // against.
  ASSERT_TRUE(PublishBuild(folder / "build", folder / "tree", errors)) << Joined(errors);
  // Records file names and content hashes; sorting is needed because find promises no order.
  std::string before = Test_n::RunCommand("cd " + folder / "tree" + " && find . -type f | sort | xargs md5sum");
  BuildParts_s duplicate;
  duplicate.m_Resources += "<Resource type=\"100\" instance=\"1\" file=\"resources/a.bin\"/>\n";
  WriteBuild(folder / "build", duplicate);
  int nExit = -1;
  // Version 2 overrides the manifest's 1, which is already published, so the duplicate is what
  // stops the run and not the version check. Redirecting standard error puts the message into the
  // captured output.
  std::string output = Test_n::RunCommand(
      std::string(kProgram) + " --quiet --version 2 " + folder / "build" + " " + folder / "tree" + " 2>&1", {}, &nExit);
  EXPECT_EQ(nExit, 1);
  EXPECT_NE(output.find("ashkarra-publish: error: manifest line"), std::string::npos) << output;
  EXPECT_NE(output.find("resource 100:1 is listed twice"), std::string::npos) << output;
  EXPECT_EQ(Test_n::RunCommand("cd " + folder / "tree" + " && find . -type f | sort | xargs md5sum"), before);
}

TEST(PublishBadInput, OlderOrRepeatedVersionIsRefused) {
  Test_n::TempFolder_c folder;
  WriteBuild(folder / "build", BuildParts_s {});
  std::vector<std::string> errors;
  ASSERT_TRUE(PublishBuild(folder / "build", folder / "tree", errors)) << Joined(errors);
  // Cleared before each further attempt so that an old message can't satisfy the next search.
  errors.clear();
  EXPECT_FALSE(PublishBuild(folder / "build", folder / "tree", errors));
  EXPECT_NE(Joined(errors).find("version 1 is not newer than the last published version 1"), std::string::npos)
      << Joined(errors);
  // A folder with content but no earlier publish in it must be refused rather than taken over as a
  // tree.
  Test_n::WriteFile(folder / "other/file.txt", "not a tree");
  errors.clear();
  EXPECT_FALSE(PublishBuild(folder / "build", folder / "other", errors));
  EXPECT_NE(Joined(errors).find("holds no publish history"), std::string::npos) << Joined(errors);
}

// The path table covers empty, "." and ".." segments, backslashes, a drive prefix and a control
// character. "..hidden" passes because a segment is refused for being exactly "..", not for
// starting with it.
TEST(ManifestText, PathsAndListsAreCheckedStrictly) {
  const struct {
    const char* pzPath;
    bool bSafe;
  } kPaths[] = { { "a/b.txt", true }, { "Data/Gui/Default/BundleGroups.xml", true },
                 { "..", false },     { "a/../b", false },
                 { "/abs", false },   { "a//b", false },
                 { "a/./b", false },  { "a\\b", false },
                 { "C:x", false },    { "", false },
                 { "a/", false },     { "a\nb", false },
                 { "..hidden", true } };
  for (const auto& test : kPaths) {
    SCOPED_TRACE(test.pzPath);
    EXPECT_EQ(IsSafeRelativePath(test.pzPath), test.bSafe);
  }
  std::vector<uint32_t> instances;
  // Mixes commas, a newline, outer blanks, a range and hexadecimal; 5-7 expands to 5, 6, 7 and
  // 0x10 gives 16.
  ASSERT_TRUE(ParseInstanceList(" 1, 2\n5-7 0x10 ", instances));
  EXPECT_EQ(instances, (std::vector<uint32_t> { 1, 2, 5, 6, 7, 16 }));
  EXPECT_FALSE(ParseInstanceList("1 7-5", instances));
  EXPECT_FALSE(ParseInstanceList("1 x", instances));
  // The range holds 4,294,967,296 numbers, a count that wraps to 0 in 32 bits, so it also catches
  // a limit check done in that width.
  EXPECT_FALSE(ParseInstanceList("0-4294967295", instances)) << "a range that would fill memory";
}

}  // namespace
