/*
 * Looks up the system text for a code twice through FormatMessageW, once in US English and once
 * with language 0. Each UTF-16 buffer is converted to UTF-8 and freed, and windowsMessage chooses
 * between the two texts.
 */
#include "base/syserror.hpp"

#include <windows.h>

#include "base/win32/wide.hpp"

namespace base {
namespace {

// The system's text in one language, inserts left unfilled.
std::optional<std::string> formatMessage(DWORD code, DWORD language) {
  wchar_t* buffer = nullptr;
  DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, language, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
  if (length == 0 || !buffer) return std::nullopt;
  std::string text = narrow(std::wstring_view(buffer, length));
  LocalFree(buffer);
  return text;
}

}  // namespace

std::string systemMessage(int code) {
  // A negative int converts to the DWORD with the same bits.
  const auto value = static_cast<DWORD>(code);
  return windowsMessage(formatMessage(value, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US)),
                        formatMessage(value, 0), value);
}

}  // namespace base
