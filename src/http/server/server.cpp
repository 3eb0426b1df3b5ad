#include "http/server/server.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <mutex>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "http/server/connection.hpp"
#include "net/listen.hpp"
#include "net/tcp_stream.hpp"

namespace http::server {
namespace {

using namespace std::chrono_literals;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr int kKeepAliveSeconds = 180;

}  // namespace

std::chrono::milliseconds acceptRetryDelay(std::chrono::milliseconds previous) {
  std::chrono::milliseconds next = previous == 0ms ? 5ms : previous * 2;
  return next > 1000ms ? 1000ms : next;
}

std::string durationText(std::chrono::milliseconds d) {
  if (d >= 1000ms && d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

namespace {

// Makes the context whole: its reactor's descriptors (the poller, its
// wake-up and its timer) are created with the first timer or socket, and
// a context that made them only when its first connection came could fail
// there, for want of a descriptor, where the accept loop has no way back.
void prepare(asio::io_context& context) {
  asio::steady_timer first(context);
}

std::vector<std::unique_ptr<asio::io_context>> makeContexts(unsigned threads) {
  if (threads == 0) threads = std::max(2u, std::thread::hardware_concurrency());
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  for (unsigned i = 0; i < threads; ++i) {
    // A hint of 1: each context is run by one thread only.
    auto context = std::make_unique<asio::io_context>(1);
    try {
      prepare(*context);
    } catch (const std::system_error&) {
      // Too few descriptors for another thread: serve with the ones made.
      if (contexts.empty()) throw;
      break;
    }
    contexts.push_back(std::move(context));
  }
  return contexts;
}

}  // namespace

// The connections alive, so that once serving has ended they can be given
// up: a connection whose tasks wait for one another would otherwise keep
// itself alive past its context.
class Server::Connections {
 public:
  void add(const std::shared_ptr<Connection>& conn) {
    std::lock_guard lock(mutex_);
    if (live_.size() >= 2 * kept_) {
      std::erase_if(live_, [](const std::weak_ptr<Connection>& c) { return c.expired(); });
      kept_ = std::max<std::size_t>(live_.size(), 64);
    }
    live_.push_back(conn);
  }
  void abandonAll() {
    std::vector<std::weak_ptr<Connection>> live;
    {
      std::lock_guard lock(mutex_);
      live.swap(live_);
    }
    for (auto& weak : live) {
      if (std::shared_ptr<Connection> conn = weak.lock()) conn->abandon();
    }
  }

 private:
  std::mutex mutex_;
  std::vector<std::weak_ptr<Connection>> live_;
  std::size_t kept_ = 64;
};

Server::Server(Handler& handler, unsigned threads)
    : handler_(handler),
      contexts_(makeContexts(threads)),
      acceptStrand_(contexts_.front()->get_executor()),
      connections_(std::make_shared<Connections>()) {}

void Server::stopAll() {
  for (auto& context : contexts_) context->stop();
}

void Server::stop() {
  asio::post(acceptStrand_, [this] {
    stopping_ = true;
    if (acceptor_) net::closeListener(*acceptor_);
  });
}

std::string Server::serve(asio::ip::tcp::acceptor acceptor) {
  std::string result;
  acceptor_ = &acceptor;
  std::error_code protocolError;
  // Every connection has the listener's family: ask the system once.
  const asio::ip::tcp protocol = acceptor.local_endpoint(protocolError).protocol();
  auto loop = [&]() -> asio::awaitable<std::string> {
    asio::steady_timer pause(acceptStrand_);
    std::chrono::milliseconds delay = 0ms;
    while (true) {
      if (stopping_) co_return std::string();
      net::NativeSocket fd = net::acceptOne(acceptor.native_handle());
      std::error_code err = fd == net::invalidSocket() ? net::lastSocketError() : std::error_code();
      switch (net::classifyAcceptError(err)) {
        case net::AcceptFault::kNone: {
          net::tuneConnection(fd, kKeepAliveSeconds);
          delay = 0ms;
          asio::io_context& home = *contexts_[nextContext_++ % contexts_.size()];
          // Each connection runs on a strand of its context: the body the
          // handler gets may be read from another task.
          asio::ip::tcp::socket socket(asio::make_strand(home));
          std::error_code ec;
          socket.assign(protocol, fd, ec);
          if (ec) {
            net::closeSocket(fd);
            break;
          }
          std::string remote;
          asio::ip::tcp::endpoint peer = socket.remote_endpoint(ec);
          if (!ec) remote = net::endpointText(peer);
          auto conn = std::make_shared<Connection>(
              std::make_unique<net::TcpStream>(std::move(socket)), std::move(remote), handler_);
          connections_->add(conn);
          asio::co_spawn(conn->executor(), Connection::serve(conn), asio::detached);
          break;
        }
        case net::AcceptFault::kWait: {
          std::error_code ec = co_await net::waitToAccept(acceptor);
          if (stopping_) co_return std::string();
          if (ec) co_return net::acceptErrorText(acceptor, ec);
          break;
        }
        case net::AcceptFault::kDropped:
          break;
        case net::AcceptFault::kTransient: {
          delay = acceptRetryDelay(delay);
          base::logMessage("http: Accept error: " + net::acceptErrorText(acceptor, err) +
                           "; retrying in " + durationText(delay));
          pause.expires_after(delay);
          (void)co_await pause.async_wait(kTuple);
          break;
        }
        case net::AcceptFault::kFatal:
          co_return net::acceptErrorText(acceptor, err);
      }
    }
  };
  asio::co_spawn(acceptStrand_, loop(), [&](std::exception_ptr e, std::string error) {
    if (e) error = "accept tcp: internal failure";
    result = std::move(error);
    std::error_code ec;
    acceptor.close(ec);
    stopAll();
  });

  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  for (auto& context : contexts_) guards.push_back(asio::make_work_guard(*context));
  std::vector<std::thread> pool;
  for (std::size_t i = 1; i < contexts_.size(); ++i) {
    pool.emplace_back([context = contexts_[i].get()] { context->run(); });
  }
  contexts_.front()->run();
  for (std::thread& t : pool) t.join();
  acceptor_ = nullptr;
  connections_->abandonAll();
  return result;
}

std::string listenAndServe(std::string_view addr, Handler& handler) {
  Server server(handler);
  base::Expected<asio::ip::tcp::acceptor> acceptor = net::listenTcp(server.context(), addr);
  if (!acceptor) return acceptor.error();
  return server.serve(std::move(*acceptor));
}

}  // namespace http::server
