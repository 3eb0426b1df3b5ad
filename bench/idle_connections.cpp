// Resident memory of a running proxy per idle client connection: opens
// keep-alive connections to the proxy over loopback, one at a time, sends
// one request on each and reads its whole answer, then leaves it open and
// silent. At each checkpoint it prints how much the resident memory of the
// proxy's processes (the given pid, its threads and all its descendants)
// grew per held connection since before the first one.
//
//   idle_connections PORT URL PID CHECKPOINT...
//
// prints one line per checkpoint: "CHECKPOINT KIB_PER_CONNECTION";
// "CHECKPOINT failed HELD" when the proxy stopped answering after HELD
// connections, or "CHECKPOINT closed N" when it closed N of the connections
// after their answers (then the later checkpoints are skipped).
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

// The pid and every process below it, by the parent links in /proc.
std::vector<int> processTree(int root) {
  std::multimap<int, int> children;
  if (DIR* proc = ::opendir("/proc")) {
    while (dirent* e = ::readdir(proc)) {
      int pid = std::atoi(e->d_name);
      if (pid <= 0) continue;
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string text;
      std::getline(stat, text);
      std::size_t close = text.rfind(')');
      if (close == std::string::npos) continue;
      int ppid = 0;
      char state = 0;
      if (std::sscanf(text.c_str() + close + 1, " %c %d", &state, &ppid) == 2) {
        children.emplace(ppid, pid);
      }
    }
    ::closedir(proc);
  }
  std::vector<int> tree{root};
  for (std::size_t i = 0; i < tree.size(); ++i) {
    auto [from, to] = children.equal_range(tree[i]);
    for (auto it = from; it != to; ++it) tree.push_back(it->second);
  }
  return tree;
}

long rssKib(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

long treeRssKib(int root) {
  long sum = 0;
  for (int pid : processTree(root)) sum += rssKib(pid);
  return sum;
}

void raiseFileLimit(rlim_t want) {
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_max < want) {
    rlimit raised{want, want};
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) return;
  }
  rl.rlim_cur = std::min(want, rl.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &rl);
}

// Reads one answer with a Content-Length body; false on close, error, a
// different framing or when the answer takes more than the socket's timeout.
bool readAnswer(int fd) {
  std::string data;
  char buf[8192];
  std::size_t headEnd = std::string::npos;
  std::size_t want = 0;
  for (;;) {
    if (headEnd != std::string::npos && data.size() >= want) return true;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    data.append(buf, static_cast<std::size_t>(n));
    if (headEnd == std::string::npos) {
      headEnd = data.find("\r\n\r\n");
      if (headEnd == std::string::npos) continue;
      std::string head = data.substr(0, headEnd);
      std::transform(head.begin(), head.end(), head.begin(), ::tolower);
      if (head.compare(0, 12, "http/1.1 200") != 0 && head.compare(0, 12, "http/1.0 200") != 0) {
        return false;
      }
      std::size_t at = head.find("\r\ncontent-length:");
      if (at == std::string::npos) return false;
      want = headEnd + 4 + std::strtoul(head.c_str() + at + 17, nullptr, 10);
    }
  }
}

int openOne(unsigned short port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  timeval timeout{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(port);
  dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0 ||
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
          static_cast<ssize_t>(request.size()) ||
      !readAnswer(fd)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s PORT URL PID CHECKPOINT...\n", argv[0]);
    return 2;
  }
  auto port = static_cast<unsigned short>(std::atoi(argv[1]));
  std::string url = argv[2];
  int pid = std::atoi(argv[3]);
  std::vector<int> checkpoints;
  for (int i = 4; i < argc; ++i) checkpoints.push_back(std::atoi(argv[i]));
  std::sort(checkpoints.begin(), checkpoints.end());
  raiseFileLimit(static_cast<rlim_t>(checkpoints.back()) + 256);

  std::size_t hostStart = url.find("//") + 2;
  std::string host = url.substr(hostStart, url.find('/', hostStart) - hostStart);
  const std::string request = "GET " + url + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";

  long before = treeRssKib(pid);
  std::vector<int> fds;
  bool failed = false;
  for (int checkpoint : checkpoints) {
    if (failed) break;
    while (static_cast<int>(fds.size()) < checkpoint) {
      int fd = openOne(port, request);
      if (fd < 0) {
        failed = true;
        break;
      }
      fds.push_back(fd);
    }
    if (failed) {
      std::printf("%d failed %zu\n", checkpoint, fds.size());
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // let the last answers settle
    long now = treeRssKib(pid);
    std::vector<pollfd> watch;
    for (int fd : fds) watch.push_back({fd, POLLIN | POLLRDHUP, 0});
    int closed = ::poll(watch.data(), watch.size(), 0);
    if (closed > 0) {
      std::printf("%d closed %d\n", checkpoint, closed);
      break;
    }
    std::printf("%d %.1f\n", checkpoint, static_cast<double>(now - before) / checkpoint);
    std::fflush(stdout);
  }
  for (int fd : fds) ::close(fd);
  return 0;
}
