// Starts a program for the tests under Wine, which can't set every variable
// of a Windows environment from outside and start programs without a console.
//   run.exe [--set NAME=VALUE]... [--unset NAME]... [--ctrl c|break READY-FILE]
//           -- PROGRAM [ARGUMENTS...]
// The program gets this process's environment with the changes, and its
// standard handles. With --ctrl, this process first makes a console of its
// own, which the program shares, and sends it a Ctrl+C or a Ctrl+Break once
// READY-FILE exists. Exits with the program's exit code; 100 and above when
// something of its own failed or a bound ran out.
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

constexpr DWORD kBoundMs = 60000;

// Handled here, so this process stays. Not SetConsoleCtrlHandler(nullptr,
// TRUE): the program would inherit that and ignore the event too.
BOOL WINAPI stay(DWORD) {
  return TRUE;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  int i = 1;
  std::wstring ctrl, ready;
  for (; i < argc; ++i) {
    std::wstring arg = argv[i];
    if (arg == L"--") {
      ++i;
      break;
    }
    if (arg == L"--set" && i + 1 < argc) {
      std::wstring entry = argv[++i];
      size_t eq = entry.find(L'=');
      if (eq == std::wstring::npos) return 100;
      SetEnvironmentVariableW(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str());
    } else if (arg == L"--unset" && i + 1 < argc) {
      SetEnvironmentVariableW(argv[++i], nullptr);
    } else if (arg == L"--ctrl" && i + 2 < argc) {
      ctrl = argv[++i];
      ready = argv[++i];
    } else {
      return 100;
    }
  }
  if (i >= argc) return 100;
  // Taken before a console of our own replaces them.
  const HANDLE standard[3] = {GetStdHandle(STD_INPUT_HANDLE), GetStdHandle(STD_OUTPUT_HANDLE),
                              GetStdHandle(STD_ERROR_HANDLE)};
  if (!ctrl.empty()) {
    FreeConsole();
    if (!AllocConsole()) return 104;
    SetConsoleCtrlHandler(stay, TRUE);
  }
  std::wstring commandLine;
  for (int k = i; k < argc; ++k) {
    if (k > i) commandLine += L' ';
    commandLine += L'"';
    commandLine += argv[k];
    commandLine += L'"';
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = standard[0];
  startup.hStdOutput = standard[1];
  startup.hStdError = standard[2];
  for (HANDLE h : {startup.hStdInput, startup.hStdOutput, startup.hStdError}) {
    SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  }
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(argv[i], commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                      &startup, &info)) {
    std::fprintf(stderr, "run: start failed: %lu\n", GetLastError());
    return 101;
  }
  CloseHandle(info.hThread);
  if (!ctrl.empty()) {
    DWORD waited = 0;
    while (GetFileAttributesW(ready.c_str()) == INVALID_FILE_ATTRIBUTES && waited < kBoundMs) {
      Sleep(20);
      waited += 20;
    }
    if (waited >= kBoundMs) return 102;
    if (!GenerateConsoleCtrlEvent(ctrl == L"c" ? CTRL_C_EVENT : CTRL_BREAK_EVENT, 0)) {
      std::fprintf(stderr, "run: no console event sent: %lu\n", GetLastError());
      TerminateProcess(info.hProcess, 105);
      return 105;
    }
  }
  if (WaitForSingleObject(info.hProcess, kBoundMs) != WAIT_OBJECT_0) return 103;
  DWORD code = 0;
  GetExitCodeProcess(info.hProcess, &code);
  return static_cast<int>(code);
}
