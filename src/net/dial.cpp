#include "net/dial.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <optional>

#include "base/event.hpp"
#include "net/host_port.hpp"
#include "net/net_error.hpp"
#include "net/sockets.hpp"

namespace net {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

void DialControl::cancel() {
  cancelled_ = true;
  for (auto& weak : sockets_) {
    if (auto socket = weak.lock()) {
      std::error_code ignored;
      socket->close(ignored);
    }
  }
  sockets_.clear();
  if (auto resolver = resolver_.lock()) resolver->cancel();
}

void DialControl::track(std::weak_ptr<tcp::socket> socket) {
  std::erase_if(sockets_, [](const auto& weak) { return weak.expired(); });
  sockets_.push_back(std::move(socket));
}

void DialControl::track(std::weak_ptr<tcp::resolver> resolver) {
  resolver_ = std::move(resolver);
}

namespace {

// The state that the two families' dialers share with the waiting dial. All
// of it lives on one executor, so it needs no lock.
struct Race {
  explicit Race(const asio::any_io_executor& ex) : changed(ex), fallback(ex) {}
  base::Event changed;          // notified whenever a dialer finishes or the head start ends
  asio::steady_timer fallback;  // the first family's head start
  std::optional<tcp::socket> winner;
  std::string primaryError, secondaryError;
  int running = 0;
  bool primaryFailed = false;
  bool headStartOver = false;
};

void setOptions(tcp::socket& socket, std::chrono::seconds keepAlive) {
  std::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
  setKeepAlive(socket.native_handle(), static_cast<int>(keepAlive.count()));
}

// Opens the socket ourselves so that it is non-inheritable from the start:
// a wrapped program started meanwhile must not hold our connections open.
std::error_code openCloexec(tcp::socket& socket, const tcp::endpoint& endpoint) {
  NativeSocket fd = invalidSocket();
  if (std::error_code ec = openStreamSocket(endpoint.protocol().family(), false, fd)) return ec;
  std::error_code ec;
  socket.assign(endpoint.protocol(), fd, ec);
  if (ec) closeSocket(fd);
  return ec;
}

// Tries the addresses one after another; each gets an even share of the time
// left, but at least minPerAddress.
asio::awaitable<void> dialSerial(std::shared_ptr<Race> race, std::vector<tcp::endpoint> endpoints,
                                 bool primary, Clock::time_point deadline,
                                 std::shared_ptr<DialControl> control, DialSettings settings) {
  auto ex = co_await asio::this_coro::executor;
  std::string firstError;
  for (std::size_t i = 0; i < endpoints.size() && !race->winner && !control->cancelled(); ++i) {
    const auto& endpoint = endpoints[i];
    std::string address =
        joinHostPort(endpoint.address().to_string(), std::to_string(endpoint.port()));
    auto now = Clock::now();
    if (now >= deadline) {
      if (firstError.empty()) firstError = opError("dial", address, kIoTimeout);
      break;
    }
    auto remaining = deadline - now;
    auto share = remaining / static_cast<long>(endpoints.size() - i);
    if (share < settings.minPerAddress)
      share = std::min<Clock::duration>(settings.minPerAddress, remaining);

    auto socket = std::make_shared<tcp::socket>(ex);
    control->track(socket);
    std::error_code ec = openCloexec(*socket, endpoint);
    auto timedOut = std::make_shared<bool>(false);
    if (!ec) {
      asio::steady_timer limit(ex, share);
      limit.async_wait([timedOut, weak = std::weak_ptr(socket)](std::error_code waitEc) {
        if (waitEc) return;
        *timedOut = true;
        if (auto s = weak.lock()) {
          std::error_code ignored;
          s->close(ignored);
        }
      });
      auto [connectEc] = co_await socket->async_connect(
          endpoint, asio::experimental::as_tuple(asio::use_awaitable));
      limit.cancel();
      ec = connectEc;
    }
    if (!ec && !*timedOut && !control->cancelled()) {
      if (race->winner) {
        std::error_code ignored;
        socket->close(ignored);
      } else {
        setOptions(*socket, settings.keepAlive);
        race->winner.emplace(std::move(*socket));
      }
      break;
    }
    if (firstError.empty()) {
      firstError = opError("dial", address,
                           *timedOut ? std::string(kIoTimeout) : syscallError(kConnectStep, ec));
    }
  }
  if (!race->winner) {
    (primary ? race->primaryError : race->secondaryError) = firstError;
    if (primary) race->primaryFailed = true;
  }
  // Either way the head start is over: a winner needs no fallback, and a
  // failed first family lets the other start at once.
  if (primary) race->headStartOver = true;
  --race->running;
  race->changed.notify();
}

asio::awaitable<base::Expected<tcp::socket>> dialUntil(std::vector<tcp::endpoint> endpoints,
                                                       Clock::time_point deadline,
                                                       std::shared_ptr<DialControl> control,
                                                       DialSettings settings);

// A port written in decimal digits: its number, or -1 when it does not fit
// in 16 bits. 0 digits or another character: -2 (a service name, looked up).
long decimalPort(const std::string& port) {
  if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos) return -2;
  long number = 0;
  for (char c : port) {
    number = number * 10 + (c - '0');
    if (number > 65535) return -1;
  }
  return number;
}

// The endpoint of an IP address and a decimal port, or nothing.
std::optional<tcp::endpoint> literalEndpoint(const std::string& host, const std::string& port) {
  const long number = decimalPort(port);
  if (number < 0) return std::nullopt;
  std::error_code ec;
  asio::ip::address address = asio::ip::make_address(host, ec);
  if (ec) return std::nullopt;
  return tcp::endpoint(address, static_cast<unsigned short>(number));
}

}  // namespace

asio::awaitable<base::Expected<tcp::socket>> dial(std::string host, std::string port,
                                                  std::shared_ptr<DialControl> control,
                                                  DialSettings settings) {
  auto ex = co_await asio::this_coro::executor;
  auto deadline = Clock::now() + settings.timeout;

  // The resolver would take such a port modulo 65536 and reach another
  // service.
  if (decimalPort(port) == -1)
    co_return base::Error{opError("dial", "", "address " + port + ": invalid port")};

  // An address with a numeric port needs no lookup: the resolver would hand
  // it to a thread of its own and back, which costs more than the connect.
  if (std::optional<tcp::endpoint> literal = literalEndpoint(host, port)) {
    std::vector<tcp::endpoint> endpoints{*literal};
    co_return co_await dialUntil(std::move(endpoints), deadline, std::move(control), settings);
  }

  auto resolver = std::make_shared<tcp::resolver>(ex);
  control->track(resolver);
  auto lookupTimedOut = std::make_shared<bool>(false);
  asio::steady_timer lookupLimit(ex, deadline);
  lookupLimit.async_wait([lookupTimedOut, weak = std::weak_ptr(resolver)](std::error_code ec) {
    if (ec) return;
    *lookupTimedOut = true;
    if (auto r = weak.lock()) r->cancel();
  });
  auto [lookupEc, results] = co_await resolver->async_resolve(
      host, port, asio::experimental::as_tuple(asio::use_awaitable));
  lookupLimit.cancel();
  if (control->cancelled()) co_return base::Error{std::string(kOperationCanceled)};
  if (*lookupTimedOut)
    co_return base::Error{opError("dial", "", "lookup " + host + ": " + std::string(kIoTimeout))};
  if (lookupEc) co_return base::Error{opError("dial", "", lookupError(host, lookupEc))};

  std::vector<tcp::endpoint> endpoints;
  for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  if (endpoints.empty())
    co_return base::Error{opError("dial", "", "lookup " + host + ": no such host")};
  co_return co_await dialUntil(std::move(endpoints), deadline, std::move(control), settings);
}

asio::awaitable<base::Expected<tcp::socket>> dialAddresses(std::vector<tcp::endpoint> endpoints,
                                                           std::shared_ptr<DialControl> control,
                                                           DialSettings settings) {
  co_return co_await dialUntil(std::move(endpoints), Clock::now() + settings.timeout,
                               std::move(control), settings);
}

namespace {

asio::awaitable<base::Expected<tcp::socket>> dialUntil(std::vector<tcp::endpoint> endpoints,
                                                       Clock::time_point deadline,
                                                       std::shared_ptr<DialControl> control,
                                                       DialSettings settings) {
  auto ex = co_await asio::this_coro::executor;
  std::vector<tcp::endpoint> primary, secondary;
  for (const auto& endpoint : endpoints) {
    if (primary.empty() || endpoint.address().is_v4() == primary.front().address().is_v4()) {
      primary.push_back(endpoint);
    } else {
      secondary.push_back(endpoint);
    }
  }
  auto race = std::make_shared<Race>(ex);
  race->running = 1;
  asio::co_spawn(ex, dialSerial(race, primary, true, deadline, control, settings), asio::detached);
  if (!secondary.empty()) {
    race->fallback.expires_after(settings.fallbackDelay);
    race->fallback.async_wait([race](std::error_code ec) {
      if (ec) return;
      race->headStartOver = true;
      race->changed.notify();
    });
    while (!race->headStartOver && !race->primaryFailed && !race->winner) {
      co_await race->changed.wait();
    }
    race->fallback.cancel();
    if (!race->winner && !control->cancelled()) {
      ++race->running;
      asio::co_spawn(ex, dialSerial(race, secondary, false, deadline, control, settings),
                     asio::detached);
    }
  }
  while (!race->winner && race->running > 0) {
    co_await race->changed.wait();
  }
  // The loser may still be connecting; it gives up when it sees the winner,
  // and its socket is closed here so that it does so at once.
  if (race->winner) {
    tcp::socket socket = std::move(*race->winner);
    race->winner.reset();
    race->winner.emplace(ex);  // keeps the loser from taking over
    control->cancel();
    co_return std::move(socket);
  }
  if (control->cancelled()) co_return base::Error{std::string(kOperationCanceled)};
  co_return base::Error{!race->primaryError.empty() ? race->primaryError : race->secondaryError};
}

}  // namespace

}  // namespace net
