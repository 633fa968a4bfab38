/*
 * Exchanges single blocking requests with a device and its bootloader and turns the replies into
 * small result codes, some of them after a message box. Requests to enter the bootloader and to
 * read a block go to targetId, while pings and version requests go to the fixed bootloader ID.
 * What a version reply says is left in the conversation's atomics, where the dialog and its
 * workers pick it up.
 */
#include "isp.h"

#include "library_message.h"

#include "sensor/boot_protocol.h"
#include "sensor/bus_protocol.h"
#include "win/sync.h"

#include <string>

namespace {

constexpr int kPingsPerBootPing = 10;
constexpr int kVersionTries = 10;
constexpr int kBootPingsPerCheck = 3;
constexpr DWORD kPingTimeoutMs = 100;
constexpr DWORD kVersionTimeoutMs = 20;
constexpr DWORD kEnterTimeoutMs = 200;
constexpr DWORD kReadBackTimeoutMs = 100;
constexpr int kSupportedBootVersion = 5;

constexpr const char* kNoBootloaderText =
    "ISP: The remote device procedure 'BootLoader' not answer. \n"
    "Probably, 'BootLoader' subroutine is not flashed to device before. \n"
    "In this case, remote firmware update not possible. \n"
    "Need write CAN Bootloader firmware to chip by use any programmer.";

int Request(CISP* isp, std::uint8_t deviceId, std::uint8_t* rx, std::uint16_t rxLength, const std::uint8_t* tx,
            std::uint16_t txLength, DWORD timeoutMs) {
  return CAN_ReadDevice(isp->handle, deviceId, rx, rxLength, tx, txLength, timeoutMs);
}

}  // namespace

CISP::CISP() {
  searchDoneEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  ResetEvent(searchDoneEvent);
}

CISP::~CISP() {
  if (searchDoneEvent != nullptr) CloseHandle(searchDoneEvent);
}

int EnterBootloaderRequest(CISP* isp) {
  const std::uint8_t request[1] = {sensor::EnterBootloader};
  std::uint8_t reply[1] = {0};
  const int result = Request(isp, isp->targetId, reply, 1, request, 1, kEnterTimeoutMs);
  if (result == -1) {
    LibraryMessageBox("Device do not answer.");
    return -1;
  }
  // Any other failure returns 0 without a message.
  if (result != 1) return 0;
  if (reply[0] == sensor::NoBootloader) {
    LibraryMessageBox(std::string("Device do not have on board 'Bootloader' f/w module.") +
                      "\r\nRemote firmware update impossible.");
    return 0;
  }
  return reply[0] == sensor::BootEntered ? 1 : 0;
}

int BootPing(CISP* isp) {
  for (int i = 0; i < kPingsPerBootPing; ++i) {
    std::uint8_t exchange = sensor::Ping;
    // One byte serves as both request and reply, and the result is dropped: the return value comes
    // from the version requests below.
    Request(isp, sensor::BootloaderId, &exchange, 1, &exchange, 1, kPingTimeoutMs);
  }
  const std::uint8_t request[1] = {sensor::GetBootVersion};
  int result = -1;
  for (int i = 0; i < kVersionTries; ++i) {
    std::uint8_t reply[2] = {0, 0};
    result = Request(isp, sensor::BootloaderId, reply, 2, request, 1, kVersionTimeoutMs);
    // Only a complete reply is stored, so after ten misses both fields keep what an earlier call
    // left in them.
    if (result == 1) {
      isp->bootVersion = reply[0];
      isp->bsbSupported = (reply[1] & sensor::kBootFlagBsb) != 0 ? 1 : 0;
      break;
    }
  }
  return result;
}

int CheckBootloader(CISP* isp) {
  int result = -1;
  for (int i = 0; i < kBootPingsPerCheck; ++i) {
    result = BootPing(isp);
    // A bootloader that answers without the flag is asked in all three rounds, and the last round
    // then decides the result.
    if (result == 1 && isp->bsbSupported == 1) break;
  }
  if (result != 1) {
    LibraryMessageBox(kNoBootloaderText);
    return 0;
  }
  // An old version only warns; the caller still gets 1 and may go on.
  if (isp->bootVersion < kSupportedBootVersion) {
    LibraryMessageBox("ISP: The device Bootloader module have old version: " + std::to_string(isp->bootVersion) +
                      "!\t\t\t\t\t   \nPossible wrong operation. Current supported version: " +
                      std::to_string(kSupportedBootVersion) + "\nRecommended update Bootloader.");
  }
  return 1;
}

int ReadBootBlock(CISP* isp, std::uint16_t startAddress, std::uint16_t length, std::uint8_t* buffer) {
  if (length == 0) return 0;
  // The range sent is inclusive, high bytes first: start 0x01F0 with length 16 ends at 0x01FF and
  // goes out as 01 F0 01 FF. The cast wraps, so 0xFFF8 with length 16 ends at 0x0007.
  const auto end = static_cast<std::uint16_t>(startAddress + length - 1);
  const std::uint8_t request[5] = {sensor::BootRange, static_cast<std::uint8_t>(startAddress >> 8),
                                   static_cast<std::uint8_t>(startAddress), static_cast<std::uint8_t>(end >> 8),
                                   static_cast<std::uint8_t>(end)};
  return Request(isp, isp->targetId, buffer, length, request, sizeof request, kReadBackTimeoutMs) == 1 ? 1 : -1;
}
