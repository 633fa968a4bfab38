// The library's registry key for the running host program:
// HKEY_CURRENT_USER\Software\velkon\<base name>\, where the base name is the
// executable's file name cut before its first dot (Morlit.exe -> Morlit).
// Values: AdapterName, AdapterSerial (REG_SZ), AdapterBaudrate, check_verify,
// check_run (REG_DWORD). No failure is shown to the user: without a key every
// read fails and every write is dropped.
// Threads: used on the calling thread without a lock of its own; the registry
// serialises concurrent writes, also across processes.
#pragma once

#include "win/registry.h"

#include <cstdint>
#include <string>

class CAdapterLink;

class CDLLWinReg {
 public:
  CDLLWinReg();
  virtual ~CDLLWinReg();
  CDLLWinReg(const CDLLWinReg&) = delete;
  CDLLWinReg& operator=(const CDLLWinReg&) = delete;

  // Appends the host's base name to `path` and opens or creates the key.
  void OpenSettingsKey();
  // 1 created or opened, 0 failed.
  int CreateSettingsKey(const std::string& keyPath);

  // 1 written, -1 failed. Stored without a terminating NUL.
  int WriteSettingString(const std::string& value, const char* name);
  // 1 read (up to the first NUL or the stored length), -1 missing or failed
  // (out unchanged).
  int ReadSettingString(const char* name, std::string& out);
  // 4-byte values, whatever type they are stored with. 1 ok, -1 failed.
  int WriteSettingDword(const char* name, std::uint32_t value);
  int ReadSettingDword(const char* name, std::uint32_t* value);

  // Loads AdapterName, AdapterSerial and AdapterBaudrate into the link.
  // 1 all present; -1 otherwise (AdapterName missing or "No CAN", or the rate
  // missing: name and serial are then already taken).
  static int LoadAdapterSettings(CAdapterLink& link);

  // The executable's file name up to its first dot; the whole file name when
  // it has none (program files here carry no extension).
  static std::string HostBaseName();

  HKEY key = nullptr;
  std::string path = "Software\\velkon\\";
};
