// One receive channel: a byte queue that the receive thread fills with the
// payloads of one device ID and a host thread empties with CAN_ReadData or
// CAN_ReadDevice. Frame boundaries are not kept.
//
// Threads: ChannelWrite runs on the receive thread, ChannelRead on the reading
// host thread. Both are called with the link's dispatch lock held, so the
// channel cannot be destroyed under them.
// Locking: `lock` guards every field below it. It is the last lock in the
// order dispatch lock -> channel-table lock -> channel lock.
// rxEvent and temporary are fixed after construction.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

class CEvent;

class CRxBufferUSB {
 public:
  static constexpr std::int32_t kInitialCapacity = 2048;
  static constexpr std::int32_t kGrowStep = 256;
  // A write that would need more room than this drops everything queued.
  static constexpr std::int32_t kMaxCapacity = 65000;

  // threshold 0 signals every payload; otherwise the event is set once the
  // queued bytes reach it, after which it is 0 (below 0: the first payload).
  // A failed buffer allocation leaves a channel without buffer (HasBuffer()).
  CRxBufferUSB(CEvent* event, std::int32_t threshold, bool temporary);
  virtual ~CRxBufferUSB() = default;
  CRxBufferUSB(const CRxBufferUSB&) = delete;
  CRxBufferUSB& operator=(const CRxBufferUSB&) = delete;

  bool HasBuffer() const { return buffer != nullptr; }

  // Appends a payload of n bytes and signals by the threshold rule; returns
  // the bytes now queued. *eventMissing is set when the channel has no event
  // to signal, so the caller can report it once its locks are released.
  std::int32_t ChannelWrite(const std::uint8_t* payload, std::int32_t n, bool* eventMissing);

  // Copies up to n queued bytes to dst; returns the bytes still queued. Sets
  // the event when bytes remain, resets it when the channel is now empty.
  std::int32_t ChannelRead(std::uint8_t* dst, std::int32_t n);

  std::int32_t Available() const;
  std::int32_t Capacity() const;

  // The host's event; borrowed, may be null.
  CEvent* const rxEvent;
  // A request's own channel: not counted as the host's, and never closed by
  // CAN_RxChannelClose.
  const bool temporary;

 private:
  mutable std::mutex lock;
  std::int32_t threshold;                     // guarded by lock
  std::int32_t available = 0;                 // guarded by lock: writePos - readPos
  std::unique_ptr<std::uint8_t[]> buffer;     // guarded by lock
  std::int32_t capacity = kInitialCapacity;   // guarded by lock
  std::int32_t readPos = 0;                   // guarded by lock
  std::int32_t writePos = 0;                  // guarded by lock
};
