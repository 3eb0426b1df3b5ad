/*
 * Checks that BodyDecoder gives the same data, end state, fault and count of leftover bytes for
 * length, chunked, no-body and until-close framings, however the input is split and however much
 * reader buffer room there is. feed acts as the connection: it calls decode on the buffered bytes
 * and drops what was consumed. It adds input only when a call consumed nothing. A second test
 * drives direct reads, which are reported through consumedDirect.
 */
#include "http/body_decoder.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using http::BodyDecoder;

struct Outcome {
  std::string data;
  bool done = false;
  BodyDecoder::Fault fault = BodyDecoder::Fault::kNone;
  std::size_t left = 0;  // input bytes after the body
};

// Feeds the input in pieces of `step` bytes with `room` bytes of reader
// buffer, the way a connection would, then ends the stream if `ends`.
Outcome feed(BodyDecoder d, std::string_view input, std::size_t step, std::size_t room, bool ends) {
  Outcome out;
  std::string buffered;
  std::size_t fed = 0;
  while (!d.done() && !d.failed()) {
    BodyDecoder::Piece p = d.decode(buffered, room);
    out.data.append(buffered, p.dataOffset, p.dataLength);
    buffered.erase(0, p.consumed);
    // Only a call that consumed nothing gets more input, so the buffered bytes are worked through
    // until the decoder stalls.
    if (p.consumed > 0) continue;
    if (fed == input.size()) {
      if (!ends) break;
      d.inputEnded();
      break;
    }
    std::size_t n = std::min(step, input.size() - fed);
    buffered.append(input.substr(fed, n));
    fed += n;
  }
  out.done = d.done();
  out.fault = d.fault();
  // This counts bytes still buffered plus bytes never fed. For "length whole", the 5-byte body
  // leaves "GET /", which is 5 bytes.
  out.left = buffered.size() + (input.size() - fed);
  return out;
}

TEST(BodyDecoder, FramingsFedInEveryPieceSize) {
  using F = BodyDecoder::Fault;
  struct Case {
    const char* name;
    BodyDecoder decoder;
    std::string input;
    bool ends;
    std::string data;
    bool done;
    F fault;
    std::size_t left;
  };
  const Case cases[] = {
      {"length whole", BodyDecoder::length(5), "helloGET /", false, "hello", true, F::kNone, 5},
      {"length cut by the end", BodyDecoder::length(10), "hello", true, "hello", false,
       F::kTruncated, 0},
      {"no body", BodyDecoder(), "GET / HTTP/1.1", false, "", true, F::kNone, 14},
      {"chunked with a trailer", BodyDecoder::chunked(),
       "5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\nX-T: 1\r\n\r\nNEXT", false, "hello world", true,
       F::kNone, 4},
      {"chunked cut in the data", BodyDecoder::chunked(), "5\r\nhel", true, "hel", false,
       F::kTruncated, 0},
      {"chunked cut before the last chunk", BodyDecoder::chunked(), "2\r\nhi\r\n", true, "hi",
       false, F::kTruncated, 0},
      {"chunked malformed size", BodyDecoder::chunked(), "zz\r\nhello\r\n", false, "", false,
       F::kMalformed, 0},
      {"until close", BodyDecoder::untilClose(), "all of it", true, "all of it", true, F::kNone, 0},
  };
  for (const Case& c : cases) {
    for (std::size_t step : {std::size_t{1}, std::size_t{3}, std::size_t{4096}}) {
      for (std::size_t room : {std::size_t{1}, std::size_t{32768}}) {
        SCOPED_TRACE(std::string(c.name) + " step " + std::to_string(step) + " room " +
                     std::to_string(room));
        // feed takes the decoder by value, so each of the six step and room runs starts from the
        // case's unused decoder.
        Outcome o = feed(c.decoder, c.input, step, room, c.ends);
        EXPECT_EQ(o.data, c.data);
        EXPECT_EQ(o.done, c.done);
        EXPECT_EQ(o.fault, c.fault);
        if (c.fault != F::kMalformed) EXPECT_EQ(o.left, c.left);
      }
    }
  }
}

TEST(BodyDecoder, DirectReadsFollowTheFraming) {
  BodyDecoder d = BodyDecoder::chunked();
  EXPECT_EQ(d.directData(), 0u);  // a size line comes first
  BodyDecoder::Piece p = d.decode("a\r\n", 100);
  EXPECT_EQ(p.consumed, 3u);
  // 0xa is 10, so the next 10 bytes are body data the caller may read past the decoder.
  EXPECT_EQ(d.directData(), 10u);
  d.consumedDirect(10);
  // After those bytes are reported, the CRLF that closes the chunk is framing, so no direct bytes
  // are offered until decode takes it.
  EXPECT_EQ(d.directData(), 0u);
  p = d.decode("\r\n0\r\n\r\n", 100);
  EXPECT_TRUE(d.done());

  BodyDecoder len = BodyDecoder::length(7);
  // A length body can end through direct reads alone, without any decode call.
  len.consumedDirect(7);
  EXPECT_TRUE(len.done());
  EXPECT_EQ(len.directData(), 0u);
}

}  // namespace
