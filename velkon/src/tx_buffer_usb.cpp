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

namespace {

constexpr const char* kOverflowText = "Data Out Buffer overflow!";

}  // namespace

bool CTxBufferUSB::QueueTx(const std::uint8_t* bytes, std::int32_t n, int* warningResult) {
  if (n <= 0) return true;
  bool refused;
  bool overflow = false;
  {
    std::lock_guard<std::mutex> guard(lock);
    refused = n > kMaxPending - (writePos - readPos);
    if (!refused) {
      Append(bytes, n);
      overflow = capacity > kOverflowWarning;
    }
  }
  if (refused) {
    const int result = LibraryMessageBox(kOverflowText, MB_ICONERROR);
    if (warningResult != nullptr) *warningResult = result;
    return false;
  }
  SetEvent(dataQueuedEvent);
  if (overflow) LibraryMessageBox(kOverflowText, MB_ICONERROR);
  return true;
}

void CTxBufferUSB::Append(const std::uint8_t* bytes, std::int32_t n) {
  if (readPos == writePos && writePos != 0) {
    // Empty again: start over at the front, sized for this push.
    capacity = n + kGrowStep;
    origin = readPos = writePos = 0;
    MakeRoom();
  }
  if (writePos + n > capacity) {
    // The pending bytes become the front of a queue with kGrowStep spare
    // behind this push. They move only when the storage runs out.
    const std::int32_t pending = writePos - readPos;
    origin += readPos;
    capacity = pending + kGrowStep + n;
    readPos = 0;
    writePos = pending;
    MakeRoom();
  }
  std::memcpy(buffer.get() + origin + writePos, bytes, static_cast<std::size_t>(n));
  writePos += n;
}

void CTxBufferUSB::MakeRoom() {
  if (origin + capacity <= allocated) return;
  const std::int32_t pending = writePos - readPos;
  if (capacity <= allocated / 2) {
    // origin is then past the middle: at least as many bytes were taken out
    // since the last move as are moved now.
    std::memmove(buffer.get(), buffer.get() + origin + readPos, static_cast<std::size_t>(pending));
  } else {
    // Four times what is needed, so that a queue growing one push at a time
    // is copied only each time it has doubled; at most twice the largest
    // capacity, which keeps a full queue in the branch above.
    const std::int32_t size = std::min(4 * capacity, kLargestStorage);
    std::unique_ptr<std::uint8_t[]> grown(new std::uint8_t[static_cast<std::size_t>(size)]);
    std::memcpy(grown.get(), buffer.get() + origin + readPos, static_cast<std::size_t>(pending));
    buffer = std::move(grown);
    allocated = size;
  }
  moved += pending;
  origin = 0;
  writePos = pending;
  readPos = 0;
}

std::int32_t CTxBufferUSB::TakeChunk(std::uint8_t* out, std::int32_t max, bool* more) {
  std::lock_guard<std::mutex> guard(lock);
  const std::int32_t n = std::min(max, writePos - readPos);
  std::memcpy(out, buffer.get() + origin + readPos, static_cast<std::size_t>(n));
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

std::int64_t CTxBufferUSB::BytesMoved() const {
  std::lock_guard<std::mutex> guard(lock);
  return moved;
}
