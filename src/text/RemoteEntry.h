// RemoteEntry_c: a localised reference to a text of the database (category, number, optional key
// name, flags and decryption key string), made from a category and a key name, from a plain key
// (category 100) or from mark-up ("<localized id=\"5\" category=\"Patcher\" >"). GetString reads
// the stored text; ToMarkup writes the reference back as mark-up.
//
// A plain value (the reference counting of the user-interface framework sits above this library);
// one thread at a time per object, any thread for the lookups.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/String.h"

class RemoteEntry_c {
 public:
  RemoteEntry_c() = default;
  // Number = ElfHash(keyName).
  RemoteEntry_c(uint32_t nCategory, const String& keyName);
  // A plain key (category 100) or, when text begins with "<", a mark-up tag.
  [[nodiscard]] static RemoteEntry_c FromString(std::string_view text);

  // The stored text (decrypted and stripped, not rendered); empty when missing (reported once).
  [[nodiscard]] String GetString() const;
  // <localized token="%s" category="%d" flags="%s" key="%s" > with a key name, else
  // <localized id="%d" category="%d" flags="%s" key="%s" >.
  [[nodiscard]] String ToMarkup() const;

  uint32_t GetCategory() const { return m_nCategory; }
  uint32_t GetNumber() const { return m_nNumber; }
  const String& GetKeyName() const { return m_KeyName; }
  uint32_t GetFlags() const { return m_nFlags; }
  const String& GetKeyString() const { return m_KeyString; }

 private:
  uint32_t m_nCategory { 100 };
  uint32_t m_nNumber { 0 };
  String m_KeyName;
  uint32_t m_nFlags { 0 };
  String m_KeyString;
};
