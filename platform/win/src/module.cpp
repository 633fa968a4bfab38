/*
 * Answers the Win32 query for the running program's path from Linux's /proc/self/exe; any module
 * handle but null is refused.
 */
#include "win/module.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace {

// The executable's path; empty when the system does not tell.
std::string ExecutablePath() {
  std::string path(256, '\0');
  for (;;) {
    const ssize_t n = readlink("/proc/self/exe", path.data(), path.size());
    if (n < 0) return {};
    // readlink cuts silently, so only a result shorter than the buffer is surely whole: a 256-byte
    // path needs a second try at 512.
    if (static_cast<std::size_t>(n) < path.size()) {
      path.resize(static_cast<std::size_t>(n));
      return path;
    }
    path.resize(path.size() * 2);  // may have been cut: try with more room
  }
}

}  // namespace

DWORD GetModuleFileNameA(HMODULE module, char* buffer, DWORD size) {
  if (module != nullptr) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return 0;
  }
  if (buffer == nullptr && size != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const std::string path = ExecutablePath();
  if (path.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return 0;
  }
  // Strictly less, to leave room for the terminator: a 10-character path needs size 11.
  if (path.size() < size) {
    std::memcpy(buffer, path.data(), path.size() + 1);
    return static_cast<DWORD>(path.size());
  }
  if (size > 0) {
    std::memcpy(buffer, path.data(), size - 1);
    buffer[size - 1] = '\0';
  }
  SetLastError(ERROR_INSUFFICIENT_BUFFER);
  return size;
}
