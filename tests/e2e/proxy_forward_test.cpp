// The proxy end to end, forwarding: scripted upstream servers on loopback
// see exactly what the proxy sends, and clients see exactly what it relays.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "e2e/proxy_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using e2e::ProxyRun;
using e2e::readReply;
using e2e::ScriptedServer;
using e2e::Socket;
using e2e::withoutDate;

// Reads one request (head and a body framed by Content-Length or chunks)
// and gives back its head.
std::string readRequest(Socket& s) {
  // An empty head means the client closed, which ends the loops in answering and the scripts
  // below.
  std::string head = s.readHead();
  std::size_t at = head.find("\r\nContent-Length: ");
  if (at != std::string::npos) {
    // The offset 18 is the length of "\r\nContent-Length: "; stoul stops at the CR after the
    // digits, so "5\r\n..." gives 5.
    s.readN(std::stoul(head.substr(at + 18)));
  } else if (head.find("\r\nTransfer-Encoding: chunked\r\n") != std::string::npos) {
    // A chunked body is skipped by reading up to the last chunk followed by an empty trailer.
    s.readUntil("0\r\n\r\n");
  }
  return head;
}

// An upstream that answers every request on a connection with `answer`.
ScriptedServer::Script answering(std::string answer) {
  // Answers request after request on one connection, so a proxy that keeps the upstream connection
  // alive can reuse it.
  return [answer](Socket& s) {
    while (!readRequest(s).empty()) s.send(answer);
  };
}

std::string gzipped(const std::string& text) {
  z_stream z{};
  // In zlib, windowBits 31 (15 plus 16) asks for a gzip header and trailer instead of a zlib
  // wrapper.
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  // Room for the input plus 64 bytes, so one Z_FINISH call suffices for the short texts used here;
  // the string is then cut to total_out.
  std::string out(text.size() + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// An upstream that answers one request and closes the connection.
ScriptedServer::Script answeringOnce(std::string answer) {
  return [answer](Socket& s) {
    // Unlike answering, no second request is read, so each later request needs a fresh upstream
    // connection.
    if (!readRequest(s).empty()) s.send(answer);
  };
}

// Asks the proxy on s for the upstream's root and reads the reply.
e2e::Reply getRoot(Socket& s, const ScriptedServer& upstream) {
  // The request line carries the absolute URL the proxy forwards to; the Host field holds only a
  // placeholder.
  EXPECT_TRUE(s.send("GET http://" + upstream.hostPort() + "/ HTTP/1.1\r\nHost: a\r\n\r\n"));
  return readReply(s);
}

// Hop-by-hop fields must not cross the proxy: the client's Connection, Keep-Alive, TE, Trailers,
// Upgrade and Proxy-Authorization, and the upstream's Connection, Keep-Alive, Proxy-Authenticate
// and Upgrade, are all expected to be gone.
TEST(E2eProxyForward, HopByHopFieldsStopAtTheProxyBothWays) {
  ScriptedServer upstream(
      answeringOnce("HTTP/1.1 200 Fine\r\nConnection: keep-alive, X-Up\r\nKeep-Alive: timeout=5\r\n"
                    "Proxy-Authenticate: Basic\r\nUpgrade: foo\r\nX-Up: 1\r\nSet-Cookie: a=1\r\n"
                    "Set-Cookie: b=2\r\nContent-Length: 5\r\n\r\nhello"));
  ProxyRun proxy;
  Socket s = proxy.connect();
  const std::string up = upstream.hostPort();
  ASSERT_TRUE(
      s.send("GET http://" + up + "/path?q=1 HTTP/1.1\r\nHost: " + up +
             "\r\nConnection: keep-alive, X-Trace\r\nKeep-Alive: 300\r\nTE: trailers\r\n"
             "Trailers: x\r\nUpgrade: h2c\r\nProxy-Authorization: Basic eA==\r\n"
             "Proxy-Connection: keep-alive\r\nX-Trace: t\r\nx-forwarded-for: 203.0.113.9\r\n"
             "X-Forwarded-For: 198.51.100.3\r\nUser-Agent: ua/1\r\n\r\n"));
  e2e::Reply r = readReply(s);
  // The client sees the standard reason "OK" instead of "Fine", both Set-Cookie fields in order,
  // X-Up kept although Connection named it, and a Date and a Content-Type the upstream never sent.
  EXPECT_EQ(withoutDate(r.head),
            "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\n"
            "X-Up: 1\r\nDate: D\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n");
  EXPECT_EQ(r.body, "hello");
  s.close();
  // Closing the client first lets the upstream's one connection end before its received heads are
  // read.
  ASSERT_TRUE(upstream.waitForFinished(1));
  // Two X-Forwarded-For fields of different case are joined and the client address is appended;
  // Proxy-Connection and X-Trace pass, and the proxy adds Accept-Encoding gzip.
  EXPECT_EQ(upstream.received().at(0),
            "GET /path?q=1 HTTP/1.1\r\nHost: " + up +
                "\r\nUser-Agent: ua/1\r\nProxy-Connection: keep-alive\r\n"
                "X-Forwarded-For: 203.0.113.9, 198.51.100.3, 127.0.0.1\r\nX-Trace: t\r\n"
                "Accept-Encoding: gzip\r\n\r\n");
  // The log keeps the upstream's own reason "Fine", unlike the head the client got.
  EXPECT_TRUE(proxy.waitForLog("   GET   http://" + up + "/path?q=1\n"));
  EXPECT_TRUE(proxy.waitForLog("   200 Fine\n"));
}

TEST(E2eProxyForward, RequestFramingAndUserAgentAsTheUpstreamSeesThem) {
  ScriptedServer upstream(answering("HTTP/1.1 204 No Content\r\n\r\n"));
  ProxyRun proxy;
  const std::string up = upstream.hostPort();
  // The expected upstream fields after Host: the proxy's default User-Agent unless the client sent
  // one (an empty one suppresses it), Connection close, the client address, and gzip only when the
  // client asked for no encoding and the method is not HEAD.
  const std::string ua = "User-Agent: Quarnfell/1.0\r\n";
  const std::string close = "Connection: close\r\n";
  const std::string xff = "X-Forwarded-For: 127.0.0.1\r\n";
  const std::string gzip = "Accept-Encoding: gzip\r\n";
  struct Case {
    std::string method;
    std::string fields;    // the client's, each ending in CR LF
    std::string body;      // as the client frames it
    std::string upstream;  // the head the upstream receives after its "Host" line
  } cases[] = {
      {"GET", "", "", ua + close + xff + gzip},
      {"GET", "User-Agent: \r\n", "", close + xff + gzip},
      {"POST", "", "", ua + close + "Content-Length: 0\r\n" + xff + gzip},
      {"POST", "Content-Length: 5\r\n", "hello", ua + close + "Content-Length: 5\r\n" + xff + gzip},
      {"PUT", "Transfer-Encoding: chunked\r\n", "5\r\nhello\r\n0\r\n\r\n",
       ua + close + "Transfer-Encoding: chunked\r\n" + xff + gzip},
      {"GET", "Accept-Encoding: br\r\nRange: bytes=0-1\r\n", "",
       ua + close + "Accept-Encoding: br\r\nRange: bytes=0-1\r\n" + xff},
      {"HEAD", "", "", ua + close + xff},
  };
  // Each case uses its own client connection; the HEAD flag keeps readReply from waiting for a
  // body, and the upstream's 204 carries none.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.fields);
    Socket s = proxy.connect();
    ASSERT_TRUE(s.send(c.method + " http://" + up + "/x HTTP/1.1\r\nHost: " + up + "\r\n" +
                       c.fields + "Connection: close\r\n\r\n" + c.body));
    EXPECT_TRUE(readReply(s, c.method == "HEAD").complete);
  }
  // Seven cases, so seven finished upstream connections before the heads are compared.
  ASSERT_TRUE(upstream.waitForFinished(std::size(cases)));
  std::vector<std::string> seen = upstream.received();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // Cuts each received entry after its blank line, keeping the CR LF pair and dropping any
    // forwarded body such as "hello" or the chunks.
    std::string head = seen.at(i).substr(0, seen.at(i).find("\r\n\r\n") + 4);
    EXPECT_EQ(head, cases[i].method + " /x HTTP/1.1\r\nHost: " + up + "\r\n" + cases[i].upstream +
                        "\r\n");
  }
}

// The client's framing and Content-Type come from the proxy: a 28-byte chunked body (0x1c) arrives
// with a Content-Length and a sniffed HTML type, the 3000-byte one stays chunked, binary bytes
// become application/octet-stream, unknown reasons turn into "status code N", and a 103 is relayed
// as a reply of its own.
TEST(E2eProxyForward, RepliesAreFramedAndTypedByTheServer) {
  ProxyRun proxy;
  const std::string big(3000, 'x');
  char bigSize[16];
  // The chunk-size line in hex: 3000 gives "bb8".
  std::snprintf(bigSize, sizeof bigSize, "%zx", big.size());
  struct Case {
    std::string answer;
    std::string head;  // what the client receives, date replaced
    std::string body;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: "
       "chunked\r\n\r\n1c\r\n<html><body>hi</body></html>\r\n0\r\n\r\n",
       "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 28\r\nContent-Type: text/html; "
       "charset=utf-8\r\n\r\n",
       "<html><body>hi</body></html>"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(bigSize) + "\r\n" +
           big + "\r\n0\r\n\r\n",
       "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Transfer-Encoding: chunked\r\n\r\n",
       big},
      {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n\x01\x02\x03",
       "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nDate: D\r\nContent-Type: "
       "application/octet-stream\r\n\r\n",
       "\x01\x02\x03"},
      {"HTTP/1.1 204 No Content\r\nX-A: 1\r\n\r\n",
       "HTTP/1.1 204 No Content\r\nX-A: 1\r\nDate: D\r\n\r\n", ""},
      {"HTTP/1.1 404 Nope\r\nContent-Length: 4\r\nContent-Type: text/plain\r\n\r\ngone",
       "HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\nContent-Type: text/plain\r\nDate: D\r\n\r\n",
       "gone"},
      {"HTTP/1.1 421 Misdirected\r\nContent-Length: 0\r\n\r\n",
       "HTTP/1.1 421 status code 421\r\nContent-Length: 0\r\nDate: D\r\n\r\n", ""},
      {"HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
       "HTTP/1.1 103 status code 103\r\nLink: </a>\r\nDate: D\r\n\r\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer.substr(0, 40));
    // A fresh upstream per case, while the one proxy serves them all.
    ScriptedServer upstream(answeringOnce(c.answer));
    Socket s = proxy.connect();
    e2e::Reply r = getRoot(s, upstream);
    EXPECT_EQ(withoutDate(r.head), c.head);
    EXPECT_EQ(r.body, c.body);
    EXPECT_TRUE(r.complete);
  }

  // A client of version 1.0 gets a long body of unknown length ended by the
  // close of the connection.
  ScriptedServer upstream([&](Socket& s) {
    readRequest(s);
    s.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(bigSize) + "\r\n" +
           big + "\r\n0\r\n\r\n");
  });
  Socket s = proxy.connect();
  ASSERT_TRUE(
      s.send("GET http://" + upstream.hostPort() + "/ HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  EXPECT_EQ(withoutDate(s.readUntilClose()),
            "HTTP/1.0 200 OK\r\nDate: D\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + big);
}

// The first request asks for no encoding, so the gzip the proxy requested itself is unpacked, and
// the relayed Content-Length is that of the plain text; when the client asks for gzip, the packed
// bytes pass through.
TEST(E2eProxyForward, GzipIsUnpackedOnlyWhenTheProxyAskedForIt) {
  const std::string text = "a body that the upstream sends packed";
  ScriptedServer upstream([&](Socket& s) {
    for (;;) {
      std::string head = readRequest(s);
      if (head.empty()) return;
      // Comparing with a fresh gzipped(text) later relies on deflate giving the same bytes for the
      // same input and settings.
      std::string packed = gzipped(text);
      s.send(
          "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Type: text/plain\r\n"
          "Content-Length: " +
          std::to_string(packed.size()) + "\r\n\r\n" + packed);
    }
  });
  ProxyRun proxy;
  Socket s = proxy.connect();
  const std::string up = upstream.hostPort();
  ASSERT_TRUE(s.send("GET http://" + up + "/ HTTP/1.1\r\nHost: a\r\n\r\n"));
  e2e::Reply plain = readReply(s);
  EXPECT_EQ(plain.body, text);
  EXPECT_EQ(plain.head.find("Content-Encoding"), std::string::npos) << plain.head;
  EXPECT_NE(plain.head.find("\r\nContent-Length: " + std::to_string(text.size())),
            std::string::npos);

  ASSERT_TRUE(
      s.send("GET http://" + up + "/ HTTP/1.1\r\nHost: a\r\nAccept-Encoding: gzip\r\n\r\n"));
  e2e::Reply packed = readReply(s);
  EXPECT_EQ(packed.body, gzipped(text));
  EXPECT_NE(packed.head.find("\r\nContent-Encoding: gzip\r\n"), std::string::npos) << packed.head;
}

// A 302 after POST /a is followed as GET /b with a Referer, a 307 is relayed unchanged, and a loop
// of 302s ends in a 502 after 10 redirects.
TEST(E2eProxyForward, RedirectsAreFollowedAndOnlyTheLastAnswerIsRelayed) {
  std::mutex mutex;
  std::string all;  // every request head the upstream received, in order
  ScriptedServer upstream([&](Socket& s) {
    for (;;) {
      std::string head = readRequest(s);
      if (head.empty()) return;
      {
        // The script runs on another thread than the test, which reads all at the end under the
        // same mutex.
        std::lock_guard lock(mutex);
        all += head;
      }
      if (head.rfind("POST /a ", 0) == 0) {
        s.send("HTTP/1.1 302 Found\r\nLocation: /b\r\nContent-Length: 0\r\n\r\n");
      } else if (head.rfind("POST /keep ", 0) == 0) {
        s.send("HTTP/1.1 307 Temporary Redirect\r\nLocation: /b\r\nContent-Length: 0\r\n\r\n");
      } else if (head.rfind("GET /loop", 0) == 0) {
        s.send("HTTP/1.1 302 Found\r\nLocation: /loop\r\nContent-Length: 0\r\n\r\n");
      } else {
        s.send("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ndone");
      }
    }
  });
  ProxyRun proxy;
  const std::string up = upstream.hostPort();
  Socket s = proxy.connect();

  ASSERT_TRUE(
      s.send("POST http://" + up + "/a HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\nhi"));
  e2e::Reply r = readReply(s);
  // Only the final 200 with "done" reaches the client, not the 302 that led to it.
  EXPECT_EQ(r.head.substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_EQ(r.body, "done");

  ASSERT_TRUE(
      s.send("POST http://" + up + "/keep HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\nhi"));
  r = readReply(s);
  // The test expects the 307 itself back, not an answer from /b.
  EXPECT_EQ(r.head.substr(0, 32), "HTTP/1.1 307 Temporary Redirect\r");

  ASSERT_TRUE(s.send("GET http://" + up + "/loop HTTP/1.1\r\nHost: a\r\n\r\n"));
  r = readReply(s);
  EXPECT_EQ(r.head.substr(0, 25), "HTTP/1.1 502 Bad Gateway\r");
  EXPECT_EQ(r.body, "Get /loop: stopped after 10 redirects\n");
  EXPECT_TRUE(proxy.waitForLog("ServeHTTP:Get /loop: stopped after 10 redirects\n"));
  s.close();

  std::lock_guard lock(mutex);
  EXPECT_NE(all.find("GET /b HTTP/1.1\r\n"), std::string::npos);
  EXPECT_NE(all.find("\r\nReferer: http://" + up + "/a\r\n"), std::string::npos) << all;
  std::size_t loops = 0;
  // Searching again from at + 1 counts each "GET /loop " once; 10 are expected.
  for (std::size_t at = all.find("GET /loop "); at != std::string::npos;
       at = all.find("GET /loop ", at + 1))
    ++loops;
  EXPECT_EQ(loops, 10u);
}

TEST(E2eProxyForward, AFailedSendIsLoggedAndAnsweredWith502WhileTheProxyGoesOn) {
  ProxyRun proxy;
  Socket s = proxy.connect();
  // Port 1 on loopback, where the test expects nothing listening, so the dial is refused.
  ASSERT_TRUE(s.send("GET http://127.0.0.1:1/x HTTP/1.1\r\nHost: a\r\n\r\n"));
  e2e::Reply r = readReply(s);
  const std::string error =
      "Get http://127.0.0.1:1/x: dial tcp 127.0.0.1:1: connect: connection refused";
  EXPECT_EQ(withoutDate(r.head),
            "HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "X-Content-Type-Options: nosniff\r\nDate: D\r\nContent-Length: " +
                std::to_string(error.size() + 1) + "\r\n\r\n");
  EXPECT_EQ(r.body, error + "\n");
  EXPECT_TRUE(proxy.waitForLog("\nServeHTTP:" + error + "\n"));

  // Names under .invalid never resolve, so the lookup fails; the 50 ms wait after it checks that
  // the proxy has not exited.
  ASSERT_TRUE(s.send("GET http://h.invalid/ HTTP/1.1\r\nHost: a\r\n\r\n"));
  r = readReply(s);
  EXPECT_EQ(r.body, "Get http://h.invalid/: dial tcp: lookup h.invalid: no such host\n");
  EXPECT_FALSE(proxy.run().waitExit(50ms));
}

TEST(E2eProxyForward, AStatusOutsideTheRangeAbandonsOnlyThatRequest) {
  // Status 099 is outside the range the proxy will write: it is expected to log a panic and drop
  // the client connection with no bytes at all.
  ScriptedServer upstream(answering("HTTP/1.1 099 Odd\r\nContent-Length: 0\r\n\r\n"));
  ProxyRun proxy;
  Socket s = proxy.connect();
  ASSERT_TRUE(s.send("GET http://" + upstream.hostPort() + "/ HTTP/1.1\r\nHost: a\r\n\r\n"));
  EXPECT_EQ(s.readUntilClose(), "");
  EXPECT_TRUE(proxy.waitForLog(": invalid WriteHeader code 99\n"));
  EXPECT_NE(proxy.messages().find("\nhttp: panic serving 127.0.0.1:"), std::string::npos);

  // A new connection still gets a complete answer, so only the one request was abandoned.
  Socket again = proxy.connect();
  ASSERT_TRUE(again.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
  EXPECT_TRUE(readReply(again).complete);
}

TEST(E2eProxyForward, ABodyThatBreaksOffNeverLooksComplete) {
  ProxyRun proxy;
  const std::string chunk(5000, 'y');
  struct Case {
    std::string answer;  // then the upstream closes
    bool expect502;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + chunk, false},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1388\r\n" + chunk + "\r\n", false},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\na\r\n0123456789\r\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer.substr(0, 50));
    ScriptedServer upstream(answeringOnce(c.answer));
    Socket s = proxy.connect();
    e2e::Reply r = getRoot(s, upstream);
    // Only the 10-byte case turns into a 502; the two 5000-byte cases are expected to have sent
    // their head already, so the client sees a 200 whose framing never ends.
    if (c.expect502) {
      EXPECT_EQ(r.head.substr(0, 25), "HTTP/1.1 502 Bad Gateway\r");
    } else {
      EXPECT_EQ(r.head.substr(0, 15), "HTTP/1.1 200 OK");
      EXPECT_FALSE(r.complete);
      EXPECT_EQ(r.body, chunk);
      // The proxy closes the client connection instead of leaving a cut body looking finished.
      EXPECT_EQ(s.readUntilClose(), "");  // and the connection is closed
    }
  }
}

TEST(E2eProxyForward, ASmallBodyThatFailsIsAFailedSend) {
  // Under the reply's buffer nothing has gone out yet: the reply is the 502
  // of a failed send, with its text and its log line.
  ProxyRun proxy;
  struct Case {
    std::string answer;  // then the upstream closes
    std::string cause;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\na\r\n0123456789\r\n",
       "unexpected EOF"},
      {"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 12\r\n\r\nnot gzip at all",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer.substr(0, 50));
    ScriptedServer upstream(answeringOnce(c.answer));
    Socket s = proxy.connect();
    e2e::Reply r = getRoot(s, upstream);
    const std::string prefix = "Get http://" + upstream.hostPort() + "/: ";
    EXPECT_EQ(r.head.substr(0, 25), "HTTP/1.1 502 Bad Gateway\r");
    EXPECT_EQ(r.body.substr(0, prefix.size()), prefix) << r.body;
    if (!c.cause.empty()) EXPECT_EQ(r.body, prefix + c.cause + "\n");
    // Drops the body's trailing "\n" to match the logged line.
    std::string text = r.body.substr(0, r.body.size() - 1);
    EXPECT_TRUE(proxy.waitForLog("\nServeHTTP:" + text + "\n")) << proxy.messages();
  }
}

TEST(E2eProxyForward, AClientThatHalfClosesBeforeTheAnswerGetsNoSuccess) {
  // Its send is cancelled: the client, still reading, gets the 502 of a
  // failed send, never a default 200 with nothing in it.
  ScriptedServer upstream([](Socket& s) {
    readRequest(s);
    // The delay lets the client's half close cancel the send before any answer exists.
    std::this_thread::sleep_for(300ms);
    s.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  });
  ProxyRun proxy;
  Socket s = proxy.connect();
  ASSERT_TRUE(s.send("GET http://" + upstream.hostPort() + "/slow HTTP/1.1\r\nHost: a\r\n\r\n"));
  // Closing only the writing side leaves the socket open to read the 502.
  s.shutdownWrite();
  std::string reply = s.readUntilClose();
  EXPECT_EQ(reply.substr(0, 25), "HTTP/1.1 502 Bad Gateway\r") << reply;
  EXPECT_NE(reply.find("\r\n\r\nGet http://" + upstream.hostPort() + "/slow: context canceled\n"),
            std::string::npos)
      << reply;
}

TEST(E2eProxyForward, ExpectContinueTravelsEndToEnd) {
  ScriptedServer upstream([](Socket& s) {
    std::string head = s.readHead();
    // Without the Expect field the script returns, so the readHead below fails instead of hanging
    // on a body.
    if (head.find("\r\nExpect: 100-continue\r\n") == std::string::npos) return;
    s.send("HTTP/1.1 100 Continue\r\n\r\n");
    std::string body = s.readN(5);
    s.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  });
  ProxyRun proxy;
  Socket s = proxy.connect();
  ASSERT_TRUE(s.send("POST http://" + upstream.hostPort() +
                     "/ HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
  // The 100 Continue must reach the client before it sends its five-byte body.
  EXPECT_EQ(s.readHead(), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(s.send("hello"));
  e2e::Reply r = readReply(s);
  EXPECT_EQ(r.head.substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_EQ(r.body, "hello");
}

TEST(E2eProxyForward, ClientsThatHangUpEarlyEndOnlyTheirOwnRequest) {
  ScriptedServer upstream([](Socket& s) {
    std::string head = readRequest(s);
    if (head.rfind("GET /slow-head", 0) == 0) {
      std::this_thread::sleep_for(300ms);
      s.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
      return;
    }
    // Promises 10000000 bytes, then sends up to 100 blocks of 100000, stopping when a send fails
    // once the proxy drops the connection.
    s.send("HTTP/1.1 200 OK\r\nContent-Length: 10000000\r\n\r\n");
    for (int i = 0; i < 100 && s.send(std::string(100000, 'z')); ++i)
      std::this_thread::sleep_for(5ms);
  });
  ProxyRun proxy;
  {
    Socket s = proxy.connect();
    ASSERT_TRUE(s.send("GET http://" + upstream.hostPort() + "/big HTTP/1.1\r\nHost: a\r\n\r\n"));
    EXPECT_FALSE(s.readHead().empty());
    // The first client leaves the block after 1000 body bytes, hanging up mid-transfer.
    EXPECT_EQ(s.readN(1000).size(), 1000u);
  }
  {
    Socket s = proxy.connect();
    ASSERT_TRUE(
        s.send("GET http://" + upstream.hostPort() + "/slow-head HTTP/1.1\r\nHost: a\r\n\r\n"));
    // The second client leaves before the upstream's 300 ms reply, so its request is cancelled.
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(proxy.waitForLog("ServeHTTP:Get http://" + upstream.hostPort() +
                               "/slow-head: context canceled\n"));
  Socket s = proxy.connect();
  ASSERT_TRUE(s.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
  // A later request is still served and the proxy is still running.
  EXPECT_TRUE(readReply(s).complete);
  EXPECT_FALSE(proxy.run().waitExit(10ms));
}

TEST(E2eProxyForward, OneUpstreamConnectionServesClientConnectionsOneAfterAnother) {
  // Client connections are spread over the proxy's threads; a kept upstream
  // connection follows whichever of them takes it next.
  ScriptedServer upstream(answering("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
  ProxyRun proxy;
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    Socket s = proxy.connect();
    ASSERT_TRUE(s.send("GET http://" + upstream.hostPort() + "/" + std::to_string(i) +
                       " HTTP/1.1\r\nHost: a\r\n\r\n"));
    e2e::Reply r = readReply(s);
    EXPECT_EQ(r.body, "ok");
  }
  // Six connections one after another, all answered over a single upstream connection.
  EXPECT_EQ(upstream.accepted(), 1u);
}

TEST(E2eProxyForward, CurlFetchesALargeBodyThroughTheProxy) {
  // 32 << 20 is 33554432 bytes, sent as 32 blocks of 1 << 20.
  const std::size_t size = 32 << 20;
  ScriptedServer upstream([&](Socket& s) {
    readRequest(s);
    s.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n");
    const std::string block(1 << 20, 'q');
    for (std::size_t sent = 0; sent < size && s.send(block); sent += block.size()) {
    }
  });
  ProxyRun proxy;
  // curl prints only the status and the downloaded size, with the body thrown away, so the output
  // is "200 33554432".
  std::string cmd = "curl -sS --max-time 60 -x " + proxy.url() +
                    " -o /dev/null -w '%{http_code} %{size_download}' http://" +
                    upstream.hostPort() + "/large";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char out[128] = {};
  // Up to 127 bytes are read, leaving out[127] as a zero terminator.
  std::size_t n = fread(out, 1, sizeof out - 1, p);
  pclose(p);
  EXPECT_EQ(std::string(out, n), "200 " + std::to_string(size));
}

}  // namespace
