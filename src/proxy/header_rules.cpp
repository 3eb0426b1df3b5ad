/*
 * Applies the proxy's header rules: removes each hop-by-hop field, rewrites X-Forwarded-For with
 * the client host last, and copies one header's values into another.
 */
#include "proxy/header_rules.hpp"

#include <string>

namespace proxy {

void delHopHeaders(http::Header& header) {
  for (std::string_view name : hopHeaders) header.del(name);
}

void appendHostToXForwardHeader(http::Header& header, std::string_view host) {
  std::string value;
  if (http::Header::ValuesRef prior = header.lookup("X-Forwarded-For")) {
    for (std::size_t i = 0; i < prior->size(); ++i) {
      if (i) value += ", ";
      value += (*prior)[i];
    }
    value += ", ";
  }
  value += host;
  // Prior values "a" and "b" with host "c" become the one value "a, b, c".
  header.set("X-Forwarded-For", value);
}

void copyHeader(http::Header& dst, const http::Header& src) {
  for (const auto& [name, values] : src) {
    for (std::string_view v : values) dst.add(name, v);
  }
}

}  // namespace proxy
