#include "base/trace.hpp"

#include <windows.h>

#include <cstdio>

namespace base {

// Windows keeps no symbol names in a program built without debug files: each
// frame shows as its module's name and the offset into it.
std::string callTrace(std::size_t maxBytes) {
  void* frames[64];
  USHORT n = RtlCaptureStackBackTrace(0, 64, frames, nullptr);
  std::string out;
  for (USHORT i = 0; i < n; ++i) {
    HMODULE module = nullptr;
    char name[MAX_PATH] = "?";
    if (GetModuleHandleExA(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            static_cast<LPCSTR>(frames[i]), &module)) {
      DWORD length = GetModuleFileNameA(module, name, sizeof name);
      if (length == 0) name[0] = '?', name[1] = '\0';
    }
    const char* base = name;
    for (const char* p = name; *p; ++p) {
      if (*p == '\\' || *p == '/') base = p + 1;
    }
    char line[MAX_PATH + 64];
    std::snprintf(line, sizeof line, "%s+0x%llx", base,
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(frames[i]) -
                                                  reinterpret_cast<uintptr_t>(module)));
    std::string text(line);
    if (out.size() + text.size() + 1 > maxBytes) break;
    out += text;
    out += '\n';
  }
  return out;
}

}  // namespace base
