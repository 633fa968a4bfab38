// The sensor devices' commands, settings requests, settings block and data
// samples, as the panel sends and reads them and as the devices answer them.
// Every multi-byte value is little-endian.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace sensor {

// Commands without a value travel as CAN_SendCommand's four bytes:
// command, 0, 0, 0x04.
inline constexpr std::uint8_t SetReset = 0xF0;
inline constexpr std::uint8_t SetDefault = 0xF5;
inline constexpr std::uint8_t ResCommand = 0xE5;
inline constexpr std::uint8_t TxRun = 0xE8;
inline constexpr std::uint8_t TxStop = 0xE9;
inline constexpr std::uint8_t TestRun = 0xE6;
inline constexpr std::uint8_t TestStop = 0xE7;

// Commands with a value travel as CAN_SendData with exactly their bytes.
inline constexpr std::uint8_t SetA = 0xF1;                 // F1 lo hi, 0..1023
inline constexpr std::uint8_t SetB = 0xF2;
inline constexpr std::uint8_t SetC = 0xF3;
inline constexpr std::uint8_t SetPositive = 0xEF;          // EF value
inline constexpr std::uint8_t SetNegative = 0xEE;          // EE value
inline constexpr std::uint8_t SetDelay = 0xED;             // ED value
inline constexpr std::uint8_t SetDataSendPosition = 0xEB;  // EB lo hi
inline constexpr std::uint8_t SetAdcReadPosition = 0xEC;   // EC position&0xFF 04

// Requests (one byte) and their replies.
inline constexpr std::uint8_t GetSettingsSize = 0x13;  // uint16 size, 20 ms
inline constexpr std::uint8_t GetSettings = 0x14;      // DeviceSettings, 50 ms

inline constexpr std::uint8_t SampleDeviceId = 0x81;  // the device whose samples the panel decodes
inline constexpr std::uint8_t FirstScanId = 0x80;
inline constexpr std::uint8_t LastScanId = 0x89;

inline constexpr std::size_t DeviceSettingsSize = 13;
inline constexpr std::size_t SensorSampleSize = 6;

struct DeviceSettings {
  std::uint16_t a = 0;  // 0..1023
  std::uint16_t b = 0;
  std::uint16_t c = 0;
  std::uint8_t adcReadPosition = 0;
  std::uint8_t reserved = 0;  // byte 7; the panel does not use it
  std::uint16_t dataSendPosition = 0;
  std::uint8_t negative = 0;  // comes before positive in the block
  std::uint8_t positive = 0;
  std::uint8_t delay = 0;

  bool operator==(const DeviceSettings&) const = default;
};

struct SensorSample {
  std::uint16_t value1 = 0;
  std::uint16_t value2 = 0;
  std::uint16_t value3 = 0;

  bool operator==(const SensorSample&) const = default;
};

inline std::array<std::uint8_t, DeviceSettingsSize> EncodeSettings(const DeviceSettings& s) {
  return {static_cast<std::uint8_t>(s.a), static_cast<std::uint8_t>(s.a >> 8),
          static_cast<std::uint8_t>(s.b), static_cast<std::uint8_t>(s.b >> 8),
          static_cast<std::uint8_t>(s.c), static_cast<std::uint8_t>(s.c >> 8),
          s.adcReadPosition, s.reserved,
          static_cast<std::uint8_t>(s.dataSendPosition),
          static_cast<std::uint8_t>(s.dataSendPosition >> 8),
          s.negative, s.positive, s.delay};
}

// Null unless exactly DeviceSettingsSize bytes are given.
inline std::optional<DeviceSettings> DecodeSettings(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != DeviceSettingsSize) return std::nullopt;
  auto u16 = [&](std::size_t i) {
    return static_cast<std::uint16_t>(bytes[i] | (bytes[i + 1] << 8));
  };
  DeviceSettings s;
  s.a = u16(0);
  s.b = u16(2);
  s.c = u16(4);
  s.adcReadPosition = bytes[6];
  s.reserved = bytes[7];
  s.dataSendPosition = u16(8);
  s.negative = bytes[10];
  s.positive = bytes[11];
  s.delay = bytes[12];
  return s;
}

inline std::array<std::uint8_t, SensorSampleSize> EncodeSample(const SensorSample& s) {
  return {static_cast<std::uint8_t>(s.value1), static_cast<std::uint8_t>(s.value1 >> 8),
          static_cast<std::uint8_t>(s.value2), static_cast<std::uint8_t>(s.value2 >> 8),
          static_cast<std::uint8_t>(s.value3), static_cast<std::uint8_t>(s.value3 >> 8)};
}

// The caller hands at least SensorSampleSize bytes; the first six are used.
inline SensorSample DecodeSample(const std::uint8_t* bytes) {
  return {static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8)),
          static_cast<std::uint16_t>(bytes[2] | (bytes[3] << 8)),
          static_cast<std::uint16_t>(bytes[4] | (bytes[5] << 8))};
}

// ---- payloads of the commands with a value ----------------------------------

// SetA, SetB, SetC: command, low, high byte of a value 0..1023.
inline std::vector<std::uint8_t> ParameterPayload(std::uint8_t command, std::uint16_t value) {
  return {command, static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8)};
}

// SetPositive, SetNegative, SetDelay: command, value.
inline std::vector<std::uint8_t> BytePayload(std::uint8_t command, std::uint8_t value) {
  return {command, value};
}

// The field's unsigned value taken modulo 65536: 70000 -> EB 70 11.
inline std::vector<std::uint8_t> DataSendPositionPayload(std::uint32_t position) {
  return {SetDataSendPosition, static_cast<std::uint8_t>(position),
          static_cast<std::uint8_t>(position >> 8)};
}

// 0x400 | (position & 0xFF), little-endian: 300 -> EC 2C 04.
inline std::vector<std::uint8_t> AdcReadPositionPayload(std::uint32_t position) {
  return {SetAdcReadPosition, static_cast<std::uint8_t>(position & 0xFF), 0x04};
}

}  // namespace sensor
