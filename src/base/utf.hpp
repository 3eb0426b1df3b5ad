// Conversions between the program's UTF-8 texts and the UTF-16 of the
// Windows interfaces (the console, paths, the environment).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// UTF-16 for UTF-8; each invalid sequence becomes U+FFFD (a byte that can't
// start one, or the longest start of one that breaks off).
std::u16string utf8ToUtf16(std::string_view text);

// UTF-8 for UTF-16; an unpaired surrogate becomes U+FFFD.
std::string utf16ToUtf8(std::u16string_view text);

// The text cut into pieces of at most maxUnits code units, never between
// the two halves of a surrogate pair: what one console write takes.
std::vector<std::u16string_view> consolePieces(std::u16string_view text, std::size_t maxUnits);

}  // namespace base
