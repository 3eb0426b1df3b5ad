/*
 * Tests for RequestReader, which parses a request head incrementally. feed takes bytes and returns
 * how many it consumed, and status moves from kNeedMore to kDone, kMalformed or kTooLarge. readAll
 * feeds the text whole and readBytewise one byte at a time, so each outcome must not depend on how
 * the bytes arrive. On kDone, request() gives the parsed http::Request with the framing fields
 * taken out of the header map. facts() gives the findings for the connection: faulty framing,
 * expectations and OPTIONS *. reset makes a finished reader ready for the next request on the same
 * connection.
 */
#include "http/server/request_reader.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;
using http::server::RequestReader;
using Status = RequestReader::Status;

// Feeds the whole text at once and, separately, one byte at a time: the
// outcome must not depend on how the bytes arrive.
struct Outcome {
  // Status once feeding stopped.
  Status status;
  // Reason text; empty when refused with no reason.
  std::string reason;
  // Bytes consumed over all feed calls.
  std::size_t used;
};

// The limit defaults to the server's head limit; HeadLimit passes smaller ones to reach the edge.
Outcome readAll(std::string_view text, std::size_t limit = http::server::kMaxHeadBytes) {
  RequestReader r(limit);
  std::size_t used = r.feed(text);
  return {r.status(), r.reason(), used};
}

Outcome readBytewise(std::string_view text, std::size_t limit = http::server::kMaxHeadBytes) {
  RequestReader r(limit);
  std::size_t used = 0;
  // Stops at the first status other than kNeedMore, so bytes after the head are never fed. If the
  // text runs out first, the status stays kNeedMore.
  while (used < text.size() && r.status() == Status::kNeedMore) {
    used += r.feed(text.substr(used, 1));
  }
  return {r.status(), r.reason(), used};
}

// Every text must be refused the same way by both readers. The first group is refused while the
// head is still being scanned, with an empty reason. Note that a HEAD with Content-Length 5 is
// refused, while Content-Length 0 is accepted in DecidesBodyFraming.
TEST(RequestReader, RefusesMalformedRequests) {
  struct Case {
    const char* name;
    std::string text;
    const char* reason;  // "" for the bare 400
  } cases[] = {
      {"no blanks", "GET\r\n\r\n", ""},
      {"one blank", "GET /\r\n\r\n", ""},
      {"empty line first", "\r\nGET / HTTP/1.1\r\nHost: a\r\n\r\n", ""},
      {"lower-case version", "GET / http/1.1\r\nHost: a\r\n\r\n", ""},
      {"version without dot", "GET / HTTP/11\r\nHost: a\r\n\r\n", ""},
      {"version with sign", "GET / HTTP/+1.1\r\nHost: a\r\n\r\n", ""},
      {"version with trailing blank", "GET / HTTP/1.1 \r\nHost: a\r\n\r\n", ""},
      {"method not a token", "G(T / HTTP/1.1\r\nHost: a\r\n\r\n", ""},
      {"empty method", " / HTTP/1.1\r\nHost: a\r\n\r\n", ""},
      {"empty target", "GET  HTTP/1.1\r\nHost: a\r\n\r\n", ""},
      {"relative target", "GET a/b HTTP/1.1\r\nHost: a\r\n\r\n", ""},
      {"bad percent escape", "GET /%zz HTTP/1.1\r\nHost: a\r\n\r\n", ""},
      {"IPv4 host and port without CONNECT", "GET 127.0.0.1:80 HTTP/1.1\r\nHost: a\r\n\r\n", ""},
      {"line without colon", "GET / HTTP/1.1\r\nHost: a\r\nNoColon\r\n\r\n", ""},
      {"continuation first", "GET / HTTP/1.1\r\n folded\r\nHost: a\r\n\r\n", ""},
      {"gzip coding", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n", ""},
      {"chunked comma", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked,\r\n\r\n", ""},
      {"gzip before chunked",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", ""},
      // Only "chunked", alone or before "identity", frames a body: a front
      // end that reads these lists its own way sees other requests.
      {"identity before chunked",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: identity, chunked\r\nContent-Length: "
       "3\r\n\r\n",
       ""},
      {"identity and chunked on two lines",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: identity\r\nTransfer-Encoding: "
       "chunked\r\nContent-Length: 3\r\n\r\n",
       ""},
      {"identity alone",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: identity\r\nContent-Length: 3\r\n\r\n",
       ""},
      {"chunked, identity, identity",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, identity, identity\r\n\r\n", ""},
      {"empty coding", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding:\r\n\r\n", ""},
      {"chunked twice",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: "
       "chunked\r\n\r\n",
       ""},
      {"differing lengths",
       "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", ""},
      {"length not a number", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: five\r\n\r\n", ""},
      {"negative length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: -1\r\n\r\n", ""},
      {"signed length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: +1\r\n\r\n", ""},
      {"empty length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length:\r\n\r\n", ""},
      {"overflowing length",
       "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 99999999999999999999\r\n\r\n", ""},
      {"HEAD with a length", "HEAD / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\n", ""},
      {"trailer without chunking", "POST / HTTP/1.1\r\nHost: a\r\nTrailer: X\r\n\r\n", ""},
      {"trailer on 1.0", "POST / HTTP/1.0\r\nTrailer: X\r\nTransfer-Encoding: chunked\r\n\r\n", ""},
      // Faults found after the whole head has been read carry a reason.
      {"version 0.9", "GET / HTTP/0.9\r\n\r\n", "unsupported protocol version"},
      {"version 2.0", "GET / HTTP/2.0\r\nHost: a\r\n\r\n", "unsupported protocol version"},
      {"version 3.0", "GET / HTTP/3.0\r\nHost: a\r\n\r\n", "unsupported protocol version"},
      {"preface with another method", "GET * HTTP/2.0\r\n\r\n", "unsupported protocol version"},
      {"no Host on 1.1", "GET / HTTP/1.1\r\n\r\n", "missing required Host header"},
      {"no Host on 1.2", "GET / HTTP/1.2\r\nX: y\r\n\r\n", "missing required Host header"},
      {"preface with fields, no Host", "PRI * HTTP/2.0\r\nX: y\r\n\r\n",
       "missing required Host header"},
      {"two Hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "too many Host headers"},
      {"bad Host byte", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", "malformed Host header"},
      {"Host with slash", "GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", "malformed Host header"},
      {"blank in name", "GET / HTTP/1.1\r\nHost: a\r\nBad Name: v\r\n\r\n", "invalid header name"},
      // A blank before the colon must not turn into a framing field.
      {"blank before colon", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length : 100\r\n\r\n",
       "invalid header name"},
      {"empty name", "GET / HTTP/1.1\r\nHost: a\r\n: v\r\n\r\n", "invalid header name"},
      {"control byte in value", "GET / HTTP/1.1\r\nHost: a\r\nX: a\x01z\r\n\r\n",
       "invalid header value"},
      {"bare CR in value", "GET / HTTP/1.1\r\nHost: a\r\nX: a\rb\r\n\r\n", "invalid header value"},
      {"DEL in value", "GET / HTTP/1.1\r\nHost: a\r\nX: a\x7f\r\n\r\n", "invalid header value"},
      // The framing fields leave the map before values are checked; theirs
      // are checked all the same.
      {"bare CR in Trailer",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nTrailer: X-T\rInjected: "
       "yes\r\n\r\n",
       "invalid header value"},
      {"NUL in Trailer",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nTrailer: X-T\x00\r\n\r\n"s,
       "invalid header value"},
      {"escape in Trailer",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nTrailer: X\x1b[2J\r\n\r\n",
       "invalid header value"},
  };
  for (const Case& c : cases) {
    // Both readers share one signature, so one loop covers them. The limit is passed explicitly
    // because a call through a function pointer cannot use default arguments.
    for (auto read : {readAll, readBytewise}) {
      Outcome o = read(c.text, http::server::kMaxHeadBytes);
      EXPECT_EQ(o.status, Status::kMalformed) << c.name;
      EXPECT_EQ(o.reason, c.reason) << c.name;
    }
  }
}

TEST(RequestReader, AcceptsAndFillsTheRequest) {
  std::string text =
      "get http://Example.com:8080/a%2Fb?x=1#frag HTTP/1.1\r\n"
      "host: other.example\r\n"
      "x-forwarded-for:  1.2.3.4 \t\r\n"
      "X-Folded: first\r\n"
      "   second\r\n"
      "x-forwarded-for: 5.6.7.8\r\n"
      "Pragma: no-cache\r\n"
      "\r\n"
      "NEXT";
  for (auto read : {readAll, readBytewise}) {
    RequestReader r;
    std::size_t used = 0;
    // Comparing function pointers picks the feeding style. The bytewise branch counts used itself
    // because the test needs the reader afterwards.
    if (read == readAll) {
      used = r.feed(text);
    } else {
      while (r.status() == Status::kNeedMore)
        used += r.feed(std::string_view(text).substr(used, 1));
    }
    ASSERT_EQ(r.status(), Status::kDone);
    EXPECT_EQ(used, text.size() - 4);  // the next request's bytes stay with the caller
    const http::Request& q = r.request();
    EXPECT_EQ(q.method, "get");
    EXPECT_EQ(q.url.scheme, "http");
    EXPECT_EQ(q.host, "Example.com:8080");  // the target wins over "Host"
    EXPECT_EQ(q.requestUri, "http://Example.com:8080/a%2Fb?x=1#frag");
    EXPECT_FALSE(q.header.has("Host"));
    ASSERT_NE(q.header.lookup("X-Forwarded-For"), nullptr);
    EXPECT_EQ(*q.header.lookup("X-Forwarded-For"),
              (std::vector<std::string>{"1.2.3.4", "5.6.7.8"}));
    EXPECT_EQ(q.header.get("X-Folded"), "first second");
    EXPECT_EQ(q.header.get("Cache-Control"), "no-cache");
    // With neither a length nor chunking there is no body object.
    EXPECT_EQ(q.body, nullptr);
    EXPECT_EQ(q.contentLength, 0);
    EXPECT_FALSE(q.close);
  }
}

// contentLength -1 marks a chunked body. Transfer-Encoding never stays in the map, and
// Content-Length leaves it only when chunked also appears. A repeated equal length counts as one
// value. On 1.0 the coding is ignored, so even gzip passes and the length frames the body.
TEST(RequestReader, DecidesBodyFraming) {
  struct Case {
    const char* name;
    std::string text;
    std::int64_t length;
    bool chunked;
    bool hasContentLength;  // still in the map
  } cases[] = {
      {"no body", "POST / HTTP/1.1\r\nHost: a\r\n\r\n", 0, false, false},
      {"length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 12\r\n\r\n", 12, false, true},
      {"same length twice",
       "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 7\r\nContent-Length: 7\r\n\r\n", 7, false,
       true},
      {"chunked", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n", -1, true,
       false},
      {"chunked in capitals", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: CHUNKED\r\n\r\n",
       -1, true, false},
      {"chunked with a trailing blank",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked \r\n\r\n", -1, true, false},
      {"chunked then identity",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, identity\r\n\r\n", -1, true,
       false},
      // Both: the length is dropped, so nobody can read the body two ways.
      {"chunked and length",
       "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n", -1,
       true, false},
      {"GET with a length", "GET / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\n", 3, false,
       true},
      {"HEAD with length 0", "HEAD / HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n", 0, false,
       true},
      {"1.0 ignores the coding",
       "POST / HTTP/1.0\r\nTransfer-Encoding: gzip\r\nContent-Length: 2\r\n\r\n", 2, false, true},
  };
  for (const Case& c : cases) {
    RequestReader r;
    r.feed(c.text);
    ASSERT_EQ(r.status(), Status::kDone) << c.name << ": " << r.reason();
    const http::Request& q = r.request();
    EXPECT_EQ(q.contentLength, c.length) << c.name;
    EXPECT_EQ(q.chunked, c.chunked) << c.name;
    EXPECT_EQ(q.header.has("Content-Length"), c.hasContentLength) << c.name;
    EXPECT_FALSE(q.header.has("Transfer-Encoding")) << c.name;
  }

  // Trailer names are split on commas, trimmed and made canonical, so "x-sum" becomes "X-Sum".
  // Trailer itself leaves the map.
  RequestReader r;
  r.feed(
      "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nTrailer: x-sum, "
      "X-Other\r\n\r\n");
  ASSERT_EQ(r.status(), Status::kDone);
  EXPECT_EQ(r.request().trailerNames, (std::vector<std::string>{"X-Sum", "X-Other"}));
  EXPECT_FALSE(r.request().header.has("Trailer"));
}

// "localhost:8080" parses as a URL with scheme "localhost", unlike the IPv4 host and port refused
// earlier. CONNECT takes its host from the target without a Host field. On 1.0, close is the
// default unless keep-alive is asked for. A close token in any Connection value, in any case, sets
// close, and the PRI preface is accepted but closes.
TEST(RequestReader, TargetsHostsAndFlags) {
  struct Case {
    const char* name;
    std::string text;
    const char* scheme;
    const char* host;
    bool close;
  } cases[] = {
      {"path", "GET /p HTTP/1.1\r\nHost: h:1\r\n\r\n", "", "h:1", false},
      {"CONNECT without Host", "CONNECT h.example:443 HTTP/1.1\r\n\r\n", "", "h.example:443",
       false},
      {"host name as scheme", "GET localhost:8080 HTTP/1.1\r\nHost: a\r\n\r\n", "localhost", "a",
       false},
      {"scheme in capitals", "GET HTTP://h/ HTTP/1.1\r\nHost: h\r\n\r\n", "http", "h", false},
      {"star", "GET * HTTP/1.1\r\nHost: h\r\n\r\n", "", "h", false},
      {"1.0 without Host", "GET / HTTP/1.0\r\n\r\n", "", "", true},
      {"1.0 keep-alive", "GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", "", "", false},
      {"close token", "GET / HTTP/1.1\r\nHost: h\r\nConnection: foo, CLOSE\r\n\r\n", "", "h", true},
      {"close in a later value",
       "GET / HTTP/1.1\r\nHost: h\r\nConnection: a\r\nConnection: close\r\n\r\n", "", "h", true},
      {"preface", "PRI * HTTP/2.0\r\n\r\n", "", "", true},
      {"version 1.2", "GET / HTTP/1.2\r\nHost: h\r\n\r\n", "", "h", false},
  };
  for (const Case& c : cases) {
    RequestReader r;
    r.feed(c.text);
    ASSERT_EQ(r.status(), Status::kDone) << c.name << ": " << r.reason();
    EXPECT_EQ(r.request().url.scheme, c.scheme) << c.name;
    EXPECT_EQ(r.request().host, c.host) << c.name;
    EXPECT_EQ(r.request().close, c.close) << c.name;
  }
}

TEST(RequestReader, FaultyFramingClosesAfterTheReply) {
  struct Case {
    const char* name;
    std::string text;
    std::int64_t length;
    bool faulty;
  } cases[] = {
      // A 1.0 client's chunked bytes would otherwise be read as the next request.
      {"1.0 with a coding", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", 0, true},
      {"1.0 with a coding and a length",
       "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\nContent-Length: 2\r\n\r\n", 2, true},
      {"chunked and a length",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nContent-Length: 4\r\n\r\n", -1,
       true},
      {"chunked alone", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n", -1,
       false},
      {"1.0 with a length", "POST / HTTP/1.0\r\nContent-Length: 2\r\n\r\n", 2, false},
  };
  for (const Case& c : cases) {
    RequestReader r;
    r.feed(c.text);
    ASSERT_EQ(r.status(), Status::kDone) << c.name << ": " << r.reason();
    EXPECT_EQ(r.request().contentLength, c.length) << c.name;
    EXPECT_EQ(r.facts().framingFaulty, c.faulty) << c.name;
  }
}

// expectContinue needs 100-continue in any case, on 1.1, with a body to wait for. Any other Expect
// value sets expectationFailed. optionsStar needs the asterisk target.
TEST(RequestReader, ExpectationsAndServerAnswers) {
  struct Case {
    const char* name;
    std::string text;
    bool expectContinue;
    bool expectationFailed;
    bool optionsStar;
  } cases[] = {
      {"continue with body",
       "PUT / HTTP/1.1\r\nHost: a\r\nExpect: 100-Continue\r\nContent-Length: 3\r\n\r\n", true,
       false, false},
      {"continue without body", "PUT / HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\n\r\n", false,
       false, false},
      {"continue on 1.0", "PUT / HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n",
       false, false, false},
      {"other expectation", "GET / HTTP/1.1\r\nHost: a\r\nExpect: something\r\n\r\n", false, true,
       false},
      {"OPTIONS star", "OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n", false, false, true},
      {"OPTIONS path", "OPTIONS / HTTP/1.1\r\nHost: a\r\n\r\n", false, false, false},
  };
  for (const Case& c : cases) {
    RequestReader r;
    r.feed(c.text);
    ASSERT_EQ(r.status(), Status::kDone) << c.name;
    EXPECT_EQ(r.facts().expectContinue, c.expectContinue) << c.name;
    EXPECT_EQ(r.facts().expectationFailed, c.expectationFailed) << c.name;
    EXPECT_EQ(r.facts().optionsStar, c.optionsStar) << c.name;
  }
}

TEST(RequestReader, HeadLimit) {
  // A small limit shows the edge: a head of exactly the limit passes, one
  // byte more is too large, whatever else is wrong with it later.
  std::string head = "GET / HTTP/1.1\r\nHost: a\r\nX: 123\r\n\r\n";
  EXPECT_EQ(readAll(head, head.size()).status, Status::kDone);
  EXPECT_EQ(readBytewise(head, head.size()).status, Status::kDone);
  EXPECT_EQ(readAll(head, head.size() - 1).status, Status::kTooLarge);
  EXPECT_EQ(readBytewise(head, head.size() - 1).status, Status::kTooLarge);
  std::string noHost = "GET / HTTP/1.1\r\nX: 123\r\n\r\n";
  // noHost would otherwise be refused for the missing Host, but at one byte over the limit it
  // becomes kTooLarge.
  EXPECT_EQ(readAll(noHost, noHost.size() - 1).status, Status::kTooLarge);

  // The real limit: a field that runs past 1 MiB + 4 KiB.
  std::string big =
      "GET / HTTP/1.1\r\nHost: a\r\nX: " + std::string(http::server::kMaxHeadBytes, 'a');
  Outcome o = readAll(big);
  EXPECT_EQ(o.status, Status::kTooLarge);
  // The reader consumes up to the limit and stops there, without taking the rest of the field.
  EXPECT_EQ(o.used, http::server::kMaxHeadBytes);
}

// After reset, a 1.0 request without Host is accepted. Its path, version and empty header map show
// that nothing from the first request remains.
TEST(RequestReader, ResetReadsTheNextRequest) {
  RequestReader r;
  r.feed("GET /a HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_EQ(r.status(), Status::kDone);
  r.reset();
  EXPECT_EQ(r.status(), Status::kNeedMore);
  r.feed("GET /b HTTP/1.0\r\n\r\n");
  ASSERT_EQ(r.status(), Status::kDone);
  EXPECT_EQ(r.request().url.path, "/b");
  EXPECT_EQ(r.request().protoMinor, 0);
  EXPECT_TRUE(r.request().header.empty());
}

}  // namespace
