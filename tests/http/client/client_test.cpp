// The client against scripted upstream servers on loopback.
#include "http/client/client.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "fixture.hpp"
#include "http/cancel.hpp"

namespace {

using namespace std::chrono_literals;
using qftest::fetch;
using qftest::Fetched;
using qftest::makeRequest;
using qftest::Peer;
using qftest::Recorder;
using qftest::run;
using qftest::ScriptServer;

std::string gzip(std::string_view text) {
  z_stream s{};
  deflateInit2(&s, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + 15, 8, Z_DEFAULT_STRATEGY);
  std::string out(text.size() + 64, '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  s.avail_in = static_cast<uInt>(text.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  deflate(&s, Z_FINISH);
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

std::string ok(std::string_view body, std::string_view extra = "") {
  return "HTTP/1.1 200 OK\r\n" + std::string(extra) +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// Answers every request of every connection with the reply the function gives.
ScriptServer::Script serveAll(Recorder& seen,
                              std::function<std::string(const std::string&)> reply) {
  return [&seen, reply](Peer& peer, int) {
    for (;;) {
      std::string request = peer.readRequest();
      if (request.empty()) return;
      seen.add(request);
      peer.write(reply(request));
    }
  };
}

TEST(Client, RequestAsTheUpstreamSeesIt) {
  Recorder seen;
  ScriptServer server(serveAll(seen, [](const std::string&) { return ok("hi"); }));
  auto request = makeRequest("GET", server.url("/a%20b/c?q=1&r"));
  request.header.add("X-B", "2");
  request.header.add("A-Field", " v \r\n x");
  request.header.add("X-Forwarded-For", "10.0.0.1");
  const http::Header before = request.header;
  Fetched got = run(fetch(request));
  ASSERT_TRUE(got.ok) << got.error;
  EXPECT_EQ(got.status, "200 OK");
  EXPECT_EQ(got.body, "hi");
  ASSERT_EQ(seen.items().size(), 1u);
  EXPECT_EQ(seen.items()[0],
            "GET /a%20b/c?q=1&r HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                "\r\nUser-Agent: Quarnfell/1.0\r\nA-Field: v    x\r\nX-B: 2\r\n"
                "X-Forwarded-For: 10.0.0.1\r\nAccept-Encoding: gzip\r\n\r\n");
  EXPECT_EQ(request.header, before) << "the send must not change the request's fields";
}

TEST(Client, BodyFramingByMethodAndBody) {
  struct Case {
    std::string method;
    std::vector<std::string> body;  // empty: no body
    std::string expectFraming;      // the framing lines, "" for none
    std::string expectBody;
  } cases[] = {
      {"POST", {}, "Content-Length: 0\r\n", ""},
      {"PUT", {}, "Content-Length: 0\r\n", ""},
      {"GET", {}, "", ""},
      {"DELETE", {}, "", ""},
      {"POST", {"ab", "cde"}, "Content-Length: 5\r\n", "abcde"},
  };
  for (const auto& c : cases) {
    Recorder seen;
    ScriptServer server(serveAll(seen, [](const std::string&) { return ok(""); }));
    auto request = makeRequest(c.method, server.url("/"));
    if (!c.body.empty()) {
      request.body = std::make_shared<qftest::StringBody>(c.body);
      request.contentLength = static_cast<std::int64_t>(c.expectBody.size());
    }
    Fetched got = run(fetch(request));
    ASSERT_TRUE(got.ok) << got.error;
    ASSERT_EQ(seen.items().size(), 1u);
    EXPECT_EQ(seen.items()[0],
              c.method + " / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                  "\r\nUser-Agent: Quarnfell/1.0\r\n" + c.expectFraming +
                  "Accept-Encoding: gzip\r\n\r\n" + c.expectBody);
  }
}

TEST(Client, ChunkedRequestCarriesItsTrailer) {
  Recorder seen;
  ScriptServer server(serveAll(seen, [](const std::string&) { return ok("done"); }));
  auto request = makeRequest("POST", server.url("/up"));
  request.chunked = true;
  request.contentLength = -1;
  request.trailerNames = {"X-Sum"};
  request.header.add("Content-Length", "999");  // never taken from the map
  auto body = std::make_shared<qftest::StringBody>(std::vector<std::string>{"hello", " world"});
  body->trailerFields.add("X-Sum", "42");
  request.body = body;
  Fetched got = run(fetch(request));
  ASSERT_TRUE(got.ok) << got.error;
  ASSERT_EQ(seen.items().size(), 1u);
  EXPECT_EQ(seen.items()[0],
            "POST /up HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                "\r\nUser-Agent: Quarnfell/1.0\r\nTransfer-Encoding: chunked\r\nTrailer: X-Sum\r\n"
                "Accept-Encoding: gzip\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\nX-Sum: 42\r\n\r\n");
}

TEST(Client, UnknownLengthBodyOfAGetIsProbed) {
  Recorder seen;
  ScriptServer server(serveAll(seen, [](const std::string&) { return ok(""); }));
  auto empty = makeRequest("GET", server.url("/"));
  empty.contentLength = -1;
  empty.body = std::make_shared<qftest::StringBody>(std::vector<std::string>{});
  ASSERT_TRUE(run(fetch(empty)).ok);
  auto full = makeRequest("GET", server.url("/"));
  full.contentLength = -1;
  full.body = std::make_shared<qftest::StringBody>(std::vector<std::string>{"xyz"});
  ASSERT_TRUE(run(fetch(full)).ok);
  auto items = seen.items();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].find("Transfer-Encoding"), std::string::npos) << items[0];
  EXPECT_NE(items[1].find("Transfer-Encoding: chunked\r\n"), std::string::npos) << items[1];
  EXPECT_NE(items[1].find("\r\n\r\n3\r\nxyz\r\n0\r\n\r\n"), std::string::npos) << items[1];
}

TEST(Client, TransparentGzipOnlyWhenTheClientAskedForIt) {
  const std::string packed = gzip("hello gzip");
  struct Case {
    std::string method;
    std::string field, value;  // the request's own field, if any
    bool unpacked;
  } cases[] = {
      {"GET", "", "", true},
      {"GET", "Accept-Encoding", "gzip", false},
      {"GET", "Accept-Encoding", "br", false},
      {"GET", "Range", "bytes=0-", false},
      {"HEAD", "", "", false},
  };
  for (const auto& c : cases) {
    Recorder seen;
    ScriptServer server(serveAll(
        seen, [&](const std::string&) { return ok(packed, "Content-Encoding: gzip\r\n"); }));
    auto request = makeRequest(c.method, server.url("/"));
    if (!c.field.empty()) request.header.add(c.field, c.value);
    Fetched got = run(fetch(request));
    ASSERT_TRUE(got.ok) << got.error;
    ASSERT_EQ(seen.items().size(), 1u);
    const std::string sent = seen.items()[0];
    EXPECT_EQ(sent.find("Accept-Encoding: gzip\r\n\r\n") != std::string::npos,
              c.unpacked || c.value == "gzip")
        << sent;
    if (c.unpacked) {
      EXPECT_EQ(got.body, "hello gzip");
      EXPECT_FALSE(got.header.has("Content-Encoding"));
      EXPECT_FALSE(got.header.has("Content-Length"));
      EXPECT_EQ(got.contentLength, -1);
    } else {
      EXPECT_EQ(got.body, c.method == "HEAD" ? "" : packed);
      EXPECT_EQ(got.header.get("Content-Encoding"), "gzip");
      EXPECT_EQ(got.header.get("Content-Length"), std::to_string(packed.size()));
    }
  }
}

TEST(Client, GzipBodiesThatAreNotWhole) {
  const std::string packed = gzip("hello ");
  struct Case {
    std::string bytes;
    std::string body;
    bool clean;
  } cases[] = {
      {packed + gzip("gzip"), "hello gzip", true},
      {"not gzip at all", "", false},
      {packed.substr(0, packed.size() - 4), "hello ", false},
      {packed + "trailing junk", "hello ", false},
  };
  for (const auto& c : cases) {
    Recorder seen;
    ScriptServer server(serveAll(
        seen, [&](const std::string&) { return ok(c.bytes, "Content-Encoding: GZIP\r\n"); }));
    auto request = makeRequest("GET", server.url("/"));
    Fetched got = run(fetch(request));
    ASSERT_TRUE(got.ok) << got.error;
    EXPECT_EQ(got.code, 200);
    EXPECT_EQ(got.body, c.body);
    EXPECT_EQ(got.bodyError.empty(), c.clean) << got.bodyError;
  }
}

// Answers "/start" with the given redirect and everything else with 200 and
// the request's path as the body.
std::string redirectOr200(const std::string& request, const std::string& redirect) {
  if (request.rfind(" /start ") != std::string::npos ||
      request.find(" /start HTTP") != std::string::npos) {
    return redirect;
  }
  std::size_t blank = request.find(' ');
  return ok(request.substr(blank + 1, request.find(' ', blank + 1) - blank - 1));
}

TEST(Client, RedirectsFollowTheRulesOfTheirStatus) {
  struct Case {
    std::string method;
    bool body;
    std::string answer;
    int finalCode;
    std::string secondLine;  // "" when not followed
  } cases[] = {
      {"POST", true, "HTTP/1.1 302 Found\r\nLocation: /next\r\nContent-Length: 0\r\n\r\n", 200,
       "GET /next HTTP/1.1"},
      {"PUT", false, "HTTP/1.1 303 See Other\r\nLocation: /next\r\nContent-Length: 0\r\n\r\n", 200,
       "GET /next HTTP/1.1"},
      {"HEAD", false, "HTTP/1.1 301 Moved\r\nLocation: /next\r\nContent-Length: 0\r\n\r\n", 200,
       "HEAD /next HTTP/1.1"},
      {"DELETE", false, "HTTP/1.1 307 Temp\r\nLocation: /next\r\nContent-Length: 0\r\n\r\n", 200,
       "DELETE /next HTTP/1.1"},
      {"GET", false, "HTTP/1.1 308 Perm\r\nLocation: next\r\nContent-Length: 0\r\n\r\n", 200,
       "GET /next HTTP/1.1"},
      {"POST", true, "HTTP/1.1 307 Temp\r\nLocation: /next\r\nContent-Length: 0\r\n\r\n", 307, ""},
      {"GET", false, "HTTP/1.1 307 Temp\r\nContent-Length: 0\r\n\r\n", 307, ""},
      {"GET", false, "HTTP/1.1 300 Choices\r\nLocation: /next\r\nContent-Length: 0\r\n\r\n", 300,
       ""},
  };
  for (const auto& c : cases) {
    Recorder seen;
    ScriptServer server(
        serveAll(seen, [&](const std::string& r) { return redirectOr200(r, c.answer); }));
    auto request = makeRequest(c.method, server.url("/start"));
    if (c.body) {
      request.body = std::make_shared<qftest::StringBody>(std::vector<std::string>{"data"});
      request.contentLength = 4;
    }
    Fetched got = run(fetch(request));
    ASSERT_TRUE(got.ok) << got.error;
    EXPECT_EQ(got.code, c.finalCode) << c.method << " " << c.answer;
    auto items = seen.items();
    ASSERT_EQ(items.size(), c.secondLine.empty() ? 1u : 2u) << c.answer;
    if (!c.secondLine.empty()) {
      EXPECT_EQ(items[1].substr(0, items[1].find("\r\n")), c.secondLine);
      bool lengthZero = c.secondLine.rfind("POST", 0) == 0 || c.secondLine.rfind("PUT", 0) == 0;
      if (!lengthZero) {
        EXPECT_EQ(items[1].find("Content-Length"), std::string::npos) << items[1];
      }
      EXPECT_EQ(items[1].substr(items[1].size() - 4), "\r\n\r\n")
          << "no body goes with the next hop";
    }
  }
}

// A body that breaks later is reported under the URL that gave it.
TEST(Client, AnAnswerAfterRedirectsNamesTheUrlThatGaveIt) {
  const std::string redirect = "HTTP/1.1 302 Found\r\nLocation: /next\r\nContent-Length: 0\r\n\r\n";
  for (bool redirected : {false, true}) {
    Recorder seen;
    ScriptServer server(serveAll(seen, [&](const std::string& r) {
      return redirected ? redirectOr200(r, redirect) : ok("done");
    }));
    auto request = makeRequest("GET", server.url("/start"));
    Fetched got = run(fetch(request));
    ASSERT_TRUE(got.ok) << got.error;
    EXPECT_EQ(got.url, redirected ? server.url("/next") : "");
  }
}

TEST(Client, RedirectBodyIsDrainedSoItsConnectionCarriesTheNextHop) {
  const std::string head = "HTTP/1.1 302 Found\r\nLocation: /next\r\n";
  struct Case {
    std::string answer;
    int connections;
  } cases[] = {
      {head + "Content-Length: 2048\r\n\r\n" + std::string(2048, 'z'), 1},
      {head + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 1},
      {head + "Content-Length: 2049\r\n\r\n" + std::string(2049, 'z'), 2},
  };
  for (const auto& c : cases) {
    Recorder seen;
    ScriptServer server(
        serveAll(seen, [&](const std::string& r) { return redirectOr200(r, c.answer); }));
    auto request = makeRequest("GET", server.url("/start"));
    Fetched got = run(fetch(request));
    ASSERT_TRUE(got.ok) << got.error;
    EXPECT_EQ(got.body, "/next");
    EXPECT_EQ(server.accepted(), c.connections) << c.answer.substr(0, 60);
  }
}

TEST(Client, RedirectFailures) {
  struct Case {
    std::string answer;
    std::string error;  // after "Get <url>: "
  } cases[] = {
      {"HTTP/1.1 301 Moved\r\nContent-Length: 0\r\n\r\n", "301 response missing Location header"},
      {"HTTP/1.1 302 Found\r\nLocation: http://[::1\r\nContent-Length: 0\r\n\r\n",
       "failed to parse Location header \"http://[::1\": "},
  };
  for (const auto& c : cases) {
    Recorder seen;
    ScriptServer server(serveAll(seen, [&](const std::string&) { return c.answer; }));
    auto request = makeRequest("GET", server.url("/start"));
    Fetched got = run(fetch(request));
    ASSERT_FALSE(got.ok);
    EXPECT_EQ(got.error.rfind("Get " + server.url("/start") + ": " + c.error, 0), 0u) << got.error;
  }
}

TEST(Client, AtMostTenRequestsLeave) {
  Recorder seen;
  std::atomic<int> n{0};
  ScriptServer server(serveAll(seen, [&](const std::string&) {
    int next = ++n;
    return "HTTP/1.1 302 Found\r\nLocation: /r" + std::to_string(next) +
           "\r\nContent-Length: 0\r\n\r\n";
  }));
  auto request = makeRequest("POST", server.url("/start"));
  Fetched got = run(fetch(request));
  ASSERT_FALSE(got.ok);
  EXPECT_EQ(got.error, "Post /r10: stopped after 10 redirects");
  EXPECT_EQ(seen.items().size(), 10u);
}

TEST(Client, CredentialsAndRefererAcrossHosts) {
  Recorder seenA, seenB;
  ScriptServer b(serveAll(seenB, [](const std::string&) { return ok("b"); }));
  const std::string toB =
      "HTTP/1.1 302 Found\r\nLocation: " + b.url("/b") + "\r\nContent-Length: 0\r\n\r\n";
  ScriptServer a(serveAll(seenA, [&](const std::string& r) -> std::string {
    if (r.find(" /start ") != std::string::npos)
      return "HTTP/1.1 302 Found\r\nLocation: /same\r\nContent-Length: 0\r\n\r\n";
    return toB;
  }));
  auto request = makeRequest("GET", a.url("/start"));
  request.header.add("Authorization", "Bearer t");
  request.header.add("Cookie", "c=1");
  request.header.add("X-Custom", "kept");
  Fetched got = run(fetch(request));
  ASSERT_TRUE(got.ok) << got.error;
  EXPECT_EQ(got.body, "b");
  auto itemsA = seenA.items();
  ASSERT_EQ(itemsA.size(), 2u);
  EXPECT_NE(itemsA[1].find("Authorization: Bearer t\r\n"), std::string::npos)
      << "same host and port keeps them";
  EXPECT_NE(itemsA[1].find("Cookie: c=1\r\n"), std::string::npos);
  EXPECT_NE(itemsA[1].find("Referer: " + a.url("/start") + "\r\n"), std::string::npos) << itemsA[1];
  auto itemsB = seenB.items();
  ASSERT_EQ(itemsB.size(), 1u);
  EXPECT_EQ(itemsB[0].find("Authorization"), std::string::npos) << "another port drops them";
  EXPECT_EQ(itemsB[0].find("Cookie"), std::string::npos);
  EXPECT_NE(itemsB[0].find("X-Custom: kept\r\n"), std::string::npos);
  EXPECT_NE(itemsB[0].find("Referer: " + a.url("/same") + "\r\n"), std::string::npos) << itemsB[0];
}

TEST(Client, UserInfoBecomesBasicAuthorization) {
  Recorder seen;
  ScriptServer server(serveAll(seen, [](const std::string&) { return ok(""); }));
  auto request = makeRequest(
      "GET", "http://Aladdin:open%20sesame@127.0.0.1:" + std::to_string(server.port()) + "/");
  ASSERT_TRUE(run(fetch(request)).ok);
  auto own = makeRequest("GET", "http://u:p@127.0.0.1:" + std::to_string(server.port()) + "/");
  own.header.add("Authorization", "Bearer mine");
  ASSERT_TRUE(run(fetch(own)).ok);
  auto items = seen.items();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_NE(items[0].find("Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n"),
            std::string::npos)
      << items[0];
  EXPECT_NE(items[1].find("Authorization: Bearer mine\r\n"), std::string::npos) << items[1];
  EXPECT_EQ(items[1].find("Basic"), std::string::npos);
  EXPECT_FALSE(request.header.has("Authorization")) << "the map stays as it was";
}

TEST(Client, InterimAnswers) {
  struct Case {
    std::string bytes;
    int code;
    std::string status;
  } cases[] = {
      {"HTTP/1.1 100 Continue\r\n\r\n" + ok("x"), 200, "200 OK"},
      {"HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n" + ok("x"), 103, "103 Early Hints"},
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 100 Continue\r\n\r\n" + ok("x"), 100, "100 Continue"},
  };
  for (const auto& c : cases) {
    Recorder seen;
    ScriptServer server(serveAll(seen, [&](const std::string&) { return c.bytes; }));
    auto request = makeRequest("GET", server.url("/"));
    Fetched got = run(fetch(request));
    ASSERT_TRUE(got.ok) << got.error;
    EXPECT_EQ(got.code, c.code);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.body, c.code == 200 ? "x" : "");
  }
}

TEST(Client, ExpectContinueHoldsTheBody) {
  enum class Upstream { kSends100, kSilent, kRefuses };
  struct Case {
    Upstream mode;
    int minor;  // the version of the proxy's client: 1.0 holds the body all the same
  } cases[] = {{Upstream::kSends100, 1},
               {Upstream::kSilent, 1},
               {Upstream::kRefuses, 1},
               {Upstream::kSends100, 0}};
  for (const auto& [mode, minor] : cases) {
    Recorder seen;
    ScriptServer server([&](Peer& peer, int) {
      std::string head = peer.readHead();
      seen.add(peer.readSome(400ms).empty() ? "held" : "early");
      if (mode == Upstream::kRefuses) {
        peer.write("HTTP/1.1 417 Expectation Failed\r\nContent-Length: 0\r\n\r\n");
        seen.add(peer.readSome(1500ms).empty() ? "never sent" : "sent");
        return;
      }
      if (mode == Upstream::kSends100) peer.write("HTTP/1.1 100 Continue\r\n\r\n");
      seen.add(peer.readExact(4));
      peer.write(ok("fine"));
      peer.waitClosed(1000ms);
    });
    auto request = makeRequest("PUT", server.url("/"));
    request.protoMinor = minor;
    request.header.add("Expect", "100-continue");
    request.body = std::make_shared<qftest::StringBody>(std::vector<std::string>{"data"});
    request.contentLength = 4;
    Fetched got = run(fetch(request));
    ASSERT_TRUE(got.ok) << got.error;
    auto items = seen.waitFor(2);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0], "held");
    if (mode == Upstream::kRefuses) {
      EXPECT_EQ(got.code, 417);
      EXPECT_EQ(items[1], "never sent");
    } else {
      EXPECT_EQ(got.code, 200);
      EXPECT_EQ(items[1], "data");
    }
  }
}

TEST(Client, PoolReusesAndKeepsTwoPerDestination) {
  std::atomic<int> waiting{0};
  std::atomic<int> closedByClient{0};
  ScriptServer server([&](Peer& peer, int) {
    for (bool first = true;; first = false) {
      std::string request = peer.readRequest();
      if (request.empty()) {
        ++closedByClient;
        return;
      }
      if (first) {
        // Hold the first three answers until three connections are open.
        ++waiting;
        for (int i = 0; i < 300 && waiting.load() < 3; ++i) std::this_thread::sleep_for(10ms);
      }
      peer.write(ok("pooled"));
    }
  });
  auto three = [&]() -> asio::awaitable<int> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<std::future<Fetched>> futures;
    std::vector<http::Request> requests(3);
    for (auto& r : requests) r = makeRequest("GET", server.url("/"));
    for (auto& r : requests)
      futures.push_back(
          asio::co_spawn(asio::make_strand(qftest::ioContext()), fetch(r), asio::use_future));
    int good = 0;
    for (auto& f : futures) {
      asio::steady_timer t(ex);
      while (f.wait_for(0s) != std::future_status::ready) {
        t.expires_after(5ms);
        co_await t.async_wait(asio::use_awaitable);
      }
      good += f.get().ok;
    }
    co_return good;
  };
  EXPECT_EQ(run(three()), 3);
  EXPECT_EQ(server.accepted(), 3);
  // Two went back to the pool; the third was closed.
  for (int i = 0; i < 300 && closedByClient.load() < 1; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(closedByClient.load(), 1);
  for (int i = 0; i < 3; ++i) {
    auto request = makeRequest("GET", server.url("/"));
    Fetched got = run(fetch(request));
    ASSERT_TRUE(got.ok) << got.error;
    EXPECT_EQ(got.body, "pooled");
  }
  EXPECT_EQ(server.accepted(), 3) << "sequential requests reuse the pooled connections";
}

TEST(Client, IdleConnectionThatGetsBytesIsLoggedAndClosed) {
  std::atomic<bool> closed{false};
  ScriptServer server([&](Peer& peer, int index) {
    if (peer.readRequest().empty()) return;
    peer.write(ok("one"));
    if (index == 0) {
      std::this_thread::sleep_for(100ms);
      peer.write("HTTP/1.1 200 junk\r\n\"x\"");
      closed = peer.waitClosed(3000ms);
    }
  });
  testing::internal::CaptureStderr();
  auto request = makeRequest("GET", server.url("/"));
  Fetched got = run(fetch(request));
  for (int i = 0; i < 300 && !closed.load(); ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(50ms);
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(got.ok) << got.error;
  EXPECT_TRUE(closed.load());
  EXPECT_NE(log.find("Unsolicited response received on idle HTTP channel starting with "
                     "\"HTTP/1.1 200 junk\\r\\n\\\"x\\\"\"; err=<nil>\n"),
            std::string::npos)
      << log;
  // The next request opens a new connection.
  auto again = makeRequest("GET", server.url("/"));
  EXPECT_TRUE(run(fetch(again)).ok);
  EXPECT_EQ(server.accepted(), 2);
}

TEST(Client, IdleConnectionClosedByTheServerIsDroppedQuietly) {
  std::atomic<bool> closedIdle{false};
  ScriptServer server([&](Peer& peer, int index) {
    if (peer.readRequest().empty()) return;
    peer.write(ok("one"));
    if (index == 0) {
      std::this_thread::sleep_for(50ms);
      peer.close();
      closedIdle = true;
    }
  });
  testing::internal::CaptureStderr();
  auto request = makeRequest("GET", server.url("/"));
  Fetched first = run(fetch(request));
  for (int i = 0; i < 300 && !closedIdle.load(); ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(100ms);
  auto again = makeRequest("GET", server.url("/"));
  Fetched second = run(fetch(again));
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(first.ok) << first.error;
  ASSERT_TRUE(second.ok) << second.error;
  EXPECT_EQ(log, "");
  EXPECT_EQ(server.accepted(), 2);
}

TEST(Client, KeptConnectionClosedByTheServer) {
  // First connection: one answer, then it reads the next request and closes.
  auto script = [](Peer& peer, int index) {
    if (index == 0) {
      if (peer.readRequest().empty()) return;
      peer.write(ok("first"));
      peer.readHead();
      peer.close();
      return;
    }
    for (;;) {
      if (peer.readRequest().empty()) return;
      peer.write(ok("again"));
    }
  };
  {
    ScriptServer server(script);
    auto warm = makeRequest("GET", server.url("/"));
    ASSERT_TRUE(run(fetch(warm)).ok);
    auto retried = makeRequest("GET", server.url("/"));
    Fetched got = run(fetch(retried));
    ASSERT_TRUE(got.ok) << got.error;
    EXPECT_EQ(got.body, "again");
    EXPECT_EQ(server.accepted(), 2);
  }
  {
    ScriptServer server(script);
    auto warm = makeRequest("GET", server.url("/"));
    ASSERT_TRUE(run(fetch(warm)).ok);
    auto post = makeRequest("POST", server.url("/"));
    post.body = std::make_shared<qftest::StringBody>(std::vector<std::string>{"x"});
    post.contentLength = 1;
    Fetched got = run(fetch(post));
    ASSERT_FALSE(got.ok);
    EXPECT_EQ(got.error, "Post " + server.url("/") + ": http: server closed idle connection");
  }
}

TEST(Client, ErrorTextsOfFailedSends) {
  struct Case {
    std::string method, url, error;
  } cases[] = {
      {"POST", "http://127.0.0.1:1/",
       "Post http://127.0.0.1:1/: dial tcp 127.0.0.1:1: connect: connection refused"},
      {"", "http://h.invalid/", "Get http://h.invalid/: dial tcp: lookup h.invalid: no such host"},
      {"GET", "ftp://h/x", "Get ftp://h/x: unsupported protocol scheme \"ftp\""},
      {"GET", "http:nohost", "Get http:nohost: http: no Host in request URL"},
      // An international name is looked up in its ASCII form, as "Host" has it.
      {"GET",
       "http://b\xc3\xbc"
       "cher.invalid/",
       "Get http://b%C3%BCcher.invalid/: dial tcp: lookup xn--bcher-kva.invalid: no such host"},
      {"PROPFIND", "http://u:secret@127.0.0.1:1/",
       "Propfind http://u@127.0.0.1:1/: dial tcp 127.0.0.1:1: connect: connection refused"},
  };
  for (const auto& c : cases) {
    auto request = makeRequest(c.method, c.url);
    Fetched got = run(fetch(request));
    EXPECT_FALSE(got.ok);
    EXPECT_EQ(got.error, c.error);
  }
  auto request = makeRequest("GET", "http://127.0.0.1:1/");
  request.requestUri = "/";
  EXPECT_EQ(run(fetch(request)).error,
            "Get http://127.0.0.1:1/: http: Request.RequestURI can't be set in client requests.");
}

TEST(Client, APortBeyondSixteenBitsFailsTheSendAndReachesNoOne) {
  // The server answers its first request with a redirect to its own port
  // plus 65536; nothing may reach it a second time, and no text may show the
  // port wrapped around.
  Recorder seen;
  std::string location;
  ScriptServer server(serveAll(seen, [&](const std::string&) {
    return "HTTP/1.1 302 Found\r\nLocation: " + location + "\r\nContent-Length: 0\r\n\r\n";
  }));
  const std::string wrapped = std::to_string(server.port() + 65536);
  location = "http://127.0.0.1:" + wrapped + "/next";
  struct Case {
    std::string url;
    std::string error;
  } cases[] = {
      {"http://127.0.0.1:" + wrapped + "/",
       "Get http://127.0.0.1:" + wrapped + "/: dial tcp: address " + wrapped + ": invalid port"},
      {"http://localhost:" + wrapped + "/",
       "Get http://localhost:" + wrapped + "/: dial tcp: address " + wrapped + ": invalid port"},
      {server.url("/start"),
       "Get " + location + ": dial tcp: address " + wrapped + ": invalid port"},
  };
  for (const auto& c : cases) {
    auto request = makeRequest("GET", c.url);
    Fetched got = run(fetch(request));
    EXPECT_FALSE(got.ok);
    EXPECT_EQ(got.error, c.error);
  }
  EXPECT_EQ(seen.items().size(), 1u) << "only the redirect's own request reached the server";
}

TEST(Client, UpstreamThatClosesWithoutAnswering) {
  ScriptServer server([](Peer& peer, int) {
    peer.readRequest();
    peer.close();
  });
  auto request = makeRequest("GET", server.url("/"));
  EXPECT_EQ(run(fetch(request)).error, "Get " + server.url("/") + ": EOF");
}

TEST(Client, AnswerHeadOverItsLimit) {
  ScriptServer server([](Peer& peer, int) {
    peer.readRequest();
    peer.write("HTTP/1.1 200 OK\r\nX-Big: ");
    peer.write(std::string(10485760, 'a'));
    peer.write("\r\n\r\n");
    peer.waitClosed();
  });
  auto request = makeRequest("GET", server.url("/"));
  Fetched got = run(fetch(request));
  ASSERT_FALSE(got.ok);
  const std::string tail = "server response headers exceeded 10485760 bytes; aborted";
  ASSERT_GE(got.error.size(), tail.size());
  EXPECT_EQ(got.error.substr(got.error.size() - tail.size()), tail) << got.error.substr(0, 200);
}

TEST(Client, BodiesThatBreakOffEndWithAnError) {
  struct Case {
    std::string bytes;
    std::string body;
    bool clean;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabcd", "abcd", false},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", "ab", false},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n", "ab", false},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\nzz\r\n", "ab", false},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\nX-T: 1\r\n\r\n", "ab",
       true},
      {"HTTP/1.0 200 OK\r\n\r\nuntil close", "until close", true},
  };
  for (const auto& c : cases) {
    ScriptServer server([&](Peer& peer, int) {
      peer.readRequest();
      peer.write(c.bytes);
      peer.close();
    });
    auto request = makeRequest("GET", server.url("/"));
    Fetched got = run(fetch(request));
    ASSERT_TRUE(got.ok) << got.error;
    EXPECT_EQ(got.body, c.body);
    EXPECT_EQ(got.bodyError.empty(), c.clean) << c.bytes << " -> " << got.bodyError;
  }
}

// Sends a GET whose cancellation signal fires after 200 ms; the send's error,
// or how the body's reading ended.
asio::awaitable<std::pair<std::string, std::string>> sendCancelled(std::string url) {
  auto ex = co_await asio::this_coro::executor;
  auto signal = std::make_shared<http::CancelSignal>();
  auto request = std::make_unique<http::Request>(makeRequest("GET", url));
  request->cancel = signal;
  auto timer = std::make_unique<asio::steady_timer>(ex, 200ms);
  timer->async_wait([signal](std::error_code ec) {
    if (!ec) signal->fire();
  });
  http::client::Client client;
  auto result = co_await client.send(*request);
  std::pair<std::string, std::string> out;
  if (!result) {
    timer->cancel();
    out.first = result.error();
  } else {
    std::vector<char> buf(256);
    for (;;) {
      auto r = co_await result->body->read(std::span<char>(buf));
      if (r.ec) {
        out.second = r.ec == asio::error::eof ? "eof" : "error";
        break;
      }
    }
  }
  co_return out;
}

TEST(Client, CancellationAbortsTheSendAndLaterTheBody) {
  std::atomic<bool> answer{false};
  ScriptServer server([&](Peer& peer, int) {
    peer.readRequest();
    if (answer) {
      peer.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npart");
    }
    peer.waitClosed(5000ms);
  });

  EXPECT_EQ(run(sendCancelled(server.url("/"))).first,
            "Get " + server.url("/") + ": context canceled");
  answer = true;
  auto [error, bodyError] = run(sendCancelled(server.url("/")));
  EXPECT_EQ(error, "");
  EXPECT_EQ(bodyError, "error") << "the copy of the body ends when the request is cancelled";
}

}  // namespace
