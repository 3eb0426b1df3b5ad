// The HTTP/2 connection over an in-memory stream pair, against an nghttp2
// server session that the test drives: what goes out, what comes back, and
// how each kind of bad or cut-off answer fails its own request alone.
#include "http/client/h2_connection.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>

#include "fixture.hpp"
#include "h2_peer.hpp"
#include "http/client/h2_head.hpp"

namespace {

using http::client::H2Connection;
using http::client::H2Head;
using http::client::H2Outcome;
using http::client::H2Request;
using http::client::H2Settings;
using qftest::Fields;
using qftest::H2Peer;

// Each test gets a fresh single-threaded io_context, apart from the fixture's shared one. run_for
// returns early once no work is left, which also stops the context. So done shows that the test's
// task finished and stopped() shows that no task of the connection was left over.
template <class F>
void runH2(F body) {
  asio::io_context io;
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await body(io.get_executor());
        done = true;
      },
      asio::detached);
  // A bound for a test that goes wrong, not a measure of anything. Once the
  // test has closed both ends, every task of the connection must end.
  io.run_for(std::chrono::seconds(10));
  EXPECT_TRUE(done) << "the test's task never finished";
  EXPECT_TRUE(io.stopped()) << "a task of the connection outlived it";
}

// The client connection and the scripted server, on the two ends of one in-memory stream pair.
struct Link {
  std::shared_ptr<H2Connection> conn;
  std::shared_ptr<H2Peer> peer;
};

// settings configure the client side. serverSettings are the nghttp2 entries that the server
// announces.
Link connect(const asio::any_io_executor& ex, H2Settings settings = {},
             std::vector<nghttp2_settings_entry> serverSettings = {}) {
  auto [a, b] = net::memoryStreamPair(ex);
  Link link;
  link.conn = H2Connection::start(std::move(a), settings);
  link.peer = H2Peer::start(std::move(b), std::move(serverSettings));
  return link;
}

// The default for makeRequest, so a request made without a header still points at one that
// outlives it.
const http::Header kNoFields;

// The head keeps a pointer to header, so the caller's header must live until the request is done.
// Tests keep it local to their coroutine, which lasts until finish.
H2Request makeRequest(std::string method, std::string path,
                      const http::Header* header = &kNoFields) {
  H2Request r;
  r.head.method = std::move(method);
  r.head.scheme = "https";
  r.head.authority = "origin.test";
  r.head.path = std::move(path);
  r.head.header = header;
  return r;
}

// A request sent from a task of its own, so that the test can drive the
// server while the client waits for the answer.
struct Pending {
  explicit Pending(const asio::any_io_executor& ex) : done(ex) {}
  std::optional<H2Outcome> outcome;
  base::Event done;
};

// The request first takes a slot with reserve(), and the test fails if none is free. The task
// holds shared_ptrs to the Pending and the connection, so both outlive the caller's scope.
std::shared_ptr<Pending> send(const asio::any_io_executor& ex, const Link& link, H2Request r) {
  auto p = std::make_shared<Pending>(ex);
  EXPECT_TRUE(link.conn->reserve());
  asio::co_spawn(
      ex,
      [p, conn = link.conn, r = std::move(r)]() mutable -> asio::awaitable<void> {
        // The outcome is stored before done is set, so a waiter woken by done finds it present.
        p->outcome = co_await conn->roundTrip(std::move(r));
        p->done.set();
      },
      asio::detached);
  return p;
}

// Moves the outcome out, so each Pending can be awaited this way only once.
asio::awaitable<H2Outcome> outcomeOf(std::shared_ptr<Pending> p) {
  co_await p->done.wait();
  co_return std::move(*p->outcome);
}

struct BodyRead {
  std::string bytes;
  std::error_code end;  // eof for a whole body
};

// The limit is checked only before each read, so one read may take it past the limit. end stays
// empty when the limit, rather than an error, stopped the reads.
asio::awaitable<BodyRead> readAll(http::Body& body, std::size_t limit = SIZE_MAX) {
  BodyRead out;
  char buf[16384];
  while (out.bytes.size() < limit) {
    http::ReadResult r = co_await body.read(buf);
    out.bytes.append(buf, r.n);
    if (r.ec) {
      out.end = r.ec;
      break;
    }
  }
  co_return out;
}

// Closing the client and dropping the server ends every task of the connection, which lets runH2's
// io_context run out of work and stop.
asio::awaitable<void> finish(Link& link) {
  link.conn->close();
  link.peer->drop();
  co_return;
}

// The id of the n-th request that the server has seen, once it has.
asio::awaitable<std::int32_t> nthRequest(H2Peer& peer, std::size_t n) {
  // ids lists the request streams in the order the server saw them. -1 stands only for a wait that
  // returned before the n-th request arrived.
  co_await peer.until([&] { return peer.ids().size() > n; });
  auto ids = peer.ids();
  co_return ids.size() > n ? ids[n] : -1;
}

std::string gzipped(std::string_view plain) {
  z_stream z{};
  // Window bits of 16 + 15 ask zlib for a gzip wrapper around a 32 KiB window. The output is sized
  // at input + 128 so that one Z_FINISH call suffices for the small inputs used here.
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + 15, 8, Z_DEFAULT_STRATEGY);
  std::string out(plain.size() + 128, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  z.avail_in = static_cast<uInt>(plain.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// A request body that hands out its bytes, then fails.
class FailingBody : public http::Body {
 public:
  // The first read gives "abc" and every later read gives connection_reset, so the body never
  // reaches eof.
  asio::awaitable<http::ReadResult> read(std::span<char> buf) override {
    if (!sent_) {
      sent_ = true;
      std::memcpy(buf.data(), "abc", 3);
      co_return http::ReadResult{3, {}};
    }
    co_return http::ReadResult{0, std::make_error_code(std::errc::connection_reset)};
  }
  void close() override {}

 private:
  bool sent_ = false;
};

// Fields tied to one connection are dropped, along with the request's own Host, Content-Length and
// Trailer. content-length comes from head.contentLength instead. The trailer names are lowercased,
// sorted and deduplicated, so {"X-Sum", "X-Check", "X-Sum"} becomes "x-check,x-sum". "Te: gzip" is
// dropped and " text/html\r\n " is trimmed. The rest come out by name, with both cookies in the
// order they were added, and addGzip appends accept-encoding last.
TEST(H2Head, RequestFieldsLeaveOutWhatBelongsToOneConnection) {
  http::Header header;
  for (const char* name : {"Connection", "Keep-Alive", "Proxy-Connection", "Transfer-Encoding",
                           "Upgrade", "Host", "Content-Length", "Trailer"}) {
    header.add(name, "x");
  }
  header.add("Te", "gzip");
  header.add("X-Forwarded-For", "10.0.0.1");
  header.add("Cookie", "a=1");
  header.add("Cookie", "b=2");
  header.add("Accept", " text/html\r\n ");
  H2Head head;
  head.method = "POST";
  head.scheme = "https";
  head.authority = "origin.test:8443";
  head.path = "/p?q=1";
  head.header = &header;
  head.contentLength = 5;
  head.trailerNames = {"X-Sum", "X-Check", "X-Sum"};
  head.addGzip = true;
  const Fields want = {{":method", "POST"},
                       {":scheme", "https"},
                       {":authority", "origin.test:8443"},
                       {":path", "/p?q=1"},
                       {"user-agent", std::string(http::client::kDefaultUserAgentH2)},
                       {"content-length", "5"},
                       {"trailer", "x-check,x-sum"},
                       {"accept", "text/html"},
                       {"cookie", "a=1"},
                       {"cookie", "b=2"},
                       {"x-forwarded-for", "10.0.0.1"},
                       {"accept-encoding", "gzip"}};
  EXPECT_EQ(http::client::h2RequestFields(head), want);
}

// Field 3 is always :path, and an empty path is sent as "/". An empty User-Agent suppresses the
// default and any other value replaces it. Te survives only as exactly "trailers".
TEST(H2Head, AgentAndTeByTheRequestsOwnFields) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> fields;
    Fields extra;  // what follows the pseudo-header fields
  };
  const std::string agent(http::client::kDefaultUserAgentH2);
  const std::vector<Case> cases = {
      {{}, {{"user-agent", agent}}},
      {{{"User-Agent", ""}}, {}},
      {{{"User-Agent", "probe/2"}}, {{"user-agent", "probe/2"}}},
      {{{"User-Agent", ""}, {"Te", "trailers"}}, {{"te", "trailers"}}},
      {{{"User-Agent", ""}, {"Te", "trailers, deflate"}}, {}},
  };
  for (const auto& c : cases) {
    http::Header header;
    for (const auto& [n, v] : c.fields) header.add(n, v);
    H2Head head;
    head.method = "GET";
    head.scheme = "https";
    head.authority = "h";
    head.path = "";
    head.header = &header;
    auto fields = http::client::h2RequestFields(head);
    ASSERT_GE(fields.size(), 4u);
    EXPECT_EQ(fields[3], (std::pair<std::string, std::string>{":path", "/"}));
    EXPECT_EQ(Fields(fields.begin() + 4, fields.end()), c.extra)
        << (c.fields.empty() ? "" : c.fields[0].second);
  }
}

TEST(H2Head, StatusTextFromTheServersOwnTable) {
  const std::pair<int, std::string> cases[] = {
      {200, "200 OK"}, {404, "404 Not Found"}, {103, "103 "}, {299, "299 "}, {999, "999 "}};
  for (const auto& [code, text] : cases) EXPECT_EQ(http::client::h2StatusText(code), text);
}

TEST(H2Connection, GetSendsTheRequestsFieldsAndHandsBackTheAnswer) {
  runH2([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Link link = connect(ex);
    http::Header header;
    header.add("X-Custom", "one");
    header.add("Connection", "keep-alive");
    auto r = makeRequest("GET", "/a?b=c", &header);
    r.head.addGzip = true;
    auto p = send(ex, link, std::move(r));
    std::int32_t id = co_await nthRequest(*link.peer, 0);
    co_await link.peer->until([&] { return link.peer->request(id)->complete; });
    H2Peer::Request& seen = *link.peer->request(id);
    EXPECT_EQ(seen.field(":method"), "GET");
    EXPECT_EQ(seen.field(":scheme"), "https");
    EXPECT_EQ(seen.field(":authority"), "origin.test");
    EXPECT_EQ(seen.field(":path"), "/a?b=c");
    EXPECT_EQ(seen.field("user-agent"), http::client::kDefaultUserAgentH2);
    EXPECT_EQ(seen.field("accept-encoding"), "gzip");
    EXPECT_EQ(seen.field("x-custom"), "one");
    // The request has no body and no length, so no content-length is sent, and the connection-wide
    // Connection field is dropped.
    EXPECT_EQ(seen.count("connection"), 0u);
    EXPECT_EQ(seen.count("content-length"), 0u);
    link.peer->answer(
        id, "200", {{"content-type", "text/plain"}, {"set-cookie", "a=1"}, {"set-cookie", "b=2"}},
        "hello");
    H2Outcome out = co_await outcomeOf(p);
    EXPECT_TRUE(out.error.empty()) << out.error;
    if (!out.answer) co_return co_await finish(link);
    EXPECT_EQ(out.answer->status, "200 OK");
    EXPECT_EQ(out.answer->statusCode, 200);
    EXPECT_EQ(out.answer->protoMajor, 2);
    EXPECT_EQ(out.answer->header.get("Content-Type"), "text/plain");
    // The two set-cookie fields come back as one header with both values in the order they were
    // sent.
    http::Header::ValuesRef cookies = out.answer->header.lookup("Set-Cookie");
    EXPECT_NE(cookies, nullptr);
    if (cookies) {
      EXPECT_EQ(*cookies, (http::Header::Values{"a=1", "b=2"}));
    }
    BodyRead body = co_await readAll(*out.answer->body);
    EXPECT_EQ(body.bytes, "hello");
    EXPECT_EQ(body.end, asio::error::eof);
    co_await finish(link);
  });
}

TEST(H2Connection, RequestBodiesAndTrailersGoBothWays) {
  struct Case {
    std::int64_t contentLength;  // -1: not known in advance
    std::string wantLength;      // the "content-length" the server sees
  };
  // A known length is sent as content-length. With -1 the field is absent and the server sees "".
  for (const Case& c : {Case{6, "6"}, Case{-1, ""}}) {
    runH2([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      Link link = connect(ex);
      auto body = std::make_shared<qftest::StringBody>(std::vector<std::string>{"abc", "def"});
      body->trailerFields.add("X-Check", "7");
      auto r = makeRequest("POST", "/upload");
      r.head.contentLength = c.contentLength;
      r.head.trailerNames = {"X-Check"};
      r.body = body;
      auto p = send(ex, link, std::move(r));
      std::int32_t id = co_await nthRequest(*link.peer, 0);
      co_await link.peer->until([&] { return link.peer->request(id)->complete; });
      H2Peer::Request& seen = *link.peer->request(id);
      EXPECT_EQ(seen.body, "abcdef");
      EXPECT_EQ(seen.field("content-length"), c.wantLength);
      EXPECT_EQ(seen.trailer, (Fields{{"x-check", "7"}}));
      link.peer->respond(id, "201");
      link.peer->push(id, "stored");
      link.peer->finish(id, {{"x-sum", "42"}});
      H2Outcome out = co_await outcomeOf(p);
      if (!out.answer) {
        ADD_FAILURE() << out.error;
        co_return co_await finish(link);
      }
      EXPECT_EQ(out.answer->status, "201 Created");
      // The answer's trailer stays hidden until the body has been read to eof.
      EXPECT_EQ(out.answer->body->trailer(), nullptr);  // not before the end
      BodyRead got = co_await readAll(*out.answer->body);
      EXPECT_EQ(got.bytes, "stored");
      EXPECT_EQ(got.end, asio::error::eof);
      const http::Header* trailer = out.answer->body->trailer();
      EXPECT_NE(trailer, nullptr);
      if (trailer) {
        EXPECT_EQ(trailer->get("X-Sum"), "42");
      }
      co_await finish(link);
    });
  }
}

// The answer promises 100 bytes and delivers 4. Whether the stream is reset, the connection
// dropped, or a GOAWAY with an error sent, the next read must end with an error other than eof, so
// a cut-off body is never taken as whole.
TEST(H2Connection, BodyCutOffMidwayFailsAndNeverLooksWhole) {
  enum class Cut { kReset, kDrop, kGoawayError };
  for (Cut cut : {Cut::kReset, Cut::kDrop, Cut::kGoawayError}) {
    runH2([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      Link link = connect(ex);
      auto p = send(ex, link, makeRequest("GET", "/big"));
      std::int32_t id = co_await nthRequest(*link.peer, 0);
      link.peer->respond(id, "200", {{"content-length", "100"}});
      link.peer->push(id, "part");
      H2Outcome out = co_await outcomeOf(p);
      if (!out.answer) {
        ADD_FAILURE() << out.error;
        co_return co_await finish(link);
      }
      BodyRead first = co_await readAll(*out.answer->body, 4);
      EXPECT_EQ(first.bytes, "part");
      switch (cut) {
        case Cut::kReset:
          link.peer->reset(id, NGHTTP2_INTERNAL_ERROR);
          break;
        case Cut::kDrop:
          link.peer->drop();
          break;
        case Cut::kGoawayError: {
          // The wait until the server has written more bytes lets the GOAWAY frame reach the
          // stream before the drop. Without it this case could behave the same as kDrop.
          const std::size_t before = link.peer->stream().bytesWritten();
          link.peer->goaway(id, NGHTTP2_INTERNAL_ERROR);
          co_await link.peer->until([&] { return link.peer->stream().bytesWritten() > before; });
          link.peer->drop();
          break;
        }
      }
      BodyRead rest = co_await readAll(*out.answer->body);
      EXPECT_EQ(rest.bytes, "");
      EXPECT_TRUE(rest.end);
      EXPECT_NE(rest.end, asio::error::eof) << static_cast<int>(cut);
      co_await finish(link);
    });
  }
}

TEST(H2Connection, StreamsRefusedBeforeProcessingAreRetryable) {
  struct Case {
    std::uint32_t resetCode;
    bool retryable;
  };
  // A refused stream is one the server never processed, so it may be retried. An internal error is
  // not retryable. In both cases the connection stays usable for a second request.
  for (const Case& c : {Case{NGHTTP2_REFUSED_STREAM, true}, Case{NGHTTP2_INTERNAL_ERROR, false}}) {
    runH2([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      Link link = connect(ex);
      auto p = send(ex, link, makeRequest("GET", "/"));
      std::int32_t id = co_await nthRequest(*link.peer, 0);
      link.peer->reset(id, c.resetCode);
      H2Outcome out = co_await outcomeOf(p);
      EXPECT_FALSE(out.answer);
      EXPECT_FALSE(out.error.empty());
      EXPECT_EQ(out.retryable, c.retryable) << out.error;
      // The connection itself carries on.
      EXPECT_TRUE(link.conn->usable());
      auto again = send(ex, link, makeRequest("GET", "/again"));
      std::int32_t next = co_await nthRequest(*link.peer, 1);
      link.peer->answer(next, "200", {}, "ok");
      H2Outcome second = co_await outcomeOf(again);
      EXPECT_TRUE(second.answer) << second.error;
      co_await finish(link);
    });
  }
}

TEST(H2Connection, GoawayEndsNewStreamsAndRefusesThoseAboveItsLastId) {
  runH2([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Link link = connect(ex);
    auto first = send(ex, link, makeRequest("GET", "/1"));
    auto second = send(ex, link, makeRequest("GET", "/2"));
    std::int32_t id1 = co_await nthRequest(*link.peer, 0);
    std::int32_t id2 = co_await nthRequest(*link.peer, 1);
    // The two requests start from separate tasks, so either may get the lower stream id. The
    // outcomes are therefore picked by comparing ids. The stream above the GOAWAY's last id is
    // refused as retryable, and the connection takes no new streams.
    link.peer->goaway(id1);
    H2Outcome refused = co_await outcomeOf(id2 > id1 ? second : first);
    EXPECT_FALSE(refused.answer);
    EXPECT_TRUE(refused.retryable) << refused.error;
    EXPECT_FALSE(link.conn->usable());
    EXPECT_FALSE(link.conn->reserve());
    // The stream at or below the last id is still answered.
    link.peer->answer(id1, "200", {}, "done");
    H2Outcome kept = co_await outcomeOf(id2 > id1 ? first : second);
    if (!kept.answer) {
      ADD_FAILURE() << kept.error;
      co_return co_await finish(link);
    }
    BodyRead body = co_await readAll(*kept.answer->body);
    EXPECT_EQ(body.bytes, "done");
    EXPECT_EQ(body.end, asio::error::eof);
    co_await finish(link);
  });
}

TEST(H2Connection, MalformedAnswersFailOnlyTheirOwnRequest) {
  struct Case {
    std::string name;
    // Raw frames bypass the server session's own checks, so an invalid :status can be sent at all.
    bool raw;       // the head is written past the server's session
    Fields fields;  // the head's fields
    std::string wantError;
  };
  const std::vector<Case> cases = {
      {"letters", true, {{":status", "abc"}}, "malformed"},
      {"two digits", true, {{":status", "20"}}, "malformed"},
      {"four digits", true, {{":status", "2000"}}, "malformed"},
      {"no status", true, {{"content-type", "text/plain"}}, "malformed"},
      {"oversized",
       false,
       {{"x-big", std::string(3000, 'a')}, {"x-more", std::string(3000, 'b')}},
       "exceeded 4096 bytes"},
  };
  for (const Case& c : cases) {
    runH2([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      H2Settings settings;
      settings.maxHeaderListBytes = 4096;
      Link link = connect(ex, settings);
      auto bad = send(ex, link, makeRequest("GET", "/bad"));
      auto good = send(ex, link, makeRequest("GET", "/good"));
      std::int32_t badId = co_await nthRequest(*link.peer, 0);
      std::int32_t goodId = co_await nthRequest(*link.peer, 1);
      if (c.raw) {
        co_await link.peer->raw(qftest::rawHeadersFrame(badId, c.fields, true));
      } else {
        link.peer->respond(badId, "200", c.fields, true);
      }
      H2Outcome failed = co_await outcomeOf(bad);
      EXPECT_FALSE(failed.answer) << c.name;
      EXPECT_NE(failed.error.find(c.wantError), std::string::npos)
          << c.name << ": " << failed.error;
      // The answer was malformed rather than refused, so it is not retryable, and the other stream
      // is still answered normally.
      EXPECT_FALSE(failed.retryable) << c.name;
      link.peer->answer(goodId, "200", {{"x-small", "1"}}, "fine");
      H2Outcome ok = co_await outcomeOf(good);
      if (!ok.answer) {
        ADD_FAILURE() << c.name << ": " << ok.error;
        co_return co_await finish(link);
      }
      BodyRead body = co_await readAll(*ok.answer->body);
      EXPECT_EQ(body.bytes, "fine") << c.name;
      co_await finish(link);
    });
  }
}

TEST(H2Connection, ManyRequestsShareTheConnectionUpToTheServersLimit) {
  runH2([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Link link = connect(ex, {}, {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 3}});
    // The first request brings the server's settings back with its answer.
    auto p = send(ex, link, makeRequest("GET", "/first"));
    std::int32_t id = co_await nthRequest(*link.peer, 0);
    link.peer->answer(id, "204", {}, "");
    H2Outcome first = co_await outcomeOf(p);
    if (!first.answer) {
      ADD_FAILURE() << first.error;
      co_return co_await finish(link);
    }
    first.answer->body->close();
    // Waiting until the server sees the first stream closed keeps it from counting against the
    // limit of 3 when the next three are sent.
    co_await link.peer->until([&] { return link.peer->request(id)->closed; });

    std::vector<std::shared_ptr<Pending>> pending;
    for (int i = 0; i < 3; ++i)
      pending.push_back(send(ex, link, makeRequest("GET", "/" + std::to_string(i))));
    EXPECT_FALSE(link.conn->reserve()) << "a fourth stream beyond the server's limit";
    EXPECT_TRUE(link.conn->usable());
    for (std::size_t i = 1; i <= 3; ++i) co_await nthRequest(*link.peer, i);
    // Answered in the reverse order, each with its own path.
    auto ids = link.peer->ids();
    // Stopping at rend() - 1 leaves out ids[0], the first request's stream that was already
    // answered. The three new streams are answered from the last to the first.
    for (auto it = ids.rbegin(); it != ids.rend() - 1; ++it) {
      link.peer->answer(*it, "200", {}, "for " + link.peer->request(*it)->field(":path"));
    }
    for (int i = 0; i < 3; ++i) {
      H2Outcome out = co_await outcomeOf(pending[i]);
      if (!out.answer) {
        ADD_FAILURE() << out.error;
        continue;
      }
      BodyRead body = co_await readAll(*out.answer->body);
      EXPECT_EQ(body.bytes, "for /" + std::to_string(i));
    }
    co_await link.peer->until([&] { return link.conn->activeStreams() == 0; });
    EXPECT_TRUE(link.conn->reserve()) << "a slot once the streams have ended";
    auto late = send(ex, link, makeRequest("GET", "/late"));
    // Index 4, because the server has by now seen the first request, the three at 1 to 3, and this
    // one.
    std::int32_t lateId = co_await nthRequest(*link.peer, 4);
    link.peer->answer(lateId, "200", {}, "late");
    H2Outcome lateOut = co_await outcomeOf(late);
    EXPECT_TRUE(lateOut.answer) << lateOut.error;
    co_await finish(link);
  });
}

TEST(H2Connection, SlowReaderStallsOnlyItsOwnStream) {
  runH2([](asio::any_io_executor ex) -> asio::awaitable<void> {
    H2Settings settings;
    // Each stream's window is 64 KiB, while each answer is 512 KiB. The unread slow stream must
    // stop at its window without holding back the fast one.
    settings.streamWindow = 65536;
    Link link = connect(ex, settings);
    auto slow = send(ex, link, makeRequest("GET", "/slow"));
    auto fast = send(ex, link, makeRequest("GET", "/fast"));
    std::int32_t slowId = co_await nthRequest(*link.peer, 0);
    std::int32_t fastId = co_await nthRequest(*link.peer, 1);
    const std::string big(512 * 1024, 'x');
    link.peer->answer(slowId, "200", {}, big);
    link.peer->answer(fastId, "200", {}, big);
    H2Outcome slowOut = co_await outcomeOf(slow);
    H2Outcome fastOut = co_await outcomeOf(fast);
    if (!slowOut.answer || !fastOut.answer) {
      ADD_FAILURE() << slowOut.error << fastOut.error;
      co_return co_await finish(link);
    }
    BodyRead fastBody = co_await readAll(*fastOut.answer->body);
    EXPECT_EQ(fastBody.bytes.size(), big.size());
    EXPECT_EQ(fastBody.end, asio::error::eof);
    // The stream nobody read got no more than its window.
    EXPECT_LE(link.peer->dataSent(slowId), 65536u);
    EXPECT_EQ(link.peer->clientWindow(slowId), 0);
    BodyRead slowBody = co_await readAll(*slowOut.answer->body);
    EXPECT_EQ(slowBody.bytes, big);
    EXPECT_EQ(slowBody.end, asio::error::eof);
    co_await finish(link);
  });
}

TEST(H2Connection, CancellationResetsTheStream) {
  enum class When { kBeforeHead, kDuringBody, kBodyClosed };
  // Firing the cancel before the head ends the request with "context canceled". Firing it during
  // the body makes the next read fail with an error other than eof. Closing the body has the same
  // effect on the stream. In all three cases the server sees the stream closed with CANCEL, and
  // the connection still serves the next request.
  for (When when : {When::kBeforeHead, When::kDuringBody, When::kBodyClosed}) {
    runH2([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      Link link = connect(ex);
      auto cancel = std::make_shared<http::client::CancelState>();
      auto r = makeRequest("GET", "/");
      r.cancel = cancel;
      auto p = send(ex, link, std::move(r));
      std::int32_t id = co_await nthRequest(*link.peer, 0);
      if (when == When::kBeforeHead) {
        cancel->fire();
        H2Outcome out = co_await outcomeOf(p);
        EXPECT_FALSE(out.answer);
        EXPECT_EQ(out.error, "context canceled");
        EXPECT_FALSE(out.retryable);
      } else {
        link.peer->respond(id, "200");
        link.peer->push(id, "some");
        H2Outcome out = co_await outcomeOf(p);
        if (!out.answer) {
          ADD_FAILURE() << out.error;
          co_return co_await finish(link);
        }
        BodyRead first = co_await readAll(*out.answer->body, 4);
        EXPECT_EQ(first.bytes, "some");
        if (when == When::kDuringBody) {
          cancel->fire();
          BodyRead rest = co_await readAll(*out.answer->body);
          EXPECT_TRUE(rest.end);
          EXPECT_NE(rest.end, asio::error::eof);
        } else {
          out.answer->body->close();
        }
      }
      co_await link.peer->until([&] { return link.peer->request(id)->closed; });
      EXPECT_EQ(link.peer->request(id)->closeCode, NGHTTP2_CANCEL);
      // Other requests still go.
      auto again = send(ex, link, makeRequest("GET", "/next"));
      std::int32_t next = co_await nthRequest(*link.peer, 1);
      link.peer->answer(next, "200", {}, "");
      H2Outcome second = co_await outcomeOf(again);
      EXPECT_TRUE(second.answer) << second.error;
      co_await finish(link);
    });
  }
}

// The body gives 3 of its 10 bytes and then fails. The server must see the stream reset with an
// error code and never complete, and the request gets no answer.
TEST(H2Connection, RequestBodyThatFailsIsResetNotEnded) {
  runH2([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Link link = connect(ex);
    auto r = makeRequest("PUT", "/file");
    r.head.contentLength = 10;
    r.body = std::make_shared<FailingBody>();
    auto p = send(ex, link, std::move(r));
    std::int32_t id = co_await nthRequest(*link.peer, 0);
    co_await link.peer->until([&] { return link.peer->request(id)->closed; });
    EXPECT_FALSE(link.peer->request(id)->complete);
    EXPECT_NE(link.peer->request(id)->closeCode, NGHTTP2_NO_ERROR);
    H2Outcome out = co_await outcomeOf(p);
    EXPECT_FALSE(out.answer);
    co_await finish(link);
  });
}

// The server's answer is gzip either way. Only when the client itself asked for gzip does it
// unpack the body. It then drops Content-Encoding and Content-Length, reports a length of -1 and
// sets uncompressed. Otherwise the bytes and fields pass through as sent.
TEST(H2Connection, GzipAnswerIsUnpackedOnlyWhenTheClientAskedForIt) {
  for (bool addGzip : {true, false}) {
    runH2([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      Link link = connect(ex);
      auto r = makeRequest("GET", "/z");
      r.head.addGzip = addGzip;
      auto p = send(ex, link, std::move(r));
      std::int32_t id = co_await nthRequest(*link.peer, 0);
      const std::string packed = gzipped("plain text, packed");
      link.peer->answer(
          id, "200",
          {{"content-encoding", "gzip"}, {"content-length", std::to_string(packed.size())}},
          packed);
      H2Outcome out = co_await outcomeOf(p);
      if (!out.answer) {
        ADD_FAILURE() << out.error;
        co_return co_await finish(link);
      }
      BodyRead body = co_await readAll(*out.answer->body);
      EXPECT_EQ(body.end, asio::error::eof);
      if (addGzip) {
        EXPECT_EQ(body.bytes, "plain text, packed");
        EXPECT_FALSE(out.answer->header.has("Content-Encoding"));
        EXPECT_FALSE(out.answer->header.has("Content-Length"));
        EXPECT_EQ(out.answer->contentLength, -1);
        EXPECT_TRUE(out.answer->uncompressed);
      } else {
        EXPECT_EQ(body.bytes, packed);
        EXPECT_EQ(out.answer->header.get("Content-Encoding"), "gzip");
        EXPECT_EQ(out.answer->contentLength, static_cast<std::int64_t>(packed.size()));
      }
      co_await finish(link);
    });
  }
}

TEST(H2Connection, InterimAnswers) {
  // One "100 Continue" is skipped; any other interim answer is the final one.
  struct Case {
    std::vector<std::string> interim;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{"100"}, "200 OK"}, {{"103"}, "103 "}, {{"100", "100"}, "100 Continue"}};
  for (const Case& c : cases) {
    runH2([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      Link link = connect(ex);
      auto p = send(ex, link, makeRequest("GET", "/"));
      std::int32_t id = co_await nthRequest(*link.peer, 0);
      for (const auto& code : c.interim) {
        const Fields status{{":status", code}};
        std::string frame = qftest::rawHeadersFrame(id, status, false);
        co_await link.peer->raw(std::move(frame));
      }
      // Only the case that expects "200 OK" gets a final answer. In the others the interim head
      // itself must become the answer.
      if (c.want == "200 OK") link.peer->answer(id, "200", {}, "x");
      H2Outcome out = co_await outcomeOf(p);
      if (!out.answer) {
        ADD_FAILURE() << out.error;
        co_return co_await finish(link);
      }
      EXPECT_EQ(out.answer->status, c.want);
      out.answer->body->close();
      co_await finish(link);
    });
  }
}

TEST(H2Connection, ExpectContinueHoldsTheBodyForTheServersWord) {
  for (bool continues : {true, false}) {
    // With Expect: 100-continue the body waits for the server's word. A 100 releases it. A 417
    // answer instead means the body is never sent, and the stream closes without the server seeing
    // it complete.
    runH2([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      Link link = connect(ex);
      http::Header header;
      header.add("Expect", "100-continue");
      auto r = makeRequest("POST", "/e", &header);
      r.head.contentLength = 7;
      r.body = std::make_shared<qftest::StringBody>(std::vector<std::string>{"payload"});
      r.expectContinue = true;
      auto p = send(ex, link, std::move(r));
      std::int32_t id = co_await nthRequest(*link.peer, 0);
      EXPECT_EQ(link.peer->request(id)->field("expect"), "100-continue");
      EXPECT_EQ(link.peer->request(id)->body, "") << "the body went before the server's word";
      if (continues) {
        const qftest::Fields status{{":status", "100"}};
        std::string frame = qftest::rawHeadersFrame(id, status, false);
        co_await link.peer->raw(std::move(frame));
        co_await link.peer->until([&] { return link.peer->request(id)->complete; });
        EXPECT_EQ(link.peer->request(id)->body, "payload");
        link.peer->answer(id, "200", {}, "ok");
      } else {
        link.peer->respond(id, "417", {}, true);
      }
      H2Outcome out = co_await outcomeOf(p);
      if (!out.answer) {
        ADD_FAILURE() << out.error;
        co_return co_await finish(link);
      }
      EXPECT_EQ(out.answer->status, continues ? "200 OK" : "417 Expectation Failed");
      out.answer->body->close();
      co_await link.peer->until([&] { return link.peer->request(id)->closed; });
      if (!continues) {
        EXPECT_EQ(link.peer->request(id)->body, "");
        EXPECT_FALSE(link.peer->request(id)->complete);
      }
      co_await finish(link);
    });
  }
}

}  // namespace
