/*
 * Packs commands for one sensor device and reads its settings block in two requests, size first
 * and contents second. The reply lands in a temporary copy, so the caller's record is replaced
 * only after both requests succeed.
 */
#include "device_link.h"

#include <algorithm>
#include <array>

void SendPlainCommand(CAN_HANDLE handle, std::uint8_t deviceId, std::uint8_t command) {
  CAN_SendCommand(handle, deviceId, command, 0, 0);
}

void SendWordCommand(CAN_HANDLE handle, std::uint8_t deviceId, std::uint8_t command,
                     std::uint16_t value) {
  const auto payload = sensor::ParameterPayload(command, value);
  CAN_SendData(handle, deviceId, payload.data(), static_cast<std::uint8_t>(payload.size()));
}

void SendByteCommand(CAN_HANDLE handle, std::uint8_t deviceId, std::uint8_t command,
                     std::uint8_t value) {
  const auto payload = sensor::BytePayload(command, value);
  CAN_SendData(handle, deviceId, payload.data(), static_cast<std::uint8_t>(payload.size()));
}

bool ReadDeviceSettings(CAN_HANDLE handle, std::uint8_t deviceId, sensor::DeviceSettings& record) {
  std::uint8_t sizeReply[2] = {};
  const std::uint8_t sizeRequest = sensor::GetSettingsSize;
  if (CAN_ReadDevice(handle, deviceId, sizeReply, sizeof sizeReply, &sizeRequest, 1, 20) != 1) {
    return false;
  }
  // The size arrives low byte first: 0x0D, 0x00 is 13, while 0x2C, 0x01 is 300 and is cut to 13
  // below.
  const std::size_t announced = static_cast<std::size_t>(sizeReply[0] | (sizeReply[1] << 8));
  const std::size_t length = std::min(announced, sensor::DeviceSettingsSize);
  if (length == 0) return false;
  // A shorter block changes only its own bytes of the record.
  auto block = sensor::EncodeSettings(record);
  const std::uint8_t settingsRequest = sensor::GetSettings;
  if (CAN_ReadDevice(handle, deviceId, block.data(), static_cast<std::uint16_t>(length),
                     &settingsRequest, 1, 50) != 1) {
    return false;
  }
  record = *sensor::DecodeSettings(block);
  return true;
}
