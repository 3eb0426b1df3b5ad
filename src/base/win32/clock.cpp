/*
 * Fills a tm with localtime_s, falling back to UTC when that conversion fails.
 */
#include "base/clock.hpp"

#include <time.h>

namespace base {

std::tm localTimeOf(std::time_t t) {
  std::tm tm{};
  if (localtime_s(&tm, &t) != 0) gmtime_s(&tm, &t);
  return tm;
}

std::tm utcTimeOf(std::time_t t) {
  std::tm tm{};
  gmtime_s(&tm, &t);
  return tm;
}

}  // namespace base
