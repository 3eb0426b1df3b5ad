// A wrapped program for the tests under Wine. What it reports goes to the
// file named by QF_REPORT, one "key=value" line each: its command line, the
// path of the file it was started from, its working directory, what its standard
// handles are, what reading standard input gives, and the values of the
// variables named in QF_SHOW (";"-separated) with every entry of the
// environment block under each name. Then it waits, boundedly, for
// the file named by QF_STOP to appear, writes the report's name with ".done"
// appended, and exits with QF_EXIT. With QF_IGNORE_CTRL set it ignores
// Ctrl+C and Ctrl+Break, so that it outlives a wrapper that they end.
#include <windows.h>
#include <winternl.h>

#include <cstdlib>
#include <cwchar>
#include <string>

namespace {

std::string utf8(const std::wstring& text) {
  if (text.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                              nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                      nullptr, nullptr);
  return out;
}

std::wstring variable(const wchar_t* name) {
  wchar_t buf[32768];
  DWORD n = GetEnvironmentVariableW(name, buf, 32768);
  return n == 0 || n >= 32768 ? std::wstring() : std::wstring(buf, n);
}

bool isSet(const wchar_t* name) {
  return GetEnvironmentVariableW(name, nullptr, 0) != 0;
}

// The kernel's name of the object behind a handle: "\Device\Null" for NUL.
std::string objectName(HANDLE handle) {
  using Query = NTSTATUS(NTAPI*)(HANDLE, OBJECT_INFORMATION_CLASS, PVOID, ULONG, PULONG);
  auto query = reinterpret_cast<Query>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryObject")));
  alignas(8) unsigned char buf[2048];
  ULONG length = 0;
  // ObjectNameInformation is 1.
  if (!query ||
      query(handle, static_cast<OBJECT_INFORMATION_CLASS>(1), buf, sizeof buf, &length) != 0) {
    return "?";
  }
  const auto* name = reinterpret_cast<const UNICODE_STRING*>(buf);
  return utf8(std::wstring(name->Buffer, name->Length / sizeof(wchar_t)));
}

std::string describe(DWORD which) {
  HANDLE h = GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return "none";
  DWORD mode = 0;
  std::string kind;
  switch (GetFileType(h)) {
    case FILE_TYPE_CHAR:
      kind = GetConsoleMode(h, &mode) ? "console" : "char";
      break;
    case FILE_TYPE_DISK:
      kind = "disk";
      break;
    case FILE_TYPE_PIPE:
      kind = "pipe";
      break;
    default:
      kind = "unknown";
  }
  return kind + " " + objectName(h);
}

}  // namespace

int main() {
  if (isSet(L"QF_IGNORE_CTRL")) SetConsoleCtrlHandler(nullptr, TRUE);
  std::string report;
  report += "cmdline=" + utf8(GetCommandLineW()) + "\n";
  wchar_t self[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring selfPath(self, n);
  report += "module=" + utf8(selfPath) + "\n";
  wchar_t cwd[MAX_PATH];
  n = GetCurrentDirectoryW(MAX_PATH, cwd);
  report += "cwd=" + utf8(std::wstring(cwd, n)) + "\n";
  report += "stdin=" + describe(STD_INPUT_HANDLE) + "\n";
  report += "stdout=" + describe(STD_OUTPUT_HANDLE) + "\n";
  report += "stderr=" + describe(STD_ERROR_HANDLE) + "\n";
  char byte;
  DWORD got = 0;
  BOOL read = ReadFile(GetStdHandle(STD_INPUT_HANDLE), &byte, 1, &got, nullptr);
  report += std::string("stdin-read=") + (!read ? "error" : got == 0 ? "eof" : "data") + "\n";
  std::wstring show = variable(L"QF_SHOW");
  size_t pos = 0;
  while (pos < show.size()) {
    size_t end = show.find(L';', pos);
    if (end == std::wstring::npos) end = show.size();
    std::wstring name = show.substr(pos, end - pos);
    pos = end + 1;
    report += "env:" + utf8(name) + "=" +
              (isSet(name.c_str()) ? utf8(variable(name.c_str())) : std::string("(unset)")) + "\n";
    // Every entry of the block by that name, whatever its letter case.
    wchar_t* block = GetEnvironmentStringsW();
    for (const wchar_t* entry = block; *entry; entry += wcslen(entry) + 1) {
      std::wstring text(entry);
      size_t eq = text.find(L'=');
      if (eq != std::wstring::npos && eq == name.size() &&
          CompareStringOrdinal(text.c_str(), static_cast<int>(eq), name.c_str(),
                               static_cast<int>(name.size()), TRUE) == CSTR_EQUAL) {
        report += "entry:" + utf8(text) + "\n";
      }
    }
    FreeEnvironmentStringsW(block);
  }
  // Whatever goes to the standard handles must be lost.
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), "lost output\n", 12, &written, nullptr);
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), "lost error\n", 11, &written, nullptr);

  std::wstring reportPath = variable(L"QF_REPORT");
  if (!reportPath.empty()) {
    // Written whole under a temporary name, then renamed: a reader never
    // sees half of it.
    std::wstring partial = reportPath + L".part";
    HANDLE f = CreateFileW(partial.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f != INVALID_HANDLE_VALUE) {
      WriteFile(f, report.data(), static_cast<DWORD>(report.size()), &written, nullptr);
      CloseHandle(f);
      MoveFileExW(partial.c_str(), reportPath.c_str(), MOVEFILE_REPLACE_EXISTING);
    }
  }
  std::wstring stop = variable(L"QF_STOP");
  if (!stop.empty()) {
    for (int i = 0; i < 3000 && GetFileAttributesW(stop.c_str()) == INVALID_FILE_ATTRIBUTES; ++i) {
      Sleep(20);
    }
  }
  if (!reportPath.empty()) {
    HANDLE done = CreateFileW((reportPath + L".done").c_str(), GENERIC_WRITE, 0, nullptr,
                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (done != INVALID_HANDLE_VALUE) CloseHandle(done);
  }
  std::wstring code = variable(L"QF_EXIT");
  return code.empty() ? 0 : std::wcstol(code.c_str(), nullptr, 10);
}
