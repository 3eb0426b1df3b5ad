#include "base/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>  // sigdescr_np
#include <thread>

#include "base/syserror.hpp"

extern char** environ;

namespace base {
namespace {

constexpr const char* kNullDevice = "/dev/null";
// "Finished" must never come before the wrapped program has really gone.
constexpr auto kPauseAfterWait = std::chrono::milliseconds(5);

// An existing entry that is not a directory; links are followed, and one
// whose attributes can't be read counts as absent.
bool isProgramFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// "killed" for SIGKILL: the system's description, starting in lower case.
std::string signalText(int sig) {
  const char* description = sigdescr_np(sig);
  std::string text = description ? description : "signal " + std::to_string(sig);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::vector<std::string> currentEnvironment() {
  std::vector<std::string> entries;
  for (char** e = environ; e && *e; ++e) entries.emplace_back(*e);
  return entries;
}

class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

// The pieces posix_spawn takes, released whatever way the start ends.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
};

}  // namespace

const PathRules& nativeRules() {
  return kPosixRules;
}

Expected<std::string> lookPath(std::string_view name, const SearchPath& search) {
  return lookPathWith(name, search.path, search.pathExt, kPosixRules, isProgramFile);
}

std::vector<std::string> mergedEnvironment(const std::vector<std::string>& entries) {
  return mergedEnvironment(entries, kPosixRules);
}

SearchPath SearchPath::fromEnvironment() {
  SearchPath search;
  if (const char* path = std::getenv("PATH")) search.path = path;
  if (const char* pathExt = std::getenv("PATHEXT")) search.pathExt = pathExt;
  return search;
}

struct Command::Impl {
  std::string name;
  std::vector<std::string> args;
  std::string path;
  std::optional<Error> lookupFailure;
  pid_t pid = 0;
};

Command::Command(std::string name, std::vector<std::string> args)
    : impl_(std::make_unique<Impl>()) {
  impl_->name = std::move(name);
  impl_->args = std::move(args);
  Expected<std::string> found = lookPath(impl_->name, SearchPath::fromEnvironment());
  if (found) {
    impl_->path = std::move(found.value());
  } else {
    impl_->lookupFailure = Error{found.error()};
  }
}

Command::~Command() = default;

const std::string& Command::path() const {
  return impl_->path;
}

int Command::pid() const {
  return impl_->pid;
}

std::optional<Error> Command::start() {
  if (impl_->lookupFailure) return impl_->lookupFailure;
  // What is started is what the path finds now, not what it found when the
  // command was made.
  Expected<std::string> found = lookPath(impl_->path, SearchPath::fromEnvironment());
  if (!found) return Error{found.error()};
  const std::string& path = found.value();

  // Each stream gets a device of its own; none of them is inherited as it
  // is, the child gets them through the dup2 actions only.
  Descriptor in(::open(kNullDevice, O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return Error{std::string("open ") + kNullDevice + ": " + systemMessage(errno)};
  Descriptor out(::open(kNullDevice, O_WRONLY | O_CLOEXEC));
  if (out.get() < 0) return Error{std::string("open ") + kNullDevice + ": " + systemMessage(errno)};
  Descriptor err(::open(kNullDevice, O_WRONLY | O_CLOEXEC));
  if (err.get() < 0) return Error{std::string("open ") + kNullDevice + ": " + systemMessage(errno)};

  SpawnSetup setup;
  posix_spawn_file_actions_adddup2(&setup.actions, in.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&setup.actions, out.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&setup.actions, err.get(), STDERR_FILENO);
  // Closed in the child itself, so that no socket reaches the program even
  // when another thread opens one while this one starts it: the proxy's
  // port must be free as soon as this process ends.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);

  // The signals this process handles or ignores get their default again,
  // and nothing stays blocked: the program handles signals as if started
  // from the shell.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGQUIT);
  sigaddset(&defaults, SIGPIPE);
  sigset_t noneBlocked;
  sigemptyset(&noneBlocked);
  posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
  posix_spawnattr_setsigmask(&setup.attributes, &noneBlocked);
  posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> argv;
  argv.push_back(impl_->name.data());
  for (std::string& arg : impl_->args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> environment = mergedEnvironment(currentEnvironment());
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  int failure =
      posix_spawn(&pid, path.c_str(), &setup.actions, &setup.attributes, argv.data(), envp.data());
  if (failure != 0) return Error{"fork/exec " + path + ": " + systemMessage(failure)};
  impl_->pid = pid;
  return std::nullopt;
}

std::optional<Error> Command::wait() {
  if (impl_->pid <= 0) return Error{"exec: not started"};
  int status = 0;
  pid_t done;
  do {
    done = ::waitpid(impl_->pid, &status, 0);
  } while (done < 0 && errno == EINTR);
  if (done < 0) return Error{"wait: " + systemMessage(errno)};
  std::this_thread::sleep_for(kPauseAfterWait);
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return std::nullopt;
    return Error{"exit status " + std::to_string(WEXITSTATUS(status))};
  }
  if (WIFSIGNALED(status)) return Error{"signal: " + signalText(WTERMSIG(status))};
  return Error{"exit status unknown"};
}

}  // namespace base
