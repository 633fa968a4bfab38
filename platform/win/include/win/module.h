// Modules of the Win32 stand-in: the running program's own file name.
#pragma once

#include "win/types.h"

// Module handles. The layer loads no modules of its own; the null handle
// stands for the program's executable.
struct HINSTANCE__;
using HINSTANCE = HINSTANCE__*;
using HMODULE = HINSTANCE;

inline constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
inline constexpr DWORD ERROR_MOD_NOT_FOUND = 126;

// Copies the full path of `module` (null: the executable of this process, as
// the system reports it, with '/' separators) into `buffer` of `size` bytes,
// NUL-terminated, and returns its length without the NUL. When it does not
// fit, `size` - 1 bytes and a NUL are copied, the result is `size` and the last
// error is ERROR_INSUFFICIENT_BUFFER (nothing is copied when `size` is 0).
// 0 on failure: ERROR_MOD_NOT_FOUND for any other module,
// ERROR_INVALID_PARAMETER for a null buffer with a size.
DWORD GetModuleFileNameA(HMODULE module, char* buffer, DWORD size);
