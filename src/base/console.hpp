// The process's start and its standard error: an interrupt from the console
// ends the process at once, and what the program writes reaches a console
// as text and a file or pipe as bytes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace base {

// Installs the handling; call it before anything else runs. Interrupt and
// quit (Ctrl+C and Ctrl+Break on Windows) end the process at once with exit
// status 2, writing nothing; hang-up and terminate (close, log-off and
// shut-down) keep the system's default; a broken pipe is ignored. On Windows
// the process's own standard handles are also made non-inheritable here.
void installConsoleHandling();

// Writes bytes to standard error, retrying short writes; a failed write is
// ignored. On a Windows console the UTF-8 is written as wide characters, in
// pieces of at most kConsolePieceUnits.
void writeStandardError(std::string_view bytes);

inline constexpr std::size_t kConsolePieceUnits = 16000;

// Ends the process at once with the status: no destructor, no handler and
// no library's clean-up runs, and threads are dropped wherever they are.
[[noreturn]] void endProcess(int status);

// The words of the process's command line, the program's name first, in
// UTF-8. On Windows they are read from the wide command line, not argv.
std::vector<std::string> commandLineWords(int argc, char** argv);

}  // namespace base
