/*
 * End-to-end tests of http::server::Server over loopback sockets. TestServer binds port 0, runs
 * serve on its own thread with an FnHandler wrapping a test coroutine, and stops and joins on
 * destruction. Client is a blocking socket with five-second timeouts. Its reads buffer ahead, so
 * replies split across reads or arriving together are separated correctly. LogCapture points
 * standard error at a temporary file, so tests can check which cases the server logs.
 */
#include "http/server/server.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "http/server/request_reader.hpp"
#include "net/listen.hpp"

namespace {

using namespace std::chrono_literals;
using HandlerFn = std::function<asio::awaitable<void>(http::ReplyWriter&, http::Request&)>;

// calls is compared with 0 to show that the server answered without the handler. It is atomic
// because handlers run on the server's thread while the test thread reads it.
class FnHandler final : public http::Handler {
 public:
  explicit FnHandler(HandlerFn fn) : fn_(std::move(fn)) {}
  asio::awaitable<void> ServeHTTP(http::ReplyWriter& w, http::Request& r) override {
    ++calls;
    co_await fn_(w, r);
  }
  std::atomic<int> calls{0};

 private:
  HandlerFn fn_;
};

// Sends standard error to a file while it lives, so tests can see what the
// server logged.
class LogCapture {
 public:
  // Saves the real descriptor 2 and points it at a temporary file. Anything written to descriptor
  // 2, including through stdio's stderr, then lands in the file.
  LogCapture() {
    file_ = std::tmpfile();
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(::fileno(file_), STDERR_FILENO);
  }
  ~LogCapture() {
    restore();
    std::fclose(file_);
  }
  // stderr is flushed first so buffered stdio text reaches the file, which is then reread from its
  // start.
  std::string text() {
    std::fflush(stderr);
    std::string out;
    char buf[4096];
    std::rewind(file_);
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) out.append(buf, n);
    return out;
  }

 private:
  // saved_ is set to -1 after restoring, so a second call does nothing.
  void restore() {
    if (saved_ >= 0) {
      ::dup2(saved_, STDERR_FILENO);
      ::close(saved_);
      saved_ = -1;
    }
  }
  std::FILE* file_;
  int saved_;
};

// A server on a free loopback port, serving on its own thread.
class TestServer {
 public:
  // handler is declared before server, so it is built first and can be passed to it. Port 0 lets
  // the system pick a free port, which is read back before the thread starts.
  explicit TestServer(HandlerFn fn) : handler(std::move(fn)), server(handler, 2) {
    auto acceptor = net::listenTcp(server.context(), "127.0.0.1:0");
    EXPECT_TRUE(acceptor.ok());
    port = acceptor->local_endpoint().port();
    // The acceptor moves into the serving thread; tests read serve's returned text in result only
    // after the join.
    thread = std::thread(
        [this, a = std::move(*acceptor)]() mutable { result = server.serve(std::move(a)); });
  }
  // serve must return before the members it uses are destroyed.
  ~TestServer() {
    server.stop();
    thread.join();
  }

  FnHandler handler;
  http::server::Server server;
  unsigned short port = 0;
  std::string result;
  std::thread thread;
};

// A blocking client socket whose every read gives up after a few seconds.
class Client {
 public:
  explicit Client(unsigned short port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Five-second send and receive timeouts bound every blocking call, so a stalled server fails a
    // test instead of hanging it.
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  }
  ~Client() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Ends the sending side only; replies can still be read.
  void shutdownSend() { ::shutdown(fd_, SHUT_WR); }

  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      // MSG_NOSIGNAL turns sending on a closed connection into an error return instead of SIGPIPE.
      // On an error, the rest of the bytes are dropped without notice.
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // Reads until the text holds `n` bytes, the peer closes, or the timeout.
  std::string read(std::size_t n) {
    while (buffered_.size() < n && fill()) {
    }
    std::string out = buffered_.substr(0, n);
    buffered_.erase(0, out.size());
    return out;
  }
  // Reads one reply: the head, and a body by its Content-Length.
  std::string readReply() {
    std::size_t end;
    while ((end = buffered_.find("\r\n\r\n")) == std::string::npos && fill()) {
    }
    // No complete head before the end or the timeout: whatever arrived is returned.
    if (end == std::string::npos) return read(buffered_.size());
    std::string head = buffered_.substr(0, end + 4);
    std::size_t length = 0;
    if (std::size_t at = head.find("Content-Length: "); at != std::string::npos) {
      // 16 is the length of "Content-Length: ", so the number starts right after it. Without this
      // field the body counts as empty, which is why chunked replies are read with readToEnd.
      length = std::stoul(head.substr(at + 16));
    }
    return read(head.size() + length);
  }
  // Reads until the server ends the connection (or the timeout).
  std::string readToEnd() {
    while (fill()) {
    }
    return read(buffered_.size());
  }
  // True when the server ended the connection in order (FIN), false when it
  // reset it or left it open past the timeout.
  bool endsCleanly() {
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd_, buf, sizeof buf, 0)) > 0) buffered_.append(buf, std::size_t(n));
    return n == 0;  // a reset shows once, as an error; later reads just end
  }
  // True when the server has closed the connection (an end within the timeout).
  bool closedByPeer() {
    char c;
    ssize_t n = ::recv(fd_, &c, 1, 0);
    if (n == 1) buffered_ += c;
    // A timeout gives n < 0 with another errno and counts as still open. A byte that arrives
    // instead is kept in the buffer, and the call returns false.
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }

 private:
  bool fill() {
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    buffered_.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  int fd_ = -1;
  std::string buffered_;
};

std::string withoutDate(std::string s) {
  std::size_t at = s.find("Date: ");
  if (at != std::string::npos) s.erase(at, s.find("\r\n", at) + 2 - at);
  return s;
}

asio::awaitable<void> sleepFor(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  // as_tuple keeps a cancelled wait from throwing, so a cancelled sleep just returns.
  co_await t.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

// Answers with the path, after a pause for "/slow".
asio::awaitable<void> echoPath(http::ReplyWriter& w, http::Request& r) {
  if (r.url.path == "/slow") co_await sleepFor(50ms);
  co_await w.write(r.url.path);
}

// /slow is answered first even though /fast could finish sooner: on one connection, replies follow
// request order.
TEST(HttpServer, PipelinedRequestsAnsweredInOrder) {
  TestServer s(echoPath);
  Client c(s.port);
  c.send("GET /slow HTTP/1.1\r\nHost: a\r\n\r\nGET /fast HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(withoutDate(c.readReply()),
            "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Type: text/plain; "
            "charset=utf-8\r\n\r\n/slow");
  EXPECT_EQ(withoutDate(c.readReply()),
            "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Type: text/plain; "
            "charset=utf-8\r\n\r\n/fast");
}

// These requests are answered by the server without calling the handler, and without a log line.
// The 400 replies carry no Date and no Content-Length and close. 417 closes with an empty body.
// OPTIONS * gets 200 with length 0 and keeps the connection, which sending it again checks.
TEST(HttpServer, OwnAnswersAreExactAndUnlogged) {
  struct Case {
    const char* name;
    std::string request;
    std::string reply;  // without Date
    bool closes;
  } cases[] = {
      {"missing Host", "GET / HTTP/1.1\r\n\r\n",
       "HTTP/1.1 400 Bad Request: missing required Host header\r\nContent-Type: text/plain; "
       "charset=utf-8\r\nConnection: close\r\n\r\n400 Bad Request: missing required Host header",
       true},
      {"bad framing", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: "
       "close\r\n\r\n400 Bad Request",
       true},
      {"other expectation", "GET / HTTP/1.1\r\nHost: a\r\nExpect: tea\r\n\r\n",
       "HTTP/1.1 417 Expectation Failed\r\nConnection: close\r\nContent-Length: 0\r\n\r\n", true},
      {"OPTIONS star", "OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false},
  };
  for (const Case& c : cases) {
    LogCapture log;
    TestServer s(echoPath);
    Client client(s.port);
    client.send(c.request);
    std::string reply = c.closes ? client.readToEnd() : client.readReply();
    EXPECT_EQ(withoutDate(reply), c.reply) << c.name;
    // Date appears exactly when the reply is not one of the 400s.
    EXPECT_EQ(reply.find("Date: ") != std::string::npos, c.reply.find("HTTP/1.1 400") != 0)
        << c.name;
    if (!c.closes) {
      client.send(c.request);  // still open for the next request
      EXPECT_EQ(withoutDate(client.readReply()), c.reply) << c.name;
    }
    EXPECT_EQ(s.handler.calls, 0) << c.name;
    EXPECT_EQ(log.text(), "") << c.name;
  }
}

// The field runs past the head limit. The client reads exactly the 431 text, then sees the
// connection end.
TEST(HttpServer, HeadTooLargeGets431AndNoLogLine) {
  LogCapture log;
  TestServer s(echoPath);
  Client c(s.port);
  c.send("GET / HTTP/1.1\r\nHost: a\r\nX: ");
  c.send(std::string(http::server::kMaxHeadBytes, 'x'));
  std::string expected =
      "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
      "charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large";
  EXPECT_EQ(c.read(expected.size()), expected);
  EXPECT_TRUE(c.closedByPeer());
  EXPECT_EQ(s.handler.calls, 0);
  EXPECT_EQ(log.text(), "");
}

// Plain 1.0 gets no Connection line and is closed. With keep-alive the reply echoes the field, and
// a second request is served on the same socket.
TEST(HttpServer, Http10KeepAlive) {
  TestServer s(echoPath);
  {
    Client c(s.port);
    c.send("GET /x HTTP/1.0\r\n\r\n");
    std::string reply = c.readReply();
    EXPECT_EQ(reply.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << reply;
    EXPECT_EQ(reply.find("Connection"), std::string::npos) << reply;
    EXPECT_TRUE(c.closedByPeer());
  }
  {
    Client c(s.port);
    c.send("GET /x HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    EXPECT_NE(c.readReply().find("Connection: keep-alive\r\n"), std::string::npos);
    c.send("GET /y HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    EXPECT_NE(c.readReply().find("\r\n\r\n/y"), std::string::npos);
  }
}

// Ten unread bytes are skipped and the connection stays open. 262144 bytes announced with only
// four sent leave too much to skip, so the reply says close.
TEST(HttpServer, UnreadBodyRule) {
  // The handler never reads the body.
  TestServer s([](http::ReplyWriter& w, http::Request&) -> asio::awaitable<void> {
    co_await w.write(std::string_view("done"));
  });
  {
    Client c(s.port);
    c.send("POST /a HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\n0123456789");
    std::string reply = c.readReply();
    EXPECT_EQ(reply.find("Connection"), std::string::npos) << reply;
    c.send("GET /b HTTP/1.1\r\nHost: a\r\n\r\n");  // the small body was skipped
    EXPECT_NE(c.readReply().find("done"), std::string::npos);
  }
  {
    Client c(s.port);
    c.send("POST /a HTTP/1.1\r\nHost: a\r\nContent-Length: 262144\r\n\r\nsome");
    std::string reply = c.readReply();
    EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos) << reply;
    EXPECT_TRUE(c.closedByPeer());
  }
}

TEST(HttpServer, UnreadBodyIsSettledOnAClosingConnectionToo) {
  // Closing on bytes the server never read resets the connection; the rest
  // of the body is read first, or the close waits for a moment.
  // The pause lets the whole request reach the server's socket first, so
  // that the client's own sending can't be what sees a reset.
  TestServer s([](http::ReplyWriter& w, http::Request&) -> asio::awaitable<void> {
    co_await sleepFor(100ms);
    co_await w.write(std::string_view("done"));
  });
  struct Case {
    const char* name;
    std::string head;
    std::size_t length;  // 20,000 bytes are sent, more than the read buffer holds
    const char* status;
  } cases[] = {
      {"1.1 asked close", "POST / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n", 20000,
       "HTTP/1.1 200 OK\r\n"},
      {"1.0", "POST / HTTP/1.0\r\n", 20000, "HTTP/1.0 200 OK\r\n"},
      {"other expectation", "POST / HTTP/1.1\r\nHost: a\r\nExpect: tea\r\n", 20000,
       "HTTP/1.1 417 Expectation Failed\r\n"},
      // Too much is left to read: the pause before the close lets the
      // reply reach the client first.
      {"1.1 asked close, large", "POST / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n", 300000,
       "HTTP/1.1 200 OK\r\n"},
  };
  for (const Case& c : cases) {
    Client client(s.port);
    // 20000 body bytes are sent whatever length the head announces, so only the large case leaves
    // bytes unsent.
    client.send(c.head + "Content-Length: " + std::to_string(c.length) + "\r\n\r\n" +
                std::string(20000, 'b'));
    std::string reply = client.readReply();
    EXPECT_EQ(reply.rfind(c.status, 0), 0u) << c.name << ": " << reply;
    EXPECT_TRUE(client.endsCleanly()) << c.name;
  }
  // Reading the rest waits for the reply to have gone out.
  Client client(s.port);
  client.send("POST / HTTP/1.1\r\nHost: a\r\nExpect: tea\r\nContent-Length: 5\r\n\r\n");
  EXPECT_EQ(client.readReply().rfind("HTTP/1.1 417 Expectation Failed\r\n", 0), 0u);
  // The five body bytes are sent only after the 417 arrives. The server must still read them for
  // the end to come as FIN.
  client.send("12345");
  EXPECT_TRUE(client.endsCleanly());
}

// A thrown Panic and a status of 99 both drop the connection. Each is logged with the peer address
// and the message, and a new client is then served normally.
TEST(HttpServer, PanicIsLoggedAndTheServerGoesOn) {
  LogCapture log;
  TestServer s([](http::ReplyWriter& w, http::Request& r) -> asio::awaitable<void> {
    if (r.url.path == "/boom") throw http::Panic("boom");
    if (r.url.path == "/status") w.writeHeader(99);
    co_await w.write(std::string_view("fine"));
  });
  for (const char* path : {"/boom", "/status"}) {
    Client c(s.port);
    c.send(std::string("GET ") + path + " HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_TRUE(c.closedByPeer()) << path;
  }
  Client c(s.port);
  c.send("GET /ok HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_NE(c.readReply().find("fine"), std::string::npos);
  std::string text = log.text();
  EXPECT_NE(text.find("http: panic serving 127.0.0.1:"), std::string::npos) << text;
  EXPECT_NE(text.find(": boom\n"), std::string::npos) << text;
  EXPECT_NE(text.find(": invalid WriteHeader code 99\n"), std::string::npos) << text;
}

TEST(HttpServer, CancellationFiresWhenTheClientHangsUp) {
  std::promise<bool> fired;
  // Closing the client socket while the handler waits fires r.cancel. Its slot cancels the
  // five-second timer, so the handler ends early and reports fired() as true. The 50ms sleep lets
  // the request arrive before the Client closes at the end of its block.
  TestServer s([&](http::ReplyWriter&, http::Request& r) -> asio::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor, 5s);
    auto slot = r.cancel->connect([&] { t.cancel(); });
    co_await t.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    // Disconnected before t, which the slot refers to, goes out of scope.
    r.cancel->disconnect(slot);
    fired.set_value(r.cancel->fired());
  });
  auto result = fired.get_future();
  {
    Client c(s.port);
    c.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(result.wait_for(4s), std::future_status::ready);
  EXPECT_TRUE(result.get());
}

TEST(HttpServer, PipelinedByteDoesNotFireCancellation) {
  std::promise<bool> fired;
  // Bytes of a second pipelined request arriving during the first handler are not a hang-up:
  // cancel stays unfired, and both requests are answered in order.
  TestServer s([&](http::ReplyWriter& w, http::Request& r) -> asio::awaitable<void> {
    if (r.url.path == "/first") {
      co_await sleepFor(200ms);  // the next request arrives meanwhile
      fired.set_value(r.cancel->fired());
    }
    co_await w.write(r.url.path);
  });
  auto result = fired.get_future();
  Client c(s.port);
  c.send("GET /first HTTP/1.1\r\nHost: a\r\n\r\n");
  std::this_thread::sleep_for(50ms);
  c.send("GET /second HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_EQ(result.wait_for(4s), std::future_status::ready);
  EXPECT_FALSE(result.get());
  EXPECT_NE(c.readReply().find("/first"), std::string::npos);
  EXPECT_NE(c.readReply().find("/second"), std::string::npos);
}

TEST(HttpServer, RequestsSentBeforeTheClientClosedAreAllAnswered) {
  // The client's end is seen while the first request is handled; the second
  // one already arrived and is answered all the same.
  TestServer s(echoPath);
  Client c(s.port);
  c.send("GET /slow HTTP/1.1\r\nHost: a\r\n\r\nGET /fast HTTP/1.1\r\nHost: a\r\n\r\n");
  // Sends FIN while the client can still read both replies; endsCleanly then expects the server's
  // own FIN.
  c.shutdownSend();
  EXPECT_NE(c.readReply().find("\r\n\r\n/slow"), std::string::npos);
  EXPECT_NE(c.readReply().find("\r\n\r\n/fast"), std::string::npos);
  EXPECT_TRUE(c.endsCleanly());
}

// Reads the whole request body and answers with it and its trailer.
asio::awaitable<void> echoBody(http::ReplyWriter& w, http::Request& r) {
  // The 7-byte buffer makes bodies arrive over several reads. eof ends the body normally, and
  // other errors are added in angle brackets. After the body come "|" and the trailer's X-Sum
  // value, or nothing.
  std::string body;
  char buf[7];
  if (r.body) {
    while (true) {
      http::ReadResult rr = co_await r.body->read(buf);
      body.append(buf, rr.n);
      if (rr.ec) {
        if (rr.ec != asio::error::eof) body += "<" + rr.ec.message() + ">";
        break;
      }
    }
  }
  const http::Header* trailer = r.body ? r.body->trailer() : nullptr;
  body += "|" + std::string(trailer ? trailer->get("X-Sum") : "");
  co_await w.write(body);
}

TEST(HttpServer, RequestBodies) {
  TestServer s(echoBody);
  {
    Client c(s.port);
    // The chunk extension ";ext=1" is ignored, and X-Sum arrives through the trailer. A
    // length-framed body then follows on the same connection.
    c.send(
        "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nTrailer: X-Sum\r\n\r\n"
        "5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\nX-Sum: 42\r\n\r\n");
    EXPECT_NE(c.readReply().find("\r\n\r\nhello world|42"), std::string::npos);
    c.send("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc");
    EXPECT_NE(c.readReply().find("\r\n\r\nabc|"), std::string::npos);
  }
  {
    // "100 Continue" comes when the handler starts reading, before the body.
    Client c(s.port);
    c.send("PUT / HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
    // 25 bytes is exactly the interim reply, read before the client has sent any body.
    EXPECT_EQ(c.read(25), "HTTP/1.1 100 Continue\r\n\r\n");
    c.send("data");
    EXPECT_NE(c.readReply().find("\r\n\r\ndata|"), std::string::npos);
  }
  {
    Client c(s.port);
    // "zz" is not a hex chunk size, so the body read fails. The handler echoes the error text, and
    // the connection closes.
    c.send("POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n");
    std::string reply = c.readReply();
    EXPECT_NE(reply.find("<malformed chunked encoding>"), std::string::npos) << reply;
    EXPECT_NE(reply.find("Connection: close"), std::string::npos) << reply;
    EXPECT_TRUE(c.closedByPeer());
  }
}

TEST(HttpServer, RefusedRequestGetsNoContinueAndCloses) {
  // The handler replies without reading the body, so no 100 Continue goes out and the unsent body
  // leaves the connection to close.
  TestServer s([](http::ReplyWriter& w, http::Request&) -> asio::awaitable<void> {
    co_await http::errorReply(w, "no", 400);
  });
  Client c(s.port);
  c.send("PUT / HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
  std::string reply = c.readReply();
  EXPECT_EQ(reply.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << reply;
  EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos) << reply;
  EXPECT_TRUE(c.closedByPeer());
}

TEST(HttpServer, BodyReadElsewhereWhileTheReplyIsWritten) {
  // The body is read on another strand (as the HTTP client reads it on its
  // way upstream) while the handler writes a reply larger than its buffer.
  TestServer s([](http::ReplyWriter& w, http::Request& r) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    std::promise<std::string> got;
    std::atomic<bool> started{false};
    auto reader = [](http::Body& body, std::promise<std::string>& out,
                     std::atomic<bool>& started) -> asio::awaitable<void> {
      std::string all;
      char buf[3];
      while (true) {
        http::ReadResult rr = co_await body.read(buf);
        started = true;
        all.append(buf, rr.n);
        if (rr.ec) break;
      }
      out.set_value(all);
    };
    // The reader runs on its own strand, so its reads can proceed while this coroutine writes.
    // started turns true after its first read returns.
    asio::co_spawn(asio::make_strand(ex), reader(*r.body, got, started), asio::detached);
    while (!started) co_await sleepFor(5ms);  // the reader is under way, waiting for the rest
    // 3000 bytes exceed the reply buffer, so this write sends the head and a chunk while the read
    // for " world" is still pending.
    co_await w.write(std::string(3000, 'x'));
    auto future = got.get_future();
    while (future.wait_for(0s) != std::future_status::ready) co_await sleepFor(5ms);
    co_await w.write("|" + future.get());
  });
  Client c(s.port);
  c.send("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 11\r\n\r\nhello");
  std::this_thread::sleep_for(50ms);
  c.send(" world");
  std::string reply = c.readToEnd();
  EXPECT_NE(reply.find("Transfer-Encoding: chunked\r\n"), std::string::npos);
  // The ending "\r\n0\r\n\r\n" shows that the echoed body closed the last chunk.
  EXPECT_NE(reply.find("|hello world\r\n0\r\n\r\n"), std::string::npos) << reply.substr(0, 200);
}

TEST(HttpServer, HostileClientsLeaveTheServerServing) {
  // Each client misbehaves and vanishes; the server must neither crash nor
  // stall, and answer a well-behaved client afterwards.
  TestServer s(echoBody);
  const std::string post = "POST / HTTP/1.1\r\nHost: a\r\n";
  const std::string many(200, 'x');
  std::string pipelined;
  for (int i = 0; i < 2000; ++i) pipelined += "GET /" + many + " HTTP/1.1\r\nHost: a\r\n\r\n";
  // The cases are: a head cut off mid-field, a short length body, chunk sizes too large to honour
  // or to fit in 64 bits, an oversized trailer, 100-continue whose body never comes, a large body
  // partly sent, and 2000 pipelined requests whose replies are never read.
  const std::string cases[] = {
      "GET / HTTP/1.1\r\nHost:",
      post + "Content-Length: 100\r\n\r\nhalf",
      post + "Transfer-Encoding: chunked\r\n\r\n7fffffffffffffff\r\nabc",
      post + "Transfer-Encoding: chunked\r\n\r\nffffffffffffffffff\r\n",
      post + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\nX: " + std::string(20000, 't'),
      post + "Expect: 100-continue\r\nContent-Length: 10\r\n\r\n",
      post + "Content-Length: 300000\r\n\r\n" + std::string(100000, 'b'),
      pipelined,  // never reads a reply
  };
  for (const std::string& c : cases) {
    Client client(s.port);
    client.send(c);
    // The pause lets the server see each client before its socket closes at the end of the loop
    // body.
    std::this_thread::sleep_for(20ms);
  }
  Client c(s.port);
  c.send(post + "Content-Length: 2\r\n\r\nok");
  EXPECT_NE(c.readReply().find("\r\n\r\nok|"), std::string::npos);
}

// The delay doubles from 5ms and is capped at 1s: 640ms doubled would be 1280ms, shown as 1s.
TEST(HttpServer, AcceptRetryDelays) {
  std::vector<std::string> texts;
  std::chrono::milliseconds d = 0ms;
  for (int i = 0; i < 10; ++i) {
    d = http::server::acceptRetryDelay(d);
    texts.push_back(http::server::durationText(d));
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"5ms", "10ms", "20ms", "40ms", "80ms", "160ms",
                                             "320ms", "640ms", "1s", "1s"}));
}

// Stopping an idle server makes serve return an empty string. The thread is joined here, so a
// no-op thread takes its place for the destructor's stop and join.
TEST(HttpServer, StopEndsServingWithoutError) {
  std::string result = "unset";
  {
    TestServer s(echoPath);
    Client c(s.port);
    c.send("GET /x HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_NE(c.readReply().find("/x"), std::string::npos);
    s.server.stop();
    s.thread.join();
    result = s.result;
    s.thread = std::thread([] {});
  }
  EXPECT_EQ(result, "");
}

}  // namespace
