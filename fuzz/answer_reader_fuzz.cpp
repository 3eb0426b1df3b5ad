// Feeds arbitrary bytes to the answer reader as an upstream would send them:
// the head is looked for as the bytes arrive in pieces, then parsed and
// framed for a method the input picks, and the body goes through the body
// decoder by that framing. Whatever the bytes, the reader must agree with itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/body_decoder.hpp"
#include "http/client/answer_reader.hpp"

namespace {

constexpr std::string_view kMethods[] = {"GET", "HEAD", "POST", "CONNECT"};

void decodeBody(const http::client::BodyFraming& framing, std::string_view rest) {
  using Kind = http::client::BodyFraming::Kind;
  http::BodyDecoder body = framing.kind == Kind::kChunked ? http::BodyDecoder::chunked()
                           : framing.kind == Kind::kLength
                               ? http::BodyDecoder::length(std::uint64_t(framing.length))
                           : framing.kind == Kind::kUntilClose ? http::BodyDecoder::untilClose()
                                                               : http::BodyDecoder();
  while (!rest.empty() && !body.done() && !body.failed()) {
    http::BodyDecoder::Piece p = body.decode(rest, 32768);
    if (p.consumed == 0) break;
    rest.remove_prefix(p.consumed);
  }
  if (rest.empty()) body.inputEnded();
  if (body.done() == body.failed() && (body.done() || body.failed())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::string_view method = kMethods[data[0] % 4];
  const std::size_t step = 1 + data[1] % 64;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 2), size - 2);

  // Searching as the bytes arrive must find the same end as one search.
  const std::size_t whole = http::client::findHeadEnd(bytes);
  std::size_t scanned = 0, found = std::string_view::npos;
  for (std::size_t have = std::min(step, bytes.size());;
       have = std::min(have + step, bytes.size())) {
    found = http::client::findHeadEnd(bytes.substr(0, have), scanned);
    if (found != std::string_view::npos || have == bytes.size()) break;
    scanned = have >= 3 ? have - 3 : 0;
  }
  if (found != whole) std::abort();
  if (whole == std::string_view::npos || whole > http::client::kMaxAnswerHeadBytes) return 0;

  http::client::AnswerHead head;
  std::string error;
  if (!http::client::parseAnswerHead(bytes.substr(0, whole), head, error)) {
    if (error.empty()) std::abort();
    return 0;
  }
  if (head.statusCode < 0 || head.statusCode > 999 || head.status.size() < 3) std::abort();
  http::client::BodyFraming framing;
  if (!http::client::answerFraming(head, method, framing, error)) return 0;
  if (head.header.has("Transfer-Encoding") || head.header.has("Trailer")) std::abort();
  decodeBody(framing, bytes.substr(whole));
  return 0;
}
