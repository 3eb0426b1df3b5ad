/*
 * Decides whether a request goes through a proxy and which one. chooseProxy takes HTTPS_PROXY for
 * an https target and otherwise the HTTP pair, refuses the HTTP pair under CGI, checks the
 * target's port, then skips the proxy for loopback targets and those NO_PROXY lists. Otherwise it
 * reads the value with readProxyUrl and fills in the kind, the scheme's default port, a Basic
 * authorization and the pool key. Every function here is a pure string decision with no shared
 * state.
 */
#include "http/client/upstream_proxy.hpp"

#include <asio/ip/address.hpp>

#include "base/quote.hpp"
#include "http/client/request_writer.hpp"
#include "net/host_port.hpp"

namespace http::client {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// True on an empty string, so a host with no port, or with a bare trailing colon, passes the port
// checks.
bool allDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The text after the port's colon of a URL host ("" when none), whatever
// it holds; the colons of an IPv6 address in brackets are not the port's.
std::string_view rawPort(std::string_view host) {
  // Examples: "[::1]:8080" gives "8080"; "[::1]" gives "" because its last colon is inside the
  // brackets.
  const std::size_t close = host.rfind(']');
  const std::size_t colon = host.rfind(':');
  if (colon == std::string_view::npos) return {};
  if (close != std::string_view::npos && colon < close) return {};
  // An unbracketed host with more than one colon, such as "::1", is an address with no port.
  if (close == std::string_view::npos && host.find(':') != colon) return {};
  return host.substr(colon + 1);
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A NO_PROXY entry as it is compared: lower case, without its port or the
// brackets of an IPv6 address.
std::string noProxyEntry(std::string_view raw) {
  std::string entry = lower(trimBlanks(raw));
  // When the entry splits as host and port, only the host is compared, so "example.com:8080"
  // matches any port.
  net::HostPort split = net::splitHostPort(entry);
  if (split.ok()) return split.host;
  // A bracketed address with no port, such as "[::1]", becomes "::1".
  if (entry.size() >= 2 && entry.front() == '[' && entry.back() == ']') {
    return entry.substr(1, entry.size() - 2);
  }
  return entry;
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool scheme3(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "socks5";
}

// Fields of the key, each behind its length, so that no user name or
// password can make two proxies' keys equal.
void appendKeyField(std::string& key, std::string_view field) {
  key += std::to_string(field.size());
  key += ':';
  key += field;
}

}  // namespace

bool isLoopbackHost(std::string_view host) {
  // The name is compared case-insensitively; other names are never resolved, so only literal
  // addresses reach the checks below.
  if (lower(host) == "localhost") return true;
  std::error_code ec;
  const asio::ip::address address = asio::ip::make_address(std::string(host), ec);
  if (ec) return false;
  // Any IPv4 address whose first octet is 127.
  if (address.is_v4()) return (address.to_v4().to_uint() >> 24) == 127;
  return address.to_v6() == asio::ip::address_v6::loopback();
}

bool bypassesProxy(std::string_view noProxy, std::string_view host) {
  // Only an exact "*" as the whole value matches everything; "*" inside a list is compared as an
  // ordinary entry.
  if (noProxy == "*") return true;
  const std::string name = lower(urlHostname(host));
  while (!noProxy.empty()) {
    const std::size_t comma = noProxy.find(',');
    const std::string entry = noProxyEntry(noProxy.substr(0, comma));
    // The rest of the list is taken before the checks below, so skipping an empty entry still
    // moves on.
    noProxy = comma == std::string_view::npos ? std::string_view() : noProxy.substr(comma + 1);
    // Empty entries, as in "a,,b" or a trailing comma, match nothing.
    if (entry.empty()) continue;
    if (name == entry) return true;
    // ".example.com" matches "example.com" and "a.example.com"; "example.com" matches the same
    // two, but "badexample.com" matches neither because a dot must come before the suffix.
    if (entry[0] == '.') {
      if (endsWith(name, entry) || name == std::string_view(entry).substr(1)) return true;
    } else if (endsWith(name, "." + entry)) {
      return true;
    }
  }
  return false;
}

base::Expected<Url> readProxyUrl(std::string_view value) {
  auto url = parseUrl(value);
  if (url && scheme3(url->scheme)) return url;
  auto prefixed = parseUrl("http://" + std::string(value));
  if (prefixed) return prefixed;
  return base::Error{"invalid proxy address " + base::quoted(value) + ": " + prefixed.error()};
}

base::Expected<UpstreamProxy> chooseProxy(const ProxyEnv& env, const Url& target) {
  std::string_view value;
  // Only https targets consult httpsProxy; an empty value there falls back to the HTTP pair.
  if (target.scheme == "https") value = env.httpsProxy;
  const bool fromHttpPair = value.empty();
  if (fromHttpPair) value = env.httpProxy;
  if (value.empty()) return UpstreamProxy{};
  // The CGI refusal applies only to the HTTP pair, so HTTPS_PROXY is still used by an https
  // request under CGI.
  if (fromHttpPair && env.cgi) return base::Error{std::string(kCgiProxyRefused)};

  // The target's port is checked only once a proxy is configured, and before the bypass checks, so
  // a bad port fails even for a target NO_PROXY lists.
  if (std::string_view port = rawPort(target.host); !allDigits(port)) {
    return base::Error{"invalid URL port " + base::quoted(port)};
  }
  if (isLoopbackHost(urlHostname(target.host))) return UpstreamProxy{};
  if (bypassesProxy(env.noProxy, target.host)) return UpstreamProxy{};

  auto url = readProxyUrl(value);
  if (!url) return base::Error{url.error()};
  const std::string_view port = rawPort(url->host);
  if (!allDigits(port)) return base::Error{"invalid proxy URL port " + base::quoted(port)};

  UpstreamProxy route;
  if (url->scheme == "https") {
    route.kind = UpstreamProxy::Kind::kHttps;
    route.port = "443";
  } else if (url->scheme == "socks5") {
    route.kind = UpstreamProxy::Kind::kSocks5;
    route.port = "1080";
  } else {
    route.kind = UpstreamProxy::Kind::kHttp;
    route.port = "80";
  }
  if (!port.empty()) route.port = std::string(port);
  route.host = asciiHostname(urlHostname(url->host));
  route.user = url->user;
  // A socks5 proxy keeps its user information in user but never gets a Basic header.
  if (route.user && route.kind != UpstreamProxy::Kind::kSocks5) {
    route.authorization = basicAuthorization(route.user->username, route.user->password);
  }
  route.key = url->scheme + "://" + net::joinHostPort(route.host, route.port);
  if (route.user) {
    route.key += '#';
    appendKeyField(route.key, route.user->username);
    appendKeyField(route.key, route.user->password);
  }
  return route;
}

}  // namespace http::client
