/*
 * Turns an H2Head into the ordered list of HTTP/2 request fields, and builds an answer's status
 * text. h2RequestFields emits the pseudo-headers first, then the agent, length and trailer
 * declaration. Next come the header map's fields, lowercased and filtered by clientOwned and
 * isConnectionSpecific, and last the client's gzip offer.
 */
#include "http/client/h2_head.hpp"

#include <algorithm>

#include "http/status.hpp"

namespace http::client {

namespace {

// Lowers ASCII only: bytes outside A-Z, non-ASCII included, pass unchanged.
std::string lower(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Written by the client itself, never taken from the map.
bool clientOwned(std::string_view name) {
  return name == "Host" || name == "User-Agent" || name == "Content-Length" || name == "Trailer";
}

}  // namespace

bool isConnectionSpecific(std::string_view name, std::string_view value) {
  if (name == "Connection" || name == "Keep-Alive" || name == "Proxy-Connection" ||
      name == "Transfer-Encoding" || name == "Upgrade") {
    return true;
  }
  // The value is trimmed and case-folded before the comparison, so "Te:  Trailers " is kept while
  // "Te: gzip" is dropped.
  return name == "Te" && !equalFoldAscii(trimOws(value), "trailers");
}

std::vector<H2Field> h2RequestFields(const H2Head& head) {
  std::vector<H2Field> fields;
  fields.reserve(8 + (head.header ? head.header->size() : 0));
  fields.emplace_back(":method", head.method);
  fields.emplace_back(":scheme", head.scheme);
  fields.emplace_back(":authority", head.authority);
  // An empty :path is not allowed in a request, so an empty target becomes "/".
  fields.emplace_back(":path", head.path.empty() ? "/" : head.path);

  static const Header kNone;
  const Header& header = head.header ? *head.header : kNone;
  std::string agent(kDefaultUserAgentH2);
  // A "User-Agent" entry with no values yields "", which sends no agent at all instead of the
  // default.
  if (Header::ValuesRef values = header.lookup("User-Agent"))
    agent = values->empty() ? "" : (*values)[0];
  agent = sanitizeFieldValue(agent);
  if (!agent.empty()) fields.emplace_back("user-agent", std::move(agent));

  if (head.contentLength >= 0)
    fields.emplace_back("content-length", std::to_string(head.contentLength));
  if (!head.trailerNames.empty()) {
    std::vector<std::string> names = head.trailerNames;
    std::sort(names.begin(), names.end());
    // Names are sorted and deduplicated before lowering: {"X-B","X-A","X-B"} becomes "x-a,x-b".
    names.erase(std::unique(names.begin(), names.end()), names.end());
    std::string joined;
    for (const auto& name : names) {
      if (!joined.empty()) joined += ',';
      joined += lower(name);
    }
    fields.emplace_back("trailer", std::move(joined));
  }

  for (const auto& [name, values] : header) {
    if (clientOwned(name)) continue;
    const std::string wireName = lower(name);
    // Each value of a multi-valued field goes out as a field of its own, and "Te" is judged value
    // by value.
    for (const auto& value : values) {
      if (isConnectionSpecific(name, value)) continue;
      fields.emplace_back(wireName, sanitizeFieldValue(value));
    }
  }
  if (head.addGzip) fields.emplace_back("accept-encoding", "gzip");
  return fields;
}

std::string h2StatusText(int code) {
  std::string text = std::to_string(code);
  text += ' ';
  text += statusText(code);
  return text;
}

}  // namespace http::client
