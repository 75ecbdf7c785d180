#include "companion/INIFile.h"

#include "companion/CompanionLog.h"
#include "companion/CompanionPlatform.h"
#include "companion/Utf8.h"

namespace {

constexpr std::string_view kWhiteSpace = " \t\r\n\v\f";
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

std::string_view TrimLeft(std::string_view text) {
  size_t nStart = text.find_first_not_of(kWhiteSpace);
  return nStart == std::string_view::npos ? std::string_view() : text.substr(nStart);
}

std::string_view TrimRight(std::string_view text) {
  size_t nEnd = text.find_last_not_of(kWhiteSpace);
  return nEnd == std::string_view::npos ? std::string_view() : text.substr(0, nEnd + 1);
}

}  // namespace

void INIFile_c::Clear() {
  m_Path.clear();
  m_Sections.clear();
  m_CurrentSection.clear();
  m_bInSection = false;
}

bool INIFile_c::Load(const std::string& path) {
  Clear();
  m_Path = path;
  std::string bytes;
  if (!CompanionPlatform_n::ReadWholeFile(path, kMaxFileSize, bytes)) return false;

  std::string_view text(bytes);
  if (text.substr(0, kByteOrderMark.size()) == kByteOrderMark) text.remove_prefix(kByteOrderMark.size());
  size_t nLineNumber = 0;
  while (!text.empty()) {
    size_t nEnd = text.find('\n');
    std::string_view line = text.substr(0, nEnd);
    text.remove_prefix(nEnd == std::string_view::npos ? text.size() : nEnd + 1);
    ++nLineNumber;
    // Text mode: CR LF reads as LF.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > kMaxLineLength) {
      CompanionPrint("INIFile", "%s: line %zu is longer than %zu characters and is ignored", path.c_str(), nLineNumber,
                     kMaxLineLength);
      continue;
    }
    ParseLine(line);
  }
  m_CurrentSection.clear();
  m_bInSection = false;
  return true;
}

void INIFile_c::ParseLine(std::string_view line) {
  line = TrimRight(TrimLeft(line));
  if (line.empty() || line[0] == '#' || line[0] == ';' || line.substr(0, 2) == "//") return;

  if (line[0] == '[') {
    size_t nClose = line.find(']', 1);
    if (nClose == std::string_view::npos) return;
    m_CurrentSection = Utf8_n::FoldToLowerCase(line.substr(1, nClose - 1));
    m_bInSection = true;
    return;
  }
  if (!m_bInSection) return;

  size_t nEquals = line.find('=');
  if (nEquals == std::string_view::npos || nEquals == 0 || nEquals == line.size() - 1) return;
  std::string key = Utf8_n::FoldToLowerCase(TrimRight(line.substr(0, nEquals)));
  std::string_view value = TrimLeft(line.substr(nEquals + 1));
  m_Sections[m_CurrentSection][key] = std::string(value);
}

std::string INIFile_c::GetString(std::string_view section, std::string_view key, std::string_view defaultValue) const {
  if (!Utf8_n::IsWellFormed(section) || !Utf8_n::IsWellFormed(key)) return std::string(defaultValue);
  auto sectionEntry = m_Sections.find(Utf8_n::FoldToLowerCase(section));
  if (sectionEntry == m_Sections.end()) return std::string(defaultValue);
  auto keyEntry = sectionEntry->second.find(Utf8_n::FoldToLowerCase(key));
  if (keyEntry == sectionEntry->second.end()) return std::string(defaultValue);
  if (!Utf8_n::IsWellFormed(keyEntry->second)) return {};
  return keyEntry->second;
}
