// Real peers for end-to-end tests, started from their Debian packages with a
// configuration the test writes into a temporary directory of its own, and
// stopped by their pid: proxies the program goes through, a TLS origin.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "e2e/harness.hpp"

namespace e2e {

// A temporary directory, removed with everything in it at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  void write(const std::string& name, const std::string& text) const;

 private:
  std::string path_;
};

// A program started by the test: its output goes to a file in `dir`, and it
// is stopped (SIGTERM, then SIGKILL) and reaped at destruction.
class PeerProcess {
 public:
  PeerProcess(const std::vector<std::string>& argv, const std::string& dir,
              const std::string& name);
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  int pid() const { return pid_; }
  // What it wrote to standard output and standard error.
  std::string output() const;
  // Waits until 127.0.0.1:port takes connections, or the process ended.
  bool waitListening(uint16_t port, Millis timeout = kWait);

 private:
  int pid_ = -1;
  std::string outPath_;
};

// A name of this machine, other than "localhost", that resolves to loopback
// addresses only, so that a proxy can reach a local server by a name that
// the program itself would not send directly; "" when there is none.
std::string loopbackName();

// A test CA (ca.pem) and a server certificate and key (server.pem,
// server.key) for `name`, signed by it, written into dir.
bool makeCertificates(const std::string& dir, const std::string& name);

}  // namespace e2e
