/*
 * Turns the raw bytes of an answer's head into an AnswerHead and then into a BodyFraming.
 * findHeadEnd finds where the head ends in the bytes buffered so far. parseAnswerHead splits the
 * status line and hands each field line to FieldLines, which fills the header. answerFraming then
 * reads the framing fields to decide keep-alive, body kind and length, and removes the transfer
 * fields from the header. Each function reports failure as false with an error text.
 */
#include "http/client/answer_reader.hpp"

#include <algorithm>
#include <charconv>

#include "base/quote.hpp"
#include "http/message_head.hpp"

namespace http::client {

// Each line feed is tested for an empty line right after it. For "HTTP/1.1 200 OK\r\n\r\n" the
// first LF is at 16 and bytes 17 and 18 are CR LF, so the result is 19.
std::size_t findHeadEnd(std::string_view bytes, std::size_t from) {
  std::size_t pos = from;
  while ((pos = bytes.find('\n', pos)) != std::string_view::npos) {
    // A line end is "\n" or "\r\n"; the head ends at an empty line.
    std::size_t next = pos + 1;
    if (next < bytes.size() && bytes[next] == '\n') return next + 1;
    if (next + 1 < bytes.size() && bytes[next] == '\r' && bytes[next + 1] == '\n') return next + 2;
    pos = next;
  }
  return std::string_view::npos;
}

namespace {

// Cuts the next line off `rest`, without its "\n" or "\r\n".
std::string_view nextLine(std::string_view& rest) {
  // With no line feed the whole rest is the line, and rest becomes empty.
  std::size_t end = rest.find('\n');
  std::string_view line = rest.substr(0, end);
  rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

bool parseAnswerHead(std::string_view head, AnswerHead& out, std::string& error) {
  std::string_view rest = head;
  std::string_view line = nextLine(rest);
  // The protocol word ends at the first blank, so a status line with no blank is rejected.
  std::size_t blank = line.find(' ');
  if (blank == std::string_view::npos) {
    error = "malformed HTTP response " + base::quoted(line);
    return false;
  }
  std::string_view proto = line.substr(0, blank);
  std::string_view status = line.substr(blank);
  while (!status.empty() && status.front() == ' ') status.remove_prefix(1);
  // Exactly three digits: "2000" is not 200.
  std::string_view code = status.substr(0, status.find(' '));
  // The code is checked before the version, so a line bad in both reports the code.
  if (code.size() != 3 || !(code[0] >= '0' && code[0] <= '9') ||
      !(code[1] >= '0' && code[1] <= '9') || !(code[2] >= '0' && code[2] <= '9')) {
    error = "malformed HTTP status code " + base::quoted(code);
    return false;
  }
  if (!parseHttpVersion(proto, out.protoMajor, out.protoMinor)) {
    error = "malformed HTTP version " + base::quoted(proto);
    return false;
  }
  // For "HTTP/1.1  404 Not Found" status is "404 Not Found" and statusCode is 404. "HTTP/1.1 200"
  // alone gives "200".
  out.status.assign(status);
  out.statusCode = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');

  // Every field line holds a colon and ends in a line feed: what is left
  // once those are gone bounds the names and values.
  const std::size_t lines = std::size_t(std::count(rest.begin(), rest.end(), '\n'));
  // For "A: b\r\n\r\n" that is 2 lines and 8 - 4 = 4 bytes. The min keeps the subtraction from
  // wrapping below zero.
  out.header.reserve(lines, rest.size() - std::min(rest.size(), 2 * lines));
  FieldLines fields;
  while (!rest.empty()) {
    line = nextLine(rest);
    // The empty line ends the fields, and anything after it is ignored.
    if (line.empty()) break;
    std::string_view name;
    FieldLines::Result result = fields.add(line, out.header, &name);
    // A continuation line that has no field before it to extend.
    if (result == FieldLines::Result::kOrphanFold) {
      error = "malformed MIME header initial line: " + std::string(line);
      return false;
    }
    // Only a kOk result carries a name, and that name must be a token.
    if (result == FieldLines::Result::kNoColon ||
        (result == FieldLines::Result::kOk && !isToken(name))) {
      error = "malformed MIME header line: " + std::string(line);
      return false;
    }
  }
  fields.finish(out.header);
  return true;
}

bool answerFraming(AnswerHead& head, std::string_view method, BodyFraming& out,
                   std::string& error) {
  Header& header = head.header;
  const int code = head.statusCode;
  // A version above 1, such as HTTP/2.0 in a status line, counts as 1.1 here.
  const bool http11 = head.protoMajor > 1 || (head.protoMajor == 1 && head.protoMinor >= 1);

  // Keep-alive: HTTP/1.1 keeps unless "close"; HTTP/1.0 only with "keep-alive".
  Header::ValuesRef connection = header.lookup("Connection");
  bool hasClose = headerValuesContainToken(connection, "close");
  // Below HTTP/1 the connection is never kept. HTTP/1.0 stays open only with "keep-alive" and no
  // "close"; a 1.0 answer carrying both closes.
  if (head.protoMajor < 1) {
    out.close = true;
  } else if (head.protoMajor == 1 && head.protoMinor == 0) {
    out.close = hasClose || !headerValuesContainToken(connection, "keep-alive");
  } else {
    out.close = hasClose;
  }

  bool chunked = false;
  // Transfer-Encoding is honoured only from HTTP/1.1 on. For older answers it is ignored, yet it
  // is still removed below.
  if (Header::ValuesRef te = header.lookup("Transfer-Encoding"); te && http11) {
    if (te->size() > 1) {
      error = "too many transfer encodings: " + base::quoted((*te)[0]);
      return false;
    }
    std::string coding((*te)[0]);
    // ASCII lower-casing, so "Chunked" passes and "gzip" does not.
    for (char& c : coding) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (coding != "chunked") {
      error = "unsupported transfer encoding: " + base::quoted((*te)[0]);
      return false;
    }
    chunked = true;
  }
  header.del("Transfer-Encoding");
  header.del("Trailer");

  std::int64_t length = -1;
  LengthCheck cl = checkContentLength(header);
  // Conflicting lengths fail even for a chunked body, whose Content-Length is otherwise dropped.
  if (cl.status == LengthCheck::Status::kDiffer) {
    error = "http: message cannot contain multiple Content-Length headers; got " +
            base::quoted(cl.offending);
    return false;
  }
  // A chunked body ignores Content-Length, even an invalid one.
  if (chunked) {
    header.del("Content-Length");
  } else if (cl.status == LengthCheck::Status::kInvalid) {
    error = "bad Content-Length " + base::quoted(cl.offending);
    return false;
  } else if (cl.status == LengthCheck::Status::kOk) {
    length = cl.length;
  }

  // HEAD, 1xx, 204 and 304 answers never have a body, whatever their fields say.
  const bool noBody = method == "HEAD" || (code >= 100 && code < 200) || code == 204 || code == 304;
  if (noBody) {
    out.kind = BodyFraming::Kind::kNone;
    // A HEAD answer reports the length it announced, or -1 when there is none. Every other
    // bodiless answer reports 0, so a 304 carrying Content-Length: 5 reports 0.
    out.contentLength = (method == "HEAD" && !chunked) ? length : 0;
    return true;
  }
  if (chunked) {
    out.kind = BodyFraming::Kind::kChunked;
    out.contentLength = -1;
  } else if (length >= 0) {
    // Content-Length: 0 needs no body reading, but its length is still reported.
    out.kind = length == 0 ? BodyFraming::Kind::kNone : BodyFraming::Kind::kLength;
    out.length = length;
    out.contentLength = length;
  } else {
    // Without a length the body runs until the upstream closes.
    out.kind = BodyFraming::Kind::kUntilClose;
    out.contentLength = -1;
    out.close = true;
  }
  return true;
}

}  // namespace http::client
