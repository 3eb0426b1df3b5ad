/*
 * Parses the framing of a chunked body as a state machine: size line, then the line end after the
 * chunk data, and after the zero-size chunk the trailer lines until done. parseFraming drives it
 * over whatever bytes the caller holds and stops as soon as chunk data is owed, so data never
 * passes through the decoder. takeLine joins lines split across calls in partialLine_, which
 * callers clear only after parsing, since the line may view that string. Every error goes through
 * fail(); from then on parseFraming consumes nothing.
 */
#include "http/chunked.hpp"

namespace http {
namespace {

// Gives the value of one hex digit in either case, or -1 for any other byte; a -1 ends the digits
// of a size line.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Freeing a kept partial line here is enough, since parseFraming checks the state and stops all
// further parsing.
void ChunkedDecoder::fail(std::string reason) {
  state_ = State::kFailed;
  error_ = std::move(reason);
  partialLine_.clear();
}

bool ChunkedDecoder::takeLine(std::string_view in, std::size_t* pos, std::string_view* line) {
  const std::size_t lf = in.find('\n', *pos);
  const std::size_t end = lf == std::string_view::npos ? in.size() : lf;
  const std::string_view piece = in.substr(*pos, end - *pos);
  const char* tooLong =
      state_ == State::kTrailer ? "trailer line too long" : "chunk size line too long";
  if (lf == std::string_view::npos) {
    // One byte past the limit may still be the CR of the line end.
    const std::size_t n = partialLine_.size() + piece.size();
    // No line end in this input, so the piece is kept for the next call. With kMaxLineBytes at
    // 4096, 4096 kept bytes pass. 4097 pass only when the input's last byte is a CR that a later
    // LF may complete. 4098 fail at once.
    if (n > kMaxLineBytes + 1 || (n == kMaxLineBytes + 1 && in.back() != '\r')) {
      fail(tooLong);
      return false;
    }
    partialLine_.append(piece);
    *pos = in.size();
    return false;
  }
  // The line end is here. The joined line may hold one byte past the limit, its CR, so the length
  // is checked again once that CR is stripped.
  if (partialLine_.size() + piece.size() > kMaxLineBytes + 1) {
    fail(tooLong);
    return false;
  }
  *pos = lf + 1;
  // The line views the input directly, unless an earlier piece was kept; then it views
  // partialLine_.
  std::string_view whole = piece;
  if (!partialLine_.empty()) {
    partialLine_.append(piece);
    whole = partialLine_;
  }
  if (!whole.empty() && whole.back() == '\r') whole.remove_suffix(1);
  if (whole.size() > kMaxLineBytes) {
    fail(tooLong);
    return false;
  }
  *line = whole;
  return true;
}

std::size_t ChunkedDecoder::parseFraming(std::string_view in) {
  std::size_t pos = 0;
  // The loop also ends once a size line sets dataRemaining_, so the bytes after it stay with the
  // caller as chunk data.
  while (pos < in.size() && dataRemaining_ == 0) {
    std::string_view line;
    switch (state_) {
      case State::kSize:
        if (!takeLine(in, &pos, &line)) return pos;
        parseSizeLine(line);
        // Cleared only after parsing, because the line may view this string.
        partialLine_.clear();
        break;
      case State::kDataEnd:
        // The line end after data may be CR LF or a bare LF. sawCr_ carries a CR seen at the end
        // of one input into the next call.
        if (in[pos] == '\n') {
          ++pos;
          sawCr_ = false;
          state_ = State::kSize;
        } else if (in[pos] == '\r' && !sawCr_) {
          ++pos;
          sawCr_ = true;
        } else {
          fail("missing CRLF after chunk data");
          return pos;
        }
        break;
      case State::kTrailer: {
        const std::size_t before = pos;
        const bool complete = takeLine(in, &pos, &line);
        // Every byte taken counts, including the pieces of a line that is not complete yet, so the
        // section limit holds across calls.
        trailerBytes_ += pos - before;
        if (trailerBytes_ > kMaxTrailerBytes) {
          fail("trailer section too large");
          return pos;
        }
        if (!complete) return pos;
        parseTrailerLine(line);
        partialLine_.clear();
        break;
      }
      case State::kDone:
      case State::kFailed:
        return pos;
    }
  }
  return pos;
}

void ChunkedDecoder::parseSizeLine(std::string_view line) {
  // takeLine already stripped the trailing CR, so a line ending in two CRs still holds one and is
  // rejected.
  if (line.find('\r') != std::string_view::npos) return fail("malformed chunk size line");
  std::uint64_t size = 0;
  std::size_t i = 0;
  for (; i < line.size(); ++i) {
    const int v = hexValue(line[i]);
    if (v < 0) break;
    // The size must fit in 63 bits, so that it stays positive as a signed
    // length everywhere it travels.
    if (size >> 59 != 0) return fail("chunk size too large");
    // The check above comes before the shift: below 2^59 the shifted value stays below 2^63. So
    // 7fffffffffffffff passes, while 8000000000000000 fails at its last digit. Leading zeros keep
    // size at 0 and never count.
    size = size << 4 | static_cast<std::uint64_t>(v);
  }
  // No hex digit at the start, as in an empty line or one starting with ';'.
  if (i == 0) return fail("malformed chunk size");
  // Extensions carry nothing this program uses.
  if (i < line.size() && line[i] != ';') return fail("malformed chunk size");
  // The zero-size chunk ends the data, and its trailer section follows.
  if (size == 0) {
    state_ = State::kTrailer;
  } else {
    dataRemaining_ = size;
    state_ = State::kDataEnd;
  }
}

void ChunkedDecoder::parseTrailerLine(std::string_view line) {
  if (line.empty()) {
    flushTrailerField();
    state_ = State::kDone;
    return;
  }
  if (line.front() == ' ' || line.front() == '\t') {
    // A folded line continues the field above it, joined with one blank.
    if (pendingName_.empty()) return fail("malformed trailer field");
    const std::string_view more = trimOws(line);
    if (!isValidFieldValue(more)) return fail("invalid trailer value");
    if (!more.empty()) {
      // For example, "X: a" followed by " b" gives "a b". An empty first value takes the
      // continuation without a leading blank.
      if (!pendingValue_.empty()) pendingValue_ += ' ';
      pendingValue_.append(more);
    }
    return;
  }
  // A new field ends the pending one, since no continuation can extend that one any more.
  flushTrailerField();
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return fail("malformed trailer field");
  const std::string_view name = line.substr(0, colon);
  if (!isToken(name)) return fail("invalid trailer name");
  const std::string_view value = trimOws(line.substr(colon + 1));
  if (!isValidFieldValue(value)) return fail("invalid trailer value");
  pendingName_.assign(name);
  pendingValue_.assign(value);
}

// Does nothing when no field is pending, as after an empty trailer section.
void ChunkedDecoder::flushTrailerField() {
  if (pendingName_.empty()) return;
  trailer_.add(pendingName_, pendingValue_);
  pendingName_.clear();
  pendingValue_.clear();
}

}  // namespace http
