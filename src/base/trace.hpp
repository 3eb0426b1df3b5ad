// A trace of the calling thread's calls, for the report of a failure that
// ended the handling of one request.
#pragma once

#include <cstddef>
#include <string>

namespace base {

// One line per frame, innermost first, at most maxBytes in all.
std::string callTrace(std::size_t maxBytes);

}  // namespace base
