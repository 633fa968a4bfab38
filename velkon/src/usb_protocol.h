// Frames from the PC to the adapter.
//
// HostFrame, L + 8 bytes:
//   0xAA, command, param1, param2, param3, L, ~(sum of bytes 1..5), data[L],
//   sum of data (not inverted; 0 when L is 0).
#pragma once

#include <cstddef>
#include <cstdint>

// Host commands.
inline constexpr std::uint8_t kHostSync = 0xAA;
inline constexpr std::uint8_t kSyncTimerCommand = 0x08;         // param1 prescaler code, param2 period
inline constexpr std::uint8_t kTransmitCanFrameCommand = 0xF5;  // param1 device ID, 0, 1; CAN payload
// SetAdapterBitRate: the rate travels in the command code itself.
inline constexpr std::uint8_t kSetAdapterBitRateAuto = 0x01;

// Longest HostFrame the library builds: a CAN payload of 8 bytes.
inline constexpr std::size_t kMaxHostFrame = 8 + 8;

class CUSBProtocol {
 public:
  virtual ~CUSBProtocol() = default;

  // Writes the frame to `out` (at least length + 8 bytes) and returns its
  // length, length + 8. `data` may be null only when length is 0.
  // Example: BuildHostFrame(0xF5, 0x81, 0, 1, {0x0F}, 1, out) gives
  // AA F5 81 00 01 01 87 0F 0F and returns 9.
  static int BuildHostFrame(std::uint8_t command, std::uint8_t param1, std::uint8_t param2,
                            std::uint8_t param3, const std::uint8_t* data, std::uint8_t length,
                            std::uint8_t* out);
};
