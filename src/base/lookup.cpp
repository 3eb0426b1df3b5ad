/*
 * Implements program lookup and the text rules around it as pure functions driven by PathRules,
 * with the file-system test passed in. lookPathWith builds the extension list, splits PATH, joins
 * each entry to the name through joinPath and cleanPath, and probes each candidate through tryAt,
 * returning the first hit. mergedEnvironment and windowsCommandLine stand apart and prepare what a
 * started program receives.
 */
#include "base/lookup.hpp"

#include <cctype>
#include <unordered_map>

#include "base/quote.hpp"

namespace base {
namespace {

constexpr std::string_view kNotFoundInPath = "executable file not found in %PATH%";
constexpr std::string_view kNoSuchFile = "file does not exist";

std::string lookupError(std::string_view name, std::string_view reason) {
  return "exec: " + quoted(name) + ": " + std::string(reason);
}

bool isSeparator(char c, const PathRules& rules) {
  return rules.separators.find(c) != std::string_view::npos;
}

bool isLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

char asciiUpper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// The length of a Windows volume at the start of a path: "C:" or
// "\\host\share"; 0 when there is none.
size_t volumeLength(std::string_view path, const PathRules& rules) {
  if (!rules.driveLetters) return 0;
  // For "\\host\share\x" the host ends at index 6 and the share at index 12, so the volume is the
  // first 12 characters, "\\host\share".
  if (path.size() >= 2 && path[1] == ':' && isLetter(path[0])) return 2;
  // Three leading separators do not start a volume.
  if (path.size() >= 3 && isSeparator(path[0], rules) && isSeparator(path[1], rules) &&
      !isSeparator(path[2], rules)) {
    size_t host = path.find_first_of(rules.separators, 2);
    if (host == std::string_view::npos) return path.size();
    size_t share = path.find_first_of(rules.separators, host + 1);
    return share == std::string_view::npos ? path.size() : share;
  }
  return 0;
}

// The last element holds a dot: "tembrosk.exe" has an extension.
bool hasExtension(std::string_view path, const PathRules& rules) {
  size_t last = path.find_last_of(rules.separators);
  std::string_view element = last == std::string_view::npos ? path : path.substr(last + 1);
  if (rules.driveLetters && last == std::string_view::npos) {
    element = element.substr(volumeLength(element, rules));
  }
  return element.find('.') != std::string_view::npos;
}

// The candidate as it is, then with each extension appended.
std::optional<std::string> tryAt(const std::string& candidate,
                                 const std::vector<std::string>& extensions, const PathRules& rules,
                                 const IsProgramFile& isProgramFile) {
  // On Windows "tool" is tried only as "tool.com", "tool.exe" and so on, while "tool.exe" is tried
  // as it is and then with each extension appended.
  if (!rules.unchangedOnlyWithExtension || hasExtension(candidate, rules)) {
    if (isProgramFile(candidate)) return candidate;
  }
  for (const std::string& ext : extensions) {
    std::string withExt = candidate + ext;
    if (isProgramFile(withExt)) return withExt;
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> extensionList(const std::optional<std::string>& pathExt) {
  if (!pathExt || pathExt->empty()) return {".com", ".exe", ".bat", ".cmd"};
  std::vector<std::string> extensions;
  size_t pos = 0;
  // The "<=" reads the piece after the last ";" too: ".EXE;;BAT" gives ".exe" and ".bat", the
  // empty middle piece being dropped.
  while (pos <= pathExt->size()) {
    size_t end = pathExt->find(';', pos);
    if (end == std::string::npos) end = pathExt->size();
    std::string piece = pathExt->substr(pos, end - pos);
    pos = end + 1;
    if (piece.empty()) continue;
    for (char& c : piece) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (piece[0] != '.') piece.insert(piece.begin(), '.');
    extensions.push_back(std::move(piece));
  }
  return extensions;
}

std::vector<std::string> splitSearchPath(std::string_view path, const PathRules& rules) {
  std::vector<std::string> entries;
  std::string entry;
  bool inQuotes = false;
  for (char c : path) {
    // On Windows "\"C:\a;b\";D:\" splits into "C:\a;b" and "D:\".
    if (rules.quotedListEntries && c == '"') {
      inQuotes = !inQuotes;
      continue;  // the quotes only protect separators; they are not part of the entry
    }
    if (c == rules.listSeparator && !inQuotes) {
      entries.push_back(std::move(entry));
      entry.clear();
      continue;
    }
    entry += c;
  }
  // The last entry is always kept, so an empty PATH or a trailing separator yields an empty entry,
  // which lookPathWith treats as the working directory.
  entries.push_back(std::move(entry));
  return entries;
}

std::string cleanPath(std::string_view path, const PathRules& rules) {
  std::string out;
  size_t volume = volumeLength(path, rules);
  // The volume is copied with its separators made the system's own, so "//host/share" becomes
  // "\\host\share" on Windows.
  for (size_t i = 0; i < volume; ++i)
    out += isSeparator(path[i], rules) ? rules.separator : path[i];
  std::string_view rest = path.substr(volume);
  const bool rooted = !rest.empty() && isSeparator(rest[0], rules);
  std::vector<std::string_view> parts;
  size_t pos = 0;
  while (pos <= rest.size()) {
    size_t end = rest.find_first_of(rules.separators, pos);
    if (end == std::string_view::npos) end = rest.size();
    std::string_view part = rest.substr(pos, end - pos);
    pos = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." undoes the element before it; with nothing to undo it is dropped at the root and
      // kept in a relative path: "a/../../b" becomes "../b", and "/../b" becomes "/b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  if (rooted) out += rules.separator;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += rules.separator;
    out += parts[i];
  }
  // A volume with nothing after it still gets the dot: "C:" cleans to "C:.".
  if (parts.empty() && !rooted) out += '.';
  return out;
}

std::string joinPath(std::string_view dir, std::string_view name, const PathRules& rules) {
  std::string joined(dir);
  // "C:" and "x" join to "C:x", relative to that drive's current directory, not "C:\x".
  const bool bareDrive = rules.driveLetters && dir.size() == 2 && volumeLength(dir, rules) == 2;
  if (!bareDrive) joined += rules.separator;
  joined += name;
  return cleanPath(joined, rules);
}

Expected<std::string> lookPathWith(std::string_view name, const std::optional<std::string>& path,
                                   const std::optional<std::string>& pathExt,
                                   const PathRules& rules, const IsProgramFile& isProgramFile) {
  const std::vector<std::string> extensions = extensionList(pathExt);
  const std::string bare(name);
  // On Windows ":" counts too, so "C:tool" is tried only where it points and never along PATH.
  if (bare.find_first_of(rules.nameSeparators) != std::string::npos) {
    if (auto found = tryAt(bare, extensions, rules, isProgramFile)) return *found;
    return Error{lookupError(name, kNoSuchFile)};
  }
  // The working directory comes before every PATH entry.
  if (auto found = tryAt(bare, extensions, rules, isProgramFile)) return *found;
  if (path) {
    for (const std::string& dir : splitSearchPath(*path, rules)) {
      // An empty entry means the bare name again, as in the working directory.
      std::string candidate = dir.empty() ? bare : joinPath(dir, bare, rules);
      if (auto found = tryAt(candidate, extensions, rules, isProgramFile)) return *found;
    }
  }
  return Error{lookupError(name, kNotFoundInPath)};
}

std::vector<std::string> mergedEnvironment(const std::vector<std::string>& entries,
                                           const PathRules& rules) {
  std::vector<std::string> merged;
  // placeOf maps each name, upper-cased on Windows, to its slot in merged, so a later duplicate
  // overwrites in place: {"Path=a", "X=1", "PATH=b"} gives {"PATH=b", "X=1"} on Windows.
  std::unordered_map<std::string, size_t> placeOf;
  merged.reserve(entries.size());
  for (const std::string& entry : entries) {
    size_t eq = entry.find('=');
    // An entry without "=" is passed on and never matched against any other.
    if (eq == std::string::npos) {
      merged.push_back(entry);
      continue;
    }
    std::string name = entry.substr(0, eq);
    if (rules.caseInsensitiveNames) {
      for (char& c : name) c = asciiUpper(c);
    }
    auto [it, fresh] = placeOf.try_emplace(std::move(name), merged.size());
    if (fresh) {
      merged.push_back(entry);
    } else {
      merged[it->second] = entry;
    }
  }
  return merged;
}

std::string windowsCommandLine(std::string_view name, const std::vector<std::string>& args) {
  std::string line(name);
  for (const std::string& arg : args) {
    line += ' ';
    // Only a non-empty argument without blanks or quotes goes out bare; an empty one becomes
    // "\"\"".
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) {
      line += arg;
      continue;
    }
    // Backslashes count only before a double quote: there they are doubled,
    // and the quote gets one more.
    line += '"';
    size_t backslashes = 0;
    for (char c : arg) {
      if (c == '\\') {
        ++backslashes;
        continue;
      }
      if (c == '"') {
        // For a\"b the one backslash is doubled and one more added before the quote, giving
        // "a\\\"b" inside the quotes.
        line.append(backslashes * 2 + 1, '\\');
      } else {
        line.append(backslashes, '\\');
      }
      backslashes = 0;
      line += c;
    }
    // Backslashes at the end are doubled so the closing quote is not escaped: "a b\" goes out as
    // "\"a b\\\"".
    line.append(backslashes * 2, '\\');
    line += '"';
  }
  return line;
}

}  // namespace base
