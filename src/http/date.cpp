/*
 * Formats times as IMF-fixdate from the broken-down UTC time, and lets each thread reuse the text
 * of the current second.
 */
#include "http/date.hpp"

#include <cstdio>

#include "base/clock.hpp"

namespace http {

std::string imfFixdate(std::time_t t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm = base::utcTimeOf(t);
  char buf[64];
  // The remainders keep the table indexes in range whatever the broken-down time holds.
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday % 7],
                tm.tm_mday, kMonths[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buf;
}

std::string httpDateNow() {
  // The text changes once a second: each thread keeps the last one.
  thread_local std::time_t cachedSecond = -1;
  thread_local std::string cached;
  std::time_t now = std::time(nullptr);
  if (now != cachedSecond) {
    cached = imfFixdate(now);
    cachedSecond = now;
  }
  // A copy is returned, so callers never see the cache change.
  return cached;
}

}  // namespace http
