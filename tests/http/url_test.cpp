#include "http/url.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using http::parseRequestTarget;
using http::parseUrl;
using http::urlString;

TEST(RequestTarget, ReadsEachFormAndWritesItsLogText) {
  struct Case {
    const char* target;
    bool connect;
    const char* scheme;
    const char* host;
    const char* path;
    const char* opaque;
    const char* query;
    bool forceQuery;
    const char* log;
  };
  const Case cases[] = {
      {"/", false, "", "", "/", "", "", false, "/"},
      {"/a/b?x=1&y", false, "", "", "/a/b", "", "x=1&y", false, "/a/b?x=1&y"},
      {"/a#b?c#d", false, "", "", "/a#b", "", "c#d", false, "/a%23b?c#d"},
      {"//evil.example/p", false, "", "", "//evil.example/p", "", "", false, "//evil.example/p"},
      {"http://example.com/p", false, "http", "example.com", "/p", "", "", false,
       "http://example.com/p"},
      {"HTTP://Example.COM:8080/p?", false, "http", "Example.COM:8080", "/p", "", "", true,
       "http://Example.COM:8080/p?"},
      {"hTTps://example.com", false, "https", "example.com", "", "", "", false,
       "https://example.com"},
      {"http://example.com?q", false, "http", "example.com", "", "", "q", false,
       "http://example.com?q"},
      {"http://a:/", false, "http", "a:", "/", "", "", false, "http://a:/"},
      {"http://a/p?q#frag", false, "http", "a", "/p", "", "q#frag", false, "http://a/p?q#frag"},
      {"http://a/%7Euser/%2F", false, "http", "a", "/~user//", "", "", false,
       "http://a/%7Euser/%2F"},
      {"http://a/\xc3\xa4/[x]", false, "http", "a", "/\xc3\xa4/[x]", "", "", false,
       "http://a/%C3%A4/%5Bx%5D"},
      {"http://a/p;x=1!$&'()*+,:@~", false, "http", "a", "/p;x=1!$&'()*+,:@~", "", "", false,
       "http://a/p;x=1!$&'()*+,:@~"},
      {"http://b\xc3\xbc"
       "cher.example/",
       false, "http",
       "b\xc3\xbc"
       "cher.example",
       "/", "", "", false, "http://b%C3%BCcher.example/"},
      {"http://b%C3%BCcher.example/", false, "http",
       "b\xc3\xbc"
       "cher.example",
       "/", "", "", false, "http://b%C3%BCcher.example/"},
      {"http://[::1]:8080/", false, "http", "[::1]:8080", "/", "", "", false, "http://[::1]:8080/"},
      {"http://[fe80::1%25eth0]/", false, "http", "[fe80::1%eth0]", "/", "", "", false,
       "http://[fe80::1%25eth0]/"},
      {"http:foo/bar?q", false, "http", "", "", "foo/bar", "q", false, "http:foo/bar?q"},
      {"http:/foo", false, "http", "", "", "/foo", "", false, "http:/foo"},
      {"http:", false, "http", "", "", "", "", false, "http:"},
      {"http:///foo", false, "http", "", "/foo", "", "", false, "http:///foo"},
      {"h2c+x.y-z://h/", false, "h2c+x.y-z", "h", "/", "", "", false, "h2c+x.y-z://h/"},
      {"ftp://files.example/x", false, "ftp", "files.example", "/x", "", "", false,
       "ftp://files.example/x"},
      {"example.com:443", false, "example.com", "", "", "443", "", false, "example.com:443"},
      {"*", false, "", "", "*", "", "", false, "*"},
      {"example.com:443", true, "", "example.com:443", "", "", "", false, "//example.com:443"},
      {"[::1]:443", true, "", "[::1]:443", "", "", "", false, "//[::1]:443"},
      {"/path", true, "", "", "/path", "", "", false, "/path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const auto u = parseRequestTarget(c.target, c.connect);
    ASSERT_TRUE(u.has_value());
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->path, c.path);
    EXPECT_EQ(u->opaque, c.opaque);
    EXPECT_EQ(u->rawQuery, c.query);
    EXPECT_EQ(u->forceQuery, c.forceQuery);
    EXPECT_TRUE(u->fragment.empty());
    EXPECT_EQ(urlString(*u), c.log);
  }
}

TEST(RequestTarget, KeepsTheReceivedPathOnlyWhenItDiffersFromTheDefaultEscaping) {
  EXPECT_EQ(parseRequestTarget("/a/b", false)->rawPath, "");
  EXPECT_EQ(parseRequestTarget("/a%20b", false)->rawPath, "");
  EXPECT_EQ(parseRequestTarget("/a%2fb", false)->rawPath, "/a%2fb");
  EXPECT_EQ(parseRequestTarget("/a#b", false)->rawPath, "/a#b");
}

TEST(RequestTarget, UserInfoIsParsedButThePasswordNeverLogged) {
  const auto u = parseRequestTarget("https://us%20er:se%3Acret@example.com/", false);
  ASSERT_TRUE(u && u->user);
  EXPECT_EQ(u->user->username, "us er");
  EXPECT_EQ(u->user->password, "se:cret");
  EXPECT_TRUE(u->user->hasPassword);
  EXPECT_EQ(u->host, "example.com");
  EXPECT_EQ(urlString(*u), "https://us%20er@example.com/");

  const auto noPassword = parseRequestTarget("http://user@a@b/", false);
  ASSERT_TRUE(noPassword && noPassword->user);
  EXPECT_EQ(noPassword->user->username, "user@a");
  EXPECT_FALSE(noPassword->user->hasPassword);
  EXPECT_EQ(noPassword->host, "b");

  const auto emptyUser = parseRequestTarget("http://:pw@h/", false);
  ASSERT_TRUE(emptyUser && emptyUser->user);
  EXPECT_EQ(urlString(*emptyUser), "http://@h/");
}

TEST(RequestTarget, RejectsMalformedTargets) {
  const std::pair<const char*, bool> cases[] = {
      {"", false},
      {"", true},
      {"127.0.0.1:443", false},
      {"example", false},
      {"?x", false},
      {"%41", false},
      {":80", false},
      {"/a%zz", false},
      {"/a%4", false},
      {"/a%", false},
      {"/a\x01", false},
      {"/a\x7f", false},
      {"http://a b/", false},
      {"http://a\"b/", false},
      {"http://a:8x/", false},
      {"http://a:b:80/", false},
      {"http://a]/", false},
      {"http://%41/", false},
      {"http://%25/", false},
      {"http://a%zz/", false},
      {"http://us er@a/", false},
      {"http://[::1/", false},
      {"http://[::1]x/", false},
      {"http://[::1]:x/", false},
      {"http://[zz::1]/", false},
      {"http://[fe80::1%eth0]/", false},
      {"http://[fe80::1%25]/", false},
      {"http://[fe80::1%25e/0]/", false},
      {"a b:80", true},
      {"host:port", true},
      {"[::1:443", true},
  };
  for (const auto& [target, connect] : cases) {
    EXPECT_FALSE(parseRequestTarget(target, connect).has_value())
        << "\"" << target << "\" connect=" << connect;
  }
}

TEST(ParseUrl, ReadsReferencesWithFragments) {
  struct Case {
    const char* text;
    const char* scheme;
    const char* host;
    const char* path;
    const char* fragment;
    const char* string;
  };
  const Case cases[] = {
      {"", "", "", "", "", ""},
      {"//g/p#f%20x", "", "g", "/p", "f x", "//g/p#f%20x"},
      {"../a?b#c", "", "", "../a", "c", "../a?b#c"},
      {"http://a/b#", "http", "a", "/b", "", "http://a/b"},
      {"http://a/b#x#y", "http", "a", "/b", "x#y", "http://a/b#x%23y"},
      {"#s/./x?y", "", "", "", "s/./x?y", "#s/./x?y"},
      {"///p", "", "", "///p", "", "///p"},
      {"mailto:x@y", "mailto", "", "", "", "mailto:x@y"},
      {"./a:b", "", "", "./a:b", "", "./a:b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto u = parseUrl(c.text);
    ASSERT_TRUE(u.ok()) << u.error();
    EXPECT_EQ(u.value().scheme, c.scheme);
    EXPECT_EQ(u.value().host, c.host);
    EXPECT_EQ(u.value().path, c.path);
    EXPECT_EQ(u.value().fragment, c.fragment);
    EXPECT_EQ(urlString(u.value()), c.string);
  }

  // A relative path whose first segment holds a colon keeps its "./" when
  // written, so that it doesn't read as a scheme.
  http::Url colon;
  colon.path = "a:b";
  EXPECT_EQ(urlString(colon), "./a:b");
}

TEST(ParseUrl, NamesTheReason) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://a b/", "invalid character \" \" in host name"},
      {"http://a\\b/", "invalid character \"\\\\\" in host name"},
      {":foo", "missing protocol scheme"},
      {"/%zz", "invalid URL escape \"%zz\""},
      {"/x%z", "invalid URL escape \"%z\""},
      {"/x#%", "invalid URL escape \"%\""},
      {"1a:b", "first path segment in URL cannot contain colon"},
      {"http://h:x/", "invalid port \":x\" after host"},
      {"http://[::1/", "missing ']' in host"},
      {"http://a\tb/", "invalid control character in URL"},
      {"http://u\"@h/", "invalid userinfo"},
  };
  for (const auto& [text, reason] : cases) {
    const auto u = parseUrl(text);
    ASSERT_FALSE(u.ok()) << text;
    EXPECT_EQ(u.error(), reason) << text;
  }
}

TEST(ResolveReference, FollowsTheExamplesOfRfc3986) {
  const auto base = parseUrl("http://a/b/c/d;p?q");
  ASSERT_TRUE(base.ok());
  const std::pair<const char*, const char*> cases[] = {
      // Normal examples.
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"g#s", "http://a/b/c/g#s"},
      {"g?y#s", "http://a/b/c/g?y#s"},
      {";x", "http://a/b/c/;x"},
      {"g;x", "http://a/b/c/g;x"},
      {"g;x?y#s", "http://a/b/c/g;x?y#s"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../", "http://a/"},
      {"../../g", "http://a/g"},
      // Abnormal examples.
      {"../../../g", "http://a/g"},
      {"../../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {".g", "http://a/b/c/.g"},
      {"g..", "http://a/b/c/g.."},
      {"..g", "http://a/b/c/..g"},
      {"./../g", "http://a/b/g"},
      {"./g/.", "http://a/b/c/g/"},
      {"g/./h", "http://a/b/c/g/h"},
      {"g/../h", "http://a/b/c/h"},
      {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"g?y/./x", "http://a/b/c/g?y/./x"},
      {"g?y/../x", "http://a/b/c/g?y/../x"},
      {"g#s/./x", "http://a/b/c/g#s/./x"},
      {"g#s/../x", "http://a/b/c/g#s/../x"},
      {"http:g", "http:g"},
      // Escapes survive resolution as they were sent.
      {"x%2Fy/../z", "http://a/b/c/z"},
      {"%7e/a%2fb", "http://a/b/c/%7e/a%2fb"},
      {"https://u:p@other/./x/../y", "https://u@other/y"},
  };
  for (const auto& [ref, want] : cases) {
    const auto r = parseUrl(ref);
    ASSERT_TRUE(r.ok()) << ref << ": " << r.error();
    EXPECT_EQ(urlString(http::resolveReference(base.value(), r.value())), want) << ref;
  }

  // A base without a path gets "/" before a relative path.
  const auto bare = parseUrl("http://a");
  EXPECT_EQ(urlString(http::resolveReference(bare.value(), parseUrl("g").value())), "http://a/g");
  // The user information of the base goes with a relative reference.
  const auto withUser = parseUrl("http://u:p@a/b");
  const auto resolved = http::resolveReference(withUser.value(), parseUrl("c").value());
  ASSERT_TRUE(resolved.user);
  EXPECT_EQ(resolved.user->password, "p");
}

TEST(ClientForms, RequestUriAndEscapedPath) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://a", "/"},
      {"http://a?", "/?"},
      {"http://a/p?q=1", "/p?q=1"},
      {"http://a/a%2Fb?x", "/a%2Fb?x"},
      {"http://a/a b", "/a%20b"},
      {"http://a/\xc3\xa4", "/%C3%A4"},
      {"http:opaque?x", "opaque?x"},
      {"http://a/p#frag", "/p"},
      {"*", "*"},
  };
  for (const auto& [text, want] : cases) {
    const auto u = parseUrl(text);
    ASSERT_TRUE(u.ok()) << text << ": " << u.error();
    EXPECT_EQ(http::requestUri(u.value()), want) << text;
  }
  // A raw path that no longer matches the path is not used.
  auto u = parseUrl("http://a/a%2Fb").value();
  u.path = "/c";
  EXPECT_EQ(http::escapedPath(u), "/c");
  EXPECT_EQ(http::pathEscape("/a b/\xc3\xa4#?%[]:@;="), "/a%20b/%C3%A4%23%3F%25%5B%5D:@;=");
}

TEST(HostForms, HostnameAndPort) {
  struct Case {
    const char* host;
    const char* name;
    const char* port;
  };
  const Case cases[] = {
      {"example.com:80", "example.com", "80"},
      {"example.com", "example.com", ""},
      {"[::1]:443", "::1", "443"},
      {"[::1]", "::1", ""},
      {"[fe80::1%eth0]:80", "fe80::1%eth0", "80"},
      {"a:", "a", ""},
      {"a:x", "a:x", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(http::urlHostname(c.host), c.name) << c.host;
    EXPECT_EQ(http::urlPort(c.host), c.port) << c.host;
  }
}

TEST(HostForms, HostHeaderValue) {
  const std::pair<const char*, const char*> cases[] = {
      {"example.com:8080", "example.com:8080"},
      {"example.com/path", "example.com"},
      {"example.com more", "example.com"},
      {"b\xc3\xbc"
       "cher.example",
       "xn--bcher-kva.example"},
      {"b\xc3\xbc"
       "cher.example:8080",
       "xn--bcher-kva.example:8080"},
      // Non-transitional processing keeps the sharp s.
      {"fa\xc3\x9f.de", "xn--fa-hia.de"},
      {"[fe80::1%eth0]:80", "[fe80::1]:80"},
      {"[fe80::1%eth0]", "[fe80::1]"},
      {"[::1]:80", "[::1]:80"},
      {"", ""},
  };
  for (const auto& [host, want] : cases) EXPECT_EQ(http::hostHeaderValue(host), want) << host;
  // A name that has no ASCII form is sent as it is.
  EXPECT_EQ(http::hostHeaderValue("\xff\xfe"), "\xff\xfe");
}

}  // namespace
