// Receive channel, handler and filter exports.
#include "can_handle.h"
#include "channels.h"
#include "library_message.h"

#include "velkon.h"

namespace {
// %X of the ID as a signed 16-bit value widened to 32 bits.
unsigned HexId(std::int16_t deviceId) { return static_cast<unsigned>(static_cast<std::int32_t>(deviceId)); }

// Host threads may open and close channels at once.
void CountOpenChannels(CCanHandle* handle, std::int32_t delta) {
  // Takes the lock itself, so the caller must not hold it: a std::mutex can't be locked twice by
  // one thread. CloseWhenIdle reads the count under the same lock to decide whether to remove
  // channels.
  std::lock_guard<std::mutex> dispatch(handle->link.dispatchLock);
  handle->openChannelCount += delta;
}
}  // namespace

extern "C" {

// The host's channel gets threshold -1, where CAN_ReadDevice passes its reply length. The count
// goes up only once AddChannel has succeeded and released the lock. Returns -1 for a null handle
// or ID 0, and 0 after the message box.
VELKON_API int CAN_RxChannelOpen(CAN_HANDLE handle, CEvent* rxEvent, std::int16_t deviceId) {
  if (handle == nullptr || deviceId == 0) return -1;
  if (AddChannel(handle, rxEvent, deviceId, -1) != 1) {
    LibraryMessageBox(FormatText(
        "velkon: Can`t add new communication channel:\r\nDevice ID: 0x%X\r\nThis channel already Open.",
        HexId(deviceId)));
    return 0;
  }
  CountOpenChannels(handle, +1);
  return 1;
}

// Only a removal that found its channel lowers the count: with one channel open on an ID, a second
// close shows the box, returns 0 and leaves the count alone.
VELKON_API int CAN_RxChannelClose(CAN_HANDLE handle, std::int16_t deviceId) {
  if (handle == nullptr || deviceId == 0) return -1;
  if (RemoveChannel(handle, static_cast<std::uint8_t>(deviceId)) != 1) {
    LibraryMessageBox(FormatText(
        "velkon: Can`t close communication channel.\r\nDevice ID: 0x%X\r\nNot found in the channel list",
        HexId(deviceId)));
    return 0;
  }
  CountOpenChannels(handle, -1);
  return 1;
}

// A handle has one receive handler: a second call replaces the first, and passing null has the
// same effect as CAN_RemoveRxHandler.
VELKON_API int CAN_AddRxHandler(CAN_HANDLE handle, CAN_HANDLER rxHandler) {
  if (handle == nullptr) return -1;
  std::lock_guard<std::mutex> dispatch(handle->link.dispatchLock);
  handle->rxHandler = rxHandler;
  return 1;
}

VELKON_API void CAN_RemoveRxHandler(CAN_HANDLE handle) {
  if (handle == nullptr) return;
  std::lock_guard<std::mutex> dispatch(handle->link.dispatchLock);
  handle->rxHandler = nullptr;
}

// Stored apart from rxHandler, so setting or removing one leaves the other in place.
VELKON_API int CAN_AddEventHandler(CAN_HANDLE handle, CAN_HANDLER eventHandler) {
  if (handle == nullptr) return -1;
  std::lock_guard<std::mutex> dispatch(handle->link.dispatchLock);
  handle->eventHandler = eventHandler;
  return 1;
}

VELKON_API void CAN_RemoveEventHandler(CAN_HANDLE handle) {
  if (handle == nullptr) return;
  std::lock_guard<std::mutex> dispatch(handle->link.dispatchLock);
  handle->eventHandler = nullptr;
}

VELKON_API int CAN_SetRxFilter(CAN_HANDLE handle) {
  if (handle == nullptr) return -1;
  std::lock_guard<std::mutex> dispatch(handle->link.dispatchLock);
  return 1;
}

VELKON_API int CAN_SetRxMask(CAN_HANDLE handle) {
  if (handle == nullptr) return -1;
  std::lock_guard<std::mutex> dispatch(handle->link.dispatchLock);
  return 0;
}

VELKON_API int CAN_AddRxID(CAN_HANDLE handle) {
  if (handle == nullptr) return -1;
  return 0;
}

}  // extern "C"
