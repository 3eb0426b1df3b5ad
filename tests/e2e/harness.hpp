// End-to-end fixture: runs the built program in a temporary directory beside
// a scripted "tembrosk.exe", and talks to it and to scripted upstream
// servers over loopback with raw sockets. Every wait is bounded.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace e2e {

using namespace std::chrono_literals;
using Millis = std::chrono::milliseconds;

constexpr Millis kWait = 10s;  // the bound of every wait that expects success

// How a process ended: its exit code, or the signal that killed it.
struct Exit {
  int code = -1;
  int signal = 0;
  bool operator==(const Exit&) const = default;
};
inline Exit exitCode(int code) {
  return {code, 0};
}
inline Exit killedBy(int signal) {
  return {-1, signal};
}

// One run of the built program. The directory is made at construction and
// removed at destruction, after the program and every process it started
// (found by a tag in their environment) have been killed.
class WrapperRun {
 public:
  WrapperRun();
  ~WrapperRun();
  WrapperRun(const WrapperRun&) = delete;
  WrapperRun& operator=(const WrapperRun&) = delete;

  // The temporary directory: the program's working directory.
  const std::string& dir() const { return dir_; }

  // Writes an executable shell script (relative paths are under dir()). Its
  // first command records the script's pid (see scriptPids); let the
  // body end in "exec" to keep that pid.
  void writeScript(const std::string& rel, std::string_view body);
  // Writes a file with the given mode.
  void writeFile(const std::string& rel, std::string_view text, unsigned mode = 0644);

  // Makes "tembrosk.exe" (or rel) a link to the probe: this test program,
  // which, started under it, writes what it was given (arguments, working
  // directory, environment, standard streams, open descriptors, signal
  // handling) to the file report under dir(), records its pid, and then
  // sleeps for sleepMs or exits with exitCode. Settings travel in the
  // environment, so pass probeEnv() to start.
  void linkProbe(const std::string& rel = "tembrosk.exe");
  struct Env {
    std::string name;
    std::optional<std::string> value;
  };
  std::vector<Env> probeEnv(const std::string& report, int sleepMs = 0, int exitCode = 0) const;

  // Starts the program with args (after argv[0]) and the test's environment
  // with the given changes (nullopt unsets; a name given twice is passed
  // twice). Standard input is a pipe that this run holds open, so a program
  // that reads it blocks; standard error and output go to files.
  bool start(const std::vector<std::string>& args = {}, const std::vector<Env>& env = {},
             const std::string& argv0 = "quarnfell");

  int pid() const { return pid_; }
  // Waits until the log holds text, or the program has ended, or the time is
  // up; true when the log holds it.
  bool waitForLog(std::string_view text, Millis timeout = kWait);
  // Waits for the program to end; nullopt when it is still running.
  std::optional<Exit> waitExit(Millis timeout = kWait);
  // Sends a signal to the program (only while it has not been reaped).
  void signal(int sig);

  // What the program wrote to standard error and to standard output.
  std::string log() const;
  std::string out() const;
  // The log without the date-and-time prefix of each line.
  std::string logMessages() const;
  // The contents of a file under dir(), empty when absent.
  std::string read(const std::string& rel) const;

  // The pids the scripts and probes recorded, in order.
  std::vector<int> scriptPids() const;
  // Waits until n scripts have recorded their pid.
  bool waitForScripts(size_t n, Millis timeout = kWait);
  // True while the process is alive (not a zombie).
  static bool alive(int pid);

 private:
  void killStarted();

  std::string dir_;
  int pid_ = -1;
  bool reaped_ = false;
  std::optional<Exit> exit_;
  int stdinWrite_ = -1;
};

// A port on 127.0.0.1 that was free a moment ago.
uint16_t freePort();
// True when a listening socket can be bound to 127.0.0.1:port right now
// (with SO_REUSEADDR: closed connections in TIME_WAIT don't count, a
// listener anywhere does).
bool canBind(uint16_t port);

// What the probe wrote, one "key=value" line each; see WrapperRun::linkProbe.
struct ProbeReport {
  std::vector<std::string> argv;
  std::string cwd;
  std::vector<std::string> env;  // in order
  std::string stdinRead;         // "eof", "data" or an error
  std::vector<std::string> fds;  // "N:target" for each open descriptor
  std::string signals;           // "default" when nothing is ignored, caught or blocked
};
std::optional<ProbeReport> parseProbeReport(const std::string& text);

// A blocking TCP connection with bounded reads; what it read is recorded.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd);
  ~Socket();
  Socket(Socket&& other) noexcept;
  Socket& operator=(Socket&& other) noexcept;

  // Connects to host:port (numeric, loopback).
  bool connect(uint16_t port, const std::string& host = "127.0.0.1", Millis timeout = kWait);
  bool send(std::string_view bytes);
  // Reads until the peer closes or the time is up.
  std::string readUntilClose(Millis timeout = kWait);
  // Reads up to n bytes; fewer when the peer closes or the time is up.
  std::string readN(size_t n, Millis timeout = kWait);
  // Reads through the first marker (included); what came before it when the
  // peer closes or the time is up first.
  std::string readUntil(std::string_view marker, Millis timeout = kWait);
  // An HTTP message head, through its empty line.
  std::string readHead(Millis timeout = kWait) { return readUntil("\r\n\r\n", timeout); }
  // Half-closes the sending side.
  void shutdownWrite();
  void close();
  bool open() const { return fd_ >= 0; }
  // Every byte read so far, including bytes still buffered.
  const std::string& received() const { return received_; }

 private:
  // Reads more into pending_; false on close, error or timeout.
  bool fill(std::chrono::steady_clock::time_point deadline);
  std::string take(size_t n);

  int fd_ = -1;
  std::string pending_;
  std::string received_;
};

// An upstream server on 127.0.0.1 that runs a script for each connection it
// accepts, each on a thread of its own, and keeps what each one received.
class ScriptedServer {
 public:
  using Script = std::function<void(Socket&)>;
  explicit ScriptedServer(Script script);
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  uint16_t port() const { return port_; }
  std::string hostPort() const { return "127.0.0.1:" + std::to_string(port_); }
  // The bytes each finished connection received, in order of finishing.
  std::vector<std::string> received() const;
  size_t accepted() const { return accepted_; }
  // Waits until n connections have finished their script.
  bool waitForFinished(size_t n, Millis timeout = kWait) const;

 private:
  void acceptLoop();

  Script script_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<size_t> accepted_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> received_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace e2e
