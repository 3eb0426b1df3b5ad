/*
 * Decompresses a gzip body as it is read. A compressed inner body is read in chunks of up to 32768
 * bytes into `in_`, and zlib inflates them straight into the caller's buffer. Several gzip members
 * placed back to back come out as one stream. After any decoding error, every later read fails the
 * same way.
 */
#include "http/client/gzip_body.hpp"

#include <zlib.h>

#include <asio/error.hpp>

#include "http/client/body_error.hpp"

namespace http::client {

namespace {

class GzipBody : public Body {
 public:
  explicit GzipBody(std::unique_ptr<Body> packed) : packed_(std::move(packed)), in_(32768) {
    stream_.zalloc = Z_NULL;
    stream_.zfree = Z_NULL;
    stream_.opaque = Z_NULL;
    // 16 + 15: a gzip wrapper around the largest window.
    ok_ = inflateInit2(&stream_, 16 + 15) == Z_OK;
  }
  ~GzipBody() override {
    if (ok_) inflateEnd(&stream_);
    packed_->close();
  }

  asio::awaitable<ReadResult> read(std::span<char> buf) override {
    if (!ok_ || failed_) co_return ReadResult{0, makeError(BodyError::kBadGzip)};
    if (ended_) co_return ReadResult{0, asio::error::eof};
    if (buf.empty()) co_return ReadResult{};
    for (;;) {
      // New input is fetched only once zlib has taken all of the previous chunk. An EOF from the
      // inner body only sets `packedEnded_`, so the checks below can decide whether that end is
      // acceptable.
      if (stream_.avail_in == 0 && !packedEnded_) {
        auto r = co_await packed_->read(std::span<char>(in_.data(), in_.size()));
        if (r.ec == asio::error::eof) {
          packedEnded_ = true;
        } else if (r.ec) {
          co_return ReadResult{0, r.ec};
        } else {
          stream_.next_in = reinterpret_cast<Bytef*>(in_.data());
          stream_.avail_in = static_cast<uInt>(r.n);
        }
      }
      // Once input runs out, the end is clean only between members or before any byte was
      // inflated, so a fully empty body reads as EOF. Ending inside a member fails the body.
      if (stream_.avail_in == 0 && packedEnded_) {
        if (betweenMembers_ || !started_) {
          ended_ = true;
          co_return ReadResult{0, asio::error::eof};
        }
        failed_ = true;
        co_return ReadResult{0, makeError(BodyError::kUnexpectedEof)};
      }
      if (betweenMembers_) {
        // Another member follows: gzip allows several in one stream.
        betweenMembers_ = false;
        inflateReset(&stream_);
      }
      stream_.next_out = reinterpret_cast<Bytef*>(buf.data());
      stream_.avail_out = static_cast<uInt>(buf.size());
      started_ = true;
      // Z_BUF_ERROR only means zlib could make no progress. With no output produced, the loop goes
      // round and fetches more input instead of failing.
      int rc = inflate(&stream_, Z_NO_FLUSH);
      std::size_t produced = buf.size() - stream_.avail_out;
      if (rc == Z_STREAM_END) {
        betweenMembers_ = true;
      } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
        failed_ = true;
        // If some output came out before the error, it is returned first. The next call then
        // reports kBadGzip through `failed_`.
        if (produced == 0) co_return ReadResult{0, makeError(BodyError::kBadGzip)};
      }
      if (produced > 0) co_return ReadResult{produced, {}};
      if (failed_) co_return ReadResult{0, makeError(BodyError::kBadGzip)};
    }
  }

  void close() override { packed_->close(); }

 private:
  std::unique_ptr<Body> packed_;
  std::vector<char> in_;
  z_stream stream_{};
  bool ok_ = false;
  bool failed_ = false;
  bool ended_ = false;
  bool packedEnded_ = false;
  bool started_ = false;
  bool betweenMembers_ = false;
};

}  // namespace

std::unique_ptr<Body> makeGzipBody(std::unique_ptr<Body> packed) {
  return std::make_unique<GzipBody>(std::move(packed));
}

}  // namespace http::client
