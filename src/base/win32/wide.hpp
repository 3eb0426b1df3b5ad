// UTF-8 to the wide strings of the Windows calls and back.
#pragma once

#include <string>
#include <string_view>

#include "base/utf.hpp"

namespace base {

inline std::wstring wide(std::string_view text) {
  std::u16string units = utf8ToUtf16(text);
  return std::wstring(units.begin(), units.end());
}

inline std::string narrow(std::wstring_view text) {
  return utf16ToUtf8(std::u16string(text.begin(), text.end()));
}

}  // namespace base
