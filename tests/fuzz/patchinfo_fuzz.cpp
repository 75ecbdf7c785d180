// libFuzzer entry: the patch information reader ("PatchInfoClient.txt") on arbitrary bytes, read
// whole and read from a position as the self-update does, then the version decision. Every key
// and value is one piece of one line of at most 1023 characters; any assertion is a finding.
#include <cstdint>
#include <cstdlib>

#include "FuzzSupport.h"
#include "core/IOBuffer.h"
#include "patch/PatchInfo.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Fuzz_n::Initialise();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  IOBuffer body(pData, nSize);
  PatchInfo_t info;
  ParsePatchInfo(body, info);
  for (const auto& [key, value] : info) {
    if (key.size() > 1023 || value.size() > 1023 || key.size() + value.size() >= 1023) abort();
    if (key.find_first_of("=\n") != String::npos || value.find('\n') != String::npos) abort();
  }
  // A second read from the middle only adds or replaces keys.
  PatchInfo_t again = info;
  IOBuffer tail(pData, nSize);
  (void)tail.Seek(static_cast<int64_t>(nSize / 2), IOSEEK_Start);
  ParsePatchInfo(tail, again);
  for (const auto& [key, value] : info) {
    if (again.count(key) == 0) abort();
  }
  SelfUpdateDecision_s decision = DecideSelfUpdate(info, "1.0.0", "0123456789abcdef0123456789abcdef");
  (void)decision.IsUpdateNeeded();
  auto found = info.find("PatchVersion");
  if (found != info.end()) {
    String trimmed = TrimWhiteSpace(found->second);
    if (!trimmed.empty() && (TrimWhiteSpace(trimmed) != trimmed)) abort();
    (void)IsHexHash(trimmed);
  }
  return 0;
}
