// ScaleformURLBuilder_c: where the movie and its files are loaded from. The base folder is chosen
// once, at construction: the named value "CustomGui" when it names an existing path, else
// "GUI/Default/Flash" resolved through the file search paths (each search path in order, then the
// path unchanged; names resolve case-insensitively), followed by "/". A URL beginning with "rdb:"
// (case-sensitive) is passed on unchanged; any other URL is prefixed with the base folder.
//
// A plain value; main thread (the named values and search paths are read at construction).
#pragma once

#include "core/String.h"

inline constexpr const char* URLBUILDER_CustomGuiKey = "CustomGui";
inline constexpr const char* URLBUILDER_DefaultFolder = "GUI/Default/Flash";

class ScaleformURLBuilder_c {
 public:
  ScaleformURLBuilder_c();

  // The base folder, ending in "/" ("/" alone when nothing resolved).
  const String& GetBaseFolder() const { return m_BaseFolder; }
  [[nodiscard]] String BuildURL(const String& url) const;

 private:
  String m_BaseFolder;
};
