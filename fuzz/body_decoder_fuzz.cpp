// Feeds outside bytes to the body decoder, framed by a length, chunked or by
// the end of the stream as the first byte picks, twice: in one piece with
// a large reader buffer, and in pieces of a size and with a reader buffer
// the input chooses, reading straight into the reader's buffer whenever
// the decoder allows it, as the connections do. Both must agree on the
// data, the verdict and where the body ends.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/body_decoder.hpp"

namespace {

struct Outcome {
  std::string data;
  bool done = false;
  bool failed = false;
  std::size_t left = 0;  // input bytes after the body

  bool operator==(const Outcome&) const = default;
};

http::BodyDecoder make(std::uint8_t pick, std::size_t size) {
  switch (pick % 3) {
    case 0:
      return http::BodyDecoder::length(pick / 3 % 2 == 0 ? size / 2 : size + 1);
    case 1:
      return http::BodyDecoder::chunked();
    default:
      return http::BodyDecoder::untilClose();
  }
}

Outcome run(http::BodyDecoder d, std::string_view input, std::size_t step, std::size_t room,
            bool direct) {
  Outcome out;
  std::string buffered;
  std::size_t fed = 0;
  while (!d.done() && !d.failed()) {
    if (!buffered.empty()) {
      const http::BodyDecoder::Piece p = d.decode(buffered, room);
      if (p.dataLength > room || p.dataOffset + p.dataLength > p.consumed) std::abort();
      out.data.append(buffered, p.dataOffset, p.dataLength);
      buffered.erase(0, p.consumed);
      if (p.consumed > 0) continue;
    }
    if (fed == input.size()) {
      d.inputEnded();
      break;
    }
    std::size_t n = std::min(step, input.size() - fed);
    if (direct && buffered.empty() && d.directData() > 0) {
      // Data straight into the reader's buffer.
      n = std::min<std::uint64_t>({n, room, d.directData()});
      out.data.append(input.substr(fed, n));
      fed += n;
      d.consumedDirect(n);
      continue;
    }
    buffered.append(input.substr(fed, n));
    fed += n;
  }
  out.done = d.done();
  out.failed = d.failed();
  if (out.done == out.failed) std::abort();
  out.left = buffered.size() + (input.size() - fed);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 3, size - 3);
  const http::BodyDecoder decoder = make(data[0], input.size());
  const std::size_t step = 1 + data[1] % 64;
  const std::size_t room = 1 + data[2] % 32;
  const Outcome whole = run(decoder, input, std::max<std::size_t>(input.size(), 1), 1 << 20, false);
  const Outcome split = run(decoder, input, step, room, data[2] & 0x80);
  // A malformed body may be found at different points, but the verdict and
  // every byte of a finished body must agree.
  if (whole.done != split.done) std::abort();
  if (whole.done && !(whole == split)) std::abort();
  return 0;
}
