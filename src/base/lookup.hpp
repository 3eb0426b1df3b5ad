// The rules by which the process launcher finds a program, written once for
// both systems: where it looks, in what order, with which extensions, and
// how the environment passed on is merged. The file system is asked through
// a function, so the Windows rules are tested on any system.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.hpp"

namespace base {

// How paths, the search path and environment names are read on one system.
struct PathRules {
  char listSeparator;               // between PATH entries
  char separator;                   // the one a join puts in
  std::string_view separators;      // every character that separates elements
  std::string_view nameSeparators;  // a name holding one is tried only where it points
  bool quotedListEntries;           // ";" between double quotes does not split PATH
  bool driveLetters;                // "C:" is a volume, joined without a separator
  bool unchangedOnlyWithExtension;  // a candidate without extension gets only the extended forms
  bool caseInsensitiveNames;        // environment names differ only beyond letter case
};

inline constexpr PathRules kPosixRules{':', '/', "/", "/", false, false, false, false};
inline constexpr PathRules kWindowsRules{';', '\\', "\\/", ":\\/", true, true, true, true};

// The extensions tried after a name: PATHEXT lower-cased, split at ";",
// empty pieces dropped, "." put in front where missing; the four classic
// ones when PATHEXT is unset or empty.
std::vector<std::string> extensionList(const std::optional<std::string>& pathExt);

// The entries of PATH; on Windows a ";" between double quotes does not split,
// and the double quotes are then removed.
std::vector<std::string> splitSearchPath(std::string_view path, const PathRules& rules);

// Lexically cleaned: repeated separators, "." elements and ".." elements
// (with what they undo) removed, separators made the system's own; "." when
// nothing is left. A Windows volume ("C:", "\\host\share") is kept in front.
std::string cleanPath(std::string_view path, const PathRules& rules);

// The entry and the name joined and cleaned; a bare drive such as "C:" is
// joined without a separator.
std::string joinPath(std::string_view dir, std::string_view name, const PathRules& rules);

// Whether a path names an existing entry that is not a directory, a link
// judged by its target.
using IsProgramFile = std::function<bool(const std::string&)>;

// Finds the program called name: the working directory first (the bare
// name), then each entry of PATH; a name holding a separator only where it
// points. Gives back the path exactly as tried, or the error text
// ("exec: \"name\": executable file not found in %PATH%").
Expected<std::string> lookPathWith(std::string_view name, const std::optional<std::string>& path,
                                   const std::optional<std::string>& pathExt,
                                   const PathRules& rules, const IsProgramFile& isProgramFile);

// The environment a started program gets: an entry's name is the text
// before its first "="; an entry whose name was seen already replaces the
// earlier one in its place; an entry without "=" passes unchanged.
std::vector<std::string> mergedEnvironment(const std::vector<std::string>& entries,
                                           const PathRules& rules);

// A Windows command line that gives the program these words: the name as it
// is, each argument quoted where it has to be.
std::string windowsCommandLine(std::string_view name, const std::vector<std::string>& args);

}  // namespace base
