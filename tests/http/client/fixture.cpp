/*
 * Supports the HTTP client tests with a process-wide io_context, run by two threads and stopped at
 * the end of the run by a gtest environment. A loopback ScriptServer accepts connections on a
 * polling thread and hands each one to a script on a thread of its own, through a Peer that does
 * blocking, time-limited reads and writes on the raw socket. Peer keeps any bytes received beyond
 * what a call returns in buffer_ for the next call. StringBody, makeRequest and fetch feed the
 * client request bodies and collect its whole answers.
 */
#include "fixture.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/error.hpp>
#include <cstring>

namespace qftest {

namespace {

// Created on the first call to ioContext(). Null means no thread was ever started, so TearDown has
// nothing to stop.
std::vector<std::thread>* ioThreads = nullptr;

// Stops the io_context's threads once all tests have run, while OpenSSL can
// still free what each thread kept of its own.
class IoThreadsEnvironment : public testing::Environment {
 public:
  // stop() makes run() return in both threads even though the work guard still holds the context.
  // The context itself is left alive.
  void TearDown() override {
    if (!ioThreads) return;
    ioContext().stop();
    for (auto& t : *ioThreads) t.join();
    ioThreads->clear();
  }
};

// Registered during static initialization; gtest takes ownership of the environment.
[[maybe_unused]] testing::Environment* const kIoThreads =
    testing::AddGlobalTestEnvironment(new IoThreadsEnvironment);

}  // namespace

asio::io_context& ioContext() {
  // The local static is initialized once, even if several threads call this together. The static
  // work guard keeps run() from returning while the context is idle, and the threads capture the
  // raw pointer of a context that is never deleted.
  static asio::io_context* context = [] {
    auto* ctx = new asio::io_context();
    static auto guard = asio::make_work_guard(*ctx);
    ioThreads = new std::vector<std::thread>();
    for (int i = 0; i < 2; ++i) ioThreads->emplace_back([ctx] { ctx->run(); });
    return ctx;
  }();
  return *context;
}

Peer::Peer(int fd) : fd_(fd) {}
Peer::~Peer() {
  close();
}

// Waits up to limit for the socket to become readable, then does one recv of at most 64 KiB.
// Returns false on a closed Peer, a timeout, a poll error, EOF or a recv error, and does not say
// which.
bool Peer::fill(std::chrono::milliseconds limit) {
  if (fd_ < 0) return false;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
  char buf[65536];
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) return false;
  buffer_.append(buf, static_cast<std::size_t>(n));
  return true;
}

// Returns the head including its blank line and leaves any bytes after it in buffer_. Returns ""
// if some wait of 5 s passes without bytes, or if the client closes before a whole head. The 5 s
// applies to each wait, not to the call as a whole.
std::string Peer::readHead() {
  for (;;) {
    std::size_t end = buffer_.find("\r\n\r\n");
    if (end != std::string::npos) {
      std::string head = buffer_.substr(0, end + 4);
      buffer_.erase(0, end + 4);
      return head;
    }
    if (!fill(std::chrono::milliseconds(5000))) return "";
  }
}

// If a wait fails it returns what has arrived, which may be fewer than n bytes.
std::string Peer::readExact(std::size_t n) {
  while (buffer_.size() < n) {
    if (!fill(std::chrono::milliseconds(5000))) break;
  }
  std::string out = buffer_.substr(0, n);
  buffer_.erase(0, out.size());
  return out;
}

// Waits only when nothing is buffered, then hands over all buffered bytes. The clear() makes the
// moved-from buffer_ certainly empty.
std::string Peer::readSome(std::chrono::milliseconds limit) {
  if (buffer_.empty()) fill(limit);
  std::string out = std::move(buffer_);
  buffer_.clear();
  return out;
}

std::string Peer::readRequest() {
  std::string head = readHead();
  if (head.empty()) return head;
  std::string lowerHead = head;
  // The header is searched in a lowercased copy so that any spelling of its name matches. The
  // number is then read from the original at the same offset, since the copy has the same length.
  for (char& c : lowerHead) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string out = head;
  if (auto pos = lowerHead.find("\r\ncontent-length:"); pos != std::string::npos) {
    // 17 is the length of "\r\ncontent-length:". strtoull skips the spaces after the colon and
    // stops at the CR. Content-Length wins over chunked when both appear.
    std::size_t n = std::strtoull(head.c_str() + pos + 17, nullptr, 10);
    out += readExact(n);
  } else if (lowerHead.find("\r\ntransfer-encoding: chunked") != std::string::npos) {
    // For "5\r\nhello\r\n0\r\n\r\n": the line "5\r\n" gives size 5 and then "hello\r\n" (5 + 2
    // bytes). The line "0\r\n" gives size 0, and the trailer loop then reads the lone "\r\n" (e ==
    // 0) and stops. All bytes are returned raw.
    for (;;) {
      while (buffer_.find("\r\n") == std::string::npos) {
        if (!fill(std::chrono::milliseconds(5000))) return out;
      }
      std::size_t lineEnd = buffer_.find("\r\n");
      std::string line = buffer_.substr(0, lineEnd + 2);
      // strtoull in base 16 stops at a ';' or the CR, so chunk extensions on the line are ignored
      // for the size but kept in the output.
      std::size_t size = std::strtoull(line.c_str(), nullptr, 16);
      out += readExact(line.size());
      if (size == 0) {
        // The trailer section runs to an empty line.
        for (;;) {
          while (buffer_.find("\r\n") == std::string::npos) {
            if (!fill(std::chrono::milliseconds(5000))) return out;
          }
          std::size_t e = buffer_.find("\r\n");
          out += readExact(e + 2);
          if (e == 0) break;
        }
        break;
      }
      out += readExact(size + 2);
    }
  }
  return out;
}

// Loops because send may take only part of the bytes. MSG_NOSIGNAL turns a write to a closed
// client into an error return rather than SIGPIPE. On any error it gives up quietly.
void Peer::write(std::string_view bytes) {
  while (fd_ >= 0 && !bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Shutting down both directions lets the client see EOF at once. With fd_ at -1, later reads and
// writes return at once.
void Peer::close() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  fd_ = -1;  // the server closes the descriptor when it stops
}

// True when recv reports EOF or an error, meaning the client closed or reset, or when the Peer is
// already closed. False when the deadline passes first. Bytes that arrive meanwhile are kept in
// buffer_.
bool Peer::waitClosed(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (fd_ >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return true;
    buffer_.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

// Binding to port 0 lets the kernel pick a free port, which getsockname then reads back into
// port_. The accept thread starts last, so port() and url() are set before any connection is
// handled.
ScriptServer::ScriptServer(Script script, bool ipv6) : script_(std::move(script)), ipv6_(ipv6) {
  listenFd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage storage{};
  auto* addr = reinterpret_cast<sockaddr*>(&storage);
  socklen_t len = ipv6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  if (ipv6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = in6addr_loopback;
  } else {
    auto* in4 = reinterpret_cast<sockaddr_in*>(&storage);
    in4->sin_family = AF_INET;
    in4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  }
  ::bind(listenFd_, addr, len);
  ::listen(listenFd_, 64);
  ::getsockname(listenFd_, addr, &len);
  port_ = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                     : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

// The 50 ms poll means stopping_ is checked at least that often. Each connection's number comes
// from accepted_ in accept order, and its script runs on its own thread. The lock guards threads_
// and peerFds_, which the destructor reads.
void ScriptServer::acceptLoop() {
  for (;;) {
    pollfd p{listenFd_, POLLIN, 0};
    int ready = ::poll(&p, 1, 50);
    if (stopping_) return;
    if (ready <= 0) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int index = accepted_++;
    std::lock_guard lock(mutex_);
    peerFds_.push_back(fd);
    threads_.emplace_back([this, fd, index] {
      Peer peer(fd);
      // The Peer's destructor only shuts the socket down. The descriptor stays in peerFds_ so that
      // the destructor can close it.
      script_(peer, index);
    });
  }
}

// Joining the accept thread first means no entries are added while the lists are taken. Shutting
// down each peer socket makes a script blocked in poll or recv return. The threads are joined
// outside the lock, and only after that are descriptors closed, so that no number is closed while
// a script still uses it.
ScriptServer::~ScriptServer() {
  stopping_ = true;
  acceptThread_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    threads.swap(threads_);
    for (int fd : peerFds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : threads) t.join();
  for (int fd : peerFds_) ::close(fd);
  ::close(listenFd_);
}

std::string ScriptServer::url(std::string_view path) const {
  // An IPv6 address needs the brackets before the port.
  return std::string(ipv6_ ? "http://[::1]:" : "http://127.0.0.1:") + std::to_string(port_) +
         std::string(path);
}

// Hands out the pieces in order, each read taking bytes from the front piece only. A piece larger
// than buf spans several reads, and an empty piece yields a read of 0 bytes with no error. Once no
// pieces remain, every read returns eof; the first such read marks the body ended, which makes
// trailer() return trailerFields, and runs onEnd_ once.
asio::awaitable<http::ReadResult> StringBody::read(std::span<char> buf) {
  if (pieces_.empty()) {
    ended_ = true;
    if (onEnd_) {
      onEnd_();
      onEnd_ = nullptr;
    }
    co_return http::ReadResult{0, asio::error::eof};
  }
  std::string& piece = pieces_.front();
  std::size_t n = std::min(buf.size(), piece.size());
  std::memcpy(buf.data(), piece.data(), n);
  piece.erase(0, n);
  if (piece.empty()) pieces_.pop_front();
  co_return http::ReadResult{n, {}};
}

http::Request makeRequest(std::string method, std::string url) {
  http::Request request;
  request.method = std::move(method);
  auto parsed = http::parseRequestTarget(url, false);
  // The test cannot go on with a URL that does not parse, so the process aborts with the URL
  // printed.
  if (!parsed) {
    std::fprintf(stderr, "bad test URL %s\n", url.c_str());
    std::abort();
  }
  request.url = *parsed;
  request.host = request.url.host;
  return request;
}

// Uses a new Client for each call. If send fails, only error is set. Otherwise the head is copied
// and the body read in 32 KiB chunks, keeping the bytes of each read before its error check. eof
// ends the body cleanly and any other error goes to bodyError. The body is closed either way.
asio::awaitable<Fetched> fetch(http::Request& request) {
  Fetched out;
  http::client::Client client;
  auto answer = co_await client.send(request);
  if (!answer) {
    out.error = answer.error();
    co_return out;
  }
  out.ok = true;
  out.code = answer->statusCode;
  out.status = answer->status;
  out.header = answer->header;
  out.contentLength = answer->contentLength;
  out.url = answer->url;
  char buf[32768];
  for (;;) {
    auto r = co_await answer->body->read(std::span<char>(buf, sizeof buf));
    out.body.append(buf, r.n);
    if (r.ec == asio::error::eof) break;
    if (r.ec) {
      out.bodyError = r.ec.message();
      break;
    }
  }
  answer->body->close();
  co_return out;
}

}  // namespace qftest
