// The launcher end to end: the built program in a temporary directory, with
// a scripted or probing "tembrosk.exe".
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <string>
#include <vector>

#include "e2e/harness.hpp"

namespace {

using e2e::exitCode;
using e2e::WrapperRun;

const std::string kBanner = "Starting Quarnfell wrapper ver 1.0.0\n";
const std::string kFinished = "Finished\n";

// The options for a proxy on a port of its own, so runs don't meet.
std::vector<std::string> ownPort() {
  return {"-addr=127.0.0.1:" + std::to_string(e2e::freePort())};
}

// Lines of the log's messages, in order.
std::vector<std::string> lines(const std::string& messages) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < messages.size()) {
    size_t end = messages.find('\n', pos);
    if (end == std::string::npos) end = messages.size();
    out.push_back(messages.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

TEST(Launcher, BannerFirstAndFinishedOnlyAfterTheProgramEnds) {
  // The script holds until the test lets it go, then ends as the case says.
  const std::pair<const char*, const char*> endings[] = {
      {"exit 0", "exit 0"},
      {"exit 3", "exit 3"},
      {"killed by a signal", "kill -KILL $$"},
  };
  for (const auto& [what, ending] : endings) {
    SCOPED_TRACE(what);
    WrapperRun run;
    run.writeScript("tembrosk.exe", std::string("i=0\nwhile [ ! -e go ] && [ $i -lt 1000 ]; do "
                                                "sleep 0.01; i=$((i+1)); done\n") +
                                        ending);
    ASSERT_TRUE(run.start(ownPort()));
    ASSERT_TRUE(run.waitForScripts(1));
    EXPECT_FALSE(run.waitExit(e2e::Millis(100)));
    EXPECT_EQ(run.logMessages().find("Finished"), std::string::npos);
    run.writeFile("go", "");
    EXPECT_EQ(run.waitExit(), exitCode(0)) << run.log();
    std::string messages = run.logMessages();
    EXPECT_EQ(messages.rfind(kBanner, 0), 0u) << messages;
    std::vector<std::string> all = lines(messages);
    EXPECT_EQ(std::count(all.begin(), all.end(), "Finished"), 1) << messages;
  }
}

TEST(Launcher, ProgramThatCannotStartEndsWithRunError) {
  struct Case {
    const char* what;
    const char* text;  // nullptr: no program at all
    unsigned mode;
    std::string line;
  };
  const Case cases[] = {
      {"not found", nullptr, 0,
       "RunError: exec: \"tembrosk.exe\": executable file not found in %PATH%"},
      {"not a valid program",
       "\x7f"
       "ELF garbage\n",
       0755, "RunError: fork/exec tembrosk.exe: exec format error"},
      {"not executable", "#!/bin/sh\nexit 0\n", 0644,
       "RunError: fork/exec tembrosk.exe: permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WrapperRun run;
    if (c.text) run.writeFile("tembrosk.exe", c.text, c.mode);
    ASSERT_TRUE(run.start(ownPort(), {{"PATH", run.dir() + "/empty"}}));
    EXPECT_EQ(run.waitExit(), exitCode(1));
    std::string messages = run.logMessages();
    std::vector<std::string> all = lines(messages);
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.front() + "\n", kBanner);
    EXPECT_EQ(std::count(all.begin(), all.end(), c.line), 1) << messages;
    EXPECT_EQ(std::count(all.begin(), all.end(), "Finished"), 0) << messages;
  }
}

TEST(Launcher, WorkingDirectoryCopyBeatsPathCopy) {
  WrapperRun run;
  run.writeScript("tembrosk.exe", "echo cwd > ran");
  run.writeScript("bin/tembrosk.exe", "echo path > ran");
  ASSERT_TRUE(run.start(ownPort(), {{"PATH", run.dir() + "/bin:/usr/bin:/bin"}}));
  EXPECT_EQ(run.waitExit(), exitCode(0));
  EXPECT_EQ(run.read("ran"), "cwd\n");
}

TEST(Launcher, ProgramGetsItsNameTheWrappersPlaceAndNothingElse) {
  WrapperRun run;
  // Found along PATH, it is still called by its bare name.
  run.linkProbe("bin/tembrosk.exe");
  std::vector<WrapperRun::Env> env = run.probeEnv("report");
  env.push_back({"PATH", run.dir() + "/bin"});
  env.push_back({"QF_TWICE", "first"});
  env.push_back({"QF_MARK", "x y"});
  env.push_back({"QF_TWICE", "second"});
  ASSERT_TRUE(run.start(ownPort(), env));
  EXPECT_EQ(run.waitExit(), exitCode(0));
  std::optional<e2e::ProbeReport> report = e2e::parseProbeReport(run.read("report"));
  ASSERT_TRUE(report) << run.log();
  EXPECT_EQ(report->argv, std::vector<std::string>{"tembrosk.exe"});
  EXPECT_EQ(report->cwd, run.dir());
  EXPECT_EQ(report->stdinRead, "eof");
  EXPECT_EQ(report->fds, (std::vector<std::string>{"0:/dev/null", "1:/dev/null", "2:/dev/null"}));
  EXPECT_EQ(report->signals, "default");
  std::vector<std::string> twice;
  std::copy_if(report->env.begin(), report->env.end(), std::back_inserter(twice),
               [](const std::string& e) { return e.rfind("QF_TWICE=", 0) == 0; });
  EXPECT_EQ(twice, std::vector<std::string>{"QF_TWICE=second"});
  EXPECT_NE(std::find(report->env.begin(), report->env.end(), "QF_MARK=x y"), report->env.end());
}

TEST(Launcher, ProgramOutputDoesNotReachTheWrapper) {
  WrapperRun run;
  run.writeScript("tembrosk.exe", "echo child-out\necho child-err >&2\ncat > input");
  ASSERT_TRUE(run.start(ownPort()));
  EXPECT_EQ(run.waitExit(), exitCode(0));
  EXPECT_EQ(run.log().find("child-"), std::string::npos) << run.log();
  EXPECT_EQ(run.out(), "");
  EXPECT_EQ(run.read("input"), "");
}

TEST(Launcher, CommandLineErrorEndsTheWrapperButNotTheProgram) {
  WrapperRun run;
  run.writeScript("tembrosk.exe", "exec sleep 30");
  // A long run of good options before the bad one, so that the wrapped
  // program has most likely been started when the parse fails.
  std::vector<std::string> args(50000, "-addr=127.0.0.1:1");
  args.push_back("-nope");
  ASSERT_TRUE(run.start(args, {}, "./quarnfell"));
  EXPECT_EQ(run.waitExit(), exitCode(2));
  EXPECT_EQ(
      run.logMessages(),
      kBanner +
          "flag provided but not defined: -nope\n"
          "Usage of ./quarnfell:\n"
          "  -addr string\n    \tThe addr of the application. (default \"127.0.0.1:8080\")\n");
  // The order of the two is not fixed: when the program was started, it
  // runs on.
  if (run.waitForScripts(1, e2e::Millis(1000))) {
    EXPECT_TRUE(WrapperRun::alive(run.scriptPids()[0]));
  }
}

TEST(Launcher, InterruptEndsTheWrapperSilentlyAndLeavesTheProgram) {
  for (int sig : {SIGINT, SIGQUIT}) {
    SCOPED_TRACE(sig);
    WrapperRun run;
    run.writeScript("tembrosk.exe", "exec sleep 30");
    ASSERT_TRUE(run.start(ownPort()));
    ASSERT_TRUE(run.waitForScripts(1));
    ASSERT_TRUE(run.waitForLog("Starting proxy server on"));
    std::string before = run.log();
    run.signal(sig);
    EXPECT_EQ(run.waitExit(), exitCode(2));
    EXPECT_EQ(run.log(), before);
    EXPECT_TRUE(WrapperRun::alive(run.scriptPids().front()));
  }
}

TEST(Launcher, PortIsFreeOnceTheWrapperEndsWhileTheProgramRunsOn) {
  WrapperRun run;
  uint16_t port = e2e::freePort();
  run.linkProbe("bin/tembrosk.exe");
  // A long search before the program gives the proxy time to listen first,
  // so that there is a socket to leak.
  std::string path;
  for (int i = 0; i < 10000; ++i) path += "n/" + std::to_string(i) + ":";
  std::vector<WrapperRun::Env> env = run.probeEnv("report", 30000);
  env.push_back({"PATH", path + run.dir() + "/bin"});
  ASSERT_TRUE(run.start({"-addr=127.0.0.1:" + std::to_string(port)}, env));
  ASSERT_TRUE(run.waitForScripts(1));
  // Listening: a connection gets through.
  e2e::Socket client;
  bool listening = false;
  for (int i = 0; i < 200 && !listening; ++i) {
    listening = client.connect(port);
    if (!listening) std::this_thread::sleep_for(e2e::Millis(10));
  }
  ASSERT_TRUE(listening);
  client.close();
  run.signal(SIGKILL);
  EXPECT_EQ(run.waitExit(), e2e::killedBy(SIGKILL));
  EXPECT_TRUE(WrapperRun::alive(run.scriptPids().front()));
  EXPECT_TRUE(e2e::canBind(port));
}

}  // namespace
