#include "http/server/request_reader.hpp"

#include <optional>

#include "http/message_head.hpp"
#include "http/url.hpp"

namespace http::server {
namespace {

// The bytes of a host as RFC 3986 writes it (a name, an IPv4 or a bracketed
// IPv6 address with a zone, and a port), plus bytes of UTF-8 names.
bool isHostByte(unsigned char c) {
  if (c >= 0x80) return true;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '[':
    case ']':
    case '%':
      return true;
    default:
      return false;
  }
}

// The codings of "Transfer-Encoding", over all its lines: "chunked" alone,
// or "chunked" then "identity".
bool chunkedCodings(const Header::Values& values) {
  int seen = 0;
  bool ok = true;
  for (const std::string& value : values) {
    std::string_view list = value;
    while (ok) {
      std::size_t comma = list.find(',');
      std::string_view coding = trimOws(list.substr(0, comma));
      if (seen == 0) {
        ok = equalFoldAscii(coding, "chunked");
      } else if (seen == 1) {
        ok = equalFoldAscii(coding, "identity");
      } else {
        ok = false;
      }
      ++seen;
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  }
  return ok && seen >= 1;
}

}  // namespace

void RequestReader::reset() {
  taken_ = 0;
  status_ = Status::kNeedMore;
  reason_.clear();
  partial_.clear();
  partial_.shrink_to_fit();  // a long head must not stay with an idle connection
  sawRequestLine_ = false;
  fields_.reset();
  request_ = Request{};
  facts_ = RequestFacts{};
}

void RequestReader::malformed(std::string reason) {
  status_ = Status::kMalformed;
  reason_ = std::move(reason);
}

std::size_t RequestReader::feed(std::string_view in) {
  std::size_t used = 0;
  while (status_ == Status::kNeedMore && used < in.size()) {
    std::size_t room = limit_ - taken_;
    if (room == 0) {
      status_ = Status::kTooLarge;
      break;
    }
    std::string_view rest = in.substr(used, room);
    std::size_t lf = rest.find('\n');
    if (lf == std::string_view::npos) {
      partial_.append(rest);
      used += rest.size();
      taken_ += rest.size();
      if (taken_ == limit_) status_ = Status::kTooLarge;
      break;
    }
    used += lf + 1;
    taken_ += lf + 1;
    std::string_view line = rest.substr(0, lf);
    if (!partial_.empty()) {
      partial_.append(line);
      line = partial_;
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    onLine(line);
    partial_.clear();
  }
  return used;
}

void RequestReader::onLine(std::string_view line) {
  if (!sawRequestLine_) {
    sawRequestLine_ = true;
    parseRequestLine(line);
    return;
  }
  if (line.empty()) {
    fields_.finish(request_.header);
    finish();
    return;
  }
  FieldLines::Result result = fields_.add(line, request_.header);
  if (result == FieldLines::Result::kNoColon || result == FieldLines::Result::kOrphanFold) {
    return malformed();
  }
}

void RequestReader::parseRequestLine(std::string_view line) {
  std::size_t first = line.find(' ');
  if (first == std::string_view::npos) return malformed();
  std::size_t second = line.find(' ', first + 1);
  if (second == std::string_view::npos) return malformed();
  std::string_view method = line.substr(0, first);
  std::string_view target = line.substr(first + 1, second - first - 1);
  std::string_view version = line.substr(second + 1);
  if (!isToken(method)) return malformed();
  if (!parseHttpVersion(version, request_.protoMajor, request_.protoMinor)) return malformed();
  std::optional<Url> url = parseRequestTarget(target, method == "CONNECT");
  if (!url) return malformed();
  request_.method.assign(method);
  request_.url = std::move(*url);
  request_.requestUri.assign(target);
}

void RequestReader::finish() {
  Request& r = request_;
  Header& h = r.header;
  const bool noFields = h.empty();
  bool faultyFraming = false;

  // The body's framing. The fields that describe it are the server's
  // business, not the handler's.
  Header::Values te;
  if (Header::ValuesRef v = h.lookup("Transfer-Encoding")) te = v->toVector();
  Header::Values trailer;
  if (Header::ValuesRef v = h.lookup("Trailer")) trailer = v->toVector();
  h.del("Transfer-Encoding");
  h.del("Trailer");

  if (!te.empty() && r.protoAtLeast(1, 1)) {
    // "chunked" alone, or before "identity", frames the body; a front end
    // that reads any other list its own way would see other requests.
    if (!chunkedCodings(te)) return malformed();
    r.chunked = true;
    r.contentLength = -1;
    if (h.has("Content-Length")) {
      // Read chunked, but a peer may have framed it by the length: nothing
      // after this request can be trusted.
      faultyFraming = true;
      h.del("Content-Length");
    }
  } else if (!te.empty()) {
    // A version 1.0 message can't be chunked, and whoever sent the field
    // thinks it is: its framing is faulty.
    faultyFraming = true;
  }
  if (!r.chunked) {
    LengthCheck length = checkContentLength(h);
    if (length.status == LengthCheck::Status::kDiffer ||
        length.status == LengthCheck::Status::kInvalid) {
      return malformed();
    }
    if (length.status == LengthCheck::Status::kOk) {
      if (r.method == "HEAD" && length.length != 0) return malformed();
      r.contentLength = length.length;
    }
    if (!trailer.empty()) return malformed();
  } else {
    for (const std::string& value : trailer) {
      std::string_view list = value;
      while (true) {
        std::size_t comma = list.find(',');
        std::string_view name = trimOws(list.substr(0, comma));
        if (!name.empty()) r.trailerNames.push_back(canonicalHeaderKey(name));
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
      }
    }
  }

  // Versions: 1.x, and the first line of the HTTP/2 connection preface.
  bool preface = r.method == "PRI" && r.requestUri == "*" && r.protoMajor == 2 && r.protoMinor == 0;
  if (r.protoMajor != 1 && !preface) return malformed("unsupported protocol version");

  Header::ValuesRef hosts = h.lookup("Host");
  if (!hosts && r.protoAtLeast(1, 1) && r.method != "CONNECT" && !(preface && noFields)) {
    return malformed("missing required Host header");
  }
  if (hosts && hosts->size() > 1) return malformed("too many Host headers");
  if (hosts) {
    for (char c : (*hosts)[0]) {
      if (!isHostByte(static_cast<unsigned char>(c))) return malformed("malformed Host header");
    }
  }
  for (const auto& [name, values] : h) {
    if (!isToken(name)) return malformed("invalid header name");
    for (std::string_view v : values) {
      if (!isValidFieldValue(v)) return malformed("invalid header value");
    }
  }
  // The framing fields are out of the map by now, and their values get the
  // same check: a bare CR in a declared trailer name would otherwise reach
  // the upstream as written.
  for (const Header::Values* values : {&te, &trailer}) {
    for (std::string_view v : *values) {
      if (!isValidFieldValue(v)) return malformed("invalid header value");
    }
  }

  r.host = !r.url.host.empty() ? r.url.host : (hosts ? std::string((*hosts)[0]) : std::string());
  h.del("Host");
  if (Header::ValuesRef pragma = h.lookup("Pragma");
      pragma && (*pragma)[0] == "no-cache" && !h.has("Cache-Control")) {
    h.set("Cache-Control", "no-cache");
  }

  Header::ValuesRef connection = h.lookup("Connection");
  std::string_view firstConnection = connection ? std::string_view((*connection)[0]) : "";
  facts_.askedClose = valueContainsToken(firstConnection, "close");
  facts_.keepAlive10 =
      r.protoMajor == 1 && r.protoMinor == 0 && valueContainsToken(firstConnection, "keep-alive");
  r.close = headerValuesContainToken(connection, "close");
  if (r.protoMajor == 1 && r.protoMinor == 0 &&
      !headerValuesContainToken(connection, "keep-alive")) {
    r.close = true;
  }
  if (faultyFraming) {
    // The reply is the last thing on this connection.
    facts_.framingFaulty = true;
  }
  if (preface && noFields) {
    // An HTTP/2 client that got this far speaks no HTTP/1: nothing after
    // the reply can be a request.
    r.close = true;
    facts_.askedClose = true;
  }

  std::string_view expect = h.get("Expect");
  if (valueContainsToken(expect, "100-continue")) {
    facts_.expectContinue = r.protoAtLeast(1, 1) && r.contentLength != 0;
  } else if (!expect.empty()) {
    facts_.expectationFailed = true;
  }
  facts_.optionsStar = r.method == "OPTIONS" && r.requestUri == "*";
  status_ = Status::kDone;
}

}  // namespace http::server
