#include "base/console.hpp"

#include <signal.h>
#include <unistd.h>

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

}  // namespace base
