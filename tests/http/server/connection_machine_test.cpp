// The connection's decisions without any stream: heads and bodies fed as
// bytes read, the handler's return and the reply's end as events, and what
// the machine then asks for.
#include "http/server/connection_machine.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using http::server::ConnActions;
using http::server::ConnectionMachine;
using http::server::ConnEvent;
using http::server::ConnState;
using K = ConnEvent::Kind;

ConnEvent event(K kind) {
  ConnEvent e;
  e.kind = kind;
  return e;
}

struct Fed {
  char buf[4096];
  ConnectionMachine m{std::span<char>(buf, sizeof buf)};

  // Answers reads into the buffer from `input` until the machine asks for
  // something else.
  ConnActions feed(ConnActions a, std::string& input) {
    while (a.read == ConnActions::Read::kBuffer && !a.drained) {
      ConnEvent e;
      if (input.empty()) {
        e.kind = K::kReadFailed;
        e.ec = asio::error::eof;
      } else {
        std::size_t n = std::min(a.readMax, input.size());
        std::memcpy(buf + a.readOffset, input.data(), n);
        input.erase(0, n);
        e.kind = K::kRead;
        e.n = n;
      }
      a = m.on(e);
    }
    return a;
  }
};

TEST(ConnectionMachine, WhatBecomesOfTheConnectionAfterAReply) {
  struct Case {
    const char* name;
    std::string input;  // what the client has sent (then nothing more for now)
    bool readsBody;     // the handler reads the body to its end
    bool replyCloses;   // the reply itself says close
    bool replyLingers;  // the reply left a body too large to read
    ConnState end;      // after the reply
    bool close, reset, linger;
  } cases[] = {
      {"no body, kept", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", false, false, false, ConnState::kHead,
       false, false, false},
      {"body read, kept", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc", true, false,
       false, ConnState::kHead, false, false, false},
      {"reply closes", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", false, true, false, ConnState::kClosed,
       true, false, false},
      {"small unread rest is dropped before the close",
       "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc", false, true, false,
       ConnState::kClosed, true, false, false},
      {"rest too large: linger", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 300000\r\n\r\nab",
       false, true, false, ConnState::kLingering, false, false, true},
      {"reply lingers", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", false, true, true,
       ConnState::kLingering, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fed r;
    std::string input = c.input;
    ConnActions a = r.feed(r.m.on(event(K::kNextRequest)), input);
    ASSERT_EQ(a.serve, ConnActions::Serve::kHandler);
    ASSERT_EQ(r.m.state(), ConnState::kServing);
    if (c.readsBody) {
      ConnEvent want = event(K::kBodyWanted);
      want.n = 100;
      a = r.m.on(want);
      ASSERT_TRUE(a.data);
      EXPECT_EQ(std::string(r.buf + a.dataOffset, a.dataLength), "abc");
    }
    ConnEvent returned = event(K::kHandlerReturned);
    a = r.m.on(returned);
    EXPECT_TRUE(a.fireCancel);
    EXPECT_TRUE(a.finishReply);
    ConnEvent finished = event(K::kReplyFinished);
    finished.replyCloses = c.replyCloses;
    finished.replyLingers = c.replyLingers;
    a = r.feed(r.m.on(finished), input);
    EXPECT_EQ(r.m.state(), c.end);
    EXPECT_EQ(a.close, c.close);
    EXPECT_EQ(a.reset, c.reset);
    EXPECT_EQ(a.pause && a.shutdownSend, c.linger);
  }
}

TEST(ConnectionMachine, BodyDataGoesStraightToTheReaderWhenNothingIsBuffered) {
  Fed r;
  std::string input = "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\n";
  ConnActions a = r.feed(r.m.on(event(K::kNextRequest)), input);
  ASSERT_EQ(a.serve, ConnActions::Serve::kHandler);
  EXPECT_FALSE(a.startWatch);  // not before the body has ended
  ConnEvent want = event(K::kBodyWanted);
  want.n = 6;
  a = r.m.on(want);
  ASSERT_EQ(a.read, ConnActions::Read::kReader);
  EXPECT_EQ(a.readMax, 6u);
  ConnEvent read = event(K::kRead);
  read.n = 6;
  a = r.m.on(read);
  EXPECT_TRUE(a.data && a.dataInReaderBuffer);
  EXPECT_EQ(a.dataLength, 6u);
  a = r.m.on(want);
  ASSERT_EQ(a.read, ConnActions::Read::kReader);
  EXPECT_EQ(a.readMax, 4u);  // no more than the body holds
  read.n = 4;
  a = r.m.on(read);
  EXPECT_TRUE(a.startWatch);  // the body has ended: watch the client
  a = r.m.on(want);
  EXPECT_TRUE(a.bodyEnd);
  EXPECT_FALSE(a.bodyError);
}

}  // namespace
