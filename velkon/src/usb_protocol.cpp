/*
 * Assembles one command frame in the caller's buffer, giving the header an inverted check and the
 * data a plain sum.
 */
#include "usb_protocol.h"

#include <cstring>

int CUSBProtocol::BuildHostFrame(std::uint8_t command, std::uint8_t param1, std::uint8_t param2,
                                 std::uint8_t param3, const std::uint8_t* data, std::uint8_t length,
                                 std::uint8_t* out) {
  out[0] = kHostSync;
  out[1] = command;
  out[2] = param1;
  out[3] = param2;
  out[4] = param3;
  out[5] = length;
  // The sum is formed as int and cut to a byte after inversion: F5 + 81 + 00 + 01 + 01 = 178, low
  // byte 78, inverted 87.
  out[6] = static_cast<std::uint8_t>(~(out[1] + out[2] + out[3] + out[4] + out[5]));
  std::uint8_t dataSum = 0;
  if (length > 0) {
    std::memcpy(out + 7, data, length);
    for (std::size_t i = 0; i < length; ++i) dataSum = static_cast<std::uint8_t>(dataSum + data[i]);
  }
  out[7 + length] = dataSum;
  return length + 8;
}
