/*
 * Tests the process helpers: how a PATHEXT-style value becomes a list of extensions, how duplicate
 * environment entries are merged, how lookPath searches the working directory and then PATH, and
 * how Command looks a program up, starts it and reports how it ended. The InTempDir fixture makes
 * a fresh scratch directory the working directory and saves PATH and PATHEXT, so tests can lay out
 * candidate files and change the environment freely. TearDown puts the directory and both
 * variables back. Table-driven tests reuse one directory and empty it between cases.
 */
#include "base/process.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// Unset and empty both give the four defaults, while ";" gives none. Each entry is lower-cased and
// gets one leading dot (".Bat" stays ".bat"), empty entries are dropped and order is kept.
TEST(ExtensionList, FollowsPathExt) {
  const std::pair<std::optional<std::string>, Strings> cases[] = {
      {std::nullopt, {".com", ".exe", ".bat", ".cmd"}},
      {"", {".com", ".exe", ".bat", ".cmd"}},
      {";", {}},
      {"EXE;COM", {".exe", ".com"}},
      {".Bat;;cmd;", {".bat", ".cmd"}},
      {" exe", {". exe"}},  // not trimmed
  };
  for (const auto& [pathExt, want] : cases) {
    EXPECT_EQ(base::extensionList(pathExt), want) << pathExt.value_or("(unset)");
  }
}

// An entry replaces an earlier one with the same name at the earlier one's position, so "A=3" sits
// where "A=1" was. The name ends at the first '=', so "B==x" replaces "B=2". Names are
// case-sensitive ("a" is not "A"), and entries without '=' are never merged, so "NOEQ" appears
// twice.
TEST(MergedEnvironment, LaterEntryTakesTheEarlierPlace) {
  EXPECT_EQ(base::mergedEnvironment({"A=1", "B=2", "A=3", "NOEQ", "a=4", "B==x", "NOEQ"}),
            (Strings{"A=3", "B==x", "NOEQ", "a=4", "NOEQ"}));
}

// A fresh directory that is also the working directory for the test, with
// helpers to lay out candidate files.
class InTempDir : public ::testing::Test {
 protected:
  // mkdtemp fills in the X's in place, so pattern then names the created directory. Both variables
  // are saved before any test changes them, and an unset variable is kept as nullopt.
  void SetUp() override {
    char pattern[] = "/tmp/qf-process-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    saved_ = fs::current_path();
    fs::current_path(dir_);
    if (const char* p = std::getenv("PATH")) savedPath_ = p;
    if (const char* p = std::getenv("PATHEXT")) savedPathExt_ = p;
  }
  // The old working directory comes back before the scratch one is removed. Removal errors are
  // ignored so a failed cleanup cannot fail the test.
  void TearDown() override {
    fs::current_path(saved_);
    restore("PATH", savedPath_);
    restore("PATHEXT", savedPathExt_);
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  // Keeps unset apart from empty: an empty saved value is set again as empty, while a missing one
  // is unset.
  static void restore(const char* name, const std::optional<std::string>& value) {
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }

  // Writes an executable file (relative paths are under the directory).
  std::string file(const std::string& rel, const std::string& text = "#!/bin/sh\nexit 0\n",
                   mode_t mode = 0755) {
    // By default this writes a shell script that exits 0 with mode 0755. Missing parent
    // directories are created first. chmod runs after the stream is closed, so the mode also
    // applies to a file that already existed.
    fs::path p = dir_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
    chmod(p.c_str(), mode);
    return p.string();
  }
  // Returns the absolute path, as the PATH strings below need.
  std::string sub(const std::string& rel) {
    fs::create_directories(dir_ / rel);
    return (dir_ / rel).string();
  }

  // Scratch directory, the working directory to return to, and the saved PATH and PATHEXT values.
  fs::path dir_;
  fs::path saved_;
  std::optional<std::string> savedPath_, savedPathExt_;
};

using Lookup = InTempDir;

// Each case lays out its files and looks up "tembrosk.exe" with its own PATH and PATHEXT. The
// working directory is tried before PATH. At one place the unchanged name comes before the name
// plus each extension. A hit in the working directory is reported as a bare relative name, a hit
// along PATH as the joined path. An empty want means the lookup must fail.
TEST_F(Lookup, SearchOrderAndExtensions) {
  struct Case {
    const char* what;
    Strings files;  // relative to the directory; a name ending in "/" is a directory
    std::string path;
    std::optional<std::string> pathExt;
    std::string want;  // relative to the directory unless it is the bare name
  };
  // Absolute prefix for the PATH entries and the expected paths along PATH.
  const std::string d = dir_.string();
  const Case cases[] = {
      {"cwd before PATH", {"tembrosk.exe", "a/tembrosk.exe"}, d + "/a", {}, "tembrosk.exe"},
      {"PATH in order",
       {"b/tembrosk.exe", "c/tembrosk.exe"},
       d + "/a:" + d + "/b:" + d + "/c",
       {},
       d + "/b/tembrosk.exe"},
      {".com in cwd before PATH",
       {"tembrosk.exe.com", "tembrosk.exe.exe", "a/tembrosk.exe"},
       d + "/a",
       {},
       "tembrosk.exe.com"},
      {"unchanged before extensions at one place",
       {"a/tembrosk.exe.com", "a/tembrosk.exe"},
       d + "/a",
       {},
       d + "/a/tembrosk.exe"},
      {"PATHEXT ';' tries only the name",
       {"tembrosk.exe.com", "a/tembrosk.exe"},
       d + "/a",
       ";",
       d + "/a/tembrosk.exe"},
      {"PATHEXT in its order, lower-cased",
       {"tembrosk.exe.com", "tembrosk.exe.exe"},
       "",
       "EXE;COM",
       "tembrosk.exe.exe"},
      {"a directory is passed over",
       {"tembrosk.exe/", "a/tembrosk.exe"},
       d + "/a",
       {},
       d + "/a/tembrosk.exe"},
      {"entries cleaned", {"a/tembrosk.exe"}, d + "//x/./../a/", {}, d + "/a/tembrosk.exe"},
      {"empty entry is the bare name", {"sub/"}, ":" + d + "/sub", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A trailing '/' makes a directory instead of a file. The void casts give both branches of the
    // conditional the same type.
    for (const std::string& f : c.files) f.back() == '/' ? (void)sub(f) : (void)file(f);
    // The second argument pairs the PATH value with the PATHEXT value, and nullopt stands for an
    // unset PATHEXT.
    base::Expected<std::string> found = base::lookPath("tembrosk.exe", {c.path, c.pathExt});
    if (c.want.empty()) {
      EXPECT_FALSE(found.ok());
    } else {
      ASSERT_TRUE(found.ok()) << found.error();
      EXPECT_EQ(found.value(), c.want);
    }
    // Empties the directory so files from one case cannot satisfy the next.
    for (const auto& entry : fs::directory_iterator(dir_)) fs::remove_all(entry.path());
  }
}

// b is searched first, but its entry links to a directory and is passed over. The working
// directory's entry is a dangling link, also passed over. The hit is a/tembrosk.exe, reported by
// the link's own path and not by its target.
TEST_F(Lookup, LinksAreJudgedByTheirTarget) {
  file("real");
  sub("a");
  fs::create_symlink(dir_ / "real", dir_ / "a" / "tembrosk.exe");
  fs::create_symlink(dir_ / "missing", "tembrosk.exe");
  fs::create_directories("b");
  fs::create_symlink(dir_ / "a", dir_ / "b" / "tembrosk.exe");
  base::Expected<std::string> found =
      base::lookPath("tembrosk.exe", {dir_.string() + "/b:" + dir_.string() + "/a", {}});
  ASSERT_TRUE(found.ok()) << found.error();
  EXPECT_EQ(found.value(), dir_.string() + "/a/tembrosk.exe");
}

TEST_F(Lookup, ErrorTexts) {
  sub("a");
  base::Expected<std::string> bare = base::lookPath("tembrosk.exe", {dir_.string() + "/a", {}});
  ASSERT_FALSE(bare.ok());
  // A plain name that matches nowhere gets this fixed text, which quotes the name.
  EXPECT_EQ(bare.error(), "exec: \"tembrosk.exe\": executable file not found in %PATH%");

  // A name with a separator is tried only where it points.
  file("a/tembrosk.exe");
  // b/tembrosk.exe does not exist. The existing a/tembrosk.exe along PATH is not tried, and the
  // error changes to "file does not exist".
  base::Expected<std::string> pointed =
      base::lookPath("b/tembrosk.exe", {dir_.string() + "/a", {}});
  ASSERT_FALSE(pointed.ok());
  EXPECT_EQ(pointed.error(), "exec: \"b/tembrosk.exe\": file does not exist");
  // A name with a separator is returned as given when it exists, even with an empty PATH.
  base::Expected<std::string> there = base::lookPath("a/tembrosk.exe", {"", {}});
  ASSERT_TRUE(there.ok());
  EXPECT_EQ(there.value(), "a/tembrosk.exe");
}

using CommandRun = InTempDir;

// Command looks the program up on construction, so path() already holds the resolved path. wait
// gives no error for exit 0, "exit status N" for another code, and "signal: <name>" when a signal
// ended the program.
TEST_F(CommandRun, StartsWaitsAndReportsTheExitStatus) {
  setenv("PATH", (dir_ / "a").c_str(), 1);
  unsetenv("PATHEXT");
  file("a/tembrosk.exe", "#!/bin/sh\nexit 3\n");
  base::Command command("tembrosk.exe", {});
  EXPECT_EQ(command.path(), (dir_ / "a/tembrosk.exe").string());
  std::optional<base::Error> started = command.start();
  ASSERT_FALSE(started) << started->message;
  EXPECT_GT(command.pid(), 0);
  auto before = std::chrono::steady_clock::now();
  std::optional<base::Error> waited = command.wait();
  // The script runs a shell, so a wait that really blocks until the child ends takes measurable
  // time.
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(5));
  ASSERT_TRUE(waited);
  EXPECT_EQ(waited->message, "exit status 3");

  // PATH still holds a/tembrosk.exe (exit 3), but the working directory is searched first, so this
  // copy is the one started.
  file("tembrosk.exe", "#!/bin/sh\nkill -KILL $$\n");
  base::Command killed("tembrosk.exe", {});
  ASSERT_FALSE(killed.start());
  std::optional<base::Error> signalled = killed.wait();
  ASSERT_TRUE(signalled);
  EXPECT_EQ(signalled->message, "signal: killed");

  file("tembrosk.exe", "#!/bin/sh\nexit 0\n");
  base::Command fine("tembrosk.exe", {});
  ASSERT_FALSE(fine.start());
  EXPECT_FALSE(fine.wait());
}

// Start failures use the errno text with a "fork/exec" prefix and the name as given: mode 0644
// gives permission denied, unrecognised bytes give exec format error, and a missing interpreter
// gives no such file or directory.
TEST_F(CommandRun, StartFailures) {
  setenv("PATH", (dir_ / "a").c_str(), 1);
  unsetenv("PATHEXT");
  sub("a");
  struct Case {
    const char* what;
    std::string text;
    mode_t mode;
    std::string want;
  };
  const Case cases[] = {
      {"not executable", "#!/bin/sh\n", 0644, "fork/exec tembrosk.exe: permission denied"},
      {"not a program", "\x01\x02garbage\n", 0755, "fork/exec tembrosk.exe: exec format error"},
      {"missing interpreter", "#!/nonexistent/sh\n", 0755,
       "fork/exec tembrosk.exe: no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case overwrites the same file with new text and mode.
    file("tembrosk.exe", c.text, c.mode);
    base::Command command("tembrosk.exe", {});
    std::optional<base::Error> started = command.start();
    ASSERT_TRUE(started);
    EXPECT_EQ(started->message, c.want);
  }

  // PATH's a holds no program, so once this copy is gone the lookup made on construction fails.
  fs::remove("tembrosk.exe");
  base::Command missing("tembrosk.exe", {});
  // Held from the lookup, even when the program appears before the start.
  file("tembrosk.exe");
  std::optional<base::Error> started = missing.start();
  ASSERT_TRUE(started);
  EXPECT_EQ(started->message, "exec: \"tembrosk.exe\": executable file not found in %PATH%");
}

// A forked child lowers its descriptor limit to 64 and fills every free slot with dup, so start
// cannot open /dev/null. The child sends start's message through the pipe, and the parent checks
// it. The Command is built before the slots fill up, so the lookup itself runs normally.
TEST_F(CommandRun, NoDescriptorLeftForTheNullDevice) {
  file("tembrosk.exe");
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  if (pid == 0) {
    // Every descriptor in use, as under a flood of connections.
    rlimit limit{64, 64};
    setrlimit(RLIMIT_NOFILE, &limit);
    base::Command command("tembrosk.exe", {});
    while (dup(STDIN_FILENO) >= 0) {
    }
    std::optional<base::Error> started = command.start();
    std::string text = started ? started->message : "started";
    // _exit skips the exit handlers that the forked copy of the test process would otherwise run.
    // The status is 1 only if the write failed.
    _exit(write(fds[1], text.data(), text.size()) < 0);
  }
  // With its own copy of the write end closed, the parent's read sees end of file if the child
  // dies without writing.
  close(fds[1]);
  char buf[256];
  ssize_t n = read(fds[0], buf, sizeof buf);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // A failed or empty read gives an empty string, which makes the comparison fail instead of
  // building a string from a negative length.
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0),
            "open /dev/null: too many open files");
}

// start repeats the lookup. A path found along PATH contains a separator, so the repeat only
// checks that path. A name found in the working directory is bare, so the repeat runs the full
// search again.
TEST_F(CommandRun, StartLooksThePathUpAgain) {
  setenv("PATH", (dir_ / "a").c_str(), 1);
  unsetenv("PATHEXT");

  // Found along PATH, then gone: the path with its separator is all there is.
  file("a/tembrosk.exe");
  base::Command gone("tembrosk.exe", {});
  fs::remove(dir_ / "a/tembrosk.exe");
  std::optional<base::Error> started = gone.start();
  ASSERT_TRUE(started);
  EXPECT_EQ(started->message,
            "exec: \"" + (dir_ / "a/tembrosk.exe").string() + "\": file does not exist");

  // Found in the working directory, then gone: the whole search runs again
  // and the copy along PATH is started.
  file("tembrosk.exe", "#!/bin/sh\nexit 0\n");
  file("a/tembrosk.exe", "#!/bin/sh\nexit 7\n");
  base::Command moved("tembrosk.exe", {});
  EXPECT_EQ(moved.path(), "tembrosk.exe");
  fs::remove("tembrosk.exe");
  ASSERT_FALSE(moved.start());
  std::optional<base::Error> waited = moved.wait();
  ASSERT_TRUE(waited);
  EXPECT_EQ(waited->message, "exit status 7");
}

}  // namespace
