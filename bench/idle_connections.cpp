// Resident memory of the HTTP server per idle client connection: starts the
// server in this process, opens many keep-alive connections to it over
// loopback from a child process (one request each, then silence), and
// prints how much the server's resident memory grew per connection.
//
//   idle_connections [CONNECTIONS]     (default 10000)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "http/server/server.hpp"
#include "net/listen.hpp"

namespace {

class Hello final : public http::Handler {
 public:
  asio::awaitable<void> ServeHTTP(http::ReplyWriter& w, http::Request&) override {
    co_await w.write(std::string_view("hello"));
  }
};

long rssKib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

void raiseFileLimit(rlim_t want) {
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = std::min(want, rl.rlim_max);
  setrlimit(RLIMIT_NOFILE, &rl);
}

// The client side: connects `count` times (several 127.0.0.x source
// addresses, so ports never run short), sends one request on each and
// reads its reply, then reports and waits until the parent lets it go.
int runClients(unsigned short port, int count, int reportFd, int releaseFd) {
  std::vector<int> fds;
  const char request[] = "GET / HTTP/1.1\r\nHost: bench\r\n\r\n";
  for (int i = 0; i < count; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
      std::perror("socket");
      return 1;
    }
    sockaddr_in src{};
    src.sin_family = AF_INET;
    src.sin_addr.s_addr = htonl(0x7F000001 + 1 + i / 20000);  // 127.0.0.2, 127.0.0.3, ...
    ::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src);
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(port);
    dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
      std::perror("connect");
      return 1;
    }
    ::send(fd, request, sizeof request - 1, MSG_NOSIGNAL);
    char buf[512];
    std::string reply;
    while (reply.find("hello") == std::string::npos) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        std::fprintf(stderr, "connection %d: no reply\n", i);
        return 1;
      }
      reply.append(buf, static_cast<std::size_t>(n));
    }
    fds.push_back(fd);
  }
  char done = 'd';
  (void)::write(reportFd, &done, 1);
  char c;
  (void)::read(releaseFd, &c, 1);  // returns when the parent closes its end
  for (int fd : fds) ::close(fd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int count = argc > 1 ? std::atoi(argv[1]) : 10000;
  raiseFileLimit(static_cast<rlim_t>(count) + 256);

  Hello handler;
  http::server::Server server(handler);
  auto acceptor = net::listenTcp(server.context(), "127.0.0.1:0");
  if (!acceptor) {
    std::fprintf(stderr, "%s\n", acceptor.error().c_str());
    return 1;
  }
  unsigned short port = acceptor->local_endpoint().port();

  int report[2], release[2];
  if (::pipe(report) != 0 || ::pipe(release) != 0) return 1;
  pid_t child = ::fork();  // before any thread exists
  if (child == 0) {
    ::close(report[0]);
    ::close(release[1]);
    std::_Exit(runClients(port, count, report[1], release[0]));
  }
  ::close(report[1]);
  ::close(release[0]);

  std::thread serving([&] { server.serve(std::move(*acceptor)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  long before = rssKib();
  auto start = std::chrono::steady_clock::now();

  char c = 0;
  bool ok = ::read(report[0], &c, 1) == 1;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // let the last replies settle
  long after = rssKib();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  ::close(release[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  server.stop();
  serving.join();

  if (!ok) {
    std::fprintf(stderr, "the clients failed\n");
    return 1;
  }
  std::printf("idle connections: %d (opened and answered in %.2f s)\n", count, seconds);
  std::printf("server resident memory: %ld KiB before, %ld KiB with them open\n", before, after);
  std::printf("per idle connection: %.2f KiB (target: under 16 KiB)\n",
              static_cast<double>(after - before) / count);
  return 0;
}
