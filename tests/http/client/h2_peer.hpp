// An HTTP/2 server for the client's tests: an nghttp2 server session over one
// end of an in-memory stream pair, driven by the test. It records what each
// request brought and answers only when told to, so that a test sets up
// every interleaving it needs without sockets or sleeps.
#pragma once

#include <nghttp2/nghttp2.h>

#include <asio/awaitable.hpp>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/event.hpp"
#include "net/memory_stream.hpp"

namespace qftest {

using Fields = std::vector<std::pair<std::string, std::string>>;

class H2Peer : public std::enable_shared_from_this<H2Peer> {
 public:
  struct Request {
    std::int32_t id = 0;
    Fields fields;  // as received, pseudo-header fields first
    std::string body;
    Fields trailer;
    bool complete = false;  // the client ended its side
    bool closed = false;
    std::uint32_t closeCode = 0;  // the error code that closed the stream
    // The answer on its way out.
    std::string out;
    bool outEnd = false;
    bool deferred = false;
    Fields outTrailer;

    std::string field(std::string_view name) const;  // first value, "" when absent
    std::size_t count(std::string_view name) const;
  };

  // Starts the session; `settings` go out in the server's first SETTINGS.
  static std::shared_ptr<H2Peer> start(std::unique_ptr<net::MemoryStream> stream,
                                       std::vector<nghttp2_settings_entry> settings = {});
  ~H2Peer();

  // Completes once pred() holds; pred is tried after every event.
  asio::awaitable<void> until(std::function<bool()> pred);
  // The request of stream `id`, recorded from its first HEADERS on.
  Request* request(std::int32_t id);
  std::vector<std::int32_t> ids() const;

  // Sends the answer's head; DATA follows from push(), and finish() ends it.
  void respond(std::int32_t id, std::string status, Fields fields = {}, bool endStream = false);
  void push(std::int32_t id, std::string_view bytes);
  void finish(std::int32_t id, Fields trailer = {});
  // Head and whole body at once.
  void answer(std::int32_t id, std::string status, Fields fields, std::string body);
  void reset(std::int32_t id, std::uint32_t code);
  void goaway(std::int32_t lastId, std::uint32_t code = NGHTTP2_NO_ERROR);
  // Bytes written as they are, past the session.
  asio::awaitable<void> raw(std::string bytes);
  // Bytes of stream `id`'s answer that the client's window still takes.
  std::int32_t clientWindow(std::int32_t id);
  std::size_t dataSent(std::int32_t id) { return sent_[id]; }
  // Ends the connection, without GOAWAY.
  void drop();
  net::MemoryStream& stream() { return *stream_; }

 private:
  struct Callbacks;
  explicit H2Peer(std::unique_ptr<net::MemoryStream> stream);
  asio::awaitable<void> readLoop();
  asio::awaitable<void> writeLoop();
  void kick();

  std::unique_ptr<net::MemoryStream> stream_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, Request> requests_;
  std::map<std::int32_t, std::size_t> sent_;
  base::Event changed_;
  base::Event wantWrite_;
  bool closed_ = false;
};

// One HEADERS frame that ends the stream, its block written with literal
// fields that touch no compression table: for answers that the server's
// session refuses to produce, such as a malformed status.
std::string rawHeadersFrame(std::int32_t id, const Fields& fields, bool endStream);

}  // namespace qftest
