/*
 * Takes a device-change notification apart into the registry key of the device it names. The
 * caller feeds each result into the next step: name, path, hardware ID with serial, key path.
 * Missing pieces come out as empty strings, so the caller checks both parts before it uses the
 * key.
 */
#include "hot_plug_path.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

std::optional<std::string> InterfaceName(const DEV_BROADCAST_HDR* header) {
  if (header == nullptr || header->dbch_devicetype != DBT_DEVTYP_DEVICEINTERFACE) return std::nullopt;
  constexpr std::size_t kNameAt = offsetof(DEV_BROADCAST_DEVICEINTERFACE_A, dbcc_name);
  // Unlike nullopt, an empty name lets the handler go on: it opens no key but still pauses after
  // an arrival.
  if (header->dbch_size <= kNameAt) return std::string();
  const char* name = reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_A*>(header)->dbcc_name;
  // The size bounds the scan in case the name has no terminator.
  return std::string(name, strnlen(name, header->dbch_size - kNameAt));
}

std::string HotPlugDevicePath(const std::string& name) {
  std::string path = ": ";
  path.reserve(name.size() + 2);
  for (char c : name) {
    if (c == '\r' || c == '\n') continue;
    path += c == '#' ? '\\' : c;
  }
  if (const auto vid = path.find("VID_"); vid != std::string::npos) path.erase(0, vid);
  // The replacement above has already turned the "#{" before the class GUID into "\{".
  const auto brace = path.find("\\{");
  return brace == std::string::npos ? std::string() : path.substr(0, brace);
}

HotPlugDevice SplitHotPlugPath(const std::string& path) {
  std::string text = path;
  if (const auto vid = text.find("Vid_"); vid != std::string::npos) text.erase(0, vid);
  const auto slash = text.find('\\');
  if (slash == std::string::npos) return {std::string(), text};
  return {text.substr(0, slash), text.substr(slash + 1)};
}

std::string InstanceKeyPath(const HotPlugDevice& device) {
  return "SYSTEM\\CurrentControlSet\\Enum\\USB\\" + device.hardwareId + "\\" + device.serial;
}

int SpeedComboIndex(int kbitRate) {
  // The order must match the speed box's entries: 250 is found at index 4.
  static constexpr int kRates[] = {0, 100, 125, 200, 250, 500, 1000};
  const auto it = std::find(std::begin(kRates), std::end(kRates), kbitRate);
  return it == std::end(kRates) ? -1 : static_cast<int>(it - std::begin(kRates));
}
