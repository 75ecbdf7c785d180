// Proxy discovery for the HTTP download manager.
//
// The proxy comes from a static proxy list in the syntax of the Windows user settings: entries
// separated by ";", each either "scheme=[scheme://]host[:port]" or a bare "[scheme://]host[:port]"
// that serves every protocol. Only the HTTP entry (or a bare one) is used. On Linux the list is
// built from the user's environment: all_proxy/ALL_PROXY gives the bare entry and
// http_proxy/HTTP_PROXY the "http=" entry, so an HTTP-specific proxy wins as it would there.
//
// Stateless functions; any thread. Log lines go to category "Proxy".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Mode 0 (and mode 2, which does the same) reads the user's proxy list; any other mode returns
// false. True with host and port filled when a proxy was found; otherwise both stay unchanged.
[[nodiscard]] bool DiscoverProxy(int nMode, std::string& host, uint16_t& nPort);

// The parsing rules applied to one list. True with host and port filled when an entry was
// chosen; otherwise both stay unchanged.
[[nodiscard]] bool ParseProxyList(std::string_view list, std::string& host, uint16_t& nPort);

// The user's proxy list from the environment; empty when no variable names an HTTP proxy.
// Values are reduced to "[http://]host[:port]": credentials and paths are dropped, and proxies
// of other protocols (socks5://...) are left out with a log line.
std::string ProxyListFromEnvironment();

// The hosts that bypass the proxy (no_proxy, else NO_PROXY), in libcurl's syntax; empty if unset.
std::string NoProxyFromEnvironment();

// The credentials ("http://user:password@host:port", percent-decoded) that the environment gives
// for the proxy chosen by DiscoverProxy: those of the variable whose address is host and port
// (http_proxy before all_proxy). False, both left empty, when that address carries none. They
// are never logged.
[[nodiscard]] bool ProxyCredentialsFromEnvironment(const std::string& host, uint16_t nPort, std::string& user,
                                                   std::string& password);
