// libFuzzer entry: proxy discovery on arbitrary text, as a proxy list and as the value of the
// proxy environment variables. A chosen proxy has a host without list syntax and a port other
// than 0; a failed parse leaves host and port as they were; the list built from the environment
// never holds a value with list syntax.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "FuzzSupport.h"
#include "http/Proxy.h"
#include "platform/Environment.h"

namespace {

void CheckList(std::string_view list) {
  std::string host = "unchanged";
  uint16_t nPort = 1;
  if (!ParseProxyList(list, host, nPort)) {
    if (host != "unchanged" || nPort != 1) abort();
    return;
  }
  if (host.empty() || nPort == 0 || host.find_first_of(";:") != std::string::npos) abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Fuzz_n::Initialise();
  for (const char* pzName : { "all_proxy", "ALL_PROXY", "http_proxy", "HTTP_PROXY", "no_proxy", "NO_PROXY" }) {
    (void)Platform_n::UnsetEnv(pzName);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  std::string text(Fuzz_n::AsText(pData, nSize));
  CheckList(text);

  // The environment form: the first half as all_proxy, the rest as http_proxy.
  if (text.find('\0') != std::string::npos) return 0;
  std::string all = text.substr(0, text.size() / 2), http = text.substr(text.size() / 2);
  if (!Platform_n::SetEnv("all_proxy", all) || !Platform_n::SetEnv("http_proxy", http)) abort();
  std::string list = ProxyListFromEnvironment();
  size_t nStart = 0;
  while (nStart < list.size()) {
    size_t nEnd = list.find(';', nStart);
    if (nEnd == std::string::npos) nEnd = list.size();
    std::string_view entry = std::string_view(list).substr(nStart, nEnd - nStart);
    if (entry.substr(0, 5) == "http=") entry.remove_prefix(5);
    if (entry.empty() || entry.find_first_of("=; \t") != std::string_view::npos) abort();
    nStart = nEnd + 1;
  }
  CheckList(list);
  std::string host;
  uint16_t nPort = 0;
  (void)DiscoverProxy(0, host, nPort);
  (void)Platform_n::UnsetEnv("all_proxy");
  (void)Platform_n::UnsetEnv("http_proxy");
  return 0;
}
