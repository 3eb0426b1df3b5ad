// Calendar time from the system: local time for the log, UTC for HTTP dates.
#pragma once

#include <ctime>

namespace base {

// The local time as the system's time-zone setting gives it; UTC when the
// zone can't be read.
std::tm localTimeOf(std::time_t t);

std::tm utcTimeOf(std::time_t t);

}  // namespace base
