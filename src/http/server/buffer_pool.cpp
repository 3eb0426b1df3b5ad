#include "http/server/buffer_pool.hpp"

#include <mutex>
#include <vector>

namespace http::server {
namespace {

// Enough spare buffers to absorb a burst of short connections; beyond that
// they go back to the allocator, so a past peak doesn't stay resident.
constexpr std::size_t kMaxSpare = 1024;

struct Pool {
  std::mutex lock;
  std::vector<char*> spare;

  char* take() {
    {
      std::lock_guard guard(lock);
      if (!spare.empty()) {
        char* p = spare.back();
        spare.pop_back();
        return p;
      }
    }
    return new char[kPooledBufferBytes];
  }

  void give(char* p) {
    {
      std::lock_guard guard(lock);
      if (spare.size() < kMaxSpare) {
        spare.push_back(p);
        return;
      }
    }
    delete[] p;
  }
};

Pool& pool() {
  // Never destroyed: connections may end while the process exits.
  static Pool* shared = new Pool;
  return *shared;
}

}  // namespace

PooledBuffer::PooledBuffer() : data_(pool().take()) {}
PooledBuffer::~PooledBuffer() {
  pool().give(data_);
}

}  // namespace http::server
