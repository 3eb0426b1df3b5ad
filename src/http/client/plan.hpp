// The pure decisions of a send: whether a hop can go at all, what framing
// and fields its request goes with, and whether a failed exchange may be
// sent again. No I/O here; the transport acts on what these say.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.hpp"
#include "http/body.hpp"
#include "http/client/conn_machine.hpp"
#include "http/client/request_writer.hpp"
#include "http/header.hpp"
#include "http/url.hpp"

namespace http::client {

// One request as it goes upstream: the first one, or a redirect hop. It
// owns, or shares, everything it refers to.
struct Hop {
  std::string method;  // never empty
  Url url;
  std::string host;                      // the request's host; "" takes the URL's
  std::shared_ptr<const Header> header;  // sent as it is; never changed
  bool close = false;
  std::shared_ptr<Body> body;      // nullptr without a body
  std::int64_t contentLength = 0;  // > 0 known, -1 unknown
  bool chunked = false;
  std::vector<std::string> trailerNames;
};

// A hop that can't go: its scheme is not "http" or "https", or it has no host.
base::Expected<void> checkHop(const Hop& hop);

struct RequestPlan {
  OutgoingHead head;  // head.header points into `header`
  std::shared_ptr<const Header> header;
  ExchangePlan exchange;
  // A body of unknown length for a method that seldom has one: its first
  // byte is awaited a moment before the head goes, and an empty body is
  // dropped (dropBody).
  bool probe = false;
  bool chunked() const { return head.framing == OutgoingHead::Framing::kChunked; }
};

RequestPlan planRequest(const Hop& hop);

// The probe found the body empty: the request goes without one.
void dropBody(RequestPlan& plan);

// The request's head as it goes on the wire.
std::string requestHeadBytes(const RequestPlan& plan);

// Whether a request that failed on a connection goes again on another.
bool shouldRetry(const ExchangeFacts& facts, std::string_view method, bool hadBody);

}  // namespace http::client
