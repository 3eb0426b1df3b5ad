// Feeds arbitrary bytes to an upstream connection's state machine as an
// upstream would send them, in pieces of a size the input picks, with the
// answer's body read in reads of another size. Whatever the bytes, the
// machine must end in a state it can name, never hand over more body than
// it was given, and fail with a text when it fails.
#include <asio/error.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "http/client/conn_machine.hpp"

namespace {

using http::client::ConnMachine;
using Input = ConnMachine::Input;

constexpr std::string_view kMethods[] = {"GET", "HEAD", "POST", "PUT"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  http::client::ExchangePlan plan;
  plan.method = std::string(kMethods[data[0] % 4]);
  plan.hasBody = (data[0] & 4) != 0;
  plan.expectContinue = plan.hasBody && (data[0] & 8) != 0;
  const std::size_t step = 1 + data[1] % 64;
  const std::size_t room = 1 + data[2] % 256;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 3), size - 3);

  ConnMachine m("a->b");
  m.on({.input = Input::kStart, .plan = &plan});
  ConnMachine::Actions a = m.on({.input = Input::kHeadWritten, .n = 1});
  std::size_t fed = 0, handed = 0;
  auto feed = [&]() -> ConnMachine::Actions {
    if (fed == bytes.size()) return m.on({.input = Input::kRead, .ec = asio::error::eof});
    const std::string_view piece = bytes.substr(fed, step);
    fed += piece.size();
    return m.on({.input = Input::kRead, .bytes = piece});
  };
  while (!a.answer && !a.failed) a = feed();
  if (a.failed) {
    if (m.error().empty() || m.state() != ConnMachine::State::kBroken) std::abort();
    return 0;
  }
  for (int guard = 0; guard < 1 << 20; ++guard) {
    a = m.on({.input = Input::kBodyWant, .n = room});
    if (a.data.size() > room) std::abort();
    handed += a.data.size();
    if (a.bodyEnded || a.bodyError) break;
    if (a.read || a.readDirect > 0) {
      bool end = fed == bytes.size();
      a = feed();
      if (a.bodyEnded || a.bodyError) break;
      if (end) std::abort();  // the end of the input must end the body
    }
  }
  if (handed > bytes.size()) std::abort();
  m.on({.input = Input::kRelease});
  const auto state = m.state();
  if (state != ConnMachine::State::kIdle && state != ConnMachine::State::kBroken) std::abort();
  return 0;
}
