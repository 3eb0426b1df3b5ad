// A running proxy for end-to-end tests: the built program with a wrapped
// program that sleeps, listening on a loopback port of its own.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/harness.hpp"

namespace e2e {

class ProxyRun {
 public:
  explicit ProxyRun(const std::vector<WrapperRun::Env>& env = {});

  uint16_t port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  WrapperRun& run() { return run_; }
  // A connection to the proxy (retried while the proxy is not listening yet).
  Socket connect();
  // Waits until the log's messages (the lines without their date and time)
  // hold text.
  bool waitForLog(std::string_view text, Millis timeout = kWait);
  std::string messages() const { return run_.logMessages(); }

 private:
  WrapperRun run_;
  uint16_t port_ = 0;
};

// A reply's head with its "Date" value replaced by "D", so heads compare
// whole.
std::string withoutDate(std::string head);

// Reads one HTTP reply whose body is framed by Content-Length, by chunks or
// by the end of the connection; gives back head and decoded body.
struct Reply {
  std::string head;
  std::string body;
  bool chunked = false;
  bool complete = false;  // the framing ended properly
};
Reply readReply(Socket& s, bool headRequest = false);

}  // namespace e2e
