#include "http/header.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Header, CanonicalForms) {
  const std::pair<const char*, const char*> cases[] = {
      {"x-forwarded-for", "X-Forwarded-For"},
      {"TE", "Te"},
      {"CONTENT-md5", "Content-Md5"},
      {"x_real_ip", "X_real_ip"},
      {"1st-hop", "1st-Hop"},
      {"x forwarded", "x forwarded"},
      {"x-\xc3\xa9", "x-\xc3\xa9"},
      {"a:b", "a:b"},
      {"-x--y", "-X--Y"},
      {"", ""},
  };
  for (auto [in, want] : cases) EXPECT_EQ(http::canonicalHeaderKey(in), want) << in;
}

TEST(Header, AddSetDeleteCanonicaliseButLookupIsExact) {
  http::Header h;
  h.add("set-cookie", "a=1");
  h.add("SET-COOKIE", "b=2");
  ASSERT_NE(h.lookup("Set-Cookie"), nullptr);
  EXPECT_EQ(*h.lookup("Set-Cookie"), (http::Header::Values{"a=1", "b=2"}));
  EXPECT_EQ(h.lookup("set-cookie"), nullptr);
  EXPECT_EQ(h.get("set-cookie"), "a=1");

  h.set("set-cookie", "c=3");
  EXPECT_EQ(*h.lookup("Set-Cookie"), (http::Header::Values{"c=3"}));
  h.del("SET-cookie");
  EXPECT_TRUE(h.empty());
  h.del("absent");
  EXPECT_TRUE(h.empty());
}

TEST(Header, TokenListsIgnoreCaseAndBlanks) {
  EXPECT_TRUE(http::valueContainsToken("keep-alive, Close", "close"));
  EXPECT_TRUE(http::valueContainsToken(" close ", "close"));
  EXPECT_FALSE(http::valueContainsToken("closed", "close"));
  EXPECT_FALSE(http::valueContainsToken("", "close"));
}

}  // namespace
