// XMLDataContainer: a read-only tree built from an XML data file of the user interface or the
// bundle configuration. Each node has a name, string attributes, ordered children and an
// optional template from which missing attributes are inherited.
//
// XMLDataContainerRoot loads a file: it keeps a BXML copy next to it (name with ".bxml") and
// reads that copy instead of the XML text while it is newer; a file present only as ".bxml"
// loads too. Elements named "template:X" are templates (the prefix is removed); a template is
// entered in its parent's template map under its attribute "template:name" (its own name when it
// has none). A node takes the template named by its attribute "template:source", or else a
// template of its own name that is in scope (held by its parent or an ancestor).
//
// Nodes are shared, reference-counted objects; a child holds weak links to its parent and its
// template. A tree never changes after it is built, so any thread may read it. The loader
// (LoadXMLDataContainer) keeps one root per name under a lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string_view>
#include <vector>

#include "core/String.h"

class XMLDataContainer;
using XMLDataContainerPtr = std::shared_ptr<XMLDataContainer>;

class XMLDataContainer : public std::enable_shared_from_this<XMLDataContainer> {
 public:
  XMLDataContainer() = default;
  virtual ~XMLDataContainer() = default;
  XMLDataContainer(const XMLDataContainer&) = delete;
  XMLDataContainer& operator=(const XMLDataContainer&) = delete;

  // The element name (without "template:"), or the text of a text node.
  const String& GetName() const { return m_Name; }
  bool IsTemplate() const { return m_bTemplate; }
  bool IsText() const { return m_bText; }
  const std::vector<XMLDataContainerPtr>& GetChildren() const { return m_Children; }
  // The node's own attributes, in name order.
  const std::map<String, String, std::less<>>& GetAttributes() const { return m_Attributes; }
  const std::map<String, XMLDataContainerPtr, std::less<>>& GetTemplates() const { return m_Templates; }
  XMLDataContainerPtr GetParent() const { return m_pParent.lock(); }
  XMLDataContainerPtr GetTemplate() const { return m_pTemplate.lock(); }

  // The attribute, falling back to the template (and its template...); nullptr when none has it.
  const String* FindAttribute(std::string_view name) const;
  String GetAttribute(std::string_view name, std::string_view defaultValue = {}) const;
  // The first child with this element name; nullptr when none.
  XMLDataContainerPtr FindChild(std::string_view name) const;
  // The text of the node's text children, joined.
  String GetText() const;

 protected:
  friend class XMLTreeBuilder_c;

  String m_Name;
  bool m_bTemplate { false };
  bool m_bText { false };
  std::map<String, String, std::less<>> m_Attributes;
  std::vector<XMLDataContainerPtr> m_Children;
  std::map<String, XMLDataContainerPtr, std::less<>> m_Templates;
  std::weak_ptr<XMLDataContainer> m_pParent;
  std::weak_ptr<XMLDataContainer> m_pTemplate;
};

class XMLDataContainerRoot : public XMLDataContainer {
 public:
  XMLDataContainerRoot() = default;

  // A root loaded from a file (name relative to baseFolder when one is given). When loading
  // fails it logs "Failed to load XML file '%s'. xml error '%s'" and the root stays empty.
  [[nodiscard]] static std::shared_ptr<XMLDataContainerRoot> Create(const String& fileName,
                                                                    const String& baseFolder = String());

  // Loads a file as described above; replaces earlier contents. False (with the log line) when
  // neither the file nor its cache can be read and parsed.
  bool LoadFile(const String& fileName);
  // Builds the tree from BXML or XML bytes. False (with the log line) when they cannot be
  // parsed. pzName names the data in the log line.
  bool LoadFromMemory(const void* pData, size_t nSize, const char* pzName);

  bool IsLoaded() const { return m_bLoaded; }
  // Some offsets of the BXML data fell outside its block; the nodes they named were skipped.
  bool IsDamaged() const { return m_bDamaged; }
  // The resolved name of the file read (the XML file, or the cache when only that exists).
  const String& GetFileName() const { return m_FileName; }
  // Milliseconds of the monotonic clock when the tree was built.
  uint32_t GetLoadTime() const { return m_nLoadTime; }
  // The BXML data block the tree was built from and its number of top-level nodes.
  const std::vector<uint8_t>& GetBXMLData() const { return m_BXMLData; }
  uint32_t GetTopLevelCount() const { return m_nTopLevelCount; }
  // True when the last load parsed XML text (so the cache was or should have been written).
  bool WasParsedFromText() const { return m_bParsedText; }

 private:
  void Reset();
  bool ParseData(const uint8_t* pData, size_t nSize, String& error);
  void BuildTree(const uint8_t* pBlock, size_t nSize, uint32_t nTopLevelCount, bool bTruncated);

  String m_FileName;
  uint32_t m_nLoadTime { 0 };
  std::vector<uint8_t> m_BXMLData;
  uint32_t m_nTopLevelCount { 0 };
  bool m_bLoaded { false };
  bool m_bDamaged { false };
  bool m_bParsedText { false };
};

// Writes the root's BXML data as a file (explicit path, safe save).
[[nodiscard]] bool WriteBXML(const XMLDataContainerRoot& root, const String& fileName);

// The name of the cache of an XML file: the extension (from the last "." of the name part)
// replaced by ".bxml", or ".bxml" appended when there is none.
String GetBXMLCacheName(std::string_view fileName);

enum : uint32_t {
  XMLLOADFLAG_ExactName = 0x1,  // the name is used as given (no "Gui/Default/" look-up)
  XMLLOADFLAG_Reload = 0x2,     // always load anew, replacing a cached root
};

// Returns the root of a data file, loading it when needed; nullptr when it cannot be loaded.
// Without XMLLOADFLAG_ExactName the name is looked up as "Gui/Default/" + name and
// "Gui/Customized/" + name: when both carry the same non-zero revision ("$Change:") the
// customised file is used; when both are non-zero and differ, the default file is used and the
// observers hear of it; otherwise the default file is used. Any thread.
std::shared_ptr<XMLDataContainerRoot> LoadXMLDataContainer(const String& fileName, uint32_t nFlags);
// Whether a customised file has been used by the loader.
bool IsUsingCustomizedDataFiles();
// Told (name, customised revision, default revision) when a customised file is passed over
// because its revision differs. Runs on the loading thread.
using CustomizedRevisionObserver_t = std::function<void(const String& name, int nCustomized, int nDefault)>;
void AddCustomizedRevisionObserver(CustomizedRevisionObserver_t observer);
// Forgets cached roots, observers and the customised flag (tests).
void ResetXMLDataContainerLoader();
