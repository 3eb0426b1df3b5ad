// The launcher's lookup rules under both systems' conventions, over a file
// system given as a set of paths.
#include "base/lookup.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

using Strings = std::vector<std::string>;

// Files that exist; directories are the paths that end in a separator and
// are never programs. Every path asked for is recorded.
struct FakeFiles {
  std::set<std::string> files;
  // Mutable so that the probe, made from a const FakeFiles, can record each call.
  mutable Strings asked;
  base::IsProgramFile probe() const {
    // The lambda captures this, so the FakeFiles must outlive every use of the probe.
    return [this](const std::string& path) {
      asked.push_back(path);
      return files.count(path) > 0;
    };
  }
};

TEST(WindowsLookup, SearchOrderAndExtensions) {
  // An unset path or pathExt stands for an unset variable: the PATHEXT case has no PATH entries,
  // only the working directory.
  struct Case {
    const char* what;
    std::set<std::string> files;
    std::optional<std::string> path;
    std::optional<std::string> pathExt;
    std::string want;  // empty: not found
  };
  const Case cases[] = {
      {"working directory before PATH",
       {"tembrosk.exe", "C:\\bin\\tembrosk.exe"},
       "C:\\bin",
       {},
       "tembrosk.exe"},
      {".com appended in the working directory before PATH",
       {"tembrosk.exe.com", "C:\\bin\\tembrosk.exe"},
       "C:\\bin",
       {},
       "tembrosk.exe.com"},
      {"PATH entries in order",
       {"C:\\b\\tembrosk.exe", "C:\\c\\tembrosk.exe"},
       "C:\\a;C:\\b;C:\\c",
       {},
       "C:\\b\\tembrosk.exe"},
      {"a ';' between double quotes does not split, the quotes go",
       {"C:\\x;y\\tembrosk.exe"},
       "\"C:\\x;y\";C:\\z",
       {},
       "C:\\x;y\\tembrosk.exe"},
      {"entries are cleaned, forward slashes become backslashes",
       {"C:\\a\\tembrosk.exe"},
       "C:/x/../a//./",
       {},
       "C:\\a\\tembrosk.exe"},
      {"a bare drive is joined without a backslash",
       {"D:tembrosk.exe"},
       "D:",
       {},
       "D:tembrosk.exe"},
      {"PATHEXT upper-case, in its order",
       {"tembrosk.exe.com", "tembrosk.exe.exe"},
       {},
       "EXE;COM",
       "tembrosk.exe.exe"},
      {"PATHEXT of only ';' tries the name alone",
       {"tembrosk.exe.com", "C:\\a\\tembrosk.exe"},
       "C:\\a",
       ";",
       "C:\\a\\tembrosk.exe"},
      {"UNC entries keep their volume",
       {"\\\\host\\share\\tembrosk.exe"},
       "//host/share/x/..",
       {},
       "\\\\host\\share\\tembrosk.exe"},
      {"nothing anywhere", {}, "C:\\a", {}, ""},
  };
  // SCOPED_TRACE tags any failure with the case's description.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeFiles fs{c.files, {}};
    base::Expected<std::string> found =
        base::lookPathWith("tembrosk.exe", c.path, c.pathExt, base::kWindowsRules, fs.probe());
    if (c.want.empty()) {
      ASSERT_FALSE(found.ok()) << found.value();
      EXPECT_EQ(found.error(), "exec: \"tembrosk.exe\": executable file not found in %PATH%");
    } else {
      ASSERT_TRUE(found.ok()) << found.error();
      EXPECT_EQ(found.value(), c.want);
    }
  }
}

// With PATHEXT unset the extensions are .com, .exe, .bat and .cmd in that order. The working
// directory comes first, and a name with an extension is tried alone before them.
TEST(WindowsLookup, TriesEachPlaceInFullBeforeTheNext) {
  FakeFiles fs;
  (void)base::lookPathWith("tembrosk.exe", std::string("C:\\a"), std::nullopt, base::kWindowsRules,
                           fs.probe());
  EXPECT_EQ(fs.asked, (Strings{"tembrosk.exe", "tembrosk.exe.com", "tembrosk.exe.exe",
                               "tembrosk.exe.bat", "tembrosk.exe.cmd", "C:\\a\\tembrosk.exe",
                               "C:\\a\\tembrosk.exe.com", "C:\\a\\tembrosk.exe.exe",
                               "C:\\a\\tembrosk.exe.bat", "C:\\a\\tembrosk.exe.cmd"}));
}

// PATH "C:\a;;""" gives the entries C:\a, an empty one and a quoted empty one. Each empty entry
// tries the bare name again, and PATHEXT ";" leaves only the name alone.
TEST(WindowsLookup, AnEmptyEntryIsTheBareNameAgain) {
  FakeFiles fs;
  (void)base::lookPathWith("tembrosk.exe", std::string("C:\\a;;\"\""), std::string(";"),
                           base::kWindowsRules, fs.probe());
  EXPECT_EQ(fs.asked,
            (Strings{"tembrosk.exe", "C:\\a\\tembrosk.exe", "tembrosk.exe", "tembrosk.exe"}));
}

// A name without an extension is never tried alone, even though the bare file exists; PATHEXT
// "EXE" becomes the lower-case suffix ".exe".
TEST(WindowsLookup, NameWithoutExtensionGetsOnlyTheExtendedForms) {
  FakeFiles fs{{"tembrosk"}, {}};
  base::Expected<std::string> found = base::lookPathWith(
      "tembrosk", std::nullopt, std::string("EXE"), base::kWindowsRules, fs.probe());
  EXPECT_FALSE(found.ok());
  EXPECT_EQ(fs.asked, (Strings{"tembrosk.exe"}));
}

// A backslash, a slash or a drive colon in the name skips the working directory and PATH, so the
// copy in C:\other is never found.
TEST(WindowsLookup, NameWithASeparatorIsTriedOnlyWhereItPoints) {
  const std::pair<std::string, std::string> cases[] = {
      {"C:\\bin\\tembrosk.exe", "C:\\bin\\tembrosk.exe"},
      {"bin/tembrosk.exe", "bin/tembrosk.exe"},
      {"C:tembrosk.exe", "C:tembrosk.exe"},
  };
  for (const auto& [name, want] : cases) {
    SCOPED_TRACE(name);
    FakeFiles fs{{"C:\\other\\tembrosk.exe"}, {}};
    base::Expected<std::string> found = base::lookPathWith(
        name, std::string("C:\\other"), std::nullopt, base::kWindowsRules, fs.probe());
    ASSERT_FALSE(found.ok());
    EXPECT_EQ(
        found.error(), "exec: \"" + [&] {
          std::string escaped;
          for (char c : name) escaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
          return escaped;
        }() + "\": file does not exist");
    EXPECT_EQ(fs.asked.front(), want);
    for (const std::string& asked : fs.asked) EXPECT_EQ(asked.rfind(want, 0), 0u) << asked;
  }
}

// On POSIX an empty path becomes "." and a ".." at the root is dropped while a leading one on a
// relative path stays. On Windows a bare drive becomes "C:." and a UNC volume keeps its trailing
// backslash.
TEST(CleanPath, BothSystems) {
  const std::pair<std::string, std::string> posix[] = {
      {"a//b/./c/..", "a/b"}, {"/../x", "/x"}, {"../x/..", ".."}, {"", "."}, {"/", "/"},
  };
  for (const auto& [in, want] : posix)
    EXPECT_EQ(base::cleanPath(in, base::kPosixRules), want) << in;
  const std::pair<std::string, std::string> windows[] = {
      {"C:\\a\\..\\b", "C:\\b"},
      {"C:/a//b/", "C:\\a\\b"},
      {"C:", "C:."},
      {"C:..\\x", "C:..\\x"},
      {"\\..\\x", "\\x"},
      {"a\\.\\b", "a\\b"},
      {"\\\\h\\s\\a\\..", "\\\\h\\s\\"},
  };
  for (const auto& [in, want] : windows) {
    EXPECT_EQ(base::cleanPath(in, base::kWindowsRules), want) << in;
  }
}

// On Windows quotes group a ';' and are removed. On POSIX ':' splits, quotes stay as text, and the
// trailing "::" gives two empty entries.
TEST(SplitSearchPath, QuotesOnlyOnWindows) {
  EXPECT_EQ(base::splitSearchPath("a;\"b;c\";;\"d\"", base::kWindowsRules),
            (Strings{"a", "b;c", "", "d"}));
  EXPECT_EQ(base::splitSearchPath("a:\"b:c\"::", base::kPosixRules),
            (Strings{"a", "\"b", "c\"", "", ""}));
}

// On Windows a later name that matches an earlier one regardless of case replaces it in the
// earlier one's place, keeping the later spelling; the other entries stay in order.
TEST(MergedEnvironment, NamesDifferingInCaseMergeOnlyOnWindows) {
  const Strings entries{"Path=C:\\a", "TEMP=x", "PATH=C:\\b", "NOEQ", "temp=y", "=C:=C:\\"};
  EXPECT_EQ(base::mergedEnvironment(entries, base::kWindowsRules),
            (Strings{"PATH=C:\\b", "temp=y", "NOEQ", "=C:=C:\\"}));
  EXPECT_EQ(base::mergedEnvironment(entries, base::kPosixRules), entries);
}

// An argument is quoted when empty or holding a blank. A quote gets a backslash, and backslashes
// are doubled only before a quote, including the closing one: a\\"b becomes "a\\\\\"b".
TEST(WindowsCommandLine, QuotesWhatWouldSplitOrVanish) {
  const std::pair<Strings, std::string> cases[] = {
      {{}, "tembrosk.exe"},
      {{"a", "b"}, "tembrosk.exe a b"},
      {{"", "two words"}, "tembrosk.exe \"\" \"two words\""},
      {{"say \"hi\""}, "tembrosk.exe \"say \\\"hi\\\"\""},
      {{"C:\\dir with space\\"}, "tembrosk.exe \"C:\\dir with space\\\\\""},
      {{"a\\\\\"b"}, "tembrosk.exe \"a\\\\\\\\\\\"b\""},
      {{"C:\\no\\quote"}, "tembrosk.exe C:\\no\\quote"},
  };
  for (const auto& [args, want] : cases) {
    EXPECT_EQ(base::windowsCommandLine("tembrosk.exe", args), want);
  }
}

}  // namespace
