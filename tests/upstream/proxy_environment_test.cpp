// Which outbound proxy the environment names and which hosts bypass it, as tables.
#include "upstream/proxy_environment.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace qlr::upstream {
namespace {

TEST(NoProxy, MatchesHostsAsTheListNamesThem) {
  struct Case {
    const char* no_proxy;
    const char* host;
    bool direct;
  } cases[] = {
      {"", "example.com", false},
      {"*", "example.com", true},
      {"*", "127.0.0.1", true},
      {"*,example.com", "other.org", false},  // a star only counts as the whole value
      {"example.com", "example.com", true},
      {"example.com", "EXAMPLE.com", true},
      {"Example.COM", "example.com", true},
      {"example.com", "s3.example.com", true},
      {"example.com", "a.b.example.com", true},
      {"example.com", "badexample.com", false},
      {"example.com", "example.com.evil.org", false},
      {".example.com", "example.com", true},
      {".example.com", "s3.example.com", true},
      {"example.com.", "s3.example.com", true},
      {"example.com", "s3.example.com.", true},
      {"s3.example.com", "example.com", false},
      {"other.org,example.com", "s3.example.com", true},
      {"other.org, example.com", "example.com", true},
      {"other.org example.com", "example.com", true},
      {" ,, other.org ,,example.com ,", "example.com", true},
      {"other.org", "example.com", false},
      {".", "example.com", false},
      {"example.com:443", "example.com", false},  // an entry with a port names no host
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.1", "127.0.0.2", false},
      {"example.com,127.0.0.1", "127.0.0.1", true},
      {"127.0.0.0/8", "127.4.5.6", true},
      {"127.0.0.0/8", "128.0.0.1", false},
      {"10.1.0.0/16", "10.1.200.3", true},
      {"10.1.0.0/16", "10.2.0.3", false},
      {"10.0.0.0/33", "10.0.0.0", false},
      {"0.0.0.1", "127.0.0.1", false},
      {"1", "127.0.0.1", false},  // a name entry never matches an address by suffix
      {"0.1", "127.0.0.1", false},
      {"localhost", "127.0.0.1", false},  // names are not resolved
      {"::1", "::1", true},
      {"::1", "::2", false},
      {"fd00::/8", "fd12:3456::1", true},
      {"fd00::/8", "fe80::1", false},
      {"127.0.0.1", "::ffff:127.0.0.1", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(no_proxy_matches(c.no_proxy, c.host), c.direct)
        << "NO_PROXY=\"" << c.no_proxy << "\" host " << c.host;
  }
}

TEST(ProxyUrl, ParsesWhatTheEnvironmentMayHold) {
  struct Case {
    const char* url;
    bool ok;
    const char* host;
    unsigned port;
    std::optional<std::string> user;
    std::optional<std::string> password;
  } cases[] = {
      {"http://127.0.0.1:8888", true, "127.0.0.1", 8888, {}, {}},
      {"HTTP://proxy.example:3128/", true, "proxy.example", 3128, {}, {}},
      {"proxy.example:3128", true, "proxy.example", 3128, {}, {}},
      {"http://proxy.example", true, "proxy.example", 1080, {}, {}},
      {"proxy.example", true, "proxy.example", 1080, {}, {}},
      {"http://[::1]:8080", true, "::1", 8080, {}, {}},
      {"http://[::1]", true, "::1", 1080, {}, {}},
      {"http://alice:s3cret@proxy:1", true, "proxy", 1, "alice", "s3cret"},
      {"http://alice@proxy:1", true, "proxy", 1, "alice", {}},
      {"http://al%40ice:p%3Ass%20w@proxy:1", true, "proxy", 1, "al@ice", "p:ss w"},
      {"http://a:b:c@proxy:1", true, "proxy", 1, "a", "b:c"},
      {"http://a@b@proxy:1", true, "proxy", 1, "a@b", {}},
      {"http://proxy:8080/path?x#y", true, "proxy", 8080, {}, {}},
      {"https://proxy:443", false, "", 0, {}, {}},
      {"socks5://proxy:1080", false, "", 0, {}, {}},
      {"http://proxy:0", false, "", 0, {}, {}},
      {"http://proxy:65536", false, "", 0, {}, {}},
      {"http://proxy:+80", false, "", 0, {}, {}},
      {"http://proxy:", false, "", 0, {}, {}},
      {"http://proxy:http", false, "", 0, {}, {}},
      {"http://:8080", false, "", 0, {}, {}},
      {"http://[::1", false, "", 0, {}, {}},
      {"http://[::1]x", false, "", 0, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    std::string error;
    std::optional<ProxyEndpoint> p = parse_proxy_url(c.url, error);
    ASSERT_EQ(p.has_value(), c.ok) << error;
    if (!p) {
      EXPECT_FALSE(error.empty());
      continue;
    }
    EXPECT_EQ(p->host, c.host);
    EXPECT_EQ(p->port, c.port);
    EXPECT_EQ(p->user, c.user);
    EXPECT_EQ(p->password, c.password);
  }
}

TEST(ProxyEnvironment, PicksTheVariablesInTheirOrder) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    Env env;
    const char* host;
    ProxyEnvironment::Route route;
    const char* proxy_host;
  } cases[] = {
      {"nothing set", {}, "s3.example", ProxyEnvironment::Route::Direct, ""},
      {"HTTPS_PROXY",
       {{"HTTPS_PROXY", "http://a:1"}},
       "s3.example",
       ProxyEnvironment::Route::Proxy,
       "a"},
      {"https_proxy first",
       {{"https_proxy", "http://lower:1"}, {"HTTPS_PROXY", "http://upper:1"}},
       "s3.example",
       ProxyEnvironment::Route::Proxy,
       "lower"},
      {"empty https_proxy counts as unset",
       {{"https_proxy", ""}, {"HTTPS_PROXY", "http://upper:1"}},
       "s3.example",
       ProxyEnvironment::Route::Proxy,
       "upper"},
      {"ALL_PROXY",
       {{"ALL_PROXY", "http://all:1"}},
       "s3.example",
       ProxyEnvironment::Route::Proxy,
       "all"},
      {"all_proxy before ALL_PROXY",
       {{"all_proxy", "http://lower:1"}, {"ALL_PROXY", "http://upper:1"}},
       "s3.example",
       ProxyEnvironment::Route::Proxy,
       "lower"},
      {"HTTPS_PROXY before ALL_PROXY",
       {{"ALL_PROXY", "http://all:1"}, {"HTTPS_PROXY", "http://https:1"}},
       "s3.example",
       ProxyEnvironment::Route::Proxy,
       "https"},
      {"http_proxy is not for https",
       {{"http_proxy", "http://plain:1"}, {"HTTP_PROXY", "http://plain:1"}},
       "s3.example",
       ProxyEnvironment::Route::Direct,
       ""},
      {"NO_PROXY",
       {{"HTTPS_PROXY", "http://a:1"}, {"NO_PROXY", "example,s3.example"}},
       "s3.example",
       ProxyEnvironment::Route::Direct,
       "a"},
      {"no_proxy before NO_PROXY",
       {{"HTTPS_PROXY", "http://a:1"}, {"no_proxy", "other"}, {"NO_PROXY", "s3.example"}},
       "s3.example",
       ProxyEnvironment::Route::Proxy,
       "a"},
      {"unusable proxy fails requests",
       {{"HTTPS_PROXY", "socks5://a:1"}},
       "s3.example",
       ProxyEnvironment::Route::Unusable,
       ""},
      {"unusable proxy, host listed in NO_PROXY",
       {{"HTTPS_PROXY", "socks5://a:1"}, {"NO_PROXY", "*"}},
       "s3.example",
       ProxyEnvironment::Route::Direct,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProxyEnvironment env =
        ProxyEnvironment::read([&](const char* name) -> std::optional<std::string> {
          auto it = c.env.find(name);
          if (it == c.env.end()) return std::nullopt;
          return it->second;
        });
    EXPECT_EQ(env.route_for(c.host), c.route);
    if (*c.proxy_host) {
      ASSERT_TRUE(env.proxy());
      EXPECT_EQ(env.proxy()->host, c.proxy_host);
    }
    if (c.route == ProxyEnvironment::Route::Unusable) {
      EXPECT_NE(env.error().find("unsupported proxy scheme"), std::string::npos) << env.error();
    }
  }
}

}  // namespace
}  // namespace qlr::upstream
