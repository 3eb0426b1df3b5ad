// The launcher: logs the banner, starts the proxy task, runs the wrapped
// program and waits for it.
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/console.hpp"
#include "base/flags.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "proxy/proxy.hpp"

namespace {

constexpr std::string_view kVersion = "1.0.0";
constexpr std::string_view kBannerFormat = "Starting Quarnfell wrapper ver %s";
constexpr std::string_view kWrappedProgram = "tembrosk.exe";
constexpr std::string_view kRunError = "RunError: ";
constexpr std::string_view kFinished = "Finished";
constexpr int kFailureExitStatus = 2;

// A failure that nothing caught: report it and end at once, leaving the
// wrapped program running like every other way out.
[[noreturn]] void reportUncaughtFailure() {
  std::string report = "quarnfell: uncaught failure";
  if (std::exception_ptr current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      report += ": ";
      report += e.what();
    } catch (...) {
      report += ": unknown exception";
    }
  }
  report += "\n";
  base::writeStderr(report);
  base::endProcess(kFailureExitStatus);
}

}  // namespace

int main(int argc, char** argv) {
  base::installConsoleHandling();
  std::set_terminate(reportUncaughtFailure);
  base::setCommandLine(argc, argv);

  std::string banner(kBannerFormat);
  base::logMessage(banner.replace(banner.find("%s"), 2, kVersion));

  // The proxy serves for the life of the process; nobody waits for it, and
  // the wrapped program starts without waiting for the proxy to listen.
  std::thread(proxy::runProxyServer).detach();

  base::Command command(std::string(kWrappedProgram), {});
  if (std::optional<base::Error> err = command.start()) {
    base::logFatal({{kRunError}, base::errorOperand(err->message)});
  }
  (void)command.wait();  // the program's exit status is not ours to report
  base::logPrintln({kFinished});
  // Ended here rather than by returning: the proxy thread is still serving,
  // and the destructors of static objects that a return runs would pull its
  // state (the options, the log's lock) from under it.
  base::endProcess(0);
}
