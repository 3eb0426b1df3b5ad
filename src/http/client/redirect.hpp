// The rules for following redirects: which answers are followed, with which
// method, which fields travel to the next host, and the "Referer".
#pragma once

#include <string>
#include <string_view>

#include "http/header.hpp"
#include "http/url.hpp"

namespace http::client {

inline constexpr int kMaxRequests = 10;

struct RedirectStep {
  bool follow = false;
  std::string method;  // the next hop's method
};

// `hasBody`: the first request had a body, which can't be sent again.
RedirectStep redirectStep(int code, std::string_view method, bool hasBody,
                          std::string_view location);

// "host:port" with the scheme's default port filled in, lower case, the
// host in its ASCII form.
std::string canonicalAddress(const Url& url);

// The fields of the next hop: those of the first request, less the
// credentials when the destination is neither the previous one nor below it,
// with "Referer" set from the previous hop.
Header redirectHeader(const Header& initial, const Url& previous, const Url& next);

}  // namespace http::client
