// Channel operations on a handle's table. Each takes link.dispatchLock, then
// the table's lock per entry, so no frame is dispatched while the table
// changes, and a channel is destroyed only under the dispatch lock.
#pragma once

#include <cstdint>

class CCanHandle;
class CEvent;
class CRxBufferUSB;

// Key of the channels of a device ID when they are added or looked up: the ID
// times 8, wide enough that no ID a caller passes wraps onto another ID's key.
inline std::int64_t ChannelKey(std::int32_t deviceId) { return static_cast<std::int64_t>(deviceId) * 8; }

// Adds a channel on deviceId with that event and threshold. 1; -1 when the
// channel object can't be created. `created` receives the channel; a
// temporary channel (a request's own) is never closed by RemoveChannel.
int AddChannel(CCanHandle* handle, CEvent* event, std::int32_t deviceId, std::int32_t threshold,
               bool temporary = false, CRxBufferUSB** created = nullptr);
// Removes and destroys the first host channel with key (deviceId mod 256) * 8.
// 1 removed; 0 not found.
int RemoveChannel(CCanHandle* handle, std::uint8_t deviceId);
// Removes and destroys exactly this channel. 1 removed; 0 not in the table.
int RemoveChannelObject(CCanHandle* handle, CRxBufferUSB* channel);
// Removes and destroys every channel, last to first; openChannelCount := 0.
int RemoveAllChannels(CCanHandle* handle);
