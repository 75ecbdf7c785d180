#include "core/XMLDataContainer.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <unordered_set>

#include <tinyxml2.h>

#include "core/BinaryXML.h"
#include "core/Debug.h"
#include "core/FileSystem.h"
#include "core/IOBuffer.h"
#include "core/IOFile.h"
#include "platform/Clock.h"

namespace {

// FillNode strips this prefix from element names only; attribute names such as "template:source"
// keep theirs and are looked up in full.
constexpr std::string_view kTemplatePrefix = "template:";
// Template chains followed when looking up an attribute; longer chains are cycles or damage.
constexpr int kMaxTemplateChain = 32;

bool ReadWholeFile(const String& path, IOBuffer& buffer) { return IOBuffer::LoadFile(buffer, path.c_str(), true); }

}  // namespace

// Builds containers from a data block and resolves their templates.
class XMLTreeBuilder_c {
 public:
  XMLTreeBuilder_c(const uint8_t* pBlock, size_t nSize) : m_Reader(pBlock, nSize) {}

  // Adds the node records [nOffset, nOffset + nCount x 16) as children of parent.
  void AddChildren(XMLDataContainer& parent, const XMLDataContainerPtr& pParentShared, int64_t nOffset, uint32_t nCount,
                   int nDepth) {
    if (nDepth >= BXML_MaxDepth) {
      m_bDamaged = true;
      return;
    }
    // Records beyond the block's end cannot be read: a count reaching past it is damage, and
    // only the records inside are tried.
    uint64_t nRoom = nOffset >= 0 && static_cast<uint64_t>(nOffset) < m_Reader.GetSize()
                         ? (m_Reader.GetSize() - static_cast<uint64_t>(nOffset)) / BXML_NodeSize
                         : 0;
    if (nCount > nRoom) {
      m_bDamaged = true;
      nCount = static_cast<uint32_t>(nRoom);
    }
    for (uint32_t i = 0; i < nCount; ++i) {
      BXMLNode_s record;
      int64_t nRecord = nOffset + static_cast<int64_t>(i) * BXML_NodeSize;
      // A sound block names each record once; a second visit is a cycle or shared damage.
      if (!m_Visited.insert(nRecord).second || !m_Reader.ReadNode(nRecord, record)) {
        m_bDamaged = true;
        continue;
      }
      auto pChild = std::make_shared<XMLDataContainer>();
      if (!FillNode(*pChild, record, nDepth)) {
        m_bDamaged = true;
        continue;
      }
      pChild->m_pParent = pParentShared;
      parent.m_Children.push_back(pChild);
      if (pChild->m_bTemplate) {
        auto it = pChild->m_Attributes.find("template:name");
        parent.m_Templates[it != pChild->m_Attributes.end() ? it->second : pChild->m_Name] = pChild;
      }
    }
  }

  bool IsDamaged() const { return m_bDamaged; }

  // Gives every node below parent its template; scope holds the template maps in reach,
  // innermost last.
  static void ResolveTemplates(const XMLDataContainer& parent, std::vector<const XMLDataContainer*>& scope) {
    scope.push_back(&parent);
    for (const XMLDataContainerPtr& pChild : parent.m_Children) {
      if (pChild->m_bText) continue;
      auto itSource = pChild->m_Attributes.find("template:source");
      std::string_view wanted = itSource != pChild->m_Attributes.end() ? itSource->second : pChild->m_Name;
      // The search runs outwards from the nearest map. A template "Button" inside a Panel meets
      // itself in the Panel's map, is skipped there, and goes on to a "Button" further out;
      // without the second test it would become its own template.
      for (auto it = scope.rbegin(); it != scope.rend(); ++it) {
        auto itTemplate = (*it)->m_Templates.find(wanted);
        if (itTemplate != (*it)->m_Templates.end() && itTemplate->second != pChild) {
          pChild->m_pTemplate = itTemplate->second;
          break;
        }
      }
      if (scope.size() < static_cast<size_t>(BXML_MaxDepth)) ResolveTemplates(*pChild, scope);
    }
    scope.pop_back();
  }

 private:
  // Fails only when the name cannot be read, which drops the node with its subtree. Other damage
  // sets m_bDamaged and keeps what could be read.
  bool FillNode(XMLDataContainer& node, const BXMLNode_s& record, int nDepth) {
    std::string_view name;
    if (!m_Reader.ReadString(record.m_nName, name)) return false;
    // A child offset of -1 marks a text node; its name field then holds the text.
    if (record.m_nChildren == -1) {
      node.m_bText = true;
      node.m_Name = String(name);
      return true;
    }
    if (name.substr(0, kTemplatePrefix.size()) == kTemplatePrefix) {
      node.m_bTemplate = true;
      name.remove_prefix(kTemplatePrefix.size());
    }
    node.m_Name = String(name);
    // Writers store at most 64 pairs, all inside the block; a larger count is damage.
    uint32_t nAttributes = record.m_nAttributeCount;
    uint64_t nRoom = record.m_nAttributes >= 0 && static_cast<uint64_t>(record.m_nAttributes) < m_Reader.GetSize()
                         ? (m_Reader.GetSize() - static_cast<uint64_t>(record.m_nAttributes)) / BXML_AttributeSize
                         : 0;
    if (nAttributes > BXML_MaxAttributes || nAttributes > nRoom) {
      m_bDamaged = true;
      nAttributes = static_cast<uint32_t>(std::min<uint64_t>({ nAttributes, BXML_MaxAttributes, nRoom }));
    }
    for (uint32_t i = 0; i < nAttributes; ++i) {
      int32_t nName = 0;
      int32_t nValue = 0;
      std::string_view attributeName;
      std::string_view attributeValue;
      if (!m_Reader.ReadAttribute(record.m_nAttributes + static_cast<int64_t>(i) * BXML_AttributeSize, nName, nValue) ||
          !m_Reader.ReadString(nName, attributeName) || !m_Reader.ReadString(nValue, attributeValue)) {
        m_bDamaged = true;
        continue;
      }
      // emplace keeps the first value when a name occurs twice.
      node.m_Attributes.emplace(String(attributeName), String(attributeValue));
    }
    if (record.m_nChildCount > 0) {
      // Offset 0 is the first top-level record, so it cannot begin a list of children. The node
      // itself is kept without them.
      if (record.m_nChildren <= 0) {
        m_bDamaged = true;
      } else {
        // Children of shared nodes need a shared parent for their weak link; the caller made
        // node with make_shared.
        AddChildren(node, node.shared_from_this(), record.m_nChildren, record.m_nChildCount, nDepth + 1);
      }
    }
    return true;
  }

  BXMLBlockReader_c m_Reader;
  // One set serves the whole tree, so a cycle across several levels is found too and a record ends
  // up under one parent at most.
  std::unordered_set<int64_t> m_Visited;
  bool m_bDamaged { false };
};

// Looks at the node itself, then follows template links. The result points into the map of the
// node that has the attribute and is valid while that node lives. Template links are weak, so a
// caller should hold the root, not just a node, while it uses inherited attributes.
const String* XMLDataContainer::FindAttribute(std::string_view name) const {
  const XMLDataContainer* pNode = this;
  XMLDataContainerPtr pHold;  // keeps the template alive while we look at it
  for (int i = 0; i < kMaxTemplateChain && pNode != nullptr; ++i) {
    auto it = pNode->m_Attributes.find(name);
    if (it != pNode->m_Attributes.end()) return &it->second;
    pHold = pNode->m_pTemplate.lock();
    if (pHold.get() == pNode) break;
    pNode = pHold.get();
  }
  return nullptr;
}

// An attribute that is present but empty counts as found, so the default is not used for it.
String XMLDataContainer::GetAttribute(std::string_view name, std::string_view defaultValue) const {
  const String* pValue = FindAttribute(name);
  return pValue != nullptr ? *pValue : String(defaultValue);
}

// Templates match too, as their names are stored without the prefix; text nodes do not.
XMLDataContainerPtr XMLDataContainer::FindChild(std::string_view name) const {
  for (const XMLDataContainerPtr& pChild : m_Children) {
    if (!pChild->m_bText && pChild->m_Name == name) return pChild;
  }
  return nullptr;
}

String XMLDataContainer::GetText() const {
  String text;
  for (const XMLDataContainerPtr& pChild : m_Children) {
    if (pChild->m_bText) text += pChild->m_Name;
  }
  return text;
}

std::shared_ptr<XMLDataContainerRoot> XMLDataContainerRoot::Create(const String& fileName, const String& baseFolder) {
  auto pRoot = std::make_shared<XMLDataContainerRoot>();
  (void)pRoot->LoadFile(baseFolder.empty() ? fileName : JoinPath(baseFolder, fileName));
  return pRoot;
}

// Clears contents and state flags but leaves m_FileName and m_nLoadTime as they are.
void XMLDataContainerRoot::Reset() {
  m_Name.clear();
  m_Attributes.clear();
  m_Children.clear();
  m_Templates.clear();
  m_BXMLData.clear();
  m_nTopLevelCount = 0;
  m_bLoaded = false;
  m_bDamaged = false;
  m_bParsedText = false;
}

// "Gui/Data.xml" gives "Gui/Data.bxml". In "v1.2/Data" the last dot lies before the slash and
// belongs to a folder, so the result is "v1.2/Data.bxml". A ".bxml" name maps to itself, which
// LoadFile checks for.
String GetBXMLCacheName(std::string_view fileName) {
  size_t nSlash = fileName.find_last_of("/\\");
  size_t nDot = fileName.find_last_of('.');
  if (nDot == std::string_view::npos || (nSlash != std::string_view::npos && nDot < nSlash)) {
    return String(fileName) + ".bxml";
  }
  return String(fileName.substr(0, nDot)) + ".bxml";
}

bool XMLDataContainerRoot::LoadFile(const String& fileName) {
  Reset();
  m_FileName = fileName;
  constexpr const char* kNotFound = "file not found";
  String error = kNotFound;
  String resolved;
  if (ResolvePath(resolved, fileName.c_str(), IOFILEFLAG_Read) && !IsDirectory(resolved)) {
    m_FileName = resolved;
    String cacheName = GetBXMLCacheName(resolved);
    // The cache must be strictly newer; with equal times the XML file is read.
    if (cacheName != resolved && GetFileWriteTime(cacheName) > GetFileWriteTime(resolved)) {
      IOBuffer cache;
      if (ReadWholeFile(cacheName, cache) && cache.GetSize() > 0) {
        String cacheError;
        // ParseData also returns true for a tree with skipped nodes. Here the XML file can supply
        // the whole tree, so such a cache is refused.
        if (ParseData(cache.GetData(), static_cast<size_t>(cache.GetSize()), cacheError) && !m_bDamaged) return true;
        // A damaged cache is rebuilt from the XML file below.
        dbPrint(DBLEVEL_Warning, "XMLObject", "Ignoring damaged cache '%s' (%s)\n", cacheName.c_str(),
                cacheError.empty() ? "offsets outside the block" : cacheError.c_str());
        Reset();
        m_FileName = resolved;
      }
    }
    IOBuffer text;
    if (!ReadWholeFile(resolved, text)) {
      error = "file cannot be read";
    } else if (ParseData(text.GetData(), static_cast<size_t>(text.GetSize()), error)) {
      // Only parsed text is worth caching: a file holding BXML needs no copy, and a name equal to
      // its cache name would be overwritten. A failed write does not fail the load.
      if (m_bParsedText && cacheName != resolved && !WriteBXML(*this, cacheName)) {
        dbPrint(DBLEVEL_Detail1, "XMLObject", "Could not write the cache '%s'\n", cacheName.c_str());
      }
      return true;
    }
  } else {
    String cacheName = GetBXMLCacheName(fileName);
    String cacheResolved;
    IOBuffer cache;
    if (ResolvePath(cacheResolved, cacheName.c_str(), IOFILEFLAG_Read) && ReadWholeFile(cacheResolved, cache) &&
        cache.GetSize() > 0) {
      m_FileName = cacheResolved;
      // With no XML file to rebuild from, a damaged tree is accepted here; IsDamaged tells the
      // caller.
      if (ParseData(cache.GetData(), static_cast<size_t>(cache.GetSize()), error)) return true;
    }
  }
  // A missing file is the caller's to report when it matters (optional files are probed): for the
  // log alone.
  dbPrint(error == kNotFound ? DBLEVEL_Error | DBFLAG_LogOnly : DBLEVEL_Error, "XMLObject",
          "Failed to load XML file '%s'. xml error '%s'\n", fileName.c_str(), error.c_str());
  String keepName = m_FileName;
  Reset();
  m_FileName = keepName;
  return false;
}

bool XMLDataContainerRoot::LoadFromMemory(const void* pData, size_t nSize, const char* pzName) {
  Reset();
  m_FileName = pzName != nullptr ? pzName : "";
  String error;
  if (ParseData(static_cast<const uint8_t*>(pData), nSize, error)) return true;
  dbPrintError("XMLObject", "Failed to load XML file '%s'. xml error '%s'\n", m_FileName.c_str(), error.c_str());
  Reset();
  return false;
}

// Detects the format from the header, not from the file name. True means a tree was built,
// possibly with m_bDamaged set; error is filled in only on false.
bool XMLDataContainerRoot::ParseData(const uint8_t* pData, size_t nSize, String& error) {
  BXMLView_s view;
  switch (ReadBXMLHeader(pData, nSize, view)) {
    case BXMLHEADER_Damaged: error = "damaged BXML header"; return false;
    case BXMLHEADER_Valid:
      // The block is copied before the tree is built, so the caller may free pData afterwards and
      // WriteBXML can still write the block.
      m_BXMLData.assign(view.m_pBlock, view.m_pBlock + view.m_nBlockSize);
      BuildTree(m_BXMLData.data(), m_BXMLData.size(), view.m_nTopLevelCount, view.m_bTruncated);
      return true;
    case BXMLHEADER_NotBXML: break;
  }
  // XML text; the parser takes the length, so a missing final zero byte does no harm.
  tinyxml2::XMLDocument document;
  if (nSize == 0 || document.Parse(reinterpret_cast<const char*>(pData), nSize) != tinyxml2::XML_SUCCESS) {
    error = nSize == 0 ? "empty file" : document.ErrorStr();
    return false;
  }
  std::vector<uint8_t> block;
  uint32_t nTopLevelCount = 0;
  if (!BuildBXMLBlock(document, block, nTopLevelCount)) {
    error = "document too large";
    return false;
  }
  m_BXMLData = std::move(block);
  m_bParsedText = true;
  BuildTree(m_BXMLData.data(), m_BXMLData.size(), nTopLevelCount, false);
  return true;
}

void XMLDataContainerRoot::BuildTree(const uint8_t* pBlock, size_t nSize, uint32_t nTopLevelCount, bool bTruncated) {
  m_nTopLevelCount = nTopLevelCount;
  XMLTreeBuilder_c builder(pBlock, nSize);
  // The top-level nodes get the root as parent when the root is shared (Create, the loader).
  XMLDataContainerPtr pSelf = weak_from_this().lock();
  builder.AddChildren(*this, pSelf, 0, nTopLevelCount, 0);
  std::vector<const XMLDataContainer*> scope;
  // Runs after the whole tree exists, because a node may stand before the template it uses in the
  // same parent.
  XMLTreeBuilder_c::ResolveTemplates(*this, scope);
  // Damage does not prevent m_bLoaded: callers that need a complete tree must test both.
  m_bDamaged = bTruncated || builder.IsDamaged();
  if (m_bDamaged) {
    dbPrint(DBLEVEL_Warning, "XMLObject", "Damaged BXML data in '%s': nodes outside the block skipped\n",
            m_FileName.c_str());
  }
  m_nLoadTime = Platform_n::timeGetTime();
  m_bLoaded = true;
}

// Writes the block the tree was built from; the nodes themselves are not converted back.
bool WriteBXML(const XMLDataContainerRoot& root, const String& fileName) {
  return WriteBXMLFile(fileName.c_str(), root.GetBXMLData(), root.GetTopLevelCount());
}

// ---- loader ------------------------------------------------------------------------------------

namespace {

struct LoaderState_s {
  std::mutex m_Lock;
  std::map<String, std::shared_ptr<XMLDataContainerRoot>> m_Roots;  // Guarded by m_Lock
  std::vector<CustomizedRevisionObserver_t> m_Observers;            // Guarded by m_Lock
};

LoaderState_s& Loader() {
  static LoaderState_s* s_pState = new LoaderState_s();  // lives until the process ends
  return *s_pState;
}

std::atomic<bool> s_bUsingCustomized { false };

String CacheKey(const String& name) { return LowerAscii(NormalisedPath(name)); }

}  // namespace

// The choice between default and customised is made anew on every call without
// XMLLOADFLAG_ExactName, before the cached roots are consulted, so observers may hear of the same
// file repeatedly.
std::shared_ptr<XMLDataContainerRoot> LoadXMLDataContainer(const String& fileName, uint32_t nFlags) {
  String chosen = fileName;
  if (!(nFlags & XMLLOADFLAG_ExactName)) {
    String defaultName = "Gui/Default/" + fileName;
    String customizedName = "Gui/Customized/" + fileName;
    // A missing file has revision 0; checking first keeps the usual absence out of the log.
    auto revisionOf = [](const String& name) {
      String resolved;
      return ResolvePath(resolved, name.c_str(), IOFILEFLAG_Read) ? ReadChangeNumber(resolved.c_str()) : 0;
    };
    int nDefault = revisionOf(defaultName);
    int nCustomized = revisionOf(customizedName);
    chosen = defaultName;
    // Revisions 5 and 5 take the customised file; default 5 and customised 6 keep the default and
    // tell the observers (name, 6, 5). If either is 0, the default is kept silently.
    if (nDefault != 0 && nCustomized != 0) {
      if (nDefault == nCustomized) {
        chosen = customizedName;
        s_bUsingCustomized.store(true);
      } else {
        // Observers run on a copy, without the lock: one that calls back into the loader would
        // otherwise block on a mutex its own thread holds.
        std::vector<CustomizedRevisionObserver_t> observers;
        {
          std::lock_guard<std::mutex> guard(Loader().m_Lock);
          observers = Loader().m_Observers;
        }
        for (const CustomizedRevisionObserver_t& observer : observers) observer(fileName, nCustomized, nDefault);
      }
    }
  }
  String key = CacheKey(chosen);
  LoaderState_s& loader = Loader();
  if (!(nFlags & XMLLOADFLAG_Reload)) {
    // The lock covers the look-up alone, so reading a slow file does not hold up other threads.
    std::lock_guard<std::mutex> guard(loader.m_Lock);
    auto it = loader.m_Roots.find(key);
    if (it != loader.m_Roots.end()) return it->second;
  }
  auto pRoot = std::make_shared<XMLDataContainerRoot>();
  // A failure is not remembered: the next call tries again, and after a failed reload the earlier
  // root stays in the map.
  if (!pRoot->LoadFile(chosen)) return nullptr;
  std::lock_guard<std::mutex> guard(loader.m_Lock);
  if (!(nFlags & XMLLOADFLAG_Reload)) {
    // Another thread may have loaded the same file meanwhile: everyone shares the first root.
    auto [it, bInserted] = loader.m_Roots.emplace(key, pRoot);
    return it->second;
  }
  // Holders of the old root keep it alive and unchanged; later calls get the new one. Reloading
  // still goes through LoadFile, so a newer ".bxml" is read in place of the XML.
  loader.m_Roots[key] = pRoot;
  return pRoot;
}

bool IsUsingCustomizedDataFiles() { return s_bUsingCustomized.load(); }

void AddCustomizedRevisionObserver(CustomizedRevisionObserver_t observer) {
  std::lock_guard<std::mutex> guard(Loader().m_Lock);
  Loader().m_Observers.push_back(std::move(observer));
}

// Drops only the loader's own references; roots held by callers stay valid.
void ResetXMLDataContainerLoader() {
  std::lock_guard<std::mutex> guard(Loader().m_Lock);
  Loader().m_Roots.clear();
  Loader().m_Observers.clear();
  s_bUsingCustomized.store(false);
}
