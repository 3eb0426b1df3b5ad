// The system's own message for an error code, as error texts end with it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace base {

// The system's text for an error code of its own (errno on POSIX systems,
// a Windows error code on Windows), as the error texts carry it.
std::string systemMessage(int code);

// A message as the system gave it, with the line breaks at its end removed.
std::string trimLineBreaks(std::string_view text);

// The Windows form: the US English text, else the text in the system's
// default language, each with its line breaks at the end removed; "winapi
// error #" and the code in decimal when neither has one.
std::string windowsMessage(const std::optional<std::string>& usEnglish,
                           const std::optional<std::string>& defaultLanguage, unsigned long code);

}  // namespace base
