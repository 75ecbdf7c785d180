// libFuzzer entry: the mark-up tag tokeniser, the entity decoder and the escaping on arbitrary
// text. Escaped text must contain none of the escaped characters and decode back to itself.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

#include "FuzzSupport.h"
#include "text/HTMLTag.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Fuzz_n::Initialise();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  std::string text(reinterpret_cast<const char*>(pData), nSize);
  std::map<String, String> attributes;
  (void)TokenizeHTMLTag(text, attributes);
  for (const auto& [name, value] : attributes) {
    for (char c : name) {
      if (c >= 'A' && c <= 'Z') abort();  // names are lower-cased
    }
    (void)DecodeHTMLEntities(value);
  }
  std::string escaped = EscapeForMarkup(text);
  if (escaped.find_first_of("$\\<>\t\n\"'") != std::string::npos) abort();
  if (DecodeHTMLEntities(escaped) != text) abort();
  return 0;
}
