// The proxy's header rules: the hop-by-hop fields that never cross the
// proxy, the client's host added to "X-Forwarded-For", and the copy of an
// answer's fields into the reply.
#pragma once

#include <array>
#include <string_view>

#include "http/header.hpp"

namespace proxy {

// Fields that belong to one connection and are never passed on. "Trailers"
// (with the s) is deliberate: the "Trailer" field is taken out by the HTTP
// readers before these rules see a message.
inline constexpr std::array<std::string_view, 8> hopHeaders = {
    "Connection", "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization",
    "Te",         "Trailers",   "Transfer-Encoding",  "Upgrade",
};

void delHopHeaders(http::Header& header);
void appendHostToXForwardHeader(http::Header& header, std::string_view host);
void copyHeader(http::Header& dst, const http::Header& src);

}  // namespace proxy
