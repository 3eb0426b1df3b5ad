/*
 * Runs an nghttp2 server session for tests over an in-memory stream. readLoop feeds received bytes
 * into the session, whose callbacks record each request's fields, body, trailer and close state in
 * requests_ and notify changed_. The test calls respond, push and finish, which queue output and
 * set wantWrite_; writeLoop then drains the session's pending frames into the stream. readAnswer
 * pulls the answer body from Request::out and defers when it is empty, until push or finish
 * resumes it. until() re-checks a test's predicate each time changed_ fires.
 */
#include "h2_peer.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <cstring>

namespace qftest {

namespace {

// The entries point into the strings of fields, so fields must stay alive and unmodified until the
// submit call that takes the vector returns.
std::vector<nghttp2_nv> toNv(Fields& fields) {
  std::vector<nghttp2_nv> nva;
  for (auto& [name, value] : fields) {
    nva.push_back({reinterpret_cast<uint8_t*>(name.data()),
                   reinterpret_cast<uint8_t*>(value.data()), name.size(), value.size(),
                   NGHTTP2_NV_FLAG_NONE});
  }
  return nva;
}

}  // namespace

// Linear scan that returns the first match, so later values of a repeated field are only reachable
// through fields itself.
std::string H2Peer::Request::field(std::string_view name) const {
  for (const auto& [n, v] : fields)
    if (n == name) return v;
  return "";
}

std::size_t H2Peer::Request::count(std::string_view name) const {
  std::size_t n = 0;
  // Each match adds the bool as 1.
  for (const auto& f : fields) n += f.first == name;
  return n;
}

struct H2Peer::Callbacks {
  // user is the raw H2Peer pointer passed to nghttp2_session_server_new in start; the coroutines'
  // shared_from_this copies keep it alive.
  static H2Peer& peer(void* user) { return *static_cast<H2Peer*>(user); }

  static int onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    // Only request HEADERS create an entry through operator[]; a later trailer HEADERS on the same
    // stream finds the existing one.
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      peer(user).requests_[frame->hd.stream_id].id = frame->hd.stream_id;
    }
    return 0;
  }
  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                      size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    auto it = peer(user).requests_.find(frame->hd.stream_id);
    // Header fields of streams that never opened a request entry are ignored.
    if (it == peer(user).requests_.end()) return 0;
    std::pair<std::string, std::string> f{
        std::string(reinterpret_cast<const char*>(name), namelen),
        std::string(reinterpret_cast<const char*>(value), valuelen)};
    // Any other category on a recorded stream is the client's trailer block.
    if (frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      it->second.fields.push_back(std::move(f));
    } else {
      it->second.trailer.push_back(std::move(f));
    }
    return 0;
  }
  static int onFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    H2Peer& p = peer(user);
    // END_STREAM can arrive on HEADERS too, so a request without a body is complete as soon as its
    // head is received.
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      auto it = p.requests_.find(frame->hd.stream_id);
      if (it != p.requests_.end()) it->second.complete = true;
    }
    // Notifies on every frame, so until() re-evaluates its predicate after each one.
    p.changed_.notify();
    return 0;
  }
  static int onData(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len,
                    void* user) {
    auto it = peer(user).requests_.find(id);
    if (it != peer(user).requests_.end())
      it->second.body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }
  static int onStreamClose(nghttp2_session*, int32_t id, uint32_t code, void* user) {
    auto it = peer(user).requests_.find(id);
    if (it != peer(user).requests_.end()) {
      it->second.closed = true;
      it->second.closeCode = code;
    }
    peer(user).changed_.notify();
    return 0;
  }
  static int onFrameSend(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    // Counts only DATA payload lengths per stream; dataSent reads this map.
    if (frame->hd.type == NGHTTP2_DATA) peer(user).sent_[frame->hd.stream_id] += frame->hd.length;
    peer(user).changed_.notify();
    return 0;
  }
  // Each call takes up to length bytes of out: with 20000 bytes queued and length 16384, it
  // returns 16384, then 3616 on the next call, and after that ends or defers.
  static ssize_t readAnswer(nghttp2_session* session, int32_t id, uint8_t* buf, size_t length,
                            uint32_t* flags, nghttp2_data_source*, void* user) {
    Request* r = peer(user).request(id);
    if (!r) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    if (!r->out.empty()) {
      std::size_t n = std::min(length, r->out.size());
      std::memcpy(buf, r->out.data(), n);
      r->out.erase(0, n);
      return static_cast<ssize_t>(n);
    }
    // With a trailer, the trailer's HEADERS ends the stream instead of the last DATA frame, hence
    // NO_END_STREAM.
    if (r->outEnd) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      if (!r->outTrailer.empty()) {
        auto nva = toNv(r->outTrailer);
        nghttp2_submit_trailer(session, id, nva.data(), nva.size());
        *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
      }
      return 0;
    }
    // There is no data yet and no end, so the stream waits; push or finish clears deferred and
    // resumes it.
    r->deferred = true;
    return NGHTTP2_ERR_DEFERRED;
  }
};

H2Peer::H2Peer(std::unique_ptr<net::MemoryStream> stream)
    : stream_(std::move(stream)), changed_(stream_->executor()), wantWrite_(stream_->executor()) {}

H2Peer::~H2Peer() {
  if (session_) nghttp2_session_del(session_);
}

std::shared_ptr<H2Peer> H2Peer::start(std::unique_ptr<net::MemoryStream> stream,
                                      std::vector<nghttp2_settings_entry> settings) {
  std::shared_ptr<H2Peer> p(new H2Peer(std::move(stream)));
  nghttp2_session_callbacks* cb = nullptr;
  nghttp2_session_callbacks_new(&cb);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cb, Callbacks::onBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cb, Callbacks::onHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cb, Callbacks::onFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, Callbacks::onData);
  nghttp2_session_callbacks_set_on_stream_close_callback(cb, Callbacks::onStreamClose);
  nghttp2_session_callbacks_set_on_frame_send_callback(cb, Callbacks::onFrameSend);
  nghttp2_session_server_new(&p->session_, cb, p.get());
  nghttp2_session_callbacks_del(cb);
  // The SETTINGS frame is only queued here; writeLoop's first pass sends it.
  nghttp2_submit_settings(p->session_, NGHTTP2_FLAG_NONE, settings.data(), settings.size());
  asio::co_spawn(p->stream_->executor(), p->readLoop(), asio::detached);
  asio::co_spawn(p->stream_->executor(), p->writeLoop(), asio::detached);
  return p;
}

asio::awaitable<void> H2Peer::readLoop() {
  // Holds the peer alive while the loop is suspended, even if the test releases its pointer.
  auto self = shared_from_this();
  char buf[16384];
  while (!closed_) {
    net::IoResult r = co_await stream_->readSome(buf);
    // After drop(), late bytes are discarded rather than fed to the session.
    if (r.n > 0 && !closed_) {
      nghttp2_session_mem_recv(session_, reinterpret_cast<uint8_t*>(buf), r.n);
      // Received frames can queue replies such as SETTINGS acknowledgements, so the writer is
      // woken.
      kick();
    }
    // Bytes are processed before the error is checked, so a final chunk that arrives with an error
    // still counts.
    if (r.ec) break;
  }
  // Wakes waiters so that until() can return and writeLoop can leave its wait and see closed_.
  closed_ = true;
  changed_.notify();
  wantWrite_.set();
}

asio::awaitable<void> H2Peer::writeLoop() {
  auto self = shared_from_this();
  while (!closed_) {
    // Reset before draining, so a kick() during the write sets the event again and no wakeup is
    // lost.
    wantWrite_.reset();
    std::string out;
    // Gathers every frame the session has ready into one write.
    for (;;) {
      const uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n <= 0) break;
      out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    if (out.empty()) {
      co_await wantWrite_.wait();
      continue;
    }
    net::IoResult w = co_await stream_->write(asio::buffer(out));
    changed_.notify();
    if (w.ec) break;
  }
}

void H2Peer::kick() {
  wantWrite_.set();
}

asio::awaitable<void> H2Peer::until(std::function<bool()> pred) {
  auto self = shared_from_this();
  while (!pred()) {
    if (closed_ && !pred()) {
      // Nothing more will happen: let the caller's check fail.
      co_return;
    }
    co_await changed_.wait();
  }
}

H2Peer::Request* H2Peer::request(std::int32_t id) {
  auto it = requests_.find(id);
  // A pointer into the map stays valid because std::map nodes do not move when other requests are
  // inserted.
  return it == requests_.end() ? nullptr : &it->second;
}

std::vector<std::int32_t> H2Peer::ids() const {
  std::vector<std::int32_t> out;
  for (const auto& [id, r] : requests_) out.push_back(id);
  return out;
}

void H2Peer::respond(std::int32_t id, std::string status, Fields fields, bool endStream) {
  // :status goes first because pseudo-header fields must precede regular ones.
  Fields all{{":status", std::move(status)}};
  all.insert(all.end(), fields.begin(), fields.end());
  auto nva = toNv(all);
  nghttp2_data_provider provider{};
  provider.read_callback = Callbacks::readAnswer;
  // With endStream the head carries END_STREAM and no data provider, so readAnswer is never called
  // for this stream.
  nghttp2_submit_response(session_, id, nva.data(), nva.size(), endStream ? nullptr : &provider);
  kick();
}

void H2Peer::push(std::int32_t id, std::string_view bytes) {
  Request* r = request(id);
  r->out.append(bytes);
  // Resumes only if readAnswer deferred; otherwise the session will ask for data again anyway.
  if (r->deferred) {
    r->deferred = false;
    nghttp2_session_resume_data(session_, id);
  }
  kick();
}

void H2Peer::finish(std::int32_t id, Fields trailer) {
  Request* r = request(id);
  r->outEnd = true;
  r->outTrailer = std::move(trailer);
  if (r->deferred) {
    r->deferred = false;
    nghttp2_session_resume_data(session_, id);
  }
  kick();
}

void H2Peer::answer(std::int32_t id, std::string status, Fields fields, std::string body) {
  respond(id, std::move(status), std::move(fields));
  push(id, body);
  finish(id);
}

void H2Peer::reset(std::int32_t id, std::uint32_t code) {
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, code);
  kick();
}

void H2Peer::goaway(std::int32_t lastId, std::uint32_t code) {
  nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, lastId, code, nullptr, 0);
  kick();
}

// Writes straight to the stream; the session's state does not see these bytes.
asio::awaitable<void> H2Peer::raw(std::string bytes) {
  co_await stream_->write(asio::buffer(bytes));
}

std::int32_t H2Peer::clientWindow(std::int32_t id) {
  return nghttp2_session_get_stream_remote_window_size(session_, id);
}

void H2Peer::drop() {
  closed_ = true;
  stream_->close();
  changed_.notify();
  wantWrite_.set();
}

// Each field is a 0x00 prefix, then a one-byte length and the raw bytes, with no Huffman coding.
// For ":status" and "999" that is 1+1+7+1+3 = 13 bytes. Names and values must stay under 127 bytes
// to fit a single length byte.
std::string rawHeadersFrame(std::int32_t id, const Fields& fields, bool endStream) {
  std::string block;
  for (const auto& [name, value] : fields) {
    block += '\0';  // literal field, not indexed, new name
    block += static_cast<char>(name.size());
    block += name;
    block += static_cast<char>(value.size());
    block += value;
  }
  std::string frame;
  const std::size_t n = block.size();
  // A 24-bit big-endian payload length: 13 becomes 00 00 0d.
  frame += static_cast<char>((n >> 16) & 0xff);
  frame += static_cast<char>((n >> 8) & 0xff);
  frame += static_cast<char>(n & 0xff);
  frame += static_cast<char>(NGHTTP2_HEADERS);
  frame += static_cast<char>(NGHTTP2_FLAG_END_HEADERS | (endStream ? NGHTTP2_FLAG_END_STREAM : 0));
  // Masking with 0x7f clears the reserved top bit of the 31-bit stream id.
  frame += static_cast<char>((id >> 24) & 0x7f);
  frame += static_cast<char>((id >> 16) & 0xff);
  frame += static_cast<char>((id >> 8) & 0xff);
  frame += static_cast<char>(id & 0xff);
  return frame + block;
}

}  // namespace qftest
