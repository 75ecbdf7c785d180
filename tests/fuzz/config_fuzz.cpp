// libFuzzer entry: the configuration loader. The first line of the input is a key path, the rest
// is a configuration document; the document is built into a tree twice (as a reload does) and
// the path is looked up. The same document is also read as the XML form of a Message, as the
// preference loader reads "Archive" elements.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include <tinyxml2.h>

#include "FuzzSupport.h"
#include "config/ConfigTree.h"
#include "core/Message.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Fuzz_n::Initialise();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  std::string_view input(reinterpret_cast<const char*>(pData), nSize);
  size_t nLineEnd = input.find('\n');
  std::string_view path = input.substr(0, nLineEnd);
  std::string_view document = nLineEnd == std::string_view::npos ? std::string_view() : input.substr(nLineEnd + 1);

  ConfigTree_t tree;
  if (!tree.LoadText(document, "fuzz")) {
    if (!tree.IsEmpty()) abort();  // a failed load changes nothing
    return 0;
  }
  String value = tree.GetString(path, "\x01");
  bool bHasKey = tree.HasKey(path);
  (void)tree.GetBool(path);
  ConfigTree_t reloaded = tree;
  if (!reloaded.LoadText(document, "fuzz") || reloaded.GetString(path, "\x01") != value ||
      reloaded.HasKey(path) != bHasKey) {
    abort();  // building the same document again changes no look-up
  }

  tinyxml2::XMLDocument xml;
  if (xml.Parse(document.data(), document.size()) == tinyxml2::XML_SUCCESS && xml.RootElement() != nullptr) {
    Message message;
    message.FromXml(xml.RootElement());
    std::vector<uint8_t> flat = message.Flatten();
    Message back;
    if (back.Unflatten(flat.data(), flat.size()) != 0) abort();
  }
  return 0;
}
