// The request record: made by the server from what a client sent, changed by
// the handler, and sent as it is by the HTTP client.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "http/body.hpp"
#include "http/cancel.hpp"
#include "http/header.hpp"
#include "http/url.hpp"

namespace http {

struct Request {
  std::string method;
  Url url;
  int protoMajor = 1;
  int protoMinor = 1;
  Header header;           // canonical names; never holds "Host"
  std::string host;        // the URL's host, else the first "Host" value
  std::string requestUri;  // the target as received; the client refuses a non-empty one

  // The body: nullptr when there is none. contentLength is its length when
  // known, -1 when not (a chunked body), 0 without a body.
  std::shared_ptr<Body> body;
  std::int64_t contentLength = 0;
  bool chunked = false;                   // received with chunked framing
  std::vector<std::string> trailerNames;  // declared in "Trailer", canonical; the
                                          // fields themselves come with the body

  bool close = false;      // the connection closes after this exchange
  std::string remoteAddr;  // the client address, "host:port"
  // Shared with whatever the send leaves running, so that it outlives the
  // request for as long as they need it.
  std::shared_ptr<CancelSignal> cancel;

  bool protoAtLeast(int major, int minor) const {
    return protoMajor > major || (protoMajor == major && protoMinor >= minor);
  }
};

}  // namespace http
