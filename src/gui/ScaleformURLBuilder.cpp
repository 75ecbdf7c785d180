/*
 * Picks the movie's base folder once, from the custom setting or the search paths, and puts it
 * before relative addresses.
 */
#include "gui/ScaleformURLBuilder.h"

#include <string>

#include "config/DistributedValue.h"
#include "core/Debug.h"
#include "core/FileSystem.h"
#include "core/IOFile.h"

ScaleformURLBuilder_c::ScaleformURLBuilder_c() {
  String base = DistributedValue_c::GetValueText(URLBUILDER_CustomGuiKey);
  std::string found;
  if (base.empty() || !FileExists(base)) {
    // Drops a custom path that does not exist, so it cannot remain when the default is not found
    // either.
    base.clear();
    if (ResolvePath(found, URLBUILDER_DefaultFolder, IOFILEFLAG_Read)) base = found;
  }
  m_BaseFolder = base + "/";
  dbPrint(DBLEVEL_Detail1, "Scaleform", "Movie folder: %s\n", m_BaseFolder.c_str());
}

String ScaleformURLBuilder_c::BuildURL(const String& url) const {
  if (url.rfind("rdb:", 0) == 0) return url;
  return m_BaseFolder + url;
}
