/*
 * Queues received bytes in one linear buffer: writes append at writePos, reads advance readPos,
 * and both return to 0 once a read drains the queue. Space already read is otherwise regained when
 * a write would run past the end and the unread bytes move to a new buffer. Reads and writes
 * change the event while still holding the lock, so a reset decided on an empty queue cannot wipe
 * out the signal of a later write.
 */
#include "rx_buffer_usb.h"

#include "mfc/sync.h"

#include <algorithm>
#include <cstring>
#include <new>

CRxBufferUSB::CRxBufferUSB(CEvent* event, std::int32_t initialThreshold, bool isTemporary)
    : rxEvent(event),
      temporary(isTemporary),
      threshold(initialThreshold),
      buffer(new (std::nothrow) std::uint8_t[kInitialCapacity]()) {}

std::int32_t CRxBufferUSB::ChannelWrite(const std::uint8_t* payload, std::int32_t n, bool* eventMissing) {
  std::lock_guard<std::mutex> guard(lock);
  if (!buffer) return 0;
  if (writePos + n > capacity) {
    const std::int32_t unread = writePos - readPos;
    // With capacity 2048, readPos 2000, writePos 2044 and n = 8, unread is 44 and the new buffer
    // gets 44 + 256 + 8 = 308 bytes, so capacity can shrink here as well as grow.
    const std::int32_t grown = unread + kGrowStep + n;
    if (grown > kMaxCapacity) {
      // The host stopped reading: drop what is queued and this payload, and
      // go on from the front of the buffer we have.
      readPos = writePos = available = 0;
      return 0;
    }
    std::unique_ptr<std::uint8_t[]> fresh(new (std::nothrow) std::uint8_t[static_cast<std::size_t>(grown)]);
    if (!fresh) {
      readPos = writePos = available = 0;
      return 0;
    }
    std::memcpy(fresh.get(), buffer.get() + readPos, static_cast<std::size_t>(unread));
    buffer = std::move(fresh);
    capacity = grown;
    readPos = 0;
    writePos = unread;
  }
  if (n > 0) std::memcpy(buffer.get() + writePos, payload, static_cast<std::size_t>(n));
  writePos += n;
  available = writePos - readPos;
  if (rxEvent == nullptr) {
    if (eventMissing) *eventMissing = true;
  } else if (threshold == 0) {
    ::SetEvent(rxEvent->m_hObject);
  } else if (available >= threshold) {
    threshold = 0;
    ::SetEvent(rxEvent->m_hObject);
  }
  return available;
}

std::int32_t CRxBufferUSB::ChannelRead(std::uint8_t* dst, std::int32_t n) {
  std::lock_guard<std::mutex> guard(lock);
  if (!buffer) return 0;
  // The lower bound matters for a negative n, which would otherwise move readPos backwards.
  const std::int32_t m = std::max(0, std::min(n, available));
  if (m > 0) std::memcpy(dst, buffer.get() + readPos, static_cast<std::size_t>(m));
  readPos += m;
  // Also true when the queue was already empty, so such a read resets the event too.
  if (readPos == writePos) {
    readPos = writePos = available = 0;
    if (rxEvent) ::ResetEvent(rxEvent->m_hObject);
  } else {
    if (rxEvent) ::SetEvent(rxEvent->m_hObject);
    available = writePos - readPos;
  }
  return available;
}

std::int32_t CRxBufferUSB::Available() const {
  std::lock_guard<std::mutex> guard(lock);
  return available;
}

std::int32_t CRxBufferUSB::Capacity() const {
  std::lock_guard<std::mutex> guard(lock);
  return capacity;
}
