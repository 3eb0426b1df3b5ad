#include "base/syserror.hpp"

#include <cstring>
#include <string>

namespace base {

std::string systemMessage(int errnum) {
  char buf[256];
  // The GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  std::string message = text ? text : "";
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
  if (message.empty() || message.rfind("Unknown error", 0) == 0) {
    return "errno " + std::to_string(errnum);
  }
  if (message.size() > 1 && message[0] >= 'A' && message[0] <= 'Z' &&
      !(message[1] >= 'A' && message[1] <= 'Z')) {
    message[0] = static_cast<char>(message[0] - 'A' + 'a');
  }
  return message;
}

}  // namespace base
