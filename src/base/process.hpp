// The process launcher: finds a program along the search path, starts it
// with its standard streams on the null device, and waits for it to end.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.hpp"
#include "base/lookup.hpp"

namespace base {

// Where a lookup searches: the values of PATH and PATHEXT (unset when
// empty optional).
struct SearchPath {
  std::optional<std::string> path;
  std::optional<std::string> pathExt;

  // The values in the process's environment now.
  static SearchPath fromEnvironment();
};

// This system's rules for paths, the search path and environment names.
const PathRules& nativeRules();

// lookPathWith under this system's rules, asking the real file system.
Expected<std::string> lookPath(std::string_view name, const SearchPath& search);

// mergedEnvironment under this system's rules.
std::vector<std::string> mergedEnvironment(const std::vector<std::string>& entries);

// One run of a program. Making it looks the program up; a failed lookup is
// held and given back by start. The running program is never stopped by the
// command: it outlives the command and the process.
class Command {
 public:
  Command(std::string name, std::vector<std::string> args);
  ~Command();
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  // The path the lookup found (empty when it failed).
  const std::string& path() const;

  // Looks the path up again and starts what that finds, in this process's
  // working directory and environment. Gives back the error text on failure.
  std::optional<Error> start();

  // Blocks until the started program has ended, then pauses 5 ms. Gives
  // back "exit status N" for a non-zero exit, nothing for zero.
  std::optional<Error> wait();

  // The started program's process id (0 before a successful start).
  int pid() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace base
