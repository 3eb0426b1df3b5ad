// The route of a request through the environment's proxy settings: which
// variable applies, which targets go straight to them, how the proxy's value
// reads and what the pool tells proxies apart by.
#include "http/client/upstream_proxy.hpp"

#include <gtest/gtest.h>

#include <map>

namespace http::client {
namespace {

// Parses a target URL and records a parse failure as a test failure. It then returns a default Url
// so the case loop goes on instead of dereferencing a failed result.
Url target(const std::string& text) {
  auto u = parseUrl(text);
  EXPECT_TRUE(u.ok()) << text;
  return u.ok() ? *u : Url{};
}

// Each pair of variables is read upper case first, then lower case, and an empty upper value
// counts as unset: HTTP_PROXY "" with http_proxy "low:2" gives "low:2". REQUEST_METHOD sets only
// the last field, and only when it is non-empty.
TEST(ProxyEnv, FirstNonEmptyOfEachPairWins) {
  using Vars = std::map<std::string, std::string>;
  struct Case {
    Vars vars;
    ProxyEnv want;
  } cases[] = {
      {{}, {}},
      {{{"HTTP_PROXY", "up:1"}, {"http_proxy", "low:2"}}, {"up:1", "", "", false}},
      {{{"HTTP_PROXY", ""}, {"http_proxy", "low:2"}}, {"low:2", "", "", false}},
      {{{"https_proxy", "s:3"}}, {"", "s:3", "", false}},
      {{{"HTTPS_PROXY", "S:4"}, {"https_proxy", "s:3"}}, {"", "S:4", "", false}},
      {{{"no_proxy", "a.b"}, {"NO_PROXY", ""}}, {"", "", "a.b", false}},
      {{{"NO_PROXY", "x"}, {"no_proxy", "a.b"}}, {"", "", "x", false}},
      {{{"REQUEST_METHOD", "GET"}}, {"", "", "", true}},
      {{{"REQUEST_METHOD", ""}}, {"", "", "", false}},
  };
  for (const auto& c : cases) {
    // The lookup returns nullopt for an absent name and the stored string otherwise, so a variable
    // set to "" differs from one never set. As the cases show, both still fall through to the
    // other spelling.
    ProxyEnv env = readProxyEnv([&](const char* name) -> std::optional<std::string> {
      auto it = c.vars.find(name);
      if (it == c.vars.end()) return std::nullopt;
      return it->second;
    });
    // The failure message prints only the wanted http and https values, not the third field or the
    // flag.
    EXPECT_EQ(env, c.want) << "HTTP " << c.want.httpProxy << " HTTPS " << c.want.httpsProxy;
  }
}

TEST(UpstreamProxy, SchemePicksTheVariableAndHttpsFallsBackToTheHttpOne) {
  struct Case {
    ProxyEnv env;
    std::string url;
    UpstreamProxy::Kind kind;
    std::string host;  // of the proxy, when one is used
  } cases[] = {
      {{}, "http://a.test/", UpstreamProxy::Kind::kNone, ""},
      {{"h.test:3128", "", "", false}, "http://a.test/", UpstreamProxy::Kind::kHttp, "h.test"},
      {{"h.test:3128", "", "", false}, "https://a.test/", UpstreamProxy::Kind::kHttp, "h.test"},
      {{"h.test:3128", "s.test:3129", "", false},
       "https://a.test/",
       UpstreamProxy::Kind::kHttp,
       "s.test"},
      {{"", "s.test:3129", "", false}, "http://a.test/", UpstreamProxy::Kind::kNone, ""},
      {{"socks5://k.test", "", "", false},
       "http://a.test/",
       UpstreamProxy::Kind::kSocks5,
       "k.test"},
      {{"", "https://t.test", "", false}, "https://a.test/", UpstreamProxy::Kind::kHttps, "t.test"},
  };
  for (const auto& c : cases) {
    auto route = chooseProxy(c.env, target(c.url));
    ASSERT_TRUE(route.ok()) << c.url << ": " << route.error();
    EXPECT_EQ(route->kind, c.kind) << c.env.httpProxy << " " << c.env.httpsProxy << " " << c.url;
    EXPECT_EQ(route->host, c.host) << c.url;
  }
}

// With the last field set, a route that would use the first field fails with kCgiProxyRefused,
// while the second field is still honoured for https targets.
TEST(UpstreamProxy, CgiRefusesOnlyTheHttpVariable) {
  const ProxyEnv cgi{"h.test:1", "s.test:2", "", true};
  auto http = chooseProxy(cgi, target("http://a.test/"));
  ASSERT_FALSE(http.ok());
  EXPECT_EQ(http.error(), kCgiProxyRefused);
  auto https = chooseProxy(cgi, target("https://a.test/"));
  ASSERT_TRUE(https.ok()) << https.error();
  EXPECT_EQ(https->host, "s.test");
  // An https target that falls back to HTTP_PROXY reads the refused value.
  const ProxyEnv cgiHttpOnly{"h.test:1", "", "", true};
  EXPECT_FALSE(chooseProxy(cgiHttpOnly, target("https://a.test/")).ok());
  // Without a proxy value there is nothing to refuse.
  EXPECT_TRUE(chooseProxy(ProxyEnv{"", "", "", true}, target("http://a.test/")).ok());
}

TEST(UpstreamProxy, LoopbackTargetsGoDirect) {
  struct Case {
    std::string host;
    bool loopback;
  } cases[] = {
      {"localhost", true}, {"LocalHost", true},
      {"127.0.0.1", true}, {"127.255.3.4", true},
      {"::1", true},       {"128.0.0.1", false},
      {"::2", false},      {"localhost.test", false},
      {"10.0.0.1", false}, {"126.255.255.255", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isLoopbackHost(c.host), c.loopback) << c.host;

  const ProxyEnv env{"h.test:1", "", "", false};
  // These cover a port, a bracketed IPv6 literal with a port, and a path. In each case
  // route->none() means the proxy is skipped.
  for (std::string url : {"http://localhost:8080/", "http://127.0.0.1/", "http://[::1]:81/",
                          "http://127.9.9.9:1/x"}) {
    auto route = chooseProxy(env, target(url));
    ASSERT_TRUE(route.ok()) << url;
    EXPECT_TRUE(route->none()) << url;
  }
  auto route = chooseProxy(env, target("http://128.0.0.1/"));
  ASSERT_TRUE(route.ok());
  EXPECT_FALSE(route->none());
}

// Entries are comma separated, trimmed of blanks and compared without regard to case. An entry
// matches the host itself or any subdomain, and a leading dot makes no difference. A host that
// merely ends in the same letters, like "ab.c" against "b.c", does not match. Empty entries are
// skipped, bracketed and bare IPv6 forms compare equal, and a single label such as "c" matches
// "b.c" on a whole-label boundary.
TEST(UpstreamProxy, NoProxyEntries) {
  struct Case {
    std::string noProxy;
    std::string host;
    bool bypass;
  } cases[] = {
      {"b.c", "b.c", true},
      {"b.c", "a.b.c", true},
      {"b.c", "ab.c", false},
      {"b.c", "b.c.d", false},
      {".b.c", "b.c", true},
      {".b.c", "a.b.c", true},
      {".b.c", "ab.c", false},
      {"*", "anything.test", true},
      {"*", "10.1.2.3:99", true},
      {"x.y, *", "a.test", false},  // "*" counts only as the whole value
      {"B.C", "a.b.c", true},
      {"b.c", "A.B.C", true},
      {"  b.c  ", "a.b.c", true},
      {"\tb.c ,x.y", "x.y", true},
      {"a.test,,  ,b.c", "b.c", true},
      {",,", "b.c", false},
      {"", "b.c", false},
      {"b.c:8080", "b.c", true},  // ports take no part
      {"b.c", "b.c:8080", true},
      {"b.c:1", "a.b.c:2", true},
      {"10.0.0.1", "10.0.0.1:80", true},
      {"10.0.0.0/8", "10.0.0.1", false},  // no address ranges
      {"[::2]:80", "[::2]:8080", true},
      {"::2", "[::2]", true},
      {"c", "b.c", true},
      {"other.test,b.c", "a.b.c", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bypassesProxy(c.noProxy, c.host), c.bypass)
        << "NO_PROXY=\"" << c.noProxy << "\" host " << c.host;
  }
  // The same decisions in the route, with a proxy that would apply.
  const ProxyEnv env{"h.test:1", "", "b.c", false};
  // "a.b.c:81" shows that a port in the target's authority does not stop the subdomain match.
  for (const auto& [url, direct] : std::map<std::string, bool>{
           {"http://b.c/", true}, {"http://a.b.c:81/", true}, {"http://ab.c/", false}}) {
    auto route = chooseProxy(env, target(url));
    ASSERT_TRUE(route.ok());
    EXPECT_EQ(route->none(), direct) << url;
  }
}

// A value without a scheme reads as http, and the default port follows the kind: 80, 443 or 1080.
// The scheme is matched without regard to case, but the host keeps its case ("H.test").
// Credentials before "@" are percent-decoded and become a Basic authorization value for the http
// and https kinds, even for a user with no password. For socks5 the authorization stays empty. A
// non-ASCII host comes back in its ASCII-compatible xn-- form.
TEST(UpstreamProxy, ProxyValueReadsWithOrWithoutScheme) {
  struct Case {
    std::string value;
    UpstreamProxy::Kind kind;
    std::string host;
    std::string port;
    std::string authorization;
  } cases[] = {
      {"h.test:3128", UpstreamProxy::Kind::kHttp, "h.test", "3128", ""},
      {"127.0.0.1:3128", UpstreamProxy::Kind::kHttp, "127.0.0.1", "3128", ""},
      {"h.test", UpstreamProxy::Kind::kHttp, "h.test", "80", ""},
      {"http://h.test", UpstreamProxy::Kind::kHttp, "h.test", "80", ""},
      {"HTTP://H.test:81/", UpstreamProxy::Kind::kHttp, "H.test", "81", ""},
      {"https://h.test", UpstreamProxy::Kind::kHttps, "h.test", "443", ""},
      {"socks5://h.test", UpstreamProxy::Kind::kSocks5, "h.test", "1080", ""},
      {"socks5://u:p@h.test:9", UpstreamProxy::Kind::kSocks5, "h.test", "9", ""},
      {"[::2]:8", UpstreamProxy::Kind::kHttp, "::2", "8", ""},
      {"http://[::2]", UpstreamProxy::Kind::kHttp, "::2", "80", ""},
      {"Aladdin:open%20sesame@h.test:1", UpstreamProxy::Kind::kHttp, "h.test", "1",
       "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ=="},
      {"https://user@h.test", UpstreamProxy::Kind::kHttps, "h.test", "443", "Basic dXNlcjo="},
      // A scheme other than the three is read as a host.
      {"ftp://h.test:21", UpstreamProxy::Kind::kHttp, "ftp", "80", ""},
      {"socks4://h.test", UpstreamProxy::Kind::kHttp, "socks4", "80", ""},
      // So is one that does not read: with "http://" in front it reads again.
      {"http://h.test:x1", UpstreamProxy::Kind::kHttp, "http", "80", ""},
      {"bücher.test:1", UpstreamProxy::Kind::kHttp, "xn--bcher-kva.test", "1", ""},
  };
  for (const auto& c : cases) {
    auto route = chooseProxy(ProxyEnv{c.value, "", "", false}, target("http://a.test/"));
    ASSERT_TRUE(route.ok()) << c.value << ": " << route.error();
    EXPECT_EQ(route->kind, c.kind) << c.value;
    EXPECT_EQ(route->host, c.host) << c.value;
    EXPECT_EQ(route->port, c.port) << c.value;
    EXPECT_EQ(route->authorization, c.authorization) << c.value;
  }
  // socks5 credentials go into user as separate name and password. The combined assert makes sure
  // user is present before it is dereferenced.
  auto socks = chooseProxy(ProxyEnv{"socks5://u:p@h.test", "", "", false}, target("http://a/"));
  ASSERT_TRUE(socks.ok() && socks->user);
  EXPECT_EQ(socks->user->username, "u");
  EXPECT_EQ(socks->user->password, "p");
}

// Each error wraps the URL reader's message after "invalid proxy address" with the value quoted. A
// control byte in the quoted value is shown escaped as \x01.
TEST(UpstreamProxy, ProxyValuesThatDoNotRead) {
  struct Case {
    std::string value;
    std::string error;
  } cases[] = {
      {"h.test:port", "invalid proxy address \"h.test:port\": invalid port \":port\" after host"},
      {"h\x01.test", "invalid proxy address \"h\\x01.test\": invalid control character in URL"},
      {"%zz", "invalid proxy address \"%zz\": invalid URL escape \"%zz\""},
  };
  for (const auto& c : cases) {
    auto route = chooseProxy(ProxyEnv{c.value, "", "", false}, target("http://a.test/"));
    ASSERT_FALSE(route.ok()) << c.value;
    EXPECT_EQ(route.error(), c.error);
  }
}

TEST(UpstreamProxy, PortsThatAreNotDigitsFailTheSend) {
  // The URL reader refuses such ports, so these come only from URLs made
  // by hand; the route still checks both.
  Url bad = target("http://a.test/");
  // Writing the port into host by hand skips parseUrl's checks. The error then quotes only the
  // text after the colon.
  bad.host = "a.test:8o";
  auto route = chooseProxy(ProxyEnv{"h.test:1", "", "", false}, bad);
  ASSERT_FALSE(route.ok());
  EXPECT_EQ(route.error(), "invalid URL port \"8o\"");
}

// The key lambda returns "" for a failed route, so the non-empty check below also catches routes
// that failed.
TEST(UpstreamProxy, PoolKeysTellProxiesAndCredentialsApart) {
  auto key = [](const std::string& value) {
    auto route = chooseProxy(ProxyEnv{value, "", "", false}, target("http://a.test/"));
    EXPECT_TRUE(route.ok()) << value;
    return route.ok() ? route->key : std::string();
  };
  // An explicit default port and the implied one give the same key.
  EXPECT_EQ(key("h.test:80"), key("http://h.test"));
  // Any difference in port, kind, host, password or its presence gives a new key. So does a
  // percent-encoded colon inside the user name ("u%3Ap") compared with a real password "p".
  const std::string distinct[] = {
      key("h.test:81"),          key("http://h.test"),       key("https://h.test:80"),
      key("socks5://h.test:80"), key("http://u:p@h.test"),   key("http://u:q@h.test"),
      key("http://u@h.test"),    key("http://u%3Ap@h.test"), key("http://g.test"),
  };
  // Every pair i<j is compared once, which is 36 comparisons for the nine keys.
  for (std::size_t i = 0; i < std::size(distinct); ++i) {
    EXPECT_FALSE(distinct[i].empty());
    for (std::size_t j = i + 1; j < std::size(distinct); ++j) {
      EXPECT_NE(distinct[i], distinct[j]) << i << " " << j;
    }
  }
  auto direct = chooseProxy(ProxyEnv{}, target("http://a.test/"));
  ASSERT_TRUE(direct.ok());
  // A direct route carries an empty key.
  EXPECT_EQ(direct->key, "");
}

}  // namespace
}  // namespace http::client
