// The answer that the HTTP client hands back: what the upstream host sent.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "http/body.hpp"
#include "http/header.hpp"

namespace http {

struct Answer {
  std::string status;  // "200 OK": the status line after the protocol word
  int statusCode = 0;
  int protoMajor = 1;
  int protoMinor = 1;
  Header header;
  std::int64_t contentLength = -1;  // -1 when not known
  bool uncompressed = false;        // the client unpacked a gzip body
  std::unique_ptr<Body> body;       // never null; empty when there is no body
  // The URL that gave this answer (the last hop's), as error texts write
  // it; empty when it is the request's own.
  std::string url;
};

}  // namespace http
