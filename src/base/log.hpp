// The process-wide log on standard error: every line is prefixed with the
// local date and time and written whole, in one write, under one lock.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace base {

// One value of a log line. Text values and other values (errors, numbers)
// are joined differently by the fatal form.
struct LogOperand {
  std::string_view value;
  bool isText = true;
};

// An error operand: printed as its message, joined as a non-text value.
inline LogOperand errorOperand(std::string_view message) {
  return {message, false};
}

// "2026/12/14 15:08:04 " for the current local time (UTC when the zone can't
// be read).
std::string logPrefix();

// Writes one line: the prefix, the message, and a line feed unless the
// message already ends with one. A failed write is ignored.
void logMessage(std::string_view message);

// The plain form: the operands with one blank between every two.
void logPrintln(std::initializer_list<std::string_view> operands);

// Joins operands as the fatal form does: a blank only between two neighbours
// of which neither is text.
std::string joinFatal(std::initializer_list<LogOperand> operands);

// Writes a line joined as the fatal form joins it, without ending the
// process: for failures that end one request only.
void logErrorLine(std::initializer_list<LogOperand> operands);

// The fatal stop: writes the line and ends the process at once with exit
// status 1. No destructor runs and nothing buffered elsewhere is flushed.
[[noreturn]] void logFatal(std::initializer_list<LogOperand> operands);

// Writes bytes to standard error in one write, outside the log's lock and
// without a prefix (the command-line parser's messages).
void writeStderr(std::string_view bytes);

}  // namespace base
