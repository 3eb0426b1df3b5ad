#include "http/status.hpp"

#include <gtest/gtest.h>

#include "http/date.hpp"

namespace {

TEST(Status, ReasonTableHas59Rows) {
  int rows = 0;
  for (int code = 0; code < 1000; ++code) rows += http::statusText(code).empty() ? 0 : 1;
  EXPECT_EQ(rows, 59);
  EXPECT_EQ(http::statusText(413), "Request Entity Too Large");
  EXPECT_EQ(http::statusText(418), "I'm a teapot");
  EXPECT_EQ(http::statusText(226), "IM Used");
  for (int missing : {103, 306, 421, 425, 509}) EXPECT_EQ(http::statusText(missing), "") << missing;
}

TEST(Status, StatusLines) {
  struct Case {
    bool http11;
    int code;
    const char* line;
  } cases[] = {
      {true, 200, "HTTP/1.1 200 OK\r\n"},
      {false, 404, "HTTP/1.0 404 Not Found\r\n"},
      {true, 421, "HTTP/1.1 421 status code 421\r\n"},
      {true, 103, "HTTP/1.1 103 status code 103\r\n"},
      {true, 999, "HTTP/1.1 999 status code 999\r\n"},
      {true, 100, "HTTP/1.1 100 Continue\r\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(http::statusLine(c.http11, c.code), c.line) << c.code;
}

TEST(Status, BodyAllowed) {
  for (int code : {100, 101, 199, 204, 304}) EXPECT_FALSE(http::statusAllowsBody(code)) << code;
  for (int code : {200, 205, 206, 300, 404, 999}) EXPECT_TRUE(http::statusAllowsBody(code)) << code;
}

TEST(Date, ImfFixdate) {
  EXPECT_EQ(http::imfFixdate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(http::imfFixdate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(http::imfFixdate(951782400), "Tue, 29 Feb 2000 00:00:00 GMT");
}

}  // namespace
