// The library's own message boxes: OK button, caption "velkon".
#pragma once

#include "win/messagebox.h"

#include <string>

inline constexpr const char* kLibraryName = "velkon";

// Shows `text` modally on the calling thread; returns the button (IDOK).
// Never call it while holding a lock of the adapter link.
int LibraryMessageBox(const std::string& text, UINT icon = MB_ICONEXCLAMATION);

// printf-style formatting into a std::string.
std::string FormatText(const char* format, ...) __attribute__((format(printf, 1, 2)));
