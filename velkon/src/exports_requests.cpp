// Request exports: frames to the devices and bytes from the receive channels.
#include "can_handle.h"
#include "channels.h"
#include "library_message.h"
#include "rx_buffer_usb.h"
#include "usb_protocol.h"

#include "mfc/sync.h"
#include "sensor/bus_protocol.h"
#include "velkon.h"

#include <cstring>

namespace {

constexpr std::uint8_t kPing = sensor::Ping;
constexpr DWORD kSendTimeoutMs = 20000;
constexpr DWORD kPingTimeoutMs = 100;

// False when the full queue refused the frame; the warning's result then
// goes to *warningResult when given.
bool QueueCanFrame(CCanHandle* handle, std::uint8_t deviceId, const std::uint8_t* payload, std::uint8_t length,
                   int* warningResult = nullptr) {
  std::uint8_t frame[kMaxHostFrame];
  const int n = CUSBProtocol::BuildHostFrame(kTransmitCanFrameCommand, deviceId, 0, 1, payload, length, frame);
  return handle->link.txQueue.QueueTx(frame, n, warningResult);
}

}  // namespace

extern "C" {

// Queues one frame and waits up to 20 seconds for sentEvent. The result is that of the wait, 0
// (WAIT_OBJECT_0) when signalled and 258 (WAIT_TIMEOUT) when not; a call refused before the wait
// returns the result of the warning instead.
VELKON_API std::uint32_t CAN_SendData(CAN_HANDLE handle, std::uint8_t deviceId, const std::uint8_t* txData,
                                      std::uint8_t txLength) {
  if (handle == nullptr) return static_cast<std::uint32_t>(LibraryMessageBox("CAN adapter handle is lost!"));
  // Bytes that are not there are refused like too many of them.
  if (txLength > 8 || (txData == nullptr && txLength > 0)) {
    return static_cast<std::uint32_t>(LibraryMessageBox("data size must be 0..8 bytes"));
  }
  if (handle->link.adapterCount <= 0) {
    return static_cast<std::uint32_t>(LibraryMessageBox("CAN adapter not connected!"));
  }
  CTxBufferUSB& queue = handle->link.txQueue;
  // Must come before the frame is queued: a signal left from an earlier send would end the wait at
  // once, and a reset after queuing could wipe out this frame's own signal.
  ResetEvent(queue.sentEvent);
  std::uint8_t payload[8] = {};
  if (txLength > 0) std::memcpy(payload, txData, txLength);
  int warningResult = 0;
  if (!QueueCanFrame(handle, deviceId, payload, txLength, &warningResult)) {
    return static_cast<std::uint32_t>(warningResult);
  }
  return WaitForSingleObject(queue.sentEvent, kSendTimeoutMs);
}

// Unlike CAN_SendData this does not wait for the send: 1 means that the frame was queued, -1 that
// the handle is null or the queue refused it.
VELKON_API int CAN_SendCommand(CAN_HANDLE handle, std::uint8_t deviceId, std::uint8_t command, std::uint8_t param1,
                               std::uint8_t param2) {
  if (handle == nullptr) return -1;
  const std::uint8_t payload[4] = {command, param1, param2, 0x04};
  return QueueCanFrame(handle, deviceId, payload, sizeof payload) ? 1 : -1;
}

VELKON_API int CAN_ReadData(CAN_HANDLE handle, std::int32_t deviceId, std::uint8_t* rxData, std::uint8_t maxLength) {
  if (handle == nullptr || (rxData == nullptr && maxLength > 0)) return -1;
  // The ID is not cut to 8 bits here: 261 gives key 2088 and so does not match a channel opened on
  // ID 5, key 40.
  const std::int64_t wanted = ChannelKey(deviceId);
  // Held over the read as well, so that the channel found can't be destroyed before ChannelRead is
  // done with it.
  std::lock_guard<std::mutex> dispatch(handle->link.dispatchLock);
  CVariables& table = handle->channelTable;
  const std::int32_t count = table.Count();
  for (std::int32_t i = 0; i < count; ++i) {
    std::int64_t key = 0;
    CRxBufferUSB* channel = nullptr;
    if (!table.Entry(i, &key, &channel)) break;
    // A request's own channel holds its reply, not the host's data.
    if (key != wanted || channel == nullptr || channel->temporary) continue;
    return channel->ChannelRead(rxData, maxLength);
  }
  return 0;
}

// Sends a request and waits for the reply on a temporary channel whose threshold is rxLength.
// Returns 1 when the reply was read, -1 for a null argument, a time-out or a failed read, and 0
// when the request is too long, the channel can't be created or the wait fails. A refused send is
// not reported separately; the wait still follows.
VELKON_API int CAN_ReadDevice(CAN_HANDLE handle, std::uint8_t deviceId, std::uint8_t* rxData, std::uint16_t rxLength,
                              const std::uint8_t* txData, std::uint16_t txLength, std::uint32_t timeoutMs) {
  if (handle == nullptr) return -1;
  CEvent replyEvent(FALSE, FALSE);
  if (txLength > 8) {
    MessageBoxA(0, "velkon->CAN_ReadDevice: data_length to large!", nullptr, MB_OK);
    return 0;
  }
  if ((rxData == nullptr && rxLength > 0) || (txData == nullptr && txLength > 0)) return -1;
  std::uint8_t request[8] = {};
  if (txLength > 0) std::memcpy(request, txData, txLength);

  // The channel exists before the request leaves, so no reply can be missed.
  CRxBufferUSB* channel = nullptr;
  if (AddChannel(handle, &replyEvent, deviceId, rxLength, /*temporary=*/true, &channel) != 1) return 0;
  CAN_SendData(handle, deviceId, request, static_cast<std::uint8_t>(txLength));

  int result;
  // The time-out starts once CAN_SendData has returned, and that call has a wait of its own. A
  // reply that came meanwhile has left the event signalled, so this wait then ends at once.
  switch (WaitForSingleObject(replyEvent.m_hObject, timeoutMs)) {
    case WAIT_OBJECT_0: {
      std::lock_guard<std::mutex> dispatch(handle->link.dispatchLock);
      result = channel->ChannelRead(rxData, rxLength) == 0 ? 1 : -1;
      break;
    }
    case WAIT_TIMEOUT:
      result = -1;
      break;
    default:
      result = 0;
      break;
  }
  // The channel was given the address of replyEvent, a local, so it has to leave the table before
  // this function returns. The read above has released the dispatch lock by now, which this call
  // takes again.
  RemoveChannelObject(handle, channel);
  return result;
}

// One byte serves as request and reply, since CAN_ReadDevice copies the request before it reads
// the answer. A time-out gives -1, not 0, so it too reaches the comparison, with the ping byte
// still in place.
VELKON_API int CAN_CheckDevice(CAN_HANDLE handle, std::uint8_t deviceId) {
  if (handle == nullptr) return -1;
  std::uint8_t exchange = kPing;
  if (CAN_ReadDevice(handle, deviceId, &exchange, 1, &exchange, 1, kPingTimeoutMs) == 0) return 0;
  return exchange == sensor::PresenceAnswer ? 1 : 0;
}

}  // extern "C"
