// The fields of a request as it goes out on an HTTP/2 stream, and the status
// text of an answer that came back on one. Pure code, apart from the session.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/header.hpp"

namespace http::client {

// The agent text sent when the request has no "User-Agent" of its own.
inline constexpr std::string_view kDefaultUserAgentH2 = "Quarnfell-h2/1.0";

struct H2Head {
  std::string method;
  std::string scheme;                     // "https"
  std::string authority;                  // the "Host" value
  std::string path;                       // the request target in origin form
  const Header* header = nullptr;         // the fields to send; never changed
  std::int64_t contentLength = -1;        // sent when 0 or more
  std::vector<std::string> trailerNames;  // declared trailer fields
  bool addGzip = false;                   // the client's own "accept-encoding: gzip"
};

using H2Field = std::pair<std::string, std::string>;

// The pseudo-header fields first, then the agent, then the header map's
// fields under lower-case names, less those that only mean something to one
// HTTP/1.1 connection, then the client's own.
std::vector<H2Field> h2RequestFields(const H2Head& head);

// True for a field that HTTP/2 forbids in a request: the connection's own
// fields, and "TE" with anything but "trailers".
bool isConnectionSpecific(std::string_view canonicalName, std::string_view value);

// "200 OK": the code, one blank and the server's own phrase for it; nothing
// after the blank for a code the table lacks.
std::string h2StatusText(int code);

}  // namespace http::client
