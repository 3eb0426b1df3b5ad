/*
 * Starts the proxy under test with a wrapped script that only sleeps, on a free loopback port, and
 * lets tests connect to it and poll its log. Construction must finish first, since connect and
 * waitForLog rely on port_ and the started run. readReply frames one reply as a client would: no
 * body for HEAD, 1xx, 204 and 304, otherwise by chunks, Content-Length or the end of the
 * connection.
 */
#include "e2e/proxy_fixture.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <thread>

namespace e2e {

ProxyRun::ProxyRun(const std::vector<WrapperRun::Env>& env) {
  run_.writeScript("tembrosk.exe", "exec sleep 600");
  port_ = freePort();
  // The constructor blocks here until the startup line shows the proxy is up.
  EXPECT_TRUE(run_.start({"-addr", "127.0.0.1:" + std::to_string(port_)}, env));
  EXPECT_TRUE(run_.waitForLog("Starting proxy server on"));
}

Socket ProxyRun::connect() {
  Socket s;
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  // Retries every 10 ms until a connect succeeds or kWait has passed; a final failure is reported
  // by the expectation below.
  while (!s.connect(port_) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(s.open()) << "the proxy does not take connections";
  return s;
}

bool ProxyRun::waitForLog(std::string_view text, Millis timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The log is checked before the deadline, so even a zero timeout looks once.
    if (run_.logMessages().find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

std::string withoutDate(std::string head) {
  std::size_t at = head.find("\r\nDate: ");
  if (at != std::string::npos) {
    std::size_t end = head.find("\r\n", at + 2);
    // Keeps the leading CR LF and rewrites up to the next one, so "\r\nDate: <any value>\r\n"
    // becomes "\r\nDate: D\r\n".
    head.replace(at, end - at, "\r\nDate: D");
  }
  return head;
}

namespace {

std::string fieldValue(const std::string& head, const std::string& name) {
  std::size_t at = head.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "";
  // Skips CR LF, the name and ": ", e.g. 2 + 14 + 2 = 18 characters for Content-Length.
  at += name.size() + 4;
  return head.substr(at, head.find("\r\n", at) - at);
}

}  // namespace

Reply readReply(Socket& s, bool headRequest) {
  Reply r;
  r.head = s.readHead();
  if (r.head.empty()) return r;
  // The code starts after "HTTP/1.1 ", which is 9 characters.
  int code = std::atoi(r.head.c_str() + 9);
  bool noBody = headRequest || code == 204 || code == 304 || (code >= 100 && code < 200);
  std::string length = fieldValue(r.head, "Content-Length");
  if (noBody) {
    r.complete = true;
  } else if (fieldValue(r.head, "Transfer-Encoding") == "chunked") {
    r.chunked = true;
    for (;;) {
      std::string line = s.readUntil("\r\n");
      if (line.size() < 2) return r;
      // Base 16 stops at the CR, so "1c\r\n" gives 28; a line under 2 characters means the
      // connection ended.
      std::size_t size = std::stoul(line, nullptr, 16);
      if (size == 0) {
        // After the zero chunk only a bare CR LF counts as a proper end.
        r.complete = s.readUntil("\r\n") == "\r\n";
        return r;
      }
      // The chunk's data is read with its trailing CR LF; a short read keeps up to size bytes and
      // leaves complete false.
      std::string data = s.readN(size + 2);
      if (data.size() != size + 2) {
        r.body += data.substr(0, std::min(data.size(), size));
        return r;
      }
      r.body += data.substr(0, size);
    }
  } else if (!length.empty()) {
    std::size_t n = std::stoul(length);
    r.body = s.readN(n);
    r.complete = r.body.size() == n;
  } else {
    r.body = s.readUntilClose();
    r.complete = true;
  }
  return r;
}

}  // namespace e2e
