#include "http/client/answer_reader.hpp"

#include <gtest/gtest.h>

namespace http::client {
namespace {

TEST(AnswerReader, FindsTheEndOfAHeadWithEitherLineEnd) {
  EXPECT_EQ(findHeadEnd("HTTP/1.1 200 OK\r\nA: b\r\n\r\nbody"), 25u);
  EXPECT_EQ(findHeadEnd("HTTP/1.1 200 OK\nA: b\n\nbody"), 22u);
  EXPECT_EQ(findHeadEnd("HTTP/1.1 200 OK\r\nA: b\r\n"), std::string_view::npos);
  EXPECT_EQ(findHeadEnd("HTTP/1.1 200 OK\r\nA: b\r\n\r"), std::string_view::npos);
}

TEST(AnswerReader, StatusTextIsTheLineAfterTheProtocolWord) {
  struct Case {
    std::string line;
    std::string status;
    int code;
    int minor;
  } cases[] = {
      {"HTTP/1.1 200 OK", "200 OK", 200, 1},
      {"HTTP/1.1   404   Not  Found  ", "404   Not  Found  ", 404, 1},
      {"HTTP/1.0 200", "200", 200, 0},
      {"HTTP/1.1 099 Odd", "099 Odd", 99, 1},
  };
  for (const auto& c : cases) {
    AnswerHead head;
    std::string error;
    ASSERT_TRUE(parseAnswerHead(c.line + "\r\n\r\n", head, error)) << c.line << ": " << error;
    EXPECT_EQ(head.status, c.status);
    EXPECT_EQ(head.statusCode, c.code);
    EXPECT_EQ(head.protoMinor, c.minor);
  }
}

TEST(AnswerReader, RejectsMalformedHeads) {
  for (std::string head :
       {"HTTP/1.1\r\n\r\n", "HTTP/1.1 20 OK\r\n\r\n", "HTTP/1.1 abc\r\n\r\n",
        "HTTX/1.1 200 OK\r\n\r\n", "HTTP/1.1 200 OK\r\nBad Name: x\r\n\r\n",
        "HTTP/1.1 200 OK\r\nNoColon\r\n\r\n", "HTTP/1.1 200 OK\r\nContent-Length : 5\r\n\r\n",
        "HTTP/1.1 200 OK\r\n folded\r\n\r\n",
        // The code is exactly three digits: these are not 200 and 100.
        "HTTP/1.1 2000\r\n\r\n", "HTTP/1.1 2000 OK\r\n\r\n", "HTTP/1.1 1000 Continue\r\n\r\n",
        "HTTP/1.1 20x OK\r\n\r\n"}) {
    AnswerHead parsed;
    std::string error;
    EXPECT_FALSE(parseAnswerHead(head, parsed, error)) << head;
    EXPECT_FALSE(error.empty());
  }
}

TEST(AnswerReader, FieldsGetCanonicalNamesTrimmedValuesAndFolding) {
  AnswerHead head;
  std::string error;
  ASSERT_TRUE(parseAnswerHead(
      "HTTP/1.1 200 OK\r\ncontent-TYPE:  text/plain \r\nx-multi: a\r\nX-Multi: b\r\n"
      "X-Folded: one\r\n   two\r\n\r\n",
      head, error))
      << error;
  EXPECT_EQ(head.header.get("Content-Type"), "text/plain");
  ASSERT_NE(head.header.lookup("X-Multi"), nullptr);
  EXPECT_EQ(*head.header.lookup("X-Multi"), (Header::Values{"a", "b"}));
  EXPECT_EQ(head.header.get("X-Folded"), "one two");
}

TEST(AnswerReader, FramingByMethodStatusAndFields) {
  using Kind = BodyFraming::Kind;
  struct Case {
    std::string method;
    std::string head;
    bool ok;
    Kind kind;
    std::int64_t length;
    bool close;
  } cases[] = {
      {"GET", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", true, Kind::kLength, 5, false},
      {"GET", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", true, Kind::kNone, 0, false},
      {"GET", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n", true,
       Kind::kChunked, -1, false},
      {"GET", "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n", true, Kind::kChunked, -1,
       false},
      {"GET", "HTTP/1.1 200 OK\r\n\r\n", true, Kind::kUntilClose, -1, true},
      {"GET", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 1\r\n\r\n", true,
       Kind::kLength, 1, true},
      {"GET", "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\n", true, Kind::kLength, 1, true},
      {"GET", "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 1\r\n\r\n", true,
       Kind::kLength, 1, false},
      {"HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n", true, Kind::kNone, 50, false},
      {"GET", "HTTP/1.1 204 No Content\r\nContent-Length: 50\r\n\r\n", true, Kind::kNone, 0, false},
      {"GET", "HTTP/1.1 304 Not Modified\r\n\r\n", true, Kind::kNone, 0, false},
      {"GET", "HTTP/1.1 103 Early Hints\r\n\r\n", true, Kind::kNone, 0, false},
      {"GET", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\n", true,
       Kind::kLength, 5, false},
      {"GET", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", false,
       Kind::kNone, 0, false},
      {"GET", "HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\n", false, Kind::kNone, 0, false},
      {"GET", "HTTP/1.1 200 OK\r\nContent-Length: 1x\r\n\r\n", false, Kind::kNone, 0, false},
      {"GET", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n", false, Kind::kNone, 0, false},
      {"GET", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
       false, Kind::kNone, 0, false},
  };
  for (const auto& c : cases) {
    AnswerHead head;
    std::string error;
    ASSERT_TRUE(parseAnswerHead(c.head, head, error)) << c.head;
    BodyFraming framing;
    bool ok = answerFraming(head, c.method, framing, error);
    ASSERT_EQ(ok, c.ok) << c.method << " " << c.head << error;
    if (!ok) continue;
    EXPECT_EQ(framing.kind, c.kind) << c.head;
    EXPECT_EQ(framing.contentLength, c.length) << c.head;
    EXPECT_EQ(framing.close, c.close) << c.head;
    EXPECT_FALSE(head.header.has("Transfer-Encoding"));
  }
}

TEST(AnswerReader, ChunkedAnswerLosesLengthAndTrailerFields) {
  AnswerHead head;
  std::string error;
  ASSERT_TRUE(
      parseAnswerHead("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: "
                      "9\r\nTrailer: X-Sum\r\nX-Kept: 1\r\n\r\n",
                      head, error));
  BodyFraming framing;
  ASSERT_TRUE(answerFraming(head, "GET", framing, error));
  EXPECT_FALSE(head.header.has("Content-Length"));
  EXPECT_FALSE(head.header.has("Trailer"));
  EXPECT_EQ(head.header.get("X-Kept"), "1");
}

}  // namespace
}  // namespace http::client
