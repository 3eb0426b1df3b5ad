/*
 * Formats log lines and writes them to standard error. logMessage builds the whole line before
 * taking the process-wide lock, so the lock covers only the write. logPrintln and the error and
 * fatal forms differ only in how they join their operands before handing the text to logMessage.
 */
#include "base/log.hpp"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "base/clock.hpp"
#include "base/console.hpp"

namespace base {
namespace {

std::mutex& logLock() {
  static std::mutex m;
  return m;
}

std::string buildLine(std::string_view message) {
  std::string line = logPrefix();
  line.reserve(line.size() + message.size() + 1);
  line += message;
  // The prefix always ends with a blank, so even an empty message gets its line feed.
  if (line.empty() || line.back() != '\n') line += '\n';
  return line;
}

}  // namespace

std::string logPrefix() {
  // The text changes once a second: each thread keeps the last one, which
  // spares a conversion under the C library's time-zone lock per line.
  thread_local std::time_t cachedSecond = -1;
  thread_local char cached[80];
  std::time_t now = std::time(nullptr);
  if (now != cachedSecond) {
    std::tm tm = localTimeOf(now);
    // tm_year counts from 1900 and tm_mon from 0, hence the two corrections.
    std::snprintf(cached, sizeof cached, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    cachedSecond = now;
  }
  return cached;
}

void logMessage(std::string_view message) {
  std::string line = buildLine(message);
  std::lock_guard lock(logLock());
  writeStandardError(line);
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
    // {"read failed:", errorOperand("eof")} joins to "read failed:eof" with no blank, since one
    // neighbour is text; two error operands in a row get one blank.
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
  endProcess(1);
}

void writeStderr(std::string_view bytes) {
  writeStandardError(bytes);
}

}  // namespace base
