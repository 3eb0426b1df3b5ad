/*
 * Decodes a message body framed by a known length, by chunked encoding, or by the end of the
 * connection, in steps the caller drives. decode reports where the next run of body data lies in
 * the given input and how much of that input it used. settle moves the state to done or failed
 * after each step, and inputEnded decides what the end of input means.
 */
#include "http/body_decoder.hpp"

#include <algorithm>

namespace http {

BodyDecoder BodyDecoder::length(std::uint64_t n) {
  BodyDecoder d;
  d.kind_ = Kind::kLength;
  d.remaining_ = n;
  // A zero length is done at once, so decode consumes nothing.
  d.state_ = n == 0 ? State::kDone : State::kBody;
  return d;
}

BodyDecoder BodyDecoder::chunked() {
  BodyDecoder d;
  d.kind_ = Kind::kChunked;
  d.state_ = State::kBody;
  return d;
}

BodyDecoder BodyDecoder::untilClose() {
  BodyDecoder d;
  d.kind_ = Kind::kUntilClose;
  d.state_ = State::kBody;
  return d;
}

void BodyDecoder::settle() {
  if (state_ != State::kBody) return;
  if (kind_ == Kind::kLength && remaining_ == 0) state_ = State::kDone;
  if (kind_ == Kind::kChunked) {
    if (chunked_.done()) state_ = State::kDone;
    if (chunked_.failed()) {
      state_ = State::kFailed;
      fault_ = Fault::kMalformed;
    }
  }
}

BodyDecoder::Piece BodyDecoder::decode(std::string_view in, std::size_t room) {
  Piece p;
  while (state_ == State::kBody && p.consumed < in.size()) {
    const std::size_t avail = in.size() - p.consumed;
    const std::uint64_t data = directData();
    if (data > 0) {
      // At most one data run is given per call, bounded by the frame, the input and room; a length
      // of 10 with 6 bytes in and room 4 gives 4 bytes at offset 0 and leaves 6 to go.
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>({data, avail, room}));
      p.dataOffset = p.consumed;
      p.dataLength = n;
      p.consumed += n;
      consumedDirect(n);
      break;
    }
    // Only chunked bodies have framing between their data.
    const std::size_t used = chunked_.parseFraming(in.substr(p.consumed));
    p.consumed += used;
    settle();
    if (used == 0) break;
  }
  return p;
}

std::uint64_t BodyDecoder::directData() const {
  if (state_ != State::kBody) return 0;
  switch (kind_) {
    case Kind::kLength:
      return remaining_;
    case Kind::kChunked:
      return chunked_.dataRemaining();
    case Kind::kUntilClose:
      return std::numeric_limits<std::uint64_t>::max();
    case Kind::kNone:
      break;
  }
  return 0;
}

void BodyDecoder::consumedDirect(std::uint64_t n) {
  if (kind_ == Kind::kLength) remaining_ -= n;
  if (kind_ == Kind::kChunked) chunked_.consumeData(n);
  settle();
}

void BodyDecoder::inputEnded() {
  if (state_ != State::kBody) return;
  if (kind_ == Kind::kUntilClose) {
    state_ = State::kDone;
    return;
  }
  // A length or chunked body that has not reached its end counts as truncated.
  state_ = State::kFailed;
  fault_ = Fault::kTruncated;
}

}  // namespace http
