#include "device_link.h"

std::optional<DeviceSelection> SelectionAt(CAN_HANDLE handle, int position) {
  if (position < 0 || position >= kSettingsRecords) return std::nullopt;
  const int id = CAN_ReturnDeviceID(handle, position);
  if (id < 0 || id > 0xFF) return std::nullopt;
  return DeviceSelection{position, static_cast<std::uint8_t>(id)};
}
