// A minimal, fast origin server for the benchmarks: keep-alive HTTP/1.1 on
// loopback, one thread per connection. GET /bytes/N answers N bytes with a
// Content-Length; any other path answers 1,024 bytes.
//
//   origin PORT      (prints "ready" once listening)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// One 256 KiB block of 'x' that is only read and is shared by every connection thread; each body
// is sent from it in pieces.
const std::vector<char> kBlock(256 * 1024, 'x');

bool sendAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    // MSG_NOSIGNAL makes a peer that has gone away return an error here instead of raising
    // SIGPIPE.
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

void serve(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::string in;
  char buf[8192];
  for (;;) {
    size_t end;
    // The buffer may already hold the next pipelined request, so reading happens only while no
    // blank line is present.
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
      ssize_t r = ::recv(fd, buf, sizeof buf, 0);
      if (r <= 0) {
        ::close(fd);
        return;
      }
      in.append(buf, static_cast<size_t>(r));
    }
    std::string head = in.substr(0, end);
    // Drops the head and its four-byte terminator, keeping any bytes that follow for the next
    // round.
    in.erase(0, end + 4);
    unsigned long long size = 1024;
    size_t path = head.find(' ');
    if (path != std::string::npos) {
      size_t bytes = head.find("/bytes/", path);
      size_t lineEnd = head.find("\r\n");
      // Only a "/bytes/" on the request line counts; for example, "GET /bytes/500 HTTP/1.1" gives
      // 500, since strtoull stops at the space.
      if (bytes != std::string::npos && bytes < lineEnd) {
        size = std::strtoull(head.c_str() + bytes + 7, nullptr, 10);
      }
    }
    char hdr[160];
    int n = std::snprintf(hdr, sizeof hdr,
                          "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                          "Content-Length: %llu\r\n\r\n",
                          size);
    if (!sendAll(fd, hdr, static_cast<size_t>(n))) break;
    while (size > 0) {
      // Sends at most 256 KiB at a time; a 600000-byte body goes out as 262144, 262144 and 75712.
      size_t chunk = size < kBlock.size() ? static_cast<size_t>(size) : kBlock.size();
      if (!sendAll(fd, kBlock.data(), chunk)) {
        ::close(fd);
        return;
      }
      size -= chunk;
    }
  }
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: origin PORT\n");
    return 2;
  }
  int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[1])));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(ls, 4096) != 0) {
    std::perror("origin");
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) {
    int fd = ::accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Each connection gets its own detached thread, which owns the descriptor and closes it.
    std::thread(serve, fd).detach();
  }
}
