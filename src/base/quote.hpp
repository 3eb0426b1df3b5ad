// Double-quoted text for messages: the form in which the program shows a
// name or a value whose blanks and odd bytes must stay visible.
#pragma once

#include <string>
#include <string_view>

namespace base {

// The text between double quotes, with a backslash before a double quote or
// a backslash, C escapes for control bytes ("\n", "\x01"), "\u" escapes for
// the C1 controls, and "\x" escapes for bytes that are not valid UTF-8.
std::string quoted(std::string_view text);

}  // namespace base
