// URLs as requests carry them: parsing request targets and references, the
// text form written to the log, and the forms the HTTP client sends.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/expected.hpp"

namespace http {

struct UserInfo {
  std::string username;
  std::string password;
  bool hasPassword = false;

  bool operator==(const UserInfo&) const = default;
};

struct Url {
  std::string scheme;  // lower case; empty for a path target and for CONNECT
  std::string opaque;  // the rest of an absolute URI without "//" ("a/b" of "http:a/b")
  std::optional<UserInfo> user;
  std::string host;         // "host" or "host:port"; an IPv6 host stays in brackets
  std::string path;         // decoded
  std::string rawPath;      // the path as received, when it differs from the default escaping
  bool forceQuery = false;  // a "?" with nothing after it
  std::string rawQuery;     // without the "?"
  std::string fragment;     // decoded; never set for request targets
  std::string rawFragment;

  bool operator==(const Url&) const = default;
};

// Parses the target of a request line. For CONNECT a target that does not
// begin with "/" is a host and port (Url::host, empty scheme); "*" stands for
// itself (Url::path "*"); an absolute URI gets its scheme in lower case;
// otherwise the target must begin with "/". "#" is kept in the path or query.
// nullopt: malformed (empty, bad percent-escape, bad host or port).
std::optional<Url> parseRequestTarget(std::string_view target, bool isConnect);

// Parses a URL reference, such as a "Location" value (fragments allowed).
// The error text is the reason, as in "failed to parse Location header %q: %v".
base::Expected<Url> parseUrl(std::string_view text);

// Resolves a reference against a base URL (RFC 3986, section 5.2).
Url resolveReference(const Url& base, const Url& ref);

// The URL's text form, never with a password: "http://user@host/p%23?q".
std::string urlString(const Url& url);

// The path in escaped form: rawPath when it is a valid escaping of path,
// else the path escaped again.
std::string escapedPath(const Url& url);

// The request target the HTTP client writes: the opaque part, or the escaped
// path ("/" when empty), then "?" and the query when there is one.
std::string requestUri(const Url& url);

// Host name of a "host:port" text without brackets and port; port or "".
std::string urlHostname(std::string_view host);
std::string urlPort(std::string_view host);

// A host name without port or brackets in the form that name lookups and TLS
// take: its ASCII (IDNA) form when it holds other characters and has one,
// else unchanged.
std::string asciiHostname(std::string_view name);

// The "Host" value the HTTP client writes: cut at the first blank or "/",
// converted to its ASCII (IDNA) form when it holds other characters, with an
// IPv6 zone removed.
std::string hostHeaderValue(std::string_view host);

// The escaping of a path in the forms above: every byte that may not stand
// in a path unescaped becomes "%" and two upper-case hexadecimal digits.
std::string pathEscape(std::string_view s);

}  // namespace http
