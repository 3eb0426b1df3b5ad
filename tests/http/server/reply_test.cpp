/*
 * Tests for Reply, the writer a handler uses for one response. Each test builds a ReplyRun, which
 * pairs a Reply with a RecordingSink and a write buffer. It runs a handler coroutine on a fresh
 * io_context and then calls finish, as the connection would. The sink records every byte sent, can
 * fail writes from a chosen count on, and gives a scripted UnreadBody answer to settleBody.
 * Assertions then read the captured text, with the changing Date line removed, along with
 * closeAfter, lingerBeforeClose and how often the body was settled.
 */
#include "http/server/reply.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <functional>
#include <string>

#include "http/server/errors.hpp"

namespace {

using http::server::Reply;
using http::server::ReplyRequest;
using http::server::UnreadBody;

// The connection side: records what goes out, can fail from a given write
// on, and answers the unread-body question as told.
class RecordingSink final : public http::server::ReplySink {
 public:
  // Every byte that writeOut accepted, in order; refused writes add nothing.
  std::string out;
  // Count of accepted writes, compared against failFromWrite.
  int writes = 0;
  // Index of the first write to refuse; -1 never refuses, and 0 refuses even the first write.
  int failFromWrite = -1;
  // What settleBody reports about the request body the handler left unread.
  UnreadBody unread = UnreadBody::kNone;
  // How many times settleBody ran; KeepAliveRules expects exactly one call when the request has a
  // body and none otherwise.
  int settled = 0;

  asio::awaitable<std::error_code> writeOut(std::string_view bytes) override {
    // writes stops growing once refusals begin, so after the first broken_pipe every later call
    // also returns broken_pipe.
    if (failFromWrite >= 0 && writes >= failFromWrite) co_return asio::error::broken_pipe;
    ++writes;
    out.append(bytes);
    co_return std::error_code{};
  }
  asio::awaitable<UnreadBody> settleBody() override {
    ++settled;
    co_return unread;
  }
};

// Runs a handler body against a reply and finishes it, as the connection does.
struct ReplyRun {
  RecordingSink sink;
  // Handed to the Reply's constructor together with sink. Both are declared before reply, so they
  // are destroyed after it.
  char wbuf[http::server::kWriteBufferBytes];
  // Held by pointer so it can be built in the constructor body, after sink and wbuf exist.
  std::unique_ptr<Reply> reply;

  explicit ReplyRun(ReplyRequest request) { reply = std::make_unique<Reply>(request, sink, wbuf); }

  // finish is awaited after the handler returns, mirroring the connection. ioc.run returns only
  // when the coroutine has completed, so the sink is complete when go returns. The lambda captures
  // handler and this by reference, and both outlive the run.
  void go(std::function<asio::awaitable<void>(Reply&)> handler) {
    asio::io_context ioc;
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
          co_await handler(*reply);
          co_await reply->finish();
        },
        asio::detached);
    ioc.run();
  }
};

// Default request; the cases expect it to produce HTTP/1.1 replies with no HEAD, body or close
// request.
ReplyRequest v11() {
  return ReplyRequest{};
}
ReplyRequest v10() {
  ReplyRequest r;
  r.http11 = false;
  return r;
}

// The header block with the Date line taken out (its value changes).
std::string withoutDate(const std::string& s) {
  std::string out = s;
  std::size_t at = out.find("Date: ");
  // Erases from "Date: " through its CRLF, so "A\r\nDate: x\r\nB" becomes "A\r\nB". Only the first
  // Date line is removed.
  if (at != std::string::npos) out.erase(at, out.find("\r\n", at) + 2 - at);
  return out;
}

// The body is sent as a single write call, so a test controls whether one write exceeds the
// buffer.
asio::awaitable<void> writeBytes(Reply& r, std::size_t n, char c = 'a') {
  std::string body(n, c);
  co_await r.write(body);
}

// Each case makes one write and then finishes. 2048 bytes still get a Content-Length, while 2049
// switch HTTP/1.1 to chunked. HTTP/1.0 has no chunking, so its 2049 bytes go out unframed and the
// connection must close. A small 1.0 reply closes too, because no keep-alive was asked for.
TEST(Reply, FramingByBodySizeAndVersion) {
  struct Case {
    const char* name;
    ReplyRequest request;
    std::size_t bodySize;
    const char* expectHeader;  // without Date
    bool close;
  } cases[] = {
      {"empty 1.1", v11(), 0, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false},
      {"small 1.1", v11(), 5,
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n",
       false},
      {"2048 bytes 1.1", v11(), 2048,
       "HTTP/1.1 200 OK\r\nContent-Length: 2048\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n",
       false},
      {"2049 bytes 1.1", v11(), 2049,
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nTransfer-Encoding: "
       "chunked\r\n\r\n",
       false},
      {"2049 bytes 1.0", v10(), 2049,
       "HTTP/1.0 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n", true},
      {"small 1.0", v10(), 5,
       "HTTP/1.0 200 OK\r\nContent-Length: 5\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n",
       true},
  };
  for (const Case& c : cases) {
    ReplyRun run(c.request);
    run.go([&](Reply& r) { return writeBytes(r, c.bodySize); });
    std::string out = withoutDate(run.sink.out);
    // A header mismatch ends the whole test rather than just this case, because ASSERT returns
    // from the test function.
    ASSERT_EQ(out.substr(0, std::string(c.expectHeader).size()), c.expectHeader) << c.name;
    EXPECT_EQ(run.reply->closeAfter(), c.close) << c.name;
    std::string body = out.substr(std::string(c.expectHeader).size());
    // Chunk sizes are hex: 801 is 2049, and the zero-size chunk ends the body.
    if (std::string(c.name).find("2049 bytes 1.1") == 0) {
      // A write larger than the buffer goes out as one chunk, then the last chunk.
      EXPECT_TRUE(body == "801\r\n" + std::string(2049, 'a') + "\r\n0\r\n\r\n") << c.name;
    } else {
      EXPECT_EQ(body, std::string(c.bodySize, 'a')) << c.name;
    }
  }
}

// 2050 one-byte writes. The first 2048 fill the buffer and leave as chunk 800 (2048). The last two
// stay buffered until finish sends them as chunk 2, before the terminating 0 chunk.
TEST(Reply, SmallWritesGoOutInBufferSizedChunks) {
  ReplyRun run(v11());
  run.go([](Reply& r) -> asio::awaitable<void> {
    for (int i = 0; i < 2050; ++i) co_await r.write(std::string_view("b"));
  });
  std::string body = run.sink.out.substr(run.sink.out.find("\r\n\r\n") + 4);
  EXPECT_TRUE(body == "800\r\n" + std::string(2048, 'b') + "\r\n2\r\nbb\r\n0\r\n\r\n");
}

// The expected text shows handler fields sorted by name, with repeated values kept in the order
// they were added. A Date set by the handler replaces the generated one. The value " one\r\nline
// \t" is trimmed, and its CR and LF each become a blank. Code 421 gets the reason "status code
// 421". The reply's own Content-Length and Content-Type, here text/html from the body's leading
// bytes, come after the handler's fields.
TEST(Reply, HeaderFieldsSortedSanitizedAndOwnFieldsLast) {
  ReplyRun run(v11());
  run.go([](Reply& r) -> asio::awaitable<void> {
    r.header().add("X-B", "two");
    r.header().add("X-A", " one\r\nline \t");
    r.header().add("X-B", "three");
    r.header().add("Date", "Sun, 06 Nov 1994 08:49:37 GMT");
    r.writeHeader(421);
    co_await r.write(std::string_view("<html><body>hi"));
  });
  EXPECT_EQ(run.sink.out,
            "HTTP/1.1 421 status code 421\r\n"
            "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
            "X-A: one  line\r\n"
            "X-B: two\r\nX-B: three\r\n"
            "Content-Length: 14\r\nContent-Type: text/html; charset=utf-8\r\n\r\n"
            "<html><body>hi");
}

// For 204, 304 and 101, the handler's framing fields are dropped and the body write fails with
// kBodyNotAllowed. Content-Type survives on 204 and 101 but not on 304. The output ends at the
// blank line and the connection stays open.
TEST(Reply, StatusesWithoutBody) {
  for (int code : {204, 304, 101}) {
    ReplyRun run(v11());
    std::error_code writeError;
    run.go([&](Reply& r) -> asio::awaitable<void> {
      r.header().set("Content-Length", "10");
      r.header().set("Content-Type", "text/x");
      r.header().set("Transfer-Encoding", "chunked");
      r.writeHeader(code);
      writeError = co_await r.write(std::string_view("body"));
    });
    std::string out = withoutDate(run.sink.out);
    EXPECT_EQ(writeError, http::server::ServerError::kBodyNotAllowed) << code;
    EXPECT_EQ(out.find("Content-Length"), std::string::npos) << code;
    EXPECT_EQ(out.find("Transfer-Encoding"), std::string::npos) << code;
    EXPECT_EQ(out.find("Content-Type") == std::string::npos, code == 304) << code;
    EXPECT_EQ(out.substr(out.size() - 4), "\r\n\r\n") << code;
    EXPECT_FALSE(run.reply->closeAfter()) << code;
  }
}

// A HEAD reply keeps the handler's Content-Length of 5000 and discards the 5000 written bytes.
// When the handler writes nothing, no Content-Length or Content-Type is added at all, unlike the
// empty GET case, which gets Content-Length: 0.
TEST(Reply, HeadGetsNoBodyButKeepsTheCopiedLength) {
  ReplyRequest head = v11();
  head.head = true;
  ReplyRun run(head);
  run.go([](Reply& r) -> asio::awaitable<void> {
    r.header().set("Content-Length", "5000");
    r.writeHeader(200);
    co_await writeBytes(r, 5000);
  });
  EXPECT_EQ(withoutDate(run.sink.out),
            "HTTP/1.1 200 OK\r\nContent-Length: 5000\r\nContent-Type: text/plain; "
            "charset=utf-8\r\n\r\n");
  EXPECT_FALSE(run.reply->closeAfter());

  ReplyRun empty(head);
  empty.go([](Reply&) -> asio::awaitable<void> { co_return; });
  EXPECT_EQ(withoutDate(empty.sink.out), "HTTP/1.1 200 OK\r\n\r\n");
}

TEST(Reply, CopiedLengthRefusesWritesPastIt) {
  ReplyRun run(v11());
  std::error_code first, second;
  run.go([&](Reply& r) -> asio::awaitable<void> {
    r.header().set("Content-Length", "4");
    r.writeHeader(200);
    first = co_await r.write(std::string_view("abc"));
    // With a declared length of 4, "abc" fits, but "de" would bring the total to 5.
    second = co_await r.write(std::string_view("de"));  // refused whole
  });
  EXPECT_FALSE(first);
  EXPECT_EQ(second, http::server::ServerError::kContentLength);
  EXPECT_EQ(run.sink.out.substr(run.sink.out.find("\r\n\r\n") + 4), "abc");
  EXPECT_TRUE(run.reply->closeAfter());  // short of what it announced

  // Meeting the declared length exactly keeps the connection open; writeHeader is left to the
  // first write here.
  ReplyRun exact(v11());
  exact.go([&](Reply& r) -> asio::awaitable<void> {
    r.header().set("Content-Length", "3");
    co_await r.write(std::string_view("abc"));
  });
  EXPECT_FALSE(exact.reply->closeAfter());
}

// Each case sets request flags and the sink's unread answer, writes bodySize bytes, then checks
// the one Connection line, closeAfter and lingerBeforeClose. 3000 bytes exceed the buffer, so a
// 1.0 reply gets no length and cannot keep alive even when asked. Only a too-large unread body
// asks for lingering before the close.
TEST(Reply, KeepAliveRules) {
  struct Case {
    const char* name;
    ReplyRequest request;
    std::size_t bodySize;
    const char* mapConnection;  // nullptr: none
    UnreadBody unread;
    const char* connectionLine;  // expected "Connection" line, "" for none
    bool close;
    bool linger;
  };
  ReplyRequest keepAlive10 = v10();
  keepAlive10.keepAlive10 = true;
  ReplyRequest askedClose = v11();
  askedClose.askedClose = true;
  // Keep-alive together with an explicit close on 1.0: close wins, and no Connection line is sent.
  ReplyRequest keepAliveAndClose = keepAlive10;
  keepAliveAndClose.askedClose = true;
  ReplyRequest withBody = v11();
  withBody.hasBody = true;
  Case cases[] = {
      {"1.1 default", v11(), 3, nullptr, UnreadBody::kNone, "", false, false},
      {"1.1 asked close", askedClose, 3, nullptr, UnreadBody::kNone, "Connection: close\r\n", true,
       false},
      {"1.0 default", v10(), 3, nullptr, UnreadBody::kNone, "", true, false},
      {"1.0 keep-alive with length", keepAlive10, 3, nullptr, UnreadBody::kNone,
       "Connection: keep-alive\r\n", false, false},
      {"1.0 keep-alive without length", keepAlive10, 3000, nullptr, UnreadBody::kNone, "", true,
       false},
      {"1.0 keep-alive and close", keepAliveAndClose, 3, nullptr, UnreadBody::kNone, "", true,
       false},
      {"map says close", v11(), 3, "close", UnreadBody::kNone, "Connection: close\r\n", true,
       false},
      {"body drained", withBody, 3, nullptr, UnreadBody::kNone, "", false, false},
      {"body can't be skipped", withBody, 3, nullptr, UnreadBody::kClose, "Connection: close\r\n",
       true, false},
      {"body too large", withBody, 3, nullptr, UnreadBody::kTooLarge, "Connection: close\r\n", true,
       true},
  };
  for (const Case& c : cases) {
    ReplyRun run(c.request);
    run.sink.unread = c.unread;
    run.go([&](Reply& r) -> asio::awaitable<void> {
      if (c.mapConnection) r.header().set("Connection", c.mapConnection);
      co_await writeBytes(r, c.bodySize);
    });
    // head keeps the last field's CRLF but not the blank line, so a Connection line at the end is
    // still found whole.
    std::string head = run.sink.out.substr(0, run.sink.out.find("\r\n\r\n") + 2);
    std::size_t at = head.find("Connection: ");
    std::string line =
        at == std::string::npos ? "" : head.substr(at, head.find("\r\n", at) + 2 - at);
    EXPECT_EQ(line, c.connectionLine) << c.name;
    if (at != std::string::npos) {
      // A handler-set "close" must not be doubled by the reply's own Connection line.
      EXPECT_EQ(head.find("Connection: ", at + 1), std::string::npos) << c.name;
    }
    EXPECT_EQ(run.reply->closeAfter(), c.close) << c.name;
    EXPECT_EQ(run.reply->lingerBeforeClose(), c.linger) << c.name;
    EXPECT_EQ(run.sink.settled, c.request.hasBody ? 1 : 0) << c.name;
  }
}

// 0, 99, 1000 and -1 probe both sides of the three-digit range. Each code is written twice, once
// for each check.
TEST(Reply, InvalidStatusPanics) {
  for (int code : {0, 99, 1000, -1}) {
    ReplyRun run(v11());
    EXPECT_THROW(run.reply->writeHeader(code), http::Panic) << code;
    try {
      run.reply->writeHeader(code);
    } catch (const http::Panic& p) {
      EXPECT_EQ(std::string(p.what()), "invalid WriteHeader code " + std::to_string(code));
    }
  }
}

TEST(Reply, AbortLeavesTheBodyUnfinished) {
  ReplyRun chunked(v11());
  chunked.go([](Reply& r) -> asio::awaitable<void> {
    co_await writeBytes(r, 3000);
    r.abort();
  });
  EXPECT_NE(chunked.sink.out.find("Transfer-Encoding: chunked"), std::string::npos);
  // Compares the last five bytes with the terminating zero chunk.
  EXPECT_NE(chunked.sink.out.substr(chunked.sink.out.size() - 5), "0\r\n\r\n");
  EXPECT_TRUE(chunked.reply->closeAfter());

  ReplyRun small(v11());
  small.go([](Reply& r) -> asio::awaitable<void> {
    co_await writeBytes(r, 10);
    r.abort();
  });
  // A small body still buffered when abort runs goes out without a Content-Length and with
  // Connection: close.
  EXPECT_EQ(small.sink.out.find("Content-Length"), std::string::npos);
  EXPECT_NE(small.sink.out.find("Connection: close\r\n"), std::string::npos);
  EXPECT_TRUE(small.reply->closeAfter());

  // Before anything went out, the handler may start over with another reply.
  ReplyRun reset(v11());
  reset.go([](Reply& r) -> asio::awaitable<void> {
    r.header().set("X-Old", "1");
    co_await writeBytes(r, 10);
    // The 10 bytes still fit in the buffer, so nothing has been sent yet.
    EXPECT_FALSE(r.headerSent());
    EXPECT_TRUE(r.resetIfUnsent());
    co_await http::errorReply(r, "bad gateway", 502);
  });
  EXPECT_EQ(withoutDate(reset.sink.out),
            "HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "X-Content-Type-Options: nosniff\r\nContent-Length: 12\r\n\r\nbad gateway\n");
}

// With failFromWrite at 0, the first write fails: 10000 bytes exceed the buffer, so they reach the
// sink at once. The later write returns kWriteFailed, and the reply is marked failed and closing.
TEST(Reply, FailedWriteFailsTheRest) {
  ReplyRun run(v11());
  run.sink.failFromWrite = 0;
  std::error_code first, later;
  run.go([&](Reply& r) -> asio::awaitable<void> {
    std::string big(10000, 'x');
    first = co_await r.write(big);
    later = co_await r.write(std::string_view("y"));
  });
  EXPECT_TRUE(first);
  EXPECT_EQ(later, http::server::ServerError::kWriteFailed);
  EXPECT_TRUE(run.reply->failed());
  EXPECT_TRUE(run.reply->closeAfter());
}

// 2048 bytes fill the buffer exactly without sending anything; one more byte forces the header
// out. before starts at 1 so that a skipped assignment fails the check.
TEST(Reply, NothingLeavesBeforeTheBufferOverflows) {
  ReplyRun run(v11());
  std::size_t before = 1, after = 0;
  run.go([&](Reply& r) -> asio::awaitable<void> {
    co_await writeBytes(r, 2048);
    before = r.headerSent() ? 1 : 0;
    co_await writeBytes(r, 1);
    after = r.headerSent() ? 1 : 0;
  });
  EXPECT_EQ(before, 0u);
  EXPECT_EQ(after, 1u);
}

}  // namespace
