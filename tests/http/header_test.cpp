/*
 * Tests http::Header: how names are canonicalised, the add, set, del, get, has and lookup calls,
 * token matching, and the order in which the store is walked. The canonical form capitalises the
 * first letter and each letter after '-' and lowercases the rest. Names holding a space, a colon
 * or a non-ASCII byte come back unchanged. add, set, del, get and has canonicalise the name, while
 * addCanonical stores it as given and lookup compares it exactly. A walk yields names in byte
 * order, each with its values in arrival order, and a seeded random run checks this against a
 * std::map model.
 */
#include "http/header.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

// '_' is not a separator, so only the first letter of "x_real_ip" changes. A leading digit or dash
// is kept, and each letter after a dash, even a doubled one, is capitalised.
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

// Two adds spelled differently merge under "Set-Cookie". lookup with the lower-case name finds
// nothing, while get canonicalises and returns the first value. set replaces every value, and del
// of an absent name changes nothing.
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

// The value is split on commas and each token trimmed, then compared without regard to case. A
// token must match whole, so "closed" does not count. An empty value holds no tokens.
TEST(Header, TokenListsIgnoreCaseAndBlanks) {
  EXPECT_TRUE(http::valueContainsToken("keep-alive, Close", "close"));
  EXPECT_TRUE(http::valueContainsToken(" close ", "close"));
  EXPECT_FALSE(http::valueContainsToken("closed", "close"));
  EXPECT_FALSE(http::valueContainsToken("", "close"));
}

using Fields = std::vector<std::pair<std::string, std::vector<std::string>>>;

// What walking the header yields, as owning strings.
Fields walk(const http::Header& h) {
  Fields out;
  // The name and the values are copied into owning strings so the result outlives the header.
  for (const auto& [name, values] : h) out.emplace_back(std::string(name), values.toVector());
  return out;
}

// One step applied to a header, where kind picks the call. The value is ignored for del.
struct Op {
  char kind;  // 'a' add, 'c' addCanonical, 's' set, 'd' del
  const char* name;
  const char* value;
};

// Byte order puts digits and upper case before lower case, and a name before any longer name it
// begins. set keeps the name's place and later adds append after it. del followed by add starts
// the name over. addCanonical keeps an empty name.
TEST(Header, StoreKeepsArrivalOrderPerNameAndSortsNames) {
  struct Case {
    const char* label;
    std::vector<Op> ops;
    Fields want;
  };
  const Case cases[] = {
      {"one name many times keeps order",
       {{'a', "x-a", "1"}, {'a', "X-A", "2"}, {'a', "x-a", "3"}},
       {{"X-A", {"1", "2", "3"}}}},
      {"names out of order come back sorted, values in order",
       {{'a', "b", "1"}, {'a', "a", "2"}, {'a', "b", "3"}, {'a', "c", "4"}, {'a', "a", "5"}},
       {{"A", {"2", "5"}}, {"B", {"1", "3"}}, {"C", {"4"}}}},
      {"byte order: upper case and digits before lower case",
       {{'c', "b", "1"}, {'c', "B", "2"}, {'c', "a-b", "3"}, {'c', "A", "4"}, {'c', "1", "5"}},
       {{"1", {"5"}}, {"A", {"4"}}, {"B", {"2"}}, {"a-b", {"3"}}, {"b", {"1"}}}},
      {"a name before a longer name it begins",
       {{'c', "Ab", "1"}, {'c', "A", "2"}, {'c', "Abcdefghij", "3"}, {'c', "Abcdefgh", "4"}},
       {{"A", {"2"}}, {"Ab", {"1"}}, {"Abcdefgh", {"4"}}, {"Abcdefghij", {"3"}}}},
      {"set after add replaces every value in place",
       {{'a', "b", "1"}, {'a', "a", "2"}, {'a', "b", "3"}, {'s', "B", "9"}, {'a', "b", "4"}},
       {{"A", {"2"}}, {"B", {"9", "4"}}}},
      {"set of a new name slots in by order",
       {{'a', "c", "1"}, {'a', "a", "2"}, {'s', "b", "3"}},
       {{"A", {"2"}}, {"B", {"3"}}, {"C", {"1"}}}},
      {"del removes all values of the name only",
       {{'a', "a", "1"}, {'a', "b", "2"}, {'a', "a", "3"}, {'d', "A", ""}, {'a', "c", "4"}},
       {{"B", {"2"}}, {"C", {"4"}}}},
      {"del then add starts the name afresh",
       {{'a', "a", "1"}, {'d', "a", ""}, {'a', "a", "2"}},
       {{"A", {"2"}}}},
      {"empty names and values are kept",
       {{'c', "", ""}, {'c', "A", ""}, {'c', "", "x"}},
       {{"", {"", "x"}}, {"A", {""}}}},
      {"delete everything", {{'a', "a", "1"}, {'a', "b", "2"}, {'d', "b", ""}, {'d', "a", ""}}, {}},
  };
  for (const Case& c : cases) {
    http::Header h;
    for (const Op& op : c.ops) {
      switch (op.kind) {
        case 'a':
          h.add(op.name, op.value);
          break;
        case 'c':
          h.addCanonical(op.name, op.value);
          break;
        case 's':
          h.set(op.name, op.value);
          break;
        case 'd':
          h.del(op.name);
          break;
      }
    }
    EXPECT_EQ(walk(h), c.want) << c.label;
    // size counts names, not values: three adds of one name give size 1.
    EXPECT_EQ(h.size(), c.want.size()) << c.label;
    EXPECT_EQ(h.empty(), c.want.empty()) << c.label;
    for (const auto& [name, values] : c.want) {
      ASSERT_NE(h.lookup(name), nullptr) << c.label << ": " << name;
      EXPECT_EQ(*h.lookup(name), values) << c.label << ": " << name;
    }
  }
}

TEST(Header, LookupIsExactWhileGetAndHasCanonicalise) {
  http::Header h;
  // add canonicalises "x-raw" to "X-Raw", which differs from the raw entry, so the header holds
  // two names.
  h.addCanonical("x-raw", "1");  // stored as given, not in canonical form
  h.add("x-raw", "2");
  EXPECT_EQ(*h.lookup("x-raw"), (http::Header::Values{"1"}));
  EXPECT_EQ(*h.lookup("X-Raw"), (http::Header::Values{"2"}));
  // get and has canonicalise to "X-Raw", so they see only the second entry, while lookup of
  // "X-RAW" matches neither exactly.
  EXPECT_EQ(h.get("x-raw"), "2");
  EXPECT_TRUE(h.has("X-RAW"));
  EXPECT_EQ(h.lookup("X-RAW"), nullptr);
  EXPECT_EQ(h.size(), 2u);
}

// a and b hold the same values in the same order under each name, only interleaved differently, so
// they are equal. c lists a's values in the other order and is not. The copy is independent: set
// on it leaves a unchanged. The move carries the copy's state across.
TEST(Header, EqualityIgnoresArrivalOrderOfNamesButNotOfValues) {
  http::Header a, b, c;
  a.add("a", "1");
  a.add("b", "2");
  a.add("a", "3");
  b.add("b", "2");
  b.add("a", "1");
  b.add("a", "3");
  c.add("a", "3");
  c.add("a", "1");
  c.add("b", "2");
  EXPECT_EQ(a, b);
  EXPECT_FALSE(a == c);
  http::Header copy = a;
  EXPECT_EQ(copy, a);
  copy.set("a", "1");
  EXPECT_FALSE(copy == a);
  http::Header moved = std::move(copy);
  EXPECT_EQ(walk(moved), (Fields{{"A", {"1"}}, {"B", {"2"}}}));
}

// Many fields, names that share long beginnings, dels and sets in between:
// the header walks the same as a map of names to value lists.
TEST(Header, ManyFieldsWalkLikeAMapOfLists) {
  // A fixed seed makes every run draw the same sequence.
  std::mt19937 rng(7);
  // Each stem gets a numeric suffix from 0 to 199, giving many names with long shared beginnings.
  const std::vector<std::string> stems = {"a", "X-Long-Common-Prefix-", "Abcdefgh", "b-"};
  for (int round = 0; round < 20; ++round) {
    http::Header h;
    std::map<std::string, std::vector<std::string>> model;
    // Each round makes between 50 and 3049 operations.
    const int n = 50 + int(rng() % 3000);
    for (int i = 0; i < n; ++i) {
      std::string name = stems[rng() % stems.size()] + std::to_string(rng() % 200);
      std::string value = std::to_string(i);
      // About 2 in 100 operations are dels, 2 are sets and the rest are adds.
      const unsigned pick = rng() % 100;
      if (pick < 2) {
        h.del(name);
        // The model is keyed by the canonical name, which mirrors how del, set and add pick their
        // entry.
        model.erase(http::canonicalHeaderKey(name));
      } else if (pick < 4) {
        h.set(name, value);
        model[http::canonicalHeaderKey(name)] = {value};
      } else {
        h.add(name, value);
        model[http::canonicalHeaderKey(name)].push_back(value);
      }
    }
    // std::map iterates its keys in byte order, the order the walk must match.
    Fields want(model.begin(), model.end());
    ASSERT_EQ(walk(h), want) << "round " << round;
    ASSERT_EQ(h.size(), model.size());
  }
}

}  // namespace
