#include "base/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace base {
namespace {

std::mutex& logLock() {
  static std::mutex m;
  return m;
}

void writeAll(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(STDERR_FILENO, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

std::string buildLine(std::string_view message) {
  std::string line = logPrefix();
  line.reserve(line.size() + message.size() + 1);
  line += message;
  if (line.empty() || line.back() != '\n') line += '\n';
  return line;
}

}  // namespace

std::string logPrefix() {
  static const bool zoneRead = [] {
    tzset();
    return true;
  }();
  (void)zoneRead;
  // The text changes once a second: each thread keeps the last one, which
  // spares a conversion under the C library's time-zone lock per line.
  thread_local std::time_t cachedSecond = -1;
  thread_local char cached[80];
  std::time_t now = std::time(nullptr);
  if (now != cachedSecond) {
    std::tm tm{};
    if (!localtime_r(&now, &tm)) gmtime_r(&now, &tm);
    std::snprintf(cached, sizeof cached, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    cachedSecond = now;
  }
  return cached;
}

void logMessage(std::string_view message) {
  std::string line = buildLine(message);
  std::lock_guard lock(logLock());
  writeAll(line);
}

void logPrintln(std::initializer_list<std::string_view> operands) {
  std::string message;
  bool first = true;
  for (std::string_view op : operands) {
    if (!first) message += ' ';
    message += op;
    first = false;
  }
  logMessage(message);
}

std::string joinFatal(std::initializer_list<LogOperand> operands) {
  std::string message;
  const LogOperand* previous = nullptr;
  for (const LogOperand& op : operands) {
    if (previous && !previous->isText && !op.isText) message += ' ';
    message += op.value;
    previous = &op;
  }
  return message;
}

void logErrorLine(std::initializer_list<LogOperand> operands) {
  logMessage(joinFatal(operands));
}

void logFatal(std::initializer_list<LogOperand> operands) {
  logErrorLine(operands);
  std::_Exit(1);
}

void writeStderr(std::string_view bytes) {
  writeAll(bytes);
}

}  // namespace base
