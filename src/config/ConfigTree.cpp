/*
 * Turns XML text into a tree of named, indexed nodes and answers path look-ups on it. LoadText and
 * AddDocument feed AddChildren and AddElement, which call each other once per nesting level.
 * GetString retries Walk with fewer indices, while HasKey walks once. The cfg functions share one
 * tree behind a shared_ptr; a load fills a private copy and replaces the pointer, so a reader
 * needs the lock only while copying that pointer.
 */
#include "config/ConfigTree.h"

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <mutex>

#include <tinyxml2.h>

#include "core/Debug.h"
#include "core/IOBuffer.h"

namespace {

// Walk returns this node's address for an index in a gap of a list, so it has static lifetime and
// must stay empty.
const ConfigNode_s s_EmptyNode;

// A C integer literal ("12", "0x1f", "017"), saturated to 32 bits; 0 when it has no digits.
uint32_t ParseIndex(std::string_view text) {
  String copy(text);
  char* pEnd = nullptr;
  errno = 0;
  unsigned long long nValue = strtoull(copy.c_str(), &pEnd, 0);
  if (pEnd == copy.c_str()) return 0;
  // strtoull accepts a sign: "-1" wraps to the largest value without ERANGE, so it is the size
  // test that saturates it. Walk then normally finds it beyond the list's end and uses index 0.
  if (errno == ERANGE || nValue > std::numeric_limits<uint32_t>::max()) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(nValue);
}

// The decimal value of an "ID" attribute, saturated to 32 bits.
uint32_t ParseId(const char* pzText) {
  uint64_t nValue = 0;
  for (const char* p = pzText; *p >= '0' && *p <= '9'; ++p) {
    // Saturating at each digit keeps the product far below the 64-bit limit, however long the
    // text. Reading stops at the first other character: "5x" gives 5, and "x" gives 0.
    nValue = std::min<uint64_t>(nValue * 10 + static_cast<uint64_t>(*p - '0'), std::numeric_limits<uint32_t>::max());
  }
  return static_cast<uint32_t>(nValue);
}

void AddElement(ConfigNode_s& parent, const tinyxml2::XMLElement& element, uint32_t nIndex);

void AddChildren(ConfigNode_s& node, const tinyxml2::XMLElement& element) {
  std::map<std::string_view, uint32_t> siblingCounts;
  for (const tinyxml2::XMLElement* pChild = element.FirstChildElement(); pChild != nullptr;
       pChild = pChild->NextSiblingElement()) {
    uint32_t& nEarlier = siblingCounts[pChild->Name()];
    const char* pzId = pChild->Attribute("ID");
    AddElement(node, *pChild, pzId != nullptr ? ParseId(pzId) : nEarlier);
    // An element with an ID counts as an earlier sibling too: ID 5 followed by one without ID
    // gives indices 5 and 1.
    ++nEarlier;
  }
}

void AddElement(ConfigNode_s& parent, const tinyxml2::XMLElement& element, uint32_t nIndex) {
  // operator[] reuses an existing node, which is how a second document merges into the tree:
  // children are added, and the value is replaced only if the new element starts with text.
  ConfigNode_s& node = parent.m_Children[element.Name()][nIndex];
  const tinyxml2::XMLNode* pFirst = element.FirstChild();
  if (pFirst != nullptr && pFirst->ToText() != nullptr) node.m_Value = pFirst->Value();
  AddChildren(node, element);
}

// Removes the rightmost "[...]" group; false when there is none.
bool RemoveLastIndex(String& path) {
  // "A[1]/B[2]" becomes "A[1]/B", then "A/B". Without a closing bracket everything from "[" on
  // goes. Each success shortens the path, so the loop in GetString ends.
  size_t nOpen = path.rfind('[');
  if (nOpen == String::npos) return false;
  size_t nClose = path.find(']', nOpen);
  path.erase(nOpen, nClose == String::npos ? String::npos : nClose - nOpen + 1);
  return true;
}

}  // namespace

bool ConfigTree_t::LoadText(std::string_view text, const char* pzSource) {
  tinyxml2::XMLDocument document;
  if (document.Parse(text.data(), text.size()) != tinyxml2::XML_SUCCESS) {
    dbPrint(DBLEVEL_Error, "Config", "Failed to parse %s: %s\n", pzSource, document.ErrorStr());
    return false;
  }
  AddDocument(document);
  return true;
}

void ConfigTree_t::AddDocument(const tinyxml2::XMLDocument& document) {
  const tinyxml2::XMLElement* pRoot = document.RootElement();
  if (pRoot == nullptr) return;
  if (std::string_view(pRoot->Name()) == "Config") {
    AddChildren(m_Root, *pRoot);
  } else {
    const char* pzId = pRoot->Attribute("ID");
    AddElement(m_Root, *pRoot, pzId != nullptr ? ParseId(pzId) : 0);
  }
}

const ConfigNode_s* ConfigTree_t::Walk(std::string_view path) const {
  const ConfigNode_s* pNode = &m_Root;
  while (true) {
    size_t nSlash = path.find('/');
    std::string_view component = path.substr(0, nSlash);
    std::string_view name = component;
    uint32_t nIndex = 0;
    size_t nOpen = component.find('[');
    if (nOpen != std::string_view::npos) {
      name = component.substr(0, nOpen);
      size_t nClose = component.find(']', nOpen);
      nIndex = ParseIndex(component.substr(nOpen + 1, nClose == std::string_view::npos ? nClose : nClose - nOpen - 1));
    }
    auto itList = pNode->m_Children.find(name);
    if (itList == pNode->m_Children.end() || itList->second.empty()) return nullptr;
    const auto& list = itList->second;
    // Beyond the list's end: the first element.
    if (nIndex > list.rbegin()->first) nIndex = 0;
    // With indices 1 and 5 present, 6 has become 0 above, and 0, 2, 3 and 4 are gaps that yield
    // the empty node rather than nullptr.
    auto itNode = list.find(nIndex);
    pNode = itNode != list.end() ? &itNode->second : &s_EmptyNode;
    if (nSlash == std::string_view::npos) return pNode;
    path.remove_prefix(nSlash + 1);
  }
}

String ConfigTree_t::GetString(std::string_view path, std::string_view defaultValue) const {
  String current(path);
  do {
    const ConfigNode_s* pNode = Walk(current);
    if (pNode != nullptr && !pNode->m_Value.empty()) return pNode->m_Value;
  } while (RemoveLastIndex(current));
  return String(defaultValue);
}

bool ConfigTree_t::GetBool(std::string_view path) const {
  String value = GetString(path, "");
  return EqualsNoCase(value, "Yes") || EqualsNoCase(value, "True");
}

bool ConfigTree_t::HasKey(std::string_view path) const { return Walk(path) != nullptr; }

bool ReadConfigText(const char* pzPath, String& text) {
  IOBuffer buffer;
  if (pzPath == nullptr || !IOBuffer::LoadFile(buffer, pzPath, false)) return false;
  text.clear();
  text.reserve(static_cast<size_t>(buffer.GetSize()));
  for (char c : buffer.View()) {
    if (c != '\r' && c != '\n') text += c;
  }
  return true;
}

namespace cfg {
namespace {

std::mutex s_LoadLock;      // serialises loads (copy, build, swap)
std::mutex s_SnapshotLock;  // guards Tree()

// Guarded by s_SnapshotLock. Built on first use, so callers during static initialisation work.
std::shared_ptr<const ConfigTree_t>& Tree() {
  static std::shared_ptr<const ConfigTree_t> s_pTree = std::make_shared<ConfigTree_t>();
  return s_pTree;
}

}  // namespace

bool LoadConfig(const char* pzPath) {
  String text;
  if (!ReadConfigText(pzPath, text)) {
    dbPrint(DBLEVEL_Error, "Config", "Could not read the configuration file %s\n", pzPath != nullptr ? pzPath : "");
    return false;
  }
  std::lock_guard<std::mutex> loadGuard(s_LoadLock);
  // s_LoadLock is held from this copy to the swap; otherwise two loads could start from the same
  // tree and the later swap would lose the other's keys.
  auto pNew = std::make_shared<ConfigTree_t>(*GetSnapshot());
  if (!pNew->LoadText(text, pzPath)) return false;
  // Taken only now because GetSnapshot locks this non-recursive mutex itself, and so that readers
  // need not wait for the parsing.
  std::lock_guard<std::mutex> guard(s_SnapshotLock);
  Tree() = std::move(pNew);
  return true;
}

std::shared_ptr<const ConfigTree_t> GetSnapshot() {
  std::lock_guard<std::mutex> guard(s_SnapshotLock);
  return Tree();
}

String GetString(std::string_view path, std::string_view defaultValue) {
  // The temporary shared_ptr keeps the tree alive during the call. Two calls may see different
  // trees; hold one snapshot for values that belong together.
  return GetSnapshot()->GetString(path, defaultValue);
}

bool GetBool(std::string_view path) { return GetSnapshot()->GetBool(path); }

bool HasKey(std::string_view path) { return GetSnapshot()->HasKey(path); }

void ResetConfig() {
  // Waits for a running load, which would otherwise swap in a tree copied before the reset.
  std::lock_guard<std::mutex> loadGuard(s_LoadLock);
  std::lock_guard<std::mutex> guard(s_SnapshotLock);
  Tree() = std::make_shared<ConfigTree_t>();
}

}  // namespace cfg
