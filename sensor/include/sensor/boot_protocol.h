// Requests of the firmware updater to a device's application and to its
// bootloader, shared by the adapter library and the simulated bench. The
// bootloader answers at BootloaderId; addresses travel high byte first.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sensor {

// To the device's application.
// EnterBootloader: one reply byte, BootEntered (the bootloader answers at
// BootloaderId from now on), NoBootloader, or any other byte (refused).
inline constexpr std::uint8_t EnterBootloader = 0xAA;
inline constexpr std::uint8_t BootEntered = 0xAA;
inline constexpr std::uint8_t NoBootloader = 0xAB;
// SetDeviceId, newId: the reply byte equals newId once the device has taken it.
inline constexpr std::uint8_t SetDeviceId = 0x16;
// SetNameChar, index (0 to 31), character: one reply byte once stored.
inline constexpr std::uint8_t SetNameChar = 0x17;
inline constexpr std::size_t kDeviceNameSize = 32;

// To the bootloader. Ping (bus_protocol.h) is answered too.
// GetBootVersion: two reply bytes, the version and a flags byte.
inline constexpr std::uint8_t GetBootVersion = 0xFF;
inline constexpr std::uint8_t kBootFlagBsb = 0x01;  // flags bit 0: BSB record supported
// BootRange, startHi, startLo, endHi, endLo: a range to program (empty reply
// frame, then the data blocks) or to read back (the range's bytes).
inline constexpr std::uint8_t BootRange = 0x00;
// BootSelect, memory, 0: the next range goes to that memory (one reply byte,
// 0x00 accepted); BootSelect, kBsbMemory, 0 is the first step of the BSB record.
inline constexpr std::uint8_t BootSelect = 0x01;
inline constexpr std::uint8_t kBsbMemory = 0x04;
// BootLaunch, 0: the device leaves its bootloader and runs its application.
inline constexpr std::uint8_t BootLaunch = 0x03;
// Acknowledgements of a program block: accepted, and accepted at the end of a
// page (good for a full block only).
inline constexpr std::uint8_t kBlockAccepted = 0x00;
inline constexpr std::uint8_t kBlockAcceptedPage = 0x02;
inline constexpr std::size_t kBootBlockSize = 8;

}  // namespace sensor
