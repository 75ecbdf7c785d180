#include "core/XMLDataContainer.h"

#include <gtest/gtest.h>
#include <tinyxml2.h>

#include <string>
#include <vector>

#include "core/BinaryXML.h"
#include "core/Debug.h"
#include "core/FileSystem.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

using Test_n::ReadFile;
using Test_n::TempFolder_c;
using Test_n::WriteFile;

using Test_n::LogCapture_c;

namespace {

// The number of top-level nodes is handed back separately because it is passed beside the block,
// not read from it.
std::vector<uint8_t> BlockOf(const char* pzXml, uint32_t& nTopLevelCount) {
  tinyxml2::XMLDocument document;
  EXPECT_EQ(document.Parse(pzXml), tinyxml2::XML_SUCCESS);
  std::vector<uint8_t> block;
  EXPECT_TRUE(BuildBXMLBlock(document, block, nTopLevelCount));
  return block;
}

std::vector<uint8_t> FileImageOf(const char* pzXml) {
  uint32_t nCount = 0;
  std::vector<uint8_t> block = BlockOf(pzXml, nCount);
  return EncodeBXMLFile(block, nCount);
}

// The result of loading is ignored on purpose, so that tests of unreadable data can inspect the
// empty root. The root is made with make_shared because top-level nodes get a parent link only
// when their root is shared.
std::shared_ptr<XMLDataContainerRoot> RootFromBytes(const std::vector<uint8_t>& bytes) {
  auto pRoot = std::make_shared<XMLDataContainerRoot>();
  (void)pRoot->LoadFromMemory(bytes.data(), bytes.size(), "test");
  return pRoot;
}

// Takes a BXML image as well as XML text, since the loader tells them apart by the header.
std::shared_ptr<XMLDataContainerRoot> RootFromText(const std::string& text) {
  return RootFromBytes(std::vector<uint8_t>(text.begin(), text.end()));
}

// Compares a container with the element and text nodes of a tinyxml2 node, recursively.
void ExpectSameTree(const tinyxml2::XMLNode& xml, const XMLDataContainer& node, const std::string& path) {
  SCOPED_TRACE(path);
  std::vector<const tinyxml2::XMLNode*> children;
  for (const tinyxml2::XMLNode* p = xml.FirstChild(); p != nullptr; p = p->NextSibling()) {
    // Comments and declarations have no node in the container tree, so they are left out before
    // the counts are compared.
    if (p->ToElement() != nullptr || p->ToText() != nullptr) children.push_back(p);
  }
  // A wrong count leaves this call at once, which keeps the indexing below within range; the
  // callers above carry on with their remaining nodes.
  ASSERT_EQ(node.GetChildren().size(), children.size());
  for (size_t i = 0; i < children.size(); ++i) {
    const XMLDataContainer& child = *node.GetChildren()[i];
    const tinyxml2::XMLElement* pElement = children[i]->ToElement();
    if (pElement == nullptr) {
      EXPECT_TRUE(child.IsText());
      EXPECT_EQ(child.GetName(), children[i]->Value());
      continue;
    }
    EXPECT_EQ(child.GetName(), pElement->Name());
    std::map<String, String, std::less<>> attributes;
    for (const tinyxml2::XMLAttribute* a = pElement->FirstAttribute(); a != nullptr; a = a->Next()) {
      attributes.emplace(a->Name(), a->Value());
    }
    EXPECT_EQ(child.GetAttributes(), attributes);
    // Holds at the top level too, where node is the root itself.
    EXPECT_EQ(child.GetParent().get(), &node);
    ExpectSameTree(*pElement, child, path + "/" + pElement->Name());
  }
}

// Covers an XML declaration, a dropped comment, an escaped "&amp;", text beside an element, an
// empty element, and a third Group whose attributes repeat those of the first.
const char* const kSample =
    "<?xml version=\"1.0\"?>\n"
    "<!-- a comment that is dropped -->\n"
    "<Bundles version=\"3\">\n"
    "  <Group name=\"Base\" mandatory=\"1\"><Bundle>core</Bundle><Bundle>maps</Bundle></Group>\n"
    "  <Group name=\"Music\" mandatory=\"0\">text &amp; more<Empty/></Group>\n"
    "  <Group name=\"Base\" mandatory=\"1\"/>\n"
    "</Bundles>\n";

// Both trees are compared with the same tinyxml2 document, once after parsing text and once after
// a trip through a written file, so an error common to both routes shows up as well.
TEST(BinaryXMLTest, TreeReadFromWrittenBXMLEqualsTheXMLTree) {
  tinyxml2::XMLDocument document;
  ASSERT_EQ(document.Parse(kSample), tinyxml2::XML_SUCCESS);
  auto pFromText = RootFromText(kSample);
  ASSERT_TRUE(pFromText->IsLoaded());
  ExpectSameTree(document, *pFromText, "text");

  TempFolder_c folder;
  ASSERT_TRUE(WriteBXML(*pFromText, folder / "Sample.bxml"));
  std::string image = ReadFile(folder / "Sample.bxml");
  ASSERT_EQ(image.substr(0, 4), "LMXB");
  auto pFromBinary = RootFromText(image);
  ASSERT_TRUE(pFromBinary->IsLoaded());
  EXPECT_FALSE(pFromBinary->IsDamaged());
  // Shows that the second root came from the binary image and not from the XML parser.
  EXPECT_FALSE(pFromBinary->WasParsedFromText());
  ExpectSameTree(document, *pFromBinary, "binary");
}

TEST(BinaryXMLTest, BlockIsDepthFirstWithSharedRunsAndPooledStrings) {
  uint32_t nCount = 0;
  std::vector<uint8_t> block = BlockOf("<a><b x='1' y='2'><d/></b><c x='1' y='2'><e>b</e></c></a>", nCount);
  ASSERT_EQ(nCount, 1u);
  BXMLBlockReader_c reader(block.data(), block.size());
  // Records: a; its children b, c; then b's subtree (d), then c's subtree (e, then e's text).
  const char* const aExpected[] = { "a", "b", "c", "d", "e", "b" };
  for (size_t i = 0; i < std::size(aExpected); ++i) {
    BXMLNode_s node;
    ASSERT_TRUE(reader.ReadNode(static_cast<int64_t>(i * BXML_NodeSize), node));
    std::string_view name;
    ASSERT_TRUE(reader.ReadString(node.m_nName, name));
    EXPECT_EQ(name, aExpected[i]) << i;
  }
  BXMLNode_s b;
  BXMLNode_s c;
  BXMLNode_s text;
  ASSERT_TRUE(reader.ReadNode(1 * BXML_NodeSize, b));
  ASSERT_TRUE(reader.ReadNode(2 * BXML_NodeSize, c));
  ASSERT_TRUE(reader.ReadNode(5 * BXML_NodeSize, text));
  EXPECT_EQ(b.m_nChildren, 3 * 16);
  EXPECT_EQ(c.m_nChildren, 4 * 16);
  EXPECT_EQ(text.m_nChildren, -1);
  // One run of two pairs, shared by b and c; the pool holds a, b, x, 1, y, 2, d, c, e once each.
  EXPECT_EQ(b.m_nAttributes, c.m_nAttributes);
  EXPECT_EQ(b.m_nAttributes, 6 * 16);
  size_t nPool = std::string("a b x 1 y 2 c d e ").size();
  EXPECT_EQ(block.size(), 6 * 16 + 2 * 8 + nPool);
}

// Names run from a0 to a69, so a63 is the 64th attribute and the last one kept; a64 is the first
// to go.
TEST(BinaryXMLTest, ElementWithSeventyAttributesKeepsTheFirstSixtyFour) {
  std::string xml = "<e";
  for (int i = 0; i < 70; ++i) xml += " a" + std::to_string(i) + "='" + std::to_string(i) + "'";
  xml += "/>";
  auto pRoot = RootFromText(xml);
  ASSERT_EQ(pRoot->GetChildren().size(), 1u);
  const auto& attributes = pRoot->GetChildren()[0]->GetAttributes();
  EXPECT_EQ(attributes.size(), 64u);
  EXPECT_EQ(pRoot->GetChildren()[0]->GetAttribute("a63"), "63");
  EXPECT_EQ(pRoot->GetChildren()[0]->FindAttribute("a64"), nullptr);
}

TEST(BinaryXMLTest, HeadersOfBothByteOrdersAndAllVersionsAreRead) {
  uint32_t nCount = 0;
  std::vector<uint8_t> one = BlockOf("<x k='v'/>", nCount);
  std::vector<uint8_t> two = BlockOf("<x/><y/>", nCount);
  ASSERT_EQ(nCount, 2u);
  // This header is eight bytes, the magic and the version, and carries no block size: the block
  // runs to the end of the data.
  std::vector<uint8_t> versionOne = { 'L', 'M', 'X', 'B', 1, 0, 0, 0 };
  versionOne.insert(versionOne.end(), one.begin(), one.end());
  struct Case_s {
    const char* m_pzName;
    std::vector<uint8_t> m_Bytes;
    size_t m_nTopLevel;
  };
  // The counts for block one are written out because nCount holds 2 after the second BlockOf call.
  const Case_s aCases[] = {
    { "version 2, little-endian", EncodeBXMLFile(one, 1), 1 },
    { "version 2, big-endian header", EncodeBXMLFile(one, 1, true), 1 },
    { "version 3, little-endian", EncodeBXMLFile(two, 2), 2 },
    { "version 3, big-endian header", EncodeBXMLFile(two, 2, true), 2 },
    { "version 1, block to the end", versionOne, 1 },
  };
  for (const Case_s& test : aCases) {
    SCOPED_TRACE(test.m_pzName);
    auto pRoot = RootFromBytes(test.m_Bytes);
    ASSERT_TRUE(pRoot->IsLoaded());
    EXPECT_FALSE(pRoot->IsDamaged());
    EXPECT_EQ(pRoot->GetChildren().size(), test.m_nTopLevel);
    EXPECT_EQ(pRoot->GetChildren()[0]->GetName(), "x");
  }
  // The little-endian file starts with "LMXB"; with the other byte order the magic starts with
  // 'B'.
  EXPECT_EQ(EncodeBXMLFile(one, 1, true)[0], 'B');
  EXPECT_EQ(EncodeBXMLFile(two, 2)[4], 3);  // version 3 for two top-level nodes
}

// Each case spoils one place in a sound image. The load must still succeed, report the damage, and
// keep the nodes that the damage does not reach.
TEST(BinaryXMLTest, DamagedBlockLoadsWhatItCan) {
  // Records: root(0) with children a(16), b(32); a's child c(48).
  const std::vector<uint8_t> image = FileImageOf("<root><a k='v'><c/></a><b/></root>");
  const size_t nHeader = 12;
  // Overwrites four bytes, lowest first, at an offset counted from the start of the block. Within
  // a record, +0 is the child offset, +4 the attribute offset, +8 the name offset, and +12 holds
  // the child count in its low half and the attribute count in its high half.
  auto withWord = [&](size_t nBlockOffset, uint32_t nValue) {
    std::vector<uint8_t> bytes = image;
    for (int i = 0; i < 4; ++i) bytes[nHeader + nBlockOffset + i] = static_cast<uint8_t>(nValue >> (8 * i));
    return bytes;
  };
  struct Case_s {
    const char* m_pzName;
    std::vector<uint8_t> m_Bytes;
    std::vector<std::string> m_RootChildren;  // names below "root" that survive
  };
  // A bad name loses the node itself; bad children or attributes lose only those. 0xFFFF0001 at
  // +12 reads as one child and 65535 attributes. When root claims 65535 children, the record at 48
  // is met again after it was read as a's child, and is refused. 0x7FFFFFFF at 0 puts root's
  // children beyond the block, so both go. The truncated block keeps 40 bytes, too few to reach
  // the strings, so not even root can be named.
  const Case_s aCases[] = {
    { "name offset of a beyond the block", withWord(16 + 8, 0x7FFFFFF0), { "b" } },
    { "negative name offset of b", withWord(32 + 8, 0xFFFFFFF0), { "a" } },
    { "children of a beyond the block", withWord(16, 0x10000000), { "a", "b" } },
    { "attribute run of a beyond the block", withWord(16 + 4, 0x10000000), { "a", "b" } },
    { "a lists itself as its child (a cycle)", withWord(16, 16), { "a", "b" } },
    { "root claims 65535 children", withWord(12, 0x0000FFFF), { "a", "b" } },
    { "a claims 65535 attributes", withWord(16 + 12, 0xFFFF0001), { "a", "b" } },
    { "root lists itself as its child", withWord(0, 0x7FFFFFFF), {} },
    { "truncated file", std::vector<uint8_t>(image.begin(), image.begin() + nHeader + 40), {} },
  };
  LogCapture_c log;
  for (const Case_s& test : aCases) {
    SCOPED_TRACE(test.m_pzName);
    log.Clear();
    auto pRoot = RootFromBytes(test.m_Bytes);
    EXPECT_TRUE(pRoot->IsLoaded());
    EXPECT_TRUE(pRoot->IsDamaged());
    EXPECT_TRUE(log.Contains("Damaged BXML data in 'test'"));
    std::vector<std::string> names;
    // The truncated case has no top-level node at all, so index 0 must not be used unchecked.
    if (!pRoot->GetChildren().empty()) {
      for (const auto& pChild : pRoot->GetChildren()[0]->GetChildren()) names.push_back(pChild->GetName());
    }
    EXPECT_EQ(names, test.m_RootChildren);
  }
}

TEST(BinaryXMLTest, UnreadableDataLeavesAnEmptyRootAndAnErrorLine) {
  struct Case_s {
    const char* m_pzName;
    std::string m_Bytes;
    const char* m_pzError;
  };
  // The byte strings with zeros give their length, as they would otherwise end at the first zero.
  // The first expected message stops after the error name, because the parser adds more detail
  // behind it.
  const Case_s aCases[] = {
    { "malformed XML", "<a><b></a>", "xml error 'Error=XML_ERROR_MISMATCHED_ELEMENT" },
    { "unknown BXML version", std::string("LMXB\x07\0\0\0", 8), "xml error 'damaged BXML header'" },
    { "BXML header cut short", std::string("LMXB\x03\0", 6), "xml error 'damaged BXML header'" },
    { "empty data", "", "xml error 'empty file'" },
  };
  LogCapture_c log;
  for (const Case_s& test : aCases) {
    SCOPED_TRACE(test.m_pzName);
    log.Clear();
    auto pRoot = RootFromText(test.m_Bytes);
    EXPECT_FALSE(pRoot->IsLoaded());
    EXPECT_TRUE(pRoot->GetChildren().empty());
    EXPECT_TRUE(log.Contains("Failed to load XML file 'test'. " + std::string(test.m_pzError))) << test.m_pzError;
  }
}

TEST(XMLDataContainerTest, TemplatesFillInMissingAttributes) {
  auto pRoot = RootFromText(
      "<Gui>"
      "<template:Button template:name='Button' width='10' height='4'/>"
      "<template:Big template:name='BigButton' width='40' template:source='Button'/>"
      "<Button height='8'/>"
      "<Panel><Button/><Label template:source='BigButton'/><template:Button template:name='Button' width='1'/>"
      "<Button/></Panel>"
      "</Gui>");
  // Templates stay in the child list: the two of Gui are children 0 and 1, the plain Button is 2
  // and the Panel is 3.
  auto pGui = pRoot->GetChildren()[0];
  ASSERT_EQ(pGui->GetTemplates().size(), 2u);
  EXPECT_TRUE(pGui->GetChildren()[0]->IsTemplate());
  EXPECT_EQ(pGui->GetChildren()[0]->GetName(), "Button");

  auto pButton = pGui->GetChildren()[2];
  EXPECT_EQ(pButton->GetTemplate(), pGui->GetTemplates().at("Button"));
  EXPECT_EQ(pButton->GetAttribute("height"), "8");  // its own attribute wins
  EXPECT_EQ(pButton->GetAttribute("width"), "10");  // inherited by name
  EXPECT_EQ(pButton->GetAttribute("color", "none"), "none");

  auto pPanel = pGui->GetChildren()[3];
  // The panel's own template of the same name is nearer in scope than the one of Gui.
  EXPECT_EQ(pPanel->GetChildren()[0]->GetAttribute("width"), "1");
  // The Label takes width 40 from BigButton. BigButton has no height, so the look-up goes one link
  // further to Gui's Button and finds 4.
  auto pLabel = pPanel->GetChildren()[1];
  EXPECT_EQ(pLabel->GetAttribute("width"), "40");  // through "template:source"
  EXPECT_EQ(pLabel->GetAttribute("height"), "4");  // BigButton's own template, Button of Gui
  // A template never takes itself as its template.
  EXPECT_EQ(pGui->GetChildren()[0]->GetTemplate(), nullptr);
}

// The element A takes template A, which leads to B and back to A. No node is its own template
// here, so only the limit on the chain length ends the search.
TEST(XMLDataContainerTest, TemplateCyclesEndTheLookUp) {
  auto pRoot = RootFromText(
      "<Gui><template:A template:name='A' template:source='B'/><template:B template:name='B' template:source='A'/>"
      "<A/></Gui>");
  EXPECT_EQ(pRoot->GetChildren()[0]->GetChildren()[2]->FindAttribute("missing"), nullptr);
}

// Gives each test its own folder as the only search folder, with an empty loader before and after.
class DataFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ClearSearchFolders();
    ASSERT_TRUE(AddSearchFolder(m_Folder.Path().c_str()));
    ResetXMLDataContainerLoader();
  }
  void TearDown() override {
    ClearSearchFolders();
    ResetXMLDataContainerLoader();
  }
  // Sets a file's write time to a fixed number of seconds after an arbitrary base.
  void SetTime(const std::string& path, uint64_t nSeconds) {
    // Times count in units of 100 nanoseconds, hence 10000000 for a second.
    ASSERT_TRUE(SetFileWriteTime(path, 130000000000000000ull + nSeconds * 10000000ull));
  }

  TempFolder_c m_Folder;
};

// Uses Create throughout, because LoadXMLDataContainer would hand back the root it already holds
// and not look at the files again.
TEST_F(DataFileTest, CacheIsWrittenUsedWhileNewerAndRebuiltAfterTheXMLChanges) {
  std::string xml = m_Folder / "Data.xml";
  std::string cache = m_Folder / "Data.bxml";
  WriteFile(xml, "<Data value='1'/>");
  SetTime(xml, 100);
  auto pFirst = XMLDataContainerRoot::Create("Data.xml");
  ASSERT_TRUE(pFirst->IsLoaded());
  EXPECT_TRUE(pFirst->WasParsedFromText());
  ASSERT_TRUE(Test_n::Exists(cache));

  // The cache is newer: it is read, even though the XML text now says something else.
  WriteFile(xml, "<Data value='2'/>");
  // Writing the file changed its time, so it is put back to 100 to leave the cache at 200 the
  // newer one.
  SetTime(xml, 100);
  SetTime(cache, 200);
  auto pCached = XMLDataContainerRoot::Create("Data.xml");
  EXPECT_FALSE(pCached->WasParsedFromText());
  EXPECT_EQ(pCached->GetChildren()[0]->GetAttribute("value"), "1");

  // Touching the XML file makes the next load parse it and rewrite the cache.
  SetTime(xml, 300);
  auto pTouched = XMLDataContainerRoot::Create("Data.xml");
  EXPECT_TRUE(pTouched->WasParsedFromText());
  EXPECT_EQ(pTouched->GetChildren()[0]->GetAttribute("value"), "2");
  // At 400 the cache is newer than the XML file at 300 and is read again. The value 2 then proves
  // that the load before it rewrote the cache, which had held 1.
  SetTime(cache, 400);
  EXPECT_EQ(XMLDataContainerRoot::Create("Data.xml")->GetChildren()[0]->GetAttribute("value"), "2");
}

TEST_F(DataFileTest, DamagedNewerCacheIsRebuiltFromTheXML) {
  std::string xml = m_Folder / "Data.xml";
  std::string cache = m_Folder / "Data.bxml";
  WriteFile(xml, "<Data value='1'/>");
  // A header with a version the reader refuses. The cache is newer than the XML file, so it is
  // tried first and then passed over.
  WriteFile(cache, std::string("LMXB\x09\0\0\0", 8));
  SetTime(xml, 100);
  SetTime(cache, 200);
  auto pRoot = XMLDataContainerRoot::Create("Data.xml");
  EXPECT_TRUE(pRoot->WasParsedFromText());
  EXPECT_EQ(pRoot->GetChildren()[0]->GetAttribute("value"), "1");
  EXPECT_EQ(ReadFile(cache).substr(0, 4), "LMXB");
  // The bad cache was eight bytes long; a larger file shows that it was replaced.
  EXPECT_GT(ReadFile(cache).size(), 8u);
}

TEST_F(DataFileTest, FilePresentOnlyAsBXMLLoads) {
  // Both temporaries live until the end of the statement, so the pointer is still valid while the
  // string copies the bytes.
  WriteFile(m_Folder / "gui/Only.bxml", std::string(reinterpret_cast<const char*>(FileImageOf("<Only a='b'/>").data()),
                                                    FileImageOf("<Only a='b'/>").size()));
  auto pRoot = XMLDataContainerRoot::Create("GUI/Only.xml");
  ASSERT_TRUE(pRoot->IsLoaded());
  EXPECT_EQ(pRoot->GetChildren()[0]->GetAttribute("a"), "b");
  // The name reported is the one found on disk, with its own case and extension, not the
  // "GUI/Only.xml" asked for.
  EXPECT_EQ(pRoot->GetFileName(), m_Folder / "gui/Only.bxml");
}

TEST_F(DataFileTest, MissingFileLeavesAnEmptyRootAndAnErrorLine) {
  LogCapture_c log;
  auto pRoot = XMLDataContainerRoot::Create("Nothing.xml", m_Folder.Path());
  EXPECT_FALSE(pRoot->IsLoaded());
  EXPECT_TRUE(log.Contains("Failed to load XML file '" + (m_Folder / "Nothing.xml") + "'. xml error 'file not found'"));
  // Create returns an empty root on failure, while the loader returns nullptr.
  EXPECT_EQ(LoadXMLDataContainer("Nothing.xml", XMLLOADFLAG_ExactName), nullptr);
}

TEST_F(DataFileTest, CustomizedFileReplacesTheDefaultOnlyWithTheSameRevision) {
  struct Case_s {
    const char* m_pzName;
    const char* m_pzDefault;     // nullptr: no file
    const char* m_pzCustomized;  // nullptr: no file
    const char* m_pzExpected;
    bool m_bObserverTold;
  };
  // The text goes into a comment at the top of each file; "none" therefore means a file without a
  // revision, which differs from having no file.
  const Case_s aCases[] = {
    { "same revision", "$Change: 5 $", "$Change: 5 $", "customized", false },
    { "different revisions", "$Change: 5 $", "$Change: 6 $", "default", true },
    { "customised without revision", "$Change: 5 $", "none", "default", false },
    { "no customised file", "$Change: 5 $", nullptr, "default", false },
    { "default without revision", "none", "$Change: 5 $", "default", false },
  };
  int nCase = 0;
  for (const Case_s& test : aCases) {
    SCOPED_TRACE(test.m_pzName);
    // Also removes the observer of the previous case, whose captured list no longer exists.
    ResetXMLDataContainerLoader();
    std::vector<std::string> told;
    AddCustomizedRevisionObserver([&](const String& name, int nCustomized, int nDefault) {
      told.push_back(name + " " + std::to_string(nCustomized) + " " + std::to_string(nDefault));
    });
    // A fresh name for each case keeps the ".bxml" files written by earlier cases from being
    // picked up.
    std::string name = "File" + std::to_string(++nCase) + ".xml";
    WriteFile(m_Folder / ("GUI/Default/" + name), std::string("<!-- ") + test.m_pzDefault + " --><F from='default'/>");
    if (test.m_pzCustomized != nullptr) {
      WriteFile(m_Folder / ("GUI/Customized/" + name),
                std::string("<!-- ") + test.m_pzCustomized + " --><F from='customized'/>");
    }
    auto pRoot = LoadXMLDataContainer(name, 0);
    ASSERT_NE(pRoot, nullptr);
    EXPECT_EQ(pRoot->GetChildren()[0]->GetAttribute("from"), test.m_pzExpected);
    EXPECT_EQ(IsUsingCustomizedDataFiles(), std::string(test.m_pzExpected) == "customized");
    // The observer gets the customised revision before the default one, so the second case reports
    // "File2.xml 6 5", exactly once.
    EXPECT_EQ(told, test.m_bObserverTold ? std::vector<std::string> { name + " 6 5" } : std::vector<std::string> {});
  }
}

TEST_F(DataFileTest, LoaderKeepsOneRootPerNameUntilAReloadIsAsked) {
  WriteFile(m_Folder / "Gui/Default/Patcher.xml", "<P v='1'/>");
  auto pFirst = LoadXMLDataContainer("Patcher.xml", 0);
  ASSERT_NE(pFirst, nullptr);
  // Case and the direction of slashes do not matter for the key, and an exact name reaches the
  // same root as the short one.
  EXPECT_EQ(LoadXMLDataContainer("patcher.xml", 0), pFirst);
  EXPECT_EQ(LoadXMLDataContainer("Gui\\Default\\Patcher.xml", XMLLOADFLAG_ExactName), pFirst);
  WriteFile(m_Folder / "Gui/Default/Patcher.xml", "<P v='2'/>");
  // Without a later time the reload could still take the cache written by the first load and
  // return the value 1.
  SetTime(m_Folder / "Gui/Default/Patcher.xml", 4000000000ull);  // newer than its cache
  auto pReloaded = LoadXMLDataContainer("Patcher.xml", XMLLOADFLAG_Reload);
  ASSERT_NE(pReloaded, nullptr);
  // pFirst is still held here, so the new root cannot have been given the same address by chance.
  EXPECT_NE(pReloaded, pFirst);
  EXPECT_EQ(pReloaded->GetChildren()[0]->GetAttribute("v"), "2");
  // The reload replaced the stored root, so an ordinary call now returns the new one.
  EXPECT_EQ(LoadXMLDataContainer("Patcher.xml", 0), pReloaded);
}

}  // namespace
