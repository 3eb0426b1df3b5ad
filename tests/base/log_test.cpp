/*
 * Tests the base log functions in a child process with standard error captured. Each written line
 * starts with a 20-character date and time, which the checks require or strip before comparing.
 */
#include "base/log.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "base/child.hpp"

namespace {

using testing_child::runCaptured;

// True when s begins with "YYYY/MM/DD hh:mm:ss ".
bool hasPrefix(std::string_view s) {
  // Each 'd' stands for any digit and every other character must match; the shape's 20 characters
  // are what remove_prefix and substr skip.
  const std::string_view shape = "dddd/dd/dd dd:dd:dd ";
  if (s.size() < shape.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 'd' ? !isdigit(static_cast<unsigned char>(s[i])) : s[i] != shape[i])
      return false;
  }
  return true;
}

// Removes the date-and-time prefix from every line that has one.
std::string stripPrefixes(const std::string& out) {
  std::string result;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t end = out.find('\n', pos);
    end = end == std::string::npos ? out.size() : end + 1;
    std::string_view line(out.data() + pos, end - pos);
    if (hasPrefix(line)) line.remove_prefix(20);
    result += line;
    pos = end;
  }
  return result;
}

TEST(Log, FatalStopWritesOneLineAndExitsWithStatusOne) {
  auto [out, status] = runCaptured([] {
    base::logFatal({{"ServeHTTP:"}, base::errorOperand("Get http://x/: EOF")});
    // logFatal exits with status 1, so this second call never writes.
    base::logMessage("never written");
  });
  EXPECT_EQ(status, 1);
  ASSERT_GE(out.size(), 20u);
  EXPECT_TRUE(hasPrefix(out)) << out;
  EXPECT_EQ(out.substr(20), "ServeHTTP:Get http://x/: EOF\n");
}

TEST(Log, PlainFormJoinsEveryOperandWithOneBlank) {
  auto [out, status] = runCaptured([] {
    // Each " " operand gets a blank on both sides, giving three spaces between the fields.
    base::logPrintln({"127.0.0.1:5", " ", "GET", " ", "http://a/"});
    base::logPrintln({"Starting proxy server on", ""});
    // A newline is added only to a message that does not already end in one.
    base::logMessage("already ended\n");
    base::logMessage("two\nlines");
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(stripPrefixes(out),
            "127.0.0.1:5   GET   http://a/\n"
            "Starting proxy server on \n"
            "already ended\n"
            "two\nlines\n");
}

TEST(Log, FatalJoinPutsBlanksOnlyBetweenTwoNonTextOperands) {
  using base::errorOperand;
  EXPECT_EQ(base::joinFatal({{"RunError: "}, errorOperand("exec: not found")}),
            "RunError: exec: not found");
  EXPECT_EQ(base::joinFatal({{"a"}, {"b"}}), "ab");
  // Only x and y are neighbouring error operands, so only they get a blank: "x ytz".
  EXPECT_EQ(base::joinFatal({errorOperand("x"), errorOperand("y"), {"t"}, errorOperand("z")}),
            "x ytz");
}

}  // namespace
