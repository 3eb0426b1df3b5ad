/*
 * Tests windowsMessage, which takes the first of the English and local texts that is still
 * non-empty after trailing line breaks are trimmed and otherwise gives "winapi error #" plus the
 * code, and trimLineBreaks.
 */
#include "base/syserror.hpp"

#include <gtest/gtest.h>

namespace {

TEST(WindowsMessage, FirstTextThatHasOneWithItsLineBreaksRemoved) {
  struct Case {
    std::optional<std::string> english, local;
    unsigned long code;
    std::string want;
  };
  const Case cases[] = {
      {"Access is denied.\r\n", "Zugriff verweigert.\r\n", 5, "Access is denied."},
      {std::nullopt, "Zugriff verweigert.\r\n", 5, "Zugriff verweigert."},
      {"\r\n", "Local text.\n", 5, "Local text."},
      {"two\r\nlines\r\n\r\n", std::nullopt, 5, "two\r\nlines"},
      {std::nullopt, std::nullopt, 10061, "winapi error #10061"},
      {std::nullopt, "", 4294967295ul, "winapi error #4294967295"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base::windowsMessage(c.english, c.local, c.code), c.want);
  }
}

// Leading and inner breaks stay. A trailing space is not a line break.
TEST(TrimLineBreaks, OnlyAtTheEnd) {
  EXPECT_EQ(base::trimLineBreaks("\nmessage\r\n\n"), "\nmessage");
  EXPECT_EQ(base::trimLineBreaks("message. "), "message. ");
}

}  // namespace
