/*
 * Runs HTTP/2 client requests over one byte stream using an nghttp2 session. `readLoop` feeds
 * received bytes to the session, and `writeLoop` drains the session's output to the stream in
 * batches. The session callbacks record each answer in a shared `Stream` record and wake the
 * coroutines waiting on its `changed` event. `roundTrip` expects a slot already taken with
 * `reserve()`. It submits the request, sends any request body alongside, and waits for the
 * answer's head, handing back an `H2Body` that returns flow-control window as it is read. Session
 * and `Stream` state are touched only on the connection's executor: callers reach it with
 * `onStrand` or `post`, and `shutdown` fails every open stream at once.
 */
#include "http/client/h2_connection.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/ssl/error.hpp>
#include <asio/this_coro.hpp>
#include <cstring>

#include "base/quote.hpp"
#include "http/client/body_error.hpp"
#include "http/client/gzip_body.hpp"
#include "http/on_strand.hpp"
#include "net/net_error.hpp"

namespace http::client {

namespace {

constexpr std::size_t kReadChunk = 32768;
constexpr std::size_t kBodyChunk = 32768;
// Bytes of a request body held for the session before the body's reader waits.
constexpr std::size_t kBodyHighWater = 65536;
// Bytes gathered from the session before they go to the stream in one write.
constexpr std::size_t kWriteBatch = 65536;
// How long `awaitContinue` holds back a request body while waiting for "100 Continue" before
// sending it anyway.
constexpr std::chrono::seconds kContinueWait{1};

class ErrorCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "http.client.h2"; }
  std::string message(int value) const override {
    switch (static_cast<H2Error>(value)) {
      case H2Error::kStreamReset:
        return "http2: stream reset by the server";
      case H2Error::kConnectionLost:
        return "http2: connection lost before the end of the body";
      case H2Error::kCanceled:
        return "http2: request canceled";
    }
    return "http2: error";
  }
};

std::string codeName(std::uint32_t code) {
  return nghttp2_http2_strerror(code);
}

// A status field of exactly three digits, 100 to 999.
int parseStatus(std::string_view value) {
  if (value.size() != 3) return -1;
  int code = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return -1;
    code = code * 10 + (c - '0');
  }
  return code >= 100 ? code : -1;
}

}  // namespace

// A function-local static, so every `H2Error` code shares one category object.
const std::error_category& h2ErrorCategory() {
  static const ErrorCategory category;
  return category;
}

struct H2Connection::Stream {
  explicit Stream(const asio::any_io_executor& ex) : changed(ex) {}

  // Stays -1 until `submit` gets an id from the session.
  std::int32_t id = -1;
  base::Event changed;  // notified on every change below

  // The answer.
  int status = 0;
  Header header;
  Header trailer;
  // Sums each field's name and value plus 32, the HTTP/2 header-list size measure, and checks it
  // against `maxHeaderListBytes`.
  std::size_t headerBytes = 0;
  bool seen100 = false;
  bool continueWaitOver = false;  // a second has passed without "100 Continue"
  bool headDone = false;
  bool bodyless = false;  // an interim answer handed back as the final one
  std::string data;       // DATA received and not read yet
  // Read offset into `data`. Both are reset once everything has been read, so the buffer does not
  // grow without end.
  std::size_t dataPos = 0;
  bool ended = false;   // the server ended its side
  bool closed = false;  // the session has let go of the stream
  bool headersSent = false;
  bool malformed = false;
  bool remoteReset = false;
  bool canceled = false;
  bool bodyClosed = false;  // the answer's reader has closed its body
  std::string error;        // why the request failed before its head
  bool retryable = false;
  std::error_code bodyError;  // why the body broke off

  // The request body on its way out.
  bool reused = false;  // other requests went on the connection before
  bool hasBody = false;
  std::string out;
  std::size_t outPos = 0;
  bool outEnded = false;
  bool outFailed = false;
  // Set when `readRequestBody` found nothing to send. `feedBody` then resumes the data once more
  // arrives.
  bool deferred = false;
  Header outTrailer;

  std::shared_ptr<CancelState> cancel;
  bool lost = false;  // the connection ended before the answer's head
};

// The session's callbacks: each finds the connection through user_data.
struct SessionCallbacks {
  // `user_data` is the `this` that `init` handed to `nghttp2_session_client_new2`.
  static H2Connection& conn(void* user) { return *static_cast<H2Connection*>(user); }

  static std::shared_ptr<H2Connection::Stream> find(H2Connection& c, std::int32_t id) {
    auto it = c.streams_.find(id);
    return it == c.streams_.end() ? nullptr : it->second;
  }

  static int onBeginHeaders(nghttp2_session*, const nghttp2_frame*, void*) { return 0; }

  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                      size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    H2Connection& c = conn(user);
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    auto s = find(c, frame->hd.stream_id);
    if (!s) return 0;
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    // Example: "content-type: text/html" adds 12 + 9 + 32 = 53 bytes.
    s->headerBytes += namelen + valuelen + 32;
    if (s->headerBytes > c.settings_.maxHeaderListBytes) {
      if (!s->headDone && s->error.empty()) {
        s->error = "http: server response headers exceeded " +
                   std::to_string(c.settings_.maxHeaderListBytes) + " bytes; aborted";
      }
      // Returning this makes nghttp2 reset the stream. The error set above stays, because
      // `streamClosed` only fills an empty error.
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    // HEADERS arriving after the head are trailers, and pseudo-fields in them are dropped.
    if (s->headDone) {
      if (!n.empty() && n[0] != ':') s->trailer.add(n, v);
      return 0;
    }
    if (n == ":status") {
      s->status = parseStatus(v);
      if (s->status < 0) {
        s->malformed = true;
        if (s->error.empty()) s->error = "http2: server sent a malformed status " + base::quoted(v);
        return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
      }
      return 0;
    }
    if (!n.empty() && n[0] != ':') s->header.add(n, v);
    return 0;
  }

  static int onFrameRecv(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    H2Connection& c = conn(user);
    switch (frame->hd.type) {
      case NGHTTP2_SETTINGS:
        // Only a non-ACK SETTINGS frame carries the server's values. `reserve` compares active
        // streams against this limit.
        if (!(frame->hd.flags & NGHTTP2_FLAG_ACK)) {
          c.maxStreams_.store(nghttp2_session_get_remote_settings(
              session, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS));
        }
        return 0;
      case NGHTTP2_GOAWAY:
        c.goingAway_.store(true);
        // `streamClosed` and `shutdown` mark streams above this id as retryable.
        c.goawayLastId_ = frame->goaway.last_stream_id;
        if (frame->goaway.error_code != NGHTTP2_NO_ERROR) {
          c.lostReason_ = "http2: server sent GOAWAY with " + codeName(frame->goaway.error_code);
        }
        return 0;
      case NGHTTP2_RST_STREAM:
        if (auto s = find(c, frame->hd.stream_id)) s->remoteReset = true;
        return 0;
      case NGHTTP2_HEADERS: {
        auto s = find(c, frame->hd.stream_id);
        if (!s) return 0;
        if (!s->headDone && (frame->hd.flags & NGHTTP2_FLAG_END_HEADERS)) {
          // Only the first "100 Continue" is skipped. Any other interim status, such as a second
          // 100 or a 103, becomes the head and is flagged bodyless through status < 200.
          if (s->status == 100 && !s->seen100) {
            // One "100 Continue" is skipped; the final answer follows.
            s->seen100 = true;
            s->status = 0;
            s->header.clear();
            s->headerBytes = 0;
          } else if (s->status > 0) {
            s->headDone = true;
            s->bodyless = s->status < 200;
          }
        }
        // END_STREAM on HEADERS covers both a head without a body and trailers.
        if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) s->ended = true;
        s->changed.notify();
        return 0;
      }
      case NGHTTP2_DATA:
        // The DATA payload itself arrives through `onDataChunk`. Only the end of the stream is
        // noted here.
        if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
          if (auto s = find(c, frame->hd.stream_id)) {
            s->ended = true;
            s->changed.notify();
          }
        }
        return 0;
      default:
        return 0;
    }
  }

  static int onInvalidFrameRecv(nghttp2_session*, const nghttp2_frame* frame, int libError,
                                void* user) {
    H2Connection& c = conn(user);
    // Returning 0 leaves the handling of the bad frame to nghttp2. The stream is only flagged, and
    // an error is kept if the head has not yet come.
    if (auto s = find(c, frame->hd.stream_id)) {
      s->malformed = true;
      if (s->error.empty() && !s->headDone)
        s->error =
            std::string("http2: server sent a malformed answer: ") + nghttp2_strerror(libError);
    }
    return 0;
  }

  static int onDataChunk(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len,
                         void* user) {
    H2Connection& c = conn(user);
    // The connection's window goes back at once, so that a stream whose
    // reader is slow holds up nobody else.
    c.unconsumed_ += len;
    auto s = find(c, id);
    // Data for an unknown, canceled or body-closed stream is dropped, though it still counts
    // toward the connection window above.
    if (!s || s->bodyClosed || s->canceled) return 0;
    // Compacts a fully read buffer before appending, so old bytes do not pile up.
    if (s->dataPos > 0 && s->dataPos == s->data.size()) {
      s->data.clear();
      s->dataPos = 0;
    }
    s->data.append(reinterpret_cast<const char*>(data), len);
    s->changed.notify();
    return 0;
  }

  static int onFrameSend(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type == NGHTTP2_HEADERS) {
      if (auto s = find(conn(user), frame->hd.stream_id)) s->headersSent = true;
    }
    return 0;
  }

  static int onFrameNotSend(nghttp2_session*, const nghttp2_frame* frame, int libError,
                            void* user) {
    H2Connection& c = conn(user);
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    auto s = find(c, frame->hd.stream_id);
    if (!s) return 0;
    // The request never left: the server going away is the usual cause.
    if (s->error.empty()) {
      s->error = std::string("http2: request not sent: ") + nghttp2_strerror(libError);
      s->retryable = true;
    }
    // REFUSED_STREAM keeps the request retryable. The error was already set here, so
    // `streamClosed` does not overwrite it.
    c.streamClosed(frame->hd.stream_id, NGHTTP2_REFUSED_STREAM);
    return 0;
  }

  static int onStreamClose(nghttp2_session*, int32_t id, uint32_t code, void* user) {
    conn(user).streamClosed(id, code);
    return 0;
  }

  static ssize_t readRequestBody(nghttp2_session* session, int32_t id, uint8_t* buf, size_t length,
                                 uint32_t* flags, nghttp2_data_source* source, void*) {
    // `source->ptr` is the raw `Stream` pointer set in `submit`. Queued bytes go out up to
    // `length`, and the notify wakes `feedBody` when it is waiting above its high-water mark.
    auto* s = static_cast<H2Connection::Stream*>(source->ptr);
    std::size_t avail = s->out.size() - s->outPos;
    if (avail > 0) {
      std::size_t n = std::min(avail, length);
      std::memcpy(buf, s->out.data() + s->outPos, n);
      s->outPos += n;
      if (s->outPos == s->out.size()) {
        s->out.clear();
        s->outPos = 0;
      }
      s->changed.notify();
      return static_cast<ssize_t>(n);
    }
    // A body that failed is cut off with a reset: the server must not take
    // what it got for a whole request.
    if (s->outFailed) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    // End of body: EOF is flagged. If trailers are submitted, NO_END_STREAM lets the trailer
    // HEADERS end the stream instead of this DATA.
    if (s->outEnded) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      if (!s->outTrailer.empty()) {
        std::vector<std::pair<std::string, std::string>> fields;
        for (const auto& [name, values] : s->outTrailer) {
          std::string lower(name);
          // HTTP/2 field names go out lowercased, and each value of a repeated name becomes its
          // own field.
          std::transform(lower.begin(), lower.end(), lower.begin(),
                         [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
          for (const auto& value : values) fields.emplace_back(lower, sanitizeFieldValue(value));
        }
        std::vector<nghttp2_nv> nva;
        for (auto& [name, value] : fields) {
          nva.push_back({reinterpret_cast<uint8_t*>(name.data()),
                         reinterpret_cast<uint8_t*>(value.data()), name.size(), value.size(),
                         NGHTTP2_NV_FLAG_NONE});
        }
        if (nghttp2_submit_trailer(session, id, nva.data(), nva.size()) == 0)
          *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
      }
      return 0;
    }
    // No bytes are queued yet, so the data is paused. `feedBody` resumes it when the next chunk
    // arrives.
    s->deferred = true;
    return NGHTTP2_ERR_DEFERRED;
  }
};

// The answer's body: reads take the stream's DATA as it has come, and give
// the stream's window back for what they took.
class H2Body : public Body {
 public:
  H2Body(std::shared_ptr<H2Connection> conn, std::shared_ptr<H2Connection::Stream> s)
      : conn_(std::move(conn)), s_(std::move(s)) {}
  ~H2Body() override { close(); }

  asio::awaitable<ReadResult> read(std::span<char> buf) override {
    if (closed_) co_return ReadResult{0, makeError(BodyError::kClosed)};
    if (buf.empty()) co_return ReadResult{};
    auto conn = conn_;
    // `readData` runs on the connection's executor. The local copy of `conn` keeps the connection
    // alive across the await.
    ReadResult r = co_await onStrand(conn->executor(), conn->readData(s_, buf));
    // The trailer is copied once, at EOF. Until then `trailer()` returns null.
    if (r.ec == asio::error::eof && !s_->trailer.empty() && !trailerSeen_) {
      trailer_ = s_->trailer;
      trailerSeen_ = true;
    }
    co_return r;
  }

  void close() override {
    if (closed_) return;
    closed_ = true;
    // Posted because `close` can run on any thread, including from the destructor. The lambda
    // holds both shared pointers until `finishBody` has run.
    asio::post(conn_->executor(), [conn = conn_, s = s_] { conn->finishBody(s); });
  }

  const Header* trailer() const override { return trailerSeen_ ? &trailer_ : nullptr; }

 private:
  std::shared_ptr<H2Connection> conn_;
  std::shared_ptr<H2Connection::Stream> s_;
  bool closed_ = false;
  bool trailerSeen_ = false;
  Header trailer_;
};

H2Connection::H2Connection(std::unique_ptr<net::Stream> stream, H2Settings settings)
    : executor_(stream->executor()),
      stream_(std::move(stream)),
      settings_(settings),
      wantWrite_(std::make_unique<base::Event>(executor_)),
      idleTimer_(executor_) {}

H2Connection::~H2Connection() {
  if (session_) nghttp2_session_del(session_);
}

std::shared_ptr<H2Connection> H2Connection::start(std::unique_ptr<net::Stream> stream,
                                                  H2Settings settings) {
  std::shared_ptr<H2Connection> c(new H2Connection(std::move(stream), settings));
  // Nothing else knows the connection yet: the session is made here, and
  // only touched on the executor from now on.
  c->init();
  // The loops are spawned from within the executor, and each holds its own `shared_ptr` to the
  // connection.
  asio::post(c->executor_, [c] {
    asio::co_spawn(c->executor_, c->readLoop(), asio::detached);
    asio::co_spawn(c->executor_, c->writeLoop(), asio::detached);
  });
  return c;
}

void H2Connection::init() {
  nghttp2_session_callbacks* cb = nullptr;
  nghttp2_session_callbacks_new(&cb);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cb, SessionCallbacks::onBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cb, SessionCallbacks::onHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cb, SessionCallbacks::onFrameRecv);
  nghttp2_session_callbacks_set_on_invalid_frame_recv_callback(
      cb, SessionCallbacks::onInvalidFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, SessionCallbacks::onDataChunk);
  nghttp2_session_callbacks_set_on_frame_send_callback(cb, SessionCallbacks::onFrameSend);
  nghttp2_session_callbacks_set_on_frame_not_send_callback(cb, SessionCallbacks::onFrameNotSend);
  nghttp2_session_callbacks_set_on_stream_close_callback(cb, SessionCallbacks::onStreamClose);
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  // Windows are given back by hand: the connection's on arrival, a
  // stream's as its reader takes the bytes.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  nghttp2_session_client_new2(&session_, cb, this, opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cb);

  // Server push is turned off, and the stream window and header-list limit come from the settings.
  const nghttp2_settings_entry entries[] = {
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, settings_.streamWindow},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, settings_.maxHeaderListBytes},
  };
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, entries, std::size(entries));
  // Stream 0 is the connection itself, so this sets the connection-wide receive window.
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0,
                                        static_cast<int32_t>(settings_.connectionWindow));
  armIdle();
}

// Compare-and-swap loop: on failure `current` is reloaded, and the checks run again. A slot is
// refused once the connection is closed or going away, or when it reaches the server's
// concurrent-stream limit, capped at 2^30 to fit an int. Each slot taken is given back by `submit`
// or `roundTrip` on failure, or by `streamClosed` or `shutdown`.
bool H2Connection::reserve() {
  int current = active_.load();
  do {
    if (closed_.load() || goingAway_.load() ||
        current >= static_cast<int>(std::min<std::uint32_t>(maxStreams_.load(), 1u << 30))) {
      return false;
    }
  } while (!active_.compare_exchange_weak(current, current + 1));
  return true;
}

void H2Connection::close() {
  // Posted so that `shutdown` runs on the executor, where the session and streams live.
  asio::post(executor_, [self = shared_from_this()] {
    self->shutdown("http2: connection closed by the client");
  });
}

void H2Connection::kick() {
  wantWrite_->set();
}

// The timer only runs while no stream is active. It holds a weak pointer, so it does not keep the
// connection alive.
void H2Connection::armIdle() {
  if (closed_.load() || active_.load() > 0) return;
  idleTimer_.expires_after(settings_.idleTimeout);
  idleTimer_.async_wait([weak = weak_from_this()](std::error_code ec) {
    auto self = weak.lock();
    if (ec || !self || self->closed_.load() || self->active_.load() > 0) return;
    // Nobody used it for a while: say goodbye, and the writer ends the
    // connection once that has gone out.
    self->goingAway_.store(true);
    nghttp2_session_terminate_session(self->session_, NGHTTP2_NO_ERROR);
    self->kick();
  });
}

asio::awaitable<void> H2Connection::readLoop() {
  auto self = shared_from_this();
  std::unique_ptr<char[]> buf(new char[kReadChunk]);
  while (!closed_.load()) {
    net::IoResult r = co_await stream_->readSome(std::span<char>(buf.get(), kReadChunk));
    if (closed_.load()) break;
    if (r.n > 0) {
      ssize_t rv =
          nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(buf.get()), r.n);
      // The connection window is given back only after a successful `mem_recv`, for everything the
      // DATA callbacks counted.
      if (unconsumed_ > 0 && rv >= 0) {
        nghttp2_session_consume_connection(session_, unconsumed_);
        unconsumed_ = 0;
      }
      if (rv < 0) {
        shutdown(std::string("http2: ") + nghttp2_strerror(static_cast<int>(rv)));
        break;
      }
      // Received frames can make the session queue replies, such as SETTINGS or PING
      // acknowledgements, so the writer is woken.
      kick();
    }
    if (r.ec) {
      // A clean EOF or a truncated TLS close counts as the server hanging up. A reason recorded
      // from GOAWAY takes precedence.
      if (r.ec == asio::error::eof || r.ec == asio::ssl::error::stream_truncated) {
        shutdown(lostReason_.empty() ? "http2: server closed the connection" : lostReason_);
      } else {
        shutdown(net::opError("read", stream_->addresses(), net::syscallError("read", r.ec)));
      }
      break;
    }
  }
}

asio::awaitable<void> H2Connection::writeLoop() {
  auto self = shared_from_this();
  std::string out;
  while (!closed_.load()) {
    // The event is reset before draining the session. A kick that comes during the drain or the
    // write then leaves it set, and the wait below returns at once.
    wantWrite_->reset();
    out.clear();
    // A batch can overshoot `kWriteBatch` by one chunk from the session.
    while (out.size() < kWriteBatch) {
      const uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) {
        shutdown(std::string("http2: ") + nghttp2_strerror(static_cast<int>(n)));
        co_return;
      }
      if (n == 0) break;
      out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    if (out.empty()) {
      if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) {
        // Both sides are done with the session: a GOAWAY went out or came
        // in and no stream is left.
        shutdown(lostReason_.empty() ? "http2: connection closed" : lostReason_);
        co_return;
      }
      co_await wantWrite_->wait();
      continue;
    }
    net::IoResult w = co_await stream_->write(asio::buffer(out));
    if (w.ec) {
      if (!closed_.load())
        shutdown(net::opError("write", stream_->addresses(), net::syscallError("write", w.ec)));
      co_return;
    }
  }
}

// `exchange` makes shutdown run once. The first reason given, or one recorded earlier from GOAWAY,
// is kept.
void H2Connection::shutdown(const std::string& why) {
  if (closed_.exchange(true)) return;
  if (lostReason_.empty()) lostReason_ = why;
  stream_->close();
  idleTimer_.cancel();
  wantWrite_->set();
  // The map is emptied first, so no callback can find these streams. Each one's active slot is
  // released. Example: after GOAWAY with last id 5, a headless stream 7 is retryable, while stream
  // 3, whose headers were sent, is not.
  auto streams = std::move(streams_);
  streams_.clear();
  for (auto& [id, s] : streams) {
    if (!s->headDone && s->error.empty()) {
      s->error = lostReason_;
      // Above the last stream that the server said it would process, or
      // never sent: the request can go again elsewhere.
      s->retryable = id > goawayLastId_ || !s->headersSent;
    }
    if (!s->headDone) s->lost = true;
    if (!s->ended && !s->bodyError) s->bodyError = makeError(H2Error::kConnectionLost);
    s->closed = true;
    if (s->cancel) s->cancel->detach(s.get());
    active_.fetch_sub(1);
    s->changed.notify();
  }
}

// Runs for each stream the session closes. When no head has arrived, the error is chosen in order:
// cancel, then refusal or an id above the GOAWAY limit (retryable), then a clean close, then a
// server reset, then any other code.
void H2Connection::streamClosed(std::int32_t id, std::uint32_t code) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  auto s = it->second;
  streams_.erase(it);
  s->closed = true;
  if (!s->headDone && s->error.empty()) {
    if (s->canceled) {
      s->error = "context canceled";
    } else if (code == NGHTTP2_REFUSED_STREAM || id > goawayLastId_) {
      s->error = "http2: server refused the stream";
      s->retryable = true;
    } else if (code == NGHTTP2_NO_ERROR) {
      s->error = "http2: stream ended without an answer";
    } else if (s->remoteReset) {
      s->error = "http2: stream reset by the server before the answer: " + codeName(code);
    } else {
      s->error = "http2: stream error: " + codeName(code);
    }
  }
  // A stream the server never ended gets a body error, so `readData` stops once the buffered data
  // is gone.
  if (!s->ended && !s->bodyError) {
    s->bodyError = makeError(s->canceled ? H2Error::kCanceled : H2Error::kStreamReset);
  }
  if (s->cancel) s->cancel->detach(s.get());
  active_.fetch_sub(1);
  s->changed.notify();
  // Closing the last active stream starts the idle timer.
  armIdle();
}

asio::awaitable<std::shared_ptr<H2Connection::Stream>> H2Connection::submit(H2Request& request,
                                                                            H2Outcome& failed) {
  idleTimer_.cancel();
  // True when this connection carried earlier requests, reported even if this one fails.
  failed.reused = submitted_ > 0;
  if (closed_.load() || !session_) {
    active_.fetch_sub(1);
    failed.error = lostReason_.empty() ? "http2: connection closed" : lostReason_;
    failed.retryable = true;
    co_return nullptr;
  }
  auto s = std::make_shared<Stream>(executor_);
  s->hasBody = request.body != nullptr;
  std::vector<H2Field> fields = h2RequestFields(request.head);
  std::vector<nghttp2_nv> nva;
  nva.reserve(fields.size());
  for (auto& [name, value] : fields) {
    nva.push_back({reinterpret_cast<uint8_t*>(name.data()),
                   reinterpret_cast<uint8_t*>(value.data()), name.size(), value.size(),
                   NGHTTP2_NV_FLAG_NONE});
  }
  nghttp2_data_provider provider{};
  provider.source.ptr = s.get();
  provider.read_callback = SessionCallbacks::readRequestBody;
  std::int32_t id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(),
                                           s->hasBody ? &provider : nullptr, nullptr);
  if (id < 0) {
    active_.fetch_sub(1);
    // Stream ids are used up: marking the connection as going away makes `reserve` refuse further
    // requests.
    if (id == NGHTTP2_ERR_STREAM_ID_NOT_AVAILABLE) goingAway_.store(true);
    failed.error = std::string("http2: ") + nghttp2_strerror(id);
    failed.retryable = true;
    armIdle();
    co_return nullptr;
  }
  s->id = id;
  // `submitted_` counts only requests the session accepted.
  s->reused = submitted_++ > 0;
  streams_[id] = s;
  kick();
  co_return s;
}

void H2Connection::cancelStream(const std::shared_ptr<Stream>& s) {
  // Idempotent. A reset goes out only while the session still holds the stream.
  if (s->canceled) return;
  s->canceled = true;
  if (!s->headDone && s->error.empty()) s->error = "context canceled";
  if (!s->ended && !s->bodyError) s->bodyError = makeError(H2Error::kCanceled);
  if (!s->closed && !closed_.load()) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_CANCEL);
    kick();
  }
  s->changed.notify();
}

void H2Connection::finishBody(const std::shared_ptr<Stream>& s) {
  // Unread bytes are returned to the stream's window before the reset, and later DATA is dropped
  // in `onDataChunk`.
  s->bodyClosed = true;
  std::size_t unread = s->data.size() - s->dataPos;
  s->data.clear();
  s->dataPos = 0;
  if (!s->closed && !closed_.load()) {
    if (unread > 0) nghttp2_session_consume_stream(session_, s->id, unread);
    // Whatever of the answer is still on its way is not wanted.
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_CANCEL);
    kick();
  }
  s->changed.notify();
}

// Returns false once the stream or connection is gone. While more than `kBodyHighWater` bytes wait
// to be sent, it blocks until `readRequestBody` drains them. Example: with 80000 bytes queued it
// waits until 65536 or fewer remain.
asio::awaitable<bool> H2Connection::feedBody(std::shared_ptr<Stream> s, std::string chunk, bool end,
                                             bool failed, Header trailer) {
  if (s->closed || s->canceled || closed_.load()) co_return false;
  s->out.append(chunk);
  if (end) {
    s->outEnded = true;
    s->outTrailer = std::move(trailer);
  }
  if (failed) s->outFailed = true;
  if (s->deferred) {
    s->deferred = false;
    nghttp2_session_resume_data(session_, s->id);
  }
  kick();
  while (s->out.size() - s->outPos > kBodyHighWater && !s->closed && !closed_.load()) {
    co_await s->changed.wait();
  }
  co_return !s->closed && !closed_.load();
}

// Returns true to send the body when a 100 arrived, or when the second ran out with no head yet.
// Cancelling the timer makes its handler see an error and do nothing.
asio::awaitable<bool> H2Connection::awaitContinue(std::shared_ptr<Stream> s) {
  asio::steady_timer limit(executor_, kContinueWait);
  limit.async_wait([s](std::error_code ec) {
    if (ec) return;
    s->continueWaitOver = true;
    s->changed.notify();
  });
  while (!s->seen100 && !s->headDone && !s->continueWaitOver && !s->closed && !closed_.load()) {
    co_await s->changed.wait();
  }
  limit.cancel();
  // A final answer in place of the 100: the body is not sent.
  co_return !s->closed && !closed_.load() && (s->seen100 || !s->headDone);
}

asio::awaitable<void> H2Connection::pumpBody(std::shared_ptr<Stream> s, std::shared_ptr<Body> body,
                                             bool expectContinue) {
  // Runs on the caller's executor: the body is read there, and each chunk hops to the connection's
  // executor for `feedBody`.
  auto self = shared_from_this();
  if (expectContinue) {
    bool go = co_await onStrand(executor_, awaitContinue(s));
    if (!go) co_return;
  }
  std::unique_ptr<char[]> buf(new char[kBodyChunk]);
  for (;;) {
    ReadResult r = co_await body->read(std::span<char>(buf.get(), kBodyChunk));
    // EOF ends the body normally, and any other error marks it failed, so `readRequestBody` resets
    // the stream.
    const bool end = r.ec == asio::error::eof;
    const bool failed = r.ec && !end;
    Header trailer;
    if (end) {
      if (const Header* t = body->trailer()) trailer = *t;
    }
    bool more = co_await onStrand(
        executor_, feedBody(s, std::string(buf.get(), r.n), end, failed, std::move(trailer)));
    if (!more || end || failed) break;
  }
}

// Buffered data is handed out before any end or error is reported, so bytes received before a
// reset are still read. Each read returns its size to the stream's window.
asio::awaitable<ReadResult> H2Connection::readData(std::shared_ptr<Stream> s, std::span<char> buf) {
  for (;;) {
    std::size_t avail = s->data.size() - s->dataPos;
    if (avail > 0) {
      std::size_t n = std::min(avail, buf.size());
      std::memcpy(buf.data(), s->data.data() + s->dataPos, n);
      s->dataPos += n;
      if (s->dataPos == s->data.size()) {
        s->data.clear();
        s->dataPos = 0;
      }
      if (!s->closed && !closed_.load()) {
        nghttp2_session_consume_stream(session_, s->id, n);
        kick();
      }
      co_return ReadResult{n, {}};
    }
    if (s->ended || s->bodyless) co_return ReadResult{0, asio::error::eof};
    if (s->bodyError) co_return ReadResult{0, s->bodyError};
    if (s->closed) co_return ReadResult{0, makeError(H2Error::kStreamReset)};
    co_await s->changed.wait();
  }
}

asio::awaitable<H2Outcome> H2Connection::awaitHead(std::shared_ptr<Stream> s, bool addGzip) {
  H2Outcome outcome;
  outcome.reused = s->reused;
  // Waits until the head is complete or some path has set an error.
  while (!s->headDone && s->error.empty()) {
    co_await s->changed.wait();
  }
  if (!s->headDone) {
    outcome.error = s->error;
    // A canceled request is never reported as retryable.
    outcome.retryable = s->retryable && !s->canceled;
    outcome.lostBeforeAnswer = s->lost;
    co_return outcome;
  }
  Answer answer;
  answer.statusCode = s->status;
  answer.status = h2StatusText(s->status);
  answer.protoMajor = 2;
  answer.protoMinor = 0;
  answer.header = std::move(s->header);
  s->header.clear();
  // Content-Length is set only when the header is present and parses.
  if (auto length = parseContentLength(answer.header.get("Content-Length"));
      length && answer.header.has("Content-Length")) {
    answer.contentLength = *length;
  }
  // Known empty now: an interim answer, or one already ended with nothing buffered. Such a body is
  // not wrapped for gzip.
  const bool empty = s->bodyless || (s->ended && s->data.size() == s->dataPos);
  if (s->bodyless) answer.contentLength = 0;
  answer.body = std::make_unique<H2Body>(shared_from_this(), s);
  // When `addGzip` is set and the answer is gzip, the body is unpacked on the fly. The encoding
  // and length headers go, since the unpacked size is unknown.
  if (addGzip && !empty && equalFoldAscii(answer.header.get("Content-Encoding"), "gzip")) {
    answer.header.del("Content-Encoding");
    answer.header.del("Content-Length");
    answer.contentLength = -1;
    answer.uncompressed = true;
    answer.body = makeGzipBody(std::move(answer.body));
  }
  outcome.answer = std::move(answer);
  co_return outcome;
}

asio::awaitable<H2Outcome> H2Connection::roundTrip(H2Request request) {
  auto self = shared_from_this();
  auto caller = co_await asio::this_coro::executor;
  H2Outcome failed;
  // A request canceled before sending releases the slot it reserved and is not retryable.
  if (request.cancel && request.cancel->fired()) {
    active_.fetch_sub(1);
    failed.error = "context canceled";
    co_return failed;
  }
  std::shared_ptr<Stream> s = co_await onStrand(executor_, submit(request, failed));
  if (!s) co_return failed;
  if (request.cancel) {
    s->cancel = request.cancel;
    // The stop runs on the thread that fires the signal; the stream is
    // only touched on the connection's executor.
    request.cancel->attach(
        s.get(), [self, s] { asio::post(self->executor_, [self, s] { self->cancelStream(s); }); });
    // Attached after the stream closed: nobody detaches it later.
    asio::post(executor_, [s] {
      if (s->closed) s->cancel->detach(s.get());
    });
  }
  if (request.body) {
    // The body goes out while the answer is awaited: the server may answer
    // before it has read all of it.
    asio::co_spawn(caller, pumpBody(s, request.body, request.expectContinue), asio::detached);
  }
  co_return co_await onStrand(executor_, awaitHead(s, request.head.addGzip));
}

}  // namespace http::client
