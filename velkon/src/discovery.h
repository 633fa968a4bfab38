// Device discovery: the scan thread that asks each ID of a range for its name,
// and the handle's results of the last scan.
//
// The results (scanIds, scanNames, scanDeviceCount) are guarded by the
// handle's scanLock, since a scan thread whose caller gave up after 2000 ms
// goes on writing them while the host may read them. At most one scan thread
// runs per handle: a new scan, and CAN_Close, first stop the previous one at
// its next ID and wait for it to end, so no two threads ask the same device
// at once and no old thread's end signal is mistaken for the new scan's.
//
// The list calls on one handle take turns (list_call_turns.h): the scan
// thread, its stop flag and the range are used only by the call that holds
// the turn, and by CAN_Close once no call holds or waits for one.
#pragma once

#include "win/sync.h"

#include <cstdint>
#include <string>
#include <vector>

class CCanHandle;

inline constexpr DWORD kScanTimeoutMs = 2000;
inline constexpr DWORD kNameLengthTimeoutMs = 20;
inline constexpr DWORD kNameTimeoutMs = 40;

enum class ScanOutcome { kCompleted, kTimedOut, kNotStarted, kWaitFailed };

// Stops the previous scan thread, stores the range, starts a new scan of the
// low 8 bits of firstId upward to the low 8 bits of lastId and waits for it up
// to kScanTimeoutMs (see SetScanTimeout). scanDeviceCount is 0 on return.
ScanOutcome RunScan(CCanHandle* handle, std::int16_t firstId, std::int16_t lastId);

// Stops a scan thread that still runs and waits for it to end.
void StopScan(CCanHandle* handle);

struct ScanResults {
  std::vector<std::uint8_t> ids;
  std::vector<std::string> names;
};
// A consistent copy of the recorded IDs and names.
ScanResults CopyScanResults(CCanHandle* handle);

// Sets scanDeviceCount under the lock.
void PublishDeviceCount(CCanHandle* handle, std::int32_t count);

namespace discovery_detail {
// How the scan thread is started; tests replace it to make the start fail.
using ThreadStarter = HANDLE (*)(LPTHREAD_START_ROUTINE body, void* parameter);
void SetThreadStarter(ThreadStarter starter);  // null: the real one
// How long a list call waits for its scan; 0 restores kScanTimeoutMs.
void SetScanTimeout(DWORD milliseconds);
}  // namespace discovery_detail
