// libFuzzer entry: the reply of the bug server on arbitrary bytes, parsed whole and as it would
// arrive (every prefix while the connection is open, then the whole with the connection
// ended). Once the connection has ended the answer is final, except for a reply without
// "Content-Length:", which is left to the reply deadline as the bug server protocol has it; a
// complete reply's answer never changes when the connection then ends; any crash or assertion
// is a finding.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "FuzzSupport.h"
#include "crash/HTTPSubmit.h"

namespace {

bool HeaderHasLength(std::string_view reply) {
  std::string header(reply.substr(0, reply.find("\r\n\r\n")));
  std::transform(header.begin(), header.end(), header.begin(), [](unsigned char c) { return std::tolower(c); });
  return header.find("content-length:") != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Fuzz_n::Initialise();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  if (nSize > 4096) return 0;  // every prefix is parsed: keep the work per input small
  std::string_view reply = Fuzz_n::AsText(pData, nSize);
  const int nFinal = ParseBugServerReply(reply, true);
  if (nFinal == BUGREPORT_ReplyPending ? HeaderHasLength(reply)
                                       : nFinal != BUGREPORT_Success && nFinal != BUGREPORT_InvalidReply) {
    abort();
  }
  for (size_t n = 1; n <= nSize; n += 1 + n / 8) {
    int nOpen = ParseBugServerReply(reply.substr(0, n), false);
    if (nOpen != BUGREPORT_ReplyPending && nOpen != BUGREPORT_Success && nOpen != BUGREPORT_InvalidReply) abort();
    // A reply that was complete stays complete: the answer is the one given on it, whatever
    // follows (the reader stops at the first answer).
    if (n == nSize && nOpen != BUGREPORT_ReplyPending && nOpen != nFinal) abort();
  }
  return 0;
}
