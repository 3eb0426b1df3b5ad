/*
 * Tests ChunkedDecoder, which takes framing through parseFraming and leaves chunk data to the
 * caller. The caller reads that data while dataRemaining is above zero and reports it through
 * consumeData. The decode helper drives both calls over one buffer fed in steps of a given size.
 * It records the data, end state, error, trailer and the bytes after the body. The tests require
 * the same result for every step size, an exact error text for each malformed framing, limits that
 * accept their exact size, and parsing that stops at the start of data and at the end of the body.
 */
#include "http/chunked.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

struct Decoded {
  std::string data;
  bool done = false;
  std::string error;
  http::Header trailer;
  std::string rest;  // bytes left in the buffer after the body

  // The defaulted comparison lets a stepped run be checked against the all-at-once run in one
  // expression, with rest and trailer included.
  bool operator==(const Decoded&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Decoded& d) {
  return os << "{data=\"" << d.data << "\" done=" << d.done << " error=\"" << d.error
            << "\" trailer fields=" << d.trailer.size() << " rest=\"" << d.rest << "\"}";
}

// Drives the decoder the way a connection does: bytes arrive in pieces of
// `step` bytes (0: all at once) into a buffer that the decoder and the data
// reader drain.
Decoded decode(std::string_view body, std::size_t step = 0) {
  // Taking at least 1 keeps the step above zero even for an empty body.
  if (step == 0) step = std::max<std::size_t>(body.size(), 1);
  http::ChunkedDecoder dec;
  Decoded out;
  std::string buf;
  std::size_t fed = 0;
  while (fed < body.size() && !dec.done() && !dec.failed()) {
    buf.append(body.substr(fed, step));
    fed = std::min(fed + step, body.size());
    while (!dec.done() && !dec.failed()) {
      if (dec.dataRemaining() > 0) {
        const auto n = std::min<std::uint64_t>(dec.dataRemaining(), buf.size());
        // Data is owed but nothing is buffered, so the next piece must arrive first; framing is
        // not parsed while data is owed.
        if (n == 0) break;
        out.data.append(buf, 0, n);
        buf.erase(0, n);
        dec.consumeData(n);
      } else {
        const std::size_t n = dec.parseFraming(buf);
        buf.erase(0, n);
        // A return of 0 means the framing needs more bytes than are buffered.
        if (n == 0) break;
      }
    }
  }
  out.done = dec.done();
  out.error = dec.error();
  out.trailer = dec.trailer();
  // The unfed tail is appended to what is still buffered, so every step size reports the same
  // leftover. This is done only when decoding did not fail.
  if (!dec.failed()) out.rest = buf.append(body.substr(fed));
  EXPECT_EQ(dec.failed(), !out.error.empty());
  return out;
}

// Builds the expected trailer in the given order, with repeated names kept.
http::Header fields(std::initializer_list<std::pair<const char*, const char*>> kv) {
  http::Header h;
  for (auto [k, v] : kv) h.add(k, v);
  return h;
}

TEST(ChunkedDecoder, DecodesBodiesWhicheverWayTheBytesArrive) {
  struct Case {
    const char* name;
    std::string body;
    std::string data;
    http::Header trailer;
  };
  const Case cases[] = {
      {"plain", "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", "hello world", {}},
      {"bare LF line ends", "5\nhello\n0\n\n", "hello", {}},
      {"extensions ignored", "5;a=b;c=\"d;e\"\r\nhello\r\n0;last\r\n\r\n", "hello", {}},
      {"hex digits, either case, leading zeros",
       "00A\r\n0123456789\r\nf\r\nABCDEFGHIJKLMNO\r\n0\r\n\r\n",
       "0123456789ABCDEFGHIJKLMNO",
       {}},
      {"data holding line ends", "4\r\n\r\n\r\n\r\n0\r\n\r\n", "\r\n\r\n", {}},
      {"empty body", "0\r\n\r\n", "", {}},
      {"trailer with canonical names, trimmed values, repeats kept",
       "3\r\nabc\r\n0\r\nx-checksum:  sum \r\nfoo-BAR:1\r\nFoo-Bar: 2\r\n\r\n", "abc",
       fields({{"X-Checksum", "sum"}, {"Foo-Bar", "1"}, {"Foo-Bar", "2"}})},
      {"folded trailer line joined with a blank", "0\r\nx-a: one\r\n \t two \r\nx-b:\r\n\r\n", "",
       fields({{"X-A", "one two"}, {"X-B", ""}})},
  };
  for (const auto& c : cases) {
    const Decoded whole = decode(c.body);
    EXPECT_TRUE(whole.done) << c.name << ": " << whole;
    EXPECT_EQ(whole.data, c.data) << c.name;
    EXPECT_EQ(whole.trailer, c.trailer) << c.name;
    // Each split must match the whole-input result exactly, so no state may be lost when a size, a
    // CRLF or a trailer line is cut between pieces.
    for (std::size_t step : {1, 2, 3, 7})
      EXPECT_EQ(decode(c.body, step), whole) << c.name << " step " << step;
  }
}

TEST(ChunkedDecoder, RejectsMalformedFramingWhicheverWayTheBytesArrive) {
  constexpr std::size_t kMax = http::ChunkedDecoder::kMaxLineBytes;
  // kMax zeros fill a line to the limit, so each case below that adds a byte goes over it: zeros +
  // "05" is kMax + 2 characters.
  const std::string zeros(kMax, '0');
  const std::pair<std::string, const char*> cases[] = {
      {"-5\r\nhello\r\n0\r\n\r\n", "malformed chunk size"},
      {"+5\r\nhello\r\n0\r\n\r\n", "malformed chunk size"},
      {" 5\r\nhello\r\n0\r\n\r\n", "malformed chunk size"},
      {"5 \r\nhello\r\n0\r\n\r\n", "malformed chunk size"},
      {"0x5\r\nhello\r\n0\r\n\r\n", "malformed chunk size"},
      {"\r\n", "malformed chunk size"},
      {";ext\r\n", "malformed chunk size"},
      {"5\rX\nhello\r\n0\r\n\r\n", "malformed chunk size line"},
      {"5;a\rb\nhello\r\n0\r\n\r\n", "malformed chunk size line"},
      {"8000000000000000\r\n", "chunk size too large"},
      {"10000000000000000\r\n", "chunk size too large"},
      {"fffffffffffffffffffff\r\n", "chunk size too large"},
      {"5\r\nhelloX\r\n0\r\n\r\n", "missing CRLF after chunk data"},
      {"5\r\nhello\r\r\n0\r\n\r\n", "missing CRLF after chunk data"},
      {"5\r\nhello0\r\n\r\n", "missing CRLF after chunk data"},
      {zeros + "05\r\n", "chunk size line too long"},
      {zeros + "0", "chunk size line too long"},
      {"1;" + zeros + "\r\n", "chunk size line too long"},
      {"0\r\nno colon\r\n\r\n", "malformed trailer field"},
      {"0\r\n folded: first\r\n\r\n", "malformed trailer field"},
      {"0\r\nbad name: x\r\n\r\n", "invalid trailer name"},
      {"0\r\n: empty name\r\n\r\n", "invalid trailer name"},
      {"0\r\nx-a: one\rtwo\r\n\r\n", "invalid trailer value"},
      {"0\r\nx-a: one\r\n two\x01\r\n\r\n", "invalid trailer value"},
      {"0\r\nx-a: " + zeros + "\r\n\r\n", "trailer line too long"},
  };
  for (const auto& [body, reason] : cases) {
    for (std::size_t step : {0, 1, 5}) {
      const Decoded d = decode(body, step);
      EXPECT_FALSE(d.done) << body.substr(0, 40) << " step " << step;
      EXPECT_EQ(d.error, reason) << body.substr(0, 40) << " step " << step;
    }
  }
}

TEST(ChunkedDecoder, LimitsAreInclusive) {
  constexpr std::size_t kMax = http::ChunkedDecoder::kMaxLineBytes;
  // A size line of exactly the limit, its line end not counted.
  const std::string sizeLine = std::string(kMax - 1, '0') + "3";
  for (std::size_t step : {0, 1}) {
    EXPECT_EQ(decode(sizeLine + "\r\nabc\r\n0\r\n\r\n", step).data, "abc");
    EXPECT_EQ(decode(sizeLine + "\nabc\n0\n\n", step).data, "abc");
  }

  // The largest 63-bit size is taken; the data is then awaited.
  http::ChunkedDecoder dec;
  // 18 is the 16 hex digits plus CRLF. The dots after them are data and are not consumed.
  EXPECT_EQ(dec.parseFraming("7fffffffffffffff\r\n..."), 18u);
  EXPECT_EQ(dec.dataRemaining(), 0x7fffffffffffffffu);
  EXPECT_FALSE(dec.failed());

  // A trailer section of exactly 1 MiB, line ends counted, then one byte more.
  auto trailerOf = [](std::size_t total) {
    std::string t;
    while (total - t.size() > 1024 + 2) t += "a: " + std::string(1019, 'x') + "\r\n";
    // The last line gets what is left, minus "a: ", its CRLF and the closing blank line. At 1 MiB,
    // 1023 full lines leave 1024 bytes, so it holds 1017 x's.
    t += "a: " + std::string(total - t.size() - 2 - 5, 'x') + "\r\n\r\n";
    return t;
  };
  const std::string atLimit = trailerOf(http::ChunkedDecoder::kMaxTrailerBytes);
  const std::string overLimit = trailerOf(http::ChunkedDecoder::kMaxTrailerBytes + 1);
  ASSERT_EQ(atLimit.size(), http::ChunkedDecoder::kMaxTrailerBytes);
  const Decoded ok = decode("0\r\n" + atLimit, 4096);
  EXPECT_TRUE(ok.done) << ok.error;
  // The lowercase "a" lines are found under "A". The 1024 is 1023 full lines plus the last one.
  EXPECT_EQ(ok.trailer.lookup("A")->size(), 1024u);
  EXPECT_EQ(decode("0\r\n" + overLimit, 4096).error, "trailer section too large");
}

TEST(ChunkedDecoder, StopsAtDataAndAtTheEndOfTheBody) {
  http::ChunkedDecoder dec;
  // Framing up to the start of the data, and not a byte of the data.
  EXPECT_EQ(dec.parseFraming("5\r\nhello\r\n0\r\n\r\nGET /"), 3u);
  EXPECT_EQ(dec.dataRemaining(), 5u);
  // While data is owed, parseFraming takes no bytes, even with "hello" waiting.
  EXPECT_EQ(dec.parseFraming("hello"), 0u);
  dec.consumeData(5);
  // A partial line end after the data is consumed and completed later.
  EXPECT_EQ(dec.parseFraming("\r"), 1u);
  EXPECT_FALSE(dec.failed());
  // The 6 bytes are the LF, the "0" size line and the blank line. The request after them is left
  // alone.
  EXPECT_EQ(dec.parseFraming("\n0\r\n\r\nGET / HTTP/1.1\r\n"), 6u);
  EXPECT_TRUE(dec.done());
  // Nothing after the end belongs to the body.
  EXPECT_EQ(dec.parseFraming("GET / HTTP/1.1\r\n"), 0u);
  EXPECT_EQ(decode("1\r\na\r\n0\r\n\r\nnext request", 3).rest, "next request");
}

}  // namespace
