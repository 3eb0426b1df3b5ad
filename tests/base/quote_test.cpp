#include "base/quote.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Quote, EscapesWhatWouldNotShow) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "\"\""},
      {"tembrosk.exe", "\"tembrosk.exe\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\t\n\r\x01\x7f", "\"\\t\\n\\r\\x01\\x7f\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},       // valid UTF-8 stays
      {"\xc2\x85", "\"\\u0085\""},              // a C1 control
      {"\xff\xc3", "\"\\xff\\xc3\""},           // invalid and cut-off sequences
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},  // a surrogate
      {"\xc0\xaf", "\"\\xc0\\xaf\""},           // an overlong form
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(base::quoted(in), want) << in;
}

}  // namespace
