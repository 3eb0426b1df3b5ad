/*
 * Converts a time to local or UTC calendar fields with the reentrant calls, reading the zone once
 * first.
 */
#include "base/clock.hpp"

namespace base {

std::tm localTimeOf(std::time_t t) {
  static const bool zoneRead = [] {
    tzset();
    return true;
  }();
  (void)zoneRead;
  std::tm tm{};
  if (!localtime_r(&t, &tm)) gmtime_r(&t, &tm);
  return tm;
}

std::tm utcTimeOf(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  return tm;
}

}  // namespace base
