/*
 * Asks the device IDs of a range for their names on a separate thread and keeps the answers in the
 * handle. RunScan joins an earlier thread, stores the range, starts the new thread and waits for
 * its done event. The thread records ID and name together under scanLock, so equal positions
 * belong together. After a time-out it goes on until its range ends or StopScan joins it.
 */
#include "discovery.h"

#include "can_handle.h"

#include "sensor/bus_protocol.h"
#include "velkon.h"

#include <atomic>
#include <cstring>
#include <mutex>

namespace {

HANDLE StartHighestPriority(LPTHREAD_START_ROUTINE body, void* parameter) {
  // Created suspended so that the priority is set before the body starts to run.
  HANDLE thread = CreateThread(nullptr, 0, body, parameter, CREATE_SUSPENDED, nullptr);
  if (thread) {
    SetThreadPriority(thread, THREAD_PRIORITY_HIGHEST);
    ResumeThread(thread);
  }
  return thread;
}

std::atomic<discovery_detail::ThreadStarter> threadStarter{&StartHighestPriority};
std::atomic<DWORD> scanTimeoutMs{kScanTimeoutMs};

// The name as 8-bit text up to its first zero byte; the buffer has len + 2 bytes.
std::string NameText(const std::vector<std::uint8_t>& buffer) {
  const char* text = reinterpret_cast<const char*>(buffer.data());
  return std::string(text, strnlen(text, buffer.size()));
}

DWORD ScanThread(void* parameter) {
  auto* handle = static_cast<CCanHandle*>(parameter);
  // Only the low 8 bits count: 250 to 260 becomes 250 to 4, and the loop ends after asking 250
  // alone.
  const std::uint8_t first = static_cast<std::uint8_t>(handle->scanFirstId);
  const std::uint8_t last = static_cast<std::uint8_t>(handle->scanLastId);
  {
    std::lock_guard<std::mutex> lock(handle->scanLock);
    handle->scanIds.clear();
    handle->scanNames.clear();
  }
  ResetEvent(handle->spareEvent);
  ResetEvent(handle->scanDoneEvent);

  // Counted in int so that the loop ends after 255.
  for (int id = first; !handle->scanStop; ++id) {
    const auto device = static_cast<std::uint8_t>(id);
    std::uint8_t lengthReply[2] = {};
    const std::uint8_t askLength = sensor::GetNameLength;
    if (CAN_ReadDevice(handle, device, lengthReply, 2, &askLength, 1, kNameLengthTimeoutMs) == 1) {
      // Low byte first: the reply 0x0C, 0x01 means 0x010C, 268 bytes. The two extra zero bytes end
      // a name that fills its whole length.
      const std::uint16_t length = static_cast<std::uint16_t>(lengthReply[0] | (lengthReply[1] << 8));
      std::vector<std::uint8_t> name(static_cast<std::size_t>(length) + 2, 0);
      const std::uint8_t askName = sensor::GetName;
      if (CAN_ReadDevice(handle, device, name.data(), length, &askName, 1, kNameTimeoutMs) == 1) {
        std::lock_guard<std::mutex> lock(handle->scanLock);
        handle->scanIds.push_back(device);
        handle->scanNames.push_back(NameText(name));
      }
    }
    if (id >= last) break;
  }
  // Signalled after a stopped scan too, which is why RunScan resets the event once StopScan has
  // returned.
  SetEvent(handle->scanDoneEvent);
  return 0;
}

}  // namespace

void discovery_detail::SetThreadStarter(ThreadStarter starter) {
  threadStarter = starter != nullptr ? starter : &StartHighestPriority;
}

void discovery_detail::SetScanTimeout(DWORD milliseconds) {
  scanTimeoutMs = milliseconds != 0 ? milliseconds : kScanTimeoutMs;
}

void StopScan(CCanHandle* handle) {
  if (handle->scanThread == nullptr) return;
  // The thread looks at the flag between IDs, so the wait lasts until its request in progress is
  // over. The flag is cleared only after the join: left set, it would end the next scan before its
  // first ID.
  handle->scanStop = true;
  WaitForSingleObject(handle->scanThread, INFINITE);
  CloseHandle(handle->scanThread);
  handle->scanThread = nullptr;
  handle->scanStop = false;
}

ScanOutcome RunScan(CCanHandle* handle, std::int16_t firstId, std::int16_t lastId) {
  StopScan(handle);
  // The previous thread has ended: whatever it signalled is stale now.
  ResetEvent(handle->scanDoneEvent);
  handle->scanFirstId = firstId;
  handle->scanLastId = lastId;
  PublishDeviceCount(handle, 0);
  handle->scanThread = threadStarter.load()(&ScanThread, handle);
  if (handle->scanThread == nullptr) return ScanOutcome::kNotStarted;
  switch (WaitForSingleObject(handle->scanDoneEvent, scanTimeoutMs)) {
    case WAIT_OBJECT_0:
      return ScanOutcome::kCompleted;
    case WAIT_TIMEOUT:
      return ScanOutcome::kTimedOut;
    default:
      return ScanOutcome::kWaitFailed;
  }
}

ScanResults CopyScanResults(CCanHandle* handle) {
  std::lock_guard<std::mutex> lock(handle->scanLock);
  return {handle->scanIds, handle->scanNames};
}

void PublishDeviceCount(CCanHandle* handle, std::int32_t count) {
  std::lock_guard<std::mutex> lock(handle->scanLock);
  handle->scanDeviceCount = count;
}

extern "C" {

VELKON_API int CAN_ReturnDeviceCount(CAN_HANDLE handle) {
  if (handle == nullptr) return -1;
  std::lock_guard<std::mutex> lock(handle->scanLock);
  // Counts the recorded IDs, not scanDeviceCount, so the result can grow while a timed-out scan
  // still runs.
  return static_cast<int>(handle->scanIds.size());
}

VELKON_API int CAN_ReturnDeviceID(CAN_HANDLE handle, std::int32_t position) {
  if (handle == nullptr) return -1;
  std::lock_guard<std::mutex> lock(handle->scanLock);
  // RunScan sets this count to 0 and a list call raises it only after a completed scan, so after a
  // time-out the result is -1 even when IDs are recorded.
  if (handle->scanDeviceCount == 0) return -1;
  if (position < 0 || static_cast<std::size_t>(position) >= handle->scanIds.size()) return -1;
  return handle->scanIds[static_cast<std::size_t>(position)];
}

}  // extern "C"
