/*
 * Turns outgoing HTTP/1.1 data into wire text. writeRequestHead emits the request line and fields
 * in a fixed order from an OutgoingHead. basicAuthorization builds a Basic credential for a proxy,
 * and writeTrailerSection ends a chunked body. Fields that writeRequestHead writes from
 * OutgoingHead itself are skipped in the caller's map, so each goes out once.
 */
#include "http/client/request_writer.hpp"

#include <algorithm>

namespace http::client {

namespace {

bool excludedFromMap(std::string_view name) {
  return name == "Host" || name == "User-Agent" || name == "Content-Length" ||
         name == "Transfer-Encoding" || name == "Trailer";
}

void line(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += ": ";
  out += value;
  out += "\r\n";
}

}  // namespace

std::string writeRequestHead(const OutgoingHead& o) {
  std::string out;
  out.reserve(512);
  out += o.method;
  out += ' ';
  out += o.target;
  out += " HTTP/1.1\r\n";
  line(out, "Host", o.host);

  // o.header must not be null, since it is dereferenced without a check.
  const Header& header = *o.header;
  std::string agent(kDefaultUserAgent);
  // A caller's User-Agent replaces the default. An empty value, or a present field with no values,
  // leaves no User-Agent at all.
  if (Header::ValuesRef values = header.lookup("User-Agent"))
    agent = values->empty() ? "" : (*values)[0];
  agent = sanitizeFieldValue(agent);
  if (!agent.empty()) line(out, "User-Agent", agent);

  // A caller's own Connection: close is sent by the field loop below, so a line is added here only
  // when that token is missing.
  if (o.close && !headerValuesContainToken(header.lookup("Connection"), "close"))
    line(out, "Connection", "close");

  switch (o.framing) {
    case OutgoingHead::Framing::kLength:
      line(out, "Content-Length", std::to_string(o.contentLength));
      break;
    case OutgoingHead::Framing::kChunked: {
      line(out, "Transfer-Encoding", "chunked");
      // Example: trailer names {"X-B", "X-A", "X-B"} go out as "Trailer: X-A,X-B".
      std::vector<std::string> names = o.trailerNames;
      std::sort(names.begin(), names.end());
      names.erase(std::unique(names.begin(), names.end()), names.end());
      std::string joined;
      for (const auto& name : names) {
        if (!joined.empty()) joined += ',';
        joined += name;
      }
      if (!joined.empty()) line(out, "Trailer", joined);
      break;
    }
    case OutgoingHead::Framing::kNone:
      break;
  }

  for (const auto& [name, values] : header) {
    if (excludedFromMap(name)) continue;
    for (const auto& value : values) line(out, name, sanitizeFieldValue(value));
  }
  if (!o.proxyAuthorization.empty() && !header.has("Proxy-Authorization")) {
    line(out, "Proxy-Authorization", o.proxyAuthorization);
  }
  if (o.addGzip) line(out, "Accept-Encoding", "gzip");
  out += "\r\n";
  return out;
}

std::string basicAuthorization(std::string_view user, std::string_view password) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string in(user);
  in += ':';
  in += password;
  std::string out = "Basic ";
  std::size_t i = 0;
  // Each full group of three bytes becomes four characters. For example, "a:b" is one group and
  // needs no padding.
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) |
                 (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One byte left over gives two characters and "==", and two give three characters and "=". For
  // example, "ab:c" ends with "==".
  if (i + 1 == in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    unsigned v =
        (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::string writeTrailerSection(const Header& trailer) {
  // The zero-size chunk ends the body, and the fields and the empty line follow it.
  std::string out = "0\r\n";
  for (const auto& [name, values] : trailer) {
    for (const auto& value : values) line(out, name, sanitizeFieldValue(value));
  }
  out += "\r\n";
  return out;
}

}  // namespace http::client
