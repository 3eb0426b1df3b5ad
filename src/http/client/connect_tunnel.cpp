/*
 * Opens a tunnel through an HTTP proxy. connectTunnel writes the CONNECT request that
 * connectRequest builds, then reads the proxy's answer in chunks of up to kReadChunk bytes into a
 * ConnectReplyReader until the head is complete or has failed. Only a 200 opens the tunnel, and
 * any bytes read past the head come back as the result, as the tunnel's first data.
 */
#include "http/client/connect_tunnel.hpp"

#include <asio/buffer.hpp>

#include "http/client/answer_reader.hpp"
#include "http/client/request_writer.hpp"
#include "net/net_error.hpp"

namespace http::client {

namespace {

constexpr std::size_t kReadChunk = 4096;
constexpr std::string_view kUnknownStatus = "unknown status code";
constexpr std::string_view kClosedEarly =
    "proxy closed the connection before its answer to CONNECT";

// Appends one header line in "Name: value\r\n" form.
void line(std::string& out, std::string_view name, std::string_view value) {
  out.append(name).append(": ").append(value).append("\r\n");
}

}  // namespace

// For authority "host:443" and no credentials this gives the CONNECT line, then Host and
// User-Agent lines, then a blank line; Proxy-Authorization is added only when given.
std::string connectRequest(std::string_view authority, std::string_view proxyAuthorization) {
  std::string out;
  out.append("CONNECT ").append(authority).append(" HTTP/1.1\r\n");
  line(out, "Host", authority);
  line(out, "User-Agent", kDefaultUserAgent);
  if (!proxyAuthorization.empty()) line(out, "Proxy-Authorization", proxyAuthorization);
  out += "\r\n";
  return out;
}

ConnectReplyReader::ConnectReplyReader(std::size_t maxHeadBytes) : maxHeadBytes_(maxHeadBytes) {}

ConnectReplyReader::State ConnectReplyReader::feed(std::string_view bytes) {
  // Once kOpen or kFailed, more bytes are ignored and the same state is returned.
  if (state_ != State::kNeedMore) return state_;
  buf_.append(bytes);
  const std::size_t end = findHeadEnd(buf_, scanned_);
  if (end == std::string::npos || end > maxHeadBytes_) {
    // With no head end yet, the reader fails only after the buffer passes the limit; otherwise it
    // keeps searching from near the end.
    if (buf_.size() > maxHeadBytes_) {
      error_ = "proxy's answer to CONNECT: head exceeded " + std::to_string(maxHeadBytes_) +
               " bytes; aborted";
      state_ = State::kFailed;
      return state_;
    }
    // The end, when it comes, may begin in the last three bytes seen.
    scanned_ = buf_.size() >= 3 ? buf_.size() - 3 : 0;
    return state_;
  }
  AnswerHead head;
  if (!parseAnswerHead(std::string_view(buf_).substr(0, end), head, error_)) {
    error_ = "proxy's answer to CONNECT: " + error_;
    state_ = State::kFailed;
    return state_;
  }
  // Any status other than 200 fails, other 2xx codes included, with the status text as the error.
  if (head.statusCode != 200) {
    // The status text after the code: "403 Forbidden" tells "Forbidden".
    std::string_view text = head.status;
    text.remove_prefix(std::min<std::size_t>(3, text.size()));
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    // A status holding only the code leaves no text, so the fixed unknown-status message is used.
    error_ = text.empty() ? std::string(kUnknownStatus) : std::string(text);
    state_ = State::kFailed;
    return state_;
  }
  // headEnd_ is kept so that takeLeftover can return the bytes past the head.
  headEnd_ = end;
  state_ = State::kOpen;
  return state_;
}

// The leftover is handed out once; the buffer is cleared, so a second call returns nothing.
std::string ConnectReplyReader::takeLeftover() {
  if (state_ != State::kOpen) return {};
  std::string rest = buf_.substr(headEnd_);
  buf_.clear();
  headEnd_ = 0;
  return rest;
}

asio::awaitable<base::Expected<std::string>> connectTunnel(net::Stream& stream,
                                                           std::string authority,
                                                           std::string proxyAuthorization) {
  const std::string request = connectRequest(authority, proxyAuthorization);
  net::IoResult w = co_await stream.write(asio::buffer(request));
  if (w.ec) {
    co_return base::Error{
        net::opError("write", stream.addresses(), net::syscallError("write", w.ec))};
  }
  ConnectReplyReader reader(kMaxAnswerHeadBytes);
  // One buffer is reused for every read; only its first r.n bytes are fed each time.
  std::string chunk(kReadChunk, '\0');
  while (reader.state() == ConnectReplyReader::State::kNeedMore) {
    net::IoResult r = co_await stream.readSome(std::span<char>(chunk));
    // An end before the head is complete gets its own message; other errors read as read errors
    // naming the stream's addresses.
    if (r.ec == asio::error::eof) co_return base::Error{std::string(kClosedEarly)};
    if (r.ec) {
      co_return base::Error{
          net::opError("read", stream.addresses(), net::syscallError("read", r.ec))};
    }
    reader.feed(std::string_view(chunk).substr(0, r.n));
  }
  if (reader.state() == ConnectReplyReader::State::kFailed) co_return base::Error{reader.error()};
  // Bytes the proxy sent after its head already belong to the tunnel, so they are returned to the
  // caller.
  co_return reader.takeLeftover();
}

}  // namespace http::client
