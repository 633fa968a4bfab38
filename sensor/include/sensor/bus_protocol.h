// Device IDs and the library's requests to the devices on the CAN bus, shared
// by the adapter library and the device firmware of the simulated bench.
#pragma once

#include <cstdint>

namespace sensor {

inline constexpr std::uint8_t BroadcastId = 0xFF;  // every device
inline constexpr std::uint8_t BootloaderId = 0x00;  // a device's bootloader

// Presence request: one byte, answered with one byte PresenceAnswer (100 ms).
inline constexpr std::uint8_t Ping = 0x0F;
inline constexpr std::uint8_t PresenceAnswer = 0x5A;
static_assert(PresenceAnswer != Ping, "a silent echo must not read as presence");

// Name requests of the device scan: GetNameLength is answered with the name's
// length (uint16, little-endian), GetName with exactly that many name bytes.
inline constexpr std::uint8_t GetNameLength = 0x05;
inline constexpr std::uint8_t GetName = 0x06;

// Bus bit rate to all devices: SetBusBitRate, rate low byte, rate high byte
// (kbit/s; 0 is AUTO).
inline constexpr std::uint8_t SetBusBitRate = 0x1C;

}  // namespace sensor
