// Bus bit rate and the adapter's sync timer.
#include "adapter_link.h"
#include "can_handle.h"
#include "library_message.h"
#include "usb_protocol.h"

#include "velkon.h"

#include <iterator>

namespace {

constexpr std::uint8_t kBroadcastId = 255;
constexpr std::uint8_t kSetBusBitRate = 0x1C;
constexpr DWORD kPauseMs = 10;

struct Rate {
  std::int32_t kbit;
  std::uint8_t adapterCode;
};
// Ascending; a request takes the highest rate not above it.
constexpr Rate kRates[] = {{0, 1}, {100, 2}, {125, 3}, {200, 4}, {250, 5}, {500, 6}, {1000, 7}};

struct Prescaler {
  std::int32_t divider;
  std::uint8_t code;
};
// Dividers must match exactly and are not rounded: 256 gives code 6, while 16 matches no entry and
// is refused.
constexpr Prescaler kPrescalers[] = {{0, 0},   {1, 1},    {8, 2},   {32, 3},
                                     {64, 4}, {128, 5}, {256, 6}, {1024, 7}};

void QueueHostFrame(CTxBufferUSB& queue, std::uint8_t command, std::uint8_t p1, std::uint8_t p2, std::uint8_t p3,
                    const std::uint8_t* data, std::uint8_t length) {
  std::uint8_t frame[kMaxHostFrame];
  const int n = CUSBProtocol::BuildHostFrame(command, p1, p2, p3, data, length, frame);
  queue.QueueTx(frame, n);
}

}  // namespace

int CAdapterLink::SetBitRate(std::int32_t kbitRate) {
  std::int32_t rate = kbitRate;
  std::uint8_t code = kSetAdapterBitRateAuto;
  // A negative request is not snapped: it keeps its value, and the adapter gets the automatic
  // code.
  if (kbitRate >= 0) {
    // The last entry not above the request wins: 300 passes 0, 100, 125, 200 and 250, which leaves
    // rate 250 and code 5. Requests from 1 to 99 become 0 with code 1, and those above 1000 become
    // 1000.
    for (const Rate& r : kRates) {
      if (r.kbit <= kbitRate) {
        rate = r.kbit;
        code = r.adapterCode;
      }
    }
  }
  // The rate travels low byte first: 500 is 0x01F4 and is sent as F4, then 01.
  const std::uint8_t busPayload[3] = {kSetBusBitRate, static_cast<std::uint8_t>(rate & 0xFF),
                                      static_cast<std::uint8_t>((rate >> 8) & 0xFF)};
  // CAN nodes can only talk at a common bit rate, so the devices are told before the adapter
  // switches. In the other order this broadcast would go out at a rate they do not use yet. No
  // answer is awaited for either frame.
  QueueHostFrame(txQueue, kTransmitCanFrameCommand, kBroadcastId, 0, 1, busPayload, sizeof busPayload);
  Sleep(kPauseMs);
  QueueHostFrame(txQueue, code, 0, 0, 0, nullptr, 0);
  adapterBaudrate = rate;
  activeRate = rate;
  settings.WriteSettingDword("AdapterBaudrate", static_cast<std::uint32_t>(rate));
  Sleep(kPauseMs);
  return rate;
}

extern "C" {

VELKON_API int USBCAN_SetBaudrate(CAN_HANDLE handle, std::uint16_t kbitRate) {
  if (handle == nullptr) return -1;
  // The argument is unsigned, so the automatic branch is not reached from here, and the snapped
  // rate is at most 1000 and fits the cast.
  return static_cast<std::uint16_t>(handle->link.SetBitRate(kbitRate));
}

VELKON_API int USBCAN_RunSyncTimer(CAN_HANDLE handle, std::int32_t prescaler, std::uint8_t periodCount) {
  if (handle == nullptr) return -1;
  const Prescaler* found = nullptr;
  for (const Prescaler& p : kPrescalers) {
    if (p.divider == prescaler) found = &p;
  }
  if (found == nullptr) {
    LibraryMessageBox("velkon: Error, prescaler value is wrong.");
    return -1;
  }
  QueueHostFrame(handle->link.txQueue, kSyncTimerCommand, found->code, periodCount, 0, nullptr, 0);
  Sleep(kPauseMs);
  return 1;
}

}  // extern "C"
