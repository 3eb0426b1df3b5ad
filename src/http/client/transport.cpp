#include "http/client/transport.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/execution/context.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/query.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <cstring>

#include "base/event.hpp"
#include "http/client/conn.hpp"
#include "http/client/gzip_body.hpp"
#include "http/client/h2_connection.hpp"
#include "http/client/on_strand_value.hpp"
#include "net/tls.hpp"

namespace http::client {

namespace {

constexpr std::size_t kBodyChunk = 32768;
constexpr std::chrono::milliseconds kProbeWait{200};

// A new connection runs on the strand of the task that dialled it: that
// task drives it, and reads the request body it sends, so one strand keeps
// all of them in order without a hop per read. A caller that is not on a
// strand gets a new one on its io_context.
asio::any_io_executor makeConnStrand(const asio::any_io_executor& ex) {
  using IoExecutor = asio::io_context::executor_type;
  if (ex.target<asio::strand<IoExecutor>>()) return ex;
  if (const auto* io = ex.target<IoExecutor>()) return asio::make_strand(*io);
  return asio::make_strand(ex);
}

// A request body whose first read was made ahead, to see whether there is a
// body at all. Everything lives on the request's executor.
class ProbedBody : public Body {
 public:
  struct Probe {
    explicit Probe(const asio::any_io_executor& ex) : done(ex) {}
    base::Event done;             // set once the first read has ended
    std::unique_ptr<char[]> buf;  // uninitialised: only what is read in goes out
    ReadResult result;
    std::size_t handed = 0;  // of the probed bytes, those handed on
    bool over = false;       // all of them were
  };

  ProbedBody(std::shared_ptr<Body> body, std::shared_ptr<Probe> probe)
      : body_(std::move(body)), probe_(std::move(probe)) {}

  // Starts the first read of `body` on the calling executor.
  static std::shared_ptr<Probe> start(const asio::any_io_executor& ex, std::shared_ptr<Body> body) {
    auto probe = std::make_shared<Probe>(ex);
    probe->buf.reset(new char[kBodyChunk]);
    asio::co_spawn(
        ex,
        [](std::shared_ptr<Probe> p, std::shared_ptr<Body> b) -> asio::awaitable<void> {
          p->result = co_await b->read(std::span<char>(p->buf.get(), kBodyChunk));
          p->done.set();
        }(probe, std::move(body)),
        asio::detached);
    return probe;
  }

  asio::awaitable<ReadResult> read(std::span<char> buf) override {
    if (!probe_->over) {
      while (!probe_->done.isSet()) {
        co_await probe_->done.wait();
      }
      ReadResult r = probe_->result;
      r.n = std::min(buf.size(), probe_->result.n - probe_->handed);
      std::memcpy(buf.data(), probe_->buf.get() + probe_->handed, r.n);
      probe_->handed += r.n;
      probe_->over = probe_->handed == probe_->result.n;
      if (r.n > 0 || r.ec) co_return r;
    }
    co_return co_await body_->read(buf);
  }
  void close() override { body_->close(); }
  const Header* trailer() const override { return body_->trailer(); }

 private:
  std::shared_ptr<Body> body_;
  std::shared_ptr<Probe> probe_;
};

// Waits up to the probe's limit for the first read of an unknown-length
// body; the body to send, or nullptr when it ended empty at once.
asio::awaitable<std::shared_ptr<Body>> probeBody(std::shared_ptr<Body> body) {
  auto ex = co_await asio::this_coro::executor;
  auto probe = ProbedBody::start(ex, body);
  asio::steady_timer limit(ex, kProbeWait);
  limit.async_wait([probe](std::error_code ec) {
    if (!ec) probe->done.notify();
  });
  if (!probe->done.isSet()) {
    co_await probe->done.wait();
  }
  limit.cancel();
  if (probe->done.isSet() && probe->result.n == 0 && probe->result.ec == asio::error::eof) {
    co_return nullptr;
  }
  co_return std::make_shared<ProbedBody>(std::move(body), std::move(probe));
}

// The request as it goes on an HTTP/2 stream: the same fields and body as
// over HTTP/1.1, less what only framed the body there.
H2Request h2Request(const RequestPlan& plan, std::shared_ptr<Body> body,
                    std::shared_ptr<CancelState> cancel) {
  H2Request r;
  r.head.method = plan.head.method;
  r.head.scheme = "https";
  r.head.authority = plan.head.host;
  r.head.path = plan.head.target;
  r.head.header = plan.head.header;
  r.head.contentLength =
      plan.head.framing == OutgoingHead::Framing::kLength ? plan.head.contentLength : -1;
  r.head.trailerNames = plan.head.trailerNames;
  r.head.addGzip = plan.head.addGzip;
  if (plan.exchange.hasBody) r.body = std::move(body);
  r.cancel = std::move(cancel);
  return r;
}

// A stream that the server refused, or that its connection lost before the
// answer, as the retry rules see it.
ExchangeFacts h2Facts(const H2Outcome& out) {
  ExchangeFacts facts;
  facts.reused = out.reused;
  facts.wroteNothing = out.retryable;
  facts.closedBeforeAnswer = out.retryable || out.lostBeforeAnswer;
  return facts;
}

}  // namespace

Answer buildAnswer(Answer answer, const RequestPlan& plan) {
  const bool empty = answer.statusCode >= 100 && answer.statusCode < 200;
  if (plan.head.addGzip && !empty &&
      equalFoldAscii(answer.header.get("Content-Encoding"), "gzip")) {
    answer.header.del("Content-Encoding");
    answer.header.del("Content-Length");
    answer.contentLength = -1;
    answer.uncompressed = true;
    answer.body = makeGzipBody(std::move(answer.body));
  }
  return answer;
}

Transport& defaultTransport() {
  static Transport* transport = new Transport();
  return *transport;
}

asio::awaitable<base::Expected<Carrier>> Transport::acquire(const Route& route,
                                                            std::shared_ptr<CancelState> cancel) {
  auto ex = co_await asio::this_coro::executor;
  const std::string key = route.key();
  const bool mayBeHttp2 = route.scheme == "https" && net::http2Offered();
  for (;;) {
    if (mayBeHttp2) {
      if (auto h2 = h2_.take(key)) co_return Carrier{nullptr, std::move(h2)};
    }
    // A kept connection is readied for its next request on its own strand,
    // in the same trip as the exchange.
    if (std::shared_ptr<Conn> conn = pool_.take(key, &asio::query(ex, asio::execution::context))) {
      co_return Carrier{std::move(conn), nullptr};
    }
    if (!mayBeHttp2) co_return co_await dial(route, cancel);
    // While the host's protocol is not known, one dial goes at a time.
    bool first = co_await h2_.beginDial(key);
    if (!first) {
      if (cancel->fired()) co_return base::Error{std::string(kContextCanceled)};
      continue;
    }
    auto carrier = co_await dial(route, cancel);
    h2_.endDial(key, !carrier      ? H2Pool::Dialed::kFailed
                     : carrier->h2 ? H2Pool::Dialed::kHttp2
                                   : H2Pool::Dialed::kHttp11);
    co_return carrier;
  }
}

asio::awaitable<base::Expected<Carrier>> Transport::dial(const Route& route,
                                                         std::shared_ptr<CancelState> cancel) {
  auto ex = co_await asio::this_coro::executor;
  const std::string key = route.key();
  const asio::any_io_executor strand = makeConnStrand(ex);
  auto control = std::make_shared<ConnectControl>();
  cancel->attach(control.get(),
                 [strand, control] { asio::post(strand, [control] { control->cancel(); }); });
  auto connected = co_await onStrandValue(strand, connectRoute(route, control));
  cancel->detach(control.get());
  if (cancel->fired()) co_return base::Error{std::string(kContextCanceled)};
  if (!connected) co_return base::Error{connected.error()};
  if (connected->alpn == "h2") {
    // The connection is shared by the requests to this destination; this
    // one takes the first stream.
    auto h2 = H2Connection::start(std::move(connected->stream));
    h2->reserve();
    h2_.add(key, h2);
    co_return Carrier{nullptr, std::move(h2)};
  }
  co_return Carrier{std::make_shared<Conn>(std::move(connected->stream), key, pool_), nullptr};
}

asio::awaitable<base::Expected<Answer>> Transport::roundTrip(Hop hop,
                                                             std::shared_ptr<CancelState> cancel) {
  if (base::Expected<void> ok = checkHop(hop); !ok) co_return base::Error{ok.error()};
  const std::string canceled(kContextCanceled);
  if (cancel->fired()) co_return base::Error{canceled};

  auto chosen = chooseRoute(hop.url);
  if (!chosen) co_return base::Error{chosen.error()};
  const Route route = std::move(*chosen);
  RequestPlan planned = planRequest(hop);
  if (route.toHttpProxy()) {
    // The proxy needs the whole URL, and its credentials go to it alone.
    planned.head.target = hop.url.scheme + "://" + planned.head.host + requestUri(hop.url);
    planned.head.proxyAuthorization = route.upstream.authorization;
  }
  std::shared_ptr<Body> body = planned.exchange.hasBody ? hop.body : nullptr;
  if (planned.probe) {
    body = co_await probeBody(std::move(body));
    if (!body) dropBody(planned);
  }
  auto plan = std::make_shared<const RequestPlan>(std::move(planned));

  for (;;) {
    if (cancel->fired()) co_return base::Error{canceled};
    auto carrier = co_await acquire(route, cancel);
    if (!carrier) co_return base::Error{carrier.error()};
    if (carrier->h2) {
      H2Outcome out = co_await carrier->h2->roundTrip(h2Request(*plan, body, cancel));
      // The stream's answer comes unpacked already by the compression rule.
      if (out.answer) co_return std::move(*out.answer);
      if (cancel->fired()) co_return base::Error{canceled};
      if (!shouldRetry(h2Facts(out), hop.method, hop.body != nullptr)) {
        co_return base::Error{out.error};
      }
      continue;
    }
    auto answer = co_await carrier->conn->roundTrip(plan, body, cancel);
    if (answer) co_return buildAnswer(std::move(*answer), *plan);
    if (cancel->fired()) co_return base::Error{canceled};
    if (!shouldRetry(carrier->conn->facts(), hop.method, hop.body != nullptr)) {
      co_return base::Error{answer.error()};
    }
  }
}

}  // namespace http::client
