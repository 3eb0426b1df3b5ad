/*
 * Builds the error texts of the network code: opError joins the operation, "tcp", an optional
 * address and the cause; syscallError puts the failed step before an error's message; lookupError
 * turns resolver errors into short phrases.
 */
#include "net/net_error.hpp"

#include <asio/error.hpp>

#include "base/syserror.hpp"

namespace net {

std::string opError(std::string_view op, std::string_view address, std::string_view cause) {
  std::string text(op);
  text += " tcp";
  if (!address.empty()) {
    text += ' ';
    text += address;
  }
  text += ": ";
  text += cause;
  return text;
}

std::string syscallError(std::string_view step, const std::error_code& ec) {
  std::string text(step);
  text += ": ";
  // System errors take their wording from base::systemMessage; errors of other categories use
  // their own message.
  if (ec.category() == std::system_category() ||
      ec.category() == asio::error::get_system_category()) {
    text += base::systemMessage(ec.value());
  } else {
    text += ec.message();
  }
  return text;
}

std::string lookupError(std::string_view host, const std::error_code& ec) {
  std::string text = "lookup ";
  text += host;
  text += ": ";
  if (ec == asio::error::host_not_found || ec == asio::error::no_data) {
    text += "no such host";
  } else if (ec == asio::error::host_not_found_try_again) {
    text += "server misbehaving";
  } else {
    std::string message = ec.message();
    // The first letter is lowercased so that the message reads on after "lookup host: ".
    if (!message.empty() && message[0] >= 'A' && message[0] <= 'Z')
      message[0] = static_cast<char>(message[0] - 'A' + 'a');
    text += message;
  }
  return text;
}

}  // namespace net
