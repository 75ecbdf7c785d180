#include "http/Proxy.h"

#include <optional>

#include "core/Debug.h"
#include "platform/Environment.h"

namespace {

constexpr const char* kCategory = "Proxy";

std::string_view Trim(std::string_view text) {
  size_t nStart = text.find_first_not_of(" \t");
  if (nStart == std::string_view::npos) return {};
  size_t nEnd = text.find_last_not_of(" \t");
  return text.substr(nStart, nEnd - nStart + 1);
}

// The decimal number at the start of text, wrapped to 16 bits as the settings reader did.
uint16_t ParsePort(std::string_view text) {
  uint32_t nValue = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    nValue = (nValue * 10 + static_cast<uint32_t>(c - '0')) & 0xFFFFFFu;
  }
  return static_cast<uint16_t>(nValue & 0xFFFF);
}

std::optional<std::string> FirstSetVariable(const char* pzLower, const char* pzUpper) {
  for (const char* pzName : { pzLower, pzUpper }) {
    std::optional<std::string> value = Platform_n::GetEnv(pzName);
    if (value && !Trim(*value).empty()) return std::string(Trim(*value));
  }
  return std::nullopt;
}

// "[scheme://][user[:password]@]host[:port][/path]" -> "[http://]host[:port]"; empty when the
// value names another protocol's proxy or holds characters of the list syntax.
std::string ReduceProxyValue(const char* pzVariable, std::string_view value) {
  std::string_view rest = value;
  std::string_view scheme;
  size_t nScheme = rest.find("://");
  if (nScheme != std::string_view::npos) {
    scheme = rest.substr(0, nScheme);
    rest.remove_prefix(nScheme + 3);
  }
  if (!scheme.empty() && scheme != "http" && scheme != "HTTP") {
    dbPrint(DBLEVEL_Warning, kCategory, "%s names a %.*s proxy; only HTTP proxies are used\n", pzVariable,
            static_cast<int>(scheme.size()), scheme.data());
    return {};
  }
  rest = rest.substr(0, rest.find('/'));
  size_t nAt = rest.rfind('@');
  if (nAt != std::string_view::npos) rest.remove_prefix(nAt + 1);
  if (rest.empty() || rest.find_first_of(";= \t") != std::string_view::npos) {
    dbPrint(DBLEVEL_Warning, kCategory, "%s holds no usable proxy address\n", pzVariable);
    return {};
  }
  return std::string(rest);
}

// One list entry, "[scheme=][scheme://]host[:port]", as host and port (80 when none is given).
// False for a port of 0 (also what a non-number gives).
bool SplitProxyEntry(std::string_view entry, std::string& host, uint16_t& nPort) {
  std::string_view text = entry;
  size_t nEquals = text.find('=');
  if (nEquals != std::string_view::npos) text.remove_prefix(nEquals + 1);
  size_t nScheme = text.find("://");
  if (nScheme != std::string_view::npos) text.remove_prefix(nScheme + 3);
  nPort = 80;
  size_t nColon = text.find(':');
  if (nColon != std::string_view::npos) {
    nPort = ParsePort(text.substr(nColon + 1));
    if (nPort == 0) return false;
    text = Trim(text.substr(0, nColon));
  }
  host = std::string(text);
  return true;
}

// "%41" -> "A"; a "%" without two hexadecimal digits stays as it is.
std::string PercentDecode(std::string_view text) {
  auto Digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string decoded;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && Digit(text[i + 1]) >= 0 && Digit(text[i + 2]) >= 0) {
      decoded += static_cast<char>(Digit(text[i + 1]) * 16 + Digit(text[i + 2]));
      i += 2;
    } else {
      decoded += text[i];
    }
  }
  return decoded;
}

// The "user[:password]" part of "[scheme://]user[:password]@host...", empty when none.
std::string_view UserInfo(std::string_view value) {
  size_t nScheme = value.find("://");
  if (nScheme != std::string_view::npos) value.remove_prefix(nScheme + 3);
  value = value.substr(0, value.find('/'));
  size_t nAt = value.rfind('@');
  return nAt == std::string_view::npos ? std::string_view() : value.substr(0, nAt);
}

}  // namespace

bool ParseProxyList(std::string_view list, std::string& host, uint16_t& nPort) {
  dbPrint(DBLEVEL_Important, kCategory, "Proxy string: \"%.*s\"\n", static_cast<int>(list.size()), list.data());
  std::string chosenHost;
  uint16_t nChosenPort = 0;
  size_t nStart = 0;
  while (nStart <= list.size()) {
    size_t nEnd = list.find(';', nStart);
    if (nEnd == std::string_view::npos) nEnd = list.size();
    std::string_view entry = Trim(list.substr(nStart, nEnd - nStart));
    nStart = nEnd + 1;

    dbPrint(DBLEVEL_Important, kCategory, "Proxy substring: \"%.*s\"\n", static_cast<int>(entry.size()), entry.data());
    bool bHttpEntry = entry.substr(0, 5) == "http=";
    bool bGenericEntry = chosenHost.empty() && entry.find('=') == std::string_view::npos;
    if (!bHttpEntry && !bGenericEntry) continue;
    dbPrint(DBLEVEL_Important, kCategory, "Proxy candidate substring: \"%.*s\"\n", static_cast<int>(entry.size()),
            entry.data());

    std::string entryHost;
    uint16_t nEntryPort = 0;
    if (!SplitProxyEntry(entry, entryHost, nEntryPort)) {
      dbPrint(DBLEVEL_Error, kCategory, "Proxy string \"%.*s\" has invalid port\n", static_cast<int>(entry.size()),
              entry.data());
      continue;
    }
    chosenHost = std::move(entryHost);
    nChosenPort = nEntryPort;
    dbPrint(DBLEVEL_Important, kCategory, "Proxy candidate substring: \"%s\":%u\n", chosenHost.c_str(),
            static_cast<unsigned>(nChosenPort));
  }
  dbPrint(DBLEVEL_Important, kCategory, "Proxy: \"%s\":%u\n", chosenHost.c_str(), static_cast<unsigned>(nChosenPort));
  if (chosenHost.empty()) return false;
  host = chosenHost;
  nPort = nChosenPort;
  return true;
}

std::string ProxyListFromEnvironment() {
  std::string list;
  if (std::optional<std::string> all = FirstSetVariable("all_proxy", "ALL_PROXY")) {
    list = ReduceProxyValue("all_proxy", *all);
  }
  if (std::optional<std::string> http = FirstSetVariable("http_proxy", "HTTP_PROXY")) {
    std::string reduced = ReduceProxyValue("http_proxy", *http);
    if (!reduced.empty()) {
      if (!list.empty()) list += ';';
      list += "http=" + reduced;
    }
  }
  return list;
}

std::string NoProxyFromEnvironment() {
  std::optional<std::string> value = FirstSetVariable("no_proxy", "NO_PROXY");
  return value ? *value : std::string();
}

bool DiscoverProxy(int nMode, std::string& host, uint16_t& nPort) {
  if (nMode != 0 && nMode != 2) return false;
  std::string list = ProxyListFromEnvironment();
  if (list.empty()) {
    dbPrint(DBLEVEL_Important, kCategory, "Proxy: \"\":0\n");
    return false;
  }
  return ParseProxyList(list, host, nPort);
}

bool ProxyCredentialsFromEnvironment(const std::string& host, uint16_t nPort, std::string& user,
                                     std::string& password) {
  user.clear();
  password.clear();
  const std::pair<const char*, const char*> variables[] = { { "http_proxy", "HTTP_PROXY" },
                                                            { "all_proxy", "ALL_PROXY" } };
  for (const auto& [pzLower, pzUpper] : variables) {
    std::optional<std::string> value = FirstSetVariable(pzLower, pzUpper);
    if (!value) continue;
    // The variable's own address, by the same rules as the list entry it became.
    std::string reduced = ReduceProxyValue(pzLower, *value);
    std::string entryHost;
    uint16_t nEntryPort = 0;
    if (reduced.empty() || !SplitProxyEntry(reduced, entryHost, nEntryPort)) continue;
    if (entryHost != host || nEntryPort != nPort) continue;
    std::string_view info = UserInfo(*value);
    if (info.empty()) return false;
    size_t nColonInfo = info.find(':');
    user = PercentDecode(info.substr(0, nColonInfo));
    if (nColonInfo != std::string_view::npos) password = PercentDecode(info.substr(nColonInfo + 1));
    return true;
  }
  return false;
}
