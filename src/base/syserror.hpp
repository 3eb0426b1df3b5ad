// The system's own message for an error code, as error texts end with it.
#pragma once

#include <string>

namespace base {

// "connection refused" for ECONNREFUSED: the system's text in lower case at
// its start, as network error texts carry it.
std::string systemMessage(int errnum);

}  // namespace base
