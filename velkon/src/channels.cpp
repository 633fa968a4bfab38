/*
 * Adds receive channels to a handle's table and removes them. Adding builds the channel first and
 * takes the dispatch lock just for the append, while a removal holds the lock over search, delete
 * and table change. The two single removals share one search and differ in the match test. Neither
 * changes openChannelCount, which is left to the caller; removing all channels sets it to 0.
 */
#include "channels.h"

#include "can_handle.h"
#include "library_message.h"
#include "rx_buffer_usb.h"

#include <new>

int AddChannel(CCanHandle* handle, CEvent* event, std::int32_t deviceId, std::int32_t threshold, bool temporary,
               CRxBufferUSB** created) {
  CRxBufferUSB* channel = new (std::nothrow) CRxBufferUSB(event, threshold, temporary);
  if (channel == nullptr) return -1;
  if (!channel->HasBuffer()) LibraryMessageBox("Error, No Memory!", MB_ICONERROR);
  {
    std::lock_guard<std::mutex> dispatch(handle->link.dispatchLock);
    handle->channelTable.Append(ChannelKey(deviceId), channel);
  }
  if (created) *created = channel;
  return 1;
}

namespace {

// Caller holds the dispatch lock.
template <typename Match>
int RemoveFirst(CCanHandle* handle, Match match) {
  CVariables& table = handle->channelTable;
  const std::int32_t count = table.Count();
  for (std::int32_t i = 0; i < count; ++i) {
    std::int64_t key = 0;
    CRxBufferUSB* channel = nullptr;
    if (!table.Entry(i, &key, &channel)) break;
    if (!match(key, channel)) continue;
    delete channel;
    table.RemoveAt(i);
    return 1;
  }
  return 0;
}

}  // namespace

int RemoveChannel(CCanHandle* handle, std::uint8_t deviceId) {
  const std::int64_t wanted = ChannelKey(deviceId);
  std::lock_guard<std::mutex> dispatch(handle->link.dispatchLock);
  return RemoveFirst(handle, [wanted](std::int64_t key, const CRxBufferUSB* channel) {
    // A temporary channel belongs to a request that may still wait on it, so closing the same ID
    // skips it. ID 5 looks for key 40.
    return key == wanted && (channel == nullptr || !channel->temporary);
  });
}

int RemoveChannelObject(CCanHandle* handle, CRxBufferUSB* target) {
  std::lock_guard<std::mutex> dispatch(handle->link.dispatchLock);
  return RemoveFirst(handle, [target](std::int64_t, const CRxBufferUSB* channel) { return channel == target; });
}

int RemoveAllChannels(CCanHandle* handle) {
  {
    std::lock_guard<std::mutex> dispatch(handle->link.dispatchLock);
    CVariables& table = handle->channelTable;
    // Backwards, so that a removal does not move the entries still to visit: taking out position 2
    // leaves 1 and 0 where they are.
    for (std::int32_t i = table.Count() - 1; i >= 0; --i) {
      std::int64_t key = 0;
      CRxBufferUSB* channel = nullptr;
      if (!table.Entry(i, &key, &channel)) continue;
      delete channel;
      table.RemoveAt(i);
    }
    handle->openChannelCount = 0;
  }
  return 1;
}
