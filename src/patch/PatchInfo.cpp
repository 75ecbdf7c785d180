/*
 * Turns patch text, configuration and local files into the answers a self-update is decided on.
 * ParsePatchInfo fills the map that DecideSelfUpdate reads, and CheckConfigText runs a candidate
 * configuration through CheckServerAddresses. No state is kept between calls. An empty result
 * means opposite things: success from the two checks, failure from ComputeFileHash.
 */
#include "patch/PatchInfo.h"

#include <algorithm>

#include <tinyxml2.h>

#include "config/ConfigTree.h"
#include "core/Assert.h"
#include "core/Debug.h"
#include "core/Hash.h"
#include "core/IOFile.h"

namespace {

constexpr size_t kLineBufferSize = 1024;
constexpr size_t kConfigLineBufferSize = 256;
constexpr size_t kHashBlockSize = 65536;

// Literal comparisons keep the locale out and need no cast for bytes above 127, as std::isspace
// would.
bool IsWhiteSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

}  // namespace

void ParsePatchInfo(IOBase& body, PatchInfo_t& info) {
  char line[kLineBufferSize];
  while (body.ReadLine(line, sizeof(line), false)) {
    std::string_view text(line);
    size_t nEquals = text.find('=');
    if (nEquals == std::string_view::npos) continue;
    // "a=b=c" gives key "a" and value "b=c". The copies are needed because text points into the
    // buffer the next ReadLine overwrites.
    info[String(text.substr(0, nEquals))] = String(text.substr(nEquals + 1));
  }
}

namespace {

// What is wrong with a server address; empty when it is usable.
String ServerAddressProblem(const char* pzKey, const String& value, bool bRequired) {
  if (value.empty()) return bRequired ? StringPrintf("The setting \"%s\" is missing.", pzKey) : String();
  std::string_view rest = value;
  bool bHttp = false;
  for (std::string_view scheme : { std::string_view("http://"), std::string_view("https://") }) {
    if (rest.size() >= scheme.size() && EqualsNoCase(rest.substr(0, scheme.size()), scheme)) {
      rest.remove_prefix(scheme.size());
      bHttp = true;
      break;
    }
  }
  std::string_view host = rest.substr(0, rest.find_first_of("/:?#"));
  // Refuses spaces and control characters anywhere in the value. Without the cast, UTF-8 bytes
  // would be negative where char is signed and be refused too.
  bool bPrintable = std::all_of(value.begin(), value.end(), [](char c) { return static_cast<unsigned char>(c) > ' '; });
  if (bHttp && !host.empty() && bPrintable) return {};
  return StringPrintf("The setting \"%s\" holds \"%s\", which is not an http:// or https:// address of a server.",
                      pzKey, value.c_str());
}

}  // namespace

String CheckServerAddresses(const ConfigTree_t& config) {
  String problem = ServerAddressProblem("HttpPatchAddr", config.GetString("HttpPatchAddr", ""), true);
  if (problem.empty())
    problem = ServerAddressProblem("ControlHttpPatchAddr", config.GetString("ControlHttpPatchAddr", ""), false);
  return problem;
}

String CheckConfigText(std::string_view text) {
  tinyxml2::XMLDocument document;
  if (document.Parse(text.data(), text.size()) != tinyxml2::XML_SUCCESS) {
    return StringPrintf("it is not XML (%s)", document.ErrorStr());
  }
  const tinyxml2::XMLElement* pRoot = document.RootElement();
  // A document holding just a comment parses without error yet has no root, hence the null test
  // before Name.
  if (pRoot == nullptr || std::string_view(pRoot->Name()) != "Config") {
    return StringPrintf("its root element is <%s>, not <Config>", pRoot != nullptr ? pRoot->Name() : "");
  }
  // A temporary tree, so checking a candidate leaves the configuration in use alone.
  ConfigTree_t config;
  config.AddDocument(document);
  return CheckServerAddresses(config);
}

String MakePatchBaseUrl(const ConfigTree_t& config) {
  String url = config.GetString("ControlHttpPatchAddr", "");
  if (url.empty()) url = config.GetString("HttpPatchAddr", "");
  if (url.empty()) {
    AssertFailed("!cUrl.empty()", __FILE__, __LINE__, 0);
  } else if (url.back() != '/') {
    url += '/';
  }
  url += config.GetString("HttpPatchFolder", "");
  return url;
}

String TrimWhiteSpace(std::string_view text) {
  // The range is half open. For blank text nStart reaches nEnd, the second loop does not run and
  // the result is empty.
  size_t nStart = 0, nEnd = text.size();
  while (nStart < nEnd && IsWhiteSpace(text[nStart])) ++nStart;
  while (nEnd > nStart && IsWhiteSpace(text[nEnd - 1])) --nEnd;
  return String(text.substr(nStart, nEnd - nStart));
}

bool IsHexHash(std::string_view text) {
  if (text.size() != 32) return false;
  for (char c : text) {
    bool bHex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!bHex) return false;
  }
  return true;
}

SelfUpdateDecision_s DecideSelfUpdate(const PatchInfo_t& info, const String& localVersion, const String& exeHash) {
  SelfUpdateDecision_s decision;
  auto it = info.find("PatchVersion");
  // Without the key both flags stay false, so no update is asked for.
  if (it == info.end()) return decision;
  String version = TrimWhiteSpace(it->second);
  // Tests for difference, not order: a lower published version counts as well.
  if (version != localVersion) {
    dbPrint(DBLEVEL_Important, "Patcher", "PatchVersions are different (%s != %s)\n", localVersion.c_str(),
            version.c_str());
    decision.m_bVersionDiffers = true;
  }
  // Independent of the test above: with "xabc" as both versions and an executable hash of "abd",
  // only the hash flag is set. The comparison is case-sensitive, so both hashes need the same
  // letter case.
  if (!version.empty() && version[0] == 'x') {
    String publishedHash = version.substr(1);
    if (publishedHash != exeHash) {
      dbPrint(DBLEVEL_Important, "Patcher", "Exe hash and PatchVersion are different (%s != %s)\n", exeHash.c_str(),
              publishedHash.c_str());
      decision.m_bExeHashDiffers = true;
    }
  }
  return decision;
}

String ComputeFileHash(const String& path) {
  IOFile file;
  if (!file.Open(IOFILEFLAG_Read | IOFILEFLAG_ExplicitPath, path)) {
    dbPrint(DBLEVEL_Warning, "Main", "GetFileHash, Failed to open %s\n", path.c_str());
    return {};
  }
  // The size is taken once and caps each read: 70000 bytes are read as 65536 and then 4464. An
  // empty file skips the loop and still yields a hash, not the empty text of a failure.
  uint64_t nSize = file.GetSize();
  MD5Context_c context;
  std::vector<uint8_t> block(kHashBlockSize);
  uint64_t nRead = 0;
  while (nRead < nSize) {
    uint64_t nGot = file.Read(block.data(), std::min<uint64_t>(block.size(), nSize - nRead));
    // Ends the loop when the file gives less than its size promised; the check below then rejects
    // the partial hash.
    if (nGot == 0) break;
    context.Update(block.data(), nGot);
    nRead += nGot;
  }
  if (nRead != nSize) {
    dbPrint(DBLEVEL_Error, "Main", "GetFileHash, Failed to read %s (%d != %d)\n", path.c_str(), static_cast<int>(nRead),
            static_cast<int>(nSize));
    return {};
  }
  return HashToHex(context.Final());
}

void DumpConfigToLog(const String& path) {
  IOFile file;
  if (!file.Open(IOFILEFLAG_Read | IOFILEFLAG_ExplicitPath, path)) {
    dbPrint(DBLEVEL_Warning, "Main", "Failed to open LocalConfig.xml\n");
    return;
  }
  dbPrint(DBLEVEL_Important, "Main", "LocalConfig.xml:\n");
  // One byte goes to the terminator, so a line of 600 characters is logged as pieces of 255, 255
  // and 90.
  char line[kConfigLineBufferSize];
  while (file.ReadLine(line, sizeof(line), false)) dbPrint(DBLEVEL_Important, "Main", "%s\n", line);
}
