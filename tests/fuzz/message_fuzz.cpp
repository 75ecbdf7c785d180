// libFuzzer entry: Message::Unflatten on arbitrary bytes. A buffer that reads must flatten to
// the same size, read back again, print to XML and read back from it; any assertion is a finding.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include <tinyxml2.h>

#include "FuzzSupport.h"
#include "core/Message.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Fuzz_n::Initialise();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  Message message;
  if (message.Unflatten(pData, nSize) != 0) {
    if (!message.IsEmpty() || message.FlattenedSize() != 4) abort();
    return 0;
  }
  std::vector<uint8_t> flat = message.Flatten();
  if (flat.size() != message.FlattenedSize()) abort();
  Message again;
  if (again.Unflatten(flat.data(), flat.size()) != 0 || again.GetFields().size() != message.GetFields().size()) abort();
  Message twice;
  std::vector<uint8_t> flatAgain = again.Flatten();
  if (twice.Unflatten(flatAgain.data(), flatAgain.size()) != 0 || !(twice == message)) abort();

  for (const MessageField_s& field : message.GetFields()) {
    for (uint32_t i = 0; i < field.m_nCount && i < 64; ++i) {
      Variant value;
      if (Message::GetElementVariant(field, i, value)) (void)value.ToText();
    }
    int32_t nValue = 0;
    (void)message.FindInt(field.m_Name, nValue);
  }

  tinyxml2::XMLDocument document;
  tinyxml2::XMLElement* pRoot = document.NewElement("Root");
  document.InsertEndChild(pRoot);
  message.ToXml(pRoot);
  Message fromXml;
  fromXml.FromXml(pRoot);
  if (message.FlattenedSize() <= VARIANT_MaxPayload) {
    Variant archive(message);
    if (!(archive == archive)) abort();
  }
  return 0;
}
