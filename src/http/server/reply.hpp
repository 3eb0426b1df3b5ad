// The reply writer: turns what the handler sets and writes into the status
// line, the header fields and the framed body on the connection, and
// decides whether the connection stays open afterwards.
#pragma once

#include <array>
#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include "http/handler.hpp"

namespace http::server {

inline constexpr std::size_t kReplyBufferBytes = 2048;
inline constexpr std::size_t kWriteBufferBytes = 4096;

// What becomes of a request body that was not read to its end when the
// reply's header goes out.
enum class UnreadBody {
  kNone,      // there was none left: the connection may stay open
  kClose,     // it can't be skipped safely: close after the reply
  kTooLarge,  // too much is left: close, after a pause for the client to read the reply
};

// The connection side of a reply.
class ReplySink {
 public:
  virtual ~ReplySink() = default;
  // Sends bytes to the client; fails once any write has failed.
  virtual asio::awaitable<std::error_code> writeOut(std::string_view bytes) = 0;
  // Settles a request body that is not read to its end (read and drop a
  // small rest, refuse a large one).
  virtual asio::awaitable<UnreadBody> settleBody() = 0;
};

// What the reply needs to know of its request.
struct ReplyRequest {
  bool http11 = true;        // version 1.1 and above
  bool head = false;         // method HEAD
  bool keepAlive10 = false;  // 1.0 that asked for keep-alive in its first "Connection"
  bool askedClose = false;   // "close" in its first "Connection" value
  bool hasBody = false;      // a body announced (length > 0 or chunked)
};

// Everything that decides a reply's head, as values.
struct ReplyHeadInput {
  ReplyRequest request;
  int code = 200;
  const Header* header = nullptr;         // the handler's map as it stands now
  bool final = false;                     // the handler has returned: bodyLen is the whole body
  std::size_t bodyLen = 0;                // body bytes held back so far
  std::string_view firstBody;             // the body's first bytes, for sniffing
  bool aborted = false;                   // the reply broke off
  bool closing = false;                   // already known to close (a body too large to read)
  bool tooLarge = false;                  // ... after a pause
  UnreadBody unread = UnreadBody::kNone;  // what became of an unread request body
  std::string_view date;                  // the current date, used when the map has no "Date"
};

struct ReplyHead {
  std::string bytes;  // the status line, the fields and the empty line
  bool close = false;
  bool tooLarge = false;
  bool chunked = false;
  bool untilClose = false;  // only the end of the connection ends the body
};

// True when the connection closes after this reply whatever the request
// body's rest: the rest is then settled only after the reply has gone out.
bool replyClosesAnyway(const ReplyHeadInput& in);
// The head, and what it decides for the connection.
ReplyHead buildReplyHead(const ReplyHeadInput& in);

class Reply final : public ReplyWriter {
 public:
  // `writeBuffer` is the connection's buffer of kWriteBufferBytes.
  Reply(const ReplyRequest& request, ReplySink& sink, char* writeBuffer);

  Header& header() override { return header_; }
  void writeHeader(int code) override;
  asio::awaitable<std::error_code> write(std::span<const char> bytes) override;
  bool headerSent() const override { return headerSent_; }
  bool resetIfUnsent() override;
  void abort() override { aborted_ = true; }

  // After the handler has returned: status 200 if none was set, the header
  // if it has not gone out, the rest of the body, the last chunk, and
  // everything buffered to the client.
  asio::awaitable<void> finish();

  // The request ran past what the server reads of it: close, with a pause.
  void markTooLarge();

  // Decided once finish() has run.
  bool closeAfter() const;
  bool lingerBeforeClose() const { return tooLarge_; }
  bool failed() const { return failed_; }
  // The handler set no status and wrote nothing.
  bool untouched() const { return status_ == 0; }
  // The body broke off, and only the end of the connection would end it:
  // a clean end would pass it for complete.
  bool cutUntilClose() const { return aborted_ && untilClose_; }

 private:
  asio::awaitable<std::error_code> bodyOut(std::string_view p);
  asio::awaitable<std::error_code> chunkOut(std::string_view p);
  asio::awaitable<std::error_code> bufferedOut(std::string_view p);
  asio::awaitable<std::error_code> flushOut();
  asio::awaitable<std::error_code> sendHeader(std::string_view firstBody, bool final);

  ReplyRequest request_;
  ReplySink& sink_;
  char* wbuf_;
  std::size_t wlen_ = 0;

  Header header_;
  int status_ = 0;
  std::int64_t copiedLength_ = -1;  // a valid "Content-Length" of the header map
  std::int64_t written_ = 0;        // body bytes the handler wrote
  std::array<char, kReplyBufferBytes> body_;
  std::size_t bodyLen_ = 0;

  bool headerSent_ = false;
  bool chunking_ = false;
  bool untilClose_ = false;
  bool closeAfter_ = false;
  bool tooLarge_ = false;
  bool aborted_ = false;
  bool failed_ = false;
};

}  // namespace http::server
