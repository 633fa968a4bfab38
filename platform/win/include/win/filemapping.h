// Named file mappings backed by the paging file, over POSIX shared memory.
// A mapping is private to the user who created it (mode 0600), has exactly the
// size asked for, starts zero-filled and disappears when the last handle and
// view in any process is gone, so the next creation starts zero-filled again.
// An existing object under the name is used only when it belongs to the user,
// grants nothing to group or others and is at least as large as asked for;
// otherwise creating or opening fails with ERROR_ACCESS_DENIED. One that no
// process holds any more is gone, whatever its size.
#pragma once

#include <cstddef>
#include <string>

#include "win/types.h"

// The "no file" handle: a mapping on it lives in the paging file.
inline HANDLE const INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(~std::uintptr_t{0});

inline constexpr DWORD PAGE_READONLY = 0x02;
inline constexpr DWORD PAGE_READWRITE = 0x04;

inline constexpr DWORD FILE_MAP_WRITE = 0x0002;
inline constexpr DWORD FILE_MAP_READ = 0x0004;
inline constexpr DWORD FILE_MAP_ALL_ACCESS = 0xF001F;

inline constexpr DWORD ERROR_INVALID_ADDRESS = 487;
inline constexpr DWORD ERROR_MAPPED_ALIGNMENT = 1132;

// Creates the named mapping, or opens it when it exists (then GetLastError()
// is ERROR_ALREADY_EXISTS and the existing size and contents are kept). Only
// INVALID_HANDLE_VALUE is accepted as the file. A null name makes a private,
// unnamed mapping. Null on failure, with GetLastError() set.
HANDLE CreateFileMappingA(HANDLE file, void* security, DWORD protect, DWORD maximumSizeHigh,
                          DWORD maximumSizeLow, const char* name);
// Opens an existing mapping; never creates one (null, ERROR_FILE_NOT_FOUND).
HANDLE OpenFileMappingA(DWORD desiredAccess, BOOL inheritHandle, const char* name);
// Maps `bytes` from the offset (a multiple of 65536); 0 bytes maps to the end.
// A view beyond the mapping's size fails with ERROR_ACCESS_DENIED, as does a
// write view of a mapping opened read-only. A view keeps its mapping alive
// after CloseHandle until it is unmapped.
LPVOID MapViewOfFile(HANDLE mapping, DWORD desiredAccess, DWORD offsetHigh, DWORD offsetLow,
                     std::size_t bytes);
BOOL UnmapViewOfFile(const void* baseAddress);

// The POSIX shared-memory names behind a named mapping: its bytes and the
// object whose locks count its holders; and the path of the one lock file of
// all mappings, in the user's private directory (empty when there is none, and
// then no named mapping can be made or opened).
std::string FileMappingShmName(const char* name);
std::string FileMappingHolderShmName(const char* name);
std::string FileMappingLockPath();
