// The transmit byte queue of one adapter link. Callers on any thread append
// HostFrames with QueueTx; the link's transmit thread takes chunks out and
// writes them to the device. Frame boundaries are not kept.
//
// capacity, readPos and writePos follow the queue's growth rule (capacity
// decides the overflow warning); the storage behind them grows geometrically
// and the queued bytes live at buffer[origin + readPos .. origin + writePos),
// so a queue that nobody drains is not copied whole on every push.
//
// Locking: `lock` guards buffer, allocated, origin, capacity, readPos,
// writePos and moved.
// It is held only while indices change and bytes are copied, never together
// with another lock of the link, and never while a message box is open.
// The two events are fixed after construction and used without the lock.
#pragma once

#include "win/sync.h"

#include <cstdint>
#include <memory>
#include <mutex>

class CTxBufferUSB {
 public:
  static constexpr std::int32_t kInitialCapacity = 120;
  static constexpr std::int32_t kGrowStep = 12;
  // Above this capacity every push warns (and still queues).
  static constexpr std::int32_t kOverflowWarning = 4000;

  CTxBufferUSB();
  virtual ~CTxBufferUSB();
  CTxBufferUSB(const CTxBufferUSB&) = delete;
  CTxBufferUSB& operator=(const CTxBufferUSB&) = delete;

  // Appends n bytes and sets dataQueuedEvent; n = 0 does nothing.
  void QueueTx(const std::uint8_t* bytes, std::int32_t n);

  // Transmit thread: moves up to `max` queued bytes to `out`; returns how many
  // and sets *more when bytes remain behind them.
  std::int32_t TakeChunk(std::uint8_t* out, std::int32_t max, bool* more);

  std::int32_t Capacity() const;
  std::int32_t Pending() const;
  // Bytes copied so far to make room (reallocations and moves to the front).
  std::int64_t BytesMoved() const;

  // Auto-reset. Set by every push; wakes the transmit thread.
  const HANDLE dataQueuedEvent;
  // Auto-reset. Set by the transmit thread after each chunk it has handled.
  const HANDLE sentEvent;

 private:
  // Makes origin + capacity fit the storage, moving the queued bytes to the
  // front. Caller holds lock.
  void MakeRoom();

  std::unique_ptr<std::uint8_t[]> buffer;  // guarded by lock
  std::int32_t allocated;                  // guarded by lock: size of buffer
  mutable std::mutex lock;
  std::int32_t origin = 0;                   // guarded by lock: where index 0 lies in buffer
  std::int32_t capacity = kInitialCapacity;  // guarded by lock
  std::int32_t readPos = 0;                  // guarded by lock
  std::int32_t writePos = 0;                 // guarded by lock
  std::int64_t moved = 0;                    // guarded by lock
};
