// The command-line option parser: text options with a default and a help
// text. A bad command line, or a request for help, writes its message and
// the usage text to standard error and ends the process with status 2.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace base {

class FlagSet {
 public:
  explicit FlagSet(std::string programName);
  ~FlagSet();

  // Defines a text option; the returned place holds its value, the default
  // until a parse sets it. The place lives as long as the set.
  std::string* stringFlag(std::string name, std::string defaultValue, std::string usage);

  // Parses the words after the program's name. Returns only on success.
  void parse(const std::vector<std::string>& args);

  // What a parse comes to, without writing or ending anything: on failure,
  // the texts for standard error, each to go out in one write.
  struct Outcome {
    bool ok = true;
    std::vector<std::string> writes;
  };
  // Parses as parse does, sets the options it reaches, and gives back the
  // outcome instead of acting on it.
  Outcome tryParse(const std::vector<std::string>& args);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The process's command line, saved by main before anything else runs.
void setCommandLine(int argc, char** argv);
// The set for the process's command line (its program name is argv[0]) and
// the words after the program's name.
FlagSet& commandLine();
const std::vector<std::string>& commandLineArgs();

}  // namespace base
