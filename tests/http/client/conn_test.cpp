// The upstream connection: its state machine on sequences of events, and
// its driver over the in-memory stream with faults planned at chosen bytes.
// Everything runs on one thread and one strand: no sleeps, no timing.
#include "http/client/conn.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/error.hpp>
#include <asio/io_context.hpp>
#include <asio/ssl/error.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>
#include <deque>
#include <optional>

#include "base/event.hpp"
#include "http/client/body_error.hpp"
#include "http/client/plan.hpp"
#include "http/client/pool.hpp"
#include "http/client/route.hpp"
#include "net/memory_stream.hpp"

namespace http::client {
namespace {

using Input = ConnMachine::Input;
using State = ConnMachine::State;
using Send = ConnMachine::Send;

// A complete 200 answer whose Content-Length of 0 ends the exchange at the end of the head. Cases
// that only care about the head use it.
const std::string kOkEmpty = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";

// A body without bytes, for planning.
class NoBytes : public Body {
 public:
  // Every call gives zero bytes and eof. The hop therefore has a body object for planning but
  // never any content.
  asio::awaitable<ReadResult> read(std::span<char>) override {
    co_return ReadResult{0, asio::error::eof};
  }
  void close() override {}
};

// One event for the machine: `bytes` carries what a kRead delivered, `ec` the failure of a failing
// event, and `n` the count of bytes written for kHeadWritten. The defaults let a case name only
// the input.
struct Step {
  Input input;
  std::string bytes = {};
  std::error_code ec = {};
  std::size_t n = 0;
};

// Each case feeds its steps to a fresh machine. It then checks the final state and send side, the
// error text, and that the last step's Actions report failure exactly when an error is expected.
TEST(ConnMachine, EveryCourseOfAnExchange) {
  // The plans' flags as the cases use them: get has no body, post has one, and expect has one that
  // waits for 100 Continue.
  const ExchangePlan get{"GET", false, false, false};
  const ExchangePlan post{"POST", true, false, false};
  const ExchangePlan expect{"PUT", true, true, false};
  const std::error_code reset = std::make_error_code(std::errc::connection_reset);
  const Step start{Input::kStart};
  // The head is fully written; n is the count of its bytes.
  const Step written{Input::kHeadWritten, "", {}, 40};
  // "answer with a body to read" delivers 2 of 3 body bytes, so the machine stays in kReadingBody
  // while the POST body is still being written. "a second 100 is the final answer" shows that two
  // 100 heads in one read end the exchange.
  struct Case {
    const char* name;
    ExchangePlan plan;
    std::vector<Step> steps;
    State state;
    Send send;
    std::string error;  // "" when the exchange has not failed
  } cases[] = {
      {"answer without a body",
       get,
       {start, written, {Input::kRead, kOkEmpty}},
       State::kDone,
       Send::kNone,
       ""},
      {"head split inside its last line end",
       get,
       {start,
        written,
        {Input::kRead, "HTTP/1.1 200 OK\r\nContent-Length: 0\r"},
        {Input::kRead, "\n\r\n"}},
       State::kDone,
       Send::kNone,
       ""},
      {"answer with a body to read",
       post,
       {start, written, {Input::kRead, "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nab"}},
       State::kReadingBody,
       Send::kWriting,
       ""},
      {"body waits for 100 Continue",
       expect,
       {start, written},
       State::kReadingHead,
       Send::kWaitingContinue,
       ""},
      {"100 Continue lets it go",
       expect,
       {start, written, {Input::kRead, "HTTP/1.1 100 Continue\r\n\r\n"}},
       State::kReadingHead,
       Send::kWriting,
       ""},
      {"the wait for 100 Continue is over",
       expect,
       {start, written, {Input::kContinueWait}},
       State::kReadingHead,
       Send::kWriting,
       ""},
      {"a final answer in place of 100 holds the body",
       expect,
       {start,
        written,
        {Input::kRead, "HTTP/1.1 417 Expectation Failed\r\nContent-Length: 0\r\n\r\n"}},
       State::kDone,
       Send::kHeld,
       ""},
      {"a second 100 is the final answer",
       get,
       {start,
        written,
        {Input::kRead, "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 100 Continue\r\n\r\n"}},
       State::kDone,
       Send::kNone,
       ""},
      {"the request body's source fails before the answer",
       post,
       {start, written, {Input::kBodySourceFailed, "", makeError(BodyError::kBadChunked)}},
       State::kBroken,
       Send::kFailed,
       "malformed chunked encoding"},
      {"the body's write fails, then the upstream closes",
       post,
       {start, written, {Input::kBodyWriteFailed, "", reset}, {Input::kRead, "", asio::error::eof}},
       State::kBroken,
       Send::kFailed,
       "write tcp a->b: write: Connection reset by peer"},
      {"the body's write fails, the upstream answers all the same",
       post,
       {start, written, {Input::kBodyWriteFailed, "", reset}, {Input::kRead, kOkEmpty}},
       State::kDone,
       Send::kFailed,
       ""},
      {"the head's write fails",
       get,
       {start, {Input::kHeadWritten, "", reset, 3}},
       State::kBroken,
       Send::kNone,
       "write tcp a->b: write: Connection reset by peer"},
      {"the upstream closes before answering",
       get,
       {start, written, {Input::kRead, "", asio::error::eof}},
       State::kBroken,
       Send::kNone,
       "EOF"},
      {"the upstream closes inside the head",
       get,
       {start, written, {Input::kRead, "HTTP/1.1 200"}, {Input::kRead, "", asio::error::eof}},
       State::kBroken,
       Send::kNone,
       "unexpected EOF"},
      {"a read fails",
       get,
       {start, written, {Input::kRead, "", reset}},
       State::kBroken,
       Send::kNone,
       "read tcp a->b: read: Connection reset by peer"},
      {"aborted while the answer is awaited",
       get,
       {start, written, {Input::kAbort}, {Input::kRead, "", asio::error::operation_aborted}},
       State::kBroken,
       Send::kNone,
       "read tcp a->b: read: operation canceled"},
      {"an answer that can't be parsed",
       get,
       {start, written, {Input::kRead, "HTTP/1.1 abc OK\r\n\r\n"}},
       State::kBroken,
       Send::kNone,
       "?"},
  };
  // Each case gets its own machine, so no state leaks between cases.
  for (const auto& c : cases) {
    ConnMachine m("a->b");
    ConnMachine::Actions last;
    for (const auto& s : c.steps) {
      // Every step carries the case's plan. Only the Actions of the last step are kept for the
      // failure check.
      last = m.on({.input = s.input, .ec = s.ec, .n = s.n, .bytes = s.bytes, .plan = &c.plan});
    }
    EXPECT_EQ(m.state(), c.state) << c.name;
    EXPECT_EQ(m.send(), c.send) << c.name;
    // "?" accepts any non-empty message, for parse failures whose text the case does not fix.
    if (c.error == "?") {
      EXPECT_TRUE(last.failed && !m.error().empty()) << c.name;
    } else {
      EXPECT_EQ(m.error(), c.error) << c.name;
      EXPECT_EQ(last.failed, !c.error.empty()) << c.name;
    }
  }
}

// Each answer is fed one byte per read until the machine reports the head. The body is then pulled
// in requests of 4 bytes, and finally the release decides whether the connection is kept and
// whether bytes were left over.
TEST(ConnMachine, TheAnswersBodyAndTheConnectionsReturn) {
  const ExchangePlan get{"GET", false, false, false};
  struct Case {
    const char* name;
    std::string answer;     // all the upstream sends, one byte at a time
    std::string extra;      // more bytes that arrive with its last byte
    std::error_code end;    // how the stream ends after it; {} for not at all
    std::string body;       // what the reader gets
    std::string bodyError;  // "" when the body ends whole
    // True when the release puts the connection back to idle, and false when it leaves it broken.
    bool keep;
    // Bytes seen beyond the answer's end, which the release hands back. In that case the
    // connection is not kept.
    std::string unsolicited;
  } cases[] = {
      {"length",
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello",
       "",
       {},
       "hello",
       "",
       true,
       ""},
      {"chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nhel\r\n2\r\nlo\r\n0\r\n\r\n",
       "",
       {},
       "hello",
       "",
       true,
       ""},
      {"until close", "HTTP/1.0 200 OK\r\n\r\nhello", "", asio::error::eof, "hello", "", false, ""},
      {"until close cut without close_notify", "HTTP/1.0 200 OK\r\n\r\nhello", "",
       asio::ssl::error::stream_truncated, "hello", "unexpected EOF", false, ""},
      {"length cut without close_notify", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nhello", "",
       asio::ssl::error::stream_truncated, "hello", "unexpected EOF", false, ""},
      {"length cut short", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nhello", "",
       asio::error::eof, "hello", "unexpected EOF", false, ""},
      {"chunked cut short", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n9\r\nhello", "",
       asio::error::eof, "hello", "unexpected EOF", false, ""},
      {"malformed chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       "",
       {},
       "",
       "malformed chunked encoding",
       false,
       ""},
      {"bytes beyond the answer",
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi",
       "EXTRA",
       {},
       "hi",
       "",
       false,
       "EXTRA"},
      {"asked to close",
       "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nhi",
       "",
       {},
       "hi",
       "",
       false,
       ""},
  };
  for (const auto& c : cases) {
    ConnMachine m("a->b");
    // Starting and writing a 10-byte head puts the machine in the state of waiting for the
    // answer's head.
    m.on({.input = Input::kStart, .plan = &get});
    m.on({.input = Input::kHeadWritten, .n = 10});
    // The upstream's bytes arrive one at a time: every split is met.
    std::size_t fed = 0;
    // The piece lives outside the lambda, so the view it returns still points at live storage
    // after the lambda returns.
    std::string piece;
    // Each call hands out one byte. With the last byte it also hands out `extra`, so surplus bytes
    // arrive in the same read as the answer's end.
    auto next = [&] {
      piece = c.answer.substr(fed++, 1);
      if (fed == c.answer.size()) piece += c.extra;
      return std::string_view(piece);
    };
    ConnMachine::Actions a;
    // Feeding stops as soon as the head is recognized. Any bytes left in the answer are delivered
    // later, when the body asks for a read.
    while (!a.answer && fed < c.answer.size()) {
      a = m.on({.input = Input::kRead, .bytes = next()});
    }
    ASSERT_TRUE(a.answer) << c.name;
    std::string body, bodyError;
    bool ended = false;
    // The guard caps the loop at 1000 turns, so a machine that never ends the body fails the
    // checks instead of looping forever.
    for (int guard = 0; guard < 1000 && !ended && bodyError.empty(); ++guard) {
      // Asks for up to 4 body bytes. `data` holds whatever buffered body bytes the machine could
      // give.
      a = m.on({.input = Input::kBodyWant, .n = 4});
      body.append(a.data);
      if (a.bodyEnded) ended = true;
      if (a.bodyError) bodyError = a.bodyError.message();
      // read or readDirect means the machine needs more from the stream. The test answers with the
      // next byte, then with the case's ending error. When neither is left it stops, leaving
      // `ended` false.
      if (a.read || a.readDirect) {
        if (fed < c.answer.size()) {
          a = m.on({.input = Input::kRead, .bytes = next()});
        } else if (c.end) {
          a = m.on({.input = Input::kRead, .ec = c.end});
        } else {
          break;
        }
        if (a.bodyEnded) ended = true;
        if (a.bodyError) bodyError = a.bodyError.message();
      }
    }
    EXPECT_EQ(body, c.body) << c.name;
    EXPECT_EQ(bodyError, c.bodyError) << c.name;
    // The body must end whole exactly when no body error is expected, so an error and a clean end
    // never both count.
    EXPECT_EQ(ended, c.bodyError.empty()) << c.name;
    // The release decides the connection's return. Kept means kIdle, and anything else leaves the
    // machine kBroken.
    a = m.on({.input = Input::kRelease});
    EXPECT_EQ(a.keep, c.keep) << c.name;
    EXPECT_EQ(std::string(a.unsolicited), c.unsolicited) << c.name;
    EXPECT_EQ(m.state(), c.keep ? State::kIdle : State::kBroken) << c.name;
  }
}

// A connection kept after a clean exchange that the upstream closes while idle.
TEST(ConnMachine, AKeptConnectionThatBrokeWhileIdle) {
  const ExchangePlan get{"GET", false, false, false};
  ConnMachine m("a->b");
  m.on({.input = Input::kStart, .plan = &get});
  m.on({.input = Input::kHeadWritten, .n = 10});
  m.on({.input = Input::kRead, .bytes = kOkEmpty});
  ASSERT_TRUE(m.on({.input = Input::kRelease}).keep);
  // Closed by the upstream between two requests: the next one wrote nothing
  // and may go again on another connection.
  m.on({.input = Input::kAbort});
  // The next exchange fails at its start, before any byte is written.
  ConnMachine::Actions a = m.on({.input = Input::kStart, .plan = &get});
  EXPECT_TRUE(a.failed);
  EXPECT_EQ(m.error(), "http: server closed idle connection");
  // reused together with wroteNothing is what permits a retry on another connection, as
  // shouldRetry then confirms.
  EXPECT_TRUE(m.facts().reused && m.facts().wroteNothing);
  EXPECT_TRUE(shouldRetry(m.facts(), "POST", false));
  // The same facts forbid a retry once the request had a body.
  EXPECT_FALSE(shouldRetry(m.facts(), "POST", true));
}

// ExchangeFacts fields in the order printed: reused, wroteNothing, closedBeforeAnswer.
TEST(RetryDecision, OnlyOnAKeptConnectionAndWithoutABody) {
  struct Case {
    ExchangeFacts facts;
    const char* method;
    bool hadBody;
    bool retry;
  } cases[] = {
      {{true, true, false}, "POST", false, true},  {{true, false, true}, "GET", false, true},
      {{true, false, true}, "TRACE", false, true}, {{true, false, true}, "POST", false, false},
      {{true, false, false}, "GET", false, false}, {{true, true, true}, "GET", true, false},
      {{false, true, true}, "GET", false, false},
  };
  // By these cases, a connection that was not reused never retries, and a request with a body
  // never retries. If nothing was written, any method retries, POST included. If only
  // closedBeforeAnswer holds, GET and TRACE retry but POST does not, and reused alone is not
  // enough.
  for (const auto& c : cases) {
    EXPECT_EQ(shouldRetry(c.facts, c.method, c.hadBody), c.retry)
        << c.method << " reused=" << c.facts.reused << " nothing=" << c.facts.wroteNothing
        << " closed=" << c.facts.closedBeforeAnswer;
  }
}

// The key has the form "|scheme|host:port". It lowercases the host, keeps IPv6 brackets and fills
// in the default port (80 or 443), while route.hostname keeps the URL's case and drops the
// brackets. The escaped non-ASCII hostname is expected in the xn-- form given, in the key too.
TEST(Routes, ThePoolsNameForADestination) {
  struct Case {
    const char* url;
    const char* hostname;
    const char* port;
    const char* key;
  } cases[] = {
      {"http://Example.COM/a", "Example.COM", "80", "|http|example.com:80"},
      {"https://h.test:8443/", "h.test", "8443", "|https|h.test:8443"},
      {"http://[::1]/", "::1", "80", "|http|[::1]:80"},
      {"https://b\xc3\xbc"
       "cher.test/",
       "xn--bcher-kva.test", "443", "|https|xn--bcher-kva.test:443"},
  };
  for (const auto& c : cases) {
    auto url = parseUrl(c.url);
    ASSERT_TRUE(url) << c.url;
    Route route = directRoute(*url);
    EXPECT_EQ(route.hostname, c.hostname) << c.url;
    EXPECT_EQ(route.port, c.port) << c.url;
    EXPECT_EQ(route.key(), c.key) << c.url;
  }
}

// By these cases: GET without a body has no framing, and POST without one still sends
// Content-Length 0. A body of known length 0 counts as no body. A body of unknown length (-1) is
// chunked whether or not `chunked` was set, and with GET or SEARCH it is also a probe. Expect:
// 100-continue makes the exchange wait only when there is a body.
TEST(RequestPlanning, FramingByMethodAndBody) {
  using Framing = OutgoingHead::Framing;
  struct Case {
    const char* method;
    bool body;
    std::int64_t length;
    bool chunked;
    const char* expect;  // the "Expect" field, nullptr for none
    Framing framing;
    std::int64_t contentLength;
    bool hasBody, probe, waits;
  } cases[] = {
      {"GET", false, 0, false, nullptr, Framing::kNone, 0, false, false, false},
      {"POST", false, 0, false, nullptr, Framing::kLength, 0, false, false, false},
      {"PUT", true, 0, false, nullptr, Framing::kLength, 0, false, false, false},
      {"POST", true, 5, false, nullptr, Framing::kLength, 5, true, false, false},
      {"POST", true, -1, true, nullptr, Framing::kChunked, 0, true, false, false},
      {"POST", true, -1, false, nullptr, Framing::kChunked, 0, true, false, false},
      {"GET", true, -1, false, nullptr, Framing::kChunked, 0, true, true, false},
      {"SEARCH", true, -1, false, nullptr, Framing::kChunked, 0, true, true, false},
      {"PUT", true, 4, false, "100-continue", Framing::kLength, 4, true, false, true},
      {"GET", false, 0, false, "100-continue", Framing::kNone, 0, false, false, false},
  };
  for (const auto& c : cases) {
    Hop hop;
    hop.method = c.method;
    hop.url.scheme = "http";
    hop.url.host = "h";
    auto header = std::make_shared<Header>();
    if (c.expect) header->add("Expect", c.expect);
    hop.header = header;
    // A body object present with contentLength -1 means a body of unknown length.
    if (c.body) hop.body = std::make_shared<NoBytes>();
    hop.contentLength = c.length;
    hop.chunked = c.chunked;
    RequestPlan plan = planRequest(hop);
    EXPECT_EQ(plan.head.framing, c.framing) << c.method << " " << c.length;
    EXPECT_EQ(plan.head.contentLength, c.contentLength) << c.method << " " << c.length;
    EXPECT_EQ(plan.exchange.hasBody, c.hasBody) << c.method << " " << c.length;
    EXPECT_EQ(plan.probe, c.probe) << c.method << " " << c.length;
    EXPECT_EQ(plan.exchange.expectContinue, c.waits) << c.method << " " << c.length;
  }
}

// A request body handed out in pieces. A piece "<gate>" waits until the
// test opens the gate; "<fail>" fails the body as a malformed chunked
// request body would.
class ScriptedBody : public Body {
 public:
  // The pieces are copied into a deque so read can consume them from the front.
  ScriptedBody(const asio::any_io_executor& ex, std::vector<std::string> pieces)
      : gate(ex), pieces_(pieces.begin(), pieces.end()) {}
  // A "<gate>" piece blocks the read until the gate is set, and is then dropped. The flag is
  // rechecked after each wake before going on.
  asio::awaitable<ReadResult> read(std::span<char> buf) override {
    if (!pieces_.empty() && pieces_.front() == "<gate>") {
      while (!gate.isSet()) {
        co_await gate.wait();
      }
      pieces_.pop_front();
    }
    // Running out of pieces is the body's clean end.
    if (pieces_.empty()) co_return ReadResult{0, asio::error::eof};
    // "<fail>" is never removed, so every later read fails the same way.
    if (pieces_.front() == "<fail>") co_return ReadResult{0, makeError(BodyError::kBadChunked)};
    std::string& piece = pieces_.front();
    // Copies at most the buffer's size. A piece "abcd" read into 3 bytes gives "abc" now and "d"
    // on the next read.
    std::size_t n = std::min(buf.size(), piece.size());
    std::memcpy(buf.data(), piece.data(), n);
    piece.erase(0, n);
    if (piece.empty()) pieces_.pop_front();
    co_return ReadResult{n, {}};
  }
  void close() override {}
  // Public so the test can open it. runFaultCase sets it once the client is done, so a read parked
  // on "<gate>" can finish.
  base::Event gate;

 private:
  std::deque<std::string> pieces_;
};

// How the upstream's end is left after its last step: open, closed, or closed with a reset
// (close(true)).
enum class End { kStay, kClose, kReset };

// One step of the upstream's script: it reads until the request holds
// `waitFor`, then writes `answer`.
struct UpstreamStep {
  std::string waitFor;
  std::string answer;
};

// One scripted exchange over the in-memory stream with its expected outcome. runFaultCase turns it
// into a FaultResult compared field by field.
struct FaultCase {
  const char* name;
  const char* method;
  std::vector<std::string> body;  // pieces; none: no body
  bool chunked;
  bool expectContinue;
  std::vector<UpstreamStep> upstream;
  // Applied only after every upstream step has run.
  End end;
  // Faults of the client's end: a read that fails this many bytes past the
  // end of the answer's head (negative: inside it), a write that fails this
  // many bytes past the end of the request's head.
  std::optional<long> readFault;
  std::optional<long> writeFault;
  // What must come of it.
  std::string error;  // the send's error; "" when the answer came
  // The answer's status, 0 when the exchange failed before an answer.
  int code;
  std::string body_;      // the answer's body as read
  std::string bodyError;  // "" when it ended whole
  std::string sawBody;    // the request body's bytes as the upstream got them
  bool kept;              // the connection went back to the pool
};

struct FaultResult {
  std::string error;
  int code = 0;
  std::string body, bodyError, sawBody;
  bool kept = false;
};

// Builds a hop from the case, plans it, and arms the client end's faults at offsets derived from
// the request head and the answer. It then runs the upstream script and the client's round trip on
// one strand until the client finishes, and finally drains what the client sent.
FaultResult runFaultCase(const FaultCase& c) {
  asio::io_context io;
  auto strand = asio::make_strand(io);
  // `client` refers to the near end's object so faults can be armed on it. The owning pointer
  // moves into the Conn below.
  auto [near, far] = net::memoryStreamPair(strand);
  net::MemoryStream& client = *near;
  std::shared_ptr<net::MemoryStream> upstream = std::move(far);
  Pool pool;

  Hop hop;
  hop.method = c.method;
  hop.url.scheme = "http";
  hop.url.host = "h";
  auto header = std::make_shared<Header>();
  if (c.expectContinue) header->add("Expect", "100-continue");
  hop.header = header;
  std::shared_ptr<ScriptedBody> body;
  if (!c.body.empty()) {
    body = std::make_shared<ScriptedBody>(strand, c.body);
    hop.body = body;
    hop.chunked = c.chunked;
    // The content length sums the real pieces and skips markers: {"ab", "<gate>", "cd"} gives 4. A
    // chunked body gets -1 instead.
    std::size_t length = 0;
    for (const auto& p : c.body)
      if (p[0] != '<') length += p.size();
    hop.contentLength = c.chunked ? -1 : static_cast<std::int64_t>(length);
  }
  auto plan = std::make_shared<const RequestPlan>(planRequest(hop));
  const std::size_t requestHead = requestHeadBytes(*plan).size();
  // The write fault counts from the end of the request head. A value of 1 lets one body byte
  // through ("a"), and -5 fails inside the head.
  if (c.writeFault) client.faults().writeFailsAfter = requestHead + *c.writeFault;
  if (c.readFault) {
    // The read fault counts from the end of the last step's answer head. For ok5, a value of 2
    // lets "he" through before the read fails.
    const std::string& answer = c.upstream.back().answer;
    client.faults().readFailsAfter = answer.find("\r\n\r\n") + 4 + *c.readFault;
  }
  auto conn = std::make_shared<Conn>(std::move(near), "|http|h:80", pool);

  std::string saw;
  // For each step it reads until everything received holds waitFor, then writes the step's answer.
  // A read error ends the script without applying `end`. `saw` collects all bytes the client
  // wrote.
  auto upstreamTask = [&]() -> asio::awaitable<void> {
    char buf[4096];
    for (const auto& step : c.upstream) {
      while (saw.find(step.waitFor) == std::string::npos) {
        net::IoResult r = co_await upstream->readSome(std::span<char>(buf, sizeof buf));
        if (r.ec) co_return;
        saw.append(buf, r.n);
      }
      co_await upstream->write(asio::buffer(step.answer));
    }
    // With kStay the end stays open until `finish` closes it.
    if (c.end != End::kStay) upstream->close(c.end == End::kReset);
  };
  std::optional<FaultResult> done;
  auto clientTask = [&]() -> asio::awaitable<void> {
    FaultResult out;
    // A fresh CancelState that nothing cancels, so only the stream's faults end the exchange
    // early.
    auto result = co_await conn->roundTrip(plan, body, std::make_shared<CancelState>());
    if (!result) {
      out.error = result.error();
    } else {
      out.code = result->statusCode;
      // A 3-byte buffer makes the body arrive over several reads, crossing the fault offsets.
      char buf[3];
      for (;;) {
        ReadResult r = co_await result->body->read(std::span<char>(buf, sizeof buf));
        // Bytes from a failing read are kept too, so a partial body is recorded along with its
        // error.
        out.body.append(buf, r.n);
        if (r.ec == asio::error::eof) break;
        if (r.ec) {
          out.bodyError = r.ec.message();
          break;
        }
      }
      // The body is closed before the pool is checked, since the connection's return is decided on
      // close.
      result->body->close();
    }
    if (body) body->gate.set();
    // Kept means exactly one idle connection sits in the pool after the exchange.
    out.kept = pool.idleCount() == 1;
    done = out;
  };
  asio::co_spawn(strand, upstreamTask(), asio::detached);
  asio::co_spawn(strand, clientTask(), asio::detached);
  // The upstream's end stays open in some cases: once the client is done,
  // what reached it is read and the end closed, which lets an idle watch go.
  auto finish = [&]() -> asio::awaitable<void> {
    char buf[4096];
    while (upstream->pending() > 0 && !upstream->closed()) {
      net::IoResult r = co_await upstream->readSome(std::span<char>(buf, sizeof buf));
      if (r.ec) break;
      saw.append(buf, r.n);
    }
    upstream->close();
  };
  // Runs handlers one at a time until the client is done. run_one_for returns 0 when nothing ran
  // within 5 seconds, which ends the loop and marks the case stuck.
  while (!done && io.run_one_for(std::chrono::seconds(5)) > 0) {
  }
  if (!done) {
    FaultResult stuck;
    stuck.error = "the exchange did not end";
    return stuck;
  }
  FaultResult out = *done;
  // `finish` is spawned only after the result is taken, so it closes the upstream only after the
  // client has finished.
  asio::co_spawn(strand, finish(), asio::detached);
  io.run_for(std::chrono::seconds(5));
  // sawBody is everything after the first blank line, which is the request body as the upstream
  // received it.
  const std::size_t headEnd = saw.find("\r\n\r\n");
  out.sawBody = headEnd == std::string::npos ? "" : saw.substr(headEnd + 4);
  return out;
}

// Worked offsets: readFault 10 on chunked5 stops after "3\r\nhel\r\n2\r", so the body read is
// "hel". Cutting 12 bytes off chunked5 removes "2\r\nlo\r\n0\r\n\r\n", which also leaves "hel"
// before the close. A writeFault of 1 lets the upstream see only "a".
TEST(ConnFaults, EveryFaultOfTheStreamEndsTheExchangeAsItShould) {
  const std::string ok5 = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
  const std::string chunked5 =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nhel\r\n2\r\nlo\r\n0\r\n\r\n";
  const std::string tooLarge = "HTTP/1.1 413 Too Large\r\nContent-Length: 0\r\n\r\n";
  // The platform's text for a reset, matched against the errors surfaced by the body reads.
  const std::string reset = std::make_error_code(std::errc::connection_reset).message();
  // Waiting for a blank line means waiting until the request head is complete. Appended bytes
  // extend the wait into the body.
  const std::string head = "\r\n\r\n";
  const std::vector<FaultCase> cases = {
      {"whole exchange",
       "GET",
       {},
       false,
       false,
       {{head, ok5}},
       End::kStay,
       {},
       {},
       "",
       200,
       "hello",
       "",
       "",
       true},
      {"read fails inside the head",
       "GET",
       {},
       false,
       false,
       {{head, ok5}},
       End::kStay,
       -10,
       {},
       "read tcp memory:a->memory:b: read: Connection reset by peer",
       0,
       "",
       "",
       "",
       false},
      {"read fails inside a length body",
       "GET",
       {},
       false,
       false,
       {{head, ok5}},
       End::kStay,
       2,
       {},
       "",
       200,
       "he",
       reset,
       "",
       false},
      {"read fails inside a chunked body",
       "GET",
       {},
       false,
       false,
       {{head, chunked5}},
       End::kStay,
       10,
       {},
       "",
       200,
       "hel",
       reset,
       "",
       false},
      {"write fails inside the head",
       "GET",
       {},
       false,
       false,
       {},
       End::kStay,
       {},
       -5,
       "write tcp memory:a->memory:b: write: Connection reset by peer",
       0,
       "",
       "",
       "",
       false},
      {"write fails inside the body, no answer",
       "POST",
       {"ab", "cd"},
       false,
       false,
       {{head + "a", ""}},
       End::kClose,
       {},
       1,
       "write tcp memory:a->memory:b: write: Connection reset by peer",
       0,
       "",
       "",
       "a",
       false},
      {"write fails inside the body, the upstream answered",
       "POST",
       {"ab", "cd"},
       false,
       false,
       {{head + "a", tooLarge}},
       End::kClose,
       {},
       1,
       "",
       413,
       "",
       "",
       "a",
       false},
      {"upstream closes inside the head",
       "GET",
       {},
       false,
       false,
       {{head, "HTTP/1.1 200 OK\r\nContent-Le"}},
       End::kClose,
       {},
       {},
       "unexpected EOF",
       0,
       "",
       "",
       "",
       false},
      {"upstream closes before answering",
       "GET",
       {},
       false,
       false,
       {{head, ""}},
       End::kClose,
       {},
       {},
       "EOF",
       0,
       "",
       "",
       "",
       false},
      {"upstream closes inside a length body",
       "GET",
       {},
       false,
       false,
       {{head, ok5.substr(0, ok5.size() - 2)}},
       End::kClose,
       {},
       {},
       "",
       200,
       "hel",
       "unexpected EOF",
       "",
       false},
      {"upstream closes inside a chunked body",
       "GET",
       {},
       false,
       false,
       {{head, chunked5.substr(0, chunked5.size() - 12)}},
       End::kClose,
       {},
       {},
       "",
       200,
       "hel",
       "unexpected EOF",
       "",
       false},
      {"upstream resets inside a body",
       "GET",
       {},
       false,
       false,
       {{head, ok5.substr(0, ok5.size() - 2)}},
       End::kReset,
       {},
       {},
       "",
       200,
       "hel",
       reset,
       "",
       false},
      {"a body delimited by the close",
       "GET",
       {},
       false,
       false,
       {{head, "HTTP/1.0 200 OK\r\n\r\nhello"}},
       End::kClose,
       {},
       {},
       "",
       200,
       "hello",
       "",
       "",
       false},
      {"answer before the request body was sent",
       "POST",
       {"ab", "<gate>", "cd"},
       false,
       false,
       {{head + "ab", tooLarge}},
       End::kStay,
       {},
       {},
       "",
       413,
       "",
       "",
       "ab",
       false},
      {"a chunked request body sent whole",
       "POST",
       {"ab", "cd"},
       true,
       false,
       {{"2\r\ncd\r\n0\r\n\r\n", ok5}},
       End::kStay,
       {},
       {},
       "",
       200,
       "hello",
       "",
       "2\r\nab\r\n2\r\ncd\r\n0\r\n\r\n",
       true},
      {"the request body's own read fails",
       "POST",
       {"ab", "<fail>"},
       true,
       false,
       {{head + "2\r\nab\r\n", ""}},
       End::kStay,
       {},
       {},
       "malformed chunked encoding",
       0,
       "",
       "",
       "2\r\nab\r\n",
       false},
      {"100 Continue lets the body go",
       "PUT",
       {"data"},
       false,
       true,
       {{head, "HTTP/1.1 100 Continue\r\n\r\n"}, {head + "data", ok5}},
       End::kStay,
       {},
       {},
       "",
       200,
       "hello",
       "",
       "data",
       true},
      {"a final answer in place of 100 holds the body",
       "PUT",
       {"data"},
       false,
       true,
       {{head, tooLarge}},
       End::kStay,
       {},
       {},
       "",
       413,
       "",
       "",
       "",
       false},
      {"100 Continue, then the upstream closes",
       "PUT",
       {"data"},
       false,
       true,
       {{head, "HTTP/1.1 100 Continue\r\n\r\n"}, {head + "data", ""}},
       End::kClose,
       {},
       {},
       "EOF",
       0,
       "",
       "",
       "data",
       false},
  };
  // Each case runs on its own io_context and stream pair, so a stuck case cannot affect the
  // others.
  for (const auto& c : cases) {
    FaultResult got = runFaultCase(c);
    EXPECT_EQ(got.error, c.error) << c.name;
    EXPECT_EQ(got.code, c.code) << c.name;
    EXPECT_EQ(got.body, c.body_) << c.name;
    EXPECT_EQ(got.bodyError, c.bodyError) << c.name;
    EXPECT_EQ(got.sawBody, c.sawBody) << c.name;
    EXPECT_EQ(got.kept, c.kept) << c.name;
  }
}

}  // namespace
}  // namespace http::client
