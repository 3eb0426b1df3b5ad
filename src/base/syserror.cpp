/*
 * Strips trailing CR and LF in any mix, so "Denied.\r\n" becomes "Denied.". windowsMessage takes
 * the first present text that is still non-empty after that, else the numbered fallback.
 */
#include "base/syserror.hpp"

namespace base {

std::string trimLineBreaks(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  return std::string(text);
}

std::string windowsMessage(const std::optional<std::string>& usEnglish,
                           const std::optional<std::string>& defaultLanguage, unsigned long code) {
  for (const auto* text : {&usEnglish, &defaultLanguage}) {
    if (!*text) continue;
    std::string trimmed = trimLineBreaks(**text);
    if (!trimmed.empty()) return trimmed;
  }
  return "winapi error #" + std::to_string(code);
}

}  // namespace base
