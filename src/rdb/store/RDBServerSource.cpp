/*
 * Stands in for a server source that is not available: creation logs one line and yields nullptr,
 * and the two name lookups find the source by its kind.
 */
#include "rdb/store/RDBServerSource.h"

#include "core/Debug.h"
#include "rdb/store/ResourceManager.h"

RDBServerSource_c* CreateRDBServerSource() {
  // This system never has a project configuration: the line is routine, for the log alone.
  dbPrint(DBLEVEL_Error | DBFLAG_LogOnly, "ResourceManager", "%s",
          "No project defined, you are missing the project configuration keys or they are pointing to a non existing "
          "project, running lumenhold control center and selecting a project should fix it");
  return nullptr;
}

String GetServerDatasetName() {
  // The static cast is unchecked and relies on the kind: RDBServerSource_c reports
  // RDBSOURCEKIND_Server from GetKind.
  auto* pSource = static_cast<RDBServerSource_c*>(FindSourceByKind(RDBSOURCEKIND_Server));
  return pSource ? pSource->GetDatasetName() : String();
}

String GetServerHostName() {
  auto* pSource = static_cast<RDBServerSource_c*>(FindSourceByKind(RDBSOURCEKIND_Server));
  return pSource ? pSource->GetHostName() : String();
}
