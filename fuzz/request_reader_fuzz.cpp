// Feeds arbitrary bytes to the request reader, cut into pieces at places
// the input chooses, and the bytes after a chunked head to the chunked
// decoder as the connection would.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http/chunked.hpp"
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
    if (r.chunked) {
      http::ChunkedDecoder decoder;
      while (!in.empty() && !decoder.done() && !decoder.failed()) {
        if (decoder.dataRemaining() > 0) {
          std::size_t n = in.size() < decoder.dataRemaining() ? in.size() : decoder.dataRemaining();
          decoder.consumeData(n);
          in.remove_prefix(n);
        } else {
          std::size_t n = decoder.parseFraming(in.substr(0, piece));
          if (n == 0) break;
          in.remove_prefix(n);
        }
      }
      if (!decoder.done()) break;
    } else if (r.contentLength > 0) {
      if (static_cast<std::uint64_t>(r.contentLength) > in.size()) break;
      in.remove_prefix(static_cast<std::size_t>(r.contentLength));
    }
    reader.reset();  // the next request on the connection
  }
  return 0;
}
