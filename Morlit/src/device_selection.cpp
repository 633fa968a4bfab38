/*
 * Maps list positions to device IDs, either from the handle's current scan results or from a saved
 * copy, and takes that copy.
 */
#include "device_link.h"

namespace {

std::optional<DeviceSelection> Selection(int position, int id) {
  // The range check comes before the narrowing cast, which would turn 0x181 into 0x81.
  if (id < 0 || id > 0xFF) return std::nullopt;
  return DeviceSelection{position, static_cast<std::uint8_t>(id)};
}

bool HasRecord(int position) { return position >= 0 && position < kSettingsRecords; }

}  // namespace

std::optional<DeviceSelection> SelectionAt(CAN_HANDLE handle, int position) {
  if (!HasRecord(position)) return std::nullopt;
  return Selection(position, CAN_ReturnDeviceID(handle, position));
}

std::optional<DeviceSelection> SelectionIn(const std::vector<int>& ids, int position) {
  // Negative positions are rejected first, because the cast would make them huge.
  if (!HasRecord(position) || static_cast<std::size_t>(position) >= ids.size()) return std::nullopt;
  return Selection(position, ids[static_cast<std::size_t>(position)]);
}

std::vector<int> ScannedDeviceIds(CAN_HANDLE handle) {
  std::vector<int> ids;
  const int count = CAN_ReturnDeviceCount(handle);
  // Entries of -1 are kept so that an index in the vector stays equal to the list position.
  for (int i = 0; i < count; ++i) ids.push_back(CAN_ReturnDeviceID(handle, i));
  return ids;
}
