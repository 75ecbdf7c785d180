// libFuzzer entry: the BXML reader (and, for inputs without the BXML magic, the XML path that
// builds a data block). Damaged offsets must be skipped without reading outside the block; a
// block built from XML must read back as the same tree, undamaged.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "FuzzSupport.h"
#include "core/BinaryXML.h"
#include "core/XMLDataContainer.h"

namespace {

void Visit(const XMLDataContainer& node, int nDepth) {
  (void)node.GetText();
  for (const auto& [name, value] : node.GetAttributes()) (void)node.FindAttribute(name);
  (void)node.FindAttribute("missing");
  (void)node.GetTemplate();
  if (nDepth > BXML_MaxDepth + 1) abort();
  for (const XMLDataContainerPtr& pChild : node.GetChildren()) Visit(*pChild, nDepth + 1);
}

bool SameTree(const XMLDataContainer& a, const XMLDataContainer& b) {
  if (a.GetName() != b.GetName() || a.IsText() != b.IsText() || a.IsTemplate() != b.IsTemplate() ||
      a.GetAttributes() != b.GetAttributes() || a.GetChildren().size() != b.GetChildren().size()) {
    return false;
  }
  for (size_t i = 0; i < a.GetChildren().size(); ++i) {
    if (!SameTree(*a.GetChildren()[i], *b.GetChildren()[i])) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Fuzz_n::Initialise();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  auto pRoot = std::make_shared<XMLDataContainerRoot>();
  if (!pRoot->LoadFromMemory(pData, nSize, "fuzz")) return 0;
  Visit(*pRoot, 0);
  if (pRoot->WasParsedFromText()) {
    if (pRoot->IsDamaged()) abort();
    std::vector<uint8_t> image = EncodeBXMLFile(pRoot->GetBXMLData(), pRoot->GetTopLevelCount(), nSize % 2 == 1);
    auto pBinary = std::make_shared<XMLDataContainerRoot>();
    if (!pBinary->LoadFromMemory(image.data(), image.size(), "fuzz") || pBinary->IsDamaged() ||
        !SameTree(*pRoot, *pBinary)) {
      abort();
    }
  }
  return 0;
}
