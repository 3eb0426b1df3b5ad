/*
 * Keeps named text options in a map ordered by name and parses command-line words into them,
 * stopping at the first word that is not an option. tryParse only works out an outcome and sets
 * the options it reaches, while parse writes a failed outcome's texts to standard error and ends
 * the process. Every failure is built by Impl::fail: an optional message line, then the usage head
 * and body. The process-wide set takes the program name saved by setCommandLine when commandLine
 * is first called, so setCommandLine has to run before that.
 */
#include "base/flags.hpp"

#include <cstdlib>
#include <map>
#include <string_view>

#include "base/console.hpp"
#include "base/log.hpp"
#include "base/quote.hpp"

namespace base {
namespace {

constexpr std::string_view kUsageHead = "Usage of %s:\n";
constexpr std::string_view kNotDefined = "flag provided but not defined: -";
constexpr std::string_view kBadSyntax = "bad flag syntax: ";
constexpr std::string_view kNeedsArgument = "flag needs an argument: -";
constexpr int kExitStatus = 2;

struct Flag {
  std::string value;
  std::string defaultValue;
  std::string usage;
};

}  // namespace

struct FlagSet::Impl {
  std::string programName;
  // Ordered by name, the order of the usage text.
  std::map<std::string, Flag, std::less<>> flags;

  // For the program name "proxy" the head becomes "Usage of proxy:\n"; the constant holds exactly
  // one "%s".
  std::string usageHead() const {
    std::string head(kUsageHead);
    return head.replace(head.find("%s"), 2, programName);
  }

  std::string usageBody() const {
    std::string body;
    // Each option gives two lines, the name and then its indented help with the quoted default, in
    // name order because the map is sorted.
    for (const auto& [name, flag] : flags) {
      body += "  -" + name + " string\n";
      body += "    \t" + flag.usage + " (default " + quoted(flag.defaultValue) + ")\n";
    }
    return body;
  }

  // The outcome of a failure: the message line where there is one, then the
  // usage text in its two writes.
  Outcome fail(std::string message) const {
    Outcome outcome{false, {}};
    if (!message.empty()) outcome.writes.push_back(std::move(message) + "\n");
    outcome.writes.push_back(usageHead());
    outcome.writes.push_back(usageBody());
    return outcome;
  }
};

FlagSet::FlagSet(std::string programName) : impl_(std::make_unique<Impl>()) {
  impl_->programName = std::move(programName);
}

FlagSet::~FlagSet() = default;

std::string* FlagSet::stringFlag(std::string name, std::string defaultValue, std::string usage) {
  // operator[] reuses an entry of the same name, so defining a name twice overwrites its default
  // and usage and returns the same place; map nodes do not move, so the pointer stays valid as
  // long as the set.
  Flag& flag = impl_->flags[std::move(name)];
  flag.value = defaultValue;
  flag.defaultValue = std::move(defaultValue);
  flag.usage = std::move(usage);
  return &flag.value;
}

FlagSet::Outcome FlagSet::tryParse(const std::vector<std::string>& args) {
  size_t next = 0;
  while (next < args.size()) {
    const std::string& word = args[next];
    // Requiring two characters also keeps name non-empty below, so name[0] is always readable.
    if (word.size() < 2 || word[0] != '-') break;  // a lone "-" or an argument ends the options
    std::string_view name(word);
    name.remove_prefix(1);
    // A second dash is accepted like one: "--port=80" and "-port=80" parse alike.
    if (name[0] == '-') {
      if (name.size() == 1) {  // "--" ends the options and is consumed
        ++next;
        break;
      }
      name.remove_prefix(1);
    }
    if (name[0] == '-' || name[0] == '=') {
      return impl_->fail(std::string(kBadSyntax) + word);
    }
    ++next;

    bool hasValue = false;
    std::string_view value;
    // "-port=80" gives name "port" and value "80"; "-port=" gives an empty value that still counts
    // as given.
    if (size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      hasValue = true;
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }

    auto found = impl_->flags.find(name);
    if (found == impl_->flags.end()) {
      // "-help" and "-h" fail only when no option of that name is defined; fail("") then gives the
      // usage text without a message line.
      if (name == "help" || name == "h") return impl_->fail("");
      return impl_->fail(std::string(kNotDefined) + std::string(name));
    }
    if (!hasValue) {
      // An option without "=" at the end of the words has nothing to take as its value.
      if (next == args.size()) return impl_->fail(std::string(kNeedsArgument) + std::string(name));
      value = args[next++];  // whatever it is, even "--" or "-h"
    }
    found->second.value = std::string(value);
  }
  return {};
}

void FlagSet::parse(const std::vector<std::string>& args) {
  Outcome outcome = tryParse(args);
  if (outcome.ok) return;
  for (const std::string& text : outcome.writes) writeStderr(text);
  endProcess(kExitStatus);
}

namespace {

std::string& savedProgramName() {
  static std::string name;
  return name;
}

std::vector<std::string>& savedArgs() {
  static std::vector<std::string> args;
  return args;
}

}  // namespace

void setCommandLine(int argc, char** argv) {
  std::vector<std::string> words = commandLineWords(argc, argv);
  savedProgramName() = words.empty() ? "" : words.front();
  // With no words at all both the name and the argument list stay empty; otherwise the first word
  // is dropped as the program's name.
  savedArgs().assign(words.begin() + (words.empty() ? 0 : 1), words.end());
}

FlagSet& commandLine() {
  // Built once, on the first call, with the name saved by then; a later setCommandLine does not
  // rename it.
  static FlagSet set(savedProgramName());
  return set;
}

const std::vector<std::string>& commandLineArgs() {
  return savedArgs();
}

}  // namespace base
