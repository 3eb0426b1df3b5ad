#include "http/client/plan.hpp"

namespace http::client {

namespace {

bool isIdempotent(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE";
}

bool usuallyLacksBody(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "DELETE" || method == "OPTIONS" ||
         method == "PROPFIND" || method == "SEARCH";
}

void lengthZeroForPostAndPut(RequestPlan& plan) {
  if (!plan.exchange.hasBody && (plan.head.method == "POST" || plan.head.method == "PUT")) {
    plan.head.framing = OutgoingHead::Framing::kLength;
    plan.head.contentLength = 0;
  }
}

}  // namespace

base::Expected<void> checkHop(const Hop& hop) {
  const std::string& scheme = hop.url.scheme;
  if (scheme != "http" && scheme != "https") {
    return base::Error{"unsupported protocol scheme \"" + scheme + "\""};
  }
  if (hop.url.host.empty()) return base::Error{"http: no Host in request URL"};
  return {};
}

RequestPlan planRequest(const Hop& hop) {
  static const Header kNoFields;
  RequestPlan plan;
  plan.header = hop.header;
  const Header& header = hop.header ? *hop.header : kNoFields;
  OutgoingHead& out = plan.head;
  // Points into the header the plan shares, which lives as long as any copy.
  out.header = &header;
  out.method = hop.method;
  out.target = requestUri(hop.url);
  out.host = hostHeaderValue(hop.host.empty() ? hop.url.host : hop.host);
  out.close = hop.close;
  out.addGzip =
      header.get("Accept-Encoding").empty() && header.get("Range").empty() && hop.method != "HEAD";

  bool hasBody = hop.body != nullptr;
  if (hasBody && hop.chunked) {
    out.framing = OutgoingHead::Framing::kChunked;
    out.trailerNames = hop.trailerNames;
  } else if (hasBody && hop.contentLength > 0) {
    out.framing = OutgoingHead::Framing::kLength;
    out.contentLength = hop.contentLength;
  } else if (hasBody && hop.contentLength < 0) {
    // Most such requests have an empty body: wait a moment for a first
    // byte, and send none when the body ends at once.
    plan.probe = usuallyLacksBody(hop.method);
    out.framing = OutgoingHead::Framing::kChunked;
  } else {
    hasBody = false;
  }
  plan.exchange.method = hop.method;
  plan.exchange.hasBody = hasBody;
  plan.exchange.close = hop.close;
  // The request line says HTTP/1.1 whatever version the client spoke, so the
  // upstream may send "100 Continue" and wait: the body waits for it too.
  plan.exchange.expectContinue =
      hasBody && headerValuesContainToken(header.lookup("Expect"), "100-continue");
  lengthZeroForPostAndPut(plan);
  return plan;
}

void dropBody(RequestPlan& plan) {
  plan.probe = false;
  plan.exchange.hasBody = false;
  plan.exchange.expectContinue = false;
  plan.head.framing = OutgoingHead::Framing::kNone;
  plan.head.trailerNames.clear();
  lengthZeroForPostAndPut(plan);
}

std::string requestHeadBytes(const RequestPlan& plan) {
  return writeRequestHead(plan.head);
}

bool shouldRetry(const ExchangeFacts& facts, std::string_view method, bool hadBody) {
  return facts.reused && !hadBody &&
         (facts.wroteNothing || (isIdempotent(method) && facts.closedBeforeAnswer));
}

}  // namespace http::client
