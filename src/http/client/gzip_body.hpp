// An answer body unpacked on the fly: the client asked for gzip on its own,
// so the caller gets the plain bytes. Invalid data fails the body.
#pragma once

#include <memory>

#include "http/body.hpp"

namespace http::client {

std::unique_ptr<Body> makeGzipBody(std::unique_ptr<Body> packed);

}  // namespace http::client
