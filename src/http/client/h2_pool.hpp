// The shared HTTP/2 connections of the process, one per destination (proxy,
// scheme, host and port) while it takes new streams. Unlike an HTTP/1.1
// connection, one of these is never handed to a request alone: each request
// reserves a stream on it. Safe for concurrent use; the lock is never held
// across an await.
//
// The first requests to a destination would each dial a connection of their
// own before any of them learns that the host speaks HTTP/2; so while one
// dial to a destination whose protocol is not known yet is under way, the
// others wait for it, and share its connection if it turns out HTTP/2.
#pragma once

#include <asio/awaitable.hpp>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "http/client/h2_connection.hpp"

namespace http::client {

class H2Pool {
 public:
  // A connection to the destination with a stream reserved for the caller,
  // or nullptr. Connections that went away are dropped here.
  std::shared_ptr<H2Connection> take(const std::string& key);
  // Keeps a new connection for the destination's later requests.
  void add(const std::string& key, std::shared_ptr<H2Connection> conn);

  // Before dialing: true when the caller is to dial. False after waiting for
  // another task's dial to the destination: the caller looks again.
  asio::awaitable<bool> beginDial(const std::string& key);
  // After a dial begun with beginDial: what came of it.
  enum class Dialed { kHttp2, kHttp11, kFailed };
  void endDial(const std::string& key, Dialed dialed);

  std::size_t size();

 private:
  std::mutex mutex_;
  std::map<std::string, std::vector<std::shared_ptr<H2Connection>>> conns_;
  // Destinations with a dial under way whose protocol is not known yet,
  // with the wake-ups of those waiting for it.
  std::map<std::string, std::vector<std::function<void()>>> dialing_;
  // Destinations that chose HTTP/1.1 last time: their dials need not wait.
  std::set<std::string> http11_;
};

}  // namespace http::client
