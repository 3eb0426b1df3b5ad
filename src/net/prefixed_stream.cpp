/*
 * Hands out the bytes held in front of a stream before any of the inner stream's own bytes, and
 * passes every other operation straight through.
 */
#include "net/prefixed_stream.hpp"

#include <algorithm>
#include <cstring>

namespace net {

PrefixedStream::PrefixedStream(std::unique_ptr<Stream> inner, std::string prefix)
    : inner_(std::move(inner)), prefix_(std::move(prefix)) {}

asio::awaitable<IoResult> PrefixedStream::readSome(std::span<char> buf) {
  // A call returns prefix bytes only, never mixed with inner bytes: a 10-byte prefix read into
  // 4-byte buffers comes as 4, 4, 2, then inner reads.
  if (pos_ < prefix_.size() && !buf.empty()) {
    const std::size_t n = std::min(buf.size(), prefix_.size() - pos_);
    std::memcpy(buf.data(), prefix_.data() + pos_, n);
    pos_ += n;
    if (pos_ == prefix_.size()) {
      prefix_.clear();
      prefix_.shrink_to_fit();
      pos_ = 0;
    }
    co_return IoResult{{}, n};
  }
  co_return co_await inner_->readSome(buf);
}

std::unique_ptr<Stream> withPrefix(std::unique_ptr<Stream> inner, std::string prefix) {
  if (prefix.empty()) return inner;
  return std::make_unique<PrefixedStream>(std::move(inner), std::move(prefix));
}

}  // namespace net
