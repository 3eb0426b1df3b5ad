/*
 * Decides how a client follows an HTTP redirect. redirectStep picks whether to follow, and the
 * next method, from the status code. redirectHeader builds the next hop's fields from the first
 * request's fields. It keeps credentials only when canonicalAddress of the next URL equals or sits
 * below that of the previous one, and then sets Referer.
 */
#include "http/client/redirect.hpp"

#include "net/host_port.hpp"

namespace http::client {

RedirectStep redirectStep(int code, std::string_view method, bool hasBody,
                          std::string_view location) {
  RedirectStep step;
  switch (code) {
    case 301:
    case 302:
    case 303:
      step.follow = true;
      // A 303 after a POST goes on as GET, while GET and HEAD keep their method.
      step.method = (method == "GET" || method == "HEAD") ? std::string(method) : "GET";
      break;
    case 307:
    case 308:
      // 307 and 308 resend the same method and body, so a missing location or a body already sent
      // stops the redirect here.
      step.follow = !location.empty() && !hasBody;
      step.method = std::string(method);
      break;
    default:
      break;
  }
  return step;
}

std::string canonicalAddress(const Url& url) {
  std::string host = asciiHostname(urlHostname(url.host));
  for (char& c : host) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  std::string port = urlPort(url.host);
  // Example: an https URL with host "Example.COM" and no port gives "example.com:443".
  if (port.empty()) port = url.scheme == "https" ? "443" : url.scheme == "http" ? "80" : "";
  return net::joinHostPort(host, port);
}

namespace {

bool isSensitive(std::string_view name) {
  return name == "Authorization" || name == "Www-Authenticate" || name == "Cookie" ||
         name == "Cookie2";
}

bool isDomainOrSubdomain(std::string_view sub, std::string_view parent) {
  if (sub == parent) return true;
  // Compares whole host:port strings: "a.example.com:443" is below "example.com:443", while
  // "badexample.com:443" fails the dot check.
  return sub.size() > parent.size() && sub.substr(sub.size() - parent.size()) == parent &&
         sub[sub.size() - parent.size() - 1] == '.';
}

}  // namespace

Header redirectHeader(const Header& initial, const Url& previous, const Url& next) {
  Header out;
  const bool sameDestination =
      isDomainOrSubdomain(canonicalAddress(next), canonicalAddress(previous));
  for (const auto& [name, values] : initial) {
    if (isSensitive(name) && !sameDestination) continue;
    for (const auto& value : values) out.addCanonical(name, value);
  }
  // No "Referer" from a secure page to a plain one; the first request's own
  // passes on then.
  if (!(previous.scheme == "https" && next.scheme == "http")) {
    Url referer = previous;
    referer.user.reset();
    out.set("Referer", urlString(referer));
  }
  return out;
}

}  // namespace http::client
