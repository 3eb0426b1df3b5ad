// Decoding a message body from the bytes of a connection, whatever frames
// it: a length, chunked coding, or the end of the stream. Pure code, fed
// what the connection holds; the server reads request bodies and the client
// answer bodies with it, and the fuzz targets drive it.
//
// Use: while !done() && !failed():
//   with bytes buffered: p = decode(buffered, room); drop p.consumed bytes,
//     hand over buffered[p.dataOffset, +p.dataLength); when nothing was
//     consumed, more bytes are needed;
//   with none buffered and directData() > 0, bytes may be read from the
//     stream straight into the reader's buffer (at most directData()), then
//     consumedDirect(n);
//   when the stream ends: inputEnded().
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "http/chunked.hpp"
#include "http/header.hpp"

namespace http {

class BodyDecoder {
 public:
  enum class Kind { kNone, kLength, kChunked, kUntilClose };
  enum class Fault {
    kNone,
    kTruncated,  // the stream ended before the framing did
    kMalformed,  // the chunked framing is broken: error() tells how
  };

  // A body without bytes: done from the start.
  BodyDecoder() = default;
  static BodyDecoder length(std::uint64_t n);
  static BodyDecoder chunked();
  static BodyDecoder untilClose();

  struct Piece {
    std::size_t consumed = 0;    // bytes of the input used up, framing and data
    std::size_t dataOffset = 0;  // where this step's data lies in the input
    std::size_t dataLength = 0;  // at most the room given
  };
  // Takes framing and one run of at most `room` data bytes from the front of
  // `in`. The data is not copied: it lies within `in`.
  Piece decode(std::string_view in, std::size_t room);

  // Data bytes that can be read from the stream into the reader's buffer
  // right now, when nothing is buffered: 0 while framing comes first.
  std::uint64_t directData() const;
  void consumedDirect(std::uint64_t n);

  // The stream has ended: a body framed by the end is complete, any other
  // one that is not done is truncated.
  void inputEnded();

  Kind kind() const { return kind_; }
  bool done() const { return state_ == State::kDone; }
  bool failed() const { return state_ == State::kFailed; }
  Fault fault() const { return fault_; }
  // The chunked decoder's own text for a malformed body.
  const std::string& error() const { return chunked_.error(); }
  // Body bytes still owed by a body with a length.
  std::uint64_t remaining() const { return remaining_; }
  // The trailer fields of a chunked body, once done.
  Header& trailer() { return chunked_.trailer(); }

 private:
  enum class State { kBody, kDone, kFailed };
  void settle();  // moves to done or failed when the framing says so

  Kind kind_ = Kind::kNone;
  State state_ = State::kDone;
  Fault fault_ = Fault::kNone;
  std::uint64_t remaining_ = 0;
  ChunkedDecoder chunked_;
};

}  // namespace http
