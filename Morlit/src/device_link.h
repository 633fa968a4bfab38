// What the panel sends to and reads from one sensor device through velkon.
// Results of the sends are not used: velkon reports its failures itself.
#pragma once

#include "sensor/vocabulary.h"
#include "velkon.h"

#include <cstdint>
#include <optional>
#include <vector>

// The panel keeps settings records for the first eight scan positions.
inline constexpr int kSettingsRecords = 8;

// A command without a value: CAN_SendCommand's four bytes command, 0, 0, 0x04.
void SendPlainCommand(CAN_HANDLE handle, std::uint8_t deviceId, std::uint8_t command);
// Command, low byte, high byte of the value.
void SendWordCommand(CAN_HANDLE handle, std::uint8_t deviceId, std::uint8_t command,
                     std::uint16_t value);
// Command, value.
void SendByteCommand(CAN_HANDLE handle, std::uint8_t deviceId, std::uint8_t command,
                     std::uint8_t value);

// Asks the device for the size of its settings block (20 ms), then for the
// block (50 ms). The record changes only when a whole block of the announced
// size arrived; a device that announces more than 13 bytes is asked for 13,
// and a reply that then runs long leaves the record alone. True when it
// changed.
bool ReadDeviceSettings(CAN_HANDLE handle, std::uint8_t deviceId, sensor::DeviceSettings& record);

// The device a list position stands for: its settings record and its ID.
struct DeviceSelection {
  int index;
  std::uint8_t deviceId;
};
// Null when the position names no device with a record: CAN_ReturnDeviceID
// gave -1 (a status text of the scan, or results replaced by another scan),
// or a position past the eight records.
std::optional<DeviceSelection> SelectionAt(CAN_HANDLE handle, int position);
// As SelectionAt, from the IDs of an earlier scan kept by the panel.
std::optional<DeviceSelection> SelectionIn(const std::vector<int>& ids, int position);
// The IDs of the handle's last scan in scan order: CAN_ReturnDeviceID for each
// position that CAN_ReturnDeviceCount counts (-1 where it gives none).
std::vector<int> ScannedDeviceIds(CAN_HANDLE handle);
