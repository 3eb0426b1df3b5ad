/*
 * Tests three proxy header helpers on http::Header. delHopHeaders must remove the eight hop-by-hop
 * fields in any letter case and leave every other field, including ones listed in Connection,
 * Proxy-Connection and Trailer. appendHostToXForwardHeader must fold existing X-Forwarded-For
 * values into one comma-joined value ending in the client host. copyHeader must append each source
 * value after the destination's existing ones and leave the source untouched.
 */
#include "proxy/header_rules.hpp"

#include <gtest/gtest.h>

namespace {

using http::Header;
using Values = Header::Values;

TEST(DelHopHeaders, RemovesTheEightWhateverTheirCaseAndNothingElse) {
  Header h;
  for (const char* n : {"connection", "KEEP-ALIVE", "proxy-authenticate", "Proxy-Authorization",
                        "TE", "trailers", "transfer-encoding", "UPGRADE"}) {
    h.add(n, "v");
  }
  // "connection" and "Connection" are both removed. X-Trace, though named in Connection, stays.
  h.add("Connection", "X-Trace");
  h.add("X-Trace", "1");
  h.add("Proxy-Connection", "keep-alive");
  h.add("Trailer", "X-Sum");
  proxy::delHopHeaders(h);
  Header want;
  want.add("X-Trace", "1");
  want.add("Proxy-Connection", "keep-alive");
  want.add("Trailer", "X-Sum");
  EXPECT_EQ(h, want);
}

TEST(AppendHostToXForwardHeader, Table) {
  struct Case {
    // An empty list means the field is absent; {""} is one empty value.
    Values before;  // empty: field absent
    bool present;
    const char* after;
  } cases[] = {
      {{}, false, "127.0.0.1"},
      {{"203.0.113.9"}, true, "203.0.113.9, 127.0.0.1"},
      {{"203.0.113.9", "198.51.100.3"}, true, "203.0.113.9, 198.51.100.3, 127.0.0.1"},
      {{"203.0.113.9, 198.51.100.3"}, true, "203.0.113.9, 198.51.100.3, 127.0.0.1"},
      {{""}, true, ", 127.0.0.1"},
      {{"127.0.0.1"}, true, "127.0.0.1, 127.0.0.1"},
  };
  for (const Case& c : cases) {
    Header h;
    // Added in lower case and looked up in mixed case, so field names must match regardless of
    // case.
    for (const auto& v : c.before) h.add("x-forwarded-for", v);
    proxy::appendHostToXForwardHeader(h, "127.0.0.1");
    ASSERT_NE(h.lookup("X-Forwarded-For"), nullptr);
    // Several values become one joined value. An empty old value still gets its ", " separator,
    // and a duplicate host is appended again.
    EXPECT_EQ(*h.lookup("X-Forwarded-For"), Values{c.after});
  }
  Header v6;
  // An IPv6 host goes in as is, without brackets.
  proxy::appendHostToXForwardHeader(v6, "::1");
  EXPECT_EQ(v6.get("X-Forwarded-For"), "::1");
}

TEST(CopyHeader, AppendsEveryValueInOrderAfterExistingOnes) {
  Header src;
  src.add("Set-Cookie", "a=1");
  src.add("Set-Cookie", "b=2");
  src.add("X-One", "1");
  Header dst;
  dst.add("X-One", "0");
  dst.add("X-Own", "mine");
  Header before = src;
  proxy::copyHeader(dst, src);
  EXPECT_EQ(src, before);
  EXPECT_EQ(*dst.lookup("Set-Cookie"), (Values{"a=1", "b=2"}));
  EXPECT_EQ(*dst.lookup("X-One"), (Values{"0", "1"}));
  EXPECT_EQ(*dst.lookup("X-Own"), Values{"mine"});

  Header empty;
  Header unchanged = dst;
  // Copying an empty header leaves the destination as it was.
  proxy::copyHeader(dst, empty);
  EXPECT_EQ(dst, unchanged);
}

}  // namespace
