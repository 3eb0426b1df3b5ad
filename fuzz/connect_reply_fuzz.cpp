// Feeds arbitrary bytes to the reader of a proxy's answer to CONNECT, whole
// and in pieces of a size the input picks, under a small head limit so that
// oversized heads are reached too. Both must agree; a refusal has a text;
// an open tunnel hands back exactly the bytes behind the head.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/client/connect_tunnel.hpp"

namespace {

using Reader = http::client::ConnectReplyReader;

struct Outcome {
  Reader::State state;
  std::string error;
  std::string tail;  // leftover and what was not fed
};

Outcome run(std::string_view bytes, std::size_t step, std::size_t limit) {
  Reader reader(limit);
  while (!bytes.empty() && reader.state() == Reader::State::kNeedMore) {
    const std::size_t n = std::min(step, bytes.size());
    reader.feed(bytes.substr(0, n));
    bytes.remove_prefix(n);
  }
  Outcome o{reader.state(), reader.error(), {}};
  if (o.state == Reader::State::kFailed && o.error.empty()) std::abort();
  if (o.state == Reader::State::kOpen) o.tail = reader.takeLeftover() + std::string(bytes);
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t step = 1 + data[0] % 16;
  const std::size_t limit = 64 + data[0] * 4;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  const Outcome whole = run(bytes, bytes.size() + 1, limit);
  const Outcome pieces = run(bytes, step, limit);
  if (whole.state != pieces.state || whole.error != pieces.error || whole.tail != pieces.tail) {
    std::abort();
  }
  if (whole.state == Reader::State::kOpen && whole.tail.size() >= bytes.size()) std::abort();
  return 0;
}
