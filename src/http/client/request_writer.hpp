// Writing a request's head as it goes upstream over HTTP/1.1: request line,
// "Host", "User-Agent", close, body framing, the sorted fields and the
// client's own fields. Pure code: the caller decides the framing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "http/header.hpp"
#include "http/url.hpp"

namespace http::client {

inline constexpr std::string_view kDefaultUserAgent = "Quarnfell/1.0";

struct OutgoingHead {
  std::string method;
  std::string target;              // request-target as it goes on the request line
  std::string host;                // the "Host" value
  const Header* header = nullptr;  // the fields to send; never changed
  bool close = false;
  enum class Framing { kNone, kLength, kChunked } framing = Framing::kNone;
  std::int64_t contentLength = 0;         // for kLength
  std::vector<std::string> trailerNames;  // for kChunked
  bool addGzip = false;                   // the client's own "Accept-Encoding: gzip"
  // For a request to an HTTP proxy whose URL holds credentials: "Basic ...",
  // sent as "Proxy-Authorization" unless the fields hold one.
  std::string proxyAuthorization;
};

std::string writeRequestHead(const OutgoingHead& out);

// "Basic " and the Base64 of "user:password".
std::string basicAuthorization(std::string_view user, std::string_view password);

// The fields of a trailer section after the last chunk, sorted, with the
// empty line that ends the body.
std::string writeTrailerSection(const Header& trailer);

}  // namespace http::client
