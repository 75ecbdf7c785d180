/*
 * Opens, writes and closes the marker in one call, reporting any failed step by a log line and
 * false.
 */
#include "core/StatusFile.h"

#include "core/Debug.h"
#include "core/IOFile.h"

bool WriteStatusFile(std::string_view text) {
  IOFile file;
  if (!file.Open(IOFILEFLAG_Write | IOFILEFLAG_Truncate | IOFILEFLAG_ExplicitPath, STATUSFILE_Name)) {
    dbPrint(DBLEVEL_Error, "Main", "Unable to write %s\n", STATUSFILE_Name);
    return false;
  }
  file.WriteText(text, true);
  bool bOk = !file.HasError();
  // A failed close also counts as a failed write, even when no earlier error was seen.
  if (!file.Close()) bOk = false;
  if (!bOk) dbPrint(DBLEVEL_Error, "Main", "Unable to write %s\n", STATUSFILE_Name);
  return bOk;
}
