/*
 * Shows the library's message boxes and formats text, using a 256-byte stack buffer first and a
 * second pass for longer results.
 */
#include "library_message.h"

#include <cstdarg>
#include <cstdio>

int LibraryMessageBox(const std::string& text, UINT icon) {
  return MessageBoxA(0, text.c_str(), kLibraryName, MB_OK | icon);
}

std::string FormatText(const char* format, ...) {
  va_list args;
  va_start(args, format);
  char small[256];
  // The first pass uses up its list, so it gets the copy and `args` stays fresh for the second.
  va_list copy;
  va_copy(copy, args);
  const int n = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  std::string out;
  if (n < 0) {
    va_end(args);
    return out;
  }
  if (static_cast<std::size_t>(n) < sizeof small) {
    out.assign(small, static_cast<std::size_t>(n));
  } else {
    out.resize(static_cast<std::size_t>(n) + 1);
    std::vsnprintf(out.data(), out.size(), format, args);
    out.resize(static_cast<std::size_t>(n));
  }
  va_end(args);
  return out;
}
