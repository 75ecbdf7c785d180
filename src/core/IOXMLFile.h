// IOXMLFile: a tinyxml2 document bound to a file of the installation. Loading reads the whole
// file through the stream family (search folders, letter case); saving writes through a safe
// save, so a crash leaves the old or the new file, never a mix.
#pragma once

#include <string>

#include <tinyxml2.h>

class IOXMLFile : public tinyxml2::XMLDocument {
 public:
  IOXMLFile() = default;
  // Resolves the name at once (for reading, else as an explicit path) and keeps it.
  explicit IOXMLFile(const char* pzName);

  // Names of 1014 characters or more fail. Earlier contents are dropped first.
  [[nodiscard]] bool Load(const char* pzName);
  [[nodiscard]] bool Load() { return Load(m_Name.c_str()); }
  // A missing or over-long name raises an assertion and fails.
  [[nodiscard]] bool Save(const char* pzName);
  [[nodiscard]] bool Save() { return Save(m_Name.c_str()); }

  const std::string& GetName() const { return m_Name; }

 private:
  std::string m_Name;
};
