// The running proxy under load, faults and hostile input: many keep-alive
// clients through origins that misbehave, clients that hold connections
// open or send junk, running out of descriptors, and a client that reads a
// huge body slowly. Every run is bounded in time.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "e2e/proxy_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using e2e::Millis;
using e2e::ProxyRun;
using e2e::ScriptedServer;

// --- The proxy process, seen from outside.

std::size_t openDescriptors(int pid) {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

long residentKib(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// Lets this process, and the proxy it starts, hold thousands of sockets.
void raiseFileLimit() {
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_max < 16384) {
    rlimit raised{16384, 16384};
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) return;
  }
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);
}

// Waits until check() holds or the time is up; false when it never did.
template <typename Check>
bool eventually(Check check, Millis timeout = e2e::kWait) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (check()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

// --- Bodies derived from the URL's path, so that any byte can be checked
// against the request it answers.

std::uint64_t hashOf(std::string_view text) {
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : text) h = (h ^ c) * 1099511628211ull;
  return h;
}

std::string pattern(std::string_view path, std::size_t size) {
  std::string out(size, '\0');
  std::uint64_t x = hashOf(path) | 1;
  for (std::size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    out[i] = static_cast<char>('0' + x % 75);
  }
  return out;
}

// --- An origin whose behaviour each request chooses by its path,
// "/KIND/ID/LENGTH": one thread, non-blocking sockets.

enum class Kind {
  kOk,            // the body with a Content-Length
  kChunked,       // the body in chunks
  kStall,         // half the body, a pause, then the rest
  kResetHead,     // a reset instead of an answer
  kResetBody,     // half the body, then a reset
  kTruncLength,   // half the body of a Content-Length answer, then the end
  kTruncChunked,  // half the body in chunks, then the end, no last chunk
  kGarbage,       // a status line that is not one
  kBigHead,       // a head that never ends within the client's limit
  kDown,          // a port nothing listens on
};

struct KindName {
  Kind kind;
  const char* name;
};
constexpr KindName kKinds[] = {
    {Kind::kOk, "ok"},
    {Kind::kChunked, "chunked"},
    {Kind::kStall, "stall"},
    {Kind::kResetHead, "reset-head"},
    {Kind::kResetBody, "reset-body"},
    {Kind::kTruncLength, "trunc-length"},
    {Kind::kTruncChunked, "trunc-chunked"},
    {Kind::kGarbage, "garbage"},
    {Kind::kBigHead, "big-head"},
    {Kind::kDown, "down"},
};

const char* nameOf(Kind kind) {
  for (const KindName& k : kKinds) {
    if (k.kind == kind) return k.name;
  }
  return "?";
}

// The answer is whole and good: only these may end in a full 200.
bool healthy(Kind kind) {
  return kind == Kind::kOk || kind == Kind::kChunked || kind == Kind::kStall;
}
// The origin sends a 200 head and breaks off inside the body.
bool brokenBody(Kind kind) {
  return kind == Kind::kResetBody || kind == Kind::kTruncLength || kind == Kind::kTruncChunked;
}

std::string chunked(std::string_view body, std::uint64_t seed, bool last) {
  std::string out;
  std::mt19937_64 rng(seed);
  std::size_t at = 0;
  while (at < body.size()) {
    std::size_t n = std::min<std::size_t>(body.size() - at, 1 + rng() % 9000);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", n);
    out += size;
    out.append(body.substr(at, n));
    out += "\r\n";
    at += n;
  }
  if (last) out += "0\r\n\r\n";
  return out;
}

class FaultOrigin {
 public:
  FaultOrigin() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::listen(listener_, 4096) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      return;  // port() stays 0, which the test sees
    }
    port_ = ntohs(sa.sin_port);
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = listener_;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, listener_, &ev);
    thread_ = std::thread([this] { loop(); });
  }
  ~FaultOrigin() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    for (auto& [fd, conn] : conns_) ::close(fd);
    if (epoll_ >= 0) ::close(epoll_);
    if (listener_ >= 0) ::close(listener_);
  }
  FaultOrigin(const FaultOrigin&) = delete;
  FaultOrigin& operator=(const FaultOrigin&) = delete;

  uint16_t port() const { return port_; }
  std::size_t openConnections() const { return open_; }

  // What an answer to path sends, in order.
  struct Step {
    enum class Op { kWrite, kPause, kClose, kReset } op;
    std::shared_ptr<const std::string> bytes;
    Millis pause{0};
  };
  static std::vector<Step> plan(const std::string& path) {
    std::string kindName = path.substr(1, path.find('/', 1) - 1);
    std::size_t size = std::stoul(path.substr(path.rfind('/') + 1));
    Kind kind = Kind::kOk;
    for (const KindName& k : kKinds) {
      if (kindName == k.name) kind = k.kind;
    }
    const std::string body = pattern(path, size);
    const std::string half = body.substr(0, size / 2);
    auto write = [](std::string s) {
      return Step{Step::Op::kWrite, std::make_shared<const std::string>(std::move(s)), 0ms};
    };
    auto step = [](Step::Op op) { return Step{op, nullptr, 0ms}; };
    auto pause = [](Millis ms) { return Step{Step::Op::kPause, nullptr, ms}; };
    const std::string lengthHead =
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n";
    const std::string chunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    switch (kind) {
      case Kind::kOk:
        return {write(lengthHead + body)};
      case Kind::kChunked:
        return {write(chunkedHead + chunked(body, hashOf(path), true))};
      case Kind::kStall:
        return {write(lengthHead + half), pause(300ms), write(body.substr(half.size()))};
      case Kind::kResetHead:
        return {step(Step::Op::kReset)};
      case Kind::kResetBody:
        return {write(lengthHead + half), pause(20ms), step(Step::Op::kReset)};
      case Kind::kTruncLength:
        return {write(lengthHead + half), step(Step::Op::kClose)};
      case Kind::kTruncChunked:
        return {write(chunkedHead + chunked(half, hashOf(path), false)), step(Step::Op::kClose)};
      case Kind::kGarbage:
        return {write(hashOf(path) % 2 ? "HTTP/1.1 2x0 Fine\r\nContent-Length: 0\r\n\r\n"
                                       : "NOT HTTP AT ALL\r\n\r\n"),
                step(Step::Op::kClose)};
      case Kind::kBigHead:
        return {Step{Step::Op::kWrite, bigHead(), 0ms}, step(Step::Op::kClose)};
      case Kind::kDown:
        break;
    }
    return {step(Step::Op::kClose)};
  }

 private:
  // Past the 10 MiB that a client of ours reads of a head.
  static std::shared_ptr<const std::string> bigHead() {
    static const auto head = [] {
      std::string h = "HTTP/1.1 200 OK\r\n";
      const std::string line = "X-Filler: " + std::string(1000, 'f') + "\r\n";
      while (h.size() < (11u << 20)) h += line;
      return std::make_shared<const std::string>(std::move(h));
    }();
    return head;
  }

  struct Conn {
    std::string in;
    std::deque<Step> steps;
    std::size_t written = 0;  // of the first step's bytes
    Clock::time_point pauseUntil{};
    bool pausing = false;
    bool wantOut = false;
  };

  void loop() {
    epoll_event events[64];
    while (!stopping_) {
      int n = ::epoll_wait(epoll_, events, 64, 10);
      for (int i = 0; i < n; ++i) {
        int fd = events[i].data.fd;
        if (fd == listener_) {
          acceptAll();
        } else if (conns_.count(fd)) {
          service(fd, (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0);
        }
      }
      // Pauses that have ended.
      std::vector<int> due;
      for (auto& [fd, c] : conns_) {
        if (c.pausing && Clock::now() >= c.pauseUntil) due.push_back(fd);
      }
      for (int fd : due) {
        if (conns_.count(fd)) service(fd, false);
      }
    }
  }

  void acceptAll() {
    for (;;) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.fd = fd;
      ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev);
      conns_[fd];
      ++open_;
    }
  }

  void drop(int fd, bool reset) {
    if (reset) {
      linger l{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
    ::close(fd);
    conns_.erase(fd);
    --open_;
  }

  void watchOut(int fd, Conn& c, bool on) {
    if (c.wantOut == on) return;
    c.wantOut = on;
    epoll_event ev{};
    ev.events = EPOLLIN | (on ? EPOLLOUT : 0u);
    ev.data.fd = fd;
    ::epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &ev);
  }

  void service(int fd, bool readable) {
    Conn& c = conns_[fd];
    if (readable) {
      char buf[65536];
      for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n > 0) {
          c.in.append(buf, static_cast<std::size_t>(n));
          continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) break;
        drop(fd, false);  // the proxy closed it
        return;
      }
    }
    for (;;) {
      if (c.steps.empty()) {
        std::size_t end = c.in.find("\r\n\r\n");
        if (end == std::string::npos) break;
        std::size_t sp = c.in.find(' ');
        std::string path = c.in.substr(sp + 1, c.in.find(' ', sp + 1) - sp - 1);
        c.in.erase(0, end + 4);
        for (Step& s : plan(path)) c.steps.push_back(std::move(s));
        c.written = 0;
      }
      Step& s = c.steps.front();
      if (s.op == Step::Op::kClose || s.op == Step::Op::kReset) {
        drop(fd, s.op == Step::Op::kReset);
        return;
      }
      if (s.op == Step::Op::kPause) {
        if (!c.pausing) {
          c.pausing = true;
          c.pauseUntil = Clock::now() + s.pause;
        }
        if (Clock::now() < c.pauseUntil) break;
        c.pausing = false;
        c.steps.pop_front();
        continue;
      }
      const std::string& bytes = *s.bytes;
      while (c.written < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + c.written, bytes.size() - c.written, MSG_NOSIGNAL);
        if (n > 0) {
          c.written += static_cast<std::size_t>(n);
          continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
          watchOut(fd, c, true);
          return;
        }
        drop(fd, false);
        return;
      }
      watchOut(fd, c, false);
      c.steps.pop_front();
      c.written = 0;
    }
  }

  int listener_ = -1;
  int epoll_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> open_{0};
  std::map<int, Conn> conns_;
  std::thread thread_;
};

// --- A client connection with raw reads that tell how it ended.

enum class End { kOpen, kEof, kReset, kTimeout };

std::ostream& operator<<(std::ostream& out, End end) {
  constexpr const char* kNames[] = {"open", "closed", "reset", "timed out"};
  return out << kNames[static_cast<int>(end)];
}

class Wire {
 public:
  Wire() = default;
  ~Wire() { close(); }
  Wire(const Wire&) = delete;
  Wire& operator=(const Wire&) = delete;

  bool connect(uint16_t port) {
    close();
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The proxy logs its start a moment before it listens.
    const auto deadline = Clock::now() + e2e::kWait;
    while (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      close();
      if (errno != ECONNREFUSED || Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(10ms);
      fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    }
    if (fd_ < 0) return false;
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval t{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
    end_ = End::kOpen;
    buf_.clear();
    return true;
  }
  bool open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  End end() const { return end_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Reads more bytes into the buffer; false once the connection has ended.
  bool fill(Clock::time_point deadline) {
    if (end_ != End::kOpen) return false;
    pollfd p{fd_, POLLIN, 0};
    auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) != 1) {
      end_ = End::kTimeout;
      return false;
    }
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n > 0) {
      buf_.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
    end_ = n == 0 ? End::kEof : errno == ECONNRESET ? End::kReset : End::kTimeout;
    return false;
  }
  // Through the marker (included); nullopt when the connection ends first.
  std::optional<std::string> until(std::string_view marker, Clock::time_point deadline) {
    for (;;) {
      std::size_t at = buf_.find(marker);
      if (at != std::string::npos) return take(at + marker.size());
      if (!fill(deadline)) return std::nullopt;
    }
  }
  // Up to n bytes; fewer when the connection ends first.
  std::string upTo(std::size_t n, Clock::time_point deadline) {
    while (buf_.size() < n && fill(deadline)) {
    }
    return take(std::min(n, buf_.size()));
  }
  std::string rest(Clock::time_point deadline) {
    while (fill(deadline)) {
    }
    return take(buf_.size());
  }

 private:
  std::string take(std::size_t n) {
    std::string out = buf_.substr(0, n);
    buf_.erase(0, n);
    return out;
  }

  int fd_ = -1;
  End end_ = End::kOpen;
  std::string buf_;
};

// One answer as a client sees it.
struct Answer {
  int status = 0;         // 0: the connection ended before a whole head
  std::string body;       // the body bytes that arrived (decoded from chunks)
  bool complete = false;  // its framing ended properly
  bool keepAlive = false;
  End end = End::kOpen;  // how the connection ended, if it did
  std::string framing;
};

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

Answer readAnswer(Wire& w, bool http10, Millis timeout = 15s) {
  const auto deadline = Clock::now() + timeout;
  Answer a;
  auto head = w.until("\r\n\r\n", deadline);
  if (!head) {
    a.end = w.end();
    return a;
  }
  a.status = std::atoi(head->c_str() + 9);
  std::string fields = lower(*head);
  auto value = [&](const std::string& name) -> std::optional<std::string> {
    std::size_t at = fields.find("\r\n" + name + ":");
    if (at == std::string::npos) return std::nullopt;
    at += name.size() + 3;
    while (fields[at] == ' ') ++at;
    return fields.substr(at, fields.find("\r\n", at) - at);
  };
  a.keepAlive = !http10 && value("connection").value_or("").find("close") == std::string::npos;
  if (auto te = value("transfer-encoding"); te && te->find("chunked") != std::string::npos) {
    a.framing = "chunked";
    for (;;) {
      auto line = w.until("\r\n", deadline);
      if (!line) break;
      std::size_t size = std::strtoul(line->c_str(), nullptr, 16);
      if (size == 0) {
        auto trailerEnd = w.until("\r\n", deadline);
        a.complete = trailerEnd && *trailerEnd == "\r\n";
        break;
      }
      std::string data = w.upTo(size + 2, deadline);
      a.body += data.substr(0, std::min(size, data.size()));
      if (data.size() < size + 2) break;
    }
  } else if (auto length = value("content-length")) {
    a.framing = "length";
    std::size_t n = std::stoul(*length);
    a.body = w.upTo(n, deadline);
    a.complete = a.body.size() == n;
  } else {
    a.framing = "close";
    a.keepAlive = false;
    a.body = w.rest(deadline);
    a.complete = w.end() == End::kEof;
  }
  a.end = w.end();
  return a;
}

// What is wrong with an answer to a request of this kind for this path;
// empty when it is one of the allowed outcomes: the whole body, a 502, or
// a body that breaks off (never complete-looking) where the origin's did.
std::string judge(Kind kind, const std::string& path, const Answer& a) {
  std::size_t size = std::stoul(path.substr(path.rfind('/') + 1));
  if (a.status == 0) return "no answer at all (connection ended before a head)";
  if (a.status == 502) {
    return healthy(kind) ? "502 for a healthy origin" : "";
  }
  if (a.status != 200) return "status " + std::to_string(a.status);
  if (!healthy(kind) && !brokenBody(kind)) return "200 for an origin that sent no answer";
  const std::string expected = pattern(path, size);
  if (a.body.size() > expected.size() || expected.compare(0, a.body.size(), a.body) != 0) {
    return "body bytes that are not this request's (" + std::to_string(a.body.size()) + " bytes, " +
           a.framing + ")";
  }
  if (healthy(kind)) {
    if (!a.complete) return "a healthy body broke off after " + std::to_string(a.body.size());
    return a.body.size() == size ? "" : "short body";
  }
  // The origin broke off after half the body.
  if (a.complete) {
    return "a broken body arrived as complete (" + std::to_string(a.body.size()) + " of " +
           std::to_string(size) + ", " + a.framing + ")";
  }
  if (a.body.size() > size / 2) return "more body than the origin sent";
  return "";
}

std::string request(uint16_t port, const std::string& path, bool http10) {
  const std::string host = "127.0.0.1:" + std::to_string(port);
  return "GET http://" + host + path + (http10 ? " HTTP/1.0\r\n" : " HTTP/1.1\r\n") +
         "Host: " + host + "\r\n\r\n";
}

// Findings of many client threads.
class Findings {
 public:
  void add(const std::string& what) {
    std::lock_guard lock(mutex_);
    if (++count_ <= 20) samples_ += what + "\n";
  }
  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return count_;
  }
  std::string samples() const {
    std::lock_guard lock(mutex_);
    return samples_;
  }

 private:
  mutable std::mutex mutex_;
  std::size_t count_ = 0;
  std::string samples_;
};

// --- A bounded load with faults.

// Keep-alive clients, each asking for its own URLs of kinds picked by
// weight, for a while; every answer is judged. HTTP/1.0 clients ask for
// everything but broken bodies, which a test below covers one by one.
struct LoadStats {
  Findings findings;
  std::atomic<std::size_t> answers{0}, brokenOff{0}, badGateways{0};
};

void runLoad(uint16_t proxyPort, uint16_t originPort, uint16_t downPort, int clients,
             std::chrono::seconds length, const std::string& round, LoadStats& stats) {
  const std::vector<std::pair<Kind, int>> weights = {
      {Kind::kOk, 400},          {Kind::kChunked, 150},  {Kind::kStall, 20},
      {Kind::kResetHead, 40},    {Kind::kResetBody, 40}, {Kind::kTruncLength, 40},
      {Kind::kTruncChunked, 40}, {Kind::kGarbage, 40},   {Kind::kBigHead, 2},
      {Kind::kDown, 40}};
  int total = 0;
  for (auto& [k, w] : weights) total += w;
  const auto stopAt = Clock::now() + length;
  std::vector<std::thread> threads;
  for (int id = 0; id < clients; ++id) {
    threads.emplace_back([&, id] {
      std::mt19937 rng(static_cast<unsigned>(id) * 7919u + static_cast<unsigned>(round.size()));
      const bool http10 = id % 10 == 0;
      Wire w;
      for (int n = 0; Clock::now() < stopAt; ++n) {
        Kind kind;
        do {
          int pick = static_cast<int>(rng() % static_cast<unsigned>(total));
          kind = weights.back().first;
          for (auto& [k, wt] : weights) {
            if ((pick -= wt) < 0) {
              kind = k;
              break;
            }
          }
        } while (http10 && brokenBody(kind));
        std::size_t size = 2 + (rng() % 4 == 0 ? rng() % 262144 : rng() % 16384);
        const std::string path = std::string("/") + nameOf(kind) + "/" + round + "-" +
                                 std::to_string(id) + "-" + std::to_string(n) + "/" +
                                 std::to_string(size);
        const uint16_t target = kind == Kind::kDown ? downPort : originPort;
        if (!w.open() && !w.connect(proxyPort)) {
          stats.findings.add("client " + std::to_string(id) + ": cannot connect");
          return;
        }
        if (!w.send(request(target, path, http10))) {
          stats.findings.add(path + ": the request could not be sent on a kept connection");
          w.close();
          continue;
        }
        Answer a = readAnswer(w, http10);
        std::string wrong = judge(kind, path, a);
        if (!wrong.empty()) stats.findings.add(path + (http10 ? " (HTTP/1.0): " : ": ") + wrong);
        ++stats.answers;
        if (a.status == 502) ++stats.badGateways;
        if (a.status == 200 && !a.complete) ++stats.brokenOff;
        if (!a.keepAlive || !a.complete || a.end != End::kOpen) w.close();
      }
    });
  }
  for (std::thread& t : threads) t.join();
}

TEST(E2eRobustness, LoadWithFaultyOriginsGivesEachClientItsOwnAnswerOrAnHonestFailure) {
  raiseFileLimit();
  FaultOrigin origin;
  ASSERT_NE(origin.port(), 0);
  const uint16_t downPort = e2e::freePort();
  // Under AddressSanitizer, a small quarantine: freed memory is reused
  // instead of being held back, so resident memory shows what is kept.
  const char* asan = std::getenv("ASAN_OPTIONS");
  ProxyRun proxy({{"ASAN_OPTIONS", std::string(asan ? asan : "") + ":quarantine_size_mb=8"}});
  const int pid = proxy.run().pid();

  // First answers on fresh connections, which come to every thread of the
  // proxy in turn: the levels before the run are those of a proxy that has
  // served on all of them.
  for (int i = 0; i < 32; ++i) {
    Wire w;
    ASSERT_TRUE(w.connect(proxy.port()));
    ASSERT_TRUE(w.send(request(origin.port(), "/ok/warm-" + std::to_string(i) + "/10", false)));
    ASSERT_EQ(readAnswer(w, false).status, 200);
  }
  std::this_thread::sleep_for(600ms);  // the last connection's close
  const std::size_t fdsBefore = openDescriptors(pid);

  // Two idle upstream connections may stay.
  std::size_t fdsAfter = 0;
  auto settled = [&] {
    return eventually([&] { return (fdsAfter = openDescriptors(pid)) <= fdsBefore + 2; });
  };

  // A short round brings the proxy's memory to its working level; the long
  // round after it must end there again.
  constexpr int kClients = 200;
  LoadStats stats;
  runLoad(proxy.port(), origin.port(), downPort, kClients, 5s, "a", stats);
  EXPECT_TRUE(settled()) << fdsBefore << " descriptors before, " << fdsAfter << " after a round";
  [[maybe_unused]] const long rssWorking = residentKib(pid);
  runLoad(proxy.port(), origin.port(), downPort, kClients, 15s, "b", stats);

  EXPECT_EQ(stats.findings.count(), 0u) << stats.findings.samples();
  EXPECT_GT(stats.answers.load(), static_cast<std::size_t>(kClients));
  EXPECT_GT(stats.brokenOff.load(), 0u);
  EXPECT_GT(stats.badGateways.load(), 0u);
  EXPECT_TRUE(e2e::WrapperRun::alive(pid)) << "the proxy ended under load";
  EXPECT_FALSE(proxy.run().waitExit(0ms).has_value());

  EXPECT_TRUE(settled()) << fdsBefore << " descriptors before, " << fdsAfter << " after";
  [[maybe_unused]] const long rssAfter = residentKib(pid);
#ifndef __SANITIZE_THREAD__  // its shadow memory grows with every address it meets
  EXPECT_LT(rssAfter, rssWorking + 16 * 1024)
      << rssWorking << " KiB resident after the short round, " << rssAfter
      << " KiB after the long one (" << stats.answers << " answers)";
#endif

  // And it still serves.
  Wire w;
  ASSERT_TRUE(w.connect(proxy.port()));
  ASSERT_TRUE(w.send(request(origin.port(), "/ok/after/1000", false)));
  Answer a = readAnswer(w, false);
  EXPECT_EQ(judge(Kind::kOk, "/ok/after/1000", a), "");
}

// --- Each way an origin's answer can end, for both kinds of client, one
// request at a time on a fresh connection.

struct EndingCase {
  Kind kind;
  bool http10;
};

class E2eRobustnessEnding : public ::testing::TestWithParam<EndingCase> {};

TEST_P(E2eRobustnessEnding, AnswerEndsWhereTheOriginsDid) {
  const EndingCase& c = GetParam();
  FaultOrigin origin;
  ASSERT_NE(origin.port(), 0);
  ProxyRun proxy;
  for (std::size_t size : {2u, 5000u, 200000u}) {
    const std::string path = std::string("/") + nameOf(c.kind) + "/one/" + std::to_string(size);
    Wire w;
    ASSERT_TRUE(w.connect(proxy.port()));
    ASSERT_TRUE(w.send(request(origin.port(), path, c.http10)));
    Answer a = readAnswer(w, c.http10);
    EXPECT_EQ(judge(c.kind, path, a), "") << path;
    if (brokenBody(c.kind) && a.status == 200 && a.framing == "close") {
      // Without framing, only a reset tells the client that the body broke off.
      EXPECT_EQ(a.end, End::kReset) << path;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, E2eRobustnessEnding,
    ::testing::Values(EndingCase{Kind::kOk, false}, EndingCase{Kind::kOk, true},
                      EndingCase{Kind::kChunked, false}, EndingCase{Kind::kChunked, true},
                      EndingCase{Kind::kStall, true}, EndingCase{Kind::kResetBody, false},
                      EndingCase{Kind::kResetBody, true}, EndingCase{Kind::kTruncLength, false},
                      EndingCase{Kind::kTruncLength, true}, EndingCase{Kind::kTruncChunked, false},
                      EndingCase{Kind::kTruncChunked, true}, EndingCase{Kind::kGarbage, true},
                      EndingCase{Kind::kBigHead, false}, EndingCase{Kind::kResetHead, true}),
    [](const ::testing::TestParamInfo<EndingCase>& info) {
      std::string name = nameOf(info.param.kind);
      name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
      return name + (info.param.http10 ? "Http10" : "Http11");
    });

// --- Slow and hostile clients.

TEST(E2eRobustness, SilentSlowAndHostileClientsDoNotStopOthers) {
  raiseFileLimit();
  FaultOrigin origin;
  ASSERT_NE(origin.port(), 0);
  ProxyRun proxy;
  const int pid = proxy.run().pid();

  constexpr int kSilent = 840, kTrickle = 840, kOversized = 20, kGarbage = 300;
  std::vector<std::unique_ptr<Wire>> silent, trickle, oversized, garbage;
  auto open = [&](std::vector<std::unique_ptr<Wire>>& into, int n) {
    for (int i = 0; i < n; ++i) {
      auto w = std::make_unique<Wire>();
      ASSERT_TRUE(w->connect(proxy.port())) << "connection " << i;
      into.push_back(std::move(w));
    }
  };
  open(silent, kSilent);
  open(trickle, kTrickle);
  open(oversized, kOversized);
  open(garbage, kGarbage);
  const std::string slowRequest = request(origin.port(), "/ok/slow/100", false);

  // A byte a second on each trickling connection, oversized heads and
  // pipelined junk, all at once.
  std::atomic<bool> done{false};
  std::thread trickler([&] {
    for (std::size_t at = 0; !done && at < slowRequest.size() - 2; ++at) {
      for (auto& w : trickle) w->send(slowRequest.substr(at, 1));
      for (int i = 0; i < 10 && !done; ++i) std::this_thread::sleep_for(100ms);
    }
  });
  std::atomic<int> refusedHeads{0}, refusedJunk{0};
  std::thread hostile([&] {
    const std::string huge = "GET http://127.0.0.1:" + std::to_string(origin.port()) +
                             "/ok/x/1 HTTP/1.1\r\nX-Big: " + std::string(1200000, 'b');
    const std::string junk = [] {
      std::string j;
      for (int i = 0; i < 50; ++i) j += "\x01\x02 NONSENSE \xff\r\n\r\nGET ??? HTTP/9\r\n\r\n";
      return j;
    }();
    for (auto& w : garbage) w->send(junk);
    for (auto& w : oversized) w->send(huge);
    for (auto& w : garbage) {
      auto head = w->until("\r\n\r\n", Clock::now() + e2e::kWait);
      if (head && head->rfind("HTTP/1.1 400 ", 0) == 0) ++refusedJunk;
    }
    for (auto& w : oversized) {
      auto head = w->until("\r\n\r\n", Clock::now() + e2e::kWait);
      if (head && head->rfind("HTTP/1.1 431 ", 0) == 0) ++refusedHeads;
    }
  });

  // Meanwhile, ordinary clients are served, one after another.
  for (int i = 0; i < 20; ++i) {
    const std::string path = "/ok/normal-" + std::to_string(i) + "/20000";
    Wire w;
    ASSERT_TRUE(w.connect(proxy.port()));
    ASSERT_TRUE(w.send(request(origin.port(), path, false)));
    Answer a = readAnswer(w, false, e2e::kWait);
    EXPECT_EQ(judge(Kind::kOk, path, a), "") << "request " << i;
    std::this_thread::sleep_for(150ms);
  }
  hostile.join();
  done = true;
  trickler.join();
  EXPECT_EQ(refusedJunk.load(), kGarbage);
  EXPECT_EQ(refusedHeads.load(), kOversized);
  EXPECT_TRUE(e2e::WrapperRun::alive(pid));
  // The silent and trickling connections are still held open.
  EXPECT_GE(openDescriptors(pid), static_cast<std::size_t>(kSilent + kTrickle));
}

TEST(E2eRobustness, RunningOutOfDescriptorsIsSurvived) {
  FaultOrigin origin;
  ASSERT_NE(origin.port(), 0);
  ProxyRun proxy;
  const int pid = proxy.run().pid();
  {
    Wire w;
    ASSERT_TRUE(w.connect(proxy.port()));
    ASSERT_TRUE(w.send(request(origin.port(), "/ok/first/100", false)));
    ASSERT_EQ(readAnswer(w, false).status, 200);
  }
  std::this_thread::sleep_for(600ms);
  const rlim_t limit = openDescriptors(pid) + 24;
  rlimit rl{limit, limit};
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &rl, nullptr), 0) << std::strerror(errno);

  std::vector<std::unique_ptr<Wire>> idle;
  for (int i = 0; i < 64; ++i) {
    auto w = std::make_unique<Wire>();
    ASSERT_TRUE(w->connect(proxy.port()));
    idle.push_back(std::move(w));
  }
  EXPECT_TRUE(proxy.waitForLog("http: Accept error: "));
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(e2e::WrapperRun::alive(pid));
  EXPECT_FALSE(proxy.run().waitExit(0ms).has_value());

  idle.clear();
  for (int i = 0; i < 3; ++i) {
    const std::string path = "/ok/later-" + std::to_string(i) + "/5000";
    Wire w;
    ASSERT_TRUE(w.connect(proxy.port()));
    ASSERT_TRUE(w.send(request(origin.port(), path, false)));
    EXPECT_EQ(judge(Kind::kOk, path, readAnswer(w, false, e2e::kWait)), "");
  }
}

// --- A slow reader of a huge body.

TEST(E2eRobustness, SlowReaderOfAHugeBodyHoldsMemoryFlat) {
  constexpr std::uint64_t kSize = 1ull << 30;
  const std::string block = pattern("/huge", 1 << 16);
  ScriptedServer origin([&](e2e::Socket& s) {
    if (s.readHead().empty()) return;
    if (!s.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kSize) + "\r\n\r\n")) {
      return;
    }
    for (std::uint64_t sent = 0; sent < kSize; sent += block.size()) {
      if (!s.send(block)) return;  // the proxy let go
    }
  });
  ProxyRun proxy;
  const int pid = proxy.run().pid();
  Wire w;
  ASSERT_TRUE(w.connect(proxy.port()));
  const long before = residentKib(pid);
  ASSERT_TRUE(w.send("GET http://" + origin.hostPort() + "/huge HTTP/1.1\r\nHost: a\r\n\r\n"));
  auto head = w.until("\r\n\r\n", Clock::now() + e2e::kWait);
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->rfind("HTTP/1.1 200 ", 0), 0u) << *head;

  // About 1 MiB/s for 4 seconds, while the origin could send gigabytes.
  long peak = before;
  std::size_t got = 0;
  const auto until = Clock::now() + 4s;
  while (Clock::now() < until) {
    std::string part = w.upTo(16384, Clock::now() + e2e::kWait);
    ASSERT_FALSE(part.empty()) << "the body stopped after " << got;
    for (std::size_t i = 0; i < part.size(); ++i) {
      if (part[i] != block[(got + i) % block.size()]) FAIL() << "wrong byte at " << got + i;
    }
    got += part.size();
    peak = std::max(peak, residentKib(pid));
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_LT(peak, before + 64 * 1024) << before << " KiB resident before, peak " << peak;
  w.close();
}

}  // namespace
