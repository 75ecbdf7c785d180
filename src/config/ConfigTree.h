// The configuration: read-only settings from the installation's "LocalConfig.xml" (server
// addresses, file names, limits), which the maker's server replaces at every run.
//
// ConfigTree_t is the tree itself, a plain value (one thread at a time). A node has a text value
// and, per child name, a list of child nodes addressed by a 0-based index. From XML: with a root
// element "Config" its children are the top-level keys, any other root element is itself a
// top-level key; a child element's index is its decimal "ID" attribute, else the number of
// earlier siblings of the same name; an element whose first child is text gets that text.
// Building into an existing tree keeps the keys that the new document lacks.
//
// Keys are paths "A/B[1]/C": components separated by "/", each with an optional "[n]" (a C
// integer literal: decimal, "0x" hexadecimal, leading-zero octal); no "[n]" means index 0. An
// index beyond a list's end means the first element. When the node found is missing or has an
// empty value, the rightmost "[n]" is removed and the look-up starts again.
//
// The process-wide configuration (namespace cfg) is written at start-up and rewritten by the
// download thread when a new file arrives; readers on any thread always see one whole tree:
// a load builds a new tree from a copy and swaps it in at once.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string_view>

#include "core/String.h"

namespace tinyxml2 {
class XMLDocument;
class XMLElement;
}  // namespace tinyxml2

struct ConfigNode_s {
  String m_Value;
  // Child name -> index -> node. A list's length is its highest index + 1; missing indices
  // below that read as empty nodes.
  std::map<String, std::map<uint32_t, ConfigNode_s>, std::less<>> m_Children;
};

class ConfigTree_t {
 public:
  // Parses XML text and builds it into the tree. False (tree unchanged, a log line naming
  // pzSource) when the text is not XML.
  [[nodiscard]] bool LoadText(std::string_view text, const char* pzSource = "config");
  // Builds a parsed document into the tree.
  void AddDocument(const tinyxml2::XMLDocument& document);

  // The value at path (with the index fall-back); defaultValue when missing or empty.
  String GetString(std::string_view path, std::string_view defaultValue = {}) const;
  // GetString(path, ""): true exactly for "Yes" or "True" in any letter case.
  bool GetBool(std::string_view path) const;
  // Whether the path names a node (with or without a value).
  bool HasKey(std::string_view path) const;
  bool IsEmpty() const { return m_Root.m_Children.empty(); }
  void Clear() { m_Root = ConfigNode_s {}; }

 private:
  // The node at path without the fall-back; nullptr when a name is missing.
  const ConfigNode_s* Walk(std::string_view path) const;

  ConfigNode_s m_Root;
};

// Reads a configuration file through the search folders and joins its lines without their line
// ends. False when it cannot be read.
[[nodiscard]] bool ReadConfigText(const char* pzPath, String& text);

namespace cfg {

// Reads the file (lines joined), parses it and builds it into the configuration. False (the
// configuration unchanged, a log line) when the file cannot be read or parsed. Any thread;
// loads are serialised.
[[nodiscard]] bool LoadConfig(const char* pzPath);
String GetString(std::string_view path, std::string_view defaultValue = {});
bool GetBool(std::string_view path);
bool HasKey(std::string_view path);
// The current tree; it never changes while it is held.
std::shared_ptr<const ConfigTree_t> GetSnapshot();
// Forgets everything (tests).
void ResetConfig();

}  // namespace cfg
