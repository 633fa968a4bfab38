/*
 * Keeps the library's settings in a registry key of the current user, one per host program name.
 * OpenSettingsKey has to run before the reads and writes: it completes the path and leaves an open
 * key, or null when neither opening nor creating worked. The read and write methods use that key
 * as it is and report failure as -1. LoadAdapterSettings works on the settings object inside the
 * link it fills.
 */
#include "dll_win_reg.h"

#include "adapter_link.h"

#include "win/module.h"

#include <memory>
#include <new>

namespace {
constexpr REGSAM kAccess = KEY_READ | KEY_SET_VALUE;
constexpr std::size_t kMaxPath = 260;
}  // namespace

CDLLWinReg::CDLLWinReg() = default;

CDLLWinReg::~CDLLWinReg() {
  if (key) RegCloseKey(key);
}

std::string CDLLWinReg::HostBaseName() {
  char exe[kMaxPath] = {};
  const DWORD n = GetModuleFileNameA(nullptr, exe, kMaxPath);
  if (n == 0) return {};
  const std::string full(exe);
  const std::size_t slash = full.rfind('/');
  if (slash == std::string::npos) return {};
  const std::string file = full.substr(slash + 1);
  // Cuts at the first dot, not the last: Morlit.v2.exe gives Morlit.
  return file.substr(0, file.find('.'));
}

void CDLLWinReg::OpenSettingsKey() {
  // Each call appends to path, so call this once per object; a second call would go on to a key
  // below the first one.
  path += HostBaseName() + "\\";
  if (RegOpenKeyExA(HKEY_CURRENT_USER, path.c_str(), 0, kAccess, &key) != ERROR_SUCCESS) {
    key = nullptr;
    CreateSettingsKey(path);
  }
}

int CDLLWinReg::CreateSettingsKey(const std::string& keyPath) {
  SECURITY_ATTRIBUTES security{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  char noClass[] = "";
  DWORD disposition = 0;
  const LONG status = RegCreateKeyExA(HKEY_CURRENT_USER, keyPath.c_str(), 0, noClass,
                                      REG_OPTION_NON_VOLATILE, kAccess, &security, &key, &disposition);
  if (status != ERROR_SUCCESS) key = nullptr;
  RegFlushKey(HKEY_CURRENT_USER);
  return status == ERROR_SUCCESS ? 1 : 0;
}

int CDLLWinReg::WriteSettingString(const std::string& value, const char* name) {
  const LONG status = RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.data()),
                                     static_cast<DWORD>(value.size()));
  return status == ERROR_SUCCESS ? 1 : -1;
}

int CDLLWinReg::ReadSettingString(const char* name, std::string& out) {
  DWORD size = 0;
  if (RegQueryValueExA(key, name, nullptr, nullptr, nullptr, &size) != ERROR_SUCCESS) return -1;
  // The first query gave only the size. If the value grows before the second query, that one fails
  // and the result is -1.
  std::unique_ptr<BYTE[]> bytes(new (std::nothrow) BYTE[size + 1]);
  if (!bytes) return -1;
  if (RegQueryValueExA(key, name, nullptr, nullptr, bytes.get(), &size) != ERROR_SUCCESS) return -1;
  // A stored NUL makes no difference: the bytes A, B, 0 and the bytes A, B both give AB.
  std::size_t length = 0;
  while (length < size && bytes[length] != 0) ++length;
  out.assign(reinterpret_cast<const char*>(bytes.get()), length);
  return 1;
}

int CDLLWinReg::WriteSettingDword(const char* name, std::uint32_t value) {
  const LONG status =
      RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
  return status == ERROR_SUCCESS ? 1 : -1;
}

int CDLLWinReg::ReadSettingDword(const char* name, std::uint32_t* value) {
  std::uint32_t v = 0;
  DWORD size = sizeof v;
  // Reading into a local keeps the caller's value unchanged on failure. The size test refuses
  // shorter values, such as one of 2 bytes, which the query itself accepts.
  if (RegQueryValueExA(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &size) != ERROR_SUCCESS ||
      size != sizeof v) {
    return -1;
  }
  *value = v;
  return 1;
}

int CDLLWinReg::LoadAdapterSettings(CAdapterLink& link) {
  CDLLWinReg& settings = link.settings;
  std::string name;
  if (settings.ReadSettingString("AdapterName", name) != 1) {
    link.adapterName.clear();
    return -1;
  }
  // Leaves name, serial and rate in the link as they were, whereas a missing name clears the name.
  if (name == "No CAN") return -1;
  link.adapterName = name;
  std::string serial;
  // A missing serial is no failure: it becomes empty and loading goes on to the rate.
  link.adapterSerial = settings.ReadSettingString("AdapterSerial", serial) == 1 ? serial : std::string();
  std::uint32_t rate = 0;
  if (settings.ReadSettingDword("AdapterBaudrate", &rate) != 1) return -1;
  link.adapterBaudrate = static_cast<std::int32_t>(rate);
  return 1;
}
