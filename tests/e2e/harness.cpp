/*
 * Helpers for end-to-end tests of the wrapper binary. WrapperRun makes a scratch directory and
 * spawns the binary there with a stdin pipe, stdout and stderr in files and a tag variable naming
 * the directory. Tests then read the outputs and wait for log text or the exit, and the destructor
 * kills the wrapper and every process carrying the tag. This test binary doubles as a probe: when
 * the report variable is set, a static initializer records its descriptors, argv, cwd,
 * environment, stdin and signal state to a file and exits. Socket is a non-blocking TCP client
 * with buffered reads, and ScriptedServer runs a script on each accepted connection.
 */
#include "e2e/harness.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

// The current environment, read by the probe and used as the base of the wrapper's environment.
extern char** environ;

namespace e2e {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Files inside the run directory: the wrapper's stderr, its stdout, and the pids that scripts and
// probes append.
constexpr const char* kLogFile = ".wrapper-stderr";
constexpr const char* kOutFile = ".wrapper-stdout";
constexpr const char* kPidFile = ".script-pids";
// Marks every process of one run, so that a recorded pid is killed only
// while it still names one of ours.
constexpr const char* kTagName = "QF_E2E_RUN";
// Interval between checks in every waiting loop.
constexpr Millis kPoll = 5ms;
// Variables the probe reads: where to write its report, where to append its pid, how long to stay
// alive and what code to exit with.
constexpr const char* kProbeReport = "QF_PROBE_REPORT";
constexpr const char* kProbePids = "QF_PROBE_PIDS";
constexpr const char* kProbeSleep = "QF_PROBE_SLEEP_MS";
constexpr const char* kProbeExit = "QF_PROBE_EXIT";
// 64 << 20 bytes, 64 MiB, caps how much a single read call buffers.
constexpr size_t kMaxRead = 64 << 20;

// A missing or unreadable file yields an empty string, so a process that is gone reads as having
// no environment or stat.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Clamped at zero, because a negative timeout makes poll wait without end.
int remainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(left);
}

// Builds an IPv4 address with the port in network byte order. Port 0 asks bind for any free port.
sockaddr_in loopback(uint16_t port, const std::string& host = "127.0.0.1") {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  inet_pton(AF_INET, host.c_str(), &sa.sin_addr);
  return sa;
}

// True when /proc/pid/environ holds the entry.
bool environHolds(int pid, const std::string& entry) {
  // The environment file separates entries with NUL bytes. Each entry must equal the given one
  // exactly, not merely start with it.
  std::string env = readFile("/proc/" + std::to_string(pid) + "/environ");
  size_t pos = 0;
  while (pos < env.size()) {
    size_t end = env.find('\0', pos);
    if (end == std::string::npos) end = env.size();
    if (env.compare(pos, end - pos, entry) == 0) return true;
    pos = end + 1;
  }
  return false;
}

// readlink does not add a terminating NUL, so the returned length bounds the string. A failure
// gives an empty string.
std::string readLink(const std::string& path) {
  char buf[4096];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

// The probe's work, done before anything else in this program runs: what it
// looks at first (its descriptors) must not be disturbed by its own files.
void runProbe(const char* reportPath) {
  std::string report;
  // Skips "." and ".." and the descriptor that opendir itself holds, so only inherited descriptors
  // are reported.
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.' || std::atoi(e->d_name) == ::dirfd(d)) continue;
      report += "fd=" + std::string(e->d_name) + ":" +
                readLink(std::string("/proc/self/fd/") + e->d_name) + "\n";
    }
    ::closedir(d);
  }
  // The command line is NUL-separated, and each argument becomes its own "argv=" line.
  std::string cmdline = readFile("/proc/self/cmdline");
  for (size_t pos = 0; pos < cmdline.size();) {
    size_t end = cmdline.find('\0', pos);
    if (end == std::string::npos) end = cmdline.size();
    report += "argv=" + cmdline.substr(pos, end - pos) + "\n";
    pos = end + 1;
  }
  char cwd[4096];
  report += std::string("cwd=") + (::getcwd(cwd, sizeof cwd) ? cwd : "?") + "\n";
  for (char** e = environ; *e; ++e) report += std::string("env=") + *e + "\n";

  // Waits up to 200 ms for stdin. A readable stdin yields "eof", "data" or the error text from one
  // read, and no readiness within the wait leaves "blocks".
  pollfd p{STDIN_FILENO, POLLIN, 0};
  std::string stdinRead = "blocks";
  if (::poll(&p, 1, 200) == 1) {
    char c;
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    stdinRead = n == 0 ? "eof" : n > 0 ? "data" : std::strerror(errno);
  }
  report += "stdin=" + stdinRead + "\n";

  // "default" requires all five signals at SIG_DFL and a blocked mask equal to the empty set,
  // compared signal by signal.
  bool untouched = true;
  for (int sig : {SIGINT, SIGQUIT, SIGPIPE, SIGTERM, SIGHUP}) {
    struct sigaction old {};
    ::sigaction(sig, nullptr, &old);
    untouched = untouched && old.sa_handler == SIG_DFL;
  }
  sigset_t mask;
  ::sigprocmask(SIG_BLOCK, nullptr, &mask);
  sigset_t none;
  sigemptyset(&none);
  for (int sig = 1; sig < NSIG; ++sig) {
    untouched = untouched && sigismember(&mask, sig) == sigismember(&none, sig);
  }
  report += std::string("signals=") + (untouched ? "default" : "changed") + "\n";

  // The report is written only after every observation is made. The pid line lets scriptPids count
  // probes as it counts scripts.
  std::ofstream(reportPath, std::ios::binary) << report;
  if (const char* pids = std::getenv(kProbePids)) {
    std::ofstream(pids, std::ios::app) << ::getpid() << "\n";
  }
  if (const char* ms = std::getenv(kProbeSleep)) {
    // Stays alive for the requested time so tests can act while the probe runs. _exit then skips
    // the test program's own exit handlers.
    const auto until = Clock::now() + Millis(std::atoi(ms));
    while (Clock::now() < until) std::this_thread::sleep_for(10ms);
  }
  const char* code = std::getenv(kProbeExit);
  ::_exit(code ? std::atoi(code) : 0);
}

// Runs while this file's statics are initialised, so a process started with the report variable
// set does the probe's work and exits instead of reaching the tests.
[[maybe_unused]] const bool probeChecked = [] {
  if (const char* report = std::getenv(kProbeReport)) runProbe(report);
  return true;
}();

}  // namespace

// Empty text, such as a report not yet written, gives nullopt, as does any line without '='. The
// value starts after the first '=', so environment values keep their own '='. Repeated argv, env
// and fd lines append in order, a later cwd or signals line replaces an earlier one, and unknown
// keys are ignored.
std::optional<ProbeReport> parseProbeReport(const std::string& text) {
  if (text.empty()) return std::nullopt;
  ProbeReport r;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    size_t eq = line.find('=');
    if (eq == std::string::npos) return std::nullopt;
    std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "argv") r.argv.push_back(value);
    if (key == "cwd") r.cwd = value;
    if (key == "env") r.env.push_back(value);
    if (key == "stdin") r.stdinRead = value;
    if (key == "fd") r.fds.push_back(value);
    if (key == "signals") r.signals = value;
  }
  return r;
}

// A symlink to this test executable placed in the run directory. Started by the wrapper with
// probeEnv's variables, it runs as a probe.
void WrapperRun::linkProbe(const std::string& rel) {
  fs::path link = fs::path(dir_) / rel;
  fs::create_directories(link.parent_path());
  fs::create_symlink(readLink("/proc/self/exe"), link);
}

// The report path is absolute in the run directory, so it does not depend on the probe's working
// directory.
std::vector<WrapperRun::Env> WrapperRun::probeEnv(const std::string& report, int sleepMs,
                                                  int exitCode) const {
  return {{kProbeReport, dir_ + "/" + report},
          {kProbePids, dir_ + "/" + kPidFile},
          {kProbeSleep, std::to_string(sleepMs)},
          {kProbeExit, std::to_string(exitCode)}};
}

// If mkdtemp fails, dir_ stays empty and the destructor removes nothing.
WrapperRun::WrapperRun() {
  // Wrapped programs outlive the wrapper; orphaned, they come to this
  // process, which reaps them once killed, instead of leaving zombies to an
  // init that may not reap.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  char pattern[] = "/tmp/qf-e2e-XXXXXX";
  if (mkdtemp(pattern)) dir_ = pattern;
}

// The stdin pipe is closed first so the wrapper sees end of file. A wrapper not yet reaped is then
// killed and reaped, the remaining tagged processes are removed, and only then the directory.
WrapperRun::~WrapperRun() {
  if (stdinWrite_ >= 0) ::close(stdinWrite_);
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    int status;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  killStarted();
  std::error_code ignored;
  if (!dir_.empty()) fs::remove_all(dir_, ignored);
}

void WrapperRun::killStarted() {
  // Every process of this run carries its tag: the scripts, the probes,
  // what they started, and one that the wrapper was starting when it was
  // killed and that has not recorded its pid yet. The wrapper is gone by
  // now, so nothing new appears after a scan that finds nothing.
  const std::string tag = std::string(kTagName) + "=" + dir_;
  // Scans repeat until one finds nothing, but for at most two seconds.
  const auto deadline = Clock::now() + 2s;
  for (;;) {
    std::vector<int> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
      const std::string name = entry.path().filename().string();
      // Entries of /proc that do not start with a digit are not processes.
      if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
      int pid = std::atoi(name.c_str());
      // A pid is taken only when it is not this process, alive does not mark it as ended, and its
      // environment holds the tag.
      if (pid != ::getpid() && alive(pid) && environHolds(pid, tag)) found.push_back(pid);
    }
    for (int pid : found) ::kill(pid, SIGKILL);
    // Reaps those that are this process's children by now (orphans come
    // here); for the others waitpid fails at once.
    for (int pid : found) {
      int status;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
    // Returns after a scan that finds nothing or once the deadline passes. Otherwise the scan
    // repeats after a short pause.
    if (found.empty() || Clock::now() >= deadline) return;
    std::this_thread::sleep_for(kPoll);
  }
}

// Creates missing parents and truncates an existing file. chmod runs after the stream is closed,
// so the mode also applies to a file that already existed.
void WrapperRun::writeFile(const std::string& rel, std::string_view text, unsigned mode) {
  fs::path p = fs::path(dir_) / rel;
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  ::chmod(p.c_str(), mode);
}

void WrapperRun::writeScript(const std::string& rel, std::string_view body) {
  // Each script first appends its shell's pid to the pid file, which is how scriptPids and
  // waitForScripts count started scripts. The path is single-quoted.
  std::string text = "#!/bin/sh\necho $$ >> '" + dir_ + "/" + kPidFile + "'\n";
  text += body;
  if (text.back() != '\n') text += '\n';
  writeFile(rel, text, 0755);
}

// The child's environment is this process's environment minus any inherited tag and any name in
// env. Entries in env that have a value are appended, so one without a value unsets its name, and
// the run's tag comes last. argv0 is passed apart from the binary path so a test chooses what the
// wrapper sees as its name.
bool WrapperRun::start(const std::vector<std::string>& args, const std::vector<Env>& env,
                       const std::string& argv0) {
  std::vector<std::string> entries;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    // The name runs to the first '='. An entry without '=' is all name.
    std::string_view name = entry.substr(0, entry.find('='));
    bool changed = name == kTagName;
    for (const Env& change : env) changed = changed || name == change.name;
    if (!changed) entries.emplace_back(entry);
  }
  for (const Env& change : env) {
    if (change.value) entries.push_back(change.name + "=" + *change.value);
  }
  entries.push_back(std::string(kTagName) + "=" + dir_);

  std::vector<std::string> words{argv0};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv, envp;
  // The char pointers stay valid because words and entries are not changed afterwards.
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  for (std::string& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);

  const std::string logPath = dir_ + "/" + kLogFile;
  const std::string outPath = dir_ + "/" + kOutFile;
  int input[2];
  // Both ends close on exec. The copy that dup2 puts on stdin does not carry the flag, so the
  // child keeps only that copy.
  if (::pipe2(input, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, logPath.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // The wrapper starts in the run directory, so relative names in tests resolve inside it. Every
  // descriptor above stderr is closed, leaving the child only the three standard ones.
  posix_spawn_file_actions_addchdir_np(&actions, dir_.c_str());
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  pid_t pid = 0;
  // posix_spawn returns an error number instead of setting errno.
  int err = posix_spawn(&pid, QF_BINARY, &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(input[0]);
  if (err != 0) {
    ::close(input[1]);
    return false;
  }
  stdinWrite_ = input[1];
  pid_ = pid;
  return true;
}

// Polls the log until it contains text or the deadline passes, but stops early once the wrapper
// has exited, since no more text can come. Returns whether the text appeared.
bool WrapperRun::waitForLog(std::string_view text, Millis timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (log().find(text) != std::string::npos) return true;
    bool ended = reaped_;
    if (!ended && pid_ > 0) {
      siginfo_t info{};
      // Looks without reaping, so waitExit still gets the status.
      ended = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
              info.si_pid == pid_;
    }
    // The last check catches text written just before the exit or the deadline.
    if (ended || Clock::now() >= deadline) return log().find(text) != std::string::npos;
    std::this_thread::sleep_for(kPoll);
  }
}

// Once the wrapper is reaped, every later call returns the stored exit. A timeout or a waitpid
// error gives nullopt without reaping, so the call can be repeated.
std::optional<Exit> WrapperRun::waitExit(Millis timeout) {
  if (pid_ <= 0 || reaped_) return exit_;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      reaped_ = true;
      // A normal exit gives its code. Otherwise the terminating signal is used, or 0 when neither
      // applies.
      exit_ = WIFEXITED(status) ? exitCode(WEXITSTATUS(status))
                                : killedBy(WIFSIGNALED(status) ? WTERMSIG(status) : 0);
      return exit_;
    }
    if (done < 0 && errno != EINTR) return std::nullopt;
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(kPoll);
  }
}

void WrapperRun::signal(int sig) {
  // Nothing is sent after reaping, when the pid may already belong to another process.
  if (pid_ > 0 && !reaped_) ::kill(pid_, sig);
}

std::string WrapperRun::log() const {
  return readFile(dir_ + "/" + kLogFile);
}
std::string WrapperRun::out() const {
  return readFile(dir_ + "/" + kOutFile);
}
std::string WrapperRun::read(const std::string& rel) const {
  return readFile(dir_ + "/" + rel);
}

// Removes a leading timestamp shaped like kShape from each line and keeps the rest, newline
// included. A line without that prefix is kept whole.
std::string WrapperRun::logMessages() const {
  // "2026/12/14 15:08:04 ": digits where the shape has "d".
  constexpr std::string_view kShape = "dddd/dd/dd dd:dd:dd ";
  std::string all = log(), messages;
  size_t pos = 0;
  while (pos < all.size()) {
    size_t end = all.find('\n', pos);
    end = end == std::string::npos ? all.size() : end + 1;
    std::string_view line(all.data() + pos, end - pos);
    bool prefixed = line.size() >= kShape.size();
    for (size_t i = 0; prefixed && i < kShape.size(); ++i) {
      prefixed = kShape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(line[i])) != 0
                                  : line[i] == kShape[i];
    }
    if (prefixed) line.remove_prefix(kShape.size());
    messages += line;
    pos = end;
  }
  return messages;
}

std::vector<int> WrapperRun::scriptPids() const {
  std::vector<int> pids;
  // Whitespace-separated pids. A missing file gives none, and reading stops at the first token
  // that is not a number.
  std::istringstream in(read(kPidFile));
  int pid;
  while (in >> pid) pids.push_back(pid);
  return pids;
}

// True as soon as at least n pids have been recorded, false at the deadline.
bool WrapperRun::waitForScripts(size_t n, Millis timeout) {
  const auto deadline = Clock::now() + timeout;
  while (scriptPids().size() < n) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPoll);
  }
  return true;
}

bool WrapperRun::alive(int pid) {
  // A zombie has ended; only its parent's wait is missing.
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  // The state letter follows the last ')', since the command name may itself contain ')'. A
  // missing process gives empty text and counts as not alive, as does a state of Z or X.
  size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' &&
         stat[close + 2] != 'X';
}

// Binding port 0 makes the kernel choose a port, which is read back and released. The result is 0
// on failure.
uint16_t freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in sa = loopback(0);
  socklen_t len = sizeof sa;
  uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0) {
    port = ntohs(sa.sin_port);
  }
  ::close(fd);
  return port;
}

// SO_REUSEADDR keeps leftovers of earlier connections from making the port look busy. True only if
// both bind and listen succeed.
bool canBind(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa = loopback(port);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && ::listen(fd, 1) == 0;
  ::close(fd);
  return ok;
}

Socket::Socket(int fd) : fd_(fd) {}
Socket::~Socket() {
  close();
}
// The source is left at -1 so its destructor closes nothing. Move assignment closes its own
// descriptor first and ignores self-assignment.
Socket::Socket(Socket&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      pending_(std::move(other.pending_)),
      received_(std::move(other.received_)) {}
Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    pending_ = std::move(other.pending_);
    received_ = std::move(other.received_);
  }
  return *this;
}

// Any earlier connection is closed first. A connect still in progress is awaited up to timeout,
// and SO_ERROR then gives its result. Every failure closes the socket and returns false, and an
// immediate success skips the wait.
bool Socket::connect(uint16_t port, const std::string& host, Millis timeout) {
  close();
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd_ < 0) return false;
  sockaddr_in sa = loopback(port, host);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    if (errno != EINPROGRESS) return close(), false;
    pollfd p{fd_, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return close(), false;
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
      return close(), false;
    }
  }
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return true;
}

// Sends until every byte is out, within kWait overall. Partial sends advance the view, and a full
// buffer is awaited with the time left. MSG_NOSIGNAL turns a closed peer into an error instead of
// SIGPIPE. True only when nothing is left.
bool Socket::send(std::string_view bytes) {
  const auto deadline = Clock::now() + kWait;
  while (!bytes.empty() && fd_ >= 0) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd_, POLLOUT, 0};
      if (::poll(&p, 1, remainingMs(deadline)) != 1) return false;
      continue;
    }
    return false;
  }
  return bytes.empty();
}

// Adds one recv's worth of bytes and returns true. Returns false at the deadline, on an error or
// when the peer closed. received_ keeps every byte, including those later taken from pending_.
bool Socket::fill(Clock::time_point deadline) {
  if (fd_ < 0) return false;
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    int ready = ::poll(&p, 1, remainingMs(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready != 1) return false;
    char buf[16384];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    pending_.append(buf, static_cast<size_t>(n));
    received_.append(buf, static_cast<size_t>(n));
    return true;
  }
}

// Returns at most n bytes, fewer if fewer are pending.
std::string Socket::take(size_t n) {
  std::string out = pending_.substr(0, n);
  pending_.erase(0, n);
  return out;
}

// Reads until the peer closes, the deadline passes or kMaxRead bytes are pending, then returns
// everything pending.
std::string Socket::readUntilClose(Millis timeout) {
  const auto deadline = Clock::now() + timeout;
  while (pending_.size() < kMaxRead && fill(deadline)) {
  }
  return take(pending_.size());
}

// Returns fewer than n bytes if the deadline passes or the peer closes first.
std::string Socket::readN(size_t n, Millis timeout) {
  const auto deadline = Clock::now() + timeout;
  while (pending_.size() < n && fill(deadline)) {
  }
  return take(n);
}

// Returns everything up to and including the marker and leaves later bytes pending, so "ab\r\ncd"
// with marker "\r\n" gives "ab\r\n" and leaves "cd". Without the marker, everything pending is
// returned.
std::string Socket::readUntil(std::string_view marker, Millis timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    size_t at = pending_.find(marker);
    if (at != std::string::npos) return take(at + marker.size());
    if (pending_.size() >= kMaxRead || !fill(deadline)) return take(pending_.size());
  }
}

// Half-closes the connection: the peer sees end of file but can still send.
void Socket::shutdownWrite() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void Socket::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Listens on a kernel-chosen loopback port with a backlog of 64. An acceptor thread starts only
// after every setup step succeeds.
ScriptedServer::ScriptedServer(Script script) : script_(std::move(script)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in sa = loopback(0);
  socklen_t len = sizeof sa;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::listen(listener_, 64) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    return;  // port() stays 0, which the test sees
  }
  port_ = ntohs(sa.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

// Once the acceptor is joined, no more workers are added, so the list joined next stays fixed.
ScriptedServer::~ScriptedServer() {
  stopping_ = true;
  if (acceptor_.joinable()) acceptor_.join();
  // The scripts' reads are bounded, so these joins are too.
  for (std::thread& t : workers_) t.join();
  if (listener_ >= 0) ::close(listener_);
}

// The 20 ms poll bounds how long a raised stopping_ goes unnoticed. Accepted sockets are
// non-blocking because Socket's reads poll.
void ScriptedServer::acceptLoop() {
  while (!stopping_) {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, 20) != 1) continue;
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ++accepted_;
    // Each worker owns its descriptor through a Socket. After the script, the worker closes it and
    // records under the mutex every byte that arrived, so received_ grows only as scripts finish.
    workers_.emplace_back([this, fd] {
      Socket socket(fd);
      script_(socket);
      std::string got = socket.received();
      socket.close();
      std::lock_guard lock(mutex_);
      received_.push_back(std::move(got));
    });
  }
}

// Returns a copy taken under the lock, so callers never see the vector while a worker appends to
// it.
std::vector<std::string> ScriptedServer::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

// True once at least n connections have finished their scripts. The lock is released before each
// sleep.
bool ScriptedServer::waitForFinished(size_t n, Millis timeout) const {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (received_.size() >= n) return true;
    }
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPoll);
  }
}

}  // namespace e2e
