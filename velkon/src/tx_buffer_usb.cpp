#include "tx_buffer_usb.h"

#include "library_message.h"

#include <algorithm>
#include <cstring>

CTxBufferUSB::CTxBufferUSB()
    : dataQueuedEvent(CreateEventA(nullptr, FALSE, FALSE, nullptr)),
      sentEvent(CreateEventA(nullptr, FALSE, FALSE, nullptr)),
      buffer(new std::uint8_t[kInitialCapacity + kGrowStep]()),
      allocated(kInitialCapacity + kGrowStep) {}

CTxBufferUSB::~CTxBufferUSB() {
  CloseHandle(dataQueuedEvent);
  CloseHandle(sentEvent);
}

void CTxBufferUSB::QueueTx(const std::uint8_t* bytes, std::int32_t n) {
  if (n <= 0) return;
  bool overflow;
  {
    std::lock_guard<std::mutex> guard(lock);
    if (readPos == writePos && writePos != 0) {
      // Empty again: start over at the front, sized for this push.
      capacity = n + kGrowStep;
      readPos = writePos = 0;
      if (allocated < capacity) {
        buffer.reset(new std::uint8_t[static_cast<std::size_t>(capacity)]);
        allocated = capacity;
      }
    }
    if (writePos + n > capacity) {
      const std::int32_t pending = writePos - readPos;
      capacity = pending + kGrowStep + n;
      std::unique_ptr<std::uint8_t[]> grown(new std::uint8_t[static_cast<std::size_t>(capacity)]);
      std::memcpy(grown.get(), buffer.get() + readPos, static_cast<std::size_t>(pending));
      buffer = std::move(grown);
      allocated = capacity;
      readPos = 0;
      writePos = pending;
    }
    std::memcpy(buffer.get() + writePos, bytes, static_cast<std::size_t>(n));
    writePos += n;
    overflow = capacity > kOverflowWarning;
  }
  SetEvent(dataQueuedEvent);
  if (overflow) LibraryMessageBox("Data Out Buffer overflow!", MB_ICONERROR);
}

std::int32_t CTxBufferUSB::TakeChunk(std::uint8_t* out, std::int32_t max, bool* more) {
  std::lock_guard<std::mutex> guard(lock);
  const std::int32_t n = std::min(max, writePos - readPos);
  std::memcpy(out, buffer.get() + readPos, static_cast<std::size_t>(n));
  readPos += n;
  *more = readPos != writePos;
  return n;
}

std::int32_t CTxBufferUSB::Capacity() const {
  std::lock_guard<std::mutex> guard(lock);
  return capacity;
}

std::int32_t CTxBufferUSB::Pending() const {
  std::lock_guard<std::mutex> guard(lock);
  return writePos - readPos;
}
