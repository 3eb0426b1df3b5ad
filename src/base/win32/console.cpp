#include "base/console.hpp"

#include <windows.h>
// shellapi.h needs the declarations of windows.h first.
#include <shellapi.h>

#include "base/utf.hpp"
#include "base/win32/wide.hpp"

namespace base {
namespace {

constexpr UINT kInterruptExitStatus = 2;

// Ctrl+C and Ctrl+Break end the process at once, writing nothing; close,
// log-off and shut-down go on to the system's default handling.
BOOL WINAPI onConsoleEvent(DWORD event) {
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) ExitProcess(kInterruptExitStatus);
  return FALSE;
}

void writeBytes(HANDLE handle, std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD written = 0;
    DWORD chunk = bytes.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(bytes.size());
    if (!WriteFile(handle, bytes.data(), chunk, &written, nullptr) || written == 0) return;
    bytes.remove_prefix(written);
  }
}

void writeConsole(HANDLE handle, std::string_view bytes) {
  std::u16string text = utf8ToUtf16(bytes);
  for (std::u16string_view piece : consolePieces(text, kConsolePieceUnits)) {
    while (!piece.empty()) {
      DWORD written = 0;
      if (!WriteConsoleW(handle, piece.data(), static_cast<DWORD>(piece.size()), &written,
                         nullptr) ||
          written == 0) {
        return;
      }
      piece.remove_prefix(written);
    }
  }
}

}  // namespace

void installConsoleHandling() {
  SetConsoleCtrlHandler(onConsoleEvent, TRUE);
  // The wrapped program inherits only the handles made for it.
  for (DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    HANDLE handle = GetStdHandle(which);
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE) {
      SetHandleInformation(handle, HANDLE_FLAG_INHERIT, 0);
    }
  }
}

void writeStandardError(std::string_view bytes) {
  HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE || bytes.empty()) return;
  DWORD mode = 0;
  if (GetConsoleMode(handle, &mode)) {
    writeConsole(handle, bytes);
  } else {
    writeBytes(handle, bytes);
  }
}

// Not ExitProcess: that tells every DLL the process is going and waits for
// them, while the other threads may hold their locks.
void endProcess(int status) {
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
  ExitProcess(static_cast<UINT>(status));  // not reached
}

std::vector<std::string> commandLineWords(int, char**) {
  std::vector<std::string> words;
  int count = 0;
  // An empty command line gives the program's full path as the one word.
  LPWSTR* list = CommandLineToArgvW(GetCommandLineW(), &count);
  if (!list) return words;
  for (int i = 0; i < count; ++i) words.push_back(narrow(list[i]));
  LocalFree(list);
  return words;
}

}  // namespace base
