/*
 * Loads and saves an XML document through the file layer instead of the parser's own file
 * functions. Load reads the whole file into a buffer and parses that; Save prints to memory first
 * and then writes the text as a safe save.
 */
#include "core/IOXMLFile.h"

#include <cstring>

#include "core/Assert.h"
#include "core/Debug.h"
#include "core/FileSystem.h"
#include "core/IOBuffer.h"
#include "core/IOFile.h"

// Only records the name, without loading; a name that cannot be resolved is kept in normalised
// form.
IOXMLFile::IOXMLFile(const char* pzName) {
  if (pzName == nullptr) return;
  std::string resolved;
  if (ResolvePath(resolved, pzName, IOFILEFLAG_Read)) {
    m_Name = resolved;
  } else {
    m_Name = NormalisedPath(pzName);
  }
}

bool IOXMLFile::Load(const char* pzName) {
  // Clearing first means a failed load never leaves the previous document's content, while m_Name
  // changes only on success.
  Clear();
  if (pzName == nullptr || strlen(pzName) >= 1014) return false;
  std::string resolved;
  if (!ResolvePath(resolved, pzName, IOFILEFLAG_Read)) return false;
  IOBuffer buffer;
  if (!IOBuffer::LoadFile(buffer, resolved.c_str(), true)) return false;
  if (!buffer.Seek(0, IOSEEK_End) || !buffer.WriteU8(0)) return false;
  // The length leaves out the zero just appended: a 7-byte file gives a buffer of 8 and 7 are
  // parsed.
  if (Parse(reinterpret_cast<const char*>(buffer.GetData()), buffer.GetSize() - 1) != tinyxml2::XML_SUCCESS) {
    dbPrint(DBLEVEL_Warning, "XMLObject", "Failed to parse %s: %s\n", resolved.c_str(), ErrorStr());
    return false;
  }
  m_Name = resolved;
  return true;
}

bool IOXMLFile::Save(const char* pzName) {
  if (pzName == nullptr || pzName[0] == '\0') {
    AssertFailedFormat("false", __FILE__, __LINE__, ASSERTFLAG_ReturnToBreak, "IOXMLFile Unable to save File!\n");
    return false;
  }
  if (strlen(pzName) >= 1024) {
    AssertFailedFormat("false", __FILE__, __LINE__, ASSERTFLAG_ReturnToBreak,
                       "IOXMLFile Unable to save File: Filename[%s]\n", pzName);
    return false;
  }
  std::string resolved;
  if (!ResolvePath(resolved, pzName, IOFILEFLAG_Write)) return false;
  tinyxml2::XMLPrinter printer;
  Print(&printer);
  IOFile file;
  // The path is already resolved, so ExplicitPath keeps it from being searched for again.
  if (!file.Open(IOFILEFLAG_Write | IOFILEFLAG_Truncate | IOFILEFLAG_ExplicitPath | IOFILEFLAG_SafeSave, resolved)) {
    return false;
  }
  // CStrSize counts the terminating zero, which does not belong in the file.
  size_t nSize = static_cast<size_t>(printer.CStrSize() > 0 ? printer.CStrSize() - 1 : 0);
  (void)file.Write(printer.CStr(), nSize);
  // The ignored Write result is not lost: a short write sets the error bit, and Close then returns
  // false.
  return file.Close();
}
