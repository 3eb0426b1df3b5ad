/*
 * Captures up to 64 return addresses with backtrace, names them through backtrace_symbols, and
 * appends whole newline-ended lines while the total stays within maxBytes.
 */
#include "base/trace.hpp"

#include <execinfo.h>

#include <cstdlib>

namespace base {

std::string callTrace(std::size_t maxBytes) {
  void* frames[64];
  int n = backtrace(frames, 64);
  std::string out;
  char** names = backtrace_symbols(frames, n);
  for (int i = 0; i < n; ++i) {
    std::string line = names ? names[i] : "?";
    if (out.size() + line.size() + 1 > maxBytes) break;
    out += line;
    out += '\n';
  }
  std::free(names);
  return out;
}

}  // namespace base
