// Feeds arbitrary bytes to the answer reader as an upstream would send them:
// the head is looked for as the bytes arrive in pieces, then parsed and
// framed for a method the input picks, and a chunked body goes through the
// chunked decoder. Whatever the bytes, the reader must agree with itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/chunked.hpp"
#include "http/client/answer_reader.hpp"

namespace {

constexpr std::string_view kMethods[] = {"GET", "HEAD", "POST", "CONNECT"};

void decodeChunked(std::string_view rest) {
  http::ChunkedDecoder decoder;
  std::size_t pos = 0;
  while (!decoder.done() && !decoder.failed() && pos < rest.size()) {
    if (decoder.dataRemaining() > 0) {
      std::size_t n = std::min<std::uint64_t>(decoder.dataRemaining(), rest.size() - pos);
      decoder.consumeData(n);
      pos += n;
      continue;
    }
    std::size_t used = decoder.parseFraming(rest.substr(pos));
    if (used == 0 && !decoder.done() && !decoder.failed() && decoder.dataRemaining() == 0) break;
    pos += used;
  }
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
  if (framing.kind == http::client::BodyFraming::Kind::kChunked) decodeChunked(bytes.substr(whole));
  return 0;
}
