// Chunked transfer coding: an incremental decoder that is fed bytes as they
// arrive and never copies chunk data itself, so the caller can read data
// straight into its own buffer.
//
// Use: while !done() && !failed():
//   if dataRemaining() > 0: hand over up to dataRemaining() bytes of what is
//     buffered (or read them from the connection), then consumeData(n);
//   else: n = parseFraming(buffered bytes); drop n bytes from the buffer;
//     when the buffer is now empty, more bytes are needed.
// A line of framing split across reads is kept inside the decoder, so the
// caller's buffer need not hold a whole size line or trailer field.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "http/header.hpp"

namespace http {

class ChunkedDecoder {
 public:
  // Longest size line or trailer line, its line end not counted.
  static constexpr std::size_t kMaxLineBytes = 4096;
  // Largest trailer section, line ends counted.
  static constexpr std::size_t kMaxTrailerBytes = 1 << 20;

  // Consumes framing (chunk-size lines, extensions, the CR LF after data, the
  // trailer section) from the front of `in`; stops where chunk data begins,
  // at the end of the body, on an error, or when `in` holds no complete
  // piece of framing. Returns the bytes consumed.
  std::size_t parseFraming(std::string_view in);

  // Bytes of chunk data that come before the next framing.
  std::uint64_t dataRemaining() const { return dataRemaining_; }
  void consumeData(std::uint64_t n) { dataRemaining_ -= n; }

  bool done() const { return state_ == State::kDone; }
  bool failed() const { return state_ == State::kFailed; }
  const std::string& error() const { return error_; }

  // The trailer fields, under canonical names, once done().
  Header& trailer() { return trailer_; }

 private:
  enum class State { kSize, kDataEnd, kTrailer, kDone, kFailed };

  // Takes the next line (without its line end) from in[*pos...], joining a
  // piece kept from an earlier call; false when it is not complete yet.
  bool takeLine(std::string_view in, std::size_t* pos, std::string_view* line);
  void parseSizeLine(std::string_view line);
  void parseTrailerLine(std::string_view line);
  void flushTrailerField();
  void fail(std::string reason);

  State state_ = State::kSize;
  std::uint64_t dataRemaining_ = 0;
  std::size_t trailerBytes_ = 0;
  bool sawCr_ = false;       // the CR of the line end after chunk data
  std::string partialLine_;  // a line whose end has not arrived yet
  std::string pendingName_;  // a trailer field that a continuation may extend
  std::string pendingValue_;
  std::string error_;
  Header trailer_;
};

}  // namespace http
