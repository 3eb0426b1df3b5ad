/*
 * Checks the host:port splitter against a table of inputs and the joiner on three hosts. Each
 * split row gives the expected host, port and error text; an empty error means success. The table
 * covers bracketed IPv6 with a zone, empty host or port, named ports, and each of the malformed
 * forms with its exact message. joinHostPort must bracket a host containing colons and leave other
 * hosts, including an empty one, bare.
 */
#include "net/host_port.hpp"

#include <gtest/gtest.h>

namespace {

TEST(SplitHostPort, Table) {
  struct Case {
    const char* in;
    const char* host;
    const char* port;
    const char* error;
  } cases[] = {
      {"127.0.0.1:51234", "127.0.0.1", "51234", ""},
      {"[::1]:51234", "::1", "51234", ""},
      {"[fe80::1%eth0]:80", "fe80::1%eth0", "80", ""},
      {":80", "", "80", ""},
      {"host:", "host", "", ""},
      {"host:http", "host", "http", ""},
      {"127.0.0.1", "", "", "missing port in address"},
      {"::1:80", "", "", "too many colons in address"},
      {"[::1]", "", "", "missing port in address"},
      {"[::1]80", "", "", "missing port in address"},
      {"[::1]:80:90", "", "", "too many colons in address"},
      {"[::1:80", "", "", "missing ']' in address"},
      {"a[b:80", "", "", "unexpected '[' in address"},
      {"a]b:80", "", "", "unexpected ']' in address"},
      {"[a]:8]0", "", "", "unexpected ']' in address"},
  };
  for (const Case& c : cases) {
    net::HostPort hp = net::splitHostPort(c.in);
    EXPECT_EQ(hp.error, c.error) << c.in;
    // Host and port are compared only on success, so the error rows leave them empty.
    if (hp.ok()) {
      EXPECT_EQ(hp.host, c.host) << c.in;
      EXPECT_EQ(hp.port, c.port) << c.in;
    }
  }
}

TEST(JoinHostPort, BracketsIpv6) {
  // "::1" holds colons and gets brackets, while "a.b" does not.
  EXPECT_EQ(net::joinHostPort("::1", "80"), "[::1]:80");
  EXPECT_EQ(net::joinHostPort("a.b", "80"), "a.b:80");
  EXPECT_EQ(net::joinHostPort("", "80"), ":80");
}

}  // namespace
