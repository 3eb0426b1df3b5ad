/*
 * Turns a handler's status, fields and body writes into bytes on the wire. Writes land first in
 * body_, a reply buffer; when it fills, chunkOut sends the head on first use, adds chunk framing
 * if chosen, and passes bytes to bufferedOut, which gathers them in wbuf_ for sink_.writeOut. The
 * head is built only at that first flush or at finish, so a body that fits whole in body_ gets an
 * exact Content-Length. A failed sink write sets failed_, and every later write then returns
 * kWriteFailed. The expected order is writeHeader at most once, any number of write calls, then
 * finish once.
 */
#include "http/server/reply.hpp"

#include <cstdio>
#include <cstring>
#include <optional>

#include "base/log.hpp"
#include "base/quote.hpp"
#include "http/date.hpp"
#include "http/server/errors.hpp"
#include "http/sniff.hpp"
#include "http/status.hpp"

namespace http::server {
namespace {

void appendField(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += ": ";
  out += value;
  out += "\r\n";
}

struct Connection {
  std::string connection;  // our own "Connection" field, "" for none
  bool close = false;
};

// True when the head will carry Content-Length: set by the handler, or computed by finish before
// anything was flushed, unless the request is a HEAD with nothing buffered or the reply was
// aborted.
bool hasLength(const ReplyHeadInput& in) {
  const bool bodyAllowed = statusAllowsBody(in.code);
  if (!bodyAllowed) return false;
  if (in.header->has("Content-Length")) return true;
  return in.final && !(in.request.head && in.bodyLen == 0) && !in.aborted;
}

// The keep-alive rules that don't depend on the body's rest.
Connection connectionRules(const ReplyHeadInput& in) {
  Connection c;
  const ReplyRequest& r = in.request;
  c.close = in.closing || in.aborted;  // a broken reply ends the connection
  // A keep-alive request that did not ask to close stays open only if the reply can end without
  // the close: a HEAD, a length, or a status with no body.
  if (r.keepAlive10 && !r.askedClose && (r.head || hasLength(in) || !statusAllowsBody(in.code))) {
    if (!in.header->has("Connection")) c.connection = "keep-alive";
  } else if (!r.http11 || r.askedClose) {
    c.close = true;
  }
  // Only an exact "close" counts here; the token check below also covers lists such as "close,
  // foo".
  if (in.header->get("Connection") == "close") c.close = true;
  return c;
}

}  // namespace

bool replyClosesAnyway(const ReplyHeadInput& in) {
  return connectionRules(in).close;
}

ReplyHead buildReplyHead(const ReplyHeadInput& in) {
  ReplyHead out;
  Header h = *in.header;
  const int code = in.code;
  const ReplyRequest& r = in.request;
  const bool bodyAllowed = statusAllowsBody(code);
  if (!bodyAllowed) {
    h.del("Content-Length");
    h.del("Transfer-Encoding");
    if (code == 304) h.del("Content-Type");
  }
  // An empty view means the server adds no Date and the handler's own field is kept.
  std::string_view date = h.has("Date") ? std::string_view() : in.date;

  std::string length;
  // Reached only when finish builds the head before any flush, so bodyLen is the whole body: 5
  // buffered bytes give "Content-Length: 5".
  if (in.final && bodyAllowed && !h.has("Content-Length") && !(r.head && in.bodyLen == 0) &&
      !in.aborted) {
    length = std::to_string(in.bodyLen);
  }
  const bool framedByLength = !length.empty() || h.has("Content-Length");

  Connection c = connectionRules(in);
  out.tooLarge = in.tooLarge;
  // The unread request body matters only for a connection meant to stay open; kTooLarge also marks
  // the head so the caller knows the close comes from the body left unread.
  if (!c.close) {
    switch (in.unread) {
      case UnreadBody::kNone:
        break;
      case UnreadBody::kClose:
        c.close = true;
        break;
      case UnreadBody::kTooLarge:
        c.close = true;
        out.tooLarge = true;
        break;
    }
  }
  if (out.tooLarge) {
    h.del("Connection");
    c.connection = "close";
  }

  std::string contentType;
  if (bodyAllowed && !h.has("Content-Type") && !in.firstBody.empty()) {
    contentType = detectContentType(in.firstBody);
  }

  std::string_view transferEncoding;
  // With no length, HTTP/1.1 gets chunked framing, and HTTP/1.0 can only be ended by closing the
  // connection.
  if (r.head || !bodyAllowed || framedByLength) {
    // framed by its length, or no body at all
  } else if (r.http11) {
    out.chunked = true;
    transferEncoding = "chunked";
  } else {
    c.close = true;  // the end of the connection ends the body
    out.untilClose = true;
  }

  // When closing, a handler's Connection field without the close token is replaced by the
  // server's; for HTTP/1.0 none is written.
  if (c.close && !valueContainsToken(h.get("Connection"), "close")) {
    h.del("Connection");
    c.connection = r.http11 ? "close" : "";
  }
  out.close = c.close;

  std::string& bytes = out.bytes;
  bytes = statusLine(r.http11, code);
  // The handler's fields go first, each value passed through sanitizeFieldValue, then the server's
  // own fields.
  for (const auto& [name, values] : h) {
    for (std::string_view v : values) appendField(bytes, name, sanitizeFieldValue(v));
  }
  if (!date.empty()) appendField(bytes, "Date", date);
  if (!length.empty()) appendField(bytes, "Content-Length", length);
  if (!contentType.empty()) appendField(bytes, "Content-Type", contentType);
  if (!c.connection.empty()) appendField(bytes, "Connection", c.connection);
  if (!transferEncoding.empty()) appendField(bytes, "Transfer-Encoding", transferEncoding);
  bytes += "\r\n";
  return out;
}

Reply::Reply(const ReplyRequest& request, ReplySink& sink, char* writeBuffer)
    : request_(request), sink_(sink), wbuf_(writeBuffer) {}

void Reply::writeHeader(int code) {
  // An out-of-range code throws even after the head has gone out; a valid later code is ignored.
  if (code < 100 || code > 999) throw Panic("invalid WriteHeader code " + std::to_string(code));
  if (status_ != 0 || headerSent_) return;  // the first status set is the one that counts
  status_ = code;
  // The handler's Content-Length is captured when the status is set, and later writes are held to
  // it; a value that does not parse is logged and dropped, so the reply is framed another way.
  if (Header::ValuesRef cl = header_.lookup("Content-Length")) {
    std::string value = cl->empty() ? std::string() : std::string((*cl)[0]);
    if (std::optional<std::int64_t> n = parseContentLength(value)) {
      copiedLength_ = *n;
    } else {
      base::logMessage("http: invalid Content-Length of " + base::quoted(value));
      header_.del("Content-Length");
    }
  }
}

// Clears everything the handler set so that a different reply can replace it; false once the head
// is out, since nothing can be taken back.
bool Reply::resetIfUnsent() {
  if (headerSent_) return false;
  header_.clear();
  status_ = 0;
  copiedLength_ = -1;
  written_ = 0;
  bodyLen_ = 0;
  aborted_ = false;
  return true;
}

void Reply::markTooLarge() {
  tooLarge_ = true;
  closeAfter_ = true;
}

bool Reply::closeAfter() const {
  // For example, a declared length of 10 with 7 bytes written leaves the client unable to find the
  // next reply, so the connection must close.
  if (closeAfter_ || failed_ || aborted_) return true;
  // A body that fell short of (or was cut at) its announced length leaves
  // the client unable to find the next reply.
  return copiedLength_ >= 0 && !request_.head && statusAllowsBody(status_) &&
         written_ != copiedLength_;
}

asio::awaitable<std::error_code> Reply::write(std::span<const char> bytes) {
  if (failed_) co_return ServerError::kWriteFailed;
  if (status_ == 0) writeHeader(200);
  if (!statusAllowsBody(status_)) co_return ServerError::kBodyNotAllowed;
  auto n = static_cast<std::int64_t>(bytes.size());
  // The check comes before anything is sent: with length 10 and 8 written, a 3-byte write is
  // refused whole and written_ stays 8.
  if (copiedLength_ >= 0 && written_ + n > copiedLength_) co_return ServerError::kContentLength;
  written_ += n;
  std::error_code ec = co_await bodyOut(std::string_view(bytes.data(), bytes.size()));
  co_return ec;
}

asio::awaitable<std::error_code> Reply::bodyOut(std::string_view p) {
  // With f free bytes in body_ and a longer p, f bytes top it up, the full buffer goes out as one
  // chunk, and the loop continues on the rest; an empty buffer lets a too-large p go out whole as
  // a single chunk.
  while (p.size() > kReplyBufferBytes - bodyLen_) {
    if (bodyLen_ == 0) {
      // A large write goes straight through.
      std::error_code ec = co_await chunkOut(p);
      co_return ec;
    }
    std::size_t n = kReplyBufferBytes - bodyLen_;
    std::memcpy(body_.data() + bodyLen_, p.data(), n);
    bodyLen_ += n;
    p.remove_prefix(n);
    std::error_code ec = co_await chunkOut(std::string_view(body_.data(), bodyLen_));
    bodyLen_ = 0;
    if (ec) co_return ec;
  }
  if (!p.empty()) std::memcpy(body_.data() + bodyLen_, p.data(), p.size());
  bodyLen_ += p.size();
  co_return std::error_code{};
}

asio::awaitable<std::error_code> Reply::chunkOut(std::string_view p) {
  if (!headerSent_) {
    std::error_code ec = co_await sendHeader(p, false);
    if (ec) co_return ec;
  }
  // A HEAD reply sends its head but drops body bytes; an empty p is skipped because its chunk
  // header "0\r\n" would end the body.
  if (request_.head || p.empty()) co_return std::error_code{};
  if (!chunking_) {
    std::error_code ec = co_await bufferedOut(p);
    co_return ec;
  }
  char size[24];
  // The chunk size in hex followed by CRLF: 300 bytes give "12c\r\n".
  int len = std::snprintf(size, sizeof size, "%zx\r\n", p.size());
  std::error_code ec = co_await bufferedOut(std::string_view(size, len));
  if (!ec) ec = co_await bufferedOut(p);
  if (!ec) ec = co_await bufferedOut("\r\n");
  co_return ec;
}

asio::awaitable<std::error_code> Reply::bufferedOut(std::string_view p) {
  if (failed_) co_return ServerError::kWriteFailed;
  // Fills wbuf_ to capacity and flushes it until the rest fits; a p larger than the whole buffer
  // with nothing pending is written directly.
  while (p.size() > kWriteBufferBytes - wlen_) {
    if (wlen_ == 0) {
      // Larger than the whole buffer: no point copying it first.
      std::error_code ec = co_await sink_.writeOut(p);
      if (ec) failed_ = true;
      co_return ec;
    }
    std::size_t n = kWriteBufferBytes - wlen_;
    std::memcpy(wbuf_ + wlen_, p.data(), n);
    wlen_ += n;
    p.remove_prefix(n);
    std::error_code ec = co_await flushOut();
    if (ec) co_return ec;
  }
  if (!p.empty()) std::memcpy(wbuf_ + wlen_, p.data(), p.size());
  wlen_ += p.size();
  co_return std::error_code{};
}

asio::awaitable<std::error_code> Reply::flushOut() {
  if (failed_) co_return ServerError::kWriteFailed;
  if (wlen_ == 0) co_return std::error_code{};
  std::error_code ec = co_await sink_.writeOut(std::string_view(wbuf_, wlen_));
  // The length is cleared even when the write fails; failed_ then blocks any further output.
  wlen_ = 0;
  if (ec) failed_ = true;
  co_return ec;
}

asio::awaitable<std::error_code> Reply::sendHeader(std::string_view firstBody, bool final) {
  // Marked before any await, so resetIfUnsent and writeHeader treat the head as committed while
  // settleBody is suspended.
  headerSent_ = true;
  std::string date;
  if (!header_.has("Date")) date = httpDateNow();
  ReplyHeadInput in;
  in.request = request_;
  in.code = status_;
  in.header = &header_;
  in.final = final;
  in.bodyLen = bodyLen_;
  in.firstBody = firstBody;
  in.aborted = aborted_;
  in.closing = closeAfter_;
  in.tooLarge = tooLarge_;
  in.date = date;
  // A connection that closes anyway settles the body's rest only after the
  // reply has gone out, so that nothing holds the reply back.
  if (request_.hasBody && !replyClosesAnyway(in)) {
    UnreadBody unread = co_await sink_.settleBody();
    in.unread = unread;
  }
  ReplyHead head = buildReplyHead(in);
  // The framing and close decisions made while building the head govern every later chunkOut and
  // closeAfter.
  closeAfter_ = head.close;
  tooLarge_ = head.tooLarge;
  chunking_ = head.chunked;
  untilClose_ = head.untilClose;
  std::error_code ec = co_await bufferedOut(head.bytes);
  co_return ec;
}

asio::awaitable<void> Reply::finish() {
  // Builds the head with final set when nothing was flushed, so the buffered rest sets
  // Content-Length, then sends that rest and, for an unaborted chunked body, the terminating zero
  // chunk before the last flush; an aborted chunked reply ends without it.
  if (status_ == 0) writeHeader(200);
  std::string_view rest(body_.data(), bodyLen_);
  if (!headerSent_) {
    (void)co_await sendHeader(rest, true);
  }
  if (!rest.empty()) {
    (void)co_await chunkOut(rest);
  }
  // Cleared only after sendHeader has read bodyLen_ as the body's length.
  bodyLen_ = 0;
  if (chunking_ && !aborted_) {
    (void)co_await bufferedOut("0\r\n\r\n");
  }
  (void)co_await flushOut();
}

}  // namespace http::server
