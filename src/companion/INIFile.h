// INIFile_c: the companion's reader of INI files ("pellora.ini", "paths.ini").
//
// Lines of at most 1023 characters, white space trimmed; "#", ";" and "//" start comments;
// "[name]" opens a section; "key = value" inside a section sets a value, a later one replacing
// an earlier one. A line without "=", starting with "=" or ending with "=" (an empty value) is
// ignored, as is everything before the first section. A leading UTF-8 byte order mark is
// skipped and CR LF line ends read as LF. Section and key names are compared without regard to
// case. Names and values are kept as UTF-8; a stored value that is not well-formed UTF-8 reads
// as empty. A line longer than 1023 characters is ignored whole (one log line), so that no
// piece of it can be mistaken for an entry.
//
// Owned by one caller; not shared between threads.
#pragma once

#include <map>
#include <string>
#include <string_view>

class INIFile_c {
 public:
  static constexpr size_t kMaxLineLength = 1023;
  // Configuration files are small; a larger file is refused rather than read into memory.
  static constexpr size_t kMaxFileSize = 16u * 1024u * 1024u;

  // Clears the reader, remembers the path and reads the file. False (and the reader left empty)
  // when the file cannot be opened or read.
  [[nodiscard]] bool Load(const std::string& path);
  void Clear();

  // The value of `key` in `section`; `defaultValue` when either is missing (or the names are not
  // well-formed UTF-8); empty when the stored value is not well-formed UTF-8.
  std::string GetString(std::string_view section, std::string_view key, std::string_view defaultValue) const;

  const std::string& Path() const { return m_Path; }

 private:
  void ParseLine(std::string_view line);

  std::string m_Path;
  // Folded section name -> folded key -> value.
  std::map<std::string, std::map<std::string, std::string>> m_Sections;
  // The folded name of the section being read; only valid while m_bInSection.
  std::string m_CurrentSection;
  bool m_bInSection = false;
};
