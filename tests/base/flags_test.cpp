/*
 * Tests base::FlagSet with a single string option, addr. A table of command lines goes through
 * tryParse, which hands back whether parsing succeeded and the texts it would write, and each case
 * checks the resulting value or the exact writes. Usage formatting is checked on its own. parse
 * writes to standard error and ends the process, so it runs in a child to see its output and exit
 * status.
 */
#include "base/flags.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/child.hpp"

namespace {

using Words = std::vector<std::string>;

// Every failing case ends with these two writes; the name in the head is the one passed to the
// FlagSet constructor.
const std::string kHead = "Usage of ./quarnfell:\n";
const std::string kBody =
    "  -addr string\n    \tThe addr of the application. (default \"127.0.0.1:8080\")\n";
// Cases where parsing stops before any addr option expect this value untouched.
constexpr const char* kDefault = "127.0.0.1:8080";

// One command line and what tryParse should give; help counts as a failure with an empty message.
struct ParseCase {
  Words args;
  bool ok;
  std::string addr;     // the value after a successful parse
  std::string message;  // the line before the usage text on failure, "" for help
};

class FlagsParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(FlagsParse, GivesTheValueOrTheMessageAndUsage) {
  const ParseCase& c = GetParam();
  base::FlagSet flags("./quarnfell");
  std::string* addr = flags.stringFlag("addr", kDefault, "The addr of the application.");
  base::FlagSet::Outcome outcome = flags.tryParse(c.args);
  ASSERT_EQ(outcome.ok, c.ok);
  if (c.ok) {
    EXPECT_EQ(*addr, c.addr);
    EXPECT_TRUE(outcome.writes.empty());
    return;
  }
  Words expected;
  // Each piece is a separate write: the message with its own newline, then head and body; help has
  // no message, so it gives only two.
  if (!c.message.empty()) expected.push_back(c.message + "\n");
  expected.push_back(kHead);
  expected.push_back(kBody);
  EXPECT_EQ(outcome.writes, expected);
}

// The cases show the rules: the last value wins, the word after a bare name is the value whatever
// it is, a non-option word, "-", "--" or an empty word ends the options, names match
// case-sensitively, and an unknown name is reported with one dash even when given with two.
INSTANTIATE_TEST_SUITE_P(
    CommandLines, FlagsParse,
    ::testing::Values(ParseCase{{}, true, kDefault, ""},
                      ParseCase{{"-addr=127.0.0.1:9000"}, true, "127.0.0.1:9000", ""},
                      ParseCase{{"--addr=127.0.0.1:9000"}, true, "127.0.0.1:9000", ""},
                      ParseCase{{"-addr", "127.0.0.1:9000"}, true, "127.0.0.1:9000", ""},
                      ParseCase{{"--addr", "127.0.0.1:9000"}, true, "127.0.0.1:9000", ""},
                      ParseCase{{"-addr=a", "-addr=b"}, true, "b", ""},
                      ParseCase{{"-addr", "a", "--addr=b", "-addr", "c"}, true, "c", ""},
                      ParseCase{{"-addr="}, true, "", ""},
                      ParseCase{{"-addr=a=b="}, true, "a=b=", ""},
                      // The word after the name is the value whatever it is.
                      ParseCase{{"-addr", "-h"}, true, "-h", ""},
                      ParseCase{{"-addr", "--"}, true, "--", ""},
                      ParseCase{{"-addr", ""}, true, "", ""},
                      // Where the options end; the rest is never read.
                      ParseCase{{"foo", "-addr=x"}, true, kDefault, ""},
                      ParseCase{{"-", "-addr=x"}, true, kDefault, ""},
                      ParseCase{{"--", "-addr=x"}, true, kDefault, ""},
                      ParseCase{{"", "-addr=x"}, true, kDefault, ""},
                      ParseCase{{"-addr=x", "foo", "-nope"}, true, "x", ""},
                      ParseCase{{"-addr=x", "--", "-nope"}, true, "x", ""},
                      // Failures.
                      ParseCase{{"-addr"}, false, "", "flag needs an argument: -addr"},
                      ParseCase{{"-addr=a", "--addr"}, false, "", "flag needs an argument: -addr"},
                      ParseCase{{"-Addr=x"}, false, "", "flag provided but not defined: -Addr"},
                      ParseCase{{"--port=1"}, false, "", "flag provided but not defined: -port"},
                      ParseCase{{"-x", "-addr"}, false, "", "flag provided but not defined: -x"},
                      ParseCase{{"---addr=x"}, false, "", "bad flag syntax: ---addr=x"},
                      ParseCase{{"-=x"}, false, "", "bad flag syntax: -=x"},
                      ParseCase{{"--=x"}, false, "", "bad flag syntax: --=x"},
                      ParseCase{{"-addr=ok", "---"}, false, "", "bad flag syntax: ---"},
                      // Help, with or without a value, at any place the parse reaches.
                      ParseCase{{"-h"}, false, "", ""}, ParseCase{{"--h"}, false, "", ""},
                      ParseCase{{"-help"}, false, "", ""}, ParseCase{{"--help"}, false, "", ""},
                      ParseCase{{"-help=yes"}, false, "", ""}, ParseCase{{"-h="}, false, "", ""},
                      ParseCase{{"-addr=x", "-h", "-nope"}, false, "", ""},
                      ParseCase{{"-HELP"}, false, "", "flag provided but not defined: -HELP"}));

// Options are listed sorted by name, not in definition order, and the default is quoted with its
// quote and backslash escaped: a"b\c shows as "a\"b\\c".
TEST(Flags, UsageQuotesTheDefaultAndListsOptionsByName) {
  base::FlagSet flags("prog");
  flags.stringFlag("zeta", "a\"b\\c", "Last.");
  flags.stringFlag("addr", "", "First.");
  base::FlagSet::Outcome outcome = flags.tryParse({"-h"});
  EXPECT_EQ(outcome.writes, (Words{"Usage of prog:\n",
                                   "  -addr string\n    \tFirst. (default \"\")\n"
                                   "  -zeta string\n    \tLast. (default \"a\\\"b\\\\c\")\n"}));
}

// Runs parse in a child with standard error on a pipe; gives back what it
// wrote and its exit status (-1 when it did not exit).
std::pair<std::string, int> parseInChild(const Words& args) {
  // parse does not return on failure or help, so it runs in a child; a parse that returns lets the
  // child exit with 0.
  return testing_child::runCaptured([&] {
    base::FlagSet flags("./quarnfell");
    flags.stringFlag("addr", kDefault, "The addr of the application.");
    flags.parse(args);
  });
}

TEST(Flags, ParseWritesTheTextsWithoutLogPrefixAndExitsWithStatusTwo) {
  EXPECT_EQ(parseInChild({"--port=1"}),
            std::make_pair("flag provided but not defined: -port\n" + kHead + kBody, 2));
  // Help ends with status 2 as well, the same as an error, and writes only the usage text.
  EXPECT_EQ(parseInChild({"-help"}), std::make_pair(kHead + kBody, 2));
  EXPECT_EQ(parseInChild({"-addr=x"}), std::make_pair(std::string(), 0));
}

}  // namespace
