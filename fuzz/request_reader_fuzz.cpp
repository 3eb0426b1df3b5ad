// Feeds arbitrary bytes to the request reader, cut into pieces at places
// the input chooses, and the bytes after each head to the body decoder as
// the connection would, request after request.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http/body_decoder.hpp"
#include "http/server/request_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the size of the pieces, as reads of a socket cut them.
  std::size_t piece = 1 + data[0] % 64;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);

  http::server::RequestReader reader(4096);  // a small limit, so the 431 path is reached too
  while (true) {
    std::size_t used = 0;
    while (used < in.size() && reader.status() == http::server::RequestReader::Status::kNeedMore) {
      used += reader.feed(in.substr(used, piece));
    }
    in.remove_prefix(used);
    if (reader.status() != http::server::RequestReader::Status::kDone) break;
    const http::Request& r = reader.request();
    http::BodyDecoder body = r.chunked ? http::BodyDecoder::chunked()
                             : r.contentLength > 0
                                 ? http::BodyDecoder::length(std::uint64_t(r.contentLength))
                                 : http::BodyDecoder();
    while (!in.empty() && !body.done() && !body.failed()) {
      http::BodyDecoder::Piece p = body.decode(in.substr(0, piece), piece);
      if (p.consumed == 0) break;
      in.remove_prefix(p.consumed);
    }
    if (!body.done()) break;
    reader.reset();  // the next request on the connection
  }
  return 0;
}
