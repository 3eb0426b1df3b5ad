// Pools of the 4,096-byte read and write buffers that connections borrow
// for their lifetime and give back when they end, so that later
// connections reuse them.
#pragma once

#include <cstddef>

namespace http::server {

inline constexpr std::size_t kPooledBufferBytes = 4096;

// A buffer of kPooledBufferBytes borrowed from the shared pool; safe to
// take and give back from any thread.
class PooledBuffer {
 public:
  PooledBuffer();
  ~PooledBuffer();
  PooledBuffer(const PooledBuffer&) = delete;
  PooledBuffer& operator=(const PooledBuffer&) = delete;

  char* data() const { return data_; }

 private:
  char* data_;
};

}  // namespace http::server
