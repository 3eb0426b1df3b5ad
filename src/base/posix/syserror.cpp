#include "base/syserror.hpp"

#include <cstring>
#include <string>

namespace base {

std::string systemMessage(int code) {
  char buf[256];
  // The GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = strerror_r(code, buf, sizeof buf);
  std::string message = trimLineBreaks(text ? text : "");
  if (message.empty() || message.rfind("Unknown error", 0) == 0) {
    return "errno " + std::to_string(code);
  }
  if (message.size() > 1 && message[0] >= 'A' && message[0] <= 'Z' &&
      !(message[1] >= 'A' && message[1] <= 'Z')) {
    message[0] = static_cast<char>(message[0] - 'A' + 'a');
  }
  return message;
}

}  // namespace base
