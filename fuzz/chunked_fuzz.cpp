// Feeds outside bytes to the chunked decoder twice, in one piece and in
// pieces of a size taken from the first byte, and stops on any difference:
// a body must decode the same however the network splits it.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/chunked.hpp"

namespace {

struct Outcome {
  std::string data;
  bool done = false;
  std::string error;
  http::Header trailer;
  std::size_t consumed = 0;  // bytes of the input that belong to the body

  bool operator==(const Outcome&) const = default;
};

Outcome run(std::string_view body, std::size_t step) {
  http::ChunkedDecoder dec;
  Outcome out;
  std::string buf;
  std::size_t fed = 0;
  while (fed < body.size() && !dec.done() && !dec.failed()) {
    const std::size_t n = std::min(step, body.size() - fed);
    buf.append(body.substr(fed, n));
    fed += n;
    while (!dec.done() && !dec.failed()) {
      if (dec.dataRemaining() > 0) {
        const auto take = std::min<std::uint64_t>(dec.dataRemaining(), buf.size());
        if (take == 0) break;
        out.data.append(buf, 0, take);
        buf.erase(0, take);
        dec.consumeData(take);
      } else {
        const std::size_t used = dec.parseFraming(buf);
        buf.erase(0, used);
        if (used == 0) break;
      }
    }
  }
  out.done = dec.done();
  out.error = dec.error();
  out.trailer = dec.trailer();
  if (dec.failed() != !out.error.empty()) std::abort();
  if (out.done) out.consumed = fed - buf.size();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t step = data[0] % 16 + 1;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  const Outcome whole = run(body, std::max<std::size_t>(body.size(), 1));
  const Outcome split = run(body, step);
  // A failure may be found at different points, but the verdict and every
  // byte of a finished body must agree.
  if (whole.done != split.done || whole.error.empty() != split.error.empty()) std::abort();
  if (whole.done && !(whole == split)) std::abort();
  return 0;
}
