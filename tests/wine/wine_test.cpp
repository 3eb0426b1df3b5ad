// End-to-end tests of the Windows program under Wine: quarnfell.exe runs
// beside a test tembrosk.exe of our own that reports what it was given, and
// talks to clients and origins that run here, on loopback. The Windows build
// is named by QF_WINDOWS_BUILD; scripts/test-windows prepares a fresh Wine
// prefix and the Wine server for these tests. Every wait is bounded.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.hpp"
#include "e2e/proxy_fixture.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Strings = std::vector<std::string>;

// Wine starts slowly, and more so on a busy machine.
constexpr auto kWineWait = 60s;
constexpr auto kPoll = 20ms;
constexpr const char* kBanner = "Starting Quarnfell wrapper ver 1.0.0";
constexpr const char* kNotFound =
    "RunError: exec: \"tembrosk.exe\": executable file not found in %PATH%";

fs::path windowsBuild() {
  const char* dir = std::getenv("QF_WINDOWS_BUILD");
  return dir ? fs::path(dir) : fs::path();
}

// The path as Wine's Windows programs see this machine's files.
std::string windowsPath(const fs::path& path) {
  std::string text = "Z:" + path.string();
  for (char& c : text) c = c == '/' ? '\\' : c;
  return text;
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Windows programs may end lines with CR LF; the tests compare lines.
std::string withoutCarriageReturns(std::string text) {
  std::erase(text, '\r');
  return text;
}

Strings lines(const std::string& text) {
  Strings out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// What the test tembrosk.exe reported, "key=value" per line; "entry:" lines
// gather under one key.
struct Report {
  std::map<std::string, std::string> values;
  Strings entries;
  std::string get(const std::string& key) const {
    auto it = values.find(key);
    return it == values.end() ? "(missing)" : it->second;
  }
};

// One run of quarnfell.exe under Wine in a fresh directory, its working
// directory. The wrapped program waits until release() (or the end of the
// run) unless the test lets it end at once.
class WineRun {
 public:
  WineRun() {
    char pattern[] = "/tmp/qf-wine-XXXXXX";
    if (mkdtemp(pattern)) dir_ = pattern;
  }
  ~WineRun() {
    release();
    if (pid_ > 0 && !exit_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    // A wrapped program that started ends once it sees the stop file: the
    // directory goes only after that.
    if (fs::exists(dir_ / "report.txt")) (void)waitForFile("report.txt.done", 10s);
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  WineRun(const WineRun&) = delete;
  WineRun& operator=(const WineRun&) = delete;

  const fs::path& dir() const { return dir_; }
  std::string win(const std::string& rel = "") const {
    return windowsPath(rel.empty() ? dir_ : dir_ / rel);
  }

  // Puts the test tembrosk.exe at rel (under dir()).
  void placeProgram(const std::string& rel) {
    fs::create_directories((dir_ / rel).parent_path());
    fs::copy_file(windowsBuild() / "wine-helpers" / "tembrosk.exe", dir_ / rel,
                  fs::copy_options::overwrite_existing);
  }
  void writeFile(const std::string& rel, const std::string& text) {
    fs::create_directories((dir_ / rel).parent_path());
    std::ofstream(dir_ / rel, std::ios::binary) << text;
  }
  void makeDir(const std::string& rel) { fs::create_directories(dir_ / rel); }

  struct Options {
    Strings args;             // after the program's name
    Strings windowsEnv;       // NAME=VALUE set in the Windows environment by run.exe
    Strings unixEnv;          // NAME=VALUE added to the environment Wine starts with
    std::string show;         // QF_SHOW for the report
    int childExit = 0;        // the wrapped program's exit code
    bool childWaits = false;  // the wrapped program runs until release()
    std::string ctrl;         // "c" or "break", sent once ctrlReady exists
    std::string ctrlReady = "report.txt";
  };

  bool start(const Options& o) {
    if (!o.childWaits) release();
    const fs::path exe = windowsBuild() / "quarnfell.exe";
    Strings argv{"wine"};
    if (!o.windowsEnv.empty() || !o.ctrl.empty()) {
      argv.push_back((windowsBuild() / "wine-helpers" / "run.exe").string());
      for (const std::string& entry : o.windowsEnv) {
        argv.push_back("--set");
        argv.push_back(entry);
      }
      if (!o.ctrl.empty()) {
        argv.insert(argv.end(), {"--ctrl", o.ctrl, win(o.ctrlReady)});
      }
      argv.push_back("--");
      argv.push_back(windowsPath(exe));
    } else {
      argv.push_back(exe.string());
    }
    argv.insert(argv.end(), o.args.begin(), o.args.end());

    Strings env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.push_back("WINEDEBUG=-all");
    env.push_back("QF_REPORT=" + win("report.txt"));
    env.push_back("QF_STOP=" + win("stop"));
    env.push_back("QF_EXIT=" + std::to_string(o.childExit));
    env.push_back("QF_SHOW=" + o.show);
    env.insert(env.end(), o.unixEnv.begin(), o.unixEnv.end());

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    const std::string out = (dir_ / ".stdout").string(), err = (dir_ / ".stderr").string();
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addchdir_np(&actions, dir_.c_str());
    std::vector<char*> args, envp;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    int failure = posix_spawnp(&pid_, "wine", &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return failure == 0;
  }

  // The exit status, or nothing while it still runs when the time is up.
  std::optional<int> waitExit(std::chrono::seconds timeout = kWineWait) {
    const auto deadline = Clock::now() + timeout;
    while (!exit_ && pid_ > 0) {
      int status = 0;
      pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      if (Clock::now() >= deadline) break;
      std::this_thread::sleep_for(kPoll);
    }
    return exit_;
  }

  // The report of the wrapped program, once it is written.
  std::optional<Report> report(std::chrono::seconds timeout = kWineWait) {
    const auto deadline = Clock::now() + timeout;
    while (!fs::exists(dir_ / "report.txt")) {
      if (Clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(kPoll);
    }
    Report r;
    for (const std::string& line : lines(withoutCarriageReturns(readFile(dir_ / "report.txt")))) {
      if (line.rfind("entry:", 0) == 0) {
        r.entries.push_back(line.substr(6));
        continue;
      }
      size_t eq = line.find('=');
      if (eq != std::string::npos) r.values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return r;
  }

  bool waitForFile(const std::string& rel, std::chrono::seconds timeout = kWineWait) {
    const auto deadline = Clock::now() + timeout;
    while (!fs::exists(dir_ / rel)) {
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(kPoll);
    }
    return true;
  }

  // Lets a waiting wrapped program end.
  void release() {
    if (!dir_.empty()) std::ofstream(dir_ / "stop") << "stop\n";
  }

  // Standard error without Wine's own complaint of a thread whose call to
  // the Wine server was cut off by the end of the process, which Wine may
  // add after the program's last line.
  std::string log() const {
    std::string text;
    for (const std::string& line : lines(withoutCarriageReturns(readFile(dir_ / ".stderr")))) {
      if (line.rfind("wine client error:", 0) != 0) text += line + "\n";
    }
    return text;
  }
  std::string out() const { return withoutCarriageReturns(readFile(dir_ / ".stdout")); }
  // The log's lines without their date and time.
  Strings messages() const {
    Strings out;
    for (const std::string& line : lines(log())) {
      out.push_back(line.size() > 20 && line[4] == '/' && line[13] == ':' ? line.substr(20) : line);
    }
    return out;
  }
  bool waitForMessage(const std::string& text, std::chrono::seconds timeout = kWineWait) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      for (const std::string& m : messages()) {
        if (m.find(text) != std::string::npos) return true;
      }
      if (waitExit(0s)) return false;
      std::this_thread::sleep_for(kPoll);
    }
    return false;
  }

 private:
  fs::path dir_;
  pid_t pid_ = -1;
  std::optional<int> exit_;
};

bool holds(const Strings& messages, const std::string& text) {
  for (const std::string& m : messages) {
    if (m == text) return true;
  }
  return false;
}

// A NUL handle as the test program names it: Windows calls the device
// \Device\Null, Wine maps it to /dev/null.
bool isNullDevice(const std::string& description) {
  return description.rfind("char ", 0) == 0 &&
         (description.ends_with("\\Device\\Null") || description.ends_with("\\dev\\null"));
}

class WineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(windowsBuild().empty()) << "QF_WINDOWS_BUILD names no Windows build";
    ASSERT_TRUE(fs::exists(windowsBuild() / "quarnfell.exe"));
    ASSERT_TRUE(fs::exists(windowsBuild() / "wine-helpers" / "tembrosk.exe"));
  }
};

using WineLauncher = WineTest;

TEST_F(WineLauncher, RunsTheProgramOnTheNullDeviceAndEndsWithZeroWhateverItsExitCode) {
  for (int childExit : {0, 1, 2, 3, -5}) {
    SCOPED_TRACE(childExit);
    WineRun run;
    run.placeProgram("tembrosk.exe");
    ASSERT_TRUE(run.start({.args = {"-addr", "127.0.0.1:0"}, .childExit = childExit}));
    ASSERT_EQ(run.waitExit(), 0) << run.log();
    Strings messages = run.messages();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.front(), kBanner);
    EXPECT_EQ(messages.back(), "Finished");
    auto report = run.report(0s);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->get("cmdline"), "tembrosk.exe");
    EXPECT_EQ(report->get("module"), run.win("tembrosk.exe"));
    EXPECT_EQ(report->get("cwd"), run.win());
    for (const char* stream : {"stdin", "stdout", "stderr"}) {
      EXPECT_TRUE(isNullDevice(report->get(stream))) << stream << ": " << report->get(stream);
    }
    EXPECT_EQ(report->get("stdin-read"), "eof");
    // What the program wrote to its standard handles went nowhere.
    EXPECT_EQ(run.log().find("lost"), std::string::npos);
    EXPECT_EQ(run.out().find("lost"), std::string::npos);
  }
}

TEST_F(WineLauncher, FindsTheProgramByTheLookupRules) {
  struct Case {
    const char* what;
    Strings programs;  // where copies of the test program lie
    Strings dirs;      // directories to make
    std::string path;  // PATH, with "@" for the run's directory
    std::optional<std::string> pathExt;
    std::string want;  // the copy that runs, relative; empty: none
  };
  const Case cases[] = {
      {"the working directory before PATH",
       {"tembrosk.exe", "bin/tembrosk.exe"},
       {},
       "@\\bin",
       {},
       "tembrosk.exe"},
      {"found along PATH",
       {"a/tembrosk.exe", "b/tembrosk.exe"},
       {"empty"},
       "@\\empty;@\\a;@\\b",
       {},
       "a/tembrosk.exe"},
      {"an extension of the default list in the working directory before PATH",
       {"tembrosk.exe.com", "bin/tembrosk.exe"},
       {},
       "@\\bin",
       {},
       "tembrosk.exe.com"},
      {"PATHEXT in its order, whatever its letter case",
       {"tembrosk.exe.com", "tembrosk.exe.exe"},
       {},
       "@\\bin",
       "EXE;COM",
       "tembrosk.exe.exe"},
      {"PATHEXT of only ';' tries the name alone",
       {"tembrosk.exe.com", "bin/tembrosk.exe"},
       {},
       "@\\bin",
       ";",
       "bin/tembrosk.exe"},
      {"a directory of that name is passed over",
       {"bin/tembrosk.exe"},
       {"tembrosk.exe"},
       "@\\bin",
       {},
       "bin/tembrosk.exe"},
      {"a ';' between double quotes stays in the entry",
       {"a;b/tembrosk.exe"},
       {},
       "\"@\\a;b\"",
       {},
       "a;b/tembrosk.exe"},
      {"an entry is cleaned before the name is joined",
       {"bin/tembrosk.exe"},
       {"x"},
       "@\\x\\..\\bin\\.",
       {},
       "bin/tembrosk.exe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WineRun run;
    for (const std::string& p : c.programs) run.placeProgram(p);
    for (const std::string& d : c.dirs) run.makeDir(d);
    std::string path = c.path;
    for (size_t at; (at = path.find('@')) != std::string::npos;) path.replace(at, 1, run.win());
    Strings windowsEnv{"PATH=" + path};
    if (c.pathExt) windowsEnv.push_back("PATHEXT=" + *c.pathExt);
    ASSERT_TRUE(run.start({.args = {"-addr", "127.0.0.1:0"}, .windowsEnv = windowsEnv}));
    ASSERT_EQ(run.waitExit(), 0) << run.log();
    auto report = run.report(0s);
    ASSERT_TRUE(report) << run.log();
    EXPECT_EQ(report->get("module"), run.win(c.want));
    EXPECT_EQ(report->get("cmdline"), "tembrosk.exe");
    EXPECT_EQ(run.messages().back(), "Finished");
  }
}

TEST_F(WineLauncher, StartFailuresEndWithStatusOne) {
  struct Case {
    const char* what;
    std::string programText;  // written as tembrosk.exe; empty: none
    std::string want;         // the whole fatal line, or its start before the system's message
    bool systemMessageFollows;
  };
  const Case cases[] = {
      {"not found anywhere", "", kNotFound, false},
      // The system's message is Wine's here; only the part before it is ours.
      {"not a program", "this is no program\n", "RunError: fork/exec tembrosk.exe: ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WineRun run;
    run.makeDir("bin");
    if (!c.programText.empty()) run.writeFile("tembrosk.exe", c.programText);
    ASSERT_TRUE(
        run.start({.args = {"-addr", "127.0.0.1:0"}, .windowsEnv = {"PATH=" + run.win("bin")}}));
    ASSERT_EQ(run.waitExit(), 1) << run.log();
    const Strings messages = run.messages();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.front(), kBanner);
    if (c.systemMessageFollows) {
      EXPECT_EQ(messages.back().rfind(c.want, 0), 0u) << messages.back();
      EXPECT_GT(messages.back().size(), c.want.size());
    } else {
      EXPECT_EQ(messages.back(), c.want);
    }
    EXPECT_FALSE(holds(messages, "Finished"));
  }
}

TEST_F(WineLauncher, AListenAddressAlreadyTakenEndsWithStatusOneAtTheBindStep) {
  const int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  socklen_t length = sizeof sa;
  ::getsockname(taken, reinterpret_cast<sockaddr*>(&sa), &length);
  const std::string addr = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));

  WineRun run;
  run.placeProgram("tembrosk.exe");
  ASSERT_TRUE(run.start({.args = {"-addr", addr}, .childWaits = true}));
  ASSERT_EQ(run.waitExit(), 1) << run.log();
  ::close(taken);
  // The system's message is Wine's; the rest is ours.
  const std::string want = "ListenAndServe:listen tcp " + addr + ": bind: ";
  const Strings messages = run.messages();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back().rfind(want, 0), 0u) << messages.back();
  EXPECT_GT(messages.back().size(), want.size());
  EXPECT_FALSE(holds(messages, "Finished"));
}

TEST_F(WineLauncher, PassesTheEnvironmentWithNamesMergedWithoutLetterCase) {
  WineRun run;
  run.placeProgram("tembrosk.exe");
  ASSERT_TRUE(run.start({.args = {"-addr", "127.0.0.1:0"},
                         .unixEnv = {"QF_CASE=one", "qf_case=two", "Qf_Case=three", "QF_KEPT=x y"},
                         .show = "QF_CASE;QF_KEPT"}));
  ASSERT_EQ(run.waitExit(), 0) << run.log();
  auto report = run.report(0s);
  ASSERT_TRUE(report);
  Strings caseEntries;
  for (const std::string& e : report->entries) {
    std::string name = e.substr(0, e.find('='));
    for (char& ch : name) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    if (name == "QF_CASE") caseEntries.push_back(e);
  }
  ASSERT_EQ(caseEntries.size(), 1u) << ::testing::PrintToString(report->entries);
  const Strings values{"one", "two", "three"};
  EXPECT_NE(std::find(values.begin(), values.end(), caseEntries[0].substr(8)), values.end());
  EXPECT_EQ(report->get("env:QF_KEPT"), "x y");
}

// Connects to the proxy, retrying while it does not listen yet.
e2e::Socket connectTo(uint16_t port, WineRun& run) {
  e2e::Socket client;
  const auto deadline = Clock::now() + kWineWait;
  while (!client.connect(port, "127.0.0.1", 1s) && Clock::now() < deadline && !run.waitExit(0s)) {
    std::this_thread::sleep_for(kPoll);
  }
  return client;
}

// The Wine server lets go of a dead process's sockets a moment after the
// process has gone; a socket that another process holds stays taken.
bool canBindSoon(uint16_t port) {
  const auto deadline = Clock::now() + 10s;
  while (!e2e::canBind(port)) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPoll);
  }
  return true;
}

TEST_F(WineLauncher, ConsoleControlEventsEndOnlyTheWrapperWithStatusTwoAndNoLine) {
  // Wine sends no Ctrl+Break (GenerateConsoleCtrlEvent refuses it), so only
  // Ctrl+C is sent here; the program handles both alike.
  for (const char* event : {"c"}) {
    SCOPED_TRACE(event);
    const uint16_t port = e2e::freePort();
    const std::string addr = "127.0.0.1:" + std::to_string(port);
    WineRun run;
    run.placeProgram("tembrosk.exe");
    ASSERT_TRUE(run.start({.args = {"-addr", addr},
                           .unixEnv = {"QF_IGNORE_CTRL=1"},
                           .childWaits = true,
                           .ctrl = event,
                           .ctrlReady = "go"}));
    ASSERT_TRUE(run.report());
    ASSERT_TRUE(connectTo(port, run).open()) << run.log();
    run.writeFile("go", "");
    ASSERT_EQ(run.waitExit(), 2) << run.log();
    EXPECT_EQ(run.messages(), (Strings{kBanner, "Starting proxy server on " + addr}));
    // The wrapped program runs on, holding no copy of the listening socket.
    EXPECT_TRUE(canBindSoon(port));
    EXPECT_FALSE(fs::exists(run.dir() / "report.txt.done"));
    run.release();
    EXPECT_TRUE(run.waitForFile("report.txt.done"));
  }
}

TEST_F(WineLauncher, CommandLineErrorsAreWrittenAsUtf8Bytes) {
  WineRun run;
  run.placeProgram("tembrosk.exe");
  ASSERT_TRUE(run.start({.args = {"-\xC3\xBCnknown"}, .childWaits = true}));
  ASSERT_EQ(run.waitExit(), 2) << run.log();
  const std::string log = run.log();
  EXPECT_NE(log.find("\nflag provided but not defined: -\xC3\xBCnknown\nUsage of "),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(":\n  -addr string\n    \tThe addr of the application. (default "
                     "\"127.0.0.1:8080\")\n"),
            std::string::npos)
      << log;
  EXPECT_FALSE(holds(run.messages(), "Finished"));
}

using WineBuild = WineTest;

uint32_t little(const std::string& bytes, size_t at, size_t width) {
  uint32_t value = 0;
  for (size_t i = 0; i < width; ++i) {
    value |= static_cast<uint32_t>(static_cast<unsigned char>(bytes.at(at + i))) << (8 * i);
  }
  return value;
}

TEST_F(WineBuild, TheProgramCarriesItsIconAndVersion) {
  // The icon compiled in: six 32-bit images from 16 to 64 pixels, each drawn.
  const std::string icon = readFile(windowsBuild() / "quarnfell.ico");
  ASSERT_GE(icon.size(), 6u);
  ASSERT_EQ(little(icon, 2, 2), 1u) << "an icon, not a cursor";
  ASSERT_EQ(little(icon, 4, 2), 6u);
  Strings sizes;
  for (size_t i = 0; i < 6; ++i) {
    const size_t entry = 6 + 16 * i;
    const uint32_t side = little(icon, entry, 1), length = little(icon, entry + 8, 4),
                   offset = little(icon, entry + 12, 4);
    sizes.push_back(std::to_string(side));
    ASSERT_LE(offset + length, icon.size());
    EXPECT_EQ(little(icon, offset + 4, 4), side);      // width
    EXPECT_EQ(little(icon, offset + 8, 4), 2 * side);  // height of colours and mask
    EXPECT_EQ(little(icon, offset + 14, 2), 32u);      // bits per pixel
    size_t opaque = 0;
    for (size_t p = 0; p < side * side; ++p) opaque += icon.at(offset + 40 + 4 * p + 3) != 0;
    EXPECT_GT(opaque, side * side / 2) << side;
  }
  EXPECT_EQ(sizes, (Strings{"16", "20", "24", "32", "48", "64"}));

  // Each image lies in the program as it lies in the icon file.
  const std::string exe = readFile(windowsBuild() / "quarnfell.exe");
  for (size_t i = 0; i < 6; ++i) {
    const size_t entry = 6 + 16 * i;
    EXPECT_NE(exe.find(icon.substr(little(icon, entry + 12, 4), little(icon, entry + 8, 4))),
              std::string::npos)
        << sizes[i];
  }

  // The version resource names 1.0.0 as the file's and the product's version.
  auto utf16 = [](std::string_view text) {
    std::string out;
    for (char c : text) out += std::string{c, '\0'};
    return out;
  };
  for (const char* key : {"FileVersion", "ProductVersion"}) {
    size_t at = exe.find(utf16(key));
    ASSERT_NE(at, std::string::npos) << key;
    EXPECT_NE(exe.substr(at, 64).find(utf16("1.0.0")), std::string::npos) << key;
  }
}

using WineProxy = WineTest;

TEST_F(WineProxy, ForwardsARequestToAnOriginHereAndNamesTheWindowsStepOfAFailedDial) {
  e2e::ScriptedServer origin([](e2e::Socket& s) {
    s.readHead();
    s.send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-Origin: here\r\n\r\nhello");
  });
  const uint16_t port = e2e::freePort();
  WineRun run;
  run.placeProgram("tembrosk.exe");
  ASSERT_TRUE(
      run.start({.args = {"-addr", "127.0.0.1:" + std::to_string(port)}, .childWaits = true}));
  e2e::Socket client = connectTo(port, run);
  ASSERT_TRUE(client.open()) << run.log();
  const std::string url = "http://" + origin.hostPort() + "/path?q=1";
  ASSERT_TRUE(client.send("GET " + url + " HTTP/1.1\r\nHost: " + origin.hostPort() +
                          "\r\nConnection: keep-alive\r\n\r\n"));
  e2e::Reply reply = e2e::readReply(client);
  EXPECT_EQ(reply.head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply.head;
  EXPECT_NE(reply.head.find("X-Origin: here\r\n"), std::string::npos);
  EXPECT_EQ(reply.body, "hello");
  ASSERT_TRUE(origin.waitForFinished(1));
  const std::string sent = origin.received().at(0);
  EXPECT_EQ(sent.rfind("GET /path?q=1 HTTP/1.1\r\n", 0), 0u) << sent;
  EXPECT_NE(sent.find("X-Forwarded-For: 127.0.0.1\r\n"), std::string::npos) << sent;
  EXPECT_EQ(sent.find("Connection:"), std::string::npos) << sent;

  // The system's message is Wine's; the step's name is the Windows one.
  const uint16_t closed = e2e::freePort();
  const std::string closedUrl = "http://127.0.0.1:" + std::to_string(closed) + "/";
  ASSERT_TRUE(client.send("GET " + closedUrl + " HTTP/1.1\r\nHost: x\r\n\r\n"));
  e2e::Reply failed = e2e::readReply(client);
  EXPECT_EQ(failed.head.rfind("HTTP/1.1 502 Bad Gateway\r\n", 0), 0u) << failed.head;
  const std::string want =
      "Get " + closedUrl + ": dial tcp 127.0.0.1:" + std::to_string(closed) + ": connectex: ";
  EXPECT_EQ(failed.body.rfind(want, 0), 0u) << failed.body;
  EXPECT_GT(failed.body.size(), want.size() + 1);
  EXPECT_EQ(failed.body.find('\r'), std::string::npos) << "line breaks of the message are removed";

  run.release();
  ASSERT_EQ(run.waitExit(), 0) << run.log();
  EXPECT_EQ(run.messages().back(), "Finished");
}

// A TLS origin on 127.0.0.1 with a certificate for "localhost" from a test
// CA; it answers one request with "secure".
class TlsOrigin {
 public:
  TlsOrigin(const fs::path& certs) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_file(ctx_, (certs / "server.pem").c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(ctx_, (certs / "server.key").c_str(), SSL_FILETYPE_PEM);
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(listener_, 8);
    socklen_t length = sizeof sa;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&sa), &length);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~TlsOrigin() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
    SSL_CTX_free(ctx_);
  }
  uint16_t port() const { return port_; }

 private:
  void serve() {
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    timeval limit{30, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      const std::string answer =
          "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\nsecure";
      SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    ::close(fd);
  }

  SSL_CTX* ctx_ = nullptr;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

TEST_F(WineProxy, HttpsIsVerifiedAgainstTheTrustedRoots) {
  char pattern[] = "/tmp/qf-wine-ca-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const fs::path certs = pattern;
  std::ofstream(certs / "san.ext") << "subjectAltName=DNS:localhost\n";
  const std::string d = certs.string();
  const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  for (const std::string& command : {
           "openssl req -x509" + key + " -keyout " + d + "/ca.key -out " + d +
               "/ca.pem -days 2 -subj /CN=QfWineTestCA -addext basicConstraints=critical,CA:TRUE"
               " -addext keyUsage=critical,keyCertSign",
           "openssl req" + key + " -keyout " + d + "/server.key -out " + d +
               "/server.csr -subj /CN=localhost",
           "openssl x509 -req -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d +
               "/ca.key -CAcreateserial -out " + d + "/server.pem -days 2 -extfile " + d +
               "/san.ext",
       }) {
    ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command;
  }

  struct Case {
    const char* what;
    bool trustTestCa;
  };
  for (const Case& c : {Case{"the test CA given by SSL_CERT_FILE", true},
                        Case{"the system's roots alone", false}}) {
    SCOPED_TRACE(c.what);
    TlsOrigin origin(certs);
    const uint16_t port = e2e::freePort();
    WineRun run;
    run.placeProgram("tembrosk.exe");
    Strings unixEnv;
    if (c.trustTestCa) unixEnv.push_back("SSL_CERT_FILE=" + windowsPath(certs / "ca.pem"));
    ASSERT_TRUE(run.start({.args = {"-addr", "127.0.0.1:" + std::to_string(port)},
                           .unixEnv = unixEnv,
                           .childWaits = true}));
    e2e::Socket client = connectTo(port, run);
    ASSERT_TRUE(client.open()) << run.log();
    const std::string url = "https://localhost:" + std::to_string(origin.port()) + "/";
    ASSERT_TRUE(client.send("GET " + url + " HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    e2e::Reply reply = e2e::readReply(client);
    if (c.trustTestCa) {
      EXPECT_EQ(reply.head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply.head << run.log();
      EXPECT_EQ(reply.body, "secure");
    } else {
      EXPECT_EQ(reply.head.rfind("HTTP/1.1 502 Bad Gateway\r\n", 0), 0u) << reply.head;
      EXPECT_EQ(reply.body, "Get " + url + ": x509: certificate signed by unknown authority\n");
    }
    run.release();
    EXPECT_EQ(run.waitExit(), 0) << run.log();
  }
  fs::remove_all(certs);
}

}  // namespace
