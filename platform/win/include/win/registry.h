// Registry: HKEY_CURRENT_USER keys with REG_SZ and REG_DWORD values, kept in one
// store file per user under the XDG config directory
// ($XDG_CONFIG_HOME/velkon-system/registry, else ~/.config/velkon-system/registry).
// Every write re-reads the store under a file lock and replaces it atomically,
// every read goes to the file, so processes see each other's writes at once.
// The directory must be the user's own, not a link and not writable by group or
// others, and the store a regular file; otherwise reads find nothing and writes
// fail with ERROR_ACCESS_DENIED. The directory is made 0700 and the files 0600;
// a store of the user's that others may read (copied with cp -r, say) is made
// so, which is said once on standard error. A write waits at most 5 s for the
// store's lock, then fails with ERROR_TIMEOUT and a line on standard error,
// the store untouched. Only a missing store reads as empty: one that cannot be
// read fails every write, so no write wipes values it could not see. Lines may
// end in CR LF; a line that cannot be read (damaged, or of a later version) is
// written back as it stands, in its place, so a write changes only what it
// writes. The store's file, its lock file or its temporary file standing there
// as something else than a regular file of the user's (a directory, a FIFO)
// fails writes, and a line on standard error names the file to remove. A call
// costs O(file): keys and values are found through an index.
// Without a home directory nothing is stored (never a shared fallback).
// HKEY_LOCAL_MACHINE is read-only: a key under it opens only when the installed
// probe says it exists (see SetLocalMachineKeyProbe); it holds no values.
#pragma once

#include <functional>
#include <string>

#include "win/types.h"

struct HKEY__;
using HKEY = HKEY__*;
using REGSAM = DWORD;
using PHKEY = HKEY*;

namespace win_detail {
extern HKEY__ currentUserRoot;
extern HKEY__ localMachineRoot;
}  // namespace win_detail

inline constexpr HKEY HKEY_CURRENT_USER = &win_detail::currentUserRoot;
inline constexpr HKEY HKEY_LOCAL_MACHINE = &win_detail::localMachineRoot;

// Value types.
inline constexpr DWORD REG_NONE = 0;
inline constexpr DWORD REG_SZ = 1;
inline constexpr DWORD REG_EXPAND_SZ = 2;
inline constexpr DWORD REG_BINARY = 3;
inline constexpr DWORD REG_DWORD = 4;

// Access rights.
inline constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
inline constexpr REGSAM KEY_SET_VALUE = 0x0002;
inline constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
inline constexpr REGSAM KEY_NOTIFY = 0x0010;
inline constexpr REGSAM KEY_READ = 0x20019;
inline constexpr REGSAM KEY_WRITE = 0x20006;
inline constexpr REGSAM KEY_ALL_ACCESS = 0xF003F;

// RegCreateKeyExA options and dispositions.
inline constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
inline constexpr DWORD REG_CREATED_NEW_KEY = 1;
inline constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

struct SECURITY_ATTRIBUTES {
  DWORD nLength;
  void* lpSecurityDescriptor;
  BOOL bInheritHandle;
};

inline constexpr DWORD ERROR_TIMEOUT = 1460;

// Every function returns ERROR_SUCCESS or a Win32 error code:
// ERROR_FILE_NOT_FOUND for a missing key or value, ERROR_INVALID_HANDLE for a
// key that is not open, ERROR_ACCESS_DENIED when the key was opened without
// the right asked for or the store cannot be written, ERROR_TIMEOUT when its
// lock stayed taken, ERROR_MORE_DATA when the caller's buffer is too small
// (the size needed is then in *dataSize).
// Key and value names compare case-insensitively and keep the case they were
// created with; a null or empty value name is the key's default value.
LONG RegCreateKeyExA(HKEY key, const char* subKey, DWORD reserved, const char* keyClass,
                     DWORD options, REGSAM access, const SECURITY_ATTRIBUTES* security,
                     PHKEY result, DWORD* disposition);
LONG RegOpenKeyExA(HKEY key, const char* subKey, DWORD options, REGSAM access, PHKEY result);
LONG RegCloseKey(HKEY key);
LONG RegSetValueExA(HKEY key, const char* valueName, DWORD reserved, DWORD type, const BYTE* data,
                    DWORD dataSize);
// data null: only *type and *dataSize are filled (the size query).
LONG RegQueryValueExA(HKEY key, const char* valueName, DWORD* reserved, DWORD* type, BYTE* data,
                      DWORD* dataSize);
LONG RegDeleteValueA(HKEY key, const char* valueName);
// Writes are durable when they return; this only checks the key.
LONG RegFlushKey(HKEY key);

// ---- layer controls ------------------------------------------------------------
// Points the store at another directory (tests); an empty path returns to the
// XDG default. The directory is created on the first write.
void SetRegistryStoreDirectory(const std::string& directory);
// The store file currently in use (empty when there is none).
std::string RegistryStorePath();

// Answers whether HKEY_LOCAL_MACHINE\<path> exists (path as given by the
// caller, backslash separated). Without a probe nothing exists there.
using LocalMachineKeyProbe = std::function<bool(const std::string& path)>;
void SetLocalMachineKeyProbe(LocalMachineKeyProbe probe);
