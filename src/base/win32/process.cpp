/*
 * Carries out the process launcher on Windows. Lookups go through lookPathWith with the Windows
 * rules and a file test that follows reparse points. start looks the program up again and launches
 * it with CreateProcessW, giving it inheritable duplicates of three NUL handles as its standard
 * streams and the merged current environment. wait blocks on the kept process handle, reads the
 * exit code and then closes the handle, so start must succeed before wait.
 */
#include "base/process.hpp"

#include <windows.h>
// windows.h names a function of its own SearchPath.
#undef SearchPath

#include <chrono>
#include <cstdint>
#include <cwchar>
#include <thread>

#include "base/syserror.hpp"
#include "base/win32/wide.hpp"

namespace base {
namespace {

constexpr const wchar_t* kNullDevice = L"NUL";
// "Finished" must never come before the wrapped program has really gone.
constexpr auto kPauseAfterWait = std::chrono::milliseconds(5);

// Owns one kernel handle and closes it on reset, reassignment and destruction;
// INVALID_HANDLE_VALUE is stored as null so that both failure values test false. It can be moved
// into but not copied.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  ~Handle() { reset(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      reset();
      h_ = other.h_;
      other.h_ = nullptr;
    }
    return *this;
  }
  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  void reset() {
    if (h_) CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

// An existing entry that is not a directory; a link is judged by its
// target, and one whose attributes can't be read counts as absent.
bool isProgramFile(const std::string& path) {
  const std::wstring name = wide(path);
  DWORD attributes = GetFileAttributesW(name.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return false;
  // The attributes of a link describe the link itself, so the target is opened, with backup
  // semantics so that directories open too, and its attributes replace them.
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    Handle target(CreateFileW(name.c_str(), 0,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!target || !GetFileInformationByHandle(target.get(), &info)) return false;
    attributes = info.dwFileAttributes;
  }
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::optional<std::string> environmentValue(const wchar_t* name) {
  // The first call gives the size including the terminating NUL, the second the length without it:
  // for a value of 4 characters, 5 and then 4.
  DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
  if (size == 0) return std::nullopt;
  std::wstring value(size, L'\0');
  DWORD length = GetEnvironmentVariableW(name, value.data(), size);
  if (length >= size) return std::nullopt;  // changed meanwhile
  value.resize(length);
  return narrow(value);
}

std::vector<std::string> currentEnvironment() {
  std::vector<std::string> entries;
  wchar_t* block = GetEnvironmentStringsW();
  if (!block) return entries;
  // The block holds NUL-ended entries followed by an empty one, so each step skips one entry and
  // its NUL.
  for (const wchar_t* entry = block; *entry; entry += std::wcslen(entry) + 1) {
    entries.push_back(narrow(entry));
  }
  FreeEnvironmentStringsW(block);
  return entries;
}

// Each entry ended by a NUL, and the block by one more.
std::wstring environmentBlock(const std::vector<std::string>& entries) {
  std::wstring block;
  for (const std::string& entry : entries) {
    block += wide(entry);
    block += L'\0';
  }
  // With no entries, this extra NUL makes the block two NULs, the form an empty block needs.
  if (entries.empty()) block += L'\0';
  block += L'\0';
  return block;
}

}  // namespace

const PathRules& nativeRules() {
  return kWindowsRules;
}

Expected<std::string> lookPath(std::string_view name, const SearchPath& search) {
  return lookPathWith(name, search.path, search.pathExt, kWindowsRules, isProgramFile);
}

std::vector<std::string> mergedEnvironment(const std::vector<std::string>& entries) {
  return mergedEnvironment(entries, kWindowsRules);
}

SearchPath SearchPath::fromEnvironment() {
  SearchPath search;
  search.path = environmentValue(L"PATH");
  search.pathExt = environmentValue(L"PATHEXT");
  return search;
}

struct Command::Impl {
  std::string name;
  std::vector<std::string> args;
  std::string path;
  std::optional<Error> lookupFailure;
  Handle process;
  DWORD pid = 0;
};

Command::Command(std::string name, std::vector<std::string> args)
    : impl_(std::make_unique<Impl>()) {
  impl_->name = std::move(name);
  impl_->args = std::move(args);
  // The lookup runs once here, with the PATH and PATHEXT of this moment; a failure is kept, and
  // start gives back that same error on every call.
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
  return static_cast<int>(impl_->pid);
}

std::optional<Error> Command::start() {
  if (impl_->lookupFailure) return impl_->lookupFailure;
  // What is started is what the path finds now, not what it found when the
  // command was made.
  Expected<std::string> found = lookPath(impl_->path, SearchPath::fromEnvironment());
  if (!found) return Error{found.error()};
  const std::string& path = found.value();

  // Our own handles on the null device are not inheritable; the program gets
  // inheritable duplicates, the only handles of ours that it inherits.
  SECURITY_ATTRIBUTES notInherited{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
  // If opening or duplicating fails part way, these Handle arrays close whatever was already made
  // when start returns.
  Handle devices[3];
  for (int i = 0; i < 3; ++i) {
    // Index 0 becomes standard input and is opened for reading; 1 and 2, output and error, are
    // opened for writing.
    devices[i] = Handle(CreateFileW(kNullDevice, i == 0 ? GENERIC_READ : GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, &notInherited,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!devices[i]) return Error{"open NUL: " + systemMessage(static_cast<int>(GetLastError()))};
  }
  const HANDLE self = GetCurrentProcess();
  Handle inherited[3];
  for (int i = 0; i < 3; ++i) {
    HANDLE duplicate = nullptr;
    if (!DuplicateHandle(self, devices[i].get(), self, &duplicate, 0, TRUE,
                         DUPLICATE_SAME_ACCESS)) {
      return Error{"fork/exec " + path + ": " + systemMessage(static_cast<int>(GetLastError()))};
    }
    inherited[i] = Handle(duplicate);
  }

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = inherited[0].get();
  startup.hStdOutput = inherited[1].get();
  startup.hStdError = inherited[2].get();

  const std::wstring application = wide(path);
  // The command line is built from the name as the caller gave it and from the args, while the
  // file started is the resolved path.
  std::wstring commandLine = wide(windowsCommandLine(impl_->name, impl_->args));
  // The environment is the current one passed through mergedEnvironment under the Windows rules,
  // in UTF-16, which is why CREATE_UNICODE_ENVIRONMENT is set.
  std::wstring environment = environmentBlock(mergedEnvironment(currentEnvironment()));
  PROCESS_INFORMATION info{};
  BOOL created =
      CreateProcessW(application.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                     CREATE_UNICODE_ENVIRONMENT, environment.data(), nullptr, &startup, &info);
  // The error code is read before the handles below are closed, since CloseHandle may set the last
  // error again.
  DWORD failure = created ? 0 : GetLastError();
  // The program holds its own inherited copies, so ours are closed whether or not it started.
  for (Handle& h : inherited) h.reset();
  for (Handle& h : devices) h.reset();
  if (!created) return Error{"fork/exec " + path + ": " + systemMessage(static_cast<int>(failure))};
  // Only the process handle is kept, for wait; the thread handle is not needed.
  CloseHandle(info.hThread);
  impl_->process = Handle(info.hProcess);
  impl_->pid = info.dwProcessId;
  return std::nullopt;
}

std::optional<Error> Command::wait() {
  if (!impl_->process) return Error{"exec: not started"};
  if (WaitForSingleObject(impl_->process.get(), INFINITE) == WAIT_FAILED) {
    return Error{"wait: " + systemMessage(static_cast<int>(GetLastError()))};
  }
  DWORD code = 0;
  if (!GetExitCodeProcess(impl_->process.get(), &code)) {
    return Error{"wait: " + systemMessage(static_cast<int>(GetLastError()))};
  }
  // Closing the handle makes a later wait return "exec: not started".
  impl_->process.reset();
  std::this_thread::sleep_for(kPauseAfterWait);
  if (code == 0) return std::nullopt;
  // The code is shown as signed 32-bit, so 0xFFFFFFFF reads "exit status -1".
  return Error{"exit status " + std::to_string(static_cast<std::int32_t>(code))};
}

}  // namespace base
