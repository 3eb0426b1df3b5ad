#include "base/console.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace base {
namespace {

constexpr int kInterruptExitStatus = 2;

// Nothing of the program runs on the way out: no log line, no flushing, no
// destructor, and the wrapped program is left running.
void endAtOnce(int) {
  ::_exit(kInterruptExitStatus);
}

}  // namespace

void installConsoleHandling() {
  struct sigaction end {};
  end.sa_handler = endAtOnce;
  sigfillset(&end.sa_mask);
  ::sigaction(SIGINT, &end, nullptr);
  ::sigaction(SIGQUIT, &end, nullptr);

  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);
}

void writeStandardError(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(STDERR_FILENO, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

void endProcess(int status) {
  ::_exit(status);
}

std::vector<std::string> commandLineWords(int argc, char** argv) {
  std::vector<std::string> words;
  for (int i = 0; i < argc; ++i) words.emplace_back(argv[i] ? argv[i] : "");
  return words;
}

}  // namespace base
