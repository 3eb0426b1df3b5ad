/*
 * Carries out a client send as a loop of hops over the default transport. Each hop builds its
 * fields, goes out through roundTrip, and asks redirectStep whether to follow. For a followed
 * redirect, Location is parsed and resolved against the current URL, the old body is partly
 * drained and closed, and redirectHeader builds the next hop's fields from the request's own. One
 * CancelState, fired by the request's signal, serves every hop, and every error names the method
 * word and the URL concerned.
 */
#include "http/client/client.hpp"

#include <asio/post.hpp>
#include <asio/this_coro.hpp>

#include "base/quote.hpp"
#include "http/client/redirect.hpp"
#include "http/client/request_writer.hpp"
#include "http/client/transport.hpp"

namespace http::client {

namespace {

// The most bytes of a redirect's body that are read before it is closed.
constexpr std::size_t kDrainLimit = 2048;

// "Get" for GET: the first letter as it is, the rest in lower case.
std::string operationWord(std::string_view method) {
  // Only ASCII upper-case letters after the first one change: "POST" gives "Post", and "get" stays
  // "get".
  std::string word(method);
  for (std::size_t i = 1; i < word.size(); ++i) {
    if (word[i] >= 'A' && word[i] <= 'Z') word[i] = static_cast<char>(word[i] - 'A' + 'a');
  }
  return word;
}

// Reads a little of a redirect's body so that its connection can be kept.
asio::awaitable<void> drainAndClose(Answer& answer) {
  // A body known to be longer than the limit is closed unread. A body of unknown length (-1) is
  // read up to 2048 bytes; reading a short body to its end lets its connection be kept.
  if (answer.contentLength < 0 || answer.contentLength <= static_cast<std::int64_t>(kDrainLimit)) {
    char buf[kDrainLimit];
    std::size_t total = 0;
    while (total < kDrainLimit) {
      // Each read asks only for what is left of the 2048, so the total never passes it.
      ReadResult r = co_await answer.body->read(std::span<char>(buf, kDrainLimit - total));
      if (r.ec || r.n == 0) break;
      total += r.n;
    }
  }
  answer.body->close();
}

// The fields with the client's own "Authorization" from the URL's user
// information, unless the request carries one.
std::shared_ptr<const Header> withUserAuthorization(const Url& url,
                                                    std::shared_ptr<const Header> header) {
  // Shares the fields when nothing changes, and copies them only to add the header.
  if (!url.user || header->has("Authorization")) return header;
  auto fields = std::make_shared<Header>(*header);
  fields->set("Authorization", basicAuthorization(url.user->username, url.user->password));
  return fields;
}

}  // namespace

asio::awaitable<base::Expected<Answer>> Client::send(Request& request) {
  const std::string method = request.method.empty() ? "GET" : request.method;
  const std::string op = operationWord(method);
  auto fail = [&](const std::string& url, const std::string& cause) {
    return base::Error{op + " " + url + ": " + cause};
  };
  // A set requestUri fails the send before anything goes out.
  if (!request.requestUri.empty()) {
    co_return fail(urlString(request.url),
                   "http: Request.RequestURI can't be set in client requests.");
  }

  // One state serves all hops of this send. The slot holds it by shared_ptr, so it lives as long
  // as the request's signal can fire it.
  auto cancel = std::make_shared<CancelState>();
  if (request.cancel) request.cancel->connect([cancel] { cancel->fire(); });
  Transport& transport = defaultTransport();
  // An unknown length (-1) counts as a body. Only a missing body or a length of 0 does not.
  const bool hasBody = request.body != nullptr && request.contentLength != 0;

  Url url = request.url;
  std::string hopMethod = method;
  // The fields of the first request as they were handed in; a redirect
  // hop's own after it.
  auto hopHeader = std::make_shared<const Header>(request.header);
  bool first = true;
  for (int sent = 0;;) {
    Hop hop;
    hop.method = hopMethod;
    hop.url = url;
    hop.header = withUserAuthorization(url, hopHeader);
    // Only the first hop carries the request's body and its own settings; redirect hops go without
    // them.
    if (first) {
      hop.host = request.host;
      hop.close = request.close;
      hop.body = request.body;
      hop.contentLength = request.body ? request.contentLength : 0;
      hop.chunked = request.chunked;
      hop.trailerNames = request.trailerNames;
    }
    auto result = co_await transport.roundTrip(std::move(hop), cancel);
    // Counts every request sent, the first included, for the limit below.
    ++sent;
    if (!result) co_return fail(urlString(url), result.error());
    Answer& answer = *result;

    RedirectStep step =
        redirectStep(answer.statusCode, hopMethod, hasBody, answer.header.get("Location"));
    if (!step.follow) {
      // A body that breaks later is reported under the URL that gave it.
      if (!first) answer.url = urlString(url);
      co_return std::move(answer);
    }

    // A missing or unparsable Location is reported ahead of the redirect limit, and each of these
    // paths closes the body unread.
    const std::string location(answer.header.get("Location"));
    if (location.empty()) {
      answer.body->close();
      co_return fail(urlString(url),
                     std::to_string(answer.statusCode) + " response missing Location header");
    }
    auto parsed = parseUrl(location);
    if (!parsed) {
      answer.body->close();
      co_return fail(urlString(url), "failed to parse Location header " + base::quoted(location) +
                                         ": " + parsed.error());
    }
    if (sent >= kMaxRequests) {
      answer.body->close();
      co_return fail(location, "stopped after 10 redirects");
    }
    co_await drainAndClose(answer);
    Url next = resolveReference(url, *parsed);
    // Built from the request's own fields, not the previous hop's, for the move from url to next.
    hopHeader = std::make_shared<const Header>(redirectHeader(request.header, url, next));
    url = std::move(next);
    hopMethod = step.method;
    first = false;
  }
}

}  // namespace http::client
