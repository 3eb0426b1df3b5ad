#include "http/url.hpp"

#include <idn2.h>

#include <stdexcept>

#include "base/quote.hpp"

namespace http {
namespace {

using base::Error;
using base::Expected;

// Which part of a URL a text belongs to: each allows its own set of bytes
// unescaped.
enum class Part { kPath, kHost, kZone, kUser, kFragment };

bool isAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool isUnreserved(unsigned char c) {
  return isAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool isSubDelim(unsigned char c) {
  return c != 0 &&
         std::string_view("!$&'()*+,;=").find(static_cast<char>(c)) != std::string_view::npos;
}

bool mayStandUnescaped(unsigned char c, Part part) {
  if (isUnreserved(c)) return true;
  switch (part) {
    case Part::kPath:
      return isSubDelim(c) || c == ':' || c == '@' || c == '/';
    case Part::kHost:
      return isSubDelim(c) || c == ':' || c == '[' || c == ']';
    case Part::kZone:
      return false;
    case Part::kUser:
      // The colon would split the user name from a password.
      return isSubDelim(c);
    case Part::kFragment:
      return isSubDelim(c) || c == ':' || c == '@' || c == '/' || c == '?';
  }
  return false;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isValidEscape(std::string_view s, std::size_t i) {
  return i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0;
}

std::string escape(std::string_view s, Part part) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (mayStandUnescaped(u, part)) {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

// A zone takes fewer characters unescaped than the rest of a host.
std::string escapeHost(std::string_view host) {
  const std::size_t pct = host.find('%');
  const std::size_t close = host.rfind(']');
  if (host.empty() || host[0] != '[' || pct > close || close == std::string_view::npos) {
    return escape(host, Part::kHost);
  }
  return escape(host.substr(0, pct), Part::kHost) + "%25" +
         escape(host.substr(pct + 1, close - pct - 1), Part::kZone) +
         escape(host.substr(close), Part::kHost);
}

Error escapeError(std::string_view s, std::size_t i) {
  return Error{"invalid URL escape " + base::quoted(s.substr(i, 3))};
}

Error hostCharError(char c) {
  return Error{"invalid character " + base::quoted(std::string_view(&c, 1)) + " in host name"};
}

// Decodes the percent-escapes of a path or fragment; every escape must be
// complete.
Expected<std::string> unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (!isValidEscape(s, i)) return escapeError(s, i);
    out += static_cast<char>(hexValue(s[i + 1]) << 4 | hexValue(s[i + 2]));
    i += 2;
  }
  return out;
}

// Decodes a host name or an IPv6 zone. Host names take only the characters
// RFC 3986 allows there, plus raw UTF-8 for international names; an escape
// may only stand for a byte outside ASCII, which has no plain form.
Expected<std::string> unescapeHost(std::string_view s, Part part) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      if (!isValidEscape(s, i)) return escapeError(s, i);
      const int v = hexValue(s[i + 1]) << 4 | hexValue(s[i + 2]);
      if (part == Part::kHost && v < 0x80) return escapeError(s, i);
      out += static_cast<char>(v);
      i += 2;
      continue;
    }
    const bool allowed =
        part == Part::kHost ? (c >= 0x80 || isUnreserved(c) || isSubDelim(c)) : isUnreserved(c);
    if (!allowed) return hostCharError(s[i]);
    out += s[i];
  }
  return out;
}

// True when `s` is a form of the text in which every byte may stand
// unescaped in that part of a URL or belongs to a percent-escape.
bool isValidEncoding(std::string_view s, Part part) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      if (!isValidEscape(s, i)) return false;
      i += 2;
    } else if (!mayStandUnescaped(static_cast<unsigned char>(s[i]), part)) {
      return false;
    }
  }
  return true;
}

bool hasControlByte(std::string_view s) {
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return true;
  }
  return false;
}

bool isDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// ":digits", ":" alone, or nothing.
bool isOptionalPort(std::string_view s) {
  return s.empty() || (s[0] == ':' && isDigits(s.substr(1)));
}

std::string toLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

struct SchemeSplit {
  std::string_view scheme;
  std::string_view rest;
};

// A scheme is a letter, then letters, digits, "+", "-" or ".", up to the
// first ":". Anything else before a ":" means the text has no scheme.
Expected<SchemeSplit> splitScheme(std::string_view raw) {
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (letter) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return SchemeSplit{{}, raw};
      continue;
    }
    if (c == ':') {
      if (i == 0) return Error{"missing protocol scheme"};
      return SchemeSplit{raw.substr(0, i), raw.substr(i + 1)};
    }
    return SchemeSplit{{}, raw};
  }
  return SchemeSplit{{}, raw};
}

bool isIpv6Literal(std::string_view s) {
  if (s.find(':') == std::string_view::npos) return false;
  for (char c : s) {
    if (hexValue(c) < 0 && c != ':' && c != '.') return false;
  }
  return true;
}

Expected<std::string> parseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    const std::size_t close = host.rfind(']');
    if (close == std::string_view::npos) return Error{"missing ']' in host"};
    const std::string_view port = host.substr(close + 1);
    if (!isOptionalPort(port)) {
      return Error{"invalid port " + base::quoted(port) + " after host"};
    }
    // A zone is written "%25" and the zone's name, as RFC 6874 has it.
    std::string_view address = host.substr(1, close - 1);
    std::string zone;
    if (const std::size_t pct = address.find("%25"); pct != std::string_view::npos) {
      const std::string_view rawZone = address.substr(pct + 3);
      if (rawZone.empty()) return Error{"invalid IPv6 zone in host"};
      auto decoded = unescapeHost(rawZone, Part::kZone);
      if (!decoded) return decoded;
      zone = "%" + *decoded;
      address = address.substr(0, pct);
    }
    if (!isIpv6Literal(address)) return Error{"invalid IPv6 address in host"};
    std::string out = "[";
    out.append(address).append(zone).append("]").append(port);
    return out;
  }
  std::string_view port;
  if (const std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    port = host.substr(colon);
    host = host.substr(0, colon);
    if (!isOptionalPort(port)) {
      return Error{"invalid port " + base::quoted(port) + " after host"};
    }
  }
  auto name = unescapeHost(host, Part::kHost);
  if (!name) return name;
  name->append(port);
  return name;
}

bool isValidUserinfo(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      if (!isValidEscape(s, i)) return false;
      i += 2;
    } else if (!isUnreserved(c) && !isSubDelim(c) && c != ':' && c != '@') {
      return false;
    }
  }
  return true;
}

// The authority: an optional user part up to the last "@", then the host
// with an optional port.
Expected<bool> parseAuthority(std::string_view authority, Url& u) {
  const std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    const std::string_view info = authority.substr(0, at);
    if (!isValidUserinfo(info)) return Error{"invalid userinfo"};
    UserInfo user;
    const std::size_t colon = info.find(':');
    auto name = unescape(info.substr(0, colon));
    if (!name) return Error{name.error()};
    user.username = std::move(*name);
    if (colon != std::string_view::npos) {
      auto password = unescape(info.substr(colon + 1));
      if (!password) return Error{password.error()};
      user.password = std::move(*password);
      user.hasPassword = true;
    }
    u.user = std::move(user);
    authority = authority.substr(at + 1);
  }
  auto host = parseHost(authority);
  if (!host) return Error{host.error()};
  u.host = std::move(*host);
  return true;
}

// Decodes a path or fragment into decoded, and keeps the received form in
// raw only when the default escaping would not give it back, so that equal
// paths compare equal.
Expected<bool> setDecoded(std::string_view escaped, Part part, std::string& decoded,
                          std::string& raw) {
  // The usual path needs neither: no escape in it and nothing to escape.
  bool plain = true;
  for (char c : escaped) {
    plain = plain && c != '%' && mayStandUnescaped(static_cast<unsigned char>(c), part);
  }
  if (plain) {
    decoded.assign(escaped);
    raw.clear();
    return true;
  }
  auto unescaped = unescape(escaped);
  if (!unescaped) return Error{unescaped.error()};
  decoded = std::move(*unescaped);
  if (escape(decoded, part) == escaped) {
    raw.clear();
  } else {
    raw.assign(escaped);
  }
  return true;
}

Expected<bool> setPath(Url& u, std::string_view escaped) {
  return setDecoded(escaped, Part::kPath, u.path, u.rawPath);
}

Expected<bool> setFragment(Url& u, std::string_view escaped) {
  return setDecoded(escaped, Part::kFragment, u.fragment, u.rawFragment);
}

// Parses a URL without its fragment. A request target differs from a
// reference: it must be absolute or begin with "/", and "//" at its start
// begins a path, not an authority.
Expected<Url> parse(std::string_view raw, bool isRequestTarget) {
  if (hasControlByte(raw)) return Error{"invalid control character in URL"};
  if (raw.empty() && isRequestTarget) return Error{"empty url"};
  Url u;
  if (raw == "*") {
    u.path = "*";
    return u;
  }
  auto split = splitScheme(raw);
  if (!split) return Error{split.error()};
  u.scheme = toLower(split->scheme);
  std::string_view rest = split->rest;

  if (const std::size_t q = rest.find('?'); q != std::string_view::npos) {
    u.rawQuery.assign(rest.substr(q + 1));
    u.forceQuery = u.rawQuery.empty();
    rest = rest.substr(0, q);
  }

  const bool slashSlash = rest.substr(0, 2) == "//";
  if (!u.scheme.empty() && !slashSlash) {
    u.opaque.assign(rest);
    return u;
  }
  if (rest.empty() || rest[0] != '/') {
    if (isRequestTarget) return Error{"invalid URI for request"};
    // Such a colon would read as the end of a scheme.
    const std::size_t colon = rest.find(':');
    if (colon != std::string_view::npos && colon < rest.find('/')) {
      return Error{"first path segment in URL cannot contain colon"};
    }
  }
  const bool hasAuthority =
      slashSlash && (!u.scheme.empty() || (!isRequestTarget && rest.substr(0, 3) != "///"));
  if (hasAuthority) {
    rest.remove_prefix(2);
    const std::size_t slash = std::min(rest.find('/'), rest.size());
    auto ok = parseAuthority(rest.substr(0, slash), u);
    if (!ok) return Error{ok.error()};
    rest.remove_prefix(slash);
  }
  auto ok = setPath(u, rest);
  if (!ok) return Error{ok.error()};
  return u;
}

// RFC 3986 section 5.2.4: removes "." and ".." segments from an escaped path.
std::string removeDotSegments(std::string_view in) {
  std::string out;
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../") || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      const std::size_t last = out.rfind('/');
      out.erase(last == std::string::npos ? 0 : last);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      const std::size_t next = in.find('/', 1);
      const std::size_t n = next == std::string_view::npos ? in.size() : next;
      out.append(in.substr(0, n));
      in.remove_prefix(n);
    }
  }
  return out;
}

void setResolvedPath(Url& u, const std::string& escaped) {
  // Both inputs were valid escaped paths, and dot removal keeps escapes
  // whole, so this cannot fail.
  if (!setPath(u, escaped)) throw std::logic_error("resolved path lost an escape: " + escaped);
}

}  // namespace

std::optional<Url> parseRequestTarget(std::string_view target, bool isConnect) {
  if (target.empty()) return std::nullopt;
  if (isConnect && target[0] != '/') {
    // The authority form: a host and port, read as the authority of a URL.
    std::string asUrl = "http://";
    asUrl.append(target);
    auto u = parse(asUrl, true);
    if (!u) return std::nullopt;
    u->scheme.clear();
    return std::move(*u);
  }
  auto u = parse(target, true);
  if (!u) return std::nullopt;
  return std::move(*u);
}

base::Expected<Url> parseUrl(std::string_view text) {
  if (hasControlByte(text)) return Error{"invalid control character in URL"};
  const std::size_t hash = text.find('#');
  auto u = parse(text.substr(0, hash), false);
  if (!u) return u;
  if (hash != std::string_view::npos) {
    auto ok = setFragment(*u, text.substr(hash + 1));
    if (!ok) return Error{ok.error()};
  }
  return u;
}

Url resolveReference(const Url& base, const Url& ref) {
  Url u = ref;
  if (ref.scheme.empty()) u.scheme = base.scheme;
  if (!ref.scheme.empty() || !ref.host.empty() || ref.user) {
    if (ref.opaque.empty()) setResolvedPath(u, removeDotSegments(escapedPath(ref)));
    return u;
  }
  if (!ref.opaque.empty()) return u;
  u.user = base.user;
  u.host = base.host;
  if (ref.path.empty() && ref.rawQuery.empty() && !ref.forceQuery) {
    u.rawQuery = base.rawQuery;
    u.forceQuery = base.forceQuery;
  }
  const std::string refPath = escapedPath(ref);
  std::string merged;
  if (refPath.empty()) {
    merged = escapedPath(base);
  } else if (refPath[0] == '/') {
    merged = refPath;
  } else {
    const std::string basePath = escapedPath(base);
    if (!base.host.empty() && basePath.empty()) {
      merged = "/" + refPath;
    } else {
      const std::size_t slash = basePath.rfind('/');
      merged = basePath.substr(0, slash == std::string::npos ? 0 : slash + 1) + refPath;
    }
  }
  setResolvedPath(u, removeDotSegments(merged));
  return u;
}

std::string escapedPath(const Url& url) {
  if (!url.rawPath.empty() && isValidEncoding(url.rawPath, Part::kPath)) {
    auto decoded = unescape(url.rawPath);
    if (decoded && *decoded == url.path) return url.rawPath;
  }
  if (url.path == "*") return "*";
  return escape(url.path, Part::kPath);
}

std::string urlString(const Url& url) {
  std::string s;
  if (!url.opaque.empty()) {
    if (!url.scheme.empty()) s.append(url.scheme).append(":");
    s.append(url.opaque);
  } else {
    if (!url.scheme.empty() || !url.host.empty() || url.user) {
      if (!url.scheme.empty()) s.append(url.scheme).append(":");
      if (!url.host.empty() || !url.path.empty() || url.user) s.append("//");
      // The password never leaves the URL in its text form.
      if (url.user) s.append(escape(url.user->username, Part::kUser)).append("@");
      s.append(escapeHost(url.host));
    }
    const std::string path = escapedPath(url);
    if (!path.empty() && path[0] != '/' && !url.host.empty()) s.append("/");
    if (s.empty()) {
      // A colon in the first segment of a relative path would read as the
      // end of a scheme.
      const std::size_t colon = path.find(':');
      if (colon != std::string::npos && colon < path.find('/')) s.append("./");
    }
    s.append(path);
  }
  if (url.forceQuery || !url.rawQuery.empty()) s.append("?").append(url.rawQuery);
  if (!url.fragment.empty()) {
    s.append("#");
    if (!url.rawFragment.empty() && isValidEncoding(url.rawFragment, Part::kFragment) &&
        unescape(url.rawFragment).ok() && *unescape(url.rawFragment) == url.fragment) {
      s.append(url.rawFragment);
    } else {
      s.append(escape(url.fragment, Part::kFragment));
    }
  }
  return s;
}

std::string requestUri(const Url& url) {
  std::string s = url.opaque;
  if (s.empty()) {
    s = escapedPath(url);
    if (s.empty()) s = "/";
  }
  if (url.forceQuery || !url.rawQuery.empty()) s.append("?").append(url.rawQuery);
  return s;
}

namespace {

struct HostAndPort {
  std::string_view host;
  std::string_view port;
};

// Splits off a port when the text ends with ":" and digits; removes the
// brackets of an IPv6 host.
HostAndPort splitUrlHost(std::string_view hostport) {
  HostAndPort r{hostport, {}};
  if (const std::size_t colon = hostport.rfind(':');
      colon != std::string_view::npos && isOptionalPort(hostport.substr(colon))) {
    r.host = hostport.substr(0, colon);
    r.port = hostport.substr(colon + 1);
  }
  if (r.host.size() >= 2 && r.host.front() == '[' && r.host.back() == ']') {
    r.host = r.host.substr(1, r.host.size() - 2);
  }
  return r;
}

bool isAscii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

std::optional<std::string> toAsciiName(const std::string& name) {
  for (int flags : {IDN2_NONTRANSITIONAL, IDN2_TRANSITIONAL}) {
    char* out = nullptr;
    if (idn2_to_ascii_8z(name.c_str(), &out, flags) == IDN2_OK) {
      std::string ascii(out);
      idn2_free(out);
      return ascii;
    }
  }
  return std::nullopt;
}

}  // namespace

std::string urlHostname(std::string_view host) {
  return std::string(splitUrlHost(host).host);
}

std::string urlPort(std::string_view host) {
  return std::string(splitUrlHost(host).port);
}

std::string asciiHostname(std::string_view name) {
  if (isAscii(name)) return std::string(name);
  auto ascii = toAsciiName(std::string(name));
  return ascii ? *ascii : std::string(name);
}

std::string hostHeaderValue(std::string_view host) {
  host = host.substr(0, host.find_first_of(" /"));
  if (!host.empty() && host[0] == '[') {
    // The zone names an interface of this machine; it means nothing to the
    // server.
    const std::size_t close = host.rfind(']');
    const std::size_t pct = host.find('%');
    if (close != std::string_view::npos && pct < close) {
      return std::string(host.substr(0, pct)).append(host.substr(close));
    }
    return std::string(host);
  }
  if (isAscii(host)) return std::string(host);
  std::string_view name = host;
  std::string_view port;
  if (const std::size_t colon = host.rfind(':');
      colon != std::string_view::npos && isOptionalPort(host.substr(colon))) {
    name = host.substr(0, colon);
    port = host.substr(colon);
  }
  return asciiHostname(name).append(port);
}

std::string pathEscape(std::string_view s) {
  return escape(s, Part::kPath);
}

}  // namespace http
