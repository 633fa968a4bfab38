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
  // A push that would leave more bytes than this pending is refused. Nothing
  // drains the queue while no adapter is open, and callers whose warnings are
  // answered at once would otherwise grow it until its int32 indices
  // overflow. 16 MiB is over a million command frames, far beyond what any
  // caller has outstanding, and keeps every index sum well inside int32.
  static constexpr std::int32_t kMaxPending = 16 * 1024 * 1024;

  CTxBufferUSB();
  virtual ~CTxBufferUSB();
  CTxBufferUSB(const CTxBufferUSB&) = delete;
  CTxBufferUSB& operator=(const CTxBufferUSB&) = delete;

  // Appends n bytes and sets dataQueuedEvent; n = 0 does nothing. Returns
  // false when the bytes would take the queue past kMaxPending: then nothing
  // is queued, the overflow warning is shown and its result goes to
  // *warningResult when given.
  bool QueueTx(const std::uint8_t* bytes, std::int32_t n, int* warningResult = nullptr);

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
  // Queues n bytes, following the growth rule. Caller holds lock and has
  // checked kMaxPending.
  void Append(const std::uint8_t* bytes, std::int32_t n);
  // Makes origin + capacity fit the storage, moving the queued bytes to the
  // front. Caller holds lock.
  void MakeRoom();

  // A push leaves capacity at most kMaxPending + kGrowStep.
  static constexpr std::int32_t kLargestStorage = 2 * (kMaxPending + kGrowStep);

  std::unique_ptr<std::uint8_t[]> buffer;  // guarded by lock
  std::int32_t allocated;                  // guarded by lock: size of buffer
  mutable std::mutex lock;
  std::int32_t origin = 0;                   // guarded by lock: where index 0 lies in buffer
  std::int32_t capacity = kInitialCapacity;  // guarded by lock
  std::int32_t readPos = 0;                  // guarded by lock
  std::int32_t writePos = 0;                 // guarded by lock
  std::int64_t moved = 0;                    // guarded by lock
};
