#include "http/Proxy.h"

#include <gtest/gtest.h>

#include <optional>

#include "http/TestLogRecorder.h"
#include "platform/Environment.h"

namespace {

struct ProxyCase_s {
  const char* m_pzName;
  const char* m_pzList;
  bool m_bFound;
  const char* m_pzHost;
  uint16_t m_nPort;
};

TEST(ProxyListTest, EntriesAreChosenByTheSettingsRules) {
  const ProxyCase_s cases[] = {
    { "http entry beside an https entry", "http=hosta:3128;https=hostb:443", true, "hosta", 3128 },
    { "single generic entry", "hostb:8080", true, "hostb", 8080 },
    { "http entry after a generic one wins", "hostb:8080;http=hosta:3128", true, "hosta", 3128 },
    { "generic entry after an http one is ignored", "http=hosta:3128;hostb:8080", true, "hosta", 3128 },
    { "http entry without a port", "http=hosta", true, "hosta", 80 },
    { "scheme prefix is removed", "http=http://hosta:3128", true, "hosta", 3128 },
    { "blanks around entries", "  http=hosta:3128 ; https=hostb:1", true, "hosta", 3128 },
    { "port taken as 16 bits", "http=hosta:65616", true, "hosta", 80 },
    { "port 0 is skipped", "http=hosta:0", false, "", 0 },
    { "port 0 leaves an earlier choice", "hostb:8080;http=hosta:0", true, "hostb", 8080 },
    { "only other protocols", "https=hostb:443;ftp=hostc:21", false, "", 0 },
    { "empty list", "", false, "", 0 },
  };
  for (const ProxyCase_s& test : cases) {
    SCOPED_TRACE(test.m_pzName);
    std::string host = "unchanged";
    uint16_t nPort = 1;
    EXPECT_EQ(ParseProxyList(test.m_pzList, host, nPort), test.m_bFound);
    EXPECT_EQ(host, test.m_bFound ? test.m_pzHost : "unchanged");
    EXPECT_EQ(nPort, test.m_bFound ? test.m_nPort : 1);
  }
}

TEST(ProxyListTest, InvalidPortIsReportedAndResultLogged) {
  TestLogRecorder_c log;
  std::string host;
  uint16_t nPort = 80;
  EXPECT_FALSE(ParseProxyList("http=hosta:0", host, nPort));
  EXPECT_TRUE(log.Contains("Proxy string \"http=hosta:0\" has invalid port"));
  EXPECT_TRUE(log.Contains("Proxy: \"\":0"));
  EXPECT_TRUE(ParseProxyList("http=hosta:3128", host, nPort));
  EXPECT_TRUE(log.Contains("Proxy: \"hosta\":3128"));
}

// Sets proxy variables for one test and puts the old values back.
class ProxyEnvironmentTest : public testing::Test {
 protected:
  static constexpr const char* kNames[] = {
    "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"
  };
  void SetUp() override {
    for (const char* pzName : kNames) {
      m_Saved.emplace_back(pzName, Platform_n::GetEnv(pzName));
      (void)Platform_n::UnsetEnv(pzName);
    }
  }
  void TearDown() override {
    for (auto& [name, value] : m_Saved) {
      if (value) {
        (void)Platform_n::SetEnv(name.c_str(), *value);
      } else {
        (void)Platform_n::UnsetEnv(name.c_str());
      }
    }
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> m_Saved;
};

TEST_F(ProxyEnvironmentTest, VariablesBecomeTheSameListSyntax) {
  struct Case_s {
    const char* m_pzName;
    std::vector<std::pair<const char*, const char*>> m_Variables;
    const char* m_pzList;
  };
  const Case_s cases[] = {
    { "nothing set", {}, "" },
    { "http proxy with credentials and path",
      { { "http_proxy", "http://user:secret@proxy.example:3128/" } },
      "http=proxy.example:3128" },
    { "upper-case name", { { "HTTP_PROXY", "proxy.example:8080" } }, "http=proxy.example:8080" },
    { "generic and http",
      { { "all_proxy", "gen.example:8080" }, { "http_proxy", "http://web.example:3128" } },
      "gen.example:8080;http=web.example:3128" },
    { "socks proxy is left out", { { "all_proxy", "socks5://sock.example:1080" } }, "" },
  };
  for (const Case_s& test : cases) {
    SCOPED_TRACE(test.m_pzName);
    for (const char* pzName : kNames) (void)Platform_n::UnsetEnv(pzName);
    for (auto [pzName, pzValue] : test.m_Variables) ASSERT_TRUE(Platform_n::SetEnv(pzName, pzValue));
    EXPECT_EQ(ProxyListFromEnvironment(), test.m_pzList);
  }
}

TEST_F(ProxyEnvironmentTest, DiscoveryReadsTheEnvironmentInModesZeroAndTwoOnly) {
  ASSERT_TRUE(Platform_n::SetEnv("all_proxy", "gen.example:8080"));
  ASSERT_TRUE(Platform_n::SetEnv("http_proxy", "http://web.example:3128"));
  for (int nMode : { 0, 2 }) {
    std::string host;
    uint16_t nPort = 80;
    EXPECT_TRUE(DiscoverProxy(nMode, host, nPort));
    EXPECT_EQ(host, "web.example");
    EXPECT_EQ(nPort, 3128);
  }
  std::string host = "unchanged";
  uint16_t nPort = 80;
  EXPECT_FALSE(DiscoverProxy(1, host, nPort));
  (void)Platform_n::UnsetEnv("all_proxy");
  (void)Platform_n::UnsetEnv("http_proxy");
  EXPECT_FALSE(DiscoverProxy(0, host, nPort));
  EXPECT_EQ(host, "unchanged");
  EXPECT_EQ(nPort, 80);
}

TEST_F(ProxyEnvironmentTest, CredentialsComeFromTheVariableOfTheChosenProxy) {
  struct Case_s {
    const char* m_pzName;
    std::vector<std::pair<const char*, const char*>> m_Variables;
    const char* m_pzHost;
    uint16_t m_nPort;
    bool m_bFound;
    const char* m_pzUser;
    const char* m_pzPassword;
  };
  const Case_s cases[] = {
    { "http_proxy's",
      { { "http_proxy", "http://me:p%40ss@web.example:3128/" } },
      "web.example",
      3128,
      true,
      "me",
      "p@ss" },
    { "user only", { { "http_proxy", "me@web.example:3128" } }, "web.example", 3128, true, "me", "" },
    { "all_proxy's when it is the one chosen",
      { { "all_proxy", "http://a:b@gen.example:8080" }, { "http_proxy", "http://web.example:0" } },
      "gen.example",
      8080,
      true,
      "a",
      "b" },
    { "not another proxy's",
      { { "all_proxy", "http://a:b@gen.example:8080" }, { "http_proxy", "http://web.example:3128" } },
      "web.example",
      3128,
      false,
      "",
      "" },
    { "none given", { { "http_proxy", "web.example:3128" } }, "web.example", 3128, false, "", "" },
  };
  for (const Case_s& test : cases) {
    SCOPED_TRACE(test.m_pzName);
    for (const char* pzName : kNames) (void)Platform_n::UnsetEnv(pzName);
    for (auto [pzName, pzValue] : test.m_Variables) ASSERT_TRUE(Platform_n::SetEnv(pzName, pzValue));
    std::string user = "old", password = "old";
    EXPECT_EQ(ProxyCredentialsFromEnvironment(test.m_pzHost, test.m_nPort, user, password), test.m_bFound);
    EXPECT_EQ(user, test.m_pzUser);
    EXPECT_EQ(password, test.m_pzPassword);
  }
}

}  // namespace
