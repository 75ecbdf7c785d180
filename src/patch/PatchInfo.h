// The patch information file ("PatchInfoClient.txt") and the helpers of the self-update: the
// control server's base address, the line parser, the version decision and the file hash.
//
// The patch information is plain 8-bit text read line by line into a 1024-byte buffer (a longer
// line is cut after 1023 characters and its rest read as the next line); a line with "=" gives a
// key (text before the first "=") and a value (everything after it), both verbatim; a later key
// replaces an earlier value; lines without "=" are ignored.
//
// Pure functions except where noted; any thread.
#pragma once

#include <map>

#include "config/ConfigTree.h"
#include "core/IOBase.h"
#include "core/String.h"

using PatchInfo_t = std::map<String, String>;

// Reads every line of the stream (from its position) into info, replacing values of keys seen
// again; keys not in the stream stay.
void ParsePatchInfo(IOBase& body, PatchInfo_t& info);

// The control server's base address: "ControlHttpPatchAddr", else "HttpPatchAddr" (an empty
// value reports the assertion "!cUrl.empty()" and stays empty), with a "/" appended when
// missing, then "HttpPatchFolder". Callers append a name that starts with "/"; the run keeps the
// address of its first use (PatchEngine_c::GetPatchBaseUrl).
String MakePatchBaseUrl(const ConfigTree_t& config);

// The server addresses of a configuration, checked before a run uses them: "HttpPatchAddr"
// must be set and "ControlHttpPatchAddr" may be, each an http:// or https:// address with a
// host. Empty when both are usable; otherwise one line naming the key and saying what is wrong
// with it.
[[nodiscard]] String CheckServerAddresses(const ConfigTree_t& config);

// Whether text may replace "LocalConfig.xml": XML whose root element is "Config" and whose
// server addresses are usable (CheckServerAddresses). Empty when it may; otherwise what is wrong.
[[nodiscard]] String CheckConfigText(std::string_view text);

// What the patch information asks of the running update manager.
struct SelfUpdateDecision_s {
  bool m_bVersionDiffers { false };  // trimmed "PatchVersion" differs from the local version
  bool m_bExeHashDiffers { false };  // "PatchVersion" "x<md5>" names another executable
  bool IsUpdateNeeded() const { return m_bVersionDiffers || m_bExeHashDiffers; }
};
// Compares "PatchVersion" (when present) with the local version and the executable's MD5, and
// logs the two "different" lines (level 5, "Patcher").
[[nodiscard]] SelfUpdateDecision_s DecideSelfUpdate(const PatchInfo_t& info, const String& localVersion,
                                                    const String& exeHash);

// White space (space, tab, CR, LF, vertical tab, form feed) removed at both ends.
[[nodiscard]] String TrimWhiteSpace(std::string_view text);
// True for 32 hexadecimal digits.
[[nodiscard]] bool IsHexHash(std::string_view text);

// MD5 of the whole file as 32 lower-case hexadecimal digits; empty when it cannot be opened
// ("GetFileHash, Failed to open %s", level 3) or read whole ("GetFileHash, Failed to read %s
// (%d != %d)", level 4), both category "Main". Reads in 64 KiB blocks.
[[nodiscard]] String ComputeFileHash(const String& path);

// Logs "LocalConfig.xml:" and then every line of the file (256-byte reads) as its own line
// (level 5, "Main"); "Failed to open LocalConfig.xml" (level 3) when it cannot be opened.
void DumpConfigToLog(const String& path);
