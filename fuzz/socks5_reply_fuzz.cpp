// Feeds arbitrary bytes to the SOCKS5 handshake as a proxy would answer it,
// in pieces of a size the input picks, with and without credentials. The
// handshake must never take a byte it did not ask for, must end in exactly
// one of done or failed with a text, and must agree with itself whatever the
// pieces.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/client/socks5.hpp"

namespace {

struct Outcome {
  bool done = false;
  std::string error;
  std::size_t consumed = 0;
  std::string sent;
};

Outcome run(const http::client::Socks5Target& target, std::string_view replies, std::size_t step) {
  http::client::Socks5Handshake h(target);
  Outcome o;
  while (!h.done() && !h.failed()) {
    o.sent += h.takeOutput();
    const std::size_t wanted = h.wanted();
    if (wanted == 0) std::abort();
    const std::size_t n = std::min({wanted, step, replies.size()});
    if (n == 0) break;
    h.feed(replies.substr(0, n));
    replies.remove_prefix(n);
    o.consumed += n;
  }
  if (h.done() && h.failed()) std::abort();
  if (h.failed() && h.error().empty()) std::abort();
  if ((h.done() || h.failed()) && h.wanted() != 0) std::abort();
  o.done = h.done();
  o.error = h.error();
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const bool withUser = data[0] & 1;
  const std::size_t step = 1 + (data[0] >> 1) % 8;
  const std::string_view replies(reinterpret_cast<const char*>(data + 1), size - 1);

  http::client::Socks5Target target{"a.test", 443, {}};
  if (withUser) target.user = http::UserInfo{"user", "password", true};
  const Outcome whole = run(target, replies, replies.size() + 1);
  const Outcome pieces = run(target, replies, step);
  if (whole.done != pieces.done || whole.error != pieces.error ||
      whole.consumed != pieces.consumed || whole.sent != pieces.sent) {
    std::abort();
  }
  return 0;
}
