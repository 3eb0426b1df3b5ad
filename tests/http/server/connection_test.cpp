// The server connection over the in-memory stream pair: faults planned on
// the server's end of the stream (a read or a write that fails after so
// many bytes), clients that end their side early, requests sent while a
// reply is under way. One thread, no sockets, no timers: every run is the
// same.
#include "http/server/connection.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <string>
#include <vector>

#include "base/event.hpp"
#include "net/memory_stream.hpp"

namespace {

using net::StreamFaults;

std::string withoutDate(std::string s) {
  std::size_t at;
  while ((at = s.find("Date: ")) != std::string::npos) s.erase(at, s.find("\r\n", at) + 2 - at);
  return s;
}

// Answers by path, and notes what it saw of each request.
class ScriptedHandler final : public http::Handler {
 public:
  explicit ScriptedHandler(const asio::any_io_executor& ex) : started(ex), proceed(ex) {}

  asio::awaitable<void> ServeHTTP(http::ReplyWriter& w, http::Request& r) override {
    const std::string& path = r.url.path;
    std::string seen = path;
    if (path == "/echo") {
      // The whole body, in small reads, and how it ended. (The clients
      // here end their sending side at once, so the watch that starts once
      // the body has ended finds them gone.)
      std::string body;
      char buf[7];
      while (r.body) {
        http::ReadResult rr = co_await r.body->read(buf);
        body.append(buf, rr.n);
        if (rr.ec) {
          if (rr.ec != asio::error::eof) body += "<" + rr.ec.message() + ">";
          break;
        }
      }
      seen += " " + body;
      std::error_code ec = co_await w.write(std::string_view(body));
      (void)ec;
    } else if (path == "/big") {
      std::error_code first = co_await w.write(std::string(3000, 'x'));
      std::error_code second = co_await w.write(std::string(3000, 'y'));
      seen += " " + std::string(first ? "fail" : "ok") + "," + (second ? "fail" : "ok");
    } else if (path == "/wait") {
      // A send that the client's going away cancels, and that then gives up
      // without a word.
      base::Event cancelled(co_await asio::this_coro::executor);
      auto slot = r.cancel->connect([&] { cancelled.set(); });
      co_await cancelled.wait();
      r.cancel->disconnect(slot);
    } else if (path == "/cut") {
      // A body that breaks off after its head went out.
      co_await w.write(std::string(3000, 'x'));
      w.abort();
    } else if (path == "/first") {
      started.set();
      co_await proceed.wait();
      co_await w.write(std::string_view("first"));
    } else {
      co_await w.write(std::string_view(path));
    }
    if (r.cancel->fired()) seen += " cancelled";
    handled.push_back(seen);
  }

  std::vector<std::string> handled;
  base::Event started;  // /first is being handled
  base::Event proceed;  // /first may answer
};

struct Scenario {
  Scenario(std::string sendNow, std::string sendLater = "", bool end = true,
           std::size_t readFails = StreamFaults::kNever,
           std::size_t writeFails = StreamFaults::kNever)
      : send(std::move(sendNow)),
        later(std::move(sendLater)),
        endSend(end),
        readFailsAfter(readFails),
        writeFailsAfter(writeFails) {}
  std::string send;     // sent at once
  std::string later;    // sent once /first is being handled, before it answers
  bool endSend = true;  // the client ends its sending side after sending
  std::size_t readFailsAfter = StreamFaults::kNever;
  std::size_t writeFailsAfter = StreamFaults::kNever;
};

struct Outcome {
  std::string received;  // everything the client read, Date lines taken out
  bool reset = false;    // the connection ended with a reset
  std::vector<std::string> handled;
};

Outcome run(const Scenario& s) {
  asio::io_context io;
  auto ex = io.get_executor();
  auto [serverEnd, clientEnd] = net::memoryStreamPair(ex);
  serverEnd->faults().readFailsAfter = s.readFailsAfter;
  serverEnd->faults().writeFailsAfter = s.writeFailsAfter;
  ScriptedHandler handler(ex);
  auto conn =
      std::make_shared<http::server::Connection>(std::move(serverEnd), "192.0.2.1:5000", handler);
  asio::co_spawn(ex, http::server::Connection::serve(conn), asio::detached);
  conn.reset();

  Outcome out;
  bool clientDone = false;
  net::MemoryStream& client = *clientEnd;
  asio::co_spawn(
      ex,
      [&]() -> asio::awaitable<void> {
        co_await client.write(asio::buffer(s.send));
        if (!s.later.empty()) {
          co_await handler.started.wait();
          co_await client.write(asio::buffer(s.later));
          handler.proceed.set();
        }
        if (s.endSend) co_await client.shutdownSend();
        char buf[512];
        std::string got;
        for (;;) {
          net::IoResult r = co_await client.readSome(buf);
          got.append(buf, r.n);
          if (r.ec) {
            out.reset = r.ec == asio::error::connection_reset;
            break;
          }
        }
        out.received = withoutDate(got);
        clientDone = true;
      },
      asio::detached);
  io.run();
  EXPECT_TRUE(clientDone);
  out.handled = handler.handled;
  return out;
}

const std::string kHost = "Host: a\r\n";
std::string reply11(std::string_view body, std::string_view extra = "") {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nContent-Type: text/plain; charset=utf-8\r\n" + std::string(extra) + "\r\n" +
         std::string(body);
}

TEST(ConnectionFaults, ServerSide) {
  const std::string echoHead = "POST /echo HTTP/1.1\r\n" + kHost + "Content-Length: 10\r\n\r\n";
  const std::string chunkedHead =
      "POST /echo HTTP/1.1\r\n" + kHost + "Transfer-Encoding: chunked\r\n\r\n";
  const std::string chunks = "4\r\nabcd\r\n6\r\nefghij\r\n0\r\n\r\n";
  const std::string get = "GET /plain HTTP/1.1\r\n" + kHost + "\r\n";
  const std::string closeLine = "Connection: close\r\n";
  const std::string bigHead =
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nTransfer-Encoding: "
      "chunked\r\n\r\n";
  struct Case {
    const char* name;
    Scenario scenario;
    Outcome expected;
  };
  const Case cases[] = {
      {"whole requests, one after another",
       {echoHead + "0123456789" + get},
       {reply11("0123456789") + reply11("/plain"),
        false,
        {"/echo 0123456789 cancelled", "/plain cancelled"}}},
      // Faults while the head is read: nobody to answer.
      {"read fails inside the head", {get, "", false, 10}, {"", false, {}}},
      {"client ends inside the head", {get.substr(0, 20)}, {"", false, {}}},
      // Faults while the body is read: the handler sees the body break off,
      // and the connection closes after its reply.
      {"read fails inside a body with a length",
       {echoHead + "0123456789", "", false, echoHead.size() + 4},
       {reply11("0123<Connection reset by peer>", closeLine),
        false,
        {"/echo 0123<Connection reset by peer> cancelled"}}},
      {"client ends inside a body with a length",
       {echoHead + "01234"},
       {reply11("01234<unexpected EOF>", closeLine),
        false,
        {"/echo 01234<unexpected EOF> cancelled"}}},
      {"read fails inside a chunked body",
       {chunkedHead + chunks, "", false, chunkedHead.size() + 14},
       {reply11("abcdef<Connection reset by peer>", closeLine),
        false,
        {"/echo abcdef<Connection reset by peer> cancelled"}}},
      {"client ends inside a chunked body",
       {chunkedHead + chunks.substr(0, 14)},
       {reply11("abcdef<unexpected EOF>", closeLine),
        false,
        {"/echo abcdef<unexpected EOF> cancelled"}}},
      {"chunked body with broken framing",
       {chunkedHead + "4\r\nabcd\r\nzz\r\n"},
       {reply11("abcd<malformed chunked encoding>", closeLine),
        false,
        {"/echo abcd<malformed chunked encoding>"}}},
      // Faults while the reply is written: the client gets what went out.
      {"write fails inside a small reply",
       {get, "", true, StreamFaults::kNever, 17},
       {"HTTP/1.1 200 OK\r\n", false, {"/plain cancelled"}}},
      {"write fails inside a large reply",
       {"GET /big HTTP/1.1\r\n" + kHost + "\r\n", "", false, StreamFaults::kNever, 100},
       // 100 bytes: the status line, the date's line of 37 bytes and the start of the rest.
       {bigHead.substr(0, 100 - 37), false, {"/big ok,fail cancelled"}}},
      // A request sent while the one before it is answered waits its turn,
      // and fires nothing; the client's end after it does.
      {"pipelined request arriving during a reply",
       {"GET /first HTTP/1.1\r\n" + kHost + "\r\n", get},
       {reply11("first") + reply11("/plain"), false, {"/first", "/plain cancelled"}}},
      // A client that half-closes while the handler's send is under way gets
      // no success that never happened.
      {"client half-closes while the send is pending",
       {"GET /wait HTTP/1.1\r\n" + kHost + "\r\n"},
       {"", false, {"/wait cancelled"}}},
      // Faulty framing: the reply is the last thing on the connection, so
      // what follows can't pass for another request.
      {"1.0 request with a coding",
       {"POST /echo HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n"
        "5\r\nhello\r\n0\r\n\r\n"},
       {"HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n", false, {"/echo  cancelled"}}},
      {"coding and length together",
       {"POST /echo HTTP/1.1\r\n" + kHost +
        "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"},
       {reply11("hello", closeLine), false, {"/echo hello cancelled"}}},
      // A body delimited by the close that breaks off ends with a reset.
      {"close-delimited body that breaks off",
       {"GET /cut HTTP/1.0\r\n\r\n"},
       {"HTTP/1.0 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" +
            std::string(3000, 'x'),
        true,
        {"/cut cancelled"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome got = run(c.scenario);
    EXPECT_EQ(got.received, c.expected.received) << c.name;
    EXPECT_EQ(got.reset, c.expected.reset) << c.name;
    EXPECT_EQ(got.handled, c.expected.handled) << c.name;
  }
}

}  // namespace
