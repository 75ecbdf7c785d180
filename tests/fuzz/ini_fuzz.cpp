// libFuzzer entry: the companion's INI reader on a file of arbitrary bytes, then look-ups of
// every section and key the text seems to name (and a few fixed ones). A value read back is
// well-formed UTF-8 of at most one line, or the default; any crash or assertion is a finding.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzSupport.h"
#include "companion/INIFile.h"
#include "companion/Utf8.h"

namespace {

std::string_view Trim(std::string_view text) {
  size_t nStart = text.find_first_not_of(" \t\r");
  if (nStart == std::string_view::npos) return {};
  return text.substr(nStart, text.find_last_not_of(" \t\r") - nStart + 1);
}

void Check(const INIFile_c& ini, std::string_view section, std::string_view key) {
  std::string value = ini.GetString(section, key, "\x01");
  if (value == "\x01") return;
  if (!Utf8_n::IsWellFormed(value) || value.find('\n') != std::string::npos || value.size() > INIFile_c::kMaxLineLength)
    abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Fuzz_n::Initialise();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  static const std::string s_Path = Fuzz_n::ScratchPath("pellora.ini");
  Fuzz_n::WriteScratchFile(s_Path, pData, nSize);
  INIFile_c ini;
  if (!ini.Load(s_Path)) abort();  // any file that opens is read

  std::string_view text = Fuzz_n::AsText(pData, nSize);
  std::vector<std::string_view> sections { "General", "Paths" };
  std::vector<std::string_view> keys { "Enabled", "LogFile" };
  size_t nStart = 0;
  while (nStart < text.size() && sections.size() + keys.size() < 64) {
    size_t nEnd = text.find('\n', nStart);
    if (nEnd == std::string_view::npos) nEnd = text.size();
    std::string_view line = Trim(text.substr(nStart, nEnd - nStart));
    nStart = nEnd + 1;
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      sections.push_back(Trim(line.substr(1, line.size() - 2)));
    } else if (size_t nEquals = line.find('='); nEquals != std::string_view::npos) {
      keys.push_back(Trim(line.substr(0, nEquals)));
    }
  }
  for (std::string_view section : sections) {
    for (std::string_view key : keys) Check(ini, section, key);
  }
  return 0;
}
