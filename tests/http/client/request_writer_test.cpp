/*
 * Checks the text writeRequestHead builds from an OutgoingHead and the caller's Header, the
 * chunked trailer section, Basic credentials, and the redirect rules: which answers are followed,
 * with which method, and which request fields go on to the next URL. Most cases are tables run in
 * a loop, and each failure message names its case.
 */
#include "http/client/request_writer.hpp"

#include <gtest/gtest.h>

#include "http/client/redirect.hpp"

namespace http::client {
namespace {

// Builds a minimal head with target / and host h. The header is held by pointer, so the Header
// passed in must outlive the returned value, as each caller's local does.
OutgoingHead head(std::string method, const Header& header) {
  OutgoingHead out;
  out.method = std::move(method);
  out.target = "/";
  out.host = "h";
  out.header = &header;
  return out;
}

TEST(RequestWriter, OrderOfLinesAndFields) {
  Header header;
  header.add("X-B", "2");
  header.add("A-Field", " v \r\n x");
  header.add("X-B", "3");
  header.add("Host", "ignored");
  header.add("Content-Length", "99");
  header.add("Transfer-Encoding", "chunked");
  header.add("Trailer", "X");
  OutgoingHead out;
  out.method = "PATCH";
  out.target = "/p?q=1";
  out.host = "example.test:8080";
  out.header = &header;
  out.close = true;
  out.framing = OutgoingHead::Framing::kLength;
  out.contentLength = 3;
  out.addGzip = true;
  // Order of the expected text: request line, Host from out.host (the header's Host is dropped),
  // User-Agent, Connection, then the framing field from out.framing (the header's Content-Length,
  // Transfer-Encoding and Trailer are dropped). The rest of the fields follow sorted by name, with
  // repeated values in the order they were added, and Accept-Encoding comes last. CR and LF in a
  // value become spaces and the outer spaces are trimmed: " v \r\n x" gives "v    x".
  EXPECT_EQ(writeRequestHead(out),
            "PATCH /p?q=1 HTTP/1.1\r\n"
            "Host: example.test:8080\r\n"
            "User-Agent: Quarnfell/1.0\r\n"
            "Connection: close\r\n"
            "Content-Length: 3\r\n"
            "A-Field: v    x\r\n"
            "X-B: 2\r\n"
            "X-B: 3\r\n"
            "Accept-Encoding: gzip\r\n"
            "\r\n");
}

TEST(RequestWriter, ProxyAuthorizationGoesWithTheClientsOwnFields) {
  struct Case {
    std::vector<std::string> values;  // the map's "Proxy-Authorization"
    std::string expected;             // the fields after "User-Agent"
  } cases[] = {
      {{}, "X-A: 1\r\nProxy-Authorization: Basic dTpw\r\nAccept-Encoding: gzip\r\n"},
      {{"Basic other"}, "Proxy-Authorization: Basic other\r\nX-A: 1\r\nAccept-Encoding: gzip\r\n"},
  };
  // If the caller's header already has a Proxy-Authorization, that value is written and
  // out.proxyAuthorization is not. If it has none, out.proxyAuthorization is written after the
  // header's own fields.
  for (const auto& c : cases) {
    Header header;
    header.add("X-A", "1");
    for (const auto& v : c.values) header.add("Proxy-Authorization", v);
    OutgoingHead out = head("GET", header);
    out.target = "http://h/";
    out.proxyAuthorization = "Basic dTpw";
    out.addGzip = true;
    EXPECT_EQ(
        writeRequestHead(out),
        "GET http://h/ HTTP/1.1\r\nHost: h\r\nUser-Agent: Quarnfell/1.0\r\n" + c.expected + "\r\n");
  }
}

TEST(RequestWriter, UserAgentRules) {
  struct Case {
    std::vector<std::string> values;  // empty: field absent
    std::string expected;             // "" : no field at all
  } cases[] = {{{}, "User-Agent: Quarnfell/1.0\r\n"},
               {{""}, ""},
               {{"curl/8", "other"}, "User-Agent: curl/8\r\n"}};
  // An absent User-Agent gets the default value. A single empty value leaves the field out
  // entirely. Of several values, only the first is written.
  for (const auto& c : cases) {
    Header header;
    for (const auto& v : c.values) header.add("User-Agent", v);
    std::string written = writeRequestHead(head("GET", header));
    EXPECT_EQ(written, "GET / HTTP/1.1\r\nHost: h\r\n" + c.expected + "\r\n");
  }
}

TEST(RequestWriter, ChunkedFramingNamesTheTrailerFields) {
  Header header;
  OutgoingHead out = head("POST", header);
  out.framing = OutgoingHead::Framing::kChunked;
  out.trailerNames = {"X-Sum", "Expires"};
  // Trailer lists the names sorted, Expires before X-Sum, rather than in the order given. The
  // trailer section is the zero-size last chunk, then the fields, then a blank line.
  EXPECT_EQ(
      writeRequestHead(out),
      "POST / HTTP/1.1\r\nHost: h\r\nUser-Agent: Quarnfell/1.0\r\nTransfer-Encoding: chunked\r\n"
      "Trailer: Expires,X-Sum\r\n\r\n");
  Header trailer;
  trailer.add("X-Sum", "42");
  EXPECT_EQ(writeTrailerSection(trailer), "0\r\nX-Sum: 42\r\n\r\n");
}

TEST(RequestWriter, BasicAuthorization) {
  // The cases cover each base64 padding length. "a:" is 2 bytes and ends in one "=", "ab:c" is 4
  // bytes and ends in "==", and "abc:de" is 6 bytes and needs none.
  EXPECT_EQ(basicAuthorization("Aladdin", "open sesame"), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
  EXPECT_EQ(basicAuthorization("a", ""), "Basic YTo=");
  EXPECT_EQ(basicAuthorization("ab", "c"), "Basic YWI6Yw==");
  EXPECT_EQ(basicAuthorization("abc", "de"), "Basic YWJjOmRl");
}

TEST(Redirect, WhichAnswersAreFollowedAndWithWhichMethod) {
  struct Case {
    int code;
    std::string method;
    bool hasBody;
    std::string location;
    bool follow;
    std::string next;
  } cases[] = {
      {301, "POST", true, "/x", true, "GET"}, {302, "POST", false, "/x", true, "GET"},
      {303, "PUT", false, "/x", true, "GET"}, {302, "HEAD", false, "/x", true, "HEAD"},
      {301, "GET", false, "", true, "GET"},   {307, "POST", false, "/x", true, "POST"},
      {308, "PUT", false, "/x", true, "PUT"}, {307, "POST", true, "/x", false, ""},
      {308, "GET", false, "", false, ""},     {300, "GET", false, "/x", false, ""},
      {304, "GET", false, "/x", false, ""},   {305, "GET", false, "/x", false, ""},
      {200, "GET", false, "/x", false, ""},
  };
  // In the table, 301, 302 and 303 go on with GET, except that HEAD stays HEAD. 307 and 308 keep
  // the method but are not followed when a body is present. An empty Location is still followed
  // for 301 but not for 308, and 300, 304, 305 and 200 are not followed.
  for (const auto& c : cases) {
    RedirectStep step = redirectStep(c.code, c.method, c.hasBody, c.location);
    EXPECT_EQ(step.follow, c.follow) << c.code << " " << c.method;
    if (step.follow) {
      EXPECT_EQ(step.method, c.next) << c.code << " " << c.method;
    }
  }
}

TEST(Redirect, CredentialsTravelOnlyToTheSameHostOrBelow) {
  Header initial;
  initial.add("Authorization", "Basic x");
  initial.add("Cookie", "a=1");
  initial.add("Cookie2", "b");
  initial.add("Www-Authenticate", "w");
  initial.add("X-Forwarded-For", "1.2.3.4");
  struct Case {
    std::string from, to;
    bool keeps;
  } cases[] = {
      {"http://b.c/", "http://b.c/next", true},
      {"http://b.c/", "http://a.b.c/", true},
      {"http://b.c/", "http://ab.c/", false},
      {"http://b.c/", "https://b.c/", false},
      {"http://b.c/", "http://b.c:80/", true},
      {"https://b.c/", "https://B.C:443/", true},
      {"http://b.c:81/", "http://b.c:82/", false},
      {"http://a.b.c/", "http://b.c/", false},
      // An international name is the same host as its ASCII form.
      {"http://b\xc3\xbc"
       "cher.example/",
       "http://xn--bcher-kva.example/", true},
  };
  // Credentials stay for the same scheme, host and effective port: an explicit default port counts
  // as the same, and case in the host is ignored. They also stay for subdomains of the first host.
  // They are dropped for a sibling name, a change of scheme, another port or a parent domain,
  // while X-Forwarded-For goes on in every case.
  for (const auto& c : cases) {
    auto from = parseUrl(c.from);
    auto to = parseUrl(c.to);
    ASSERT_TRUE(from && to);
    Header next = redirectHeader(initial, *from, *to);
    for (const char* name : {"Authorization", "Cookie", "Cookie2", "Www-Authenticate"}) {
      EXPECT_EQ(next.has(name), c.keeps) << c.from << " -> " << c.to << " " << name;
    }
    EXPECT_EQ(next.get("X-Forwarded-For"), "1.2.3.4");
  }
}

TEST(Redirect, RefererRules) {
  Header initial;
  initial.add("Referer", "http://first.test/");
  struct Case {
    std::string from, to, referer;
  } cases[] = {
      {"http://user:pw@a.test/p?q", "http://b.test/", "http://a.test/p?q"},
      {"http://a.test/", "https://a.test/", "http://a.test/"},
      {"https://a.test/s", "https://b.test/", "https://a.test/s"},
      {"https://a.test/", "http://a.test/", "http://first.test/"},
  };
  // Referer becomes the URL the redirect came from, without its user info. Going from https to
  // http leaves the initial Referer in place instead.
  for (const auto& c : cases) {
    Header next = redirectHeader(initial, *parseUrl(c.from), *parseUrl(c.to));
    EXPECT_EQ(next.get("Referer"), c.referer) << c.from << " -> " << c.to;
  }
}

}  // namespace
}  // namespace http::client
